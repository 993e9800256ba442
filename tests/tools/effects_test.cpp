// The effect-name table and the effect listing of EFF, ITM and SPL files.
#include "base/failure.h"
#include "tools/effects.h"

#include "tools_fixture.h"

namespace korvo::tools {
namespace {

using testing::Channel;
using testing::tlk_entry;
using testing::ToolsTest;
namespace ts = korvo::test_support;

// Effect opcodes are checked first as bare names from effect_name, then as lines of a listing made
// from whole files. The name tests need no game, while the listing tests use the fixture because a
// display string effect looks up its text in the game's string table. An opcode without a name or
// a strref outside the table still gives a line, whereas a file with the wrong signature is a
// failure.
TEST(EffTable, NamesInsideAndOutsideTheTable) {
  struct Case {
    std::int32_t opcode;
    const char* name;
  };
  // Hexadecimal case shows which path produced a name: 319 is 13F from the table, 330 is 14a from
  // the fallback. Values such as 256 (100) and 320 (140) have no letters and cannot show it. -1 is
  // printed as unsigned, hence ffffffff.
  const Case cases[] = {
      {0, "Bonus to AC"},
      {54, "THAC0 bonus"},
      {61, "Unknown (3D)"},  // placeholders inside the table: upper-case hex
      {101, "Immunity to effect"},
      {139, "Display string"},
      {256, "Unknown (100)"},
      {278, "THAC0 bonus"},
      {284, "THACO bonus"},  // the letter O, as the table has it
      {317, "Double number of attacks"},
      {319, "Unknown (13F)"},
      {320, "Unknown (140)"},
      {330, "Unknown (14a)"},  // outside the table: lower-case hex
      {400, "Unknown (190)"},
      {-1, "Unknown (ffffffff)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.opcode);
    EXPECT_EQ(effect_name(c.opcode), c.name);
  }
}

TEST(EffTable, ThirtyFivePlaceholdersAndNoNameTooLong) {
  int placeholders = 0;
  std::size_t longest = 0;
  for (int i = 0; i < kEffectCount; ++i) {
    std::string name = effect_name(i);
    longest = std::max(longest, name.size());
    // A placeholder counts only if it spells its own index, so one shifted to a wrong position
    // would lower the total below 35.
    if (name == base::format("Unknown (%X)", static_cast<unsigned>(i))) ++placeholders;
  }
  EXPECT_EQ(placeholders, 35);
  EXPECT_EQ(longest, 39u);
}

struct EffectListing : ToolsTest {};

TEST_F(EffectListing, ItemEffectsOfAbilitiesAndGlobalInFileOrder) {
  set_strings({tlk_entry("Zero"), tlk_entry("Ouch", "HIT01")});
  ts::ItemSpec item;
  item.global_effects = {{139, 1, 1, 0, 0, ""}};
  // For opcode 101 the fourth value is itself an opcode, so 16 is shown as Haste. Strref 7 lies
  // beyond the two strings set above and is listed as invalid instead of ending the listing.
  item.abilities = {{{101, 1, 0, 16, 0, ""}, {400, 1, 0, 0, 0, ""}}, {{139, 1, 7, 0, 0, ""}}};
  std::string path = write("mod/sw1h99.itm", ts::make_itm(item));
  Channel out;
  list_effects(game, {path}, out.file);
  EXPECT_EQ(out.text(), "[" + path +
                            "] has effects:\n"
                            "\tDisplay string ~Ouch~ [HIT01] #1\n"
                            "\tImmunity to effect (Haste)\n"
                            "\tUnknown (190)\n"
                            "\tDisplay string <Invalid Strref 7> #7\n");
}

// Each path gets its own heading, in argument order. Neither opcode needs a string, so the string
// table is left unset.
TEST_F(EffectListing, EffFileAndSpellInTurn) {
  std::string eff = write("a.eff", ts::make_eff({16, 1, 0, 0, 0, ""}));
  ts::ItemSpec spell;
  spell.abilities = {{{12, 1, 0, 0, 0, ""}}};
  std::string spl = write("b.spl", ts::make_spl(spell));
  Channel out;
  list_effects(game, {eff, spl}, out.file);
  EXPECT_EQ(out.text(), "[" + eff + "] has effects:\n\tHaste\n[" + spl + "] has effects:\n\tDamage\n");
}

TEST_F(EffectListing, CreatureListsNoEffectsAndWrongEffSignatureFails) {
  std::string cre = write("c.cre", ts::make_cre(1, 2));
  Channel out;
  list_effects_of(game, cre, out.file);
  EXPECT_EQ(out.text(), "[" + cre + "] has effects:\n");

  // The same bytes were accepted under a .cre name; with .eff the file is read as an effect file
  // and its signature is checked.
  std::string bad = write("d.eff", ts::make_cre(1, 2));
  try {
    list_effects_of(game, bad, out.file);
    FAIL() << "no failure";
  } catch (const base::Failure& f) {
    EXPECT_EQ(f.text, "not a valid EFF v2.0 file (wrong sig)");
  }
}

}  // namespace
}  // namespace korvo::tools
