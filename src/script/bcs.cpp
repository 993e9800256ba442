// The compiled-script model: reading BCS text and writing it back.

#include "script/bcs.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <iterator>

#include "base/text.h"
#include "base/messages.h"
#include "base/output_file.h"
#include "base/parse_context.h"
#include "resources/game.h"
#include "script/lexing.h"

namespace korvo::script {

BcsObject empty_object() { return BcsObject{}; }

bool object_is_empty(const BcsObject& o) {
  return o.ea == 0 && o.general == 0 && o.race == 0 && o.class_ == 0 && o.specific == 0 &&
         o.gender == 0 && o.alignment == 0 && o.identifier1 == 0 && o.identifier2 == 0 &&
         o.identifier3 == 0 && o.identifier4 == 0 && o.identifier5 == 0 && o.name.empty() &&
         o.faction == 0 && o.team == 0 && o.subrace == 0 && o.avclass == 0 && o.classmask == 0 &&
         o.rect == BcsRect{};
}

BcsLayout run_layout() {
  switch (resources::run_variant()) {
    case resources::GameVariant::iwd: return BcsLayout::iwd;
    case resources::GameVariant::iwd2: return BcsLayout::iwd2;
    case resources::GameVariant::pst: return BcsLayout::pst;
    default: return BcsLayout::bg;
  }
}

const char* layout_name(BcsLayout layout) {
  switch (layout) {
    case BcsLayout::bg: return "bg";
    case BcsLayout::iwd: return "iwd";
    case BcsLayout::iwd2: return "iwd2";
    case BcsLayout::pst: return "pst";
  }
  return "bg";
}

namespace {

constexpr SpecifierSlot kBgSlots[] = {
    {"EA", &BcsObject::ea},       {"GENERAL", &BcsObject::general},   {"RACE", &BcsObject::race},
    {"CLASS", &BcsObject::class_}, {"SPECIFIC", &BcsObject::specific}, {"GENDER", &BcsObject::gender},
    {"ALIGN", &BcsObject::alignment}};
// The order the engine reads in dialogue text, which D and BAF text share:
// the subrace next to the race.
constexpr SpecifierSlot kIwd2Slots[] = {
    {"EA", &BcsObject::ea},         {"GENERAL", &BcsObject::general},   {"RACE", &BcsObject::race},
    {"SUBRACE", &BcsObject::subrace}, {"CLASS", &BcsObject::class_},     {"SPECIFIC", &BcsObject::specific},
    {"GENDER", &BcsObject::gender},   {"ALIGNMNT", &BcsObject::alignment}, {nullptr, &BcsObject::avclass},
    {"CLASSMSK", &BcsObject::classmask}};
constexpr SpecifierSlot kPstSlots[] = {
    {"EA", &BcsObject::ea},         {"FACTION", &BcsObject::faction}, {"TEAM", &BcsObject::team},
    {"GENERAL", &BcsObject::general}, {"RACE", &BcsObject::race},       {"CLASS", &BcsObject::class_},
    {"SPECIFIC", &BcsObject::specific}, {"GENDER", &BcsObject::gender}, {"ALIGN", &BcsObject::alignment}};
static_assert(std::size(kIwd2Slots) == kMaxSpecifiers);

// The fields beyond the twelve numbers and the name, as an object of the bg
// layout has them.
inline void clear_layout_fields(BcsObject& o) {
  o.faction = o.team = o.subrace = o.avclass = o.classmask = 0;
  o.rect = BcsRect{};
}

// Fields a file used that the run's layout has no room for, reported once
// per file when it has been read.
enum LostField : unsigned {
  kLostRect = 1, kLostSubrace = 2, kLostAvclass = 4, kLostClassmask = 8, kLostFaction = 16,
  kLostTeam = 32, kLostPoint = 64,
};

unsigned lost_fields(const BcsObject& o, BcsLayout layout) {
  unsigned lost = 0;
  if (layout == BcsLayout::bg && o.rect != BcsRect{}) lost |= kLostRect;
  if (layout != BcsLayout::iwd2) {
    if (o.subrace != 0) lost |= kLostSubrace;
    if (o.avclass != 0) lost |= kLostAvclass;
    if (o.classmask != 0) lost |= kLostClassmask;
  }
  if (layout != BcsLayout::pst) {
    if (o.faction != 0) lost |= kLostFaction;
    if (o.team != 0) lost |= kLostTeam;
  }
  return lost;
}

void warn_lost_fields(unsigned lost, BcsLayout layout) {
  if (lost == 0) return;
  static constexpr std::pair<unsigned, const char*> kNames[] = {
      {kLostRect, "rectangle"}, {kLostSubrace, "SUBRACE"}, {kLostAvclass, "AVCLASS"},
      {kLostClassmask, "CLASSMSK"}, {kLostFaction, "FACTION"}, {kLostTeam, "TEAM"},
      {kLostPoint, "trigger point"}};
  std::string names;
  for (auto [bit, name] : kNames) {
    if (!(lost & bit)) continue;
    if (!names.empty()) names += ", ";
    names += name;
  }
  const base::ParseState& state = base::parse_state();
  const std::string file = state.stack.empty() ? std::string("script") : state.stack.back().description;
  base::log_and_print("WARNING: [%s] was written for another game: scripts of the %s layout cannot keep its %s\n",
                      file.c_str(), layout_name(layout), names.c_str());
}

}  // namespace

SpecifierSlots specifier_slots(BcsLayout layout) {
  switch (layout) {
    case BcsLayout::iwd2: return {kIwd2Slots, std::size(kIwd2Slots)};
    case BcsLayout::pst: return {kPstSlots, std::size(kPstSlots)};
    default: return {kBgSlots, std::size(kBgSlots)};
  }
}

namespace {

enum class BcsTok { SC, CR, CO, TR, RS, RE, AC, OB, integer, string, punct, end };

const char* bcs_token_name(BcsTok kind) {
  switch (kind) {
    case BcsTok::SC: return "SC";
    case BcsTok::CR: return "CR";
    case BcsTok::CO: return "CO";
    case BcsTok::TR: return "TR";
    case BcsTok::RS: return "RS";
    case BcsTok::RE: return "RE";
    case BcsTok::AC: return "AC";
    case BcsTok::OB: return "OB";
    case BcsTok::integer: return "a number";
    case BcsTok::string: return "a string";
    case BcsTok::punct: return "punctuation";
    case BcsTok::end: return "the end of the text";
  }
  return "";
}

struct BcsToken {
  BcsTok kind = BcsTok::end;
  std::string_view text;  // a string's text without its delimiters
  std::int32_t value = 0;
};

// Letters, digits, "_", "#", "-" and ".": the characters of a marker word.
constexpr auto kMarkerChars = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c)
    table[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '#' || c == '-' || c == '.';
  return table;
}();

inline bool is_marker_char(char c) { return kMarkerChars[static_cast<unsigned char>(c)]; }

BcsTok marker_of(std::string_view w, const LexPosition& where) {
  if (w.size() == 2) {
    switch (w[0]) {
      case 'S': if (w[1] == 'C') return BcsTok::SC; break;
      case 'C':
        if (w[1] == 'R') return BcsTok::CR;
        if (w[1] == 'O') return BcsTok::CO;
        break;
      case 'T': if (w[1] == 'R') return BcsTok::TR; break;
      case 'R':
        if (w[1] == 'S') return BcsTok::RS;
        if (w[1] == 'E') return BcsTok::RE;
        break;
      case 'A': if (w[1] == 'C') return BcsTok::AC; break;
      case 'O': if (w[1] == 'B') return BcsTok::OB; break;
      default: break;
    }
  }
  lexer_error_at(where, base::format("invalid keyword [%.*s]", static_cast<int>(w.size()), w.data()));
}

struct BcsLexer {
  std::string_view text;
  std::size_t pos = 0;
  LexPosition where;
  // A comma is a token only inside a trigger's point; anywhere else it is
  // the invalid character it always was.
  bool comma = false;

