#pragma once
// The pattern dialect of user-given and built-in regular expressions,
// translated to PCRE2 and compiled once; searching, replacing and splitting.
//
// The dialect, as translated here:
//   .            any byte but a line feed
//   X* X+ X?     zero or more, one or more, zero or one of the item before;
//                they stack (a+? is (a+)?, never a lazy repeat); with nothing
//                to repeat (at the start, after \( or \|, after ^ $ \b) the
//                character is literal
//   [...] [^...] a set of bytes with ranges and its complement; a ] first in
//                the set (after the ^) and a - first or last are literal; a
//                backslash inside a set is an ordinary member; a reversed
//                range such as z-a adds nothing
//   ^ $          start and end of a line: ^ matches at the start of the text
//                or after a line feed, $ at the end of the text or before a
//                line feed. Only the line feed ends a line: in CR LF text the
//                CR is the last character of its line, so "abc$" does not
//                match "abc\r\n" while "abc.$" and "abc[^\n]*$" do. Game
//                files are often CR LF, but a CR-aware $ would change which
//                text existing patterns match, so it is left as it is.
//   \| \( \)     alternation and a group (groups are numbered from 1 in the
//                order of their \()
//   \1 .. \9     the text the group matched; the group must exist somewhere
//                in the pattern
//   \b           a word boundary; word characters are ASCII letters, digits,
//                the underscore and the Latin-1 letters 0xC0-0xFF (but not
//                0xD7 and 0xF7)
//   \c           for any other byte c (the specials $^.*+?[] included) that
//                byte taken literally; a lone backslash ending the pattern is
//                a literal backslash
//   anything else is literal, so ( ) | { } and spaces stand for themselves.
// Ignoring case folds ASCII and Latin-1 letters (e and E, é and É) in
// literals, sets and back-references alike. Matching from the first character
// anchors the match at the position the search starts from.
//
// Replacement text: \0 is the whole match, \1 to \9 a group (a group that
// did not take part in the match, or that the pattern does not have, inserts
// nothing), \\ a single backslash; every other byte, a backslash before any
// other byte included, is copied as it stands.
//
// A malformed pattern raises a Failure naming the pattern. A Pattern keeps a
// scratch match block, so one Pattern must not be used by two threads at once.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvo::base {

struct PatternOptions {
  bool ignore_case = false;
  bool anchored = false;  // the match must start where the search starts
  // The pattern searches game text. In a game whose text is UTF-8 (see
  // PatternSettings) it then works on characters: "." and each set member
  // are one character, case folds by Unicode's rules and \b knows every
  // script's letters. Otherwise bytes, as above.
  bool game_text = false;
};

// Whether the game's text is UTF-8 (set when the game is loaded).
struct PatternSettings {
  bool game_text_utf8 = false;
};
PatternSettings& pattern_settings();
void reset_pattern_settings();

// The compiled form; defined in pattern.cpp.
struct CompiledPattern;

struct Pattern {
  std::shared_ptr<const CompiledPattern> code;
  std::string source;  // the pattern as the user wrote it
  PatternOptions options;
  unsigned group_count = 0;
};

using PatternSpan = std::pair<std::size_t, std::size_t>;  // [first, last)

struct PatternMatch {
  std::size_t start = 0;
  std::size_t end = 0;
  // groups[0] is the whole match, groups[n] group n; an unset group is empty.
  std::vector<std::optional<PatternSpan>> groups;
};

// The PCRE2 form of a pattern (without the case option, which is a compile
// option). Raises a Failure for a malformed pattern.
std::string translate_pattern(std::string_view dialect, bool utf8 = false);

Pattern compile_pattern(std::string_view dialect, PatternOptions options = {});

// The first match that starts at `from` or later (exactly at `from` when the
// pattern is anchored). Text before `from` still counts for ^ and \b. A
// `from` past the end of the subject finds nothing.
std::optional<PatternMatch> search(const Pattern& pattern, std::string_view subject,
                                   std::size_t from = 0);

bool contains_match(const Pattern& pattern, std::string_view subject);

// The text of group n of a match (0 for the whole match); nothing when the
// group is unset or the pattern has no such group.
std::optional<std::string> group_text(const PatternMatch& match, std::string_view subject,
                                      unsigned n);

// The replacement text for one match of `subject`, with \0-\9 and \\ expanded.
std::string expand_replacement(std::string_view replacement, const PatternMatch& match,
                               std::string_view subject);

// Replaces every match, left to right and without overlap. An empty match
// right where the previous match ended is not taken, and after an empty match
// the search goes on one byte further, so "x*" on "abc" gives one replacement
// before, between and after the three letters. `count`, when given, receives
// the number of replacements.
std::string replace_matches(const Pattern& pattern, std::string_view subject,
                            std::string_view replacement, int* count = nullptr);

// The fields between the matches (found as for replace_matches). An empty
// field at the start or at the end is dropped, empty fields between two
// matches are kept: "[-]" splits "-A--B-" into "A", "" and "B", and the empty
// text into no field at all.
std::vector<std::string> split_by(const Pattern& pattern, std::string_view subject);

}  // namespace korvo::base
