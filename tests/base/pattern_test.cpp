// Tests of the pattern dialect: matching, groups, options, replacement,
// splitting and malformed patterns.

#include "base/pattern.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/failure.h"

namespace korvo::base {
namespace {

using Groups = std::vector<std::optional<std::string>>;
constexpr std::nullopt_t kUnset = std::nullopt;
constexpr PatternOptions kPlain{};
constexpr PatternOptions kIgnoreCase{true, false};
constexpr PatternOptions kAnchored{false, true};

struct MatchCase {
  const char* pattern;
  PatternOptions options;
  std::string subject;
  std::size_t from;
  std::optional<std::size_t> start;  // none: no match expected
  Groups groups;                     // groups[0] is the whole match
};

const MatchCase kMatchCases[] = {
    // Sets: ']' first, '-' first or last, ranges, complements, backslash.
    {"[]a]+", kPlain, "x]a]b", 0, 1, {"]a]"}},
    {"[^]a]+", kPlain, "]a]bc]", 0, 3, {"bc"}},
    {"[-a]+", kPlain, "x-a-y", 0, 1, {"-a-"}},
    {"[a-]+", kPlain, "x-a-y", 0, 1, {"-a-"}},
    {"[a-c]+", kPlain, "xxabcd", 0, 2, {"abc"}},
    {"[^a-c]+", kPlain, "ab\nd", 0, 2, {"\nd"}},
    {"[\\n]+", kPlain, "a\\nb", 0, 1, {"\\n"}},
    {"[z-a]", kPlain, "az", 0, kUnset, {}},
    {"[^z-a]", kPlain, "\n", 0, 0, {"\n"}},
    {"[.*]+", kPlain, "a.*b", 0, 1, {".*"}},
    // Alternation, groups and back-references.
    {"a\\|b", kPlain, "xb", 0, 1, {"b"}},
    {"\\(ab\\)+", kPlain, "xababa", 0, 1, {"abab", "ab"}},
    {"\\(a\\)\\|\\(b\\)", kPlain, "b", 0, 0, {"b", kUnset, "b"}},
    {"\\(a*\\)b\\1", kPlain, "aaba", 0, 1, {"aba", "a"}},
    {"\\(x\\)\\(y\\)\\2\\1", kPlain, "xyxyyx", 0, 2, {"xyyx", "x", "y"}},
    {"\\(a\\)\\10", kPlain, "aa aa0", 0, 3, {"aa0", "a"}},
    {"\\(\\)", kPlain, "abc", 1, 1, {"", ""}},
    // Lines: ^ and $ at every line feed, also at the text's ends; . stops at LF.
    {"^b", kPlain, "a\nb", 0, 2, {"b"}},
    {"^b", kPlain, "ab", 1, kUnset, {}},
    {"^", kPlain, "a\n", 1, 2, {""}},
    {"a$", kPlain, "a\nb", 0, 0, {"a"}},
    {"^$", kPlain, "a\n\nb", 0, 2, {""}},
    {"b$", kPlain, "ab\r\n", 0, kUnset, {}},
    {"b.$", kPlain, "ab\r\n", 0, 1, {"b\r"}},
    {"a.c", kPlain, "a\nc abc", 0, 4, {"abc"}},
    {"a.c", kPlain, "a\rc", 0, 0, {"a\rc"}},
    // Word boundaries; accented letters are word characters.
    {"\\bcat\\b", kPlain, "concat cats cat", 0, 12, {"cat"}},
    {"\\bcat", kPlain, "\xe9" "cat cat", 0, 5, {"cat"}},
    {"t\\b", kPlain, "cat_ cat", 0, 7, {"t"}},
    // Escaped specials, and characters that are ordinary in this dialect.
    {"\\$\\^\\.\\*\\+\\?\\[\\]", kPlain, "x$^.*+?[]", 0, 1, {"$^.*+?[]"}},
    {"MoveGlobal(\"AR0406\",Myself,\\[1368\\.1922\\])", kPlain,
     "MoveGlobal(\"AR0406\",Myself,[1368.1922])", 0, 0,
     {"MoveGlobal(\"AR0406\",Myself,[1368.1922])"}},
    {"(a|b){2}", kPlain, "ab(a|b){2}", 0, 2, {"(a|b){2}"}},
    {"\\n\\{", kPlain, "\\nn{", 0, 2, {"n{"}},
    {"a\\", kPlain, "aa\\", 0, 1, {"a\\"}},
    {"*a", kPlain, "a*a", 0, 1, {"*a"}},
    {"x\\|+", kPlain, "a+", 0, 1, {"+"}},
    {"^*", kPlain, "a*", 0, kUnset, {}},
    // Postfix operators repeat what is before them and never turn lazy.
    {"a+?", kPlain, "baaa", 0, 0, {""}},
    {"ba+?", kPlain, "baaa", 0, 0, {"baaa"}},
    {"ba??c", kPlain, "bac", 0, 0, {"bac"}},
    {"ba*", kPlain, "baaa", 0, 0, {"baaa"}},
    // Ignoring case, Latin-1 letters included, in literals, sets and references.
    {"abc", kPlain, "ABC", 0, kUnset, {}},
    {"abc", kIgnoreCase, "xABC", 0, 1, {"ABC"}},
    {"\xe9t\xe9", kIgnoreCase, "\xc9T\xc9", 0, 0, {"\xc9T\xc9"}},
    {"\xc9", kIgnoreCase, "\xe9", 0, 0, {"\xe9"}},
    {"\xe9", kPlain, "\xc9", 0, kUnset, {}},
    {"[\xe0-\xe9]+", kIgnoreCase, "x\xc8\xe0", 0, 1, {"\xc8\xe0"}},
    {"[^a]", kIgnoreCase, "aAb", 0, 2, {"b"}},
    {"\\(\xe9\\)\\1", kIgnoreCase, "\xe9\xc9", 0, 0, {"\xe9\xc9", "\xe9"}},
    {"\xd7", kIgnoreCase, "\xf7", 0, kUnset, {}},
    // Anchored at the start position, and searches from a position.
    {"b", kAnchored, "ab", 0, kUnset, {}},
    {"b", kAnchored, "ab", 1, 1, {"b"}},
    {"ar.*", PatternOptions{true, true}, "AR0100.ARE", 0, 0, {"AR0100.ARE"}},
    {"a", kPlain, "aXa", 1, 2, {"a"}},
    {"a", kPlain, "aXa", 3, kUnset, {}},
    {"a*", kPlain, "aXa", 3, 3, {""}},
    {"a", kPlain, "a", 2, kUnset, {}},
    // Bytes, a NUL included, are just bytes.
    {"b", kPlain, std::string("a\0b", 3), 0, 2, {"b"}},
    {"[^a]", kPlain, std::string("a\0", 2), 0, 1, {std::string(1, '\0')}},
};

TEST(Pattern, MatchesTheDialect) {
  for (const MatchCase& c : kMatchCases) {
    SCOPED_TRACE(testing::Message() << "pattern [" << c.pattern << "] subject [" << c.subject
                                    << "] from " << c.from);
    std::optional<PatternMatch> match;
    try {
      match = search(compile_pattern(c.pattern, c.options), c.subject, c.from);
    } catch (const Failure& failure) {
      ADD_FAILURE() << failure.text;
      continue;
    }
    ASSERT_EQ(match.has_value(), c.start.has_value());
    if (!match) continue;
    EXPECT_EQ(match->start, *c.start);
    ASSERT_EQ(match->groups.size(), c.groups.size());
    for (unsigned n = 0; n < c.groups.size(); ++n) {
      SCOPED_TRACE(testing::Message() << "group " << n);
      EXPECT_EQ(group_text(*match, c.subject, n), c.groups[n]);
    }
    EXPECT_EQ(match->end, match->start + c.groups[0]->size());
  }
}

// Game text of a UTF-8 game: characters rather than bytes, with Unicode
// case folding; the same patterns elsewhere keep working on bytes.
TEST(Pattern, GameTextOfAUtf8GameIsSearchedByCharacter) {
  struct Case {
    const char* pattern;
    const char* text;
    bool utf8_match;
    bool byte_match;
  };
  const Case cases[] = {
      {"\xc3\xa9" "cole", "\xc3\x89" "COLE", true, false},                       // école finds ÉCOLE
      {"\xd0\xbf\xd1\x80\xd0\xb8", "\xd0\x9f\xd0\xa0\xd0\x98\xd0\x92\xd0\x95\xd0\xa2", true, false},  // при finds ПРИВЕТ
      {"^Caf. au", "Caf\xc3\xa9 au lait", true, false},                         // "." is one character
      {"^Caf.. au", "Caf\xc3\xa9 au lait", false, true},
      {"[\xc3\xa0-\xc3\xbf]x", "\xc3\xa9x", true, true},    // a set of characters (of bytes: C3, A0-C3, BF)
      {"^[\xc3\xa0-\xc3\xbf]x", "\xc3\xa9x", true, false},
      {"caf\xc3\xa9\\b", "CAF\xc3\x89S", false, false},                      // \b: é and S are letters
      {"caf\xc3\xa9\\b", "CAF\xc3\x89 ", true, false},
      {"abc", "x\xff\xfe" "ABC", true, true},                                        // invalid bytes match nothing
      {"caf\xe9", "CAF\xc9", true, true},  // a pattern that is not UTF-8 (Latin-1) searches bytes
      {"\\\xc3\\\xa9", "\xc3\xa9", true, true},  // so do escaped single bytes of a character
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    pattern_settings().game_text_utf8 = true;
    const Pattern utf8 = compile_pattern(c.pattern, {.ignore_case = true, .game_text = true});
    const Pattern bytes = compile_pattern(c.pattern, {.ignore_case = true});
    EXPECT_EQ(contains_match(utf8, c.text), c.utf8_match);
    EXPECT_EQ(contains_match(bytes, c.text), c.byte_match);
    pattern_settings().game_text_utf8 = false;
    EXPECT_EQ(contains_match(compile_pattern(c.pattern, {.ignore_case = true, .game_text = true}), c.text),
              c.byte_match);
  }
  reset_pattern_settings();
}

TEST(Pattern, SearchStaysInsideTheSubject) {
  // The view ends before "c": $ and \b see the end of the view, not the byte after it.
  const std::string text = "xabc";
  std::string_view view = std::string_view(text).substr(1, 2);
  EXPECT_TRUE(contains_match(compile_pattern("b$"), view));
  EXPECT_TRUE(contains_match(compile_pattern("\\bab\\b"), view));
  EXPECT_FALSE(contains_match(compile_pattern("bc"), view));
  // ^ and \b do see the text before the start position.
  EXPECT_FALSE(search(compile_pattern("^a"), text, 1).has_value());
  EXPECT_FALSE(search(compile_pattern("\\ba"), text, 1).has_value());
}

TEST(Pattern, FindsEveryCdPathOfAnIniFile) {
  // The scan of a game's INI file: each search starts one byte after the
  // previous match's start, and group 1 is the rest of the line.
  const std::string ini = "[Alias]\r\nCD1:=C:\\BG2\\CD1\\\r\nHD0:=C:\\BG2\\\r\nCD2:=D:\\CD2=X\\\n";
  Pattern pattern = compile_pattern("CD[0-9]+.*=\\([^\r\n]*\\)");
  std::vector<std::string> found;
  std::size_t from = 0;
  while (auto match = search(pattern, ini, from)) {
    found.push_back(group_text(*match, ini, 1).value_or("<unset>"));
    from = match->start + 1;
  }
  EXPECT_EQ(found, (std::vector<std::string>{"C:\\BG2\\CD1\\", "X\\", "X\\"}));
}

TEST(Pattern, MalformedPatternsFailNamingThePattern) {
  const struct {
    const char* pattern;
    const char* text;
  } cases[] = {
      {"\\(a", "bad regular expression [\\(a]: 1 \\( without a matching \\)"},
      {"a\\)", "bad regular expression [a\\)]: \\) at offset 1 has no matching \\("},
      {"[abc", "bad regular expression [[abc]: unterminated set starting at offset 0"},
      {"x[]", "bad regular expression [x[]]: unterminated set starting at offset 1"},
      {"[^]", "bad regular expression [[^]]: unterminated set starting at offset 0"},
      {"\\(a\\)\\2",
       "bad regular expression [\\(a\\)\\2]: \\2 refers to a group the pattern does not have (it "
       "has 1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    try {
      compile_pattern(c.pattern, kIgnoreCase);
      ADD_FAILURE() << "no failure";
    } catch (const Failure& failure) {
      EXPECT_EQ(failure.text, c.text);
    }
  }
}

TEST(Pattern, ExpandsReplacementText) {
  const std::string subject = "zab";
  Pattern pattern = compile_pattern("\\(a\\)\\(x\\)?\\(b\\)");
  std::optional<PatternMatch> match = search(pattern, subject);
  ASSERT_TRUE(match);
  const struct {
    const char* replacement;
    const char* expected;
  } cases[] = {
      {"\\0|\\1|\\2|\\3", "ab|a||b"},  // \2 did not take part
      {"\\9", ""},                     // no such group
      {"a\\\\b", "a\\b"},
      {"\\n\\x%", "\\n\\x%"},
      {"end\\", "end\\"},
      {"\\\\1", "\\1"},
      {"\\31", "b1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.replacement);
    EXPECT_EQ(expand_replacement(c.replacement, *match, subject), c.expected);
  }
}

TEST(Pattern, ReplacesEveryMatch) {
  const struct {
    const char* pattern;
    PatternOptions options;
    const char* subject;
    const char* replacement;
    const char* expected;
    int count;
  } cases[] = {
      {"(\"Imoen\")", kPlain, "InParty(\"Imoen\")\r\n!Dead(\"Imoen\")", "(\"Imoen2\")",
       "InParty(\"Imoen2\")\r\n!Dead(\"Imoen2\")", 2},
      {"[0-9]+", kPlain, "a1b22", "<\\0>", "a<1>b<22>", 2},
      {"\\([a-z]\\)\\([0-9]\\)", kPlain, "a1 b2", "\\2\\1", "1a 2b", 2},
      {"imoen", kIgnoreCase, "IMOEN imoen", "x", "x x", 2},
      {"aa", kPlain, "aaaaa", "b", "bba", 2},
      {"x*", kPlain, "abc", "-", "-a-b-c-", 4},
      {"x*", kPlain, "xab", "-", "-a-b-", 3},
      {"^", kPlain, "a\nb\n", "> ", "> a\n> b\n> ", 3},
      {"q", kPlain, "abc", "-", "abc", 0},
      {"a", kAnchored, "aab", "-", "--b", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.pattern << " on " << c.subject);
    int count = -1;
    EXPECT_EQ(replace_matches(compile_pattern(c.pattern, c.options), c.subject, c.replacement,
                              &count),
              c.expected);
    EXPECT_EQ(count, c.count);
  }
}

TEST(Pattern, SplitsAtEveryMatch) {
  using Fields = std::vector<std::string>;
  const struct {
    const char* pattern;
    const char* subject;
    Fields expected;
  } cases[] = {
      {"[-]", "SETUP-MYMOD", {"SETUP", "MYMOD"}},
      {"[-]", "SETUP", {"SETUP"}},
      {"[-]", "-A--B-", {"A", "", "B"}},
      {"[-]", "-", {}},
      {"[-]", "", {}},
      {"[\r\n]+", "a\r\n\r\nb\r\nc", {"a", "b", "c"}},
      {"[\r\n]+", "\r\na\r\n", {"a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.pattern << " on " << c.subject);
    EXPECT_EQ(split_by(compile_pattern(c.pattern), c.subject), c.expected);
  }
}

TEST(Pattern, LongSubjectsDoNotExhaustTheMatcher) {
  // A group repeated over a long text: deep backtracking state.
  std::string text(1 << 18, 'a');
  text += 'b';
  Pattern pattern = compile_pattern("\\(a\\|c\\)*b");
  std::optional<PatternMatch> match = search(pattern, text);
  ASSERT_TRUE(match);
  EXPECT_EQ(match->start, 0u);
  EXPECT_EQ(match->end, text.size());
}

TEST(Pattern, CopiesShareOneCompiledPattern) {
  Pattern first = compile_pattern("b");
  Pattern second = first;
  EXPECT_EQ(first.code, second.code);
  EXPECT_EQ(search(first, "ab")->start, 1u);
  EXPECT_EQ(search(second, "bb")->start, 0u);
  EXPECT_EQ(search(first, "aab")->start, 2u);
}

}  // namespace
}  // namespace korvo::base
