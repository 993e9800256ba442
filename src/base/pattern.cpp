// The pattern dialect on PCRE2 (8-bit, bytes as Latin-1): translation,
// compilation with a Latin-1 case table, matching, replacing and splitting.

#define PCRE2_CODE_UNIT_WIDTH 8
#include "base/pattern.h"

#include <pcre2.h>

#include <bitset>
#include <cstdint>

#include "base/text.h"
#include "base/failure.h"

namespace korvo::base {

struct CompiledPattern {
  pcre2_code* code = nullptr;
  // Reused by every search with this pattern: --strfind and --biff-str run
  // one pattern over many thousands of texts.
  pcre2_match_data* scratch = nullptr;

  CompiledPattern() = default;
  CompiledPattern(const CompiledPattern&) = delete;
  CompiledPattern& operator=(const CompiledPattern&) = delete;
  ~CompiledPattern() {
    pcre2_match_data_free(scratch);
    pcre2_code_free(code);
  }
};

namespace {

std::string pcre2_error_text(int code) {
  PCRE2_UCHAR buffer[256];
  int n = pcre2_get_error_message(code, buffer, sizeof buffer);
  if (n < 0) return format("error %d", code);
  return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
}

// ---------------------------------------------------------------------------
// Translation

// Bytes that count as word characters for \b.
constexpr const char* kWordClass = "[0-9A-Z_a-z\\x{c0}-\\x{d6}\\x{d8}-\\x{f6}\\x{f8}-\\x{ff}]";
// The same for UTF-8 text: letters and digits of every script.
constexpr const char* kUtf8WordClass = "[\\p{L}\\p{N}_]";

PatternSettings g_pattern_settings;

bool is_ascii_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// One byte as a PCRE2 literal, inside or outside a class: letters and digits
// as they are, printable punctuation behind a backslash (always literal in
// PCRE2), everything else in hexadecimal.
void append_literal(std::string& out, unsigned char c) {
  if (is_ascii_alnum(c)) {
    out += static_cast<char>(c);
  } else if (c > 0x20 && c < 0x7F) {
    out += '\\';
    out += static_cast<char>(c);
  } else {
    out += format("\\x{%02x}", c);
  }
}

// The character whose UTF-8 form starts at in[pos]; a byte that starts no
// well-formed sequence stands for itself. `pos` moves past what was read.
std::uint32_t next_character(std::string_view in, std::size_t& pos) {
  const unsigned char c = static_cast<unsigned char>(in[pos]);
  const std::size_t extra = c >= 0xF0 && c <= 0xF4 ? 3 : c >= 0xE0 && c < 0xF0 ? 2 : c >= 0xC2 && c < 0xE0 ? 1 : 0;
  if (extra == 0 || pos + extra >= in.size()) {
    ++pos;
    return c;
  }
  std::uint32_t value = c & (0x3Fu >> extra);
  for (std::size_t k = 1; k <= extra; ++k) {
    const unsigned char next = static_cast<unsigned char>(in[pos + k]);
    if ((next & 0xC0) != 0x80) {
      ++pos;
      return c;
    }
    value = (value << 6) | (next & 0x3Fu);
  }
  const std::uint32_t least = extra == 1 ? 0x80 : extra == 2 ? 0x800 : 0x10000;
  if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    ++pos;
    return c;
  }
  pos += extra + 1;
  return value;
}

// One character as a PCRE2 literal in UTF mode.
void append_character(std::string& out, std::uint32_t c) {
  if (c < 0x80) append_literal(out, static_cast<unsigned char>(c));
  else out += format("\\x{%x}", static_cast<unsigned>(c));
}

void append_class(std::string& out, const std::bitset<256>& members, bool negated) {
  if (members.none()) {  // only from reversed ranges; PCRE2 has no empty class
    out += negated ? "[\\x{00}-\\x{ff}]" : "[^\\x{00}-\\x{ff}]";
    return;
  }
  out += negated ? "[^" : "[";
  for (int c = 0; c < 256;) {
    if (!members[static_cast<std::size_t>(c)]) {
      ++c;
      continue;
    }
    int last = c;
    while (last + 1 < 256 && members[static_cast<std::size_t>(last + 1)]) ++last;
    append_literal(out, static_cast<unsigned char>(c));
    if (last > c) {
      if (last > c + 1) out += '-';
      append_literal(out, static_cast<unsigned char>(last));
    }
    c = last + 1;
  }
  out += ']';
}

[[noreturn]] void malformed(std::string_view dialect, const std::string& why) {
  failf("bad regular expression [%.*s]: %s", static_cast<int>(dialect.size()), dialect.data(),
        why.c_str());
}

struct Translator {
  std::string_view in;
  std::string out;
  bool utf8 = false;  // characters of UTF-8 text rather than bytes
  std::size_t pos = 0;
  // Where the item that a postfix operator would repeat begins in `out`;
  // none after an opening, an alternative or an assertion.
  std::optional<std::size_t> item;
  bool item_repeated = false;
  std::vector<std::size_t> open_groups;  // positions of their "(" in `out`
  unsigned groups = 0;
  unsigned highest_reference = 0;