  // Reads the next token into `t` (numbers first: they are most of a file).
  void next(BcsToken& t) {
    skip_space(text, pos, where);
    const char* data = text.data();
    const std::size_t size = text.size();
    t.value = 0;
    if (pos >= size) {
      t.kind = BcsTok::end;
      t.text = {};
      where.note(t.text);
      return;
    }
    const std::size_t start = pos;
    const char c = data[pos];
    if (is_digit(c) || (c == '-' && pos + 1 < size && is_digit(data[pos + 1]))) {
      const bool negative = c == '-';
      if (negative) ++pos;
      std::uint32_t value = 0;  // wraps modulo 2^32 like decimal_value
      while (pos < size && is_digit(data[pos])) value = value * 10u + static_cast<std::uint32_t>(data[pos++] - '0');
      t.kind = BcsTok::integer;
      t.value = static_cast<std::int32_t>(negative ? 0u - value : value);
      t.text = std::string_view(data + start, pos - start);
      where.note(t.text);
      return;
    }
    if (is_letter(c)) {
      ++pos;
      while (pos < size && is_marker_char(data[pos])) ++pos;
      t.text = std::string_view(data + start, pos - start);
      where.note(t.text);
      t.kind = marker_of(t.text, where);
      return;
    }
    if (c == '"' || c == '~') {
      std::size_t close = text.find(c, pos + 1);
      if (close == std::string_view::npos) {
        // An unclosed delimiter starts no string: it is a character of its own.
        ++pos;
        where.note(std::string_view(data + start, 1));
        lexer_error_at(where, base::format("invalid character [%c]", c));
      }
      pos = close + 1;
      where.note_text(std::string_view(data + start, pos - start));
      t.kind = BcsTok::string;
      t.text = std::string_view(data + start + 1, close - start - 1);
      return;
    }
    ++pos;
    t.text = std::string_view(data + start, 1);
    where.note(t.text);
    switch (c) {
      case '(': case ')': case '[': case ']': case '!': case '.':
        t.kind = BcsTok::punct;
        return;
      case ',':
        if (comma) {
          t.kind = BcsTok::punct;
          return;
        }
        lexer_error_at(where, base::format("invalid character [%c]", c));
      default:
        lexer_error_at(where, base::format("invalid character [%c]", c));
    }
  }
};

// The layout the games write, read without the token machinery: a run of
// fields separated by single spaces and line feeds. It works on a copy of the
// lexer's position and is committed only when a whole object, trigger or
// action has matched; anything else (other blanks, comments, missing fields,
// bad characters) leaves the lexer untouched for the token-by-token reader,
// which then reports exactly as it always does. The position updates are the
// lexer's own, so a later report shows the same line and column.
struct FastScan {
  const char* data;
  std::size_t size;
  std::size_t pos;
  LexPosition where;

