// Tests of translation tables and string resolution: the table stack, the
// three forms of resolve, the queue of new strings, forced strings, the
// readable form and the listing of known translations.

#include "base/failure.h"
#include "dialogue/tra.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "dialogue_game.h"

namespace korvo::dialogue {
namespace {

using testing::DialogueGame;

// Gives both genders the same text and no sound. A lookup compares all four fields, so this
// matches an entry only if that entry has no sound and, where there is a female table, the same
// female text.
LocalString text(const std::string& s) { return LocalString{s, "", s, ""}; }

// Resolves and returns the strref, or -999 with the failure text in `error`.
std::int32_t resolved(resources::GameContext& game, const DialogueString& s,
                      std::string* error = nullptr) {
  // Only base::Failure is turned into -999, a value that none of these tests expect as a real
  // strref. Any other exception passes through and fails the test.
  try {
    return resolve(game, s).value;
  } catch (const base::Failure& f) {
    if (error) *error = f.text;
    return -999;
  }
}

TEST(Tra, LiteralTextIsFoundAgainOrQueuedOnce) {
  DialogueGame g({"a", "b", "a", "c"});
  // The sound is set on entry 3 alone, so plain "c" no longer equals it while "c" with SND still
  // does.
  g.game.dialog[3].sound = "SND";
  struct Case {
    LocalString s;
    std::int32_t strref;
  };
  // The rows depend on their order, because each new string takes the next strref after the four
  // recorded ones: "c" takes 4, "new" takes 5, and the second "c" finds 4 again. The last row has
  // a known male text but another female text, so it takes 6 even though this game was given no
  // female table.
  const Case cases[] = {
      {text("a"), 2},                      // the most recently recorded equal entry
      {text("b"), 1},
      {LocalString{"c", "SND", "c", "SND"}, 3},
      {text("c"), 4},                      // same text, other sound: new
      {text("new"), 5},
      {text("c"), 4},                      // queued strings are shared
      {LocalString{"new", "", "other", ""}, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.s.male_text);
    EXPECT_EQ(resolved(g.game, c.s), c.strref);
  }
  // Seven lookups leave three queued strings, as found or shared ones add nothing. Taking them
  // empties the queue, so a second take gives none.
  resources::PendingStrings queued = take_queued_strings();
  ASSERT_EQ(queued.size(), 3u);
  EXPECT_EQ(queued[0].first, text("c"));
  EXPECT_EQ(queued[0].second, 4);
  EXPECT_EQ(queued[2].second, 6);
  EXPECT_TRUE(take_queued_strings().empty());
  // The counter goes on after the queue was taken.
  EXPECT_EQ(resolved(g.game, text("later")), 7);
}

TEST(Tra, FemaleTableMustMatchToo) {
  // Entry 0 is the pair a/b and entry 1 the pair a/x. The male text alone would fit both, so the
  // female text decides. The pair a/a fits neither and takes the new strref 2.
  DialogueGame g({"a", "a"}, std::vector<std::string>{"b", "x"});
  EXPECT_EQ(resolved(g.game, LocalString{"a", "", "b", ""}), 0);
  EXPECT_EQ(resolved(g.game, LocalString{"a", "", "x", ""}), 1);
  EXPECT_EQ(resolved(g.game, text("a")), 2);
}

TEST(Tra, TranslationsThroughTheTopTable) {
  DialogueGame g({"x"});
  // @7 leads through @6 to 4501, and @8 leads to @99, which no table holds. A strref in a
  // translation is handed back as it stands, so 4501 passes although the game has one string.
  add_translations({{5, text("first")}, {6, StrRef{4501}}, {7, TraRef{6}}, {8, TraRef{99}},
                    {5, text("x")}});
  EXPECT_EQ(resolved(g.game, TraRef{5}), 0);  // defined twice: the second wins
  EXPECT_EQ(resolved(g.game, TraRef{6}), 4501);
  EXPECT_EQ(resolved(g.game, TraRef{7}), 4501);
  // Had the first definition of @5 won, "first" would now be queued, as the game does not hold it.
  EXPECT_EQ(queued_count(), 0u);

  ::testing::internal::CaptureStdout();
  // A missing translation is reported twice: printed with the ERROR prefix and thrown with the
  // bare text. The number named is the one that was not found, 99, and not the 8 that was asked
  // for.
  std::string error;
  EXPECT_EQ(resolved(g.game, TraRef{8}, &error), -999);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "ERROR: No translation provided for @99\n");
  EXPECT_EQ(error, "No translation provided for @99");

