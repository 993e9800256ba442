#pragma once
// Translation tables and string resolution: `@N` through the stack of tables
// loaded from TRA files, literal text by reusing an equal DIALOG.TLK entry or
// queueing a new one, and the forced strings `!N`.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "dialogue/d_parser.h"
#include "dialogue/dlg.h"
#include "resources/game.h"

namespace korvo::dialogue {

using resources::GameContext;

struct TraState {
  // Never empty: the bottom table lives for the whole run. Additions go to
  // the top table and lookups use it alone.
  std::vector<std::unordered_map<std::int32_t, DialogueString>> stack{1};
  // Set while TRA and D text is parsed; `@N` and `!N` are then handled at
  // parse time.
  GameContext* current_game = nullptr;
  // New strings in order of first use, each with the strref promised for it.
  resources::PendingStrings queue;
  // The queue position of each queued string, by all four fields.
  std::unordered_map<std::string, std::size_t> queued;
  std::int32_t next_strref = 0;
};
TraState& tra_state();
void reset_tra_state();

void set_current_game(GameContext* game);
void set_next_strref(std::int32_t strref);

void add_translations(const TraEntries& entries);
void push_translations();
// Pushes a table that starts as a copy of the top one: a COMPILE's D files
// see the language's translations, and their own TRA files add to them.
void push_copy_of_translations();
// The bottom table is never removed.
void pop_translations();

// The strref of a dialogue string: a StrRef as it is, `@N` through the top
// table (followed through further `@` references; one that leads back to
// itself fails), literal text found in the string tables or queued.
// "ERROR: No translation provided for @%d" for a missing number.
StrRef resolve(GameContext& game, const DialogueString& text);
std::optional<DialogueString> resolve_optional(GameContext& game,
                                               const std::optional<DialogueString>& text);
// resolve with the parse-time game, or the string unchanged without one.
DialogueString resolve_if_game(const DialogueString& text);

// The readable form of a dialogue string for messages.
std::string display(GameContext& game, const DialogueString& text);

// `!N text`: entry N of the loaded tables takes the text now. Needs the
// parse-time game ("cannot set strings at this point: no game loaded").
void set_forced_string(std::int32_t strref, const DialogueString& text);

// "@%d is #%d" for every translation of the top table that names an
// existing DIALOG.TLK entry. Nothing is queued by this listing.
void list_known_translations(GameContext& game, std::FILE* channel);

// The queued strings in order of first use; the queue is empty afterwards.
resources::PendingStrings take_queued_strings();
// How many strings are queued; drop_queued_after(n) forgets every string
// queued after the first n (and hands their strrefs out again), so that a
// failed batch leaves no strings behind.
std::size_t queued_count();
void drop_queued_after(std::size_t count);

// --transin and TRA files of an installation: a missing or empty file is
// skipped; otherwise `parse` reads it (the driver's parse_file with the TRA
// grammar), "[%s] has %d translation strings" is logged and the entries go
// to the top table.
void load_tra_file(const std::string& path,
                   const std::function<TraEntries(const std::string&)>& parse);

// --strapp: the text as a string with equal male and female text and no
// sounds, found again or queued.
StrRef resolve_appended_text(GameContext& game, const std::string& text);

}  // namespace korvo::dialogue