  explicit FastScan(const BcsLexer& lexer)
      : data(lexer.text.data()), size(lexer.text.size()), pos(lexer.pos), where(lexer.where) {}

  void commit(BcsLexer& lexer) const {
    lexer.pos = pos;
    lexer.where = where;
  }

  // Spaces and line feeds, as skip_space counts them; false at any other blank.
  [[gnu::always_inline]] bool blanks() {
    while (pos < size) {
      char c = data[pos];
      if (c == ' ') {
        ++where.column;
      } else if (c == '\n') {
        where.newline();
      } else {
        return c != '\t' && c != '\r' && c != '\f' && c != '/';
      }
      ++pos;
    }
    return true;
  }

  [[gnu::always_inline]] bool number(std::int32_t& out) {
    if (!blanks() || pos >= size) return false;
    const std::size_t start = pos;
    const bool negative = data[pos] == '-';
    if (negative) ++pos;
    if (pos >= size || !is_digit(data[pos])) return false;
    std::uint32_t value = 0;
    while (pos < size && is_digit(data[pos]))
      value = value * 10u + static_cast<std::uint32_t>(data[pos++] - '0');
    out = static_cast<std::int32_t>(negative ? 0u - value : value);
    where.note(std::string_view(data + start, pos - start));
    return true;
  }

  bool string(std::string& out) {
    if (!blanks() || pos >= size) return false;
    const char delimiter = data[pos];
    if (delimiter != '"' && delimiter != '~') return false;
    if (pos + 1 < size && data[pos + 1] == delimiter) {  // most strings are empty
      out.clear();
      where.note(std::string_view(data + pos, 2));
      pos += 2;
      return true;
    }
    const void* found = std::memchr(data + pos + 1, delimiter, size - pos - 1);
    if (!found) return false;
    const std::size_t start = pos;
    const std::size_t close = static_cast<std::size_t>(static_cast<const char*>(found) - data);
    pos = close + 1;
    where.note_text(std::string_view(data + start, pos - start));
    out.assign(data + start + 1, close - start - 1);
    return true;
  }

  // `count` numbers on the current line, each followed by one space: the
  // layout the games write. The position moves as the number tokens and the
  // spaces between them would move it. False (nothing moved) otherwise.
  [[gnu::always_inline]] bool spaced_numbers(std::int32_t* out, int count) {
    std::size_t p = pos;
    std::size_t last = p;
    for (int k = 0; k < count; ++k) {
      const std::size_t start = p;
      const bool negative = p < size && data[p] == '-';
      if (negative) ++p;
      const std::size_t digits = p;
      std::uint32_t value = 0;
      while (p < size && is_digit(data[p])) value = value * 10u + static_cast<std::uint32_t>(data[p++] - '0');
      if (p == digits || p >= size || data[p] != ' ') return false;
      out[k] = static_cast<std::int32_t>(negative ? 0u - value : value);
      last = start;
      ++p;
    }
    where.column += static_cast<int>(last - pos);
    where.note(std::string_view(data + last, p - 1 - last));
    ++where.column;  // the space after the last
    pos = p;
    return true;
  }

  // A line feed, then `count` numbers as spaced_numbers reads them.
  [[gnu::always_inline]] bool line_of_numbers(std::int32_t* out, int count) {
    if (pos >= size || data[pos] != '\n') return false;
    const LexPosition saved = where;
    ++pos;
    where.newline();
    if (spaced_numbers(out, count)) return true;
    --pos;
    where = saved;
    return false;
  }

  // A string ahead (after blanks)? Leaves the position alone.
  bool string_ahead() {
    std::size_t p = pos;
    while (p < size && (data[p] == ' ' || data[p] == '\n')) ++p;
    return p < size && (data[p] == '"' || data[p] == '~');
  }

  // The two-letter marker `m`, a whole word.
  [[gnu::always_inline]] bool marker(const char* m) {
    if (!blanks() || pos + 2 > size) return false;
    if (data[pos] != m[0] || data[pos + 1] != m[1]) return false;
    if (pos + 2 < size && is_marker_char(data[pos + 2])) return false;
    where.note(std::string_view(data + pos, 2));
    pos += 2;
    return true;
  }

  // After an opening "OB": the twelve numbers, the name and the closing "OB".
  bool object(BcsObject& o) {
    clear_layout_fields(o);
    // Most objects have no specifier or identifier: a line feed and twelve
    // zeros, which move the position as the twelve number tokens would.
    static constexpr std::string_view kZeros = "\n0 0 0 0 0 0 0 0 0 0 0 0 ";
    if (size - pos >= kZeros.size() && std::memcmp(data + pos, kZeros.data(), kZeros.size()) == 0) {
      o.ea = o.general = o.race = o.class_ = o.specific = o.gender = o.alignment = 0;
      o.identifier1 = o.identifier2 = o.identifier3 = o.identifier4 = o.identifier5 = 0;
      where.newline();
      where.column += 22;  // the first eleven zeros and their spaces
      where.note(std::string_view(data + pos + kZeros.size() - 2, 1));  // the twelfth
      ++where.column;      // and its space
      pos += kZeros.size();
      return string(o.name) && marker("OB");
    }
    std::int32_t n[12];
    if (line_of_numbers(n, 12)) {
      o.ea = n[0];
      o.general = n[1];
      o.race = n[2];
      o.class_ = n[3];
      o.specific = n[4];
      o.gender = n[5];
      o.alignment = n[6];
      o.identifier1 = n[7];
      o.identifier2 = n[8];
      o.identifier3 = n[9];
      o.identifier4 = n[10];
      o.identifier5 = n[11];
      return string(o.name) && marker("OB");
    }
    return number(o.ea) && number(o.general) && number(o.race) && number(o.class_) &&
           number(o.specific) && number(o.gender) && number(o.alignment) &&
           number(o.identifier1) && number(o.identifier2) && number(o.identifier3) &&
           number(o.identifier4) && number(o.identifier5) && string(o.name) && marker("OB");
  }