  void begin_item() {
    item = out.size();
    item_repeated = false;
  }
  void no_item() {
    item.reset();
    item_repeated = false;
  }

  void postfix(char op) {
    if (!item) {  // nothing to repeat: the operator is an ordinary character
      begin_item();
      append_literal(out, static_cast<unsigned char>(op));
      return;
    }
    // PCRE2 would read a second operator as lazy or possessive; here each
    // one repeats the whole repeated item before it.
    if (item_repeated) {
      out.insert(*item, "(?:");
      out += ')';
    }
    out += op;
    item_repeated = true;
  }

  // A set of characters of UTF-8 text, ranges by code point.
  void utf8_set(std::size_t start, bool negated) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
    bool first = true;
    for (;;) {
      if (pos >= in.size()) malformed(in, format("unterminated set starting at offset %zu", start));
      if (in[pos] == ']' && !first) {
        ++pos;
        break;
      }
      first = false;
      std::uint32_t c = next_character(in, pos);
      if (pos + 1 < in.size() && in[pos] == '-' && in[pos + 1] != ']') {
        ++pos;
        std::uint32_t last = next_character(in, pos);
        if (c <= last) ranges.emplace_back(c, last);
      } else {
        ranges.emplace_back(c, c);
      }
    }
    begin_item();
    if (ranges.empty()) {  // only from reversed ranges; PCRE2 has no empty class
      out += negated ? "[\\x{0}-\\x{10ffff}]" : "[^\\x{0}-\\x{10ffff}]";
      return;
    }
    out += negated ? "[^" : "[";
    for (auto [low, high] : ranges) {
      append_character(out, low);
      if (high != low) {
        out += '-';
        append_character(out, high);
      }
    }
    out += ']';
  }

  void set() {
    std::size_t start = pos - 1;  // at the '['
    bool negated = false;
    if (pos < in.size() && in[pos] == '^') {
      negated = true;
      ++pos;
    }
    if (utf8) {
      utf8_set(start, negated);
      return;
    }
    std::bitset<256> members;
    bool first = true;
    for (;;) {
      if (pos >= in.size()) malformed(in, format("unterminated set starting at offset %zu", start));
      unsigned char c = static_cast<unsigned char>(in[pos]);
      if (c == ']' && !first) {
        ++pos;
        break;
      }
      first = false;
      ++pos;
      // A range needs a '-' that is not the last member before the ']'.
      if (pos + 1 < in.size() && in[pos] == '-' && in[pos + 1] != ']') {
        unsigned char last = static_cast<unsigned char>(in[pos + 1]);
        pos += 2;
        for (unsigned v = c; v <= last; ++v) members.set(v);
      } else {
        members.set(c);
      }
    }
    begin_item();
    append_class(out, members, negated);
  }

