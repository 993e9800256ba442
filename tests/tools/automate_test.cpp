// TP2 generation: the COPY line per file, the SAY patches of each kind of
// file, the threshold and table bounds, and the files that are skipped.
#include "base/failure.h"
#include "tools/automate.h"

#include "install/patch.h"

#include "tools_fixture.h"

namespace korvo::tools {
namespace {

using testing::Channel;
using testing::tlk_entry;
using testing::ToolsTest;
namespace ts = korvo::test_support;

// Hand-built game files go through write_say_patches, which turns the bytes of one file into SAY
// lines, and through automate, which takes directories and puts a COPY line before the patches of
// each file. The fixture fills both string tables with six entries, so s3 or f3 in the output
// shows the strref as well as the table it was read from. Tests that look at output written before
// a failure own their Channel, because patches() loses its text when the call throws.
struct Automate : ToolsTest {
  // Strings 0-5; the threshold in these tests is 2.
  void SetUp() override {
    // The override replaces the base SetUp, so without this call the reset before each test would
    // not happen.
    ToolsTest::SetUp();
    // Only entry 3 of the first table has a sound, so [SND3] follows ~s3~ but not ~f3~.
    set_strings({tlk_entry("s0"), tlk_entry("s1"), tlk_entry("s2"), tlk_entry("s3", "SND3"), tlk_entry("s4"),
                 tlk_entry("s5")},
                std::vector<resources::TlkEntry>{tlk_entry("f0"), tlk_entry("f1"), tlk_entry("f2"),
                                                 tlk_entry("f3"), tlk_entry("f4"), tlk_entry("f5")});
  }
  std::string patches(const char* kind, const std::string& bytes) {
    Channel out;
    write_say_patches(game, kind, bytes, 2, out.file);
    return out.text();
  }
};

TEST_F(Automate, ThresholdAndTableBoundsDecideEachField) {
  struct Case {
    std::int32_t strref;
    bool written;
  };
  // Above the threshold and inside DIALOG.TLK only; the last string counts.
  const Case cases[] = {{-1, false}, {0, false}, {2, false}, {3, true}, {5, true}, {6, false}, {1000, false}};
  // NAME1 is -1 here and writes nothing, so the output depends on NAME2 alone. With six strings
  // and threshold 2, strrefs 3 to 5 pass: 2 equals the threshold and 6 equals the table size, and
  // both are rejected.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.strref);
    std::string expected =
        c.written ? base::format("  SAY NAME2 %s %s\n", resources::pretty_string(game.dialog, c.strref).c_str(),
                                 resources::pretty_string(*game.dialogf, c.strref).c_str())
                  : "";
    EXPECT_EQ(patches("CRE", ts::make_cre(-1, c.strref)), expected);
  }
  EXPECT_EQ(patches("CRE", ts::make_cre(3, -1)), "  SAY NAME1 ~s3~ [SND3] ~f3~\n");
  // Every label written for a fixed field is the installer's location of that field.
  const std::pair<const char*, std::int64_t> labels[] = {
      {"NAME1", 0x8}, {"NAME2", 0xC}, {"UNIDENTIFIED_DESC", 0x50}, {"DESC", 0x54}};
  for (const auto& [label, offset] : labels) EXPECT_EQ(install::symbolic_location(label), offset) << label;
}

// Effects are 48 bytes each with the strref at +4, and the global ones come first. Entry 0 (opcode
// 139, strref 4) is written; entry 1 has opcode 12, so its 5 is not taken as a string; entry 2
// holds strref 1, below the threshold; entry 3 gives effects + 3 * 48 + 4.
TEST_F(Automate, ItemAndSpellFieldsAndDisplayStringEffects) {
  ts::ItemSpec item;
  item.name = 3;
  item.name2 = 4;
  item.unidentified_desc = 5;
  item.desc = 3;
  item.global_effects = {{139, 1, 4, 0, 0, ""}, {12, 1, 5, 0, 0, ""}};
  item.abilities = {{{139, 1, 1, 0, 0, ""}, {139, 1, 5, 0, 0, ""}}};
  std::string itm = ts::make_itm(item);
  std::uint32_t effects = ts::get_u32(itm, 0x6A);
  EXPECT_EQ(patches("ITM", itm), base::format("  SAY NAME1 ~s3~ [SND3] ~f3~\n"
                                              "  SAY NAME2 ~s4~ ~f4~\n"
                                              "  SAY UNIDENTIFIED_DESC ~s5~ ~f5~\n"
                                              "  SAY DESC ~s3~ [SND3] ~f3~\n"
                                              "  SAY 0x%x ~s4~ ~f4~\n"
                                              "  SAY 0x%x ~s5~ ~f5~\n",
                                              effects + 4, effects + 3 * 48 + 4));
  // A spell has no DESC field: the bytes at 0x54 are not looked at.
  std::string spl = ts::make_spl(item);
  // The value 3 is above the threshold, so reading this field would produce a visible DESC line.
  // UNIDENTIFIED_DESC holds 5 and cannot match the search for "DESC ~s3~" by accident.
  ts::patch_u32(spl, 0x54, 3);
  std::string text = patches("SPL", spl);
  EXPECT_EQ(text.find("DESC ~s3~"), std::string::npos) << text;
  EXPECT_NE(text.find("  SAY UNIDENTIFIED_DESC ~s5~ ~f5~\n"), std::string::npos) << text;
}

// Regions are 196 bytes with the strref at +0x64. The middle region holds strref 1 and writes
// nothing but still takes up its place, so the third is found at table + 2 * 196. The two versions
// differ here in where the header keeps the table offset.
TEST_F(Automate, AreaRegionsOfBothVersionsAndUnknownSignature) {
  for (bool v91 : {false, true}) {
    SCOPED_TRACE(v91);
    std::string are = ts::make_are({4, 1, 5}, v91);
    std::uint32_t table = ts::get_u32(are, v91 ? 0x6C : 0x5C);
    EXPECT_EQ(patches("ARE", are),
              base::format("  SAY 0x%x ~s4~ ~f4~\n  SAY 0x%x ~s5~ ~f5~\n", table + 0x64, table + 2 * 196 + 0x64));
  }
  std::string other = ts::make_are({4});
  // An unknown version yields a TP2 comment in place of patches, not a failure, so the generated
  // script stays parseable.
  other.replace(0, 8, "AREAV2.0");
  EXPECT_EQ(patches("ARE", other), "  // AREAV2.0 files not supported\n");
}

TEST_F(Automate, TruncatedFieldFailsAfterEarlierPatches) {
  // Fourteen bytes hold NAME1 (8 to 11) whole but only two bytes of NAME2, which starts at 12. The
  // NAME1 line is already in the channel when the read of NAME2 fails.
  std::string cre = ts::make_cre(3, 4).substr(0, 14);
  Channel out;
  EXPECT_THROW(write_say_patches(game, "CRE", cre, 2, out.file), base::Failure);
  EXPECT_EQ(out.text(), "  SAY NAME1 ~s3~ [SND3] ~f3~\n");
  // A region table pointing beyond the end fails too.
  std::string are = ts::make_are({4});
  // Adding the field offset 0x64 to this value exceeds the signed 32-bit maximum, so the bounds
  // check must also hold for offsets near that limit.
  ts::patch_u32(are, 0x5C, 0x7FFFFFF0);
  EXPECT_THROW(write_say_patches(game, "ARE", are, 2, out.file), base::Failure);
}

TEST_F(Automate, DirectoryGetsOneCopyPerKnownFile) {
  std::string d = dir.file("mymod");
  write("mymod/sw1h99.itm", [] {
    ts::ItemSpec s;
    s.name2 = 4;
    return ts::make_itm(s);
  }());
  write("mymod/readme.txt", "not a game file");
  write("mymod/empty.cre", "");
  // These eight bytes end where NAME1 would begin. The COPY line is written before the patches
  // fail, and automate carries on, so the file leaves a COPY without any SAY.
  write("mymod/broken.cre", "CRE V1.0");
  ts::write_bytes_file(dir.file("mymod/sub.itm/x"), "inside a directory named like a file");
  Channel out;
  automate(game, {d}, 2, out.file);
  std::string text = out.text();
  // Both names are padded to 30 columns, so the shorter second one leaves spaces before the line
  // break.
  std::string copy = base::format("\nCOPY %-30s %-30s\n  SAY NAME2 ~s4~ ~f4~\n", ("~" + d + "/sw1h99.itm~").c_str(),
                                  "~override/sw1h99.itm~");
  std::string broken = base::format("\nCOPY %-30s %-30s\n", ("~" + d + "/broken.cre~").c_str(), "~override/broken.cre~");
  EXPECT_NE(text.find(copy), std::string::npos) << text;
  EXPECT_NE(text.find(broken), std::string::npos) << text;
  // The two blocks are searched for separately because their order is left open; the total size
  // then proves that the text file, the empty file and the directory added nothing.
  EXPECT_EQ(text.size(), copy.size() + broken.size()) << text;
}

// A plain file given where a directory is expected is passed over even though its extension is a
// known one, while a path that does not exist throws.
TEST_F(Automate, FileInsteadOfDirectoryDoesNothingAndMissingDirectoryFails) {
  std::string file = write("one.itm", ts::make_itm({}));
  Channel out;
  automate(game, {file}, 2, out.file);
  EXPECT_EQ(out.text(), "");
  EXPECT_THROW(automate(game, {dir.file("missing")}, 2, out.file), base::Failure);
}

}  // namespace
}  // namespace korvo::tools