  // After the opening "TR", up to and with the closing one.
  bool trigger(BcsTrigger& t) {
    t.point = BcsPoint{};
    std::int32_t flags = 0;
    std::int32_t n[5];
    if (line_of_numbers(n, 5)) {
      t.id = n[0];
      t.integer1 = n[1];
      flags = n[2];
      t.integer2 = n[3];
      t.integer3 = n[4];
      if (!(string(t.string1) && string(t.string2) && marker("OB") && object(t.object) && marker("TR")))
        return false;
      t.negated = flags == 1;
      return true;
    }
    if (!(number(t.id) && number(t.integer1) && number(flags) && number(t.integer2) &&
          number(t.integer3) && string(t.string1) && string(t.string2) && marker("OB") &&
          object(t.object) && marker("TR")))
      return false;
    t.negated = flags == 1;
    return true;
  }

  // After the opening "AC", up to and with the closing one.
  bool action(BcsAction& a) {
    if (!(number(a.id) && marker("OB") && object(a.actor) && marker("OB") &&
          object(a.object2) && marker("OB") && object(a.object3)))
      return false;
    std::int32_t n[4];
    if (line_of_numbers(n, 4)) {
      a.integer1 = n[0];
      a.point.x = n[1];
      a.point.y = n[2];
      a.integer2 = n[3];
      if (!number(a.integer3)) return false;
    } else if (!(number(a.integer1) && number(a.point.x) && number(a.point.y) && number(a.integer2) &&
                 number(a.integer3))) {
      return false;
    }
    // Missing strings stand for the names of the second and third objects.
    if (string_ahead()) {
      if (!string(a.string1)) return false;
    } else {
      a.string1 = a.object2.name;
    }
    if (string_ahead()) {
      if (!string(a.string2)) return false;
    } else {
      a.string2 = a.object3.name;
    }
    return marker("AC");
  }
};

struct BcsParser {
  BcsLexer lexer;
  BcsToken tok;
  // The triggers of the block and the actions of the response being read,
  // moved into lists of their exact size once complete: a list grown one
  // element at a time holds up to twice the room it needs.
  std::vector<BcsTrigger> triggers;
  std::vector<BcsAction> actions;
  // Reading one block at a time into the same block: its lists and their
  // elements are reused in place (trigger and action overwrite every field),
  // so that a long script allocates next to nothing.
  bool reuse = false;
  // The run's layout, and the fields read that it cannot keep.
  BcsLayout layout = run_layout();
  unsigned lost = 0;

  void advance() { lexer.next(tok); }

  bool at_punct(char c) const { return tok.kind == BcsTok::punct && tok.text.size() == 1 && tok.text[0] == c; }

  void expect_punct(char c) {
    if (!at_punct(c)) expected(base::format("\"%c\"", c).c_str());
    advance();
  }

  // "[" left "." top "." right "." bottom "]"
  BcsRect rect() {
    BcsRect r;
    expect_punct('[');
    r.left = integer();
    expect_punct('.');
    r.top = integer();
    expect_punct('.');
    r.right = integer();
    expect_punct('.');
    r.bottom = integer();
    expect_punct(']');
    return r;
  }

  // "[" x "," y "]"
  BcsPoint point() {
    lexer.comma = true;
    advance();  // past "["
    BcsPoint p;
    p.x = integer();
    const bool comma = at_punct(',');
    lexer.comma = false;
    if (!comma) expected("\",\"");
    advance();
    p.y = integer();
    expect_punct(']');
    return p;
  }

  void finish() { warn_lost_fields(lost, layout); }

  [[noreturn]] void expected(const char* what) {
    parse_error_at(lexer.where, base::format("expected %s", what));
  }

  void expect(BcsTok kind) {
    if (tok.kind != kind) expected(bcs_token_name(kind));
    advance();
  }

  std::int32_t integer() {
    if (tok.kind != BcsTok::integer) expected("a number");
    std::int32_t v = tok.value;
    advance();
    return v;
  }

  std::string string() {
    if (tok.kind != BcsTok::string) expected("a string");
    std::string s(tok.text);
    advance();
    return s;
  }

