#pragma once
// Turns a conversation read from a DLG into D source text, with strings shown
// as strrefs, as text, or as @N references into a TRA file written alongside.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/output_file.h"
#include "dialogue/dlg.h"
#include "resources/game.h"
#include "resources/tlk.h"

namespace korvo::dialogue {

// The emitter's settings for the run (the driver fills them from the options).
struct EmitSettings {
  bool emit_comments = true;      // --nocom turns every comment off
  bool emit_from = true;          // --nofrom: no "// from:" lists, and no recording of them
  bool emit_text = false;         // --text: the string's text before (or instead of) the strref
  bool emit_tra_strrefs = false;  // --transref: the strref in each TRA line
};

// Process-wide emitter state: the settings and the TRA numbering shared by
// every conversation emitted in one run.
struct EmitState {
  EmitSettings settings;
  std::int32_t tra_counter = 0;  // the last @ number handed out
  // A string's display form -> its @ number.
  std::unordered_map<std::string, std::int32_t> tra_numbers;
};
EmitState& emit_state();
void reset_emit_state();

// The fixed pieces of a transition line, also used by the comparison tools.
// "" for none, else the text with its line breaks normalised.
std::string trigger_text(const std::optional<std::string>& trigger);
// "" for none, else " DO ~ACTION~".
std::string action_text(const std::optional<std::string>& action);
// "" for 0, else " FLAGS N".
std::string flags_text(std::int32_t flags);

// The D text of one conversation (or, with `only_state`, of that one state's
// block) appended to `d_text`; TRA lines are appended to `tra_text` when it
// is given. On a failure the text emitted before it stays appended.
void emit_d_text(const DialogueFile& dlg, const resources::TlkTable& dialog_tlk,
                 const resources::TlkTable* dialogf_tlk, std::string& d_text, std::string* tra_text,
                 std::optional<std::int32_t> only_state);

// Writes the D text to `out`. Without `only_state` it then logs
// "[OUTPUT] created from [NAME.DLG]" and commits `out`; with it, `out` stays
// open. `tra_out`, when given, is committed in both cases. On a failure the
// text emitted so far is written and nothing is committed.
void emit_d(const DialogueFile& dlg, const std::string& output_name, const resources::TlkTable& dialog_tlk,
            const resources::TlkTable* dialogf_tlk, base::OutputFile& out, base::OutputFile* tra_out,
            std::optional<std::int32_t> only_state);

// One DLG to one D file with the game's string tables (the DLG-to-D step of
// the driver, after it has opened the files and written its header lines).
void emit_dlg_file(resources::GameContext& game, const DialogueFile& dlg, const std::string& output_name,
                   base::OutputFile& d_out, base::OutputFile* tra_out);

// emit_dlg_file in two steps, for a batch that writes the texts on several
// threads and commits them in order: the texts written after `d_text` (the
// driver's header lines) in one write (nothing committed, also on a
// failure), then the commits and the log line.
void write_dlg_file(resources::GameContext& game, const DialogueFile& dlg, std::string d_text,
                    base::OutputFile& d_out, base::OutputFile* tra_out);
void commit_dlg_file(const std::string& dlg_name, const std::string& output_name, base::OutputFile& d_out,
                     base::OutputFile* tra_out);

// The block of state `state` alone, as the comparison tools print it (no
// TRA output).
std::string emit_single_state(const DialogueFile& dlg, std::int32_t state, const resources::TlkTable& dialog_tlk,
                              const resources::TlkTable* dialogf_tlk);

}  // namespace korvo::dialogue
