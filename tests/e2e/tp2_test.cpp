// TP2 scripts through the conversion tools, seen from outside: a script
// converted to translation references and pinned strings by the program.

#include <gtest/gtest.h>

#include "e2e/runner.h"
#include "test_support.h"

namespace korvo::e2e {
namespace {

namespace ts = korvo::test_support;

bool contains(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

RunResult run_with_strings(const ScratchDir& dir, const std::vector<std::string>& strings,
                           std::vector<std::string> args) {
  std::vector<ts::TlkString> tlk;
  for (const std::string& s : strings) tlk.push_back({s, "", 7, 0, 0});
  write_text(dir / "dialog.tlk", ts::make_tlk(tlk));
  std::vector<std::string> all = {"--nogame", "--tlkin", "dialog.tlk"};
  all.insert(all.end(), args.begin(), args.end());
  return run_korvo(dir.path, all);
}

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
  EXPECT_EQ(read_text(dir / "new.TRA"), "@0    = ~Better swords~\n@1    = ~Long Sword +1~\n@2    = ~Extra found~\n");
}

TEST(Tp2Tools, ForceifyPinsKnownStringsAndWarnsAboutTheRest) {
  ScratchDir dir;
  write_text(dir / "setup-mymod.tp2", kScript);
  RunResult r = run_with_strings(dir, {"Long Sword", "Long Sword +1"},
                                 {"--forceify", "setup-mymod.tp2", "--dout", "pinned.tp2"});
  EXPECT_EQ(r.status, 0) << r.out;
  std::string pinned = read_text(dir / "pinned.tp2");
  EXPECT_TRUE(contains(pinned, "SAY NAME2 !1 ~Long Sword +1~\n")) << pinned;
  EXPECT_TRUE(contains(pinned, "BEGIN ~Better swords~\n")) << pinned;
  EXPECT_TRUE(contains(r.out, "WARNING: cannot find [Extra found] in dialog.tlk: not --forceifying that string\n"))
      << r.out;
}

TEST(Tp2Tools, AScriptWithAHeaderOutOfOrderIsAParseError) {
  ScratchDir dir;
  write_text(dir / "bad.tp2", "BACKUP ~b~ AUTHOR ~a~\nALLOW_MISSING ~x~\nAUTO_TRA ~y~\n");
  RunResult r = run_with_strings(dir, {}, {"--traify", "bad.tp2", "--dout", "new.tp2"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(contains(r.out, "[bad.tp2] PARSE ERROR at line 3 column 1-8\nNear Text: AUTO_TRA\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "ERROR: problem tra-ifying file [bad.tp2]: Parse error\n")) << r.out;
  EXPECT_FALSE(std::filesystem::exists(dir / "new.tp2"));
}

}  // namespace
}  // namespace korvo::e2e