  // Any layout, told apart by counting: twelve numbers (with or without a
  // rectangle), thirteen and a rectangle (iwd2, two numbers after the name),
  // fourteen and a rectangle (pst). A text that fits none fails where the
  // twelve-number form would.
  void object(BcsObject& o) {
    expect(BcsTok::OB);
    std::int32_t n[14];
    int count = 0;
    BcsLexer after_twelve = lexer;
    BcsToken token_after_twelve = tok;
    while (tok.kind == BcsTok::integer && count < 14) {
      n[count++] = tok.value;
      advance();
      if (count == 12) {
        after_twelve = lexer;
        token_after_twelve = tok;
      }
    }
    if (count < 12) expected("a number");
    clear_layout_fields(o);
    const bool has_rect = at_punct('[');
    if (count > 12 && !has_rect) {
      lexer = after_twelve;
      tok = token_after_twelve;
      expected("a string");
    }
    if (has_rect) o.rect = rect();
    o.name = string();
    std::int32_t* identifiers = n + 7;
    if (count == 13) {
      o.subrace = n[7];
      identifiers = n + 8;
      if (tok.kind == BcsTok::integer) o.avclass = integer();
      if (tok.kind == BcsTok::integer) o.classmask = integer();
    }
    if (count == 14) {
      o.ea = n[0];
      o.faction = n[1];
      o.team = n[2];
      o.general = n[3];
      o.race = n[4];
      o.class_ = n[5];
      o.specific = n[6];
      o.gender = n[7];
      o.alignment = n[8];
      identifiers = n + 9;
    } else {
      o.ea = n[0];
      o.general = n[1];
      o.race = n[2];
      o.class_ = n[3];
      o.specific = n[4];
      o.gender = n[5];
      o.alignment = n[6];
    }
    o.identifier1 = identifiers[0];
    o.identifier2 = identifiers[1];
    o.identifier3 = identifiers[2];
    o.identifier4 = identifiers[3];
    o.identifier5 = identifiers[4];
    expect(BcsTok::OB);
    lost |= lost_fields(o, layout);
  }

  // The current token is "TR".
  void trigger(BcsTrigger& t) {
    FastScan fast(lexer);
    if (fast.trigger(t)) {
      fast.commit(lexer);
      advance();
      return;
    }
    t = BcsTrigger{};
    expect(BcsTok::TR);
    t.id = integer();
    t.integer1 = integer();
    if (tok.kind == BcsTok::integer) {
      t.negated = integer() == 1;
      t.integer2 = integer();
      t.integer3 = integer();
      if (at_punct('[')) {
        t.point = point();
        if (layout != BcsLayout::pst && t.point != BcsPoint{}) lost |= kLostPoint;
      }
      t.string1 = string();
      t.string2 = string();
    }
    object(t.object);
    expect(BcsTok::TR);
  }

  // The current token is "AC".
  void action(BcsAction& a) {
    FastScan fast(lexer);
    if (fast.action(a)) {
      fast.commit(lexer);
      advance();
      return;
    }
    a = BcsAction{};
    expect(BcsTok::AC);
    a.id = integer();
    object(a.actor);
    object(a.object2);
    object(a.object3);
    a.integer1 = integer();
    a.point.x = integer();
    a.point.y = integer();
    a.integer2 = integer();
    a.integer3 = integer();
    // Missing strings stand for the names of the second and third objects.
    if (tok.kind == BcsTok::string) a.string1 = string();
    else a.string1 = a.object2.name;
    if (tok.kind == BcsTok::string) a.string2 = string();
    else a.string2 = a.object3.name;
    expect(BcsTok::AC);
  }

  void response(BcsResponse& r) {
    expect(BcsTok::RE);
    r.weight = integer();
    if (reuse) {
      std::size_t n = 0;
      while (tok.kind == BcsTok::AC) {
        if (n == r.actions.size()) r.actions.emplace_back();
        action(r.actions[n++]);
      }
      r.actions.resize(n);
      expect(BcsTok::RE);
      return;
    }
    actions.clear();
    while (tok.kind == BcsTok::AC) action(actions.emplace_back());
    r.actions.assign(std::make_move_iterator(actions.begin()), std::make_move_iterator(actions.end()));
    expect(BcsTok::RE);
  }