  void escape() {
    if (pos >= in.size()) {  // a trailing backslash stands for itself
      begin_item();
      append_literal(out, '\\');
      return;
    }
    unsigned char c = static_cast<unsigned char>(in[pos++]);
    switch (c) {
      case '(':
        open_groups.push_back(out.size());
        ++groups;
        out += '(';
        no_item();
        return;
      case ')':
        if (open_groups.empty())
          malformed(in, format("\\) at offset %zu has no matching \\(", pos - 2));
        item = open_groups.back();
        item_repeated = false;
        open_groups.pop_back();
        out += ')';
        return;
      case '|':
        out += '|';
        no_item();
        return;
      case 'b':
        {
          const char* word = utf8 ? kUtf8WordClass : kWordClass;
          out += format("(?:(?<=%s)(?!%s)|(?<!%s)(?=%s))", word, word, word, word);
        }
        no_item();
        return;
      default:
        break;
    }
    begin_item();
    if (utf8 && c >= 0x80) {
      --pos;
      append_character(out, next_character(in, pos));
      return;
    }
    if (c >= '1' && c <= '9') {
      unsigned n = c - '0';
      if (n > highest_reference) highest_reference = n;
      // \g{n} so that a digit after the reference stays a literal digit.
      out += format("\\g{%u}", n);
      return;
    }
    append_literal(out, c);
  }

  void run() {
    while (pos < in.size()) {
      unsigned char c = static_cast<unsigned char>(in[pos++]);
      switch (c) {
        case '.':
          begin_item();
          out += "[^\\n]";
          break;
        case '*':
        case '+':
        case '?':
          postfix(static_cast<char>(c));
          break;
        case '[':
          set();
          break;
        case '^':
          out += "(?<![^\\n])";
          no_item();
          break;
        case '$':
          out += "(?![^\\n])";
          no_item();
          break;
        case '\\':
          escape();
          break;
        default:
          begin_item();
          if (utf8 && c >= 0x80) {
            --pos;
            append_character(out, next_character(in, pos));
          } else {
            append_literal(out, c);
          }
          break;
      }
    }
    if (!open_groups.empty())
      malformed(in, format("%zu \\( without a matching \\)", open_groups.size()));
    if (highest_reference > groups)
      malformed(in, format("\\%u refers to a group the pattern does not have (it has %u)",
                           highest_reference, groups));
  }
};

// ---------------------------------------------------------------------------
// Compilation

// PCRE2 folds case through its character tables, and the built-in ones know
// only ASCII letters. These are the built-in tables with the lower-case and
// the case-flip tables (the first two 256-byte blocks) rebuilt from the
// program's Latin-1 case mapping, so that é and É match each other.
const std::uint8_t* latin1_tables() {
  static const std::uint8_t* tables = [] {
    // pcre2_maketables gives a fresh heap block the caller owns, so it may be
    // changed before it is first used; it lives as long as the process.
    auto* t = const_cast<std::uint8_t*>(pcre2_maketables(nullptr));
    if (!t) fail("cannot build the regular expression case tables");
    std::uint8_t* lower = t;
    std::uint8_t* flip = t + 256;
    for (unsigned c = 0; c < 256; ++c) {
      unsigned char u = upper_latin1(static_cast<unsigned char>(c));
      unsigned char l = lower_latin1(static_cast<unsigned char>(c));
      lower[c] = l;
      flip[c] = u != c ? u : l;
    }
    return t;
  }();
  return tables;
}

struct CompileContext {
  pcre2_compile_context* context = nullptr;
  explicit CompileContext(bool latin1_case) {
    context = pcre2_compile_context_create(nullptr);
    if (!context) fail("out of memory compiling a regular expression");
    // The translation spells out every line-feed test, but keep the
    // library's own idea of a line end fixed as well.
    pcre2_set_newline(context, PCRE2_NEWLINE_LF);
    if (latin1_case) pcre2_set_character_tables(context, latin1_tables());
  }
  ~CompileContext() { pcre2_compile_context_free(context); }
  CompileContext(const CompileContext&) = delete;
  CompileContext& operator=(const CompileContext&) = delete;
};

