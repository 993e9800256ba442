// Dialogue seen from outside: DLG files decompiled to D (and TRA) text under
// every option, D files compiled to DLG files read back byte for byte, the
// strings they add to the string tables, and the reports of bad input.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>

#include "e2e/runner.h"
#include "test_support.h"

namespace korvo::e2e {
namespace {

namespace fs = std::filesystem;
namespace ts = korvo::test_support;

// ---------------------------------------------------------------------------
// A DLG writer of the tests' own, laid out as the games store them: header,
// states, transitions, the three text tables, then the texts (state triggers
// in table order, then each transition's trigger and action in file order).

struct DlgTrans {
  // A flag set here is OR-ed with the derived bits in make_dlg, so a value below 32 would set bits
  // that no longer agree with the optional fields.
  std::uint32_t flags = 0;  // bits 5 and up; bits 0-4 follow from the fields
  std::optional<std::int32_t> reply;
  std::optional<std::int32_t> journal;
  std::optional<std::string> trigger;
  std::optional<std::string> action;
  // The target also decides how the last two fields are written: with a name, `state` goes out and
  // `exit_name` is ignored; without one, `exit_name` fills the name field and the state number is
  // written as 0.
  std::string target;  // empty: the dialogue ends
  std::int32_t state = 0;
  std::string exit_name;  // a name left in an ending transition