  // One block exactly in the layout the games write, read on a cursor of
  // its own from just after the opening "CR" through the closing one. True
  // with the lexer just after that "CR", positioned as the token-by-token
  // reading would leave it; false with the lexer untouched (only `b` may
  // have been written, and the full reading then writes all of it again).
  bool layout_block(BcsBlock& b) {
    const char* const d = lexer.text.data();
    const std::size_t n = lexer.text.size();
    const std::size_t start = lexer.pos;
    std::size_t p = start;
    // Line feeds are counted as they are passed, with where the last line starts.
    int lines = 0;
    std::size_t line_start = 0;
    auto literal = [&](const char* text, std::size_t length) __attribute__((always_inline)) {
      if (n - p < length) return false;
      for (std::size_t i = 0; i < length; ++i)
        if (d[p + i] != text[i]) return false;
      for (std::size_t i = 0; i < length; ++i)
        if (text[i] == '\n') {
          ++lines;
          line_start = p + i + 1;
        }
      p += length;
      return true;
    };
    auto number = [&](std::int32_t& out) __attribute__((always_inline)) {
      const bool negative = p < n && d[p] == '-';
      const std::size_t first = negative ? p + 1 : p;
      std::size_t q = first;
      std::uint32_t value = 0;
      while (q < n && is_digit(d[q])) value = value * 10u + static_cast<std::uint32_t>(d[q++] - '0');
      if (q == first) return false;
      out = static_cast<std::int32_t>(negative ? 0u - value : value);
      p = q;
      return true;
    };
    auto spaced = [&](std::int32_t& out) __attribute__((always_inline)) {
      return number(out) && p < n && d[p++] == ' ';
    };
    auto string = [&](std::string& out) __attribute__((always_inline)) {
      if (p + 1 >= n || d[p] != '"') return false;
      if (d[p + 1] == '"') {  // most strings are empty
        out.clear();
        p += 2;
        return true;
      }
      std::size_t end = p + 1;
      while (end < n && d[end] != '"') {
        if (d[end] == '\n') {
          ++lines;
          line_start = end + 1;
        }
        ++end;
      }
      if (end >= n) return false;
      out.assign(d + p + 1, end - p - 1);
      p = end + 1;
      return true;
    };
    // "OB\n", twelve numbers each with its space, the name, "OB\n".
    static constexpr char kZeros[] = "OB\n0 0 0 0 0 0 0 0 0 0 0 0 ";
    auto object = [&](BcsObject& o) __attribute__((always_inline)) {
      clear_layout_fields(o);
      if (n - p >= sizeof kZeros - 1 && std::memcmp(d + p, kZeros, sizeof kZeros - 1) == 0) {
        o.ea = o.general = o.race = o.class_ = o.specific = o.gender = o.alignment = 0;
        o.identifier1 = o.identifier2 = o.identifier3 = o.identifier4 = o.identifier5 = 0;
        ++lines;
        line_start = p + 3;
        p += sizeof kZeros - 1;
        return string(o.name) && literal("OB\n", 3);
      }
      return literal("OB\n", 3) && spaced(o.ea) && spaced(o.general) && spaced(o.race) &&
             spaced(o.class_) && spaced(o.specific) && spaced(o.gender) && spaced(o.alignment) &&
             spaced(o.identifier1) && spaced(o.identifier2) && spaced(o.identifier3) &&
             spaced(o.identifier4) && spaced(o.identifier5) && string(o.name) && literal("OB\n", 3);
    };
    if (!literal("\nCO\n", 4)) return false;
    std::size_t count = 0;
    while (literal("TR\n", 3)) {
      if (count == b.triggers.size()) b.triggers.emplace_back();
      BcsTrigger& t = b.triggers[count++];
      t.point = BcsPoint{};
      std::int32_t flags = 0;
      if (!(spaced(t.id) && spaced(t.integer1) && spaced(flags) && spaced(t.integer2) && spaced(t.integer3) &&
            string(t.string1) && literal(" ", 1) && string(t.string2) && literal(" ", 1) && object(t.object) &&
            literal("TR\n", 3)))
        return false;
      t.negated = flags == 1;
    }
    b.triggers.resize(count);
    if (!literal("CO\nRS\n", 6)) return false;
    count = 0;
    while (literal("RE\n", 3)) {
      if (count == b.responses.size()) b.responses.emplace_back();
      BcsResponse& r = b.responses[count++];
      if (!number(r.weight)) return false;
      std::size_t actions = 0;
      while (literal("AC\n", 3)) {
        if (actions == r.actions.size()) r.actions.emplace_back();
        BcsAction& a = r.actions[actions++];
        if (!(number(a.id) && object(a.actor) && object(a.object2) && object(a.object3) && spaced(a.integer1) &&
              spaced(a.point.x) && spaced(a.point.y) && spaced(a.integer2) && number(a.integer3) &&
              string(a.string1) && literal(" ", 1) && string(a.string2) && literal(" AC\n", 4)))
          return false;
      }
      r.actions.resize(actions);
      if (!literal("RE\n", 3)) return false;
    }
    b.responses.resize(count);
    if (!literal("RS\nCR", 5) || (p < n && is_marker_char(d[p]))) return false;
    // The position the tokens would have left: the lines passed, and the
    // column of the closing "CR" on its own line.
    const char* last = d + p;
    lexer.pos = p;
    LexPosition& w = lexer.where;
    w.line += lines;
    w.column = 1 + static_cast<int>(p - line_start);
    w.last_length = 2;
    w.token = std::string_view(last - 2, 2);
    w.has_token = true;
    return true;
  }

  void block(BcsBlock& b) {
    if (reuse && tok.kind == BcsTok::CR && layout_block(b)) {
      advance();
      return;
    }
    expect(BcsTok::CR);
    expect(BcsTok::CO);
    if (reuse) {
      std::size_t n = 0;
      while (tok.kind == BcsTok::TR) {
        if (n == b.triggers.size()) b.triggers.emplace_back();
        trigger(b.triggers[n++]);
      }
      b.triggers.resize(n);
      expect(BcsTok::CO);
      expect(BcsTok::RS);
      n = 0;
      while (tok.kind == BcsTok::RE) {
        if (n == b.responses.size()) b.responses.emplace_back();
        response(b.responses[n++]);
      }
      b.responses.resize(n);
      expect(BcsTok::RS);
      expect(BcsTok::CR);
      return;
    }
    triggers.clear();
    while (tok.kind == BcsTok::TR) trigger(triggers.emplace_back());
    b.triggers.assign(std::make_move_iterator(triggers.begin()),
                      std::make_move_iterator(triggers.end()));
    expect(BcsTok::CO);
    expect(BcsTok::RS);
    while (tok.kind == BcsTok::RE) response(b.responses.emplace_back());
    expect(BcsTok::RS);
    expect(BcsTok::CR);
  }

  void blocks(const BcsBlockSink& each) {
    advance();
    if (tok.kind == BcsTok::end) {  // nothing at all: the empty script
      lexer.where.sync();
      return;
    }
    expect(BcsTok::SC);
    BcsBlock b;
    reuse = true;
    while (tok.kind == BcsTok::CR) {
      block(b);
      each(b);
    }
    expect(BcsTok::SC);
    if (tok.kind != BcsTok::end) expected("the end of the text");
    lexer.where.sync();
    finish();
  }