// Runs one match; the result is PCRE2's return code.
int run_match(const CompiledPattern& compiled, std::string_view subject, std::size_t from,
              std::uint32_t flags) {
  // A null subject pointer is refused by some library versions even with a
  // zero length.
  const char* data = subject.data() ? subject.data() : "";
  auto* text = reinterpret_cast<PCRE2_SPTR>(data);
  int rc = pcre2_match(compiled.code, text, subject.size(), from, flags, compiled.scratch, nullptr);
  if (rc == PCRE2_ERROR_JIT_STACKLIMIT) {
    // The JIT stack is small; the interpreter keeps its backtracking on the
    // heap and copes with longer subjects.
    rc = pcre2_match(compiled.code, text, subject.size(), from, flags | PCRE2_NO_JIT,
                     compiled.scratch, nullptr);
  }
  return rc;
}

std::optional<PatternMatch> search_with(const Pattern& pattern, std::string_view subject,
                                        std::size_t from, std::uint32_t flags) {
  if (!pattern.code) fail("regular expression used before it was compiled");
  if (from > subject.size()) return std::nullopt;
  const CompiledPattern& compiled = *pattern.code;
  int rc = run_match(compiled, subject, from, flags);
  if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
  if (rc < 0)
    failf("regular expression [%s] failed on a text of %zu bytes: %s", pattern.source.c_str(),
          subject.size(), pcre2_error_text(rc).c_str());
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(compiled.scratch);
  std::uint32_t pairs = pcre2_get_ovector_count(compiled.scratch);
  PatternMatch match;
  match.groups.resize(pattern.group_count + 1);
  for (std::uint32_t i = 0; i < pairs && i <= pattern.group_count; ++i) {
    PCRE2_SIZE first = ovector[2 * i];
    PCRE2_SIZE last = ovector[2 * i + 1];
    if (first == PCRE2_UNSET || last == PCRE2_UNSET || first > last || last > subject.size())
      continue;
    match.groups[i] = PatternSpan(first, last);
  }
  if (!match.groups[0]) fail("regular expression match without a position");
  match.start = match.groups[0]->first;
  match.end = match.groups[0]->second;
  return match;
}

// Calls `take` for every match of a global replace or split, in order.
template <typename Take>
void for_each_match(const Pattern& pattern, std::string_view subject, Take take) {
  std::size_t from = 0;
  std::uint32_t flags = 0;
  while (auto match = search_with(pattern, subject, from, flags)) {
    take(*match);
    if (match->end > match->start) {
      // The next match may start where this one ended, but not be empty there.
      from = match->end;
      flags = PCRE2_NOTEMPTY_ATSTART;
    } else {
      from = match->end + 1;
      flags = 0;
    }
  }
}

}  // namespace

PatternSettings& pattern_settings() { return g_pattern_settings; }
void reset_pattern_settings() { g_pattern_settings = PatternSettings{}; }

std::string translate_pattern(std::string_view dialect, bool utf8) {
  Translator translator;
  translator.in = dialect;
  translator.utf8 = utf8;
  translator.run();
  return std::move(translator.out);
}

