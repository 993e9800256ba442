// TP2 scripts through the conversion tools, seen from outside: a script
// converted to translation references and pinned strings by the program.

#include <gtest/gtest.h>

#include "e2e/runner.h"
#include "test_support.h"

namespace korvo::e2e {
namespace {

namespace ts = korvo::test_support;

bool contains(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

// The strings become the entries of dialog.tlk in the order given, without sounds, so the first
// one is string 0.
RunResult run_with_strings(const ScratchDir& dir, const std::vector<std::string>& strings,
                           std::vector<std::string> args) {
  std::vector<ts::TlkString> tlk;
  for (const std::string& s : strings) tlk.push_back({s, "", 7, 0, 0});
  write_text(dir / "dialog.tlk", ts::make_tlk(tlk));
  std::vector<std::string> all = {"--nogame", "--tlkin", "dialog.tlk"};
  all.insert(all.end(), args.begin(), args.end());
  return run_korvo(dir.path, all);
}

// Only three strings here are text for the player: the BEGIN name, the SAY text and the PRINT
// text. The paths, the author, the language line and the quoted size must come through a
// conversion unchanged, although they are written between tildes as well.
const char* kScript =
    "BACKUP ~mymod/backup~\n"
    "AUTHOR ~me~\n"
    "LANGUAGE ~English~ ~english~ ~mymod/english/setup.tra~\n"
    "BEGIN ~Better swords~\n"
    "  COPY_EXISTING ~sw1h01.itm~ ~override~\n"
    "    SAY NAME2 ~Long Sword +1~\n"
    "    IF_SIZE_IS ~0x13a~\n"
    "  ACTION_IF FILE_EXISTS ~mymod/extra.itm~ THEN BEGIN\n"
    "    PRINT ~Extra found~\n"
    "  END\n";

TEST(Tp2Tools, TraifyMovesTheScriptStringsIntoATraFile) {
  ScratchDir dir;
  write_text(dir / "setup-mymod.tp2", kScript);
  // No --traify# is given, so the numbers start at 0 and follow the order of the strings in the
  // script.
  RunResult r = run_with_strings(dir, {}, {"--traify", "setup-mymod.tp2", "--dout", "new.tp2"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(contains(r.out, "[setup-mymod.tp2] parsed\n")) << r.out;
  EXPECT_EQ(read_text(dir / "new.tp2"),
            "BACKUP ~mymod/backup~\n"
            "AUTHOR ~me~\n"
            "LANGUAGE ~English~ ~english~ ~mymod/english/setup.tra~\n"
            "BEGIN @0\n"
            "  COPY_EXISTING ~sw1h01.itm~ ~override~\n"
            "    SAY NAME2 @1\n"
            "    IF_SIZE_IS ~0x13a~\n"
            "  ACTION_IF FILE_EXISTS ~mymod/extra.itm~ THEN BEGIN\n"
            "    PRINT @2\n"
            "  END\n");
  // The number is set in four columns before the equals sign, so a one-digit number has four
  // spaces behind it.
  EXPECT_EQ(read_text(dir / "new.TRA"), "@0    = ~Better swords~\n@1    = ~Long Sword +1~\n@2    = ~Extra found~\n");
}

TEST(Tp2Tools, ForceifyPinsKnownStringsAndWarnsAboutTheRest) {
  ScratchDir dir;
  write_text(dir / "setup-mymod.tp2", kScript);
  // Entry 0 is the beginning of the text looked for. The whole text has to agree, so the SAY line
  // gets !1 and not !0.
  RunResult r = run_with_strings(dir, {"Long Sword", "Long Sword +1"},
                                 {"--forceify", "setup-mymod.tp2", "--dout", "pinned.tp2"});
  EXPECT_EQ(r.status, 0) << r.out;
  std::string pinned = read_text(dir / "pinned.tp2");
  EXPECT_TRUE(contains(pinned, "SAY NAME2 !1 ~Long Sword +1~\n")) << pinned;
  // A string the table does not have keeps its place without a number.
  EXPECT_TRUE(contains(pinned, "BEGIN ~Better swords~\n")) << pinned;
  EXPECT_TRUE(contains(r.out, "WARNING: cannot find [Extra found] in dialog.tlk: not --forceifying that string\n"))
      << r.out;
}

TEST(Tp2Tools, AScriptWithAHeaderOutOfOrderIsAParseError) {
  ScratchDir dir;
  write_text(dir / "bad.tp2", "BACKUP ~b~ AUTHOR ~a~\nALLOW_MISSING ~x~\nAUTO_TRA ~y~\n");
  RunResult r = run_with_strings(dir, {}, {"--traify", "bad.tp2", "--dout", "new.tp2"});
  EXPECT_EQ(r.status, 3);
  EXPECT_TRUE(contains(r.out, "[bad.tp2] PARSE ERROR at line 3 column 1-8\nNear Text: AUTO_TRA\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "ERROR: problem tra-ifying file [bad.tp2]: Parse error\n")) << r.out;
  // The script failed to parse, so no output file is begun.
  EXPECT_FALSE(std::filesystem::exists(dir / "new.tp2"));
}

// A script on the command line is read after the installation log, then
// handed to the installer, which asks about its component.
TEST(Tp2Scripts, ScriptsAreReadWithTheInstallationLog) {
  // The log comes first and its failure does not stop the run: without Korvo.log the error is
  // printed and the script is parsed all the same. A script that fails to parse is reported at
  // three levels, from the parser's position up to the TP file.
  struct Case {
    const char* what;
    std::string script;
    std::string log;  // empty: no Korvo.log
    std::vector<std::string> expected;
    std::vector<std::string> absent;
  } cases[] = {
      {"a good script, no log yet", kScript, "",
       {"ERROR: parsing log [Korvo.log]: ", "[setup-mymod.tp2] parsed\n", "Using Language [English]\n",
        "\nInstall Component [Better swords]\n[Y]es or [N]o or [Q]uit? "},
       {"ERROR: problem parsing TP file"}},
      {"a log of installed components", kScript,
       "// Log of Currently Installed Korvo Mods\r\n// The top of the file is the 'oldest' mod\r\n// ~TP2_File~ #language_number #component_number\r\n"
       "~SETUP-MYMOD.TP2~ #0 #0\r\n// Recently Uninstalled: ~SETUP-OTHER.TP2~ #0 #1\r\n",
       {"[Korvo.log] parsed\n", "[setup-mymod.tp2] parsed\n"},
       {"ERROR: parsing log"}},
      {"a script with its header out of order", "AUTHOR ~x~\nBACKUP ~y~\n", "",
       {"[setup-mymod.tp2] PARSE ERROR at line 1 ", "ERROR: parsing [setup-mymod.tp2]: Parse error\n",
        "ERROR: problem parsing TP file [setup-mymod.tp2]: Parse error\n"},
       {"] parsed\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    // There is no --nogame here, so the run needs something to load as its game: a KEY without
    // entries and a string table without strings are enough.
    write_text(dir / "chitin.key", ts::make_key({}, {}));
    write_text(dir / "dialog.tlk", ts::make_tlk(std::vector<std::string>{}));
    write_text(dir / "setup-mymod.tp2", c.script);
    if (!c.log.empty()) write_text(dir / "Korvo.log", c.log);
    RunResult r = run_korvo(dir.path, {"setup-mymod.tp2"});
    for (const std::string& text : c.expected) EXPECT_TRUE(contains(r.out, text)) << text << "\n" << r.out;
    // In the last case the absent text is "] parsed\n" without a file name, so it rules out that
    // line for any file.
    for (const std::string& text : c.absent) EXPECT_FALSE(contains(r.out, text)) << text << "\n" << r.out;
  }
}

}  // namespace
}  // namespace korvo::e2e