  BcsScript script() {
    BcsScript s;
    advance();
    if (tok.kind == BcsTok::end) {  // nothing at all: the empty script
      lexer.where.sync();
      return s;
    }
    expect(BcsTok::SC);
    while (tok.kind == BcsTok::CR) block(s.blocks.emplace_back());
    expect(BcsTok::SC);
    if (tok.kind != BcsTok::end) expected("the end of the text");
    lexer.where.sync();
    finish();
    return s;
  }
};

// The writer works on a raw cursor into space made beforehand: each block's
// text has an upper bound (every number at most 11 characters), the buffer is
// grown once to it and cut back to what was written.
constexpr std::size_t kNumberBound = 12;  // "-2147483648" and a separator
// Fourteen numbers, a rectangle and two more at most; without the name.
constexpr std::size_t kObjectBound = 3 + 20 * kNumberBound + 3 + 2 + 4;

std::size_t block_bound(const BcsBlock& block) {
  std::size_t n = 12;  // "CR\nCO\n" and "CO\nRS\n" ... "RS\nCR\n"
  for (const BcsTrigger& t : block.triggers)
    n += 6 + 7 * kNumberBound + 9 + t.string1.size() + t.string2.size() + kObjectBound +
         t.object.name.size();
  for (const BcsResponse& r : block.responses) {
    n += 6 + kNumberBound;
    for (const BcsAction& a : r.actions)
      n += 3 + kNumberBound + 3 * kObjectBound + a.actor.name.size() + a.object2.name.size() +
           a.object3.name.size() + 5 * kNumberBound + 5 + a.string1.size() + a.string2.size() + 4;
  }
  return n + 6;
}

template <std::size_t N>
char* put(char* p, const char (&literal)[N]) {
  std::memcpy(p, literal, N - 1);
  return p + N - 1;
}

char* put_number(char* p, std::int32_t value) {
  if (value >= 0 && value < 10) {  // most numbers in a script are single digits
    *p = static_cast<char>('0' + value);
    return p + 1;
  }
  return std::to_chars(p, p + kNumberBound, value).ptr;
}

char* put_quoted(char* p, const std::string& text) {
  *p++ = '"';
  std::memcpy(p, text.data(), text.size());
  p += text.size();
  *p++ = '"';
  return p;
}

char* put_numbers(char* p, std::initializer_list<std::int32_t> numbers) {
  for (std::int32_t n : numbers) {
    p = put_number(p, n);
    *p++ = ' ';
  }
  return p;
}

char* put_rect(char* p, const BcsRect& r) {
  *p++ = '[';
  p = put_number(p, r.left);
  *p++ = '.';
  p = put_number(p, r.top);
  *p++ = '.';
  p = put_number(p, r.right);
  *p++ = '.';
  p = put_number(p, r.bottom);
  return put(p, "] ");
}

char* put_object(char* p, const BcsObject& o, BcsLayout layout) {
  switch (layout) {
    case BcsLayout::bg:
      if (object_is_empty(o)) return put(p, "OB\n0 0 0 0 0 0 0 0 0 0 0 0 \"\"OB\n");
      p = put(p, "OB\n");
      p = put_numbers(p, {o.ea, o.general, o.race, o.class_, o.specific, o.gender, o.alignment,
                          o.identifier1, o.identifier2, o.identifier3, o.identifier4, o.identifier5});
      break;
    case BcsLayout::iwd:
      p = put(p, "OB\n");
      p = put_numbers(p, {o.ea, o.general, o.race, o.class_, o.specific, o.gender, o.alignment,
                          o.identifier1, o.identifier2, o.identifier3, o.identifier4, o.identifier5});
      p = put_rect(p, o.rect);
      break;
    case BcsLayout::iwd2:
      p = put(p, "OB\n");
      p = put_numbers(p, {o.ea, o.general, o.race, o.class_, o.specific, o.gender, o.alignment,
                          o.subrace, o.identifier1, o.identifier2, o.identifier3, o.identifier4,
                          o.identifier5});
      p = put_rect(p, o.rect);
      p = put_quoted(p, o.name);
      *p++ = ' ';
      p = put_numbers(p, {o.avclass, o.classmask});
      return put(p, "OB\n");
    case BcsLayout::pst:
      p = put(p, "OB\n");
      p = put_numbers(p, {o.ea, o.faction, o.team, o.general, o.race, o.class_, o.specific, o.gender,
                          o.alignment, o.identifier1, o.identifier2, o.identifier3, o.identifier4,
                          o.identifier5});
      p = put_rect(p, o.rect);
      break;
  }
  p = put_quoted(p, o.name);
  return put(p, "OB\n");
}

char* put_block(char* p, const BcsBlock& block, BcsLayout layout) {
  p = put(p, "CR\nCO\n");
  for (const BcsTrigger& t : block.triggers) {
    p = put(p, "TR\n");
    p = put_number(p, t.id);
    *p++ = ' ';
    p = put_number(p, t.integer1);
    p = t.negated ? put(p, " 1 ") : put(p, " 0 ");
    p = put_number(p, t.integer2);
    *p++ = ' ';
    p = put_number(p, t.integer3);
    *p++ = ' ';
    if (layout == BcsLayout::pst) {
      *p++ = '[';
      p = put_number(p, t.point.x);
      *p++ = ',';
      p = put_number(p, t.point.y);
      p = put(p, "] ");
    }
    p = put_quoted(p, t.string1);
    *p++ = ' ';
    p = put_quoted(p, t.string2);
    *p++ = ' ';
    p = put_object(p, t.object, layout);
    p = put(p, "TR\n");
  }
  p = put(p, "CO\nRS\n");
  for (const BcsResponse& r : block.responses) {
    p = put(p, "RE\n");
    p = put_number(p, r.weight);
    for (const BcsAction& a : r.actions) {
      p = put(p, "AC\n");
      p = put_number(p, a.id);
      p = put_object(p, a.actor, layout);
      p = put_object(p, a.object2, layout);
      p = put_object(p, a.object3, layout);
      p = put_number(p, a.integer1);
      *p++ = ' ';
      p = put_number(p, a.point.x);
      *p++ = ' ';
      p = put_number(p, a.point.y);
      *p++ = ' ';
      p = put_number(p, a.integer2);
      *p++ = ' ';
      p = put_number(p, a.integer3);
      p = put_quoted(p, a.string1);
      *p++ = ' ';
      p = put_quoted(p, a.string2);
      p = put(p, " AC\n");
    }
    p = put(p, "RE\n");
  }
  return put(p, "RS\nCR\n");
}

constexpr std::size_t kWriteChunk = 1 << 18;

}  // namespace

