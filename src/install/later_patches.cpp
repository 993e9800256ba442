// The patches of the later TP2 language.

#include "install/later_patches.h"

#include <algorithm>
#include <limits>

#include "base/binary_fields.h"
#include "base/failure.h"
#include "base/files.h"
#include "base/messages.h"
#include "base/parse_context.h"
#include "base/pattern.h"
#include "base/text.h"
#include "dialogue/compiler.h"
#include "dialogue/d_emitter.h"
#include "dialogue/tra.h"
#include "install/action.h"
#include "install/engine.h"
#include "install/later_actions.h"
#include "install/later_grammar.h"
#include "install/patch.h"
#include "install/variables.h"
#include "script/baf_compiler.h"
#include "script/baf_emitter.h"
#include "script/bcs.h"

namespace korvo::install {

using dialogue::overloaded;

namespace {

// Function-local static shared by the code below: PatchTarget sets and restores it, and the error
// messages, conversation_name and the converters read it. It is empty when no PatchTarget is
// alive, so readers must cope with an empty name.
std::string& target_name() {
  static std::string name;
  return name;
}

// A field of `width` bytes at `offset` must lie wholly inside the text.
std::size_t checked_offset(const std::string& bytes, std::int64_t offset, std::size_t width, const char* patch) {
  // The sign is tested first because the cast would turn a negative offset into a huge unsigned
  // one. Past this test the value is a valid index, so callers may use the returned position
  // without further checks.
  if (offset < 0 || !base::in_bounds(bytes.size(), static_cast<std::uint64_t>(offset), width)) {
    const std::string& name = target_name();
    base::failf("%s: offset %lld (%zu byte(s)) is outside %s%s%sof %zu bytes", patch, static_cast<long long>(offset),
                width, name.empty() ? "" : "[", name.c_str(), name.empty() ? "the text " : "] ", bytes.size());
  }
  return static_cast<std::size_t>(offset);
}

// Assembles a little-endian value by starting at the highest byte and shifting: bytes 34 12 with
// width 2 give 0x12, then 0x1234. It does no bounds check, so the caller must have checked at and
// width already. The cast to unsigned char keeps bytes from 0x80 up from sign-extending over the
// higher bits.
std::uint64_t read_unsigned(const std::string& bytes, std::size_t at, int width) {
  std::uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// Stores the low `width` bytes of the value, lowest byte first, without changing the length of the
// text. Both the range and the offset are checked before the first byte changes, so a failing
// write leaves the text as it was.
void write_field(std::string& bytes, std::int64_t offset, int width, std::int64_t value, const char* patch) {
  // The accepted range joins the signed and the unsigned one: for width 1 it is -128 to 255, for
  // width 2 it is -32768 to 65535. So -1 and 255 both store 0xFF in a byte, while 256 is refused
  // instead of being cut.
  const std::int64_t low = -(std::int64_t{1} << (8 * width - 1));
  const std::int64_t high = (std::int64_t{1} << (8 * width)) - 1;
  if (value < low || value > high)
    base::failf("%s: the value %lld does not fit %d byte(s)", patch, static_cast<long long>(value), width);
  std::size_t at = checked_offset(bytes, offset, static_cast<std::size_t>(width), patch);
  auto u = static_cast<std::uint64_t>(value);
  for (int i = 0; i < width; ++i) bytes[at + i] = static_cast<char>((u >> (8 * i)) & 0xFF);
}

// The lines of a 2DA text with their entries, as byte ranges.
struct Entry {
  // Half-open range: `end` is one past the last character. The positions refer to the text as it
  // was scanned, so they are stale once an edit changes its length.
  std::size_t start;
  std::size_t end;
};
// Gives one row per line, and blank lines give an empty row, so row indexes match line numbers
// here. A text ending in a line feed yields one more empty row: "a b\nc\n" gives rows of 2, 1 and
// 0 entries. An empty text gives a single empty row.
std::vector<std::vector<Entry>> table_rows(const std::string& bytes) {
  std::vector<std::vector<Entry>> rows;
  std::size_t at = 0;
  // The test allows at == size so that the empty line after a final line feed is still visited;
  // the break below ends the loop once a line reaches the end of the text.
  while (at <= bytes.size()) {
    std::size_t end = bytes.find('\n', at);
    if (end == std::string::npos) end = bytes.size();
    std::vector<Entry> row;
    std::size_t i = at;
    while (i < end) {
      while (i < end && (bytes[i] == ' ' || bytes[i] == '\t' || bytes[i] == '\r')) ++i;
      // Trailing blanks, including the carriage return of a CRLF line, were skipped up to the
      // line's end; without this exit an empty entry would be added.
      if (i == end) break;
      std::size_t start = i;
      while (i < end && bytes[i] != ' ' && bytes[i] != '\t' && bytes[i] != '\r') ++i;
      row.push_back(Entry{start, i});
    }
    rows.push_back(std::move(row));
    if (end == bytes.size()) break;
    at = end + 1;
  }
  return rows;
}

// Entry `column` of row `row`, counted among the lines with at least
// `columns` entries.
Entry table_entry(const std::string& bytes, std::int64_t row, std::int64_t column, std::int64_t columns,
                  const char* patch) {
  // Counts only qualifying lines. With `columns` 3 and lines of 2, 1, 3, 4 and 4 entries, row 0 is
  // the third line and row 1 the fourth, so the short heading lines of a table are passed over.
  std::int64_t index = 0;
  for (const std::vector<Entry>& line : table_rows(bytes)) {
    if (static_cast<std::int64_t>(line.size()) < columns) continue;
    // A negative row never equals the index, so the loop runs out and the failure below reports
    // it.
    if (index++ != row) continue;
    // The column is checked against this line's real length, not against `columns`, so an entry
    // beyond the required minimum can still be reached.
    if (column < 0 || column >= static_cast<std::int64_t>(line.size()))
      base::failf("%s: row %lld has no column %lld", patch, static_cast<long long>(row), static_cast<long long>(column));
    return line[static_cast<std::size_t>(column)];
  }
  base::failf("%s: there is no row %lld with at least %lld entries", patch, static_cast<long long>(row),
              static_cast<long long>(columns));
}

// The table with its entries lined up: every column as wide as its widest
// entry and one space, no space at the end of a line, empty lines dropped.
// The first two lines (signature and default value) stay apart; the line of
// column names, one entry short of the rows, lines up over their columns.
std::string pretty_printed_table(const std::string& bytes) {
  // One CRLF anywhere makes each line of the result end in CRLF, so a text with mixed endings
  // comes out uniform.
  const std::string line_end = bytes.find("\r\n") != std::string::npos ? "\r\n" : "\n";
  std::vector<std::vector<std::string>> rows;
  for (const std::vector<Entry>& line : table_rows(bytes)) {
    if (line.empty()) continue;
    std::vector<std::string> words;
    for (const Entry& e : line) words.push_back(bytes.substr(e.start, e.end - e.start));
    rows.push_back(std::move(words));
  }
  // Only the lines after the first three count as data rows here; the names line is compared with
  // them next.
  std::size_t widest_row = 0;
  for (std::size_t r = 3; r < rows.size(); ++r) widest_row = std::max(widest_row, rows[r].size());
  // The names line has no entry over the row labels, so an empty one is put in front: names "A B"
  // over a row "1 x y" become "", "A", "B". Names then share the column index of their values when
  // the widths are taken. Just one entry is added, however short the line is.
  if (rows.size() > 2 && rows[2].size() < widest_row) rows[2].insert(rows[2].begin(), std::string());
  // Widths start at row 2, which keeps a long signature or default value from stretching the first
  // column.
  std::vector<std::size_t> widths;
  for (std::size_t r = 2; r < rows.size(); ++r) {
    if (widths.size() < rows[r].size()) widths.resize(rows[r].size());
    for (std::size_t c = 0; c < rows[r].size(); ++c) widths[c] = std::max(widths[c], rows[r][c].size());
  }
  std::string out;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    std::string line;
    for (std::size_t c = 0; c < rows[r].size(); ++c) {
      if (c + 1 == rows[r].size()) {
        line += rows[r][c];
      } else {
        line += rows[r][c];
        // In the first two lines an entry counts as its own width, which leaves exactly one space
        // after it. Elsewhere the padding fills up to the column width plus one: "ab" in a column
        // of width 5 gets 4 spaces.
        const std::size_t width = r < 2 ? rows[r][c].size() : widths[c];
        line.append(width - rows[r][c].size() + 1, ' ');
      }
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + line_end;
  }
  return out;
}

// The conversation's name while a DLG is patched: the source's name.
std::string conversation_name() {
  // SOURCE_RES wins when it is set and not empty. Otherwise the name comes from the patch target,
  // with folder and extension removed. The result is upper-cased in both cases.
  std::string name = tp2_variable("SOURCE_RES").value_or(std::string());
  if (name.empty()) name = base::split_ext(base::last_component(target_name())).first;
  return base::to_upper(name);
}

// A conversation as D text, a D text of one conversation as a DLG, a
// compiled script as BAF and back.
std::string converted(resources::GameContext& game, const std::string& bytes, ConvertKind kind) {
  // Each case returns a new string and leaves `bytes` alone, so a conversion that fails leaves the
  // caller's text unchanged.
  switch (kind) {
    case ConvertKind::DlgToD: {
      if (bytes.compare(0, 8, "DLG V1.0") != 0)
        base::failf("DECOMPILE_DLG_TO_D: [%s] is not a conversation (DLG)", target_name().c_str());
      dialogue::FromEntries from;  // not recorded: this text is compiled again
      const dialogue::DialogueFile dlg = dialogue::load_dlg(conversation_name(), bytes, from);
      std::string d;
      dialogue::emit_d_text(dlg, game.dialog, game.dialogf ? &*game.dialogf : nullptr, d, nullptr, std::nullopt);
      return d;
    }
    case ConvertKind::DToDlg: {
      std::vector<dialogue::DAction> actions;
      {
        // The context guard covers parsing only; its block closes before the compile step starts.
        base::ContextGuard context(target_name());
        actions = dialogue::parse_d_text(bytes);
      }
      // The conversations a COMPILE has in progress stay apart from this one.
      dialogue::DcState saved = std::move(dialogue::dc_state());
      // Compiling works on the global state from dc_state(). It starts from a reset state so that
      // the count below sees only what this text makes.
      dialogue::reset_dc_state();
      try {
        dialogue::compile(game, std::move(actions));
        // A reference into the temporary state, which is why the DLG bytes must be built before
        // the saved state is moved back.
        auto& dlgs = dialogue::dc_state().loaded_dlgs;
        if (dlgs.size() != 1)
          base::failf("COMPILE_D_TO_DLG: the text of [%s] must make exactly one conversation (it makes %d)",
                      target_name().c_str(), static_cast<int>(dlgs.size()));
        std::string out = dialogue::marshal_dlg(dlgs.begin()->second);
        dialogue::dc_state() = std::move(saved);
        return out;
      } catch (...) {
        // The saved state returns on failure too; otherwise an outer compile would go on with this
        // text's half-built conversations.
        dialogue::dc_state() = std::move(saved);
        throw;
      }
    }
    case ConvertKind::BcsToBaf:
      return script::baf_text(game, script::parse_bcs(bytes, target_name()));
    case ConvertKind::BafToBcs:
      return script::bcs_text(script::compile_baf(bytes, target_name()));
  }
  base::fail("unknown conversion");
}

// Called at the start of each round, before the body: exactly kMaxLoopRounds rounds may run, and
// the next one fails. The caller owns the counter, so nested loops are counted separately.
void bound_rounds(std::int64_t& rounds, const char* loop) {
  if (++rounds > kMaxLoopRounds)
    base::failf("%s ran more than %lld rounds: stopped", loop, static_cast<long long>(kMaxLoopRounds));
}

// The run is reached through the global later state, so patches that need it fail with a message
// when none is set, instead of dereferencing null.
Tp2Run& current_run() {
  if (!later_state().run) base::fail("no script is running");
  return *later_state().run;
}

// Runs the patches in order, each on the result of the one before. The text is moved into
// apply_patch and assigned back, so `bytes` stays the same object, but after a throw its contents
// can't be relied on.
void apply_all(resources::GameContext& game, std::string& bytes, const std::vector<Patch>& patches) {
  for (const Patch& p : patches) bytes = apply_patch(game, std::move(bytes), p);
}

// Keeps `buffer` pointing at the text being patched while the patch runs.
struct BufferScope {
  // The previous pointer, put back on destruction. Nested patches therefore hand the buffer back
  // to the enclosing patch, also when they throw.
  std::string* saved;
  explicit BufferScope(std::string& bytes) : saved(later_state().buffer) { later_state().buffer = &bytes; }
  ~BufferScope() { later_state().buffer = saved; }
  BufferScope(const BufferScope&) = delete;
  BufferScope& operator=(const BufferScope&) = delete;
};

}  // namespace

// The old name is saved before the new one is set, so targets nest and must end in reverse order,
// as scoped objects do. Destruction restores the name after an exception as well.
PatchTarget::PatchTarget(std::string target) : name(std::move(target)), saved(target_name()) { target_name() = name; }
PatchTarget::~PatchTarget() { target_name() = saved; }

bool is_later_patch(const Patch& patch) {
  // Relies on the order of the alternatives in the Patch variant: the later patches must stand at
  // Assign or after it. A later patch listed before Assign would be reported as an early one.
  static const std::size_t first_later = Patch(std::in_place_type<Assign>).index();
  return patch.index() >= first_later;
}

// Dispatches on the patch type with `buffer` set to this text for the whole call. Patches that
// hold other patches go through apply_all and apply_patch, which comes back here for later ones,
// so blocks nest to any depth by recursion.
void apply_later_patch(resources::GameContext& game, std::string& bytes, const Patch& patch) {
  BufferScope buffer(bytes);
  std::visit(
      overloaded{
          [&](const Assign& p) { run_assign(p); },
          [&](const Sprint& p) { run_sprint(current_run(), p); },
          [&](const ReadField& p) {
            const char* name = p.width == 1 ? "READ_BYTE" : p.width == 2 ? "READ_SHORT" : "READ_LONG";
            std::int64_t offset = evaluate_number(p.offset);
            // With a fallback, a field outside the text is no error: the variable takes the
            // fallback's value, which is evaluated only in this case. Without one, checked_offset
            // fails.
            if (!p.fallback.empty() &&
                (offset < 0 || !base::in_bounds(bytes.size(), static_cast<std::uint64_t>(offset), p.width))) {
              set_named(p.name, std::to_string(evaluate_number(p.fallback.front())));
              return;
            }
            std::size_t at = checked_offset(bytes, offset, static_cast<std::size_t>(p.width), name);
            std::uint64_t raw = read_unsigned(bytes, at, p.width);
            std::int64_t value = static_cast<std::int64_t>(raw);
            // Sign extension by hand: when the top bit of the field is set, 2 to the power of its
            // bits is subtracted. A byte 0xFF gives 255 - 256 = -1, and 0x7F stays 127.
            if (p.is_signed && (raw >> (8 * p.width - 1)) != 0) value -= std::int64_t{1} << (8 * p.width);
            set_named(p.name, std::to_string(value));
          },
          [&](const ReadAscii& p) {
            std::int64_t offset = evaluate_number(p.offset);
            // The length defaults to 8 bytes when none is written.
            std::int64_t length = p.length.empty() ? 8 : evaluate_number(p.length.front());
            if (length < 0) base::failf("READ_ASCII: negative length %lld", static_cast<long long>(length));
            std::size_t at = checked_offset(bytes, offset, static_cast<std::size_t>(length), "READ_ASCII");
            std::string text = bytes.substr(at, static_cast<std::size_t>(length));
            // Without this flag the bytes are kept as they are, NUL padding included; with it the
            // text ends before the first NUL.
            if (p.up_to_nul) {
              std::size_t nul = text.find('\0');
              if (nul != std::string::npos) text.resize(nul);
            }
            set_named(p.name, text);
          },
          [&](const ReadStrref& p) {
            std::size_t at = checked_offset(bytes, evaluate_number(p.offset), 4, "READ_STRREF");
            std::int32_t strref = base::read_i32(bytes, at);
            std::string text;
            // A reference that is negative or past the end of the game's dialog gives an empty
            // text, not an error. The sign test comes first since the cast would hide a negative
            // number.
            if (strref >= 0 && static_cast<std::size_t>(strref) < game.dialog.entries.size())
              text = dialogue::display(game, dialogue::StrRef{strref});
            set_named(p.name, text);
          },
          [&](const WriteField& p) {
            const char* name = p.width == 1 ? "WRITE_BYTE" : p.width == 2 ? "WRITE_SHORT" : "WRITE_LONG";
            // The order matters: THIS is set before the value is evaluated, so the value can be
            // written in terms of it. THIS is the unsigned reading, so a byte 0xFF gives 255. For
            // an offset outside the text THIS keeps its earlier value and write_field then reports
            // the error.
            std::int64_t offset = evaluate_number(p.offset);
            // THIS is the field's value before the write.
            if (offset >= 0 && base::in_bounds(bytes.size(), static_cast<std::uint64_t>(offset), p.width))
              set_tp2_variable("THIS", std::to_string(read_unsigned(bytes, static_cast<std::size_t>(offset), p.width)));
            write_field(bytes, offset, p.width, evaluate_number(p.value), name);
          },
          [&](const WriteText& p) {
            const Tp2File* script = later_state().script;
            // Variables are substituted when the patch asks for it or when the running script
            // turned it on for all strings; otherwise the text is written literally.
            bool evaluate = p.evaluate || (script && script->auto_eval_strings);
            std::string text = evaluate ? substitute(p.text) : p.text;
            if (!p.length.empty()) {
              std::int64_t length = evaluate_number(p.length.front());
              if (length < 0) base::failf("WRITE_ASCII: negative length %lld", static_cast<long long>(length));
              // The text fills the field, NUL-padded; a longer text is cut.
              text.resize(static_cast<std::size_t>(length), '\0');
            }
            std::size_t at = checked_offset(bytes, evaluate_number(p.offset), text.size(), "WRITE_ASCII");
            // Replaces as many bytes as it writes, so the size of the file and the offsets behind
            // the field stay put.
            bytes.replace(at, text.size(), text);
          },
          [&](const InsertAt& p) {
            std::int64_t offset = evaluate_number(p.offset);
            std::int64_t count = evaluate_number(p.count);
            // An offset equal to the size is allowed and appends the zero bytes at the end.
            if (offset < 0 || static_cast<std::uint64_t>(offset) > bytes.size() || count < 0 ||
                static_cast<std::uint64_t>(count) > static_cast<std::uint64_t>(base::kMaxFileSize) - bytes.size())
              base::failf("INSERT_BYTES: cannot insert %lld byte(s) at offset %lld of [%s] (%zu bytes)",
                          static_cast<long long>(count), static_cast<long long>(offset), target_name().c_str(),
                          bytes.size());
            bytes.insert(static_cast<std::size_t>(offset), static_cast<std::size_t>(count), '\0');
          },
          [&](const DeleteAt& p) {
            std::int64_t offset = evaluate_number(p.offset);
            std::int64_t count = evaluate_number(p.count);
            // The count is compared with what remains after the offset, a subtraction made only
            // once the offset is known to be inside. For 10 bytes, offset 8 and count 3, 3 exceeds
            // the 2 left and the patch fails.
            if (offset < 0 || count < 0 || static_cast<std::uint64_t>(offset) > bytes.size() ||
                static_cast<std::uint64_t>(count) > bytes.size() - static_cast<std::uint64_t>(offset))
              base::failf("DELETE_BYTES: cannot delete %lld byte(s) at offset %lld of [%s] (%zu bytes)",
                          static_cast<long long>(count), static_cast<long long>(offset), target_name().c_str(),
                          bytes.size());
            bytes.erase(static_cast<std::size_t>(offset), static_cast<std::size_t>(count));
          },
          [&](const SayAt& p) {
            std::int64_t offset = evaluate_number(p.offset);
            // Checked before the string is resolved, so a SAY that cannot be written fails before
            // resolve is called.
            checked_offset(bytes, offset, 4, "SAY");
            DialogueString text = p.text;
            // Works on a copy, so the patch keeps its unsubstituted text and can run again with
            // other variable values, as in a loop. Only a text given in place is substituted;
            // other kinds of string go to resolve as they are.
            if (auto* s = std::get_if<dialogue::LocalString>(&text)) {
              s->male_text = substitute(s->male_text);
              s->female_text = substitute(s->female_text);
            }
            const dialogue::StrRef strref = dialogue::resolve(game, text);
            std::string field = base::write_i32(strref.value);
            bytes.replace(static_cast<std::size_t>(offset), 4, field);
          },
          [&](const PrintText& p) {
            DialogueString text = p.message;
            if (auto* s = std::get_if<dialogue::LocalString>(&text)) {
              s->male_text = substitute(s->male_text);
              s->female_text = substitute(s->female_text);
            }
            const std::string shown = dialogue::display(game, text);
            if (p.warn) base::log_and_print("\nWARNING: %s\n", shown.c_str());
            else base::log_and_print("\n%s\n", shown.c_str());
          },
          [&](const Count2daRows& p) {
            // With a column count of 0 blank lines count too, including the empty row after a
            // final line feed.
            std::int64_t columns = evaluate_number(p.columns);
            std::int64_t count = 0;
            for (const auto& row : table_rows(bytes))
              if (static_cast<std::int64_t>(row.size()) >= columns) ++count;
            set_named(p.name, std::to_string(count));
          },
          [&](const Count2daCols& p) {
            std::size_t most = 0;
            for (const auto& row : table_rows(bytes)) most = std::max(most, row.size());
            set_named(p.name, std::to_string(most));
          },
          [&](const Read2daEntry& p) {
            // Row, column and the minimum entry count are computed afresh for each read;
            // table_entry then scans the whole text again.
            Entry e = table_entry(bytes, evaluate_number(p.row), evaluate_number(p.column), evaluate_number(p.columns),
                                  "READ_2DA_ENTRY");
            set_named(p.name, bytes.substr(e.start, e.end - e.start));
          },
          [&](const Set2daEntry& p) {
            Entry e = table_entry(bytes, evaluate_number(p.row), evaluate_number(p.column), evaluate_number(p.columns),
                                  "SET_2DA_ENTRY");
            std::string value = evaluate_text(p.value);
            // Only the entry's own bytes are exchanged. The spacing around it stays, so a value of
            // another length shifts the rest of the line out of alignment.
            bytes.replace(e.start, e.end - e.start, value);
          },
          [&](const Include& p) {
            for (const std::string& written : p.files) {
              // Names are substituted just before each file is opened, so an earlier file of the
              // list can set variables used in the name of a later one.
              std::string path = substitute(written);
              // The list holds the files now being included, so this catches direct and indirect
              // cycles. Paths are compared ignoring case. The same file may be included again once
              // its first inclusion has ended.
              for (const std::string& open : later_state().includes)
                if (base::to_upper(open) == base::to_upper(path)) base::failf("[%s] includes itself", path.c_str());
              std::string text = load_script_file(path);
              std::vector<std::pair<std::string, std::string>> inline_files;
              std::vector<Patch> patches;
              const Tp2File* script = later_state().script;
              {
                base::ContextGuard context(path);
                patches = parse_later_patches(text, script && script->later_style, inline_files);
              }
              // Registered before the patches run, so they can already use the inline files, which
              // are stored under upper-cased names. A later one of the same name replaces the
              // earlier.
              for (const auto& [name, body] : inline_files) later_state().inline_files[base::to_upper(name)] = body;
              later_state().includes.push_back(path);
              try {
                apply_all(game, bytes, patches);
              } catch (...) {
                // The entry must go on failure too, or a later include of this path would be
                // mistaken for a cycle.
                later_state().includes.pop_back();
                throw;
              }
              later_state().includes.pop_back();
            }
          },
          [&](const EvaluateBuffer&) { bytes = substitute(bytes); },
          [&](const DefineArray& p) {
            // Only the name and the values are substituted here; the keys are used as written.
            std::string name = substitute(p.name);
            for (const auto& [key, value] : p.entries) set_named(VarName{name, {key}, true}, substitute(value));
          },
          [&](const CountRegexp& p) {
            std::string source = substitute(p.pattern);
            if (p.exact) {
              std::string literal;
              // For an exact match each character gets a backslash, so that it stands for itself:
              // "a.b" becomes "\a\.b" and the dot matches only a dot.
              for (char c : source) {
                literal.push_back('\\');
                literal.push_back(c);
              }
              source = literal;
            }
            int count = 0;
            // Run only for its count: each match is replaced by itself and the resulting text is
            // dropped, so `bytes` does not change.
            base::replace_matches(base::compile_pattern(source, {.ignore_case = p.ignore_case, .game_text = true}), bytes, "\\0", &count);
            set_named(p.name, std::to_string(count));
          },
          [&](const LaunchFunction& p) {
            const Tp2File* script = later_state().script;
            if (!script) base::fail("no script is running");
            // The function gets the address of this text and so works on the text being patched,
            // not on a copy.
            call_function(current_run(), *script, p, &bytes);
          },
          [&](const PatchIf& p) { apply_all(game, bytes, evaluate_condition(p.condition) ? p.then_patches : p.else_patches); },
          [&](const PatchWhile& p) {
            std::int64_t rounds = 0;
            // The condition is evaluated before each round, so the body may run zero times, and
            // changes made by the body count for the next test.
            while (evaluate_condition(p.condition)) {
              bound_rounds(rounds, "WHILE");
              apply_all(game, bytes, p.body);
            }
          },
          [&](const PatchFor& p) {
            std::int64_t rounds = 0;
            // The init patches run once, even when the condition is false from the start. The step
            // patches run after each body, before the condition is tested again.
            apply_all(game, bytes, p.init);
            while (evaluate_condition(p.condition)) {
              bound_rounds(rounds, "FOR");
              apply_all(game, bytes, p.body);
              apply_all(game, bytes, p.step);
            }
          },
          [&](const PatchForEach& p) {
            for (const std::string& item : p.items) {
              set_named(p.name, substitute(item));
              apply_all(game, bytes, p.body);
            }
          },
          [&](const PatchPhpEach& p) {
            std::string array = substitute(p.array);
            // A copy of the key list, so a body that defines or clears entries of the array cannot
            // upset the loop. Keys added meanwhile are not visited.
            std::vector<std::string> keys = tp2_variables().array_keys[array];
            for (const std::string& key : keys) {
              set_named(p.key, key);
              // The value is looked up in its own round under array_key, so a change made by an
              // earlier round is seen, and an entry that is gone reads as empty.
              set_named(p.value, tp2_variable(array + "_" + key).value_or(std::string()));
              apply_all(game, bytes, p.body);
            }
          },
          [&](const InnerAction& p) {
            const Tp2File* script = later_state().script;
            if (!script) base::fail("no script is running");
            Tp2Run& run = current_run();
            // The actions may patch other files; this text stays as it is.
            std::string* saved = later_state().buffer;
            // With a null buffer the actions see no text being patched. Both the normal path and
            // the catch block put the old pointer back, since the rest of this patch still needs
            // it.
            later_state().buffer = nullptr;
            try {
              for (const Tp2Action& a : p.actions) run_action(run, *script, a);
            } catch (...) {
              later_state().buffer = saved;
              throw;
            }
            later_state().buffer = saved;
          },
          [&](const InnerPatch& p) {
            // The inner patches work on a string of their own and `bytes` is not touched. The
            // result reaches a variable only when `save` is set; otherwise it is dropped and only
            // side effects remain, such as variables that were set.
            std::string text = substitute(p.text);
            apply_all(game, text, p.patches);
            if (p.save) set_named(p.name, text);
          },
          [&](const ChangeCase& p) { run_change_case(p); },
          [&](const ClearArray& p) { clear_array(substitute(p.name)); },
          [&](const PrettyPrint2da&) { bytes = pretty_printed_table(bytes); },
          [&](const PatchBashFor& p) {
            // The body patches the current text once for each matching file; the matching files
            // themselves are not opened here.
            for_each_matching_file(p.directory, p.pattern, [&] { apply_all(game, bytes, p.body); });
          },
          [&](const ConvertText& p) { bytes = converted(game, bytes, p.kind); },
          [&](const DecompileAndPatch& p) {
            // The kind is decided by the first bytes of the content, not by the file's extension.
            // It also picks the converter for the way back, so both directions agree.
            const bool dlg = bytes.compare(0, 8, "DLG V1.0") == 0;
            if (!dlg && bytes.compare(0, 3, "SC\n") != 0 && bytes.compare(0, 4, "SC\r\n") != 0)
              base::failf("DECOMPILE_AND_PATCH: [%s] is neither a conversation (DLG) nor a compiled script (BCS)",
                          target_name().c_str());
            std::string text = converted(game, bytes, dlg ? ConvertKind::DlgToD : ConvertKind::BcsToBaf);
            apply_all(game, text, p.body);
            bytes = converted(game, text, dlg ? ConvertKind::DToDlg : ConvertKind::BafToBcs);
          },
          [&](const auto&) { base::fail("not a patch of the later language"); },
      },
      patch);
}

}  // namespace korvo::install
