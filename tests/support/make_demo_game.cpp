// make_demo_game <dir>: writes a small game of the project's own making into
// <dir>, for demonstrations and end-to-end runs: a CHITIN.KEY over a plain
// and a compressed archive (the latter found through a CD path of the INI
// file, relative to the game, so the game may be copied anywhere),
// dialog.tlk and dialogf.tlk, plain and enciphered IDS tables, and DLG, BCS,
// ITM, SPL, EFF, CRE and ARE resources.

#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "base/cipher.h"
#include "test_support.h"

namespace {

namespace ts = korvo::test_support;

// Strrefs of dialog.tlk the resources below refer to.
enum Strref : std::int32_t {
  kNoText = 0,
  kSwordName = 1,
  kSwordDesc = 2,
  kGuyName = 3,
  kAreaWelcome = 4,
  kGreeting = 5,
  kGoodbye = 6,
  kTellMore = 7,
  kNothingMore = 8,
  kSpellName = 9,
};

std::vector<ts::TlkString> male_strings() {
  return {
      {"<NO TEXT>", ""},
      {"Demo Sword", ""},
      {"A plain sword, forged for this demonstration.\r\nIt has no history yet.", ""},
      {"Demo Guy", ""},
      {"Welcome to the demonstration area.", ""},
      {"Hello, traveller. What brings you here?", "DEMOHI"},
      {"Goodbye.", ""},
      {"Tell me more about this place.", ""},
      {"There is nothing more to tell.", "DEMOBYE"},
      {"Demo Missile", ""},
  };
}

std::vector<ts::TlkString> female_strings() {
  std::vector<ts::TlkString> strings = male_strings();
  strings[kGreeting] = {"Hello, lady traveller. What brings you here?", "DEMOHIF"};
  return strings;
}

// Enciphers an IDS text the way the games store some of theirs: the cipher
// is an exclusive-or with a repeating key, so deciphering the marked plain
// text yields the enciphered bytes.
std::string enciphered(const std::string& plain) {
  return "\xFF\xFF" + korvo::base::decipher("\xFF\xFF" + plain);
}

// A DLG V1.0 conversation with two states: the greeting (under a state
// trigger) with a reply that leads on and one that ends the talk, and a
// closing state whose only transition ends the talk with an action.
std::string make_dlg() {
  const std::string state_trigger = "True()";
  const std::string action = "SetGlobal(\"DemoTalk\",\"GLOBAL\",1)";
  const std::uint32_t states_at = 52, states = 2;
  const std::uint32_t transitions_at = states_at + 16 * states, transitions = 3;
  const std::uint32_t state_triggers_at = transitions_at + 32 * transitions;
  const std::uint32_t transition_triggers_at = state_triggers_at + 8;
  const std::uint32_t actions_at = transition_triggers_at;
  const std::uint32_t texts_at = actions_at + 8;

  std::string out = "DLG V1.0";
  for (std::uint32_t v : {states, states_at, transitions, transitions_at, state_triggers_at, 1u,
                          transition_triggers_at, 0u, actions_at, 1u, 0u})
    ts::put_u32(out, v);
  auto state = [&](std::int32_t text, std::uint32_t first, std::uint32_t count, std::uint32_t trigger) {
    ts::put_u32(out, static_cast<std::uint32_t>(text));
    ts::put_u32(out, first);
    ts::put_u32(out, count);
    ts::put_u32(out, trigger);
  };
  state(kGreeting, 0, 2, 0);
  state(kNothingMore, 2, 1, 0xFFFFFFFF);
  auto transition = [&](std::uint32_t flags, std::int32_t reply, std::uint32_t action_index,
                        const std::string& target, std::uint32_t target_state) {
    ts::put_u32(out, flags);
    ts::put_u32(out, static_cast<std::uint32_t>(reply));
    ts::put_u32(out, 0);  // journal
    ts::put_u32(out, 0);  // transition trigger
    ts::put_u32(out, action_index);
    std::string name = target;
    name.resize(8, '\0');
    out += name;
    ts::put_u32(out, target_state);
  };
  transition(0x01, kTellMore, 0, "DEMOGUY", 1);  // reply, goes on to state 1
  transition(0x09, kGoodbye, 0, "", 0);          // reply, ends
  transition(0x0C, 0, 0, "", 0);                 // action, ends
  ts::put_u32(out, texts_at);
  ts::put_u32(out, static_cast<std::uint32_t>(state_trigger.size()));
  ts::put_u32(out, texts_at + static_cast<std::uint32_t>(state_trigger.size()));
  ts::put_u32(out, static_cast<std::uint32_t>(action.size()));
  return out + state_trigger + action;
}

// The BCS text of one block: if True() then SetGlobal("DemoTalk","GLOBAL",1).
std::string make_bcs() {
  const std::string empty_object = "OB\n0 0 0 0 0 0 0 0 0 0 0 0 \"\"OB\n";
  return "SC\nCR\nCO\n"
         "TR\n16419 0 0 0 0 \"\" \"\" " + empty_object + "TR\n"
         "CO\nRS\n"
         "RE\n100"
         "AC\n30" + empty_object + empty_object + empty_object +
         "1 0 0 0 0\"GLOBALDemoTalk\" \"\" AC\n"
         "RE\nRS\nCR\nSC\n";
}

struct IdsFile {
  const char* name;
  std::string text;
  bool encipher = false;
};

std::vector<IdsFile> ids_files() {
  return {
      {"TRIGGER", "IDS V1.0\r\n0x4023 True()\r\n0x400F Global(S:Name*,S:Area*,I:Value*)\r\n"},
      {"ACTION", "IDS V1.0\r\n0 NoAction()\r\n30 SetGlobal(S:Name*,S:Area*,I:Value*)\r\n"},
      {"OBJECT", "IDS V1.0\r\n0 NOTHING\r\n1 Myself\r\n2 LastAttackerOf\r\n"},
      {"EA", "IDS V1.0\r\n0 ANYONE\r\n2 PC\r\n128 NEUTRAL\r\n255 ENEMY\r\n", true},
      {"GENERAL", "IDS V1.0\r\n0 0\r\n1 HUMANOID\r\n"},
      {"RACE", "IDS V1.0\r\n0 0\r\n1 HUMAN\r\n"},
      {"CLASS", "IDS V1.0\r\n0 0\r\n2 FIGHTER\r\n"},
      {"SPECIFIC", "IDS V1.0\r\n0 0\r\n"},
      {"GENDER", "IDS V1.0\r\n0 0\r\n1 MALE\r\n2 FEMALE\r\n"},
      {"ALIGN", "IDS V1.0\r\n0 0\r\n0x11 LAWFUL_GOOD\r\n"},
  };
}

void write_demo_game(const std::string& dir) {
  ts::ItemSpec sword;
  sword.name = kSwordName;
  sword.name2 = kSwordName;
  sword.unidentified_desc = kSwordDesc;
  sword.desc = kSwordDesc;
  sword.global_effects = {{1, 1, 0, 0, 0, ""}};  // opcode 1, target self
  sword.abilities = {{{12, 2, -8, 0, 1, ""}}};  // damage on hit
  ts::ItemSpec missile;
  missile.name = kSpellName;
  missile.abilities = {{{12, 2, -4, 0, 1, ""}}, {{12, 2, -6, 0, 1, ""}}};

  ts::FixtureBiff plain;
  plain.key_name = "data\\Demo.bif";
  plain.resources = {
      {"SW1H01", "ITM", ts::make_itm(sword)},
      {"SPWI112", "SPL", ts::make_spl(missile)},
      {"DEMOGUY", "CRE", ts::make_cre(kGuyName, kGuyName)},
      {"AR0100", "ARE", ts::make_are({kAreaWelcome})},
      {"DEMOGUY", "DLG", make_dlg()},
      {"DEMOHIT", "EFF", ts::make_eff({12, 2, -3, 0, 0, ""})},
  };

  // The compressed archive lives on "CD 2"; the INI file says where.
  ts::FixtureBiff compressed;
  compressed.key_name = "data\\Scripts.bif";
  compressed.disk_name = "CD2/data/Scripts.bif";
  compressed.compressed = true;
  compressed.chunk_size = 512;
  compressed.resources.push_back({"DEMOGUY", "BCS", make_bcs()});
  for (const IdsFile& ids : ids_files())
    compressed.resources.push_back({ids.name, "IDS", ids.encipher ? enciphered(ids.text) : ids.text});

  ts::FixtureGame game;
  game.biffs = {plain, compressed};
  game.strings = male_strings();
  game.female_strings = female_strings();
  // An override copy that wins over the archive copy for ordinary lookups.
  ts::ItemSpec better = sword;
  better.abilities = {{{12, 2, -10, 0, 1, ""}}};
  game.override_files = {{"sw1h01", "itm", ts::make_itm(better)}};
  ts::write_game(dir, game);

  // Paths relative to the game, so that the game works wherever it is
  // copied to and from whichever directory Korvo is run.
  ts::write_bytes_file(dir + "/Baldur.ini", "[Alias]\r\nHD0:=.\r\nCD1:=CD1\r\nCD2:=CD2\r\n");

  // A small mod for the game: one component renames the sword in override
  // (a new string) and adds a ring, the other adds a line to a table that
  // does not exist, so it fails and is rolled back.
  ts::ItemSpec ring;
  ring.name = kSwordName;
  ts::write_bytes_file(dir + "/demomod/ring.itm", ts::make_itm(ring));
  ts::write_bytes_file(dir + "/setup-demomod.tp2",
                       "BACKUP ~demomod/backup~\n"
                       "AUTHOR ~demo@example.org~\n"
                       "BEGIN ~A sharper demo sword~\n"
                       "  COPY_EXISTING ~sw1h01.itm~ ~override~\n"
                       "    SAY NAME2 ~Demo Sword +2~\n"
                       "  COPY ~demomod/ring.itm~ ~override/dmring.itm~\n"
                       "BEGIN ~A component that cannot be installed~\n"
                       "  COPY ~demomod/ring.itm~ ~override/sw1h01.itm~\n"
                       "  APPEND ~nosuchtable.2da~ ~demo row~\n");
}

}  // namespace

// The same game in the layout of an Enhanced Edition: its string tables
// under lang/en_US/, where those games keep one set per language.
void write_enhanced_edition_layout(const std::string& dir) {
  write_demo_game(dir);
  std::filesystem::create_directories(dir + "/lang/en_US");
  for (const char* table : {"dialog.tlk", "dialogf.tlk"})
    std::filesystem::rename(dir + "/" + table, dir + "/lang/en_US/" + table);
}

int main(int argc, char** argv) {
  const bool enhanced = argc == 3 && std::string(argv[1]) == "--ee";
  if (argc != 2 && !enhanced) {
    std::fprintf(stderr, "usage: make_demo_game [--ee] <dir>\n");
    return 2;
  }
  try {
    if (enhanced) write_enhanced_edition_layout(argv[2]);
    else write_demo_game(argv[1]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make_demo_game: %s\n", e.what());
    return 1;
  }
  std::printf("demo game written to %s\n", argv[argc - 1]);
  return 0;
}