BcsScript parse_bcs_script(std::string_view text) {
  BcsParser parser{BcsLexer{text, 0, {}}, {}, {}, {}};
  return parser.script();
}

void parse_bcs_blocks(std::string_view text, const BcsBlockSink& each) {
  BcsParser parser{BcsLexer{text, 0, {}}, {}, {}, {}};
  parser.blocks(each);
}

BcsStreamWriter bcs_stream_writer(BcsTextSink sink, BcsLayout layout, std::size_t expected) {
  const std::size_t size = expected == 0 ? kWriteChunk : std::min(kWriteChunk, expected + 4096);
  BcsStreamWriter w{std::move(sink), std::string(size, '\0'), 0, layout};
  w.used = static_cast<std::size_t>(put(w.buffer.data(), "SC\n") - w.buffer.data());
  return w;
}

void write_bcs_block(BcsStreamWriter& w, const BcsBlock& block) {
  const std::size_t bound = block_bound(block);
  if (w.buffer.size() - w.used < bound) {
    w.sink(std::string_view(w.buffer.data(), w.used));
    w.used = 0;
    if (w.buffer.size() < bound) w.buffer.resize(bound);
  }
  w.used = static_cast<std::size_t>(put_block(w.buffer.data() + w.used, block, w.layout) - w.buffer.data());
}

void finish_bcs(BcsStreamWriter& w) {
  if (w.buffer.size() - w.used < 3) {
    w.sink(std::string_view(w.buffer.data(), w.used));
    w.used = 0;
  }
  w.used = static_cast<std::size_t>(put(w.buffer.data() + w.used, "SC\n") - w.buffer.data());
  w.sink(std::string_view(w.buffer.data(), w.used));
  w.used = 0;
}

void write_bcs_text(BcsStreamWriter& w, std::string_view text) {
  if (w.used > 0) {
    w.sink(std::string_view(w.buffer.data(), w.used));
    w.used = 0;
  }
  if (!text.empty()) w.sink(text);
}

void BcsTextBuffer::reserve(std::size_t size) {
  if (size <= capacity) return;
  std::unique_ptr<char[]> bigger(new char[size]);
  if (used > 0) std::memcpy(bigger.get(), room.get(), used);
  room = std::move(bigger);
  capacity = size;
}

void append_bcs_block(BcsTextBuffer& out, const BcsBlock& block, BcsLayout layout) {
  const std::size_t bound = block_bound(block);
  if (out.capacity - out.used < bound) out.reserve(std::max(2 * out.capacity, out.used + bound));
  char* p = put_block(out.room.get() + out.used, block, layout);
  out.used = static_cast<std::size_t>(p - out.room.get());
}

void write_bcs(std::string& out, const BcsScript& script, BcsLayout layout) {
  std::size_t bound = 6;
  for (const BcsBlock& block : script.blocks) bound += block_bound(block);
  const std::size_t used = out.size();
  out.resize(used + bound);
  char* p = put(out.data() + used, "SC\n");
  for (const BcsBlock& block : script.blocks) p = put_block(p, block, layout);
  p = put(p, "SC\n");
  out.resize(static_cast<std::size_t>(p - out.data()));
}

void save_bcs(const std::string& out_path, const BcsScript& script) {
  base::OutputFile out = base::open_plain(out_path);
  // Written in pieces: a whole script's text can be several times the size
  // of its source.
  BcsStreamWriter w = bcs_stream_writer([&out](std::string_view piece) { base::write_bytes(out, piece); });
  for (const BcsBlock& block : script.blocks) write_bcs_block(w, block);
  finish_bcs(w);
  base::commit(out);
}

BcsScript parse_bcs(std::string_view text, const std::string& file_name) {
  base::ContextGuard guard(file_name);
  return parse_bcs_script(text);
}

std::string bcs_text(const BcsScript& script, BcsLayout layout) {
  std::string out;
  write_bcs(out, script, layout);
  return out;
}

}  // namespace korvo::script