  push_translations();
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(resolved(g.game, TraRef{6}), -999);  // lookups use the top table alone
  ::testing::internal::GetCapturedStdout();
  // Additions go into the pushed table, so @6 means 1 until the pop brings the lower definition
  // back.
  add_translations({{6, StrRef{1}}});
  EXPECT_EQ(resolved(g.game, TraRef{6}), 1);
  pop_translations();
  EXPECT_EQ(resolved(g.game, TraRef{6}), 4501);
  pop_translations();  // the bottom table stays
  EXPECT_EQ(resolved(g.game, TraRef{6}), 4501);
}

TEST(Tra, TranslationsThatReferBackToThemselvesFail) {
  DialogueGame g;
  add_translations({{1, TraRef{2}}, {2, TraRef{1}}, {3, TraRef{3}}, {4, TraRef{1}}});
  // The second number is the translation met again, which need not be the one asked for: @4 goes
  // to @1, @2 and back to @1, so the message names @1.
  const std::pair<std::int32_t, std::int32_t> cases[] = {{1, 1}, {3, 3}, {4, 1}};
  for (const auto& [n, again] : cases) {
    SCOPED_TRACE(n);
    std::string error;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(resolved(g.game, TraRef{n}, &error), -999);
    // A plain strref can still be displayed after a failed chain.
    EXPECT_EQ(display(g.game, StrRef{0}), "<Invalid Strref 0>");
    EXPECT_THROW(display(g.game, TraRef{n}), base::Failure);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(error, base::format("translation @%d leads back to @%d", n, again));
  }
}

TEST(Tra, DisplayForms) {
  DialogueGame g({"Hello"});
  g.game.dialog[0].sound = "GREET";
  add_translations({{1, text("lit")}, {2, StrRef{0}}});
  EXPECT_EQ(display(g.game, StrRef{0}), "~Hello~ [GREET]");
  EXPECT_EQ(display(g.game, StrRef{7}), "<Invalid Strref 7>");
  // A literal shows its male text alone, without tildes, sound or female text.
  EXPECT_EQ(display(g.game, LocalString{"m", "S", "f", ""}), "m");
  EXPECT_EQ(display(g.game, TraRef{1}), "lit");
  EXPECT_EQ(display(g.game, TraRef{2}), "~Hello~ [GREET]");
  // "lit" is not in the game, yet displaying it claimed no strref, unlike resolving it.
  EXPECT_EQ(queued_count(), 0u);
}

TEST(Tra, ForcedStrings) {
  DialogueGame g({"zero", "one", "two"}, std::vector<std::string>{"fzero", "fone", "ftwo"});
  ::testing::internal::CaptureStdout();
  // The call takes no game argument, so it fails until set_current_game has named one.
  EXPECT_THROW(set_forced_string(1, text("x")), base::Failure);
  ::testing::internal::GetCapturedStdout();

  set_current_game(&g.game);
  // Forcing a string replaces text and sound but keeps the entry's flags, which is why the 3 must
  // come back below. The female half goes to the second table, and both tables are marked as
  // modified.
  g.game.dialog[0].flags = 3;
  set_forced_string(0, LocalString{"m", "MS", "f", "FS"});
  EXPECT_EQ(g.game.dialog[0], (resources::TlkEntry{3, "MS", 0, 0, "m"}));
  EXPECT_EQ((*g.game.dialogf)[0].text, "f");
  EXPECT_EQ((*g.game.dialogf)[0].sound, "FS");
  EXPECT_TRUE(g.game.dialog_modified);
  EXPECT_TRUE(g.game.dialogf_modified);

  // A strref as the source copies the entries of both tables.
  set_forced_string(2, StrRef{1});
  EXPECT_EQ(g.game.dialog[2].text, "one");
  EXPECT_EQ((*g.game.dialogf)[2].text, "fone");
  g.game.dialog[1].text = "changed";
  EXPECT_EQ(g.game.dialog[2].text, "one");  // a copy

  add_translations({{9, TraRef{10}}, {10, StrRef{0}}});
  // @9 leads through @10 to entry 0, whose text is "m" since the first forced string above.
  set_forced_string(1, TraRef{9});
  EXPECT_EQ(g.game.dialog[1].text, "m");

  std::string error;
  try {
    // With three entries the last index is 2. Forcing index 3 fails and does not grow the table.
    set_forced_string(3, text("outside"));
  } catch (const base::Failure& f) {
    error = f.text;
  }
  EXPECT_EQ(error, "cannot set string !3: out of range 0-3 of DIALOG.TLK");
  EXPECT_EQ(g.game.dialog.size(), 3u);
}

TEST(Tra, ListKnownTranslationsQueuesNothing) {
  DialogueGame g({"known"});
  // Three of the five lead to an existing string: @1 by its text, @3 by its strref and @5 through
  // @1. @2 has unknown text and @4 points past the single entry, so both are left out.
  add_translations({{1, text("known")}, {2, text("unknown")}, {3, StrRef{0}}, {4, StrRef{5}},
                    {5, TraRef{1}}});
  std::FILE* out = test_support::temporary_stream();
  list_known_translations(g.game, out);
  std::rewind(out);
  std::string listed;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, out)) listed += buffer;
  std::fclose(out);
  // The order of the table is not fixed: compare line by line.
  for (const char* line : {"@1 is #0\n", "@3 is #0\n", "@5 is #0\n"}) {
    EXPECT_NE(listed.find(line), std::string::npos) << line;
  }
  // All expected lines are equally long, so the total length shows that nothing else was listed.
  EXPECT_EQ(listed.size(), 3 * std::string("@1 is #0\n").size());
  EXPECT_EQ(queued_count(), 0u);
}

