// Checks of the fixture writers against the documented layouts, read back
// field by field, so a fault in a writer is not mistaken for one in a reader.

#include "test_support.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace korvo::test_support {
namespace {

// Reads a little-endian 16-bit field. The casts to unsigned char keep a byte of 0x80 or above from
// being sign-extended and spilling ones into the high half. Nothing checks the range, so both at
// and at + 1 must lie inside the image.
std::uint16_t u16(std::string_view image, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(image[at]) |
                                    static_cast<unsigned char>(image[at + 1]) << 8);
}

TEST(TestSupport, TlkLayout) {
  std::string tlk = make_tlk(std::vector<TlkString>{{"Hello", "GREET01", 7, 3, -4}, {"", "", 1, 0, 0},
                                                    {"ab", "EIGHTCHR", 5, 0, 0}});
  EXPECT_EQ(tlk.substr(0, 8), "TLK V1  ");
  EXPECT_EQ(get_u32(tlk, 10), 3u);
  // The texts begin after the 18-byte header and three 26-byte entries, at 96.
  EXPECT_EQ(get_u32(tlk, 14), 18u + 3 * 26);
  EXPECT_EQ(u16(tlk, 18), 7);
  // The explicit length keeps the padding zero in the expected value; built from the literal
  // alone, the string would end at that zero and be seven bytes long.
  EXPECT_EQ(tlk.substr(20, 8), std::string("GREET01\0", 8));
  EXPECT_EQ(static_cast<std::int32_t>(get_u32(tlk, 28)), 3);
  EXPECT_EQ(static_cast<std::int32_t>(get_u32(tlk, 32)), -4);
  // Text offsets count from the start of the text area, not of the file: "Hello" takes 0 to 4 and
  // the empty second string adds nothing, so "ab" starts at 5.
  EXPECT_EQ(get_u32(tlk, 18 + 2 * 26 + 18), 5u);  // third text follows the first
  // Eight characters fill the sound field completely, leaving no room for a terminator.
  EXPECT_EQ(tlk.substr(18 + 2 * 26 + 2, 8), "EIGHTCHR");
  EXPECT_EQ(tlk.substr(18 + 3 * 26), "Helloab");
}

TEST(TestSupport, ItemAndSpellEffectTables) {
  ItemSpec layout;
  layout.name = 100;
  layout.name2 = 101;
  layout.unidentified_desc = 102;
  layout.desc = 103;
  layout.global_effects = {{139, 1, 5000, 0, 3, ""}};
  layout.abilities = {{{12, 2, 1, 2, 0, ""}}, {{101, 1, 0, 16, 0, ""}, {400, 1, 0, 0, 0, ""}}};
  for (bool item : {true, false}) {
    SCOPED_TRACE(item ? "ITM" : "SPL");
    std::string image = item ? make_itm(layout) : make_spl(layout);
    EXPECT_EQ(image.substr(0, 8), item ? "ITM V1  " : "SPL V1  ");
    EXPECT_EQ(get_u32(image, 8), 100u);
    EXPECT_EQ(get_u32(image, 12), 101u);
    EXPECT_EQ(get_u32(image, 0x50), 102u);
    // Spells ignore desc: although the layout sets 103, the field stays at -1.
    EXPECT_EQ(get_u32(image, 0x54), item ? 103u : 0xFFFFFFFFu);
    const std::uint32_t effects = get_u32(image, 0x6A);
    // With two abilities the table starts at 114 + 112 = 226 for an item and 114 + 80 = 194 for a
    // spell.
    EXPECT_EQ(effects, 0x72u + (item ? 56u : 40u) * 2);
    // A failed ASSERT leaves the whole test, so the indexed reads below run just when the table
    // divides into whole 48-byte effects.
    ASSERT_EQ((image.size() - effects) % 48, 0u);
    EXPECT_EQ((image.size() - effects) / 48, 4u);
    // Global effect first, then the abilities' in order.
    const std::uint16_t opcodes[] = {139, 12, 101, 400};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(u16(image, effects + 48 * i), opcodes[i]);
    EXPECT_EQ(get_u32(image, effects + 4), 5000u);
    EXPECT_EQ(static_cast<unsigned char>(image[effects + 13]), 3);
    EXPECT_EQ(get_u32(image, effects + 2 * 48 + 8), 16u);
    // The second ability's effects start at index 2 of the table.
    EXPECT_EQ(u16(image, 0x72 + (item ? 56 : 40) + 0x1E), 2);
    // Both fields are 2: one global effect and the first ability's single effect precede this
    // ability's, and it has two of its own.
    EXPECT_EQ(u16(image, 0x72 + (item ? 56 : 40) + 0x20), 2);
  }
}