  // The setters return a reference to the object itself, so a whole transition can be built on a
  // temporary inside one push_back call, which copies it before the temporary ends. Keeping the
  // returned reference past that statement would leave it dangling.
  DlgTrans& with_flags(std::uint32_t v) { flags = v; return *this; }
  DlgTrans& with_reply(std::int32_t v) { reply = v; return *this; }
  DlgTrans& with_journal(std::int32_t v) { journal = v; return *this; }
  DlgTrans& with_trigger(const std::string& v) { trigger = v; return *this; }
  DlgTrans& with_action(const std::string& v) { action = v; return *this; }
  DlgTrans& to(const std::string& dlg, std::int32_t n) { target = dlg; state = n; return *this; }
  DlgTrans& with_exit_name(const std::string& v) { exit_name = v; return *this; }
};

struct DlgState {
  // This is a strref, an index into the string tables. Nothing here checks it against the table,
  // so tests can write numbers such as 99 or -1 that name no string.
  std::int32_t text = 0;
  // The value -1 means the state has no trigger and is stored as 0xFFFFFFFF. Other values are
  // written as given, in whatever order the states use them, which is how the weights test gets
  // triggers stored out of state order.
  std::int32_t trigger = -1;  // index into the state trigger table
  std::vector<DlgTrans> transitions;
};

// The function works in two passes. The first counts transitions, triggers and actions, because
// the table offsets in the header and the text offsets in the tables are absolute and depend on
// those counts. The second fills each table in a string of its own, and the strings are joined at
// the end in the order the offsets assume. Tests compare whole files with the result, so a change
// in the order of texts or tables breaks them even if the file still reads the same.
std::string make_dlg(const std::vector<DlgState>& states, const std::vector<std::string>& state_triggers,
                     std::uint32_t flags = 0) {
  std::uint32_t nt = 0, ntt = 0, na = 0;
  for (const auto& s : states)
    for (const auto& t : s.transitions) {
      ++nt;
      // Only an optional that is set counts, even when its string is empty: an empty trigger text
      // still takes a table entry and sets its flag bit.
      ntt += t.trigger ? 1 : 0;
      na += t.action ? 1 : 0;
    }
  const auto ns = static_cast<std::uint32_t>(states.size());
  const auto nst = static_cast<std::uint32_t>(state_triggers.size());
  // The header is an 8-byte signature and eleven 32-bit values, 52 bytes in all; a state takes 16
  // bytes, a transition 32 and a text entry 8. For FOO, with 3 states, 4 transitions, 2 state
  // triggers, 1 transition trigger and 1 action, the transitions start at 100, the state triggers
  // at 228, the transition triggers at 244, the actions at 252 and the texts at 260.
  const std::uint32_t trans_at = 52 + 16 * ns, strig_at = trans_at + 32 * nt, ttrig_at = strig_at + 8 * nst,
                      action_at = ttrig_at + 8 * ntt, text_at = action_at + 8 * na;
  std::string header = "DLG V1.0", state_table, trans_table, strig_table, ttrig_table, action_table, texts;
  // The order of this list is the layout of the header. The number of states lands at byte 8 and
  // the offset of the state trigger table at byte 24, and the test of bad files patches those
  // positions directly.
  for (std::uint32_t v : {ns, 52u, nt, trans_at, strig_at, nst, ttrig_at, ntt, action_at, na, flags})
    ts::put_u32(header, v);
  auto add_text = [&](std::string& table, const std::string& text) {
    // The offset has to be taken before the text is appended, while texts.size() is still the
    // place where it will start. The length is stored beside it, so no terminator is written
    // between texts.
    ts::put_u32(table, text_at + static_cast<std::uint32_t>(texts.size()));
    ts::put_u32(table, static_cast<std::uint32_t>(text.size()));
    texts += text;
  };
  for (const auto& t : state_triggers) add_text(strig_table, t);
  // These three counters run over the whole file and do not restart for each state. For FOO the
  // first-transition values are 0, 2 and 4; the last state has no transitions, so it gets the
  // index just past the end together with a count of 0.
  std::uint32_t first = 0, trigger_index = 0, action_index = 0;
  for (const auto& s : states) {
    ts::put_u32(state_table, static_cast<std::uint32_t>(s.text));
    ts::put_u32(state_table, first);
    ts::put_u32(state_table, static_cast<std::uint32_t>(s.transitions.size()));
    ts::put_u32(state_table, static_cast<std::uint32_t>(s.trigger));
    first += static_cast<std::uint32_t>(s.transitions.size());
    for (const auto& t : s.transitions) {
      // The low five bits state which fields are in use: 1 reply, 2 trigger, 4 action, 8 ending,
      // 16 journal. FOO's first transition has a reply and an action and ends, giving 1+4+8 = 13;
      // the second has a reply, a trigger, a journal entry and the extra flag, giving 1+2+16+32 =
      // 51.
      std::uint32_t f = t.flags | (t.reply ? 1 : 0) | (t.trigger ? 2 : 0) | (t.action ? 4 : 0) |
                        (t.target.empty() ? 8 : 0) | (t.journal ? 16 : 0);
      ts::put_u32(trans_table, f);
      ts::put_u32(trans_table, static_cast<std::uint32_t>(t.reply.value_or(0)));
      ts::put_u32(trans_table, static_cast<std::uint32_t>(t.journal.value_or(0)));
      // An index is used up only by a transition that has the text. The others store 0, which is
      // also a valid index, so a reader has to look at the flag bit to tell the two apart.
      ts::put_u32(trans_table, t.trigger ? trigger_index++ : 0);
      ts::put_u32(trans_table, t.action ? action_index++ : 0);
      std::string name = t.target.empty() ? t.exit_name : t.target;
      // The name field is exactly eight bytes: shorter names are padded with zero bytes and longer
      // ones are cut, so ELSEWHERE is stored as ELSEWHER.
      name.resize(8, '\0');
      trans_table += name;
      ts::put_u32(trans_table, t.target.empty() ? 0 : static_cast<std::uint32_t>(t.state));
      // A transition's trigger goes in before its action, and both before anything of the next
      // transition. This sequence of calls alone fixes the order of the texts at the end of the
      // file.
      if (t.trigger) add_text(ttrig_table, *t.trigger);
      if (t.action) add_text(action_table, *t.action);
    }
  }
  return header + state_table + trans_table + strig_table + ttrig_table + action_table + texts;
}

// Every entry gets the same three trailing values. The tests build their expected tables with this
// helper too, so strings added by a run are expected to carry those values as well.
ts::TlkString tlk(const std::string& text, const std::string& sound = "") { return {text, sound, 7, 0, 0}; }

// These two texts stand both in the binary fixtures and, spelled out again, in the D text the
// tests expect, so a change here has to be made there too. Both functions appear in the IDS tables
// below, which lets the texts parse without a warning.
const char* const kSetMet = "SetGlobal(\"Met\",\"GLOBAL\",1)";
const char* const kIfMet = "Global(\"Met\",\"GLOBAL\",1)";

// FOO: a state trigger, every kind of transition, a flag bit above the
// derived ones, an ending transition that still names a DLG, a text outside
// the table. BAR leads into FOO and into itself.
std::vector<DlgState> foo_states(bool with_exit_name) {
  // State 0 says string 0 and uses state trigger 0. Its first transition has no target and so ends
  // the dialogue after the action; its second stays within FOO.
  DlgState s0{0, 0, {}};
  s0.transitions.push_back(DlgTrans().with_reply(1).with_action(kSetMet));
  s0.transitions.push_back(DlgTrans().with_flags(32).with_reply(3).with_journal(4).with_trigger(kIfMet).to("FOO", 1));
  // State 1 has no state trigger. Its first transition points at state 3 of BAR although BAR has
  // only state 0, so tests that process both files also cover a link that leads to no state.
  DlgState s1{2, -1, {}};
  s1.transitions.push_back(DlgTrans().to("BAR", 3));
  // D text has no place for the name left here, so a DLG that carries it cannot come back byte for
  // byte. Tests that compare compiled output ask for the form without it.
  s1.transitions.push_back(DlgTrans().with_reply(1).with_exit_name(with_exit_name ? "JUNK" : ""));
  // State 2 has no transitions at all and uses the second state trigger, the one with two lines.
  DlgState s2{99, 1, {}};
  return {s0, s1, s2};
}

const std::vector<std::string> kFooTriggers = {"True()", "See(Player1)\r\nTrue()"};

std::string foo_dlg(bool with_exit_name = true) { return make_dlg(foo_states(with_exit_name), kFooTriggers); }

std::string bar_dlg() {
  DlgState s0{2, -1, {}};
  // The three transitions lead to FOO 0, to BAR itself and to FOO 1, in that order. The tests of
  // the "// from:" lists depend on it: the entries read BAR:0.0, 0.1 and BAR:0.2, each a state and
  // a transition number.
  s0.transitions.push_back(DlgTrans().with_reply(3).to("FOO", 0));
  s0.transitions.push_back(DlgTrans().to("BAR", 0));
  s0.transitions.push_back(DlgTrans().to("FOO", 1));
  return make_dlg({s0}, {});
}

// These tables hold just the functions used by D texts that are meant to be valid. A name missing
// from them, such as Nonsense in a later test, counts as a bad trigger.
const char* const kTriggerIds =
    "IDS V1.0\n0x4023 True()\n0x400F Global(S:Name*,S:Area*,I:Value*)\n0x0002 See(O:Object*)\n";
const char* const kActionIds = "IDS V1.0\n30 SetGlobal(S:Name*,S:Area*,I:Value*)\n36 Continue()\n";
const char* const kObjectIds = "IDS V1.0\n0 NOTHING\n1 Myself\n21 Player1\n";

// FOO in override, BAR in an archive, both string tables, and IDS tables
// for the trigger and action texts of D files.
void write_dialogue_game(const fs::path& dir) {
  ts::FixtureGame game;
  // There are five strings, numbered 0 to 4, so the first string a test adds becomes 5. Many
  // expected DLG files have these numbers written out, and adding an entry here would shift them
  // all.
  game.strings = {tlk("Greetings.", "FOO01"), tlk("Farewell."), tlk("What do you want?"), tlk("Nothing."),
                  tlk("Journal entry")};
  // Only entry 1 differs from the male table. That single difference is what makes the display
  // show two texts, and what keeps a plain ~Farewell.~ in a D file from matching the existing
  // entry.
  game.female_strings = std::vector<ts::TlkString>{tlk("Greetings.", "FOO01"), tlk("Farewell, lady."),
                                                   tlk("What do you want?"), tlk("Nothing."), tlk("Journal entry")};
  ts::FixtureBiff biff;
  biff.key_name = "data\\DIALOG.bif";
  // With BAR in an archive and FOO in override, the two headers name different kinds of source:
  // the archive's path for BAR and the file's own path for FOO.
  biff.resources = {{"BAR", "DLG", bar_dlg()}};
  game.biffs = {biff};
  game.override_files = {{"FOO", "DLG", foo_dlg()},
                         {"TRIGGER", "IDS", kTriggerIds},
                         {"ACTION", "IDS", kActionIds},
                         {"OBJECT", "IDS", kObjectIds}};
  ts::write_game(dir.string(), game);
}

// The header shows the argument in upper case although the tests pass it in lower case. The
// version comes from the build, so a new version needs no change to the expected text.
std::string header(const std::string& argument, const std::string& source) {
  return std::string("// creator  : korvo (version ") + KORVO_VERSION_STRING + ")\n// argument : " + argument +
         "\n// game     : .\n// source   : " + source +
         "\n// dialog   : ./dialog.tlk\n// dialogF  : ./dialogf.tlk\n\n";
}

// How strings and comments look in one emission: `show` gives the display of
// a strref, `from` the "// from:" part of each of FOO's three states.
struct Look {
  // The display of a string is a function, because every setting changes only how a strref is
  // shown while the structure of the conversation stays the same.
  std::function<std::string(int)> show;
  // foo_body reads entries 0 to 2 without a check, so a list given in place of this default needs
  // three entries. The empty strings stand for output without "// from:" comments.
  std::vector<std::string> from = {"", "", ""};
};

// This is the D text of foo_states written out by hand and has to be kept in step with it. It
// fixes some rules of the output: a transition within FOO is a GOTO and one to another DLG an
// EXTERN, FLAGS shows only the bits the fields do not imply (32, not 51), and the name JUNK
// appears nowhere.
std::string foo_body(const Look& look) {
  return "BEGIN ~FOO~\n"
         "\n"
         "IF ~True()~ THEN BEGIN 0" + look.from[0] + "\n"
         "  SAY " + look.show(0) + "\n"
         "  IF ~~ THEN REPLY " + look.show(1) + " DO ~SetGlobal(\"Met\",\"GLOBAL\",1)~ EXIT\n"
         "  IF ~Global(\"Met\",\"GLOBAL\",1)~ THEN REPLY " + look.show(3) + " JOURNAL " + look.show(4) +
         " FLAGS 32 GOTO 1\n"
         "END\n"
         "\n"
         "IF ~~ THEN BEGIN 1" + look.from[1] + "\n"
         "  SAY " + look.show(2) + "\n"
         "  IF ~~ THEN EXTERN ~BAR~ 3\n"
         "  IF ~~ THEN REPLY " + look.show(1) + " EXIT\n"
         "END\n"
         "\n"
         "IF ~See(Player1)\nTrue()~ THEN BEGIN 2" + look.from[2] + "\n"
         "  SAY " + look.show(99) + "\n"
         "END\n";
}

// The display form of each strref of the fixture, female text included.
std::string form(int n) {
  // The female text is shown only where it differs from the male one, and a sound follows in
  // brackets. A number outside the table, such as 99, gets the invalid form instead of ending the
  // run.
  switch (n) {
    case 0: return "~Greetings.~ [FOO01]";
    case 1: return "~Farewell.~ ~Farewell, lady.~";
    case 2: return "~What do you want?~";
    case 3: return "~Nothing.~";
    case 4: return "~Journal entry~";
    default: return "<Invalid Strref " + std::to_string(n) + ">";
  }
}

TEST(Dialogue, DlgDecompilesUnderEveryCommentAndTextSetting) {
  auto strref_then_text = [](int n) { return "#" + std::to_string(n) + " /* " + form(n) + " */"; };
  auto text_then_strref = [](int n) { return form(n) + " /* #" + std::to_string(n) + " */"; };
  // Without comments the text disappears and the bare number is left, which still compiles to the
  // same string.
  auto strref_only = [](int n) { return "#" + std::to_string(n); };
  // FOO is the only file read here, so only its own links are known: state 1 is reached from state
  // 0, transition 1, written 0.1. The links from BAR are missing because BAR is not loaded.
  const std::vector<std::string> from = {" // from:", " // from: 0.1", " // from:"};
  const std::string head = header("FOO.DLG", "./override/FOO.DLG");
  struct Case {
    std::vector<std::string> options;
    std::string expected;
  } cases[] = {
      {{}, head + foo_body({strref_then_text, from})},
      {{"--text"}, head + foo_body({text_then_strref, from})},
      {{"--nocom"}, foo_body({strref_only})},
      {{"--nocom", "--text"}, foo_body({form})},
      {{"--noheader"}, foo_body({strref_then_text, from})},
      {{"--nofrom"}, head + foo_body({strref_then_text})},
      {{"--nofrom", "--text", "--noheader"}, foo_body({text_then_strref})},
  };
  // The cases show how the options combine: --nocom removes the header and the "// from:" parts as
  // well as the string comments, while --noheader and --nofrom each remove just their own part.
  for (const Case& c : cases) {
    std::string options;
    for (const auto& o : c.options) options += o + " ";
    SCOPED_TRACE(options);
    // Each case starts in a new folder, so a FOO.D from an earlier case cannot satisfy the checks.
    ScratchDir dir;
    write_dialogue_game(dir.path);
    std::vector<std::string> args = c.options;
    args.push_back("foo.dlg");
    RunResult r = run_korvo(dir.path, args);
    EXPECT_EQ(r.status, 0);
    // The comparison by lines comes first because its failure report shows the lines that differ.
    // The comparison of the whole text after it also catches a missing last line break or other
    // line endings.
    EXPECT_EQ(lines_of(read_text(dir / "FOO.D")), lines_of(c.expected)) << r.out;
    EXPECT_EQ(read_text(dir / "FOO.D"), c.expected);
    EXPECT_NE(r.out.find("[./FOO.D] created from [FOO.DLG]\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("[FOO.DLG] loaded\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir / "FOO.TRA"));
  }
}

TEST(Dialogue, SeveralDlgsShareFromListsAndAreHandledLastGivenFirst) {
  ScratchDir dir;
  write_dialogue_game(dir.path);
  fs::create_directory(dir / "out");
  RunResult r = run_korvo(dir.path, {"--out", "out", "foo.dlg", "bar.dlg"});
  EXPECT_EQ(r.status, 0);
  // State 1 of FOO is reached from FOO 0.1 and from BAR 0.2, and its list puts the newer entry
  // first. A link within the same DLG is written without a name, one from another DLG with it.
  auto shown = [](int n) { return "#" + std::to_string(n) + " /* " + form(n) + " */"; };
  // BAR is read first, so the entry it adds to FOO state 1 is the older one.
  EXPECT_EQ(read_text(dir / "out" / "FOO.D"),
            header("FOO.DLG", "./override/FOO.DLG") +
                foo_body({shown, {" // from: BAR:0.0", " // from: 0.1 BAR:0.2", " // from:"}}));
  // BAR's second transition names BAR in the file, yet it is shown as GOTO 0, and its entry in
  // state 0's list is the bare 0.1. The links into FOO stay EXTERN.
  EXPECT_EQ(read_text(dir / "out" / "BAR.D"), header("BAR.DLG", "./data/DIALOG.bif") +
                                                  "BEGIN ~BAR~\n\n"
                                                  "IF ~~ THEN BEGIN 0 // from: 0.1\n"
                                                  "  SAY #2 /* ~What do you want?~ */\n"
                                                  "  IF ~~ THEN REPLY #3 /* ~Nothing.~ */ EXTERN ~FOO~ 0\n"
                                                  "  IF ~~ THEN GOTO 0\n"
                                                  "  IF ~~ THEN EXTERN ~FOO~ 1\n"
                                                  "END\n");
  EXPECT_LT(r.out.find("[out/BAR.D] created from [BAR.DLG]"), r.out.find("[out/FOO.D] created from [FOO.DLG]"));
}

TEST(Dialogue, TransWritesTraFilesNumberedAcrossTheRun) {
  for (bool transref : {false, true}) {
    SCOPED_TRACE(transref ? "--transref" : "");
    ScratchDir dir;
    write_dialogue_game(dir.path);
    std::vector<std::string> args = {"--trans", "--noheader", "--nofrom", "foo.dlg", "bar.dlg"};
    // --text changes nothing once strings go to a TRA file.
    if (transref) args.insert(args.end(), {"--transref", "--text"});
    RunResult r = run_korvo(dir.path, args);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("[./BAR.TRA] created as translation file\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("[./FOO.TRA] created as translation file\n"), std::string::npos);
    auto line = [&](int number, int n) {
      std::string at = "@" + std::to_string(number);
      // The number is padded to four characters before " = ", so @1 gives "@1   = " with three
      // blanks in front of the equals sign.
      at.resize(4, ' ');
      return at + " = " + (transref ? "#" + std::to_string(n) + " /* " + form(n) + " */" : form(n)) + "\n";
    };
    // BAR comes first: its two strings are @1 and @2; FOO reuses them.
    EXPECT_EQ(read_text(dir / "BAR.TRA"), "// BAR translation file\n" + line(1, 2) + line(2, 3));
    // Numbers are given at first use while FOO is walked in order: string 0 becomes @3 and 1
    // becomes @4, string 3 is already @2 from BAR, 4 becomes @5, 2 is already @1, and 99 becomes
    // @6. The reused strings are not repeated in FOO.TRA, so it depends on BAR.TRA.
    EXPECT_EQ(read_text(dir / "FOO.TRA"),
              "// FOO translation file\n" + line(3, 0) + line(4, 1) + line(5, 4) + line(6, 99));
    // The array is indexed by strref and gives the translation number: strings 0 to 4 are @3, @4,
    // @1, @2 and @5. String 99 lies outside it and is handled apart.
    const int number[] = {3, 4, 1, 2, 5};
    auto shown = [&](int n) {
      int k = n == 99 ? 6 : number[n];
      // The comment in the D text carries just the male text, so string 1 needs its own form here,
      // while the TRA line shows both texts.
      std::string male = n == 1 ? "~Farewell.~" : form(n);
      return "@" + std::to_string(k) + " /* " + male + " #" + std::to_string(n) + " */";
    };
    EXPECT_EQ(read_text(dir / "FOO.D"), foo_body({shown}));
  }

  // Without comments: no first line, and bare numbers in the D text.
  ScratchDir dir;
  write_dialogue_game(dir.path);
  // BAR is alone in this run, so its numbers start at @1 again. The TRA keeps the full texts
  // without comments, since they are its content.
  RunResult r = run_korvo(dir.path, {"--trans", "--nocom", "bar.dlg"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_text(dir / "BAR.TRA"), "@1   = ~What do you want?~\n@2   = ~Nothing.~\n");
  EXPECT_EQ(read_text(dir / "BAR.D"),
            "BEGIN ~BAR~\n\nIF ~~ THEN BEGIN 0\n  SAY @1\n  IF ~~ THEN REPLY @2 EXTERN ~FOO~ 0\n"
            "  IF ~~ THEN GOTO 0\n  IF ~~ THEN EXTERN ~FOO~ 1\nEND\n");
}

TEST(Dialogue, DoutNamesAreTakenFirstGivenFirst) {
  ScratchDir dir;
  write_dialogue_game(dir.path);
  fs::create_directories(dir / "out");
  fs::create_directories(dir / "here");
  // DLG inputs are handled last given first: BAR takes the first name.
  RunResult r = run_korvo(dir.path, {"--out", "out", "--trans", "foo.dlg", "bar.dlg", "--dout", "x.d", "--dout",
                                     "./here/y.d", "--dout", "-z.d"});
  EXPECT_EQ(r.status, 0);
  // A plain name goes into the --out folder, while ./here/y.d has a folder of its own and is used
  // as given. The TRA file takes its name and folder from the D file, but its first line still
  // names the conversation.
  EXPECT_NE(read_text(dir / "out" / "x.d").find("BEGIN ~BAR~\n"), std::string::npos) << r.out;
  EXPECT_NE(read_text(dir / "out" / "x.TRA").find("// BAR translation file\n"), std::string::npos);
  EXPECT_NE(read_text(dir / "here" / "y.d").find("BEGIN ~FOO~\n"), std::string::npos);
  EXPECT_TRUE(fs::exists(dir / "here" / "y.TRA"));
  EXPECT_NE(r.out.find("[./here/y.d] created from [FOO.DLG]\n"), std::string::npos) << r.out;
  // Two DLG files use up two of the three names. The one left over creates no file and does not
  // make the run fail.
  EXPECT_FALSE(fs::exists(dir / "out" / "-z.d"));  // no DLG left for it
  EXPECT_FALSE(fs::exists(dir / "out" / "FOO.D"));
}

TEST(Dialogue, WeightsAndFlagsOfTheConversation) {
  ScratchDir dir;
  write_dialogue_game(dir.path);
  // State triggers stored out of state order (weights 2, 0, 1), a state whose
  // trigger index points at an empty text, and non-zero header flags.
  DlgState a{0, 2, {}}, b{1, 0, {}}, c{2, 1, {}}, d{3, 3, {}};
  a.transitions.push_back(DlgTrans());
  // The blanks before the CR LF in the third text are gone in the expected output, while the line
  // break itself is kept. The 3 at the end is the header flags and comes back after the name in
  // the BEGIN line.
  write_text(dir / "override" / "WEI.DLG", make_dlg({a, b, c, d}, {"B()", "C()", "A()  \r\n", ""}, 3));
  RunResult r = run_korvo(dir.path, {"--noheader", "--nofrom", "wei.dlg"});
  EXPECT_EQ(r.status, 0);
  // The banner is a comment, as is the note on the states whose triggers come first. The second
  // run below shows that both disappear with --nocom, while the weights and the 3 stay because
  // they are part of the conversation.
  const std::string banner = std::string(50, '/') + "\n// WARNING: this file contains non-trivial WEIGHTs\n" +
                             std::string(50, '/') + "\n";
  EXPECT_EQ(read_text(dir / "WEI.D"),
            "BEGIN ~WEI~ 3 // non-zero flags may indicate non-pausing dialogue\n" + banner +
                "\n"
                "IF WEIGHT #2 /* Triggers after states #: 1 2 even though they appear after this state */\n"
                "~A()\n~ THEN BEGIN 0\n"
                "  SAY #0 /* ~Greetings.~ [FOO01] */\n"
                "  IF ~~ THEN EXIT\n"
                "END\n"
                "\n"
                "IF WEIGHT #0 ~B()~ THEN BEGIN 1\n"
                "  SAY #1 /* ~Farewell.~ ~Farewell, lady.~ */\n"
                "END\n"
                "\n"
                "IF WEIGHT #1 ~C()~ THEN BEGIN 2\n"
                "  SAY #2 /* ~What do you want?~ */\n"
                "END\n"
                "\n"
                "IF ~~ THEN BEGIN 3\n"
                "  SAY #3 /* ~Nothing.~ */\n"
                "END\n")
      << r.out;

  RunResult plain = run_korvo(dir.path, {"--nocom", "wei.dlg"});
  EXPECT_EQ(read_text(dir / "WEI.D"),
            "BEGIN ~WEI~ 3\n\n"
            "IF WEIGHT #2 ~A()\n~ THEN BEGIN 0\n  SAY #0\n  IF ~~ THEN EXIT\nEND\n\n"
            "IF WEIGHT #0 ~B()~ THEN BEGIN 1\n  SAY #1\nEND\n\n"
            "IF WEIGHT #1 ~C()~ THEN BEGIN 2\n  SAY #2\nEND\n\n"
            "IF ~~ THEN BEGIN 3\n  SAY #3\nEND\n")
      << plain.out;
}

TEST(Dialogue, BadDlgFilesGiveAnEmptyConversation) {
  std::string foo = foo_dlg();
  std::string past_end = foo;
  // State entries begin at byte 52 and the first transition is the second field. FOO has 4
  // transitions, so starting at 1000 points far outside the file.
  ts::patch_u32(past_end, 52 + 4, 1000);  // state 0's first transition
  std::string huge_count = foo;
  // This many entries of 16 bytes each do not fit in a 32-bit size, so a bounds check done in 32
  // bits would wrap around. The run still has to end with a message and an empty conversation.
  ts::patch_u32(huge_count, 8, 0x7FFFFFFF);  // number of states
  std::string trigger_past_end = foo;
  // The table's two entries of 8 bytes would end at 0x80000000, one past the largest signed 32-bit
  // value, so offset plus length must be computed in a wider type to be seen as outside the file.
  ts::patch_u32(trigger_past_end, 24, 0x7FFFFFF0);  // the state trigger table
  struct Case {
    const char* what;
    std::string image;
    std::string message;
  } cases[] = {
      {"too small", "DLG V1.0" + std::string(20, '\0'), "WARNING: FOO is not a valid DLG file (too small)"},
      {"wrong signature", "DLG V2.0" + foo.substr(8), ""},
      {"transition outside the file", past_end, "ERROR: problem loading state 0: "},
      {"state trigger table outside the file", trigger_past_end, "ERROR: problem loading state 0: "},
      {"more states than the file holds", huge_count, "ERROR: problem loading state "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    write_dialogue_game(dir.path);
    write_text(dir / "override" / "FOO.DLG", c.image);
    RunResult r = run_korvo(dir.path, {"--nocom", "foo.dlg"});
    EXPECT_EQ(r.status, 0);
    // The case with the wrong signature names no message, so for it only the status and the empty
    // conversation are checked.
    if (!c.message.empty()) {
      EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    }
    // The damaged file still gives an output file, with just the BEGIN line. States that could be
    // read before or after the bad one are not kept.
    EXPECT_EQ(read_text(dir / "FOO.D"), "BEGIN ~FOO~\n") << r.out;
  }
}

TEST(Dialogue, MissingDlgEndsTheRun) {
  ScratchDir dir;
  write_dialogue_game(dir.path);
  // foo.dlg is given last and so is read before the missing one, yet nothing is written for it
  // either. The exit status tells this failure (3) from damaged input, which ends with 0.
  RunResult r = run_korvo(dir.path, {"nobody.dlg", "foo.dlg"});
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.out.find("Resource [NOBODY] [DLG] not found in KEY file:\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nERROR: resource NOBODY.DLG not found\n"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(dir / "NOBODY.D"));
  EXPECT_FALSE(fs::exists(dir / "FOO.D"));  // every input is loaded before any is emitted
}

// ---------------------------------------------------------------------------
// Compiling

TEST(Dialogue, NewDlgCompilesToTheExpectedBytesAndAppendsStrings) {
  ScratchDir dir;
  write_dialogue_game(dir.path);
  write_text(dir / "new.d",
             "// A new conversation\n"
             "BEGIN ~new~\n"
             "\n"
             "IF ~True()~ THEN BEGIN greet\n"
             "  SAY ~Greetings.~ [FOO01]\n"
             "  IF ~~ THEN REPLY ~Brand new~ GOTO ask\n"
             "  IF ~~ THEN REPLY #3 DO ~SetGlobal(\"Met\",\"GLOBAL\",1)   ~ EXIT\n"
             "END\n"
             "\n"
             "IF ~~ ask\n"
             "  SAY ~Farewell.~ /* found, but not with this female text */\n"
             "  IF ~~ THEN REPLY ~Brand new~ JOURNAL \"Another new\" EXTERN foo 1\n"
             "  IF ~Global(\"Met\",\"GLOBAL\",1)~ FLAGS 64 EXIT\n"
             "END\n");
  // The strings are numbered in the order they are met: "Brand new" becomes 5, the text of ask 6
  // and "Another new" 7. The second "Brand new" finds the queued 5. ~Greetings.~ [FOO01] matches
  // entry 0 in text and sound, so it adds nothing.
  RunResult r = run_korvo(dir.path, {"new.d", "--tlkout", "dialog.tlk", "--ftlkout", "dialogf.tlk"});
  EXPECT_EQ(r.status, 0);
  ASSERT_TRUE(fs::exists(dir / "NEW.DLG")) << r.out;
  // ask is the second state, so the label resolves to state 1 of NEW. Its text is 6 and not 1,
  // because a string given without female text has to match in the female table too, and entry 1
  // differs there.
  DlgState greet{0, 0, {}}, ask{6, -1, {}};
  greet.transitions.push_back(DlgTrans().with_reply(5).to("NEW", 1));
  // The blanks at the end of the action text in the D file become one CR LF in the DLG. A text
  // without trailing blanks is stored as it stands.
  greet.transitions.push_back(DlgTrans().with_reply(3).with_action(std::string(kSetMet) + "\r\n"));
  ask.transitions.push_back(DlgTrans().with_reply(5).with_journal(7).to("FOO", 1));
  ask.transitions.push_back(DlgTrans().with_flags(64).with_trigger(kIfMet));
  EXPECT_EQ(read_text(dir / "NEW.DLG"), make_dlg({greet, ask}, {"True()"}));
  EXPECT_NE(r.out.find("[NEW.DLG] saved\t2 states, 4 trans, 1 strig, 1 ttrig, 1 actions\n"), std::string::npos)
      << r.out;
  // The count covers each added string once and not once per table: 9 for "Brand new", 9 for
  // "Farewell." and 11 for "Another new" make 29.
  EXPECT_NE(r.out.find("29 characters added to DIALOG.TLK\n"), std::string::npos);
  EXPECT_NE(r.out.find("[new.d] parsed\n"), std::string::npos);
  EXPECT_NE(r.out.find("Adding NEW to internal list of available DLGs\n"), std::string::npos);
  EXPECT_NE(r.out.find("[dialog.tlk] claims to be writeable.\n[dialog.tlk] claims to be a regular file.\n"),
            std::string::npos);
  EXPECT_EQ(read_text(dir / "dialog.tlk"),
            ts::make_tlk({tlk("Greetings.", "FOO01"), tlk("Farewell."), tlk("What do you want?"), tlk("Nothing."),
                          tlk("Journal entry"), tlk("Brand new"), tlk("Farewell."), tlk("Another new")}));
  // New strings without a female text are added to the female table with the male text. Both
  // tables have to grow by the same entries, as one strref indexes both.
  EXPECT_EQ(read_text(dir / "dialogf.tlk"),
            ts::make_tlk({tlk("Greetings.", "FOO01"), tlk("Farewell, lady."), tlk("What do you want?"),
                          tlk("Nothing."), tlk("Journal entry"), tlk("Brand new"), tlk("Farewell."),
                          tlk("Another new")}));
}

TEST(Dialogue, ActionsOnAnExistingDlgAreReadBackStateByState) {
  ScratchDir dir;
  write_dialogue_game(dir.path);
  fs::create_directory(dir / "out");
  write_text(dir / "edit.d",
             "APPEND FOO\n"
             "  IF ~~ THEN BEGIN extra SAY #3 IF ~~ THEN EXIT END\n"
             "END\n"
             "EXTEND_BOTTOM FOO 0 #1 IF ~~ THEN REPLY #2 GOTO extra END\n"
             "ADD_TRANS_TRIGGER FOO 1 ~True()~\n"
             "REPLACE_SAY FOO 2 #4\n"
             "EXTEND_TOP FOO 3 IF ~~ THEN REPLY #0 EXTERN ~BAR~ 0 END\n");
  // FOO has states 0 to 2, so the appended state becomes 3. The later actions can reach it both by
  // its label and by that number, which shows that actions are applied in the order written.
  RunResult r = run_korvo(dir.path, {"--out", "out", "edit.d"});
  EXPECT_EQ(r.status, 0);
  ASSERT_TRUE(fs::exists(dir / "out" / "FOO.DLG")) << r.out;
  RunResult back = run_korvo(dir.path, {"--nocom", "--out", "out", "./out/foo.dlg"});
  // EXTEND_BOTTOM with #1 puts its transition one place above the end, between the two that state
  // 0 had. ADD_TRANS_TRIGGER reaches both transitions of state 1, and EXTEND_TOP puts its reply in
  // front of the EXIT already there.
  EXPECT_EQ(lines_of(read_text(dir / "out" / "FOO.D")),
            lines_of("BEGIN ~FOO~\n\n"
                     "IF ~True()~ THEN BEGIN 0\n"
                     "  SAY #0\n"
                     "  IF ~~ THEN REPLY #1 DO ~SetGlobal(\"Met\",\"GLOBAL\",1)~ EXIT\n"
                     "  IF ~~ THEN REPLY #2 GOTO 3\n"
                     "  IF ~Global(\"Met\",\"GLOBAL\",1)~ THEN REPLY #3 JOURNAL #4 FLAGS 32 GOTO 1\n"
                     "END\n\n"
                     "IF ~~ THEN BEGIN 1\n"
                     "  SAY #2\n"
                     "  IF ~True()~ THEN EXTERN ~BAR~ 3\n"
                     "  IF ~True()~ THEN REPLY #1 EXIT\n"
                     "END\n\n"
                     "IF ~See(Player1)\nTrue()~ THEN BEGIN 2\n"
                     "  SAY #4\n"
                     "END\n\n"
                     "IF ~~ THEN BEGIN 3\n"
                     "  SAY #3\n"
                     "  IF ~~ THEN REPLY #0 EXTERN ~BAR~ 0\n"
                     "  IF ~~ THEN EXIT\n"
                     "END\n"))
      << r.out << back.out;
}

TEST(Dialogue, ReplacingActionsAndCopiedTransitions) {
  ScratchDir dir;
  write_dialogue_game(dir.path);
  fs::create_directory(dir / "out");
  // The copied transitions are those state 0 has in the game, before any
  // action of the batch; the appended state comes after the text
  // replacements, so they leave its copies alone.
  write_text(dir / "edit.d",
             "REPLACE FOO\n"
             "  IF ~~ THEN BEGIN 1 SAY #4 IF ~~ THEN GOTO 0 END\n"
             "END\n"
             "A_S_T FOO 0 ~See(Player1)~\n"
             "REPLACE_STATE_TRIGGER FOO 2 ~True()~\n"
             "R_T_T FOO ~\"Met\"~ ~\"Seen\"~\n"
             "REPLACE_ACTION_TEXT FOO ~GLOBAL~ ~LOCALS~\n"
             "APPEND FOO IF ~~ THEN BEGIN copy SAY #3 COPY_TRANS FOO 0 END END\n"
             "EXTEND FOO 0 IF ~~ THEN EXIT END\n");
  RunResult r = run_korvo(dir.path, {"--out", "out", "edit.d"});
  EXPECT_EQ(r.status, 0);
  RunResult back = run_korvo(dir.path, {"--nocom", "--out", "out", "./out/FOO.DLG"});
  // The added state trigger goes in front of the old one on a line of its own. Each text
  // replacement keeps to its own kind: "Met" becomes "Seen" in triggers only, GLOBAL becomes
  // LOCALS in actions only. Case matters, since SetGlobal is left alone. The replaced state keeps
  // number 1, and a plain EXTEND adds at the end.
  EXPECT_EQ(lines_of(read_text(dir / "out" / "FOO.D")),
            lines_of("BEGIN ~FOO~\n\n"
                     "IF ~See(Player1)\nTrue()~ THEN BEGIN 0\n"
                     "  SAY #0\n"
                     "  IF ~~ THEN REPLY #1 DO ~SetGlobal(\"Met\",\"LOCALS\",1)~ EXIT\n"
                     "  IF ~Global(\"Seen\",\"GLOBAL\",1)~ THEN REPLY #3 JOURNAL #4 FLAGS 32 GOTO 1\n"
                     "  IF ~~ THEN EXIT\n"
                     "END\n\n"
                     "IF ~~ THEN BEGIN 1\n"
                     "  SAY #4\n"
                     "  IF ~~ THEN GOTO 0\n"
                     "END\n\n"
                     "IF ~True()~ THEN BEGIN 2\n"
                     "  SAY #99\n"
                     "END\n\n"
                     "IF ~~ THEN BEGIN 3\n"
                     "  SAY #3\n"
                     "  IF ~~ THEN REPLY #1 DO ~SetGlobal(\"Met\",\"GLOBAL\",1)~ EXIT\n"
                     "  IF ~Global(\"Met\",\"GLOBAL\",1)~ THEN REPLY #3 JOURNAL #4 FLAGS 32 GOTO 1\n"
                     "END\n"))
      << r.out << back.out;
}

TEST(Dialogue, StatesOfSeveralLinesAndStatesAddedFromAStateList) {
  ScratchDir dir;
  write_dialogue_game(dir.path);
  // Inside M's state list: a state of two lines, states appended to FOO,
  // and a CHAIN2 whose speakers alternate between FOO and M.
  write_text(dir / "m.d",
             "BEGIN M\n"
             "IF ~~ THEN BEGIN a SAY #0 = #1 IF ~~ THEN EXIT END\n"
             "APPENDI FOO IF ~~ THEN BEGIN extra SAY #2 IF ~~ THEN EXIT END END\n"
             "CHAIN2 FOO c2 #3 == #4 = #2 END M a\n"
             "IF ~~ THEN BEGIN b SAY #4 IF ~~ THEN GOTO a END\n");
  RunResult r = run_korvo(dir.path, {"m.d"});
  EXPECT_EQ(r.status, 0);
  // The second line of state a becomes a state right behind it, so b is state 2 and not 1. The
  // states the chain adds to M follow after the written ones, as 3 and 4.
  std::vector<DlgState> m(5);
  const int text[] = {0, 1, 4, 4, 2};
  // The value -1 marks the ending transition. State 0 leads to 1, which ends; b returns to 0; the
  // chain goes from 3 to 4 and then back to a.
  const int next[] = {1, -1, 0, 4, 0};
  for (int i = 0; i < 5; ++i) {
    m[i].text = text[i];
    m[i].transitions.push_back(next[i] < 0 ? DlgTrans() : DlgTrans().to("M", next[i]));
  }
  EXPECT_EQ(read_text(dir / "M.DLG"), make_dlg(m, {})) << r.out;
  // FOO was loaded with JUNK in its ending transition, but the saved file has no name there, so
  // the expected states are built without it.
  std::vector<DlgState> foo = foo_states(false);
  foo.push_back({2, -1, {DlgTrans()}});
  // In the chain, == changes the speaker and = keeps it. FOO therefore gets just the opening line
  // #3, as state 4 behind the appended one, and hands over to state 3 of M, where #4 and #2 are
  // said.
  foo.push_back({3, -1, {DlgTrans().to("M", 3)}});
  EXPECT_EQ(read_text(dir / "FOO.DLG"), make_dlg(foo, kFooTriggers));
}

TEST(Dialogue, ChainsAndInterjectionsSpreadOverSeveralDlgs) {
  ScratchDir dir;
  write_dialogue_game(dir.path);
  fs::create_directory(dir / "out");
  write_text(dir / "chain.d",
             "BEGIN ~CHA~\n"
             "IF ~~ THEN BEGIN 0 SAY #0 IF ~~ THEN EXIT END\n"
             "BEGIN ~CHB~\n"
             "CHAIN IF WEIGHT #2 ~True()~ THEN CHA lab #1 == CHB #2 EXIT\n"
             "INTERJECT FOO 0 Guard == CHA #3 == CHB #4 END FOO 1\n"
             "I_C_T FOO 1 Seen == CHA #0 END\n");
  RunResult r = run_korvo(dir.path, {"--out", "out", "chain.d"});
  EXPECT_EQ(r.status, 0);
  // All three results are given by path, so what is checked is the set of files this batch saved.
  RunResult back =
      run_korvo(dir.path, {"--nocom", "--out", "out", "./out/cha.dlg", "./out/chb.dlg", "./out/foo.dlg"});
  // The CHAIN adds state 1 to CHA, INTERJECT state 2 and I_C_T state 3. The weight of the chain's
  // trigger no longer shows, as it is the only state trigger in CHA and a single one is in order
  // by itself.
  EXPECT_EQ(read_text(dir / "out" / "CHA.D"),
            "BEGIN ~CHA~\n\n"
            "IF ~~ THEN BEGIN 0\n  SAY #0\n  IF ~~ THEN EXIT\nEND\n\n"
            "IF ~True()~ THEN BEGIN 1\n  SAY #1\n  IF ~~ THEN EXTERN ~CHB~ 0\nEND\n\n"
            "IF ~~ THEN BEGIN 2\n  SAY #3\n  IF ~~ THEN EXTERN ~CHB~ 1\nEND\n\n"
            // The choices FOO state 1 had before the batch.
            "IF ~~ THEN BEGIN 3\n  SAY #0\n  IF ~~ THEN EXTERN ~BAR~ 3\n  IF ~~ THEN REPLY #1 EXIT\nEND\n")
      << r.out << back.out;
  EXPECT_EQ(read_text(dir / "out" / "CHB.D"),
            "BEGIN ~CHB~\n\n"
            "IF ~~ THEN BEGIN 0\n  SAY #2\n  IF ~~ THEN EXIT\nEND\n\n"
            "IF ~~ THEN BEGIN 1\n  SAY #4\n  IF ~~ THEN EXTERN ~FOO~ 1\nEND\n");
  // An interjection becomes a new last transition of the FOO state. It is open while the variable
  // is 0 and sets it to 1 on the way out, so it is taken once. The way back differs: INTERJECT
  // returns to the state named after END.
  std::string foo = read_text(dir / "out" / "FOO.D");
  EXPECT_NE(foo.find("FLAGS 32 GOTO 1\n"
                     "  IF ~Global(\"Guard\",\"GLOBAL\",0)~ THEN DO ~SetGlobal(\"Guard\",\"GLOBAL\",1)~ "
                     "EXTERN ~CHA~ 2\n"
                     "END\n"),
            std::string::npos)
      << foo;
  // With I_C_T the state in CHA carries copies of FOO's own choices and no return address. The
  // copies leave out the interjection itself.
  EXPECT_NE(foo.find("  IF ~~ THEN REPLY #1 EXIT\n"
                     "  IF ~Global(\"Seen\",\"GLOBAL\",0)~ THEN DO ~SetGlobal(\"Seen\",\"GLOBAL\",1)~ EXTERN ~CHA~ 3\n"
                     "END\n"),
            std::string::npos)
      << foo;
}

TEST(Dialogue, DecompiledDlgCompilesBackToTheSameBytes) {
  ScratchDir dir;
  write_dialogue_game(dir.path);
  // The fixture in override is replaced by the one without JUNK, since the D text would lose that
  // name and the bytes could not match.
  write_text(dir / "override" / "FOO.DLG", foo_dlg(false));
  fs::create_directory(dir / "out");
  RunResult emitted = run_korvo(dir.path, {"foo.dlg", "bar.dlg"});
  ASSERT_EQ(emitted.status, 0);
  // The D files were written beside the game files and the new DLGs go to another folder, so they
  // cannot be mistaken for the originals. The invalid string 99 survives because the D text holds
  // its number, and the remark beside it is only a comment.
  RunResult compiled = run_korvo(dir.path, {"--out", "out", "FOO.D", "BAR.D"});
  EXPECT_EQ(compiled.status, 0);
  EXPECT_EQ(read_text(dir / "out" / "FOO.DLG"), foo_dlg(false)) << compiled.out;
  EXPECT_EQ(read_text(dir / "out" / "BAR.DLG"), bar_dlg());
  EXPECT_EQ(compiled.out.find("characters added"), std::string::npos);  // every string already known
}

TEST(Dialogue, TranslationsResolveAtParseTime) {
  ScratchDir dir;
  write_dialogue_game(dir.path);
  write_text(dir / "a.tra", "@1 = ~First~\n@2 = #3\n@5 = ~Old~\n@5 = ~Shared text~\n// end\n");
  write_text(dir / "b.tra", "@7 = ~Male~ [M1] ~Female~ [F1]\n");
  write_text(dir / "t.d",
             "BEGIN T\n"
             "IF ~~ THEN BEGIN 0 SAY @1\n"
             "  IF ~~ THEN REPLY @2 EXIT\n"
             "  IF ~~ THEN REPLY ~Shared text~ EXIT\n"
             "  IF ~~ THEN REPLY @5 JOURNAL @7 EXIT\n"
             "END\n");
  // Translations may be given as a plain argument or through --transin, and both sets are known
  // when t.d is parsed.
  RunResult r = run_korvo(dir.path, {"a.tra", "--transin", "b.tra", "t.d", "--tlkout", "out.tlk", "--ftlkout",
                                     "outf.tlk"});
  EXPECT_EQ(r.status, 0);
  // The count is of entries read, so the two values for @5 both count. The later one is used: @5
  // is "Shared text" and "Old" reaches no table.
  EXPECT_NE(r.out.find("[a.tra] has 4 translation strings\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[b.tra] has 1 translation strings\n"), std::string::npos);
  // @1 becomes string 5 and @2 is the existing 3. "Shared text" becomes 6, and @5 resolves to the
  // same text and so to the same number. @7 becomes 7.
  DlgState s{5, -1, {}};
  s.transitions.push_back(DlgTrans().with_reply(3));
  s.transitions.push_back(DlgTrans().with_reply(6));
  s.transitions.push_back(DlgTrans().with_reply(6).with_journal(7));
  EXPECT_EQ(read_text(dir / "T.DLG"), make_dlg({s}, {})) << r.out;
  std::vector<ts::TlkString> male = {tlk("Greetings.", "FOO01"), tlk("Farewell."), tlk("What do you want?"),
                                     tlk("Nothing."), tlk("Journal entry")};
  std::vector<ts::TlkString> female = male;
  female[1] = tlk("Farewell, lady.");
  // Texts without a female form are added to both tables alike. Only @7 has separate texts and
  // sounds, so it is added to each table on its own below.
  for (auto* table : {&male, &female}) {
    table->push_back(tlk("First"));
    table->push_back(tlk("Shared text"));
  }
  male.push_back(tlk("Male", "M1"));
  female.push_back(tlk("Female", "F1"));
  EXPECT_EQ(read_text(dir / "out.tlk"), ts::make_tlk(male));
  EXPECT_EQ(read_text(dir / "outf.tlk"), ts::make_tlk(female));
}

TEST(Dialogue, ForcedStringsReplaceEntriesOfBothTables) {
  ScratchDir dir;
  write_dialogue_game(dir.path);
  write_text(dir / "f.d",
             "BEGIN F\nIF ~~ THEN BEGIN 0 SAY !2 ~Changed~ ~Changed F~ [SND]\n  IF ~~ THEN REPLY !4 #0 EXIT\nEND\n");
  RunResult r = run_korvo(dir.path, {"f.d", "--tlkout", "out.tlk", "--ftlkout", "outf.tlk"});
  EXPECT_EQ(r.status, 0);
  // A forced string keeps the number written after the exclamation mark, so the DLG refers to 2
  // and 4 and the tables keep their five entries.
  DlgState s{2, -1, {}};
  s.transitions.push_back(DlgTrans().with_reply(4));
  EXPECT_EQ(read_text(dir / "F.DLG"), make_dlg({s}, {})) << r.out;
  // The sound stands after the female text and so belongs to that one; the male entry is left
  // without a sound. Forcing 4 with #0 copies entry 0, sound included, over entry 4.
  EXPECT_EQ(read_text(dir / "out.tlk"),
            ts::make_tlk({tlk("Greetings.", "FOO01"), tlk("Farewell."), tlk("Changed"), tlk("Nothing."),
                          tlk("Greetings.", "FOO01")}));
  EXPECT_EQ(read_text(dir / "outf.tlk"),
            ts::make_tlk({tlk("Greetings.", "FOO01"), tlk("Farewell, lady."), tlk("Changed F", "SND"),
                          tlk("Nothing."), tlk("Greetings.", "FOO01")}));
}

TEST(Dialogue, TextDelimitersAndCommentsOfTheDLanguage) {
  ScratchDir dir;
  write_dialogue_game(dir.path);
  // Each delimiter may hold the other one; a word of digits, dots and
  // hyphens is one word; the last line is a comment without a line break.
  write_text(dir / "x.d",
             "/* a /* nested */ comment */ BEGIN ~x~\n"
             "IF ~~ THEN BEGIN a-b#1.2 SAY ~a \"b\" c~ [SND1]\n"
             "  IF ~~ THEN REPLY \"x ~y~\" GOTO a-b#1.2\n"
             "  IF ~~ THEN REPLY #-1 EXIT\n"
             "END // the end");
  RunResult r = run_korvo(dir.path, {"x.d", "--tlkout", "out.tlk"});
  EXPECT_EQ(r.status, 0);
  // The two new texts become 5 and 6, and each keeps the other kind of delimiter as part of its
  // text. The label a-b#1.2 resolves to state 0, and #-1 is stored as it is, without being looked
  // up in the tables.
  DlgState s{5, -1, {}};
  s.transitions.push_back(DlgTrans().with_reply(6).to("X", 0));
  s.transitions.push_back(DlgTrans().with_reply(-1));
  EXPECT_EQ(read_text(dir / "X.DLG"), make_dlg({s}, {})) << r.out;
  EXPECT_EQ(read_text(dir / "out.tlk"),
            ts::make_tlk({tlk("Greetings.", "FOO01"), tlk("Farewell."), tlk("What do you want?"), tlk("Nothing."),
                          tlk("Journal entry"), tlk("a \"b\" c", "SND1"), tlk("x ~y~")}));
}

TEST(Dialogue, LabelProblemsAreReportedAndNothingIsSaved) {
  struct Case {
    const char* what;
    std::string d;
    std::vector<std::string> messages;
    std::string tra;  // loop.tra, when the case has one
  } cases[] = {
      {"external label of a DLG outside the batch",
       "BEGIN N\nIF ~~ THEN BEGIN 0 SAY #0 IF ~~ THEN EXTERN ~Y~ foo END\n",
       {"ERROR: Cannot resolve external symbolic label [foo] for DLG [Y]\n", "ERROR: Cannot postprocess N\n",
        "ERROR: problem processing D files: cannot resolve label\n"}, ""},
      {"unknown internal label",
       "BEGIN N\nIF ~~ THEN BEGIN a SAY #0 IF ~~ THEN GOTO nowhere END\nIF ~~ THEN BEGIN b SAY #1 END\n",
       {"ERROR: Cannot resolve internal symbolic label [nowhere] for DLG [N]\nKnown labels: a b\n",
        "ERROR: problem processing D files: "}, ""},
      {"label used twice",
       "BEGIN N\nIF ~~ THEN BEGIN a SAY #0 IF ~~ THEN GOTO a END\nIF ~~ THEN BEGIN a SAY #1 END\n",
       {"ERROR: internal label [a] appears 2 times in processed DLG [N]\n"}, ""},
      {"two BEGINs of one name",
       "BEGIN N\nIF ~~ THEN BEGIN 0 SAY #0 IF ~~ THEN EXIT END\nBEGIN ~n~\n",
       {"BEGIN N when N is already loaded/created\n(you should say BEGIN N exactly once and before APPEND N, etc.)\n",
        "ERROR: problem processing D files: invalid D file\n"}, ""},
      {"missing translation", "BEGIN N\nIF ~~ THEN BEGIN 0 SAY @5 IF ~~ THEN EXIT END\n",
       {"ERROR: No translation provided for @5\n"}, ""},
      // Read with the game loaded, a TRA value @2 is looked up at once, so a
      // loop cannot even be written down: the run ends with the first miss.
      {"translations that refer to each other", "BEGIN N\nIF ~~ THEN BEGIN 0 SAY @1 IF ~~ THEN EXIT END\n",
       {"ERROR: No translation provided for @2\n", "ERROR: parsing [loop.tra]: "}, "@1 = @2\n@2 = @1\n"},
      // FOO is read for the copy but not added to the batch, so its labels
      // are external ones.
      {"COPY_TRANS of an unknown label",
       "BEGIN N\nIF ~~ THEN BEGIN 0 SAY #0 COPY_TRANS FOO nolabel END\n",
       {"ERROR: Cannot resolve external symbolic label [nolabel] for DLG [FOO]\n",
        "ERROR: Cannot process COPY_TRANS\n"}, ""},
      {"negative position",
       "BEGIN N\nIF ~~ THEN BEGIN 0 SAY #0 IF ~~ THEN EXIT END\nEXTEND_TOP N 0 #-1 IF ~~ THEN EXIT END\n",
       {"ERROR: problem processing D files: EXTEND_TOP #position must be non-negative\n"}, ""},
      {"positioned EXTEND on a state without transitions",
       "BEGIN N\nIF ~~ THEN BEGIN 0 SAY #0 END\nEXTEND_TOP N 0 #1 IF ~~ THEN EXIT END\n", {"ERROR: "}, ""},
  };
  for (const Case& c : cases) {
    // good.d stands in every case as a file without faults that adds a string. It shows that one
    // bad conversation keeps the others, and the new string table, from being written.
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    write_dialogue_game(dir.path);
    write_text(dir / "bad.d", c.d);
    write_text(dir / "good.d", "BEGIN GOOD\nIF ~~ THEN BEGIN 0 SAY ~A new string~ IF ~~ THEN EXIT END\n");
    std::vector<std::string> args = {"bad.d", "good.d", "--tlkout", "out.tlk"};
    if (!c.tra.empty()) {
      write_text(dir / "loop.tra", c.tra);
      args.push_back("loop.tra");
    }
    // The limit turns a lookup that goes round in circles into a failed test instead of a hung
    // one.
    RunOptions o;
    o.timeout_seconds = 20;
    RunResult r = run_korvo(dir.path, args, o);
    EXPECT_EQ(r.status, 3) << r.out;
    for (const std::string& m : c.messages) EXPECT_NE(r.out.find(m), std::string::npos) << m << "\n" << r.out;
    // FOO.DLG is in the list because COPY_TRANS reads FOO from the game. Reading it for a copy
    // must not cause it to be saved.
    for (const char* name : {"N.DLG", "GOOD.DLG", "FOO.DLG", "out.tlk"}) EXPECT_FALSE(fs::exists(dir / name)) << name;
  }
}

TEST(Dialogue, LabelWarningsLetTheBatchGoOn) {
  ScratchDir dir;
  write_dialogue_game(dir.path);
  write_text(dir / "w.d",
             "BEGIN N\n"
             "IF ~~ THEN BEGIN 0 SAY #0\n"
             "  IF ~~ THEN GOTO 7\n"
             "  IF ~~ THEN EXTERN ~ELSEWHERE~ 12\n"
             "  IF ~~ THEN EXIT\n"
             "END\n"
             "EXTEND_TOP N 0 #7 IF ~~ THEN REPLY #1 EXIT END\n"
             "EXTEND_BOTTOM N 5 IF ~~ THEN EXIT END\n"
             "EXTEND_BOTTOM N 0 #9 IF ~~ THEN REPLY #2 EXIT END\n"
             "REPLACE N IF ~~ THEN BEGIN 9 SAY #2 END END\n");
  RunResult r = run_korvo(dir.path, {"w.d"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("WARNING: internal label [7] not found in processed DLG [N]\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("WARNING: EXTEND_TOP #position 7 out of range 0-3\n"), std::string::npos);
  EXPECT_NE(r.out.find("WARNING: EXTEND_BOTTOM state #5 out of range 0-1, SKIPPED\n"), std::string::npos);
  EXPECT_NE(r.out.find("WARNING: EXTEND_BOTTOM #position 9 out of range 0-4\n"), std::string::npos);
  EXPECT_NE(r.out.find("WARNING: REPLACE 9 out of range 0-1\n"), std::string::npos);
  // An EXTEND position that is too large is warned about but still used, as the largest one that
  // leaves a transition behind it. With three transitions 7 acts as 2, placing reply 1 before the
  // EXIT; with four, 9 acts as 3 from the end, placing reply 2 after the first. The EXTEND on
  // state 5 and the REPLACE of state 9 add nothing, and GOTO 7 is stored as written.
  DlgState s{0, -1, {}};
  s.transitions.push_back(DlgTrans().to("N", 7));
  s.transitions.push_back(DlgTrans().with_reply(2));
  s.transitions.push_back(DlgTrans().to("ELSEWHERE", 12));
  s.transitions.push_back(DlgTrans().with_reply(1));
  s.transitions.push_back(DlgTrans());
  EXPECT_EQ(read_text(dir / "N.DLG"), make_dlg({s}, {}));
}

TEST(Dialogue, SyntaxErrorsInDAndTraFilesGiveTheirPosition) {
  struct Case {
    const char* what;
    std::string file;
    std::string text;
    std::string report;
  } cases[] = {
      {"D: a transition without a target", "bad.d",
       "BEGIN N\nIF ~~ THEN BEGIN 0\n  SAY #0\n  IF ~~ THEN REPLY #1 END\n",
       "\n[bad.d] PARSE ERROR at line 4 column 23-25\nNear Text: END\n\t"},
      {"D: an invalid character", "bad.d", "BEGIN N\nIF ~~ THEN BEGIN 0 SAY #0 IF ~~ THEN EXIT END\n  $\n",
       "\n[bad.d] LEXER ERROR at line 3 "},
      {"D: an unterminated comment", "bad.d", "BEGIN N\n/* open /* nested */\n", "\n[bad.d] LEXER ERROR at line "},
      {"D: flags that are not a number", "bad.d", "BEGIN N x1\n", "\n[bad.d] PARSE ERROR at line 1 "},
      {"TRA: a missing equals sign", "bad.tra", "@1 = ~a~\n\n@2 ~b~\n", "\n[bad.tra] PARSE ERROR at line 3 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    write_dialogue_game(dir.path);
    write_text(dir / c.file, c.text);
    write_text(dir / "good.d", "BEGIN GOOD\nIF ~~ THEN BEGIN 0 SAY #0 IF ~~ THEN EXIT END\n");
    // good.d is given last and is therefore read before the bad file, but nothing is saved from
    // it.
    RunResult r = run_korvo(dir.path, {c.file, "good.d"});
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.out.find(c.report), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("ERROR: parsing [" + c.file + "]: "), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(dir / "N.DLG"));
    EXPECT_FALSE(fs::exists(dir / "GOOD.DLG"));
  }
}

TEST(Dialogue, BadTriggerTextIsAWarningAndKeptAsWritten) {
  ScratchDir dir;
  write_dialogue_game(dir.path);
  write_text(dir / "t.d",
             "BEGIN N\n"
             "IF ~~ THEN BEGIN 0 SAY #0\n"
             "  IF ~True( Nonsense(~ THEN DO ~SetGlobal(\"A\",\"GLOBAL\",1)~ EXIT\n"
             "END\n");
  RunResult r = run_korvo(dir.path, {"t.d"});
  EXPECT_EQ(r.status, 0);
  // The text within the tildes is parsed apart from the file, so the warning first names the place
  // in t.d where the text begins. The position in the second part is given on the same line of the
  // file.
  EXPECT_NE(r.out.find("\n[trigger list near line 3, column "), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(" of t.d] PARSE WARNING at line 3 "), std::string::npos);
  DlgState s{0, -1, {}};
  // The bad trigger is stored byte for byte and the good action beside it is not affected.
  s.transitions.push_back(DlgTrans().with_trigger("True( Nonsense(").with_action("SetGlobal(\"A\",\"GLOBAL\",1)"));
  EXPECT_EQ(read_text(dir / "N.DLG"), make_dlg({s}, {}));
}

TEST(Dialogue, DlgFieldsAreSigned32BitValues) {
  ScratchDir dir;
  write_dialogue_game(dir.path);
  DlgState s{-1, -1, {}};
  // As a signed value 0x80000005 is -2147483648 + 5 = -2147483643. Read as unsigned it would be
  // shown as 2147483653.
  s.transitions.push_back(DlgTrans().with_reply(static_cast<std::int32_t>(0x80000005u)).to("FOO", 0));
  write_text(dir / "override" / "NEG.DLG", make_dlg({s}, {}));
  // Numbers below zero must be seen as outside the string table as well and not be used as an
  // index, hence the invalid form for both.
  RunResult r = run_korvo(dir.path, {"--noheader", "--nofrom", "neg.dlg"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_text(dir / "NEG.D"),
            "BEGIN ~NEG~\n\nIF ~~ THEN BEGIN 0\n  SAY #-1 /* <Invalid Strref -1> */\n"
            "  IF ~~ THEN REPLY #-2147483643 /* <Invalid Strref -2147483643> */ EXTERN ~FOO~ 0\nEND\n")
      << r.out;
}

TEST(Dialogue, WithoutAGameTheHeaderShowsPlaceholders) {
  ScratchDir dir;
  DlgState s{0, -1, {}};
  s.transitions.push_back(DlgTrans());
  write_text(dir / "lone" / "LONE.DLG", make_dlg({s}, {}));
  // The argument is shown in upper case, folder included, while the file sits in the lower-case
  // folder. The D file goes into the working folder and not beside its input.
  RunResult r = run_korvo(dir.path, {"--nogame", "./lone/lone.dlg"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_text(dir / "LONE.D"),
            std::string("// creator  : korvo (version ") + KORVO_VERSION_STRING +
                ")\n// argument : ./LONE/LONE.DLG\n// game     :  -- NO GAME -- \n// source   : ./LONE/LONE.DLG\n"
                "// dialog   :  -- NO DIALOG.TLK -- \n// dialogF  :  -- NO DIALOGF.TLK -- \n\n"
                "BEGIN ~LONE~\n\nIF ~~ THEN BEGIN 0 // from:\n  SAY #0 /* <Invalid Strref 0> */\n"
                "  IF ~~ THEN EXIT\nEND\n")
      << r.out;
}

TEST(Dialogue, StringsOfStrappAndDFilesShareOneQueue) {
  ScratchDir dir;
  write_dialogue_game(dir.path);
  write_text(dir / "q.d", "BEGIN Q\nIF ~~ THEN BEGIN 0 SAY ~Queued~ IF ~~ THEN REPLY ~Later~ EXIT END\n");
  RunResult r = run_korvo(dir.path, {"--strapp", "Later", "q.d", "--tlkout", "out.tlk"});
  EXPECT_EQ(r.status, 0);
  // The string from --strapp is queued before the D file adds its own, so "Later" is 5 and
  // "Queued" 6. The reply in Q then finds the waiting "Later" and adds no second copy.
  DlgState s{6, -1, {}};
  s.transitions.push_back(DlgTrans().with_reply(5));
  EXPECT_EQ(read_text(dir / "Q.DLG"), make_dlg({s}, {})) << r.out;
  EXPECT_EQ(read_text(dir / "out.tlk"),
            ts::make_tlk({tlk("Greetings.", "FOO01"), tlk("Farewell."), tlk("What do you want?"), tlk("Nothing."),
                          tlk("Journal entry"), tlk("Later"), tlk("Queued")}));
}

TEST(Dialogue, DeeplyNestedInputEndsCleanly) {
  ScratchDir dir;
  write_dialogue_game(dir.path);
  // At this depth a lexer or parser that calls itself once per level could run out of stack, which
  // would end the process by a signal and not with a status.
  const int depth = 200000;
  std::string comment;
  for (int i = 0; i < depth; ++i) comment += "/*";
  for (int i = 0; i < depth; ++i) comment += "*/";
  write_text(dir / "deep.d", comment + "\nBEGIN DEEP\nIF ~~ THEN BEGIN 0 SAY #0 IF ~~ THEN EXIT END\n");
  // The first 2 * depth characters are exactly the opening marks, so this file is one comment that
  // is never closed.
  write_text(dir / "open.d", comment.substr(0, 2 * depth) + "\n");
  std::string parens = "IF ~True()~ THEN BEGIN 0 SAY #0 IF ~" + std::string(depth, '(') + "~ THEN EXIT END\n";
  write_text(dir / "nest.d", "BEGIN NEST\n" + parens);
  RunResult r = run_korvo(dir.path, {"deep.d", "nest.d"});
  EXPECT_EQ(r.status, 0);
  // The messages are cut to 2000 characters because the output may quote the input, which is
  // hundreds of thousands of characters long.
  EXPECT_TRUE(fs::exists(dir / "DEEP.DLG")) << r.out.substr(0, 2000);
  EXPECT_TRUE(fs::exists(dir / "NEST.DLG"));  // a bad trigger is only a warning
  RunResult open = run_korvo(dir.path, {"open.d"});
  EXPECT_EQ(open.status, 3);
  EXPECT_NE(open.out.find("\n\tunterminated comment\n"), std::string::npos) << open.out.substr(0, 2000);
}

TEST(Dialogue, OutputsThatCannotBeOpenedEndTheRun) {
  ScratchDir dir;
  write_dialogue_game(dir.path);
  // A missing folder would be made: a file in its place cannot be.
  write_text(dir / "nodir", "a file");
  RunResult d = run_korvo(dir.path, {"foo.dlg", "--dout", "./nodir/x.d"});
  EXPECT_EQ(d.status, 3);
  EXPECT_NE(d.out.find("ERROR: problem creating [./nodir/x.d] from [FOO]: "), std::string::npos) << d.out;

  write_text(dir / "n.d", "BEGIN N\nIF ~~ THEN BEGIN 0 SAY ~New~ IF ~~ THEN EXIT END\n");
  // The conversation has a new string waiting for out.tlk. The failure to save the DLG ends the
  // run before the table is written, so no table appears with strings that no saved DLG uses.
  RunResult dlg = run_korvo(dir.path, {"--out", "nodir", "n.d", "--tlkout", "out.tlk"});
  EXPECT_EQ(dlg.status, 3);
  EXPECT_NE(dlg.out.find("ERROR: problem saving [nodir/N.DLG]: "), std::string::npos) << dlg.out;
  EXPECT_FALSE(fs::exists(dir / "out.tlk"));
}

// Runs a batch on `threads` threads into the folder `out`, logging beside it:
// its status, its console and its log from the line after the header (which
// names the output) to the timings, with the output folder's name in the
// messages made OUT, so that runs into two folders compare.
std::string run_batch(const fs::path& dir, const std::string& threads, const std::string& out,
                      std::vector<std::string> args) {
  // The folder is made beforehand so that the run does not log its creation. That message ends the
  // name with a bracket and not a slash, so the replacement below would miss it and two runs would
  // differ.
  fs::create_directories(dir / out);
  // The log lies beside the folder and not in it, so the folder holds just the outputs when tests
  // count or compare its files.
  args.insert(args.begin(), {"--out", out, "--log", out + ".log"});
  RunOptions options;
  options.env["KORVO_THREADS"] = threads;
  RunResult r = run_korvo(dir, args, options);
  std::string log = read_text(dir / (out + ".log"));
  log = log.substr(0, log.find("Korvo Timings"));
  // If the log has no such line, find returns npos and substr throws, so a changed start of the
  // log shows up as a failed test and not as an empty comparison.
  log = log.substr(log.find("\n[./chitin.key]"));
  std::string all = std::to_string(r.status) + "\n" + r.out + log;
  // Only the name in front of a slash is replaced. The loop ends because OUT in capitals does not
  // match the lower-case names the tests use; an `out` that was itself part of OUT would keep it
  // running.
  for (std::size_t at; (at = all.find(out + "/")) != std::string::npos;) all.replace(at, out.size(), "OUT");
  return all;
}

// Many conversations are read, decompiled and compiled across the cores: the
// files, the console and the log (up to its timings) are those of a run on
// one thread, "// from:" lists and translation numbers included, down to a
// failure that ends the batch at its conversation.
TEST(Dialogue, ManyConversationsGiveTheSameFilesAndMessagesOnAnyNumberOfThreads) {
  ScratchDir dir;
  write_dialogue_game(dir.path);
  std::vector<std::string> dlgs = {"foo.dlg", "bar.dlg"}, ds;
  for (int i = 0; i < 40; ++i) {
    // Each leads into the next, into itself and into FOO; every seventh
    // is too small to be read and gives an empty conversation.
    const std::string name = "C" + std::to_string(i), next = "C" + std::to_string((i + 1) % 40);
    // All text numbers are taken modulo 5, so they stay within the five strings of the fixture and
    // the displayed texts vary from one conversation to the next.
    DlgState s0{i % 5, 0, {}};
    s0.transitions.push_back(DlgTrans().with_reply((i + 1) % 5).with_action(kSetMet).to(next, 1));
    s0.transitions.push_back(DlgTrans().with_trigger(kIfMet).to("FOO", i % 3));
    DlgState s1{(i + 2) % 5, -1, {}};
    s1.transitions.push_back(DlgTrans().to(name, 0));
    s1.transitions.push_back(DlgTrans().with_reply(4));
    // The short files are those of 3, 10, 17, 24, 31 and 38. With eight bytes they have a
    // signature but not the 52-byte header, so their warnings are spread through the batch and
    // have to come out in order.
    write_text(dir / "override" / (name + ".DLG"), i % 7 == 3 ? std::string("DLG V1.0") : make_dlg({s0, s1}, {"True()"}));
    dlgs.push_back(name + ".dlg");
    // These paths are the outputs of the first run below, so the runs that compile them have to
    // come after it. FOO and BAR are left out.
    ds.push_back("d1/" + name + ".D");
  }
  auto run_with = [&](const std::string& threads, const std::string& out, const std::vector<std::string>& args) {
    return run_batch(dir.path, threads, out, args);
  };
  auto same_files = [&](const std::string& a, const std::string& b) {
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator(dir / a)) {
      // The tests that block an output put a folder in its place, and such folders are not counted
      // as results.
      if (!entry.is_regular_file()) continue;
      ++count;
      EXPECT_EQ(read_text(entry.path()), read_text(dir / b / entry.path().filename())) << entry.path();
    }
    std::size_t other = 0;
    // The loop above sees just the names in `a`. Counting the files in `b` as well catches one
    // that exists only there.
    for (const auto& entry : fs::directory_iterator(dir / b)) other += entry.is_regular_file() ? 1 : 0;
    EXPECT_EQ(count, other);
    return count;
  };

  const std::string one = run_with("1", "d1", dlgs);
  EXPECT_NE(one.find("is not a valid DLG file (too small)"), std::string::npos) << one;
  EXPECT_EQ(run_with("8", "d8", dlgs), one);
  // The 42 files are the D files of C0 to C39, FOO and BAR. With --trans below each has a TRA file
  // too, which makes 84.
  EXPECT_EQ(same_files("d1", "d8"), 42u);
  std::vector<std::string> trans = dlgs;
  trans.insert(trans.begin(), "--trans");
  EXPECT_EQ(run_with("8", "t8", trans), run_with("1", "t1", trans));
  EXPECT_EQ(same_files("t1", "t8"), 84u);

  // Compiled back: every conversation encoded, then written in order.
  const std::string compiled = run_with("1", "c1", ds);
  EXPECT_NE(compiled.find("[C39.DLG] saved"), std::string::npos) << compiled;
  EXPECT_EQ(run_with("8", "c8", ds), compiled);
  EXPECT_EQ(same_files("c1", "c8"), 40u);

  // An output that cannot be opened ends the batch at its conversation:
  // the ones before it are written, none after it.
  for (const char* out : {"b1", "b8"}) fs::create_directories(dir / out / "C20.D");
  const std::string failed = run_with("1", "b1", dlgs);
  EXPECT_NE(failed.find("ERROR: problem creating [OUT/C20.D] from [C20]"), std::string::npos) << failed;
  EXPECT_EQ(run_with("8", "b8", dlgs), failed);
  EXPECT_EQ(same_files("b1", "b8"), 19u);  // the last given are handled first: C39 to C21
  for (const char* out : {"e1", "e8"}) fs::create_directories(dir / out / "C20.DLG");
  const std::string unsaved = run_with("1", "e1", ds);
  EXPECT_NE(unsaved.find("ERROR: problem saving [OUT/C20.DLG]"), std::string::npos) << unsaved;
  EXPECT_EQ(run_with("8", "e8", ds), unsaved);
  // The number of files is not fixed here. It is enough that some were saved before the failure
  // and that both runs saved the same ones.
  EXPECT_GT(same_files("e1", "e8"), 0u);
}

// D files are parsed across the cores, each apart, and joined in order: the
// "!chain_N" labels of SAY chains number on across the files (two files add
// chains to each conversation; a label of that form written in a file is the
// file's own), chains the compiler adds draw
// after them, and a translation into new text queues it when its file's turn
// comes; so the files, the table and the messages are those of one thread,
// down to a file that fails part way through the batch. The conversations'
// strings and labels are resolved across the cores too.
TEST(Dialogue, DFilesParsedOnManyThreadsJoinAsOnOne) {
  ScratchDir dir;
  write_dialogue_game(dir.path);
  write_text(dir / "t.tra", "@1 = ~Translated~\n@2 = #3\n");
  std::vector<std::string> ds = {"t.tra"};
  for (int i = 0; i < 30; ++i) {
    const std::string name = "N" + std::to_string(i), next = "N" + std::to_string((i + 1) % 30);
    // State a has three lines, or four when i is odd, and b and the appended x have two each. So
    // the number of generated labels differs between files, and a count that started anew in each
    // file would give other labels than one thread does.
    std::string d = "BEGIN ~" + name + "~\n"
                    "IF ~~ THEN BEGIN a SAY ~One " + name + "~ = ~Two~" + std::string(i % 2 == 1 ? " = #4" : "") + " = @" +
                    std::to_string(i % 5 == 0 ? 1 : 2) +
                    " IF ~~ THEN GOTO b END\n"
                    "IF ~~ THEN BEGIN b SAY ~Three~ = #1 IF ~~ THEN EXTERN ~" + next + "~ a END\n"
                    "APPEND ~" + next + "~ IF ~~ THEN BEGIN x SAY #4 = #0 IF ~~ THEN EXIT END END\n";
    // Files 2, 9, 16 and 23 use a label of the generated form themselves, and it leads to its own
    // state. It must not be renumbered or taken for one that a chain produced.
    if (i % 7 == 2) d += "APPEND ~" + name + "~ IF ~~ THEN BEGIN ~!chain_1~ SAY #2 = #3 IF ~~ THEN GOTO ~!chain_1~ END END\n";
    if (i % 5 == 4) d += "CHAIN ~" + name + "~ c ~Chained~ == ~" + next + "~ ~Answer~ = ~More~ EXIT\n";
    const std::string file = "d/" + name + ".d";
    write_text(dir / file, d);
    ds.push_back(file);
  }
  // Conversations of strrefs alone have their labels resolved on the
  // workers, a missing one warned about in its turn.
  for (int i = 0; i < 12; ++i) {
    // Every third of these, from M0 on, goes to state 7, which does not exist, and so gives a
    // warning. The others go to state 0. The links to N0 to N11 lead to a label in another
    // conversation of the batch.
    const std::string name = "M" + std::to_string(i), file = "d/" + name + ".d";
    write_text(dir / file, "BEGIN ~" + name + "~\nIF ~~ THEN BEGIN a SAY #1 = #2 IF ~~ THEN GOTO " +
                               std::to_string(i % 3 == 0 ? 7 : 0) + " IF ~~ THEN EXTERN ~N" + std::to_string(i) +
                               "~ b END\n");
    ds.push_back(file);
  }
  auto run_with = [&](const std::string& threads, const std::string& out, std::vector<std::string> args) {
    // The string table is written into the compared folder, so the order in which new strings were
    // queued is part of the comparison.
    args.insert(args.begin(), {"--tlkout", out + "/out.tlk"});
    std::string all = run_batch(dir.path, threads, out, args);
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(dir / out)) files.push_back(entry.path().filename().string());
    // A directory is listed in no fixed order, so the names are sorted before the contents are
    // joined. With the names in the text, a file that one run lacks shows as a difference as well.
    std::sort(files.begin(), files.end());
    for (const std::string& f : files) all += "\n== " + f + "\n" + read_text(dir / out / f);
    return all;
  };
  const std::string one = run_with("1", "o1", ds);
  EXPECT_NE(one.find("[N29.DLG] saved"), std::string::npos) << one.substr(0, 3000);
  EXPECT_NE(one.find("== out.tlk"), std::string::npos);
  EXPECT_NE(one.find("WARNING: internal label [7] not found in processed DLG [M3]"), std::string::npos);
  EXPECT_EQ(run_with("8", "o8", ds), one);

  // A file that cannot be parsed ends the batch in its turn (the files are
  // read last given first).
  write_text(dir / "d/N17.d", "BEGIN ~N17~\nIF ~~ THEN BEGIN a SAY\n");
  const std::string failed = run_with("1", "f1", ds);
  EXPECT_NE(failed.find("ERROR: parsing [d/N17.d]"), std::string::npos) << failed.substr(0, 3000);
  // N16 comes after N17 in reading order, so it must not be reported even if a worker had already
  // parsed it.
  EXPECT_EQ(failed.find("[d/N16.d] parsed"), std::string::npos) << failed.substr(0, 3000);
  EXPECT_EQ(run_with("8", "f8", ds), failed);
}

// Conversations are written on the workers as they are encoded and only
// committed once all of them are: one that cannot be encoded (its name
// sorts last) or a label that cannot be resolved in the last one leaves no
// file of the batch, on one thread as on eight.
TEST(Dialogue, ABatchThatFailsAtItsLastConversationLeavesNoFile) {
  ScratchDir dir;
  write_dialogue_game(dir.path);
  std::vector<std::string> ds;
  for (int i = 0; i < 24; ++i) {
    // The names start with G so that the ZZ conversations of the two cases sort behind all of
    // them.
    const std::string file = "d/G" + std::to_string(i) + ".d";
    write_text(dir / file, "BEGIN ~G" + std::to_string(i) + "~\nIF ~~ THEN BEGIN a SAY #1 IF ~~ THEN GOTO a END\n");
    ds.push_back(file);
  }
  struct Case {
    const char* what;
    std::string last;
    const char* message;
  } cases[] = {
      {"a name that cannot be a file", "BEGIN ~ZZ:X~\nIF ~~ THEN BEGIN a SAY #1 IF ~~ THEN EXIT END\n",
       "ERROR: problem saving [OUT/ZZ:X.DLG]: a conversation name may not"},
      {"an unknown label", "BEGIN ~ZZ~\nIF ~~ THEN BEGIN a SAY #1 IF ~~ THEN GOTO b END\n",
       "ERROR: Cannot resolve internal symbolic label [b] for DLG [ZZ]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_text(dir / "d/last.d", c.last);
    std::vector<std::string> args = ds;
    args.push_back("d/last.d");
    const std::string one = run_batch(dir.path, "1", "n1", args);
    // run_batch puts the exit status on the first line of its result, so these two characters are
    // the status 3.
    EXPECT_EQ(one.substr(0, 2), "3\n") << one;
    EXPECT_NE(one.find(c.message), std::string::npos) << one;
    EXPECT_EQ(run_batch(dir.path, "8", "n8", args), one);
    for (const char* out : {"n1", "n8"}) {
      EXPECT_TRUE(fs::is_empty(dir / out)) << out;
      // The next case uses the same two folders, and removing them keeps its check for empty
      // folders free of anything this case left.
      fs::remove_all(dir / out);
    }
  }
}

}  // namespace
}  // namespace korvo::e2e
