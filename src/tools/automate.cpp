// TP2 generation for directories of ARE, CRE, ITM and SPL files.
#include "tools/automate.h"


#include "base/files.h"
#include "base/messages.h"
#include "base/text.h"
#include "base/binary_fields.h"
#include "base/failure.h"
#include "base/platform.h"
#include "resources/tlk.h"

namespace korvo::tools {

namespace {

// Generates installer script text for the game files in a list of directories: a COPY line for
// each supported file, then a SAY line for each string reference in it that passes the threshold.
// Control runs from automate through automate_directory and automate_file to write_say_patches,
// which picks the fields by file kind and sends each one to say_field. Failures while a file is
// loaded or read are caught in automate_file, so the remaining files are still processed.
void write_text(std::FILE* out, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), out);
}

// A SAY line when the 32-bit field at `offset` names a string above the
// threshold that DIALOG.TLK holds.
void say_field(GameContext& game, std::string_view bytes, std::uint64_t offset, const std::string& label,
               std::int32_t threshold, std::FILE* out) {
  // The bounds are tested before the read, as offsets may come from the file's own tables. A
  // failure ends the patches for this file, but lines already written stay in the output.
  if (!base::in_bounds(bytes.size(), offset, 4))
    base::failf("the field at 0x%llx lies beyond the end of the file (%zu bytes)",
                static_cast<unsigned long long>(offset), bytes.size());
  std::int32_t s = base::read_i32(bytes, static_cast<std::size_t>(offset));
  // The threshold itself is excluded: with 1000, string 1000 is skipped and 1001 written. The test
  // for s > 0 matters when the threshold is negative, and keeps the cast to an unsigned size from
  // turning a negative number into a huge one.
  if (s > threshold && s > 0 && static_cast<std::size_t>(s) < game.dialog.size()) {
    write_text(out, "  SAY " + label + " " + resources::pretty_string(game.dialog, s) + " " +
                        resources::female_pretty_string(game.dialogf, s) + "\n");
  }
}

void say_display_strings(GameContext& game, std::string_view bytes, std::int32_t threshold, std::FILE* out) {
  for (const resources::EffectSummary& e : resources::read_itm_spl_effects(bytes)) {
    if (e.opcode != 139) continue;
    // The field lies 4 bytes past the effect's offset, so 0x10 gives 0x14. Going through an
    // unsigned 32-bit value first stops a large offset from being widened as a negative number.
    std::uint64_t at = static_cast<std::uint32_t>(e.offset) + 4ull;
    say_field(game, bytes, at, base::format("0x%llx", static_cast<unsigned long long>(at)), threshold, out);
  }
}

void say_regions(GameContext& game, std::string_view bytes, std::int32_t threshold, std::FILE* out) {
  std::string signature(bytes.substr(0, 8));
  std::size_t count_at = 0, table_at = 0;
  // The signature decides where the region count and table offset are; in the second layout both
  // lie 0x10 further on.
  if (signature == "AREAV1.0") {
    count_at = 0x5A;
    table_at = 0x5C;
  } else if (signature == "AREAV9.1") {
    count_at = 0x6A;
    table_at = 0x6C;
  } else {
    // The note is written as a script comment, so the output stays valid and the run goes on.
    write_text(out, "  // " + signature + " files not supported\n");
    return;
  }
  std::uint64_t count = base::read_u16(bytes, count_at);
  std::uint64_t table = base::read_u32_full(bytes, table_at);
  for (std::uint64_t i = 0; i < count; ++i) {
    // Records are 196 bytes apart with the string field at 0x64: for a table at 0x100, record 1
    // gives 0x100 + 0xC4 + 0x64 = 0x228. The 64-bit sum cannot wrap before say_field checks it.
    std::uint64_t at = table + 196 * i + 0x64;
    say_field(game, bytes, at, base::format("0x%llx", static_cast<unsigned long long>(at)), threshold, out);
  }
}

bool is_nonempty_file(const std::string& path) {
  const base::FileStatus st = base::file_status(base::resolve_case(path));
  return st.regular && st.size > 0;
}

void automate_file(GameContext& game, const std::string& path, const std::string& entry, std::int32_t threshold,
                   std::FILE* out) {
  // The extension is upper-cased first, so "sword.itm" is accepted like "SWORD.ITM".
  std::string kind = base::to_upper(base::split_ext(path).second);
  if (kind != "ARE" && kind != "CRE" && kind != "ITM" && kind != "SPL") {
    base::log_and_print("Not automating [%s]\n", path.c_str());
    return;
  }
  // The COPY line goes out before the file is loaded, so it is present even when loading fails or
  // no string qualifies.
  write_text(out, base::format("\nCOPY %-30s %-30s\n", ("~" + path + "~").c_str(),
                               ("~override/" + entry + "~").c_str()));
  try {
    std::string bytes = base::load_file(path);
    write_say_patches(game, kind, bytes, threshold, out);
  } catch (...) {
    std::string error = base::current_error_text();
    // Flushing first puts the script lines written so far ahead of the error message when both go
    // to the same place.
    std::fflush(out);
    base::log_and_print("Error automating [%s] : %s\n", path.c_str(), error.c_str());
  }
  std::fflush(out);
}

}  // namespace

void write_say_patches(GameContext& game, std::string_view kind, std::string_view bytes, std::int32_t threshold,
                       std::FILE* out) {
  // Areas keep their strings in region records, so none of the fixed offsets below apply to them.
  if (kind == "ARE") {
    say_regions(game, bytes, threshold, out);
    return;
  }
  // The name field's symbolic location is NAME1: a bare NAME is no location
  // the installer knows, and the generated script could not be installed.
  say_field(game, bytes, 8, "NAME1", threshold, out);
  say_field(game, bytes, 12, "NAME2", threshold, out);
  // Creatures have only the two name fields here; the description offsets and the effects below
  // are read for items and spells alone.
  if (kind == "CRE") return;
  say_field(game, bytes, 0x50, "UNIDENTIFIED_DESC", threshold, out);
  if (kind == "ITM") say_field(game, bytes, 0x54, "DESC", threshold, out);
  say_display_strings(game, bytes, threshold, out);
}

void automate_directory(GameContext& game, const std::string& directory, std::int32_t threshold, std::FILE* out) {
  // A path that names a regular file instead of a directory is passed over without a message.
  if (base::is_regular_file(directory)) return;
  for (const std::string& entry : base::read_directory(directory)) {
    std::string path = directory + "/" + entry;
    if (is_nonempty_file(path)) automate_file(game, path, entry, threshold, out);
  }
}

void automate(GameContext& game, const std::vector<std::string>& directories, std::int32_t threshold,
              std::FILE* out) {
  for (const std::string& directory : directories) automate_directory(game, directory, threshold, out);
}

}  // namespace korvo::tools
