// Writes a small seed corpus for one fuzz target, built with the test
// writers: valid images of several shapes plus a few damaged ones.
// Usage: fuzz_seeds key|biff|bifc|tlk|dlg|bcs|effects DIRECTORY

#include <cstdio>
#include <string>
#include <vector>

#include "test_support.h"
#include "variant_games.h"

using namespace korvo::test_support;

namespace {

std::vector<std::string> key_seeds() {
  // The two SW1H01 entries share name and type, so a lookup has to settle on the earlier one. The
  // lower-case "odd" entry escapes the check for upper-case names, and its locator is built from 7
  // although only two archives are listed.
  std::string key = make_key({{"data\\AREA000A.bif", 1234, 1}, {"data\\Items.bif", 99, 5}},
                             {{"AR0100", 1010, make_locator(0, 3)},
                              {"AR0100", 1003, make_locator(0, 0, 1)},
                              {"SW1H01", 1005, make_locator(1, 0)},
                              {"SW1H01", 1005, make_locator(1, 1)},
                              {"odd", 1234, make_locator(7, 2)}});
  // Only the tail is lost: any counts and offsets earlier in the image still describe the full
  // table.
  std::string cut = key.substr(0, key.size() - 5);
  return {key, make_key({}, {}), cut};
}

std::string sample_biff() {
  // The tile data has to match its counts: 3 tiles of 16 bytes make the 48 characters. The
  // 3000-byte entry makes the image span several chunks when compressed at 512 or 1024.
  return make_biff({{"first file", 1010, 0}, {"", 1005, 1}, {std::string(3000, 'x'), 1011, 2}},
                   {{std::string(48, 't'), 3, 16, 1003, 1 << 14}});
}

std::vector<std::string> biff_seeds() {
  std::string tiles_only = make_biff({}, {{std::string(10, 'k'), 2, 5}});
  return {sample_biff(), make_biff({}), tiles_only, make_bifc(sample_biff(), 1024), make_bif_v1(sample_biff()),
          make_bif_v1(sample_biff(), "X.BIF", 7)};
}

// The conversations and scripts of every game's test game: 48- and 52-byte
// conversation headers, each game's object and trigger layout.
std::vector<std::string> dlg_seeds() {
  std::vector<std::string> seeds;
  for (const std::string& v : variant_names()) seeds.push_back(make_variant_game(v).dialogue);
  // Sixty bytes end just past either header size, 12 bytes after a 48-byte one or 8 after a
  // 52-byte one, so the header is whole but what follows is cut.
  std::string cut = seeds[0].substr(0, 60);
  seeds.push_back(cut);
  return seeds;
}

std::vector<std::string> bcs_seeds() {
  std::vector<std::string> seeds;
  for (const std::string& v : variant_names()) seeds.push_back(make_variant_game(v).script);
  return seeds;
}

// Items and spells of every version with effects, a creature and areas.
std::vector<std::string> effects_seeds() {
  std::vector<std::string> seeds;
  ItemSpec spec;
  // String numbers 1 and 3 are the ones that have text in the effects target's four-entry table.
  spec.name = 1;
  EffectSpec display;
  display.opcode = 139;
  display.parameter1 = 3;
  spec.global_effects = {display};
  spec.abilities = {{display, display}};
  // One spec is reused with only its version changed. V1.1 exists for items alone, so the loop
  // yields five seeds, three items and two spells.
  for (const char* version : {"V1  ", "V1.1", "V2.0"}) {
    spec.version = version;
    seeds.push_back(make_itm(spec));
    if (spec.version != "V1.1") seeds.push_back(make_spl(spec));
  }
  seeds.push_back(make_cre(1, 3));
  seeds.push_back(make_are({1, 3}));
  seeds.push_back(make_are({3}, true));
  return seeds;
}

std::vector<std::string> bifc_seeds() {
  // The zero bytes need the count constructor, since a literal would end at the first one. The
  // second chunk is given 99 for 100 characters.
  std::string wrong = "BIFCV1.0" + std::string(4, '\0') + make_bifc_chunk("BIFFV1  ") +
                      make_bifc_chunk(std::string(100, 'q'), 99);
  return {make_bifc(sample_biff(), 512), make_bifc(sample_biff(), 8192), make_bifc(make_biff({})),
          wrong};
}

std::vector<std::string> tlk_seeds() {
  // The first and last strings are identical, to cover duplicates.
  std::vector<TlkString> strings = {
      {"Hello", "GREET01", 7, 0, 0}, {"", "", 0, 0, 0}, {"a\r\nb", "EIGHTCHR", 3, 5, -5},
      {"Hello", "GREET01", 7, 0, 0}};
  // The vector types are spelled out to choose the overload taking plain texts.
  return {make_tlk(strings), make_tlk(std::vector<std::string>{}),
          make_tlk(std::vector<std::string>{"one", "two", "three"})};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s key|biff|bifc|tlk|dlg|bcs|effects DIRECTORY\n", argv[0]);
    return 2;
  }
  const std::string target = argv[1];
  std::vector<std::string> seeds;
  if (target == "key") seeds = key_seeds();
  else if (target == "biff") seeds = biff_seeds();
  else if (target == "bifc") seeds = bifc_seeds();
  else if (target == "tlk") seeds = tlk_seeds();
  else if (target == "dlg") seeds = dlg_seeds();
  else if (target == "bcs") seeds = bcs_seeds();
  else if (target == "effects") seeds = effects_seeds();
  else {
    std::fprintf(stderr, "unknown target %s\n", target.c_str());
    return 2;
  }
  // Names carry only the index, so each target needs its own directory: key seeds and tlk seeds
  // would both be seed-0 to seed-2.
  for (std::size_t i = 0; i < seeds.size(); ++i)
    write_bytes_file(std::string(argv[2]) + "/seed-" + std::to_string(i), seeds[i]);
  return 0;
}
