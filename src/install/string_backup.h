#pragma once
// The string-table part of a component's backup: the old text and sound of
// every entry STRING_SET changes, and the lengths of the tables before and
// after the component's new strings went in, kept in the component's backup
// directory as STRINGS.N so that a rollback or an uninstallation, in this run
// or a later one, puts the tables back as they were.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "resources/game.h"
#include "resources/tlk.h"

namespace korvo::install {

// One entry as it was before the component changed it.
struct StringChange {
  std::int32_t strref = 0;
  resources::TlkEntry male;
  std::optional<resources::TlkEntry> female;  // when the game has DIALOGF.TLK
  friend bool operator==(const StringChange&, const StringChange&) = default;
};

// What the record file holds. A length of -1 stands for a table the game
// does not have.
struct StringsRecord {
  std::int64_t male_before = 0;
  std::int64_t male_after = 0;
  std::int64_t female_before = -1;
  std::int64_t female_after = -1;
  std::vector<StringChange> changes;  // in the order they were made
  friend bool operator==(const StringsRecord&, const StringsRecord&) = default;
};

// The changes of the component being installed (first change of each
// entry only).
struct StringBackupState {
  std::vector<StringChange> changes;
};
StringBackupState& string_backup_state();
void reset_string_backup_state();

// Keeps the entries at `strref` as they are now, unless this component
// changed them already. Called before STRING_SET replaces them.
void note_string_change(const resources::GameContext& game, std::int32_t strref);
// Puts the noted entries back in memory (a failed component) and forgets them.
void restore_noted_strings(resources::GameContext& game);

std::string strings_record_path(const std::string& backup_dir, int component);
std::string marshal_strings_record(const StringsRecord& record);
// Fails with a clear message for a record that is cut short or damaged.
StringsRecord parse_strings_record(std::string_view bytes);
// Written whole and on disk before the tables it describes are written.
void save_strings_record(const std::string& path, const StringsRecord& record);

// Undoes what a record describes on the loaded tables: the changed entries
// get their old text back, and strings appended by the component are cut
// off again when nothing was appended after them (otherwise they stay: a
// later string would move). Marks the tables modified when it changed them.
void undo_strings(resources::GameContext& game, const StringsRecord& record);

}  // namespace korvo::install
