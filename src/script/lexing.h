#pragma once
// Lexical pieces shared by the IDS, BCS and BAF lexers: the position of the
// text being lexed, blanks and comments, character classes, 32-bit integers,
// and a report that prints like an error but lets parsing go on.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace korvo::script {

inline bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_hex_digit(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The line, column and last token of the text being lexed, kept here and
// written into the current parsing context only when something may read it
// (a report, a lookup that may report, the end of the text): updating the
// context for every token would cost more than the lexing itself. The
// updates are those of the context's own note_* routines.
struct LexPosition {
  int line = 1;
  int column = 0;
  int last_length = 0;
  std::string_view token;
  bool has_token = false;
  // Set while a piece of a large script is read on a worker thread: such a
  // reading may not touch anything shared, so the first thing that would
  // (a report, a table not loaded yet, a lookup that may report) stops it
  // with OptimisticStop instead, and the piece is read again in order.
  bool optimistic = false;

  // Starts from the current parsing context.
  LexPosition();
  // Writes the position into the current parsing context.
  void sync() const;

  void newline() {
    ++line;
    column = 1;
    last_length = 0;
  }
  void tab() { column = column - column % 8 + 8; }
  void note(std::string_view t) {
    token = t;
    has_token = true;
    last_length = static_cast<int>(t.size());
    column += last_length;
  }
  // A token that may hold line feeds (strings, block comments): each line
  // feed starts a line, and the token's length counts from the last one.
  void note_text(std::string_view t);
};

// What stops an optimistic reading (see LexPosition::optimistic).
struct OptimisticStop {};

// The common report at `pos` (after writing it into the context).
[[noreturn]] void lexer_error_at(const LexPosition& pos, std::string_view message);
[[noreturn]] void parse_error_at(const LexPosition& pos, std::string_view message);

// Skips blanks, line feeds and comments from `pos`: space, carriage return
// and form feed count one column, a tab moves to the next multiple of 8, a
// line feed starts the next line. "//" runs to the end of the line; "/*" ...
// "*/" nests and may span lines. An open block comment at the end is the
// lexical error "unterminated comment".
void skip_blanks(std::string_view text, std::size_t& pos, LexPosition& where);

// skip_blanks with the two common cases, spaces and line feeds, handled in
// line. A blank is never shown as a token (the next token, or the empty one
// at the end, is always noted after it), so a run of spaces only moves the
// column.
inline void skip_space(std::string_view text, std::size_t& pos, LexPosition& where) {
  // Worked on in locals: stores through `pos` and `where` inside the loop
  // could alias the text and would be kept for every byte.
  const char* data = text.data();
  const std::size_t size = text.size();
  std::size_t p = pos;
  int line = where.line;
  int column = where.column;
  bool new_line = false;
  while (p < size) {
    const char c = data[p];
    if (c == ' ') {
      ++column;
    } else if (c == '\n') {
      ++line;
      column = 1;
      new_line = true;
    } else {
      break;
    }
    ++p;
  }
  pos = p;
  where.line = line;
  where.column = column;
  if (new_line) where.last_length = 0;
  if (p < size) {
    const char c = data[p];
    if (c == '\t' || c == '\r' || c == '\f' || c == '/') skip_blanks(text, pos, where);
  }
}

// The digits (after an optional '-' given as `negative`) as a 32-bit value;
// longer numbers wrap modulo 2^32, as the games' own 32-bit fields do.
std::int32_t decimal_value(std::string_view digits, bool negative);
std::int32_t hex_value(std::string_view digits);

// Prints the common report for the current context with `kind` and `message`
// without stopping the parse (the "note case" and "()" reports).
void report_and_continue(const char* kind, std::string_view message);

// Large scripts are read in pieces on several threads. Each piece starts
// at a block's first keyword on a line of its own; a piece read without
// touching anything shared is used as it is, and from the first piece that
// could not be read so, the rest is read in order on the calling thread,
// so that messages and errors are exactly those of a reading in one go.
struct ScriptThreading {
  unsigned threads = 0;                // 0: one per hardware thread, at most 8;
                                       // 1: the calling thread alone
  std::size_t min_bytes = 1u << 20;    // smaller texts are read on one thread
  std::size_t head_bytes = 1u << 16;   // read in order first, loading the tables
  std::size_t pieces_used = 0;         // pieces read on a thread and used, so far
};
ScriptThreading& script_threading();
void reset_script_threading();
// The number of worker threads for a text of `size` bytes (0: none, the
// text is read on the calling thread alone).
unsigned script_threads(std::size_t size);
// The number of pieces such a text is cut into.
unsigned script_pieces(std::size_t size, unsigned threads);

// Splits text[from, size) into at most `pieces` ranges whose every start
// but the first is just after a line feed, at `keyword` followed by a byte
// that cannot continue a word. Returns the starts, the first being `from`.
std::vector<std::size_t> split_at_keyword_lines(std::string_view text, std::size_t from,
                                                unsigned pieces, std::string_view keyword);

// Runs `work(i)` for each piece i in [0, count) on up to `threads` worker
// threads, in order of i and never more than `window` pieces ahead of the
// last one handed on, and calls `done(i)` on the calling thread for each i
// in order as soon as piece i has finished. When `done` returns false (or
// raises) the pieces not yet started are skipped, and the call returns (or
// raises) once the pieces already started have finished.
void run_pieces(unsigned count, unsigned threads, unsigned window,
                const std::function<void(unsigned)>& work, const std::function<bool(unsigned)>& done);

}  // namespace korvo::script