namespace {

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or
// values past U+10FFFF).
bool is_valid_utf8(std::string_view text) {
  static constexpr std::uint32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t extra = (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xE ? 2 : (c >> 3) == 0x1E ? 3 : 0;
    if (extra == 0 || text.size() - i <= extra) return false;
    std::uint32_t value = c & (0x3Fu >> extra);
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto d = static_cast<unsigned char>(text[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      value = (value << 6) | (d & 0x3F);
    }
    if (value < kSmallest[extra] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

}  // namespace

Pattern compile_pattern(std::string_view dialect, PatternOptions options) {
  // A pattern that is not UTF-8 itself (a mod written in another code page)
  // searches bytes, as in the classic games, instead of failing to compile.
  const bool utf8 = options.game_text && pattern_settings().game_text_utf8 && is_valid_utf8(dialect);
  std::string translated = translate_pattern(dialect, utf8);
  // Unicode folding needs no tables of its own; invalid sequences in the
  // text match nothing instead of failing the search.
  CompileContext context(options.ignore_case && !utf8);
  std::uint32_t flags = utf8 ? PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF : 0;
  if (options.ignore_case) flags |= PCRE2_CASELESS;
  if (options.anchored) flags |= PCRE2_ANCHORED;
  int error = 0;
  PCRE2_SIZE error_offset = 0;
  auto compiled = std::make_shared<CompiledPattern>();
  compiled->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated.data()), translated.size(),
                                 flags, &error, &error_offset, context.context);
  if (!compiled->code) malformed(dialect, pcre2_error_text(error));
  // JIT is an optimisation only: without it (or when it fails) the
  // interpreter runs the same pattern.
  pcre2_jit_compile(compiled->code, PCRE2_JIT_COMPLETE);
  compiled->scratch = pcre2_match_data_create_from_pattern(compiled->code, nullptr);
  if (!compiled->scratch) fail("out of memory compiling a regular expression");

  std::uint32_t captures = 0;
  pcre2_pattern_info(compiled->code, PCRE2_INFO_CAPTURECOUNT, &captures);
  Pattern pattern;
  pattern.source = std::string(dialect);
  pattern.options = options;
  pattern.group_count = captures;
  pattern.code = std::move(compiled);
  return pattern;
}

std::optional<PatternMatch> search(const Pattern& pattern, std::string_view subject,
                                   std::size_t from) {
  return search_with(pattern, subject, from, 0);
}

bool contains_match(const Pattern& pattern, std::string_view subject) {
  return search(pattern, subject, 0).has_value();
}

std::optional<std::string> group_text(const PatternMatch& match, std::string_view subject,
                                      unsigned n) {
  if (n >= match.groups.size() || !match.groups[n]) return std::nullopt;
  auto [first, last] = *match.groups[n];
  if (first > last || last > subject.size()) return std::nullopt;
  return std::string(subject.substr(first, last - first));
}

std::string expand_replacement(std::string_view replacement, const PatternMatch& match,
                               std::string_view subject) {
  std::string out;
  out.reserve(replacement.size());
  for (std::size_t i = 0; i < replacement.size(); ++i) {
    char c = replacement[i];
    if (c != '\\' || i + 1 >= replacement.size()) {
      out += c;
      continue;
    }
    char next = replacement[i + 1];
    if (next == '\\') {
      out += '\\';
      ++i;
    } else if (next >= '0' && next <= '9') {
      if (auto text = group_text(match, subject, static_cast<unsigned>(next - '0'))) out += *text;
      ++i;
    } else {
      out += c;  // the backslash stays, the next byte is copied on the next turn
    }
  }
  return out;
}

std::string replace_matches(const Pattern& pattern, std::string_view subject,
                            std::string_view replacement, int* count) {
  std::string out;
  std::size_t copied = 0;
  int replaced = 0;
  for_each_match(pattern, subject, [&](const PatternMatch& match) {
    out.append(subject.substr(copied, match.start - copied));
    out += expand_replacement(replacement, match, subject);
    copied = match.end;
    ++replaced;
  });
  out.append(subject.substr(copied));
  if (count) *count = replaced;
  return out;
}

std::vector<std::string> split_by(const Pattern& pattern, std::string_view subject) {
  std::vector<std::string> fields;
  std::size_t field_start = 0;
  for_each_match(pattern, subject, [&](const PatternMatch& match) {
    fields.emplace_back(subject.substr(field_start, match.start - field_start));
    field_start = match.end;
  });
  fields.emplace_back(subject.substr(field_start));
  if (!fields.empty() && fields.back().empty()) fields.pop_back();
  if (!fields.empty() && fields.front().empty()) fields.erase(fields.begin());
  return fields;
}

}  // namespace korvo::base
