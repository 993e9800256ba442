// TRA and forced-strref conversion of TP2 scripts: the dialogue strings of
// the script are moved or pinned, file names and offsets stay as written.
#include "base/failure.h"
#include "base/parse_context.h"
#include "tools/traify.h"

#include "tools_fixture.h"

namespace korvo::tools {
namespace {

using testing::tlk_entry;
using testing::ToolsTest;

constexpr const char* kScript =
    "BACKUP ~mymod/backup~ AUTHOR ~me~\n"
    "BEGIN ~My Component~\n"
    "  COPY ~mymod/sword.itm~ ~override/sword.itm~\n"
    "    SAY NAME1 ~Sword~ SAY NAME2 ~Sword~ [SW1]\n"
    "    WRITE_ASCII 0x22 ~Sword~\n"
    "  ACTION_IF NOT FILE_EXISTS ~mymod/readme.txt~ THEN BEGIN\n"
    "    PRINT \"Read me\" // ~Read me~ in a comment\n"
    "  END\n";

struct TraifyTp2 : ToolsTest {};

TEST_F(TraifyTp2, DialogueStringsBecomeTranslationReferences) {
  // Mixed case: the extension decides the grammar whatever its case.
  std::string in = write("Setup-MyMod.Tp2", kScript);
  ::testing::internal::CaptureStdout();
  traify(in, dir.file("setup-mymod-out.tp2"), 10);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[" + in + "] parsed\n");
  // "Sword" is replaced wherever it is delimited, the WRITE_ASCII text
  // included: the replacement is textual. File names are not strings of the
  // game and stay.
  EXPECT_EQ(read("setup-mymod-out.tp2"),
            "BACKUP ~mymod/backup~ AUTHOR ~me~\n"
            "BEGIN @10\n"
            "  COPY ~mymod/sword.itm~ ~override/sword.itm~\n"
            "    SAY NAME1 @11 SAY NAME2 @11 \n"
            "    WRITE_ASCII 0x22 @11\n"
            "  ACTION_IF NOT FILE_EXISTS ~mymod/readme.txt~ THEN BEGIN\n"
            "    PRINT @13 // @13 in a comment\n"
            "  END\n");
  EXPECT_EQ(read("setup-mymod-out.TRA"),
            "@10   = ~My Component~\n@11   = ~Sword~\n@12   = ~Sword~ [SW1]\n@13   = ~Read me~\n");
  EXPECT_NE(base::timing_report("T").find("parsing .TP2 files"), std::string::npos);
}

TEST_F(TraifyTp2, ForceifyPinsTheStringsFoundInTheTable) {
  set_strings({tlk_entry("Read me"), tlk_entry("Sword")});
  std::string in = write("setup.tp2", kScript);
  ::testing::internal::CaptureStdout();
  forceify(game, in, dir.file("out.tp2"));
  std::string printed = ::testing::internal::GetCapturedStdout();
  std::string out = read("out.tp2");
  EXPECT_NE(out.find("SAY NAME1 !1 ~Sword~ SAY NAME2 !1 ~Sword~ [SW1]"), std::string::npos) << out;
  EXPECT_NE(out.find("PRINT !0 \"Read me\" // !0 ~Read me~"), std::string::npos) << out;
  EXPECT_NE(out.find("BEGIN ~My Component~"), std::string::npos) << out;
  // Not found: one warning per delimited form, for the component name and
  // for "Sword" with its sound.
  EXPECT_NE(printed.find("WARNING: cannot find [My Component] in dialog.tlk: not --forceifying that string\n"
                         "WARNING: cannot find [My Component] in dialog.tlk: not --forceifying that string\n"),
            std::string::npos)
      << printed;
}

TEST_F(TraifyTp2, AScriptThatDoesNotParseIsReportedAndWritesNothing) {
  std::string in = write("bad.tp2", "AUTHOR ~me~ BACKUP ~bk~\n");
  ::testing::internal::CaptureStdout();
  EXPECT_THROW(traify(in, dir.file("out.tp2"), 0), base::Failure);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "\n[" + in + "] PARSE ERROR at line 1 column 0-5\nNear Text: AUTHOR\n\texpected BACKUP\n"
            "ERROR: problem tra-ifying file [" + in + "]: Parse error\n");
  EXPECT_EQ(read("out.tp2"), "");
  EXPECT_EQ(read("out.TRA"), "");
  EXPECT_FALSE(dialogue::d_parse_state().inline_text_collector.has_value());
  EXPECT_TRUE(base::parse_state().stack.empty());
}

}  // namespace
}  // namespace korvo::tools
