// The console conventions seen from outside: a copied demo game, output
// folders made when missing, archive names in either separator, the
// summary lines of long jobs, and standard output written out in its order
// when it goes to a file.

#include <gtest/gtest.h>

#include <regex>

#include "e2e/runner.h"
#include "test_support.h"

namespace korvo::e2e {
namespace {

namespace fs = std::filesystem;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Writes the demo game into `dir`.
void make_demo_game(const fs::path& dir) {
  RunOptions writer;
  writer.program = fs::absolute(fs::path(MAKE_DEMO_GAME)).string();
  writer.argv0 = "make_demo_game";
  RunResult r = run_korvo(dir.parent_path(), {dir.string()}, writer);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
}

TEST(Console, CopiedDemoGameFindsItsArchivesFromAnywhere) {
  ScratchDir dir;
  make_demo_game(dir / "made");
  fs::create_directories(dir / "elsewhere");
  fs::copy(dir / "made", dir / "elsewhere" / "copy", fs::copy_options::recursive);
  fs::remove_all(dir / "made");
  // DEMOGUY.BCS lives in the compressed archive on the game's "CD2".
  RunResult r = run_korvo(dir.path, {"--game", "elsewhere/copy", "--log", "run.log", "--biff-get", "DEMOGUY.BCS"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(contains(r.out, "[./DEMOGUY.BCS] ")) << r.out;
  EXPECT_TRUE(contains(r.out, " bytes, created from [elsewhere/copy/data/Scripts.bif]\n")) << r.out;
  EXPECT_EQ(read_text(dir / "DEMOGUY.BCS").rfind("SC\n", 0), 0u);
  EXPECT_TRUE(contains(read_text(dir / "run.log"),
                       "BIFF may be in hard-drive CD-path [elsewhere/copy/CD2/data/Scripts.bif]\n"));
  // And from inside the copy, without --game.
  RunResult inside = run_korvo(dir / "elsewhere" / "copy", {"--biff-get", "DEMOGUY.BCS"});
  EXPECT_TRUE(contains(inside.out, " bytes, created from [./data/Scripts.bif]\n")) << inside.out;
}

TEST(Console, MissingOutputFoldersAreMadeAndLogged) {
  struct Case {
    std::vector<std::string> args;
    std::string folder;                // made by the run
    std::vector<std::string> outputs;  // files expected in it
  } cases[] = {
      {{"--out", "new/deeper", "--biff-get", "SW1H01.ITM"}, "new/deeper", {"SW1H01.ITM"}},
      {{"--trans", "--dout", "d/x.d", "DEMOGUY.DLG"}, "d", {"x.d", "x.TRA"}},
      {{"--out", "dlg", "DEMOGUY.DLG"}, "dlg", {"DEMOGUY.D"}},
      {{"--out", "bcs", "script.baf"}, "bcs", {"script.bcs"}},
      {{"--out", "baf", "script.bcs"}, "baf", {"script.baf"}},
      {{"--out", "dlg2", "talk.d"}, "dlg2", {"TALK.DLG"}},
      {{"--strapp", "A new string", "--tlkout", "t/dialog.tlk", "--ftlkout", "f/dialogf.tlk"}, "t", {"dialog.tlk"}},
  };
  ScratchDir dir;
  make_demo_game(dir.path);
  write_text(dir / "script.baf", "IF\n  True()\nTHEN\n  RESPONSE #100\n    NoAction()\nEND\n\n");
  fs::copy_file(dir / "script.baf", dir / "keep.baf");
  write_text(dir / "talk.d", "BEGIN TALK\nIF ~~ THEN BEGIN 0 SAY ~Hi~ IF ~~ THEN EXIT END\n");
  ASSERT_EQ(run_korvo(dir.path, {"--out", ".", "keep.baf"}).status, 0);
  fs::rename(dir / "keep.bcs", dir / "script.bcs");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--log", "run.log"});
    RunResult r = run_korvo(dir.path, args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.find("ERROR"), std::string::npos) << r.out;
    for (const std::string& name : c.outputs) EXPECT_TRUE(fs::exists(dir / c.folder / name)) << name << "\n" << r.out;
    EXPECT_TRUE(contains(read_text(dir / "run.log"), c.folder + "] created as output directory\n"));
  }
  EXPECT_TRUE(fs::exists(dir / "f" / "dialogf.tlk"));
  // A folder is made only for a file that goes into it.
  RunResult r = run_korvo(dir.path, {"--out", "unused", "--string", "1", "--tlkout", "t2/dialog.tlk"});
  EXPECT_TRUE(contains(r.out, "String #1 is"));
  EXPECT_FALSE(fs::exists(dir / "unused"));
  EXPECT_FALSE(fs::exists(dir / "t2"));
}

TEST(Console, BiffNamesMatchInEitherSeparator) {
  ScratchDir dir;
  make_demo_game(dir.path);
  for (const char* name : {"data/Demo.bif", "DATA\\DEMO.BIF"}) {
    RunResult r = run_korvo(dir.path, {"--biff", name});
    EXPECT_TRUE(contains(r.out, "[data\\Demo.bif] contains   SW1H01.ITM at index 0\n")) << name << "\n" << r.out;
  }
}

TEST(Console, LongJobsEndWithOneSummaryLineAndDrawNoLineIntoAFile) {
  ScratchDir dir;
  make_demo_game(dir.path);
  struct Case {
    std::vector<std::string> args;
    std::string summary;  // the whole of standard error, as a pattern
  } cases[] = {
      {{"--out", "all", "--biff-get", "."}, "17 resources extracted \\([0-9.]+ kB\\) in [0-9]+\\.[0-9] s\n"},
      {{"--out", "all", "--biff-get", "SW1H01.ITM", "--biff-get", "NOSUCH.ITM"},
       "1 resource extracted \\(.*\\) in .* s, 1 failed\n"},
      {{"--biff-type", "IDS", "--biff-str", "FEMALE"}, "10 resources searched \\([0-9]+ B\\) in [0-9.]+ s, 1 matched\n"},
      {{"--out", "all", "DEMOGUY.DLG", "DEMOGUY.DLG"}, "2 DLG files decompiled in [0-9.]+ s\n"},
      {{"--yes", "setup-demomod.tp2"}, "2 files installed \\([0-9.]+ k?B\\) in [0-9.]+ s\n"},
      {{"--biff-get", "SW1H01.ITM"}, ""},  // one resource: its line says it all
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    RunResult r = run_korvo(dir.path, c.args);
    // The demo mod's second component fails on purpose and is rolled back.
    EXPECT_EQ(r.status, c.args.back() == "setup-demomod.tp2" ? 4 : 0);
    EXPECT_TRUE(std::regex_match(r.err, std::regex(c.summary))) << r.err;
  }
  // The per-file lines stay as they were.
  RunResult r = run_korvo(dir.path, {"--out", "all", "--biff-get", "SPWI112"});
  EXPECT_TRUE(contains(r.out, "[all/SPWI112.SPL] ")) << r.out;
}

#ifndef _WIN32
// Standard output going to a file is written out in large pieces, yet the
// file holds what a terminal would show: the summary on standard error
// comes after the lines of the job it sums up, in one file with both.
TEST(Console, BufferedOutputKeepsItsPlaceBesideStandardError) {
  ScratchDir dir;
  make_demo_game(dir.path);
  const std::vector<std::string> args = {"--out", "all", "--biff-get", ".", "--biff-get", "NOSUCH.ITM"};
  RunResult apart = run_korvo(dir.path, args);
  ASSERT_EQ(apart.status, 0) << apart.out << apart.err;
  ASSERT_FALSE(apart.err.empty());
  std::string command = "exec \"$0\" \"$@\" >merged.txt 2>&1";
  RunOptions shell;
  shell.program = "/bin/sh";
  shell.argv0 = "sh";
  std::vector<std::string> words = {"-c", command, fs::absolute(fs::path(KORVO_BINARY)).string()};
  words.insert(words.end(), args.begin(), args.end());
  fs::remove_all(dir / "all");
  RunResult merged = run_korvo(dir.path, words, shell);
  ASSERT_EQ(merged.status, 0) << merged.out << merged.err;
  // The program's own name differs (a path here): compare from line two;
  // the temporary files have names of their own in each run, and the
  // summary's time may differ between the runs.
  auto from_second_line = [](const std::string& text) {
    static const std::regex temporary("Korvo_[0-9]+_[A-Za-z0-9]+");
    return std::regex_replace(text.substr(text.find('\n') + 1), temporary, "TEMP");
  };
  auto without_time = [](const std::string& text) {
    static const std::regex seconds(" in [0-9]+\\.[0-9] s");
    return std::regex_replace(text, seconds, " in T s");
  };
  const std::string out = from_second_line(apart.out);
  const std::size_t last = out.rfind("created from");
  ASSERT_NE(last, std::string::npos) << out;
  const std::size_t split = out.find('\n', last) + 1;
  EXPECT_EQ(without_time(from_second_line(read_text(dir / "merged.txt"))),
            without_time(out.substr(0, split) + apart.err + out.substr(split)));
}

// A question is in the output file before the answer is waited for: the
// answer here is only typed once the question can be read there.
TEST(Console, BufferedOutputIsWrittenOutBeforeAQuestion) {
  ScratchDir dir;
  make_demo_game(dir.path);
  const std::string script =
      "mkfifo answers\n"
      "\"$0\" setup-demomod.tp2 <answers >out.txt 2>&1 &\n"
      "exec 3>answers\n"
      "i=0\n"
      "while ! grep -q 'uit? ' out.txt && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done\n"
      "grep -q 'uit? ' out.txt || echo 'the question never reached the file'\n"
      "echo q >&3\n"
      "exec 3>&-\n"
      "wait\n";
  RunOptions shell;
  shell.program = "/bin/sh";
  shell.argv0 = "sh";
  shell.timeout_seconds = 30;
  RunResult r = run_korvo(dir.path, {"-c", script, fs::absolute(fs::path(KORVO_BINARY)).string()}, shell);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(contains(read_text(dir / "out.txt"), "[Y]es or [N]o or [Q]uit? ")) << read_text(dir / "out.txt");
}
#endif

}  // namespace
}  // namespace korvo::e2e
