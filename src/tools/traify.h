#pragma once
// Converting D and TP2 text to use a TRA file (@N references in place of literal
// strings) or fixed string references (!N before each literal string found
// in DIALOG.TLK). The file is parsed only to learn its literal strings; they
// are then replaced in the untouched text, so comments and layout stay.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dialogue/dlg.h"
#include "resources/game.h"

namespace korvo::tools {

using resources::GameContext;
using resources::LocalString;

// Every occurrence of `old_text`, left to right and not overlapping, replaced
// by `new_text`; both are taken literally. An empty `old_text` changes nothing.
void replace_all(std::string& text, std::string_view old_text, std::string_view new_text);

// The literal strings of a D or TP2 file, in the order they first appear, and the
// file's bytes. `verb` ("forceify" or "traify") names the tool in the message
// for an unknown extension.
struct ConversionInput {
  std::vector<LocalString> strings;
  std::string text;
};
ConversionInput read_conversion_input(const std::string& input, const char* verb);

// The forced-strref conversion of `input` into `output`. A failure is
// reported as "ERROR: problem force-ifying file" and raised again.
void forceify(GameContext& game, const std::string& input, const std::string& output);

// The TRA conversion: `output` gets the converted text, the file named like
// `output` with the extension ".TRA" the numbered strings, from
// `first_number` on. A failure is reported as "ERROR: problem tra-ifying
// file" and raised again.
void traify(const std::string& input, const std::string& output, std::int32_t first_number);

}  // namespace korvo::tools