TEST(TestSupport, EffectCreatureAndAreaLayouts) {
  std::string eff = make_eff({139, 2, 77, 88, 0, "SPWI101"});
  EXPECT_EQ(eff.size(), 272u);
  EXPECT_EQ(eff.substr(0, 8), "EFF V2.0");
  // Opcode and target are read as 32-bit fields here, while the 48-byte effects inside items and
  // spells have a 16-bit opcode.
  EXPECT_EQ(get_u32(eff, 16), 139u);
  EXPECT_EQ(get_u32(eff, 20), 2u);
  EXPECT_EQ(get_u32(eff, 28), 77u);
  EXPECT_EQ(get_u32(eff, 32), 88u);
  EXPECT_EQ(eff.substr(48, 8), std::string("SPWI101\0", 8));

  std::string cre = make_cre(5, 6);
  EXPECT_EQ(cre.substr(0, 8), "CRE V1.0");
  EXPECT_EQ(get_u32(cre, 8), 5u);
  EXPECT_EQ(get_u32(cre, 12), 6u);
  EXPECT_EQ(get_u32(cre, 0x2B8), 0x2D4u);  // item slots right after the header
  EXPECT_EQ(cre.size(), 0x2D4u + 80);

  for (bool v91 : {false, true}) {
    SCOPED_TRACE(v91);
    std::string are = make_are({10, -1, 70000}, v91);
    EXPECT_EQ(are.substr(0, 8), v91 ? "AREAV9.1" : "AREAV1.0");
    // The V9.1 header places the region count 16 bytes later; in both versions the table's offset
    // follows the two-byte count directly.
    const std::size_t count_at = v91 ? 0x6A : 0x5A;
    EXPECT_EQ(u16(are, count_at), 3);
    const std::uint32_t regions = get_u32(are, count_at + 2);
    EXPECT_EQ(are.size(), regions + 3 * 196u);
    EXPECT_EQ(get_u32(are, regions + 0x64), 10u);
    EXPECT_EQ(get_u32(are, regions + 196 + 0x64), 0xFFFFFFFFu);
    // 70000 does not fit in 16 bits, so a strref cut to its low half would read back as 4464.
    EXPECT_EQ(get_u32(are, regions + 2 * 196 + 0x64), 70000u);
  }
}

TEST(TestSupport, KeyAndArchiveLayouts) {
  std::string key = make_key({{"data\\A.bif", 42, 3}}, {{"AR0100", 1010, make_locator(12, 5, 1)}});
  EXPECT_EQ(key.substr(0, 8), "KEY V1  ");
  EXPECT_EQ(get_u32(key, 8), 1u);
  EXPECT_EQ(get_u32(key, 12), 1u);
  const std::uint32_t names = get_u32(key, 24 + 4);
  // Ten characters and the terminating zero.
  EXPECT_EQ(key.substr(names, 11), std::string("data\\A.bif\0", 11));
  const std::uint32_t resources = get_u32(key, 20);
  EXPECT_EQ(key.substr(resources, 8), std::string("AR0100\0\0", 8));
  // 12 << 20 is 0xC00000, 1 << 14 is 0x4000 and the file index adds 5. The locator follows the
  // 8-byte name and 2-byte type.
  EXPECT_EQ(get_u32(key, resources + 10), 0x00C04005u);

  std::string biff = make_biff({{"xyz", 1007, 0}}, {{"0123456789", 2, 5}});
  // 20 bytes of header, 16 for the one file entry and 20 for the one tileset entry.
  EXPECT_EQ(get_u32(biff, 20 + 4), 56u);  // data after both tables
  EXPECT_EQ(biff.substr(56, 3), "xyz");
  EXPECT_EQ(get_u32(biff, 36 + 4), 59u);
  std::string bifc = make_bifc(biff, 16);
  EXPECT_EQ(bifc.substr(0, 8), "BIFCV1.0");
  EXPECT_EQ(get_u32(bifc, 8), biff.size());
  EXPECT_EQ(get_u32(bifc, 12), 16u);  // first chunk's inflated size
}

TEST(TestSupport, FixtureGameOnDisk) {
  // Declared outside the block so that the path outlives the TempDir and can be checked after its
  // destructor has run.
  std::string kept;
  {
    TempDir dir;
    kept = dir.path;
    FixtureGame game;
    FixtureBiff plain;
    plain.key_name = "data\\AREA000A.bif";
    plain.disk_name = "data/area000a.bif";
    // Ten bytes at tile size 5 make a tileset of two tiles.
    plain.resources = {{"AR0100", "ARE", "area", 5120}, {"AR0100", "TIS", std::string(10, 't'), 5}};
    FixtureBiff packed;
    packed.key_name = "data\\Packed.bif";
    packed.compressed = true;
    packed.resources = {{"SW1H01", "ITM", "item", 5120}};
    game.biffs = {plain, packed};
    game.strings = {{"Hello", "", 7, 0, 0}};
    game.female_strings = std::vector<TlkString>{{"Hallo", "", 7, 0, 0}};
    game.override_files = {{"X", "BCS", "SC\n", 5120}};
    write_game(dir.path, game);
    namespace fs = std::filesystem;
    EXPECT_TRUE(fs::exists(dir.file("chitin.key")));
    EXPECT_TRUE(fs::exists(dir.file("dialog.tlk")));
    EXPECT_TRUE(fs::exists(dir.file("dialogf.tlk")));
    EXPECT_EQ(read_bytes_file(dir.file("data/area000a.bif")).substr(0, 8), "BIFFV1  ");
    EXPECT_EQ(read_bytes_file(dir.file("data/Packed.bif")).substr(0, 8), "BIFCV1.0");
    EXPECT_EQ(read_bytes_file(dir.file("override/X.BCS")), "SC\n");
    std::string key = read_bytes_file(dir.file("chitin.key"));
    const std::uint32_t resources = get_u32(key, 20);
    // Resource entries are 14 bytes with the locator at 10. Tileset indexes start at 1, unlike
    // file indexes, which start at 0.
    EXPECT_EQ(get_u32(key, resources + 14 + 10), make_locator(0, 0, 1));  // the tileset
    // The file index starts again at 0 in the second archive.
    EXPECT_EQ(get_u32(key, resources + 28 + 10), make_locator(1, 0));
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

}  // namespace
}  // namespace korvo::test_support
