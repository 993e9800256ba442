// The byte, dialogue, string-table and translation comparisons.
#include "tools/compare.h"

#include <algorithm>
#include <unordered_set>

#include "base/timings.h"
#include "base/text.h"
#include "base/failure.h"
#include "base/files.h"
#include "base/messages.h"
#include "base/parse_context.h"
#include "dialogue/dlg.h"
#include "dialogue/d_emitter.h"
#include "resources/tlk.h"

namespace korvo::tools {

namespace {

// Writes by length rather than as a C string, since the reports may hold NUL bytes, such as a zero
// byte quoted by compare_bytes.
void write_text(std::FILE* out, std::string_view text) { std::fwrite(text.data(), 1, text.size(), out); }

// The dialogue is named after the last path component only, so a name given with a directory still
// yields a bare name for the REPLACE line.
dialogue::DialogueFile load_dialogue(GameContext& game, const std::string& name) {
  auto [base_name, ext] = base::split_ext(name);
  resources::LoadedResource r = resources::load_resource(game, true, base_name, ext);
  return dialogue::load_dlg(base::last_component(base_name), r.bytes);
}

}  // namespace

void compare_bytes(const std::string& from, const std::string& to, std::FILE* out) {
  std::string a = base::load_file(from);
  std::string b = base::load_file(to);
  if (a.size() != b.size()) {
    base::log_and_print("[%s] is %d bytes while [%s] is %d bytes\n", from.c_str(), static_cast<int>(a.size()),
                        to.c_str(), static_cast<int>(b.size()));
    return;
  }
  // The report is built whole and written once. Its header appears even when no byte differs.
  std::string text = "\t// patches to turn [" + from + "] into [" + to + "]\n";
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] == b[i]) continue;
    // Going through unsigned char keeps bytes from 0x80 up out of the negative range: 0xFF prints
    // as 255. A new byte 0x41 at offset 16 gives "WRITE_BYTE 16 65 // 0x41 == 'A'".
    unsigned value = static_cast<unsigned char>(b[i]);
    // The new byte is written as it is, whatever it is, even a line break.
    text += base::format("\tWRITE_BYTE %zu %u // 0x%x == '", i, value, value);
    text += b[i];
    text += "'\n";
  }
  write_text(out, text);
  std::fflush(out);
}

void compare_dlgs(GameContext& game, const std::string& from, const std::string& to, std::FILE* out) {
  dialogue::DialogueFile a = load_dialogue(game, from);
  dialogue::DialogueFile b = load_dialogue(game, to);
  // States are paired by index, so equal counts are a precondition of the loop below; the failure
  // comes before anything is written.
  if (a.states.size() != b.states.size()) base::fail("different number of states");
  std::string text = "REPLACE ~" + base::to_upper(a.name) + "~\n\n";
  const resources::TlkTable* female = game.dialogf ? &*game.dialogf : nullptr;
  for (std::size_t i = 0; i < a.states.size(); ++i) {
    if (a.states[i] == b.states[i]) continue;
    // The state is taken from `b` but goes under the name of `a`, as the block changes the first
    // dialogue into the second.
    text += dialogue::emit_single_state(b, static_cast<std::int32_t>(i), game.dialog, female);
  }
  text += "\nEND\n";
  write_text(out, text);
  std::fflush(out);
}

void compare_tlks(const std::string& from, const std::string& to, std::FILE* out) {
  resources::TlkTable a = resources::read_tlk_file(from);
  resources::TlkTable b = resources::read_tlk_file(to);
  if (a.size() != b.size()) {
    std::fputs(base::format("WARNING: %s has %d entries, %s has %d entries\n", from.c_str(),
                            static_cast<int>(a.size()), to.c_str(), static_cast<int>(b.size()))
                   .c_str(),
               stdout);
    std::fflush(stdout);
  }
  // Strrefs past the end of the shorter table are left out; the warning above is the sole sign of
  // them.
  std::size_t common = std::min(a.size(), b.size());
  std::vector<std::size_t> changed;
  for (std::size_t i = 0; i < common; ++i) {
    // Only the text decides: an entry whose sound alone differs is not listed.
    if (a.text_at(i) != b.text_at(i)) changed.push_back(i);
  }
  std::string text = "// TP2 File\n";
  // The TRA number is the strref plus 1000000, the same in both loops, so each command finds its
  // line: strref 5 gives "STRING_SET 5 @1000005" and a line starting "@1000005 = ~".
  for (std::size_t i : changed) text += base::format("\tSTRING_SET %zu @%zu\n", i, i + 1000000);
  text += "\n// TRA File\n";
  for (std::size_t i : changed) {
    text += base::format("@%zu = ~", i + 1000000);
    text += b.text_at(i);
    text += "~ [";
    text += b.sound_at(i);
    text += "]\n";
  }
  write_text(out, text);
  std::fflush(out);
}

std::vector<std::int32_t> missing_translations(const dialogue::TraEntries& a, const dialogue::TraEntries& b) {
  std::unordered_set<std::int32_t> present;
  for (const auto& entry : b) present.insert(entry.first);
  std::vector<std::int32_t> missing;
  for (const auto& entry : a) {
    // One way only: with 1, 3, 3, 5 in `a` and 1, 5, 9 in `b` the result is 3, 3, and the 9 goes
    // unmentioned.
    if (!present.count(entry.first)) missing.push_back(entry.first);
  }
  std::sort(missing.begin(), missing.end());
  return missing;
}

dialogue::TraEntries read_tra(const std::string& path) {
  std::string text = base::load_file(path);
  // The guard must stay alive until the parse returns; loading the file happens before it, outside
  // the context.
  base::ContextGuard context(path);
  return base::time("parsing .TRA files", [&] { return dialogue::parse_tra_text(text); });
}

void compare_tra_pair(const std::string& a, const std::string& b, std::FILE* out) {
  try {
    dialogue::TraEntries first = read_tra(a);
    base::log_or_print("[%s] parsed (%d translation strings)\n", a.c_str(), static_cast<int>(first.size()));
    dialogue::TraEntries second = read_tra(b);
    base::log_or_print("[%s] parsed (%d translation strings)\n", b.c_str(), static_cast<int>(second.size()));
    std::vector<std::int32_t> missing = missing_translations(first, second);
    std::string text;
    if (missing.empty()) {
      text = "\nAll Strings in [" + a + "] are also in [" + b + "]\n";
    } else {
      text = "\nStrings in [" + a + "] that are not in [" + b + "]:\n";
      for (std::int32_t n : missing) text += base::format(" %7d", n);
      text += "\n\n";
    }
    write_text(out, text);
    // Nothing is rethrown from the handler below, so compare_tras goes on with the next pair after
    // a failure.
    std::fflush(out);
  } catch (...) {
    std::string error = base::current_error_text();
    // `out` may be a different stream from stdout; flushing it first keeps the skip message after
    // the reports already written.
    std::fflush(out);
    write_text(stdout, "Skipping [" + a + "] and [" + b + "] : " + error + "\n");
    std::fflush(stdout);
  }
}

void compare_tras(const std::string& from, const std::string& to, std::FILE* out) {
  if (base::is_regular_file(from)) {
    compare_tra_pair(from, to, out);
    return;
  }
  for (const std::string& entry : base::read_directory(from)) {
    std::string a = from + "/" + entry;
    // Subdirectories and other non-regular entries are passed over. Names found only in `to` are
    // never visited, as the walk covers `from`.
    if (base::is_regular_file(a)) compare_tra_pair(a, to + "/" + entry, out);
  }
}

}  // namespace korvo::tools