TEST(Tra, DroppingQueuedStringsHandsTheirStrrefsOutAgain) {
  DialogueGame g({"a"});
  resolved(g.game, text("b"));
  // The mark is 1 here: "b" holds strref 1 and lies before it, while "c" and "d" take 2 and 3.
  // Dropping back to the mark also turns the counter back, so "d" then gets 2.
  std::size_t mark = queued_count();
  resolved(g.game, text("c"));
  resolved(g.game, text("d"));
  drop_queued_after(mark);
  EXPECT_EQ(resolved(g.game, text("d")), 2);
  EXPECT_EQ(resolved(g.game, text("b")), 1);
  EXPECT_EQ(take_queued_strings().size(), 2u);
}

TEST(Tra, LoadTraFileSkipsMissingAndEmptyFiles) {
  DialogueGame g;
  int parsed = 0;
  // Counts its calls, which shows that a missing or empty file does not reach the parser.
  auto parse = [&](const std::string& path) {
    ++parsed;
    return testing::parse_tra(test_support::read_bytes_file(path), path.c_str());
  };
  test_support::write_bytes_file(g.dir.file("empty.tra"), "");
  test_support::write_bytes_file(g.dir.file("one.tra"), "@1 = ~one~ @2 = #2");
  load_tra_file(g.dir.file("missing.tra"), parse);
  load_tra_file(g.dir.file("empty.tra"), parse);
  EXPECT_EQ(parsed, 0);
  ::testing::internal::CaptureStdout();
  load_tra_file(g.dir.file("one.tra"), parse);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[" + g.dir.file("one.tra") + "] has 2 translation strings\n");
  EXPECT_EQ(display(g.game, TraRef{1}), "one");
}

TEST(Tra, AppendedTextIsResolvedLikeALiteral) {
  DialogueGame g({"there"});
  EXPECT_EQ(resolve_appended_text(g.game, "there").value, 0);
  EXPECT_EQ(resolve_appended_text(g.game, "new").value, 1);
  // The appended text was queued with the same words for both genders and no sound, just as text()
  // builds it.
  EXPECT_EQ(take_queued_strings()[0].first, text("new"));
}

}  // namespace
}  // namespace korvo::dialogue
