// Lexical pieces shared by the IDS, BCS and BAF lexers.

#include "script/lexing.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/batch.h"
#include "base/failure.h"
#include "base/parse_context.h"
#include "base/platform.h"

namespace korvo::script {

// Tracks the lexer's place in a text, reads numbers, and provides the means to read a large script
// in pieces on several threads. script_threads decides whether threads are worth using,
// script_pieces how many pieces to cut, split_at_keyword_lines where they begin, and run_pieces
// works on them while handing results on in order. The parsing context is written only through
// sync, which an optimistic position refuses by throwing, so a piece read on a worker stops before
// it can change that context or print a positioned error.
LexPosition::LexPosition() {
  const base::ParseContext& c = base::current_context();
  line = c.line;
  column = c.column;
  last_length = c.last_length;
}

void LexPosition::sync() const {
  // This test comes before current_context is called, so an optimistic reading leaves the context
  // as it was.
  if (optimistic) throw OptimisticStop{};
  base::ParseContext& c = base::current_context();
  c.line = line;
  c.column = column;
  c.last_length = last_length;
  if (has_token) c.current_token.assign(token);
}

void LexPosition::note_text(std::string_view t) {
  if (t.find('\n') == std::string_view::npos) {
    note(t);
    return;
  }
  token = t;
  has_token = true;
  for (char ch : t) {
    if (ch == '\n') {
      newline();
    } else {
      ++column;
      ++last_length;
    }
  }
}

void lexer_error_at(const LexPosition& pos, std::string_view message) {
  // For an optimistic position this call throws OptimisticStop, so the message below is not
  // printed and the caller sees a stop instead of a lexical error.
  pos.sync();
  base::lexer_error(message);
}

void parse_error_at(const LexPosition& pos, std::string_view message) {
  pos.sync();
  base::parse_error(message);
}

void skip_blanks(std::string_view text, std::size_t& pos, LexPosition& where) {
  const std::size_t size = text.size();
  while (pos < size) {
    char c = text[pos];
    if (c == ' ' || c == '\r' || c == '\f') {
      // A run of blanks moves the column by its length, as one token would.
      std::size_t start = pos;
      while (pos < size && (text[pos] == ' ' || text[pos] == '\r' || text[pos] == '\f')) ++pos;
      where.note(text.substr(start, pos - start));
    } else if (c == '\n') {
      where.newline();
      ++pos;
    } else if (c == '\t') {
      where.tab();
      ++pos;
    } else if (c == '/' && pos + 1 < size && text[pos + 1] == '/') {
      std::size_t end = text.find('\n', pos);
      if (end == std::string_view::npos) end = size;
      where.note(text.substr(pos, end - pos));
      // pos stops on the line feed, not after it, so the next round counts the line.
      pos = end;
    } else if (c == '/' && pos + 1 < size && text[pos + 1] == '*') {
      std::size_t start = pos;
      int depth = 1;
      pos += 2;
      while (pos < size && depth > 0) {
        if (text[pos] == '/' && pos + 1 < size && text[pos + 1] == '*') {
          ++depth;
          pos += 2;
        } else if (text[pos] == '*' && pos + 1 < size && text[pos + 1] == '/') {
          --depth;
          pos += 2;
        } else {
          ++pos;
        }
      }
      where.note_text(text.substr(start, pos - start));
      // The whole comment has been noted by now, so the report's position is the end of the text.
      if (depth > 0) lexer_error_at(where, "unterminated comment");
    } else {
      return;
    }
  }
}

std::int32_t decimal_value(std::string_view digits, bool negative) {
  std::uint32_t value = 0;
  for (char c : digits) value = value * 10u + static_cast<std::uint32_t>(c - '0');
  // Unsigned arithmetic wraps without undefined behaviour: 4294967297 gives 1, and with a minus
  // -1.
  if (negative) value = 0u - value;
  return static_cast<std::int32_t>(value);
}

std::int32_t hex_value(std::string_view digits) {
  std::uint32_t value = 0;
  for (char c : digits) {
    std::uint32_t d = is_digit(c) ? static_cast<std::uint32_t>(c - '0')
                                  : static_cast<std::uint32_t>((c | 0x20) - 'a' + 10);
    value = (value << 4) | d;
  }
  return static_cast<std::int32_t>(value);
}

void report_and_continue(const char* kind, std::string_view message) {
  try {
    base::report_error(kind, message);
  } catch (const base::Failure&) {
    // The report is printed; these problems do not stop the parse.
  }
}

namespace {
ScriptThreading& threading_state() {
  static ScriptThreading state;
  return state;
}
}  // namespace

ScriptThreading& script_threading() { return threading_state(); }
// This puts the settings back to their defaults and also sets the pieces_used count to zero.
void reset_script_threading() { threading_state() = ScriptThreading{}; }

unsigned script_threads(std::size_t size) {
  const ScriptThreading& t = threading_state();
  // A script read as one item of a batch is read on that batch's thread.
  if (size < t.min_bytes || base::on_batch_worker()) return 0;
  unsigned n = t.threads;
  if (n == 0) n = std::min(8u, base::usable_processors());
  // A result of 1 is turned into 0, because a single worker would add a thread without reading
  // pieces side by side.
  return n > 1 ? n : 0;  // one thread: the calling one
}

unsigned script_pieces(std::size_t size, unsigned threads) {
  // Eight pieces per thread, none much below 64 KiB: the first ones are
  // written out while the others are still being read, and the last round
  // of pieces, written after all reading is done, stays short.
  const std::size_t by_size = std::max<std::size_t>(1, size >> 16);
  // With 8 threads, a 1 MiB text gives min(16, 64) = 16 pieces and a 10 MiB text min(160, 64) =
  // 64. The result is at least 1, even for an empty text.
  return static_cast<unsigned>(std::min<std::size_t>(by_size, 8u * std::max(1u, threads)));
}

namespace {
// With the keyword "IF", a line starting "IF(" can begin a piece, while "IF_X" or "IF2" cannot.
bool continues_word(char c) {
  return is_letter(c) || is_digit(c) || c == '_' || c == '#' || c == '-' || c == '.';
}
}  // namespace

std::vector<std::size_t> split_at_keyword_lines(std::string_view text, std::size_t from,
                                                unsigned pieces, std::string_view keyword) {
  std::vector<std::size_t> starts{from};
  if (pieces < 2 || from >= text.size()) return starts;
  const std::size_t step = (text.size() - from) / pieces;
  for (unsigned k = 1; k < pieces; ++k) {
    // An earlier search may have run past this even cut. Starting beyond the last start found
    // keeps the starts strictly increasing, with no empty or repeated piece.
    std::size_t p = std::max(from + k * step, starts.back() + 1);
    for (;;) {
      std::size_t nl = text.find('\n', p);
      // No line is left to try, so the text ends up in fewer pieces than asked for and the last
      // one runs to the end.
      if (nl == std::string_view::npos) return starts;
      std::size_t at = nl + 1;
      // at may equal the text's size after a final line feed; compare accepts that position and
      // finds no match for a non-empty keyword.
      if (text.compare(at, keyword.size(), keyword) == 0 &&
          (at + keyword.size() == text.size() || !continues_word(text[at + keyword.size()]))) {
        starts.push_back(at);
        break;
      }
      p = at;
    }
  }
  return starts;
}

void run_pieces(unsigned count, unsigned threads, unsigned window,
                const std::function<void(unsigned)>& work, const std::function<bool(unsigned)>& done) {
  // This mutex guards finished, next, consumed and stop, and the one condition variable announces
  // changes to any of them that a thread may wait for.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<char> finished(count, 0);
  unsigned next = 0, consumed = 0;
  bool stop = false;
  auto worker = [&](bool limited) {
    for (;;) {
      unsigned i;
      {
        std::unique_lock<std::mutex> lock(mutex);
        if (stop || next >= count) return;
        // The index is claimed before the wait, which makes pieces start in order. With consumed
        // at 3 and a window of 2, pieces 3 and 4 may run while 5 waits. The window must be at
        // least 1, or piece 0 would wait forever.
        i = next++;
        // No further ahead of what has been handed on than the window.
        if (limited) changed.wait(lock, [&] { return stop || i < consumed + window; });
        if (stop) return;
      }
      // The piece runs without the lock. work has to catch its own exceptions, since one that
      // leaves a thread's function ends the program.
      work(i);
      {
        std::lock_guard<std::mutex> lock(mutex);
        finished[i] = 1;
      }
      changed.notify_all();
    }
  };
  std::vector<std::thread> pool;
  pool.reserve(threads);
  for (unsigned t = 0; t < threads; ++t) {
    try {
      pool.emplace_back(worker, true);
    } catch (const std::system_error&) {
      break;  // as many as the system gives
    }
  }
  // The window is off here because consumed only grows in the loop below, which has not begun;
  // waiting for it would never end.
  if (pool.empty()) worker(false);  // no thread at all: every piece here
  // Waiting workers must be woken before the joins, or they would sleep on. The joins must come
  // before return because the workers use this call's locals by reference.
  auto finish = [&] {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stop = true;
    }
    changed.notify_all();
    for (std::thread& t : pool) t.join();
  };
  try {
    for (unsigned i = 0; i < count; ++i) {
      {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return finished[i] != 0; });
      }
      // done is called without the lock, so workers can go on finishing and claiming pieces
      // meanwhile.
      const bool go_on = done(i);
      {
        std::lock_guard<std::mutex> lock(mutex);
        // Raising consumed moves the window on by one piece, and the notification below wakes the
        // worker held back by it.
        consumed = i + 1;
      }
      changed.notify_all();
      if (!go_on) break;
    }
  } catch (...) {
    finish();
    throw;
  }
  finish();
}

}  // namespace korvo::script
