// DLG reading and writing: the model read from hand-built files, the writer's
// layout and ordering, bad files, and the small helpers.

#include "base/backup.h"
#include "base/failure.h"
#include "base/output_file.h"
#include "base/state.h"
#include "dialogue/dlg.h"

#include <gtest/gtest.h>

#include <map>

#include "base/timings.h"
#include "dialogue/d_emitter.h"
#include "resources/game.h"
#include "test_support.h"

namespace korvo::dialogue {
namespace {

using test_support::get_u32;
using test_support::put_u32;
using test_support::patch_u32;

// A DLG image laid out the way other tools may write one: tables in header
// order, then the texts packed last-first with equal texts stored once, so
// that tests see the writer repack them.
struct RawState {
  std::uint32_t text = 0, first = 0, count = 0, trigger = 0xFFFFFFFF;
};
struct RawTransition {
  std::uint32_t flags = 0, reply = 0, journal = 0, trigger = 0, action = 0;
  std::string target;  // up to 8 bytes, NUL-padded
  std::uint32_t state = 0;
};
struct RawDlg {
  std::vector<RawState> states;
  std::vector<RawTransition> transitions;
  std::vector<std::string> state_triggers, transition_triggers, actions;
  std::uint32_t flags = 0;
  bool short_header = false;  // the first game's 48 bytes, without flags
};

std::string build(const RawDlg& d) {
  std::uint32_t st = d.short_header ? 48 : 52, tt = st + 16 * d.states.size();
  std::uint32_t stt = tt + 32 * d.transitions.size();
  std::uint32_t ttt = stt + 8 * d.state_triggers.size();
  std::uint32_t at = ttt + 8 * d.transition_triggers.size();
  std::uint32_t text_start = at + 8 * d.actions.size();
  std::vector<std::string> all;
  for (auto* list : {&d.state_triggers, &d.transition_triggers, &d.actions})
    for (const std::string& s : *list) all.push_back(s);
  std::string texts;
  std::map<std::string, std::uint32_t> where;
  for (auto it = all.rbegin(); it != all.rend(); ++it)
    if (!where.count(*it)) {
      where[*it] = text_start + texts.size();
      texts += *it;
    }
  std::string out = "DLG V1.0";
  for (std::uint32_t v : {std::uint32_t(d.states.size()), st, std::uint32_t(d.transitions.size()), tt, stt,
                          std::uint32_t(d.state_triggers.size()), ttt, std::uint32_t(d.transition_triggers.size()),
                          at, std::uint32_t(d.actions.size())})
    put_u32(out, v);
  if (!d.short_header) put_u32(out, d.flags);
  for (const RawState& s : d.states)
    for (std::uint32_t v : {s.text, s.first, s.count, s.trigger}) put_u32(out, v);
  for (const RawTransition& t : d.transitions) {
    for (std::uint32_t v : {t.flags, t.reply, t.journal, t.trigger, t.action}) put_u32(out, v);
    std::string name = t.target;
    name.resize(8, '\0');
    out += name;
    put_u32(out, t.state);
  }
  for (auto* list : {&d.state_triggers, &d.transition_triggers, &d.actions})
    for (const std::string& s : *list) {
      put_u32(out, where[s]);
      put_u32(out, s.size());
    }
  return out + texts;
}

struct Dlg : ::testing::Test {
  void SetUp() override {
    base::reset_base_state();
    base::reset_timing_state();
    reset_from_table();
    reset_emit_state();
  }
  void TearDown() override { SetUp(); }
};

// Two states: state 0 (trigger index 1) with a full transition and an
// ending one; state 1 (trigger index 0) whose transition goes to another DLG.
RawDlg sample() {
  RawDlg d;
  d.flags = 3;
  d.states = {{100, 0, 2, 1}, {101, 2, 1, 0}};
  d.state_triggers = {"True()", "Global(\"x\",\"LOCALS\",0)"};
  d.transition_triggers = {"See(Player1)"};
  d.actions = {"SetGlobal(\"x\",\"LOCALS\",1)"};
  d.transitions = {
      {0x1F | 0x40, 200, 201, 0, 0, "ignored", 9},  // all bits, ends: the name is ignored
      {0x0, 0, 0, 0, 0, std::string("foo\0bar", 7), 1},  // no text; the name is cut at the NUL
      {0x1 | 0x80000000u, 202, 0, 0, 0, "Other", 7},
  };
  return d;
}

TEST_F(Dlg, LoadBuildsTheModel) {
  testing::internal::CaptureStdout();
  DialogueFile f = load_dlg("MyDlg", build(sample()));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[MyDlg.DLG] loaded\n");
  EXPECT_EQ(f.name, "MYDLG");
  EXPECT_EQ(f.flags, 3);
  ASSERT_EQ(f.states.size(), 2u);

  const DialogueState& s0 = f.states[0];
  EXPECT_EQ(s0.text, DialogueString(StrRef{100}));
  EXPECT_EQ(s0.trigger, "Global(\"x\",\"LOCALS\",0)");
  EXPECT_EQ(s0.weight, 1);
  EXPECT_EQ(s0.label, "0");
  ASSERT_EQ(s0.transitions.size(), 2u);
  const Transition& t0 = s0.transitions[0];
  EXPECT_EQ(t0.flags, 0x40);
  EXPECT_EQ(t0.reply, DialogueString(StrRef{200}));
  EXPECT_EQ(t0.journal, DialogueString(StrRef{201}));
  EXPECT_EQ(t0.trigger, "See(Player1)");
  EXPECT_EQ(t0.action, "SetGlobal(\"x\",\"LOCALS\",1)");
  EXPECT_EQ(t0.target, TransitionTarget(EndDialogue{}));
  const Transition& t1 = s0.transitions[1];
  EXPECT_EQ(t1, make_transition(StateRef{"FOO", 1}));

  const DialogueState& s1 = f.states[1];
  EXPECT_EQ(s1.weight, 0);
  EXPECT_EQ(s1.label, "1");
  ASSERT_EQ(s1.transitions.size(), 1u);
  // Signed 32-bit flag words: the top bit is carried like any other.
  EXPECT_EQ(s1.transitions[0].flags, static_cast<std::int32_t>(0x80000000u));
  EXPECT_EQ(s1.transitions[0].target, TransitionTarget(StateRef{"OTHER", 7}));
}

TEST_F(Dlg, LoadRecordsWhereTransitionsLead) {
  RawDlg d = sample();
  load_dlg("mydlg", build(d));
  d.states = {{5, 1, 1, 0xFFFFFFFF}};  // one more reference to FOO 1, from another DLG
  load_dlg("second", build(d));
  std::vector<FromSource> sources = sources_of("FOO", 1);
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_EQ(sources[0].dlg, "SECOND");  // most recent first
  EXPECT_EQ(sources[1].dlg, "MYDLG");
  EXPECT_EQ(sources[1].state, 0);
  EXPECT_EQ(sources[1].transition, 1);
  EXPECT_EQ(sources_of("OTHER", 7).size(), 1u);
  EXPECT_TRUE(sources_of("IGNORED", 9).empty());  // ending transitions lead nowhere

  // With from-comments off nothing is recorded.
  reset_from_table();
  emit_state().settings.emit_from = false;
  load_dlg("mydlg", build(sample()));
  EXPECT_TRUE(from_table().entries.empty());
}

TEST_F(Dlg, SignedFieldsAndEmptyTriggers) {
  RawDlg d;
  d.states = {{0xFFFFFFFF, 0, 0, 0xFFFFFFFF}, {7, 0, 0, 0}};
  d.state_triggers = {""};  // an index pointing at an empty text gives no weight
  DialogueFile f = load_dlg("x", build(d));
  ASSERT_EQ(f.states.size(), 2u);
  EXPECT_EQ(f.states[0].text, DialogueString(StrRef{-1}));
  EXPECT_EQ(f.states[0].trigger, "");
  EXPECT_EQ(f.states[0].weight, std::nullopt);
  EXPECT_EQ(f.states[1].trigger, "");
  EXPECT_EQ(f.states[1].weight, std::nullopt);
  // ... and writing gives that state no trigger index at all.
  std::string out = marshal_dlg(f);
  EXPECT_EQ(get_u32(out, 28), 0u);
  EXPECT_EQ(get_u32(out, 52 + 16 + 12), 0xFFFFFFFFu);
  EXPECT_EQ(get_u32(out, 52), 0xFFFFFFFFu);
}

// Files that are not DLGs, or whose tables point outside the data, give an
// empty conversation; a bad state is reported with its number.
TEST_F(Dlg, BadFilesGiveAnEmptyConversation) {
  std::string good = build(sample());
  auto with = [&](std::size_t offset, std::uint32_t value) {
    std::string image = good;
    test_support::patch_u32(image, offset, value);
    return image;
  };
  struct Case {
    const char* what;
    std::string image;
    std::string output;  // the start of what is printed
  } cases[] = {
      {"wrong signature", "DLG V1.1" + good.substr(8), ""},
      {"shorter than a signature", "DLG", ""},
      {"too small", good.substr(0, 51), "WARNING: bad is not a valid DLG file (too small)"},
      {"state table outside", with(12, 0x7FFFFFF0), "ERROR: problem loading state 0: "},
      {"state count past the end", with(8, 1000), "ERROR: problem loading state "},
      {"transition index past the end", with(52 + 16 + 4, 0x7FFFFFFF), "ERROR: problem loading state 1: "},
      {"transition count past the end", with(52 + 8, 0x7FFFFFFF), "ERROR: problem loading state 0: "},
      {"state trigger index outside", with(52 + 12, 1000), "ERROR: problem loading state 0: "},
      {"second state's trigger outside", with(52 + 16 + 12, 1000), "ERROR: problem loading state 1: "},
      {"text length past the end", with(get_u32(good, 24) + 12, 100000),
       "ERROR: problem loading state 0: "},
      {"negative text length", with(get_u32(good, 24) + 12, 0xFFFFFFFE), "ERROR: problem loading state 0: "},
      {"action index outside", with(52 + 32 + 16, 5), "ERROR: problem loading state 0: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset_from_table();
    testing::internal::CaptureStdout();
    DialogueFile f = load_dlg("bad", c.image);
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed.substr(0, c.output.size()), c.output);
    EXPECT_NE(printed.find("[bad.DLG] loaded\n"), std::string::npos);
    EXPECT_EQ(f, (DialogueFile{"BAD", {}, 0}));
    EXPECT_TRUE(from_table().entries.empty());
    // A scan reports the same, and keeps no references either.
    FromEntries from;
    testing::internal::CaptureStdout();
    scan_dlg("bad", c.image, from);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), printed);
    EXPECT_TRUE(from.empty());
  }
}

// A batch scans every conversation for its references first, then reads
// each again as it writes it: the scan gives load_dlg's messages and
// references, the second read its conversation, silently.
TEST_F(Dlg, ScanThenReadGivesWhatOneLoadGives) {
  RawDlg d = sample();
  std::string image = build(d);
  FromEntries loaded, scanned;
  testing::internal::CaptureStdout();
  DialogueFile f = load_dlg("MyDlg", image, loaded);
  std::string printed = testing::internal::GetCapturedStdout();
  testing::internal::CaptureStdout();
  scan_dlg("MyDlg", image, scanned);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), printed);
  ASSERT_EQ(scanned.size(), loaded.size());
  for (std::size_t i = 0; i < loaded.size(); ++i) {
    EXPECT_EQ(scanned[i].first, loaded[i].first);
    EXPECT_EQ(scanned[i].second.dlg, loaded[i].second.dlg);
    EXPECT_EQ(scanned[i].second.state, loaded[i].second.state);
    EXPECT_EQ(scanned[i].second.transition, loaded[i].second.transition);
  }
  testing::internal::CaptureStdout();
  EXPECT_EQ(read_scanned_dlg("MyDlg", image), f);
  EXPECT_EQ(read_scanned_dlg("bad", "DLG V1.0"), (DialogueFile{"BAD", {}, 0}));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(from_table().entries.empty());

  // Recorded, the references come back most recent first, per target.
  record_from_sources(std::move(scanned));
  d.states = {{5, 1, 1, 0xFFFFFFFF}};
  scan_dlg("second", build(d), scanned);
  record_from_sources(std::move(scanned));
  std::vector<FromSource> sources = sources_of("FOO", 1);
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_EQ(sources[0].dlg, "SECOND");
  EXPECT_EQ(sources[1].dlg, "MYDLG");
  EXPECT_EQ(sources[1].transition, 1);
  EXPECT_EQ(sources_of("OTHER", 7).size(), 1u);
  EXPECT_TRUE(sources_of("OTHER", 6).empty());
  EXPECT_TRUE(sources_of("NONE", 1).empty());
}

// A small conversation covering every table; the layout is checked field by
// field.
// Every state's sources taken at once are those of one lookup per state:
// most recent first, states without any, targets before state 0 or past the
// last state and other conversations left out, also after more are added.
TEST_F(Dlg, SourcesOfEveryStateAtOnce) {
  auto ref = [](std::string target, std::int32_t state, std::string from, std::int32_t at, std::int32_t t) {
    return std::pair{std::pair{std::move(target), state}, FromSource{std::move(from), at, t}};
  };
  auto check = [](const std::string& dlg, std::size_t states) {
    StateSources all = sources_by_state(dlg, states);
    ASSERT_EQ(all.first.size(), states + 1);
    for (std::size_t s = 0; s < states; ++s) {
      std::vector<std::pair<std::string, std::int32_t>> got, one;
      for (std::size_t k = all.first[s]; k < all.first[s + 1]; ++k)
        got.emplace_back(all.sources[k].dlg, all.sources[k].state * 100 + all.sources[k].transition);
      for (const FromSource& f : sources_of(dlg, static_cast<std::int32_t>(s)))
        one.emplace_back(f.dlg, f.state * 100 + f.transition);
      EXPECT_EQ(got, one) << dlg << " state " << s;
    }
    EXPECT_EQ(all.first[states], all.sources.size());
  };
  record_from_sources({ref("FOO", 2, "FOO", 0, 0), ref("FOO", -1, "BAR", 1, 0), ref("BAR", 0, "FOO", 0, 1),
                       ref("FOO", 0, "BAR", 3, 2), ref("FOO", 2, "BAR", 4, 0), ref("FOO", 9, "FOO", 1, 0)});
  check("FOO", 4);
  check("BAR", 2);
  check("NONE", 3);
  EXPECT_EQ(sources_by_state("FOO", 4).sources.size(), 3u);
  record_from_sources({ref("FOO", 2, "BAZ", 0, 5), ref("FOO", 1, "BAZ", 1, 0)});
  check("FOO", 4);
  StateSources foo = sources_by_state("FOO", 3);
  ASSERT_EQ(foo.sources.size(), 5u);
  EXPECT_EQ(foo.sources[foo.first[2]].dlg, "BAZ");  // the last added first
}

TEST_F(Dlg, MarshalLaysOutEveryTable) {
  DialogueFile f;
  f.name = "FOO";
  f.flags = 1;
  Transition full = make_transition(StateRef{"LONGNAME99", 4});
  full.flags = 0x100;
  full.reply = StrRef{10};
  full.journal = StrRef{11};
  full.trigger = "A()";
  full.action = "B()  C()";
  Transition bare = make_transition(EndDialogue{});
  bare.action = "D()";
  f.states.push_back(make_state(StrRef{1}, "start", {full, bare}));
  f.states.push_back(make_state(StrRef{2}, "x", {}));
  f.states.back().trigger = "T2()";
  f.states.back().weight = 0;
  DlgCounts counts;
  std::string out = marshal_dlg(f, &counts);

  EXPECT_EQ(out.substr(0, 8), "DLG V1.0");
  std::uint32_t expected_header[] = {2, 52, 2, 52 + 32, 52 + 32 + 64, 1, 52 + 32 + 64 + 8, 1,
                                     52 + 32 + 64 + 16, 2, 1};
  for (std::size_t i = 0; i < 11; ++i) EXPECT_EQ(get_u32(out, 8 + 4 * i), expected_header[i]) << i;
  EXPECT_EQ(counts.states, 2);
  EXPECT_EQ(counts.transitions, 2);
  EXPECT_EQ(counts.state_triggers, 1);
  EXPECT_EQ(counts.transition_triggers, 1);
  EXPECT_EQ(counts.actions, 2);
  EXPECT_EQ(f.states[0].label, "0");  // labels become the state numbers
  EXPECT_EQ(f.states[1].label, "1");

  std::uint32_t states[] = {1, 0, 2, 0xFFFFFFFF, 2, 2, 0, 0};
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(get_u32(out, 52 + 4 * i), states[i]) << i;
  std::size_t t = 84;
  EXPECT_EQ(get_u32(out, t), 0x100u | 1 | 2 | 4 | 16);
  EXPECT_EQ(get_u32(out, t + 4), 10u);
  EXPECT_EQ(get_u32(out, t + 8), 11u);
  EXPECT_EQ(get_u32(out, t + 12), 0u);
  EXPECT_EQ(get_u32(out, t + 16), 0u);
  EXPECT_EQ(out.substr(t + 20, 8), "LONGNAME");
  EXPECT_EQ(get_u32(out, t + 28), 4u);
  t += 32;
  EXPECT_EQ(get_u32(out, t), 4u | 8);
  EXPECT_EQ(get_u32(out, t + 16), 1u);                   // the second action
  EXPECT_EQ(out.substr(t + 20, 12), std::string(12, '\0'));  // an ending target

  // Text area: state triggers, then each transition's trigger and action.
  std::size_t text_start = 52 + 32 + 64 + 8 + 8 + 16;
  EXPECT_EQ(out.substr(text_start), "T2()A()B()\r\nC()D()");
  auto entry = [&](std::size_t table, std::size_t i) {
    std::uint32_t off = get_u32(out, table + 8 * i), len = get_u32(out, table + 8 * i + 4);
    return out.substr(off, len);
  };
  EXPECT_EQ(entry(get_u32(out, 24), 0), "T2()");
  EXPECT_EQ(entry(get_u32(out, 32), 0), "A()");
  EXPECT_EQ(entry(get_u32(out, 40), 0), "B()\r\nC()");
  EXPECT_EQ(entry(get_u32(out, 40), 1), "D()");
}

TEST_F(Dlg, EmptyConversationIsJustTheHeader) {
  DialogueFile f{"E", {}, 0};
  std::string out = marshal_dlg(f);
  ASSERT_EQ(out.size(), 52u);
  for (std::size_t off : {12, 20, 24, 32, 40}) EXPECT_EQ(get_u32(out, off), 52u) << off;
}

// State-trigger indexes follow the weights; states without a weight are
// placed against the others by their number, untriggered states get none.
TEST_F(Dlg, StateTriggersOrderedByWeight) {
  struct Case {
    std::vector<std::pair<std::string, std::optional<std::int32_t>>> states;  // trigger, weight
    std::vector<std::uint32_t> indexes;
  } cases[] = {
      {{{"A()", 5}, {"B()", 2}, {"C()", std::nullopt}}, {1, 0, 2}},
      {{{"A()", 3}, {"", 1}, {"B()", 1}, {"C()", 2}}, {2, 0xFFFFFFFF, 0, 1}},
      {{{"A()", std::nullopt}, {"B()", std::nullopt}}, {0, 1}},
      {{{"A()", 7}, {"B()", 7}, {"C()", 1}}, {1, 2, 0}},  // equal weights keep state order
  };
  for (const Case& c : cases) {
    DialogueFile f{"W", {}, 0};
    for (const auto& [trigger, weight] : c.states) {
      f.states.push_back(make_state(StrRef{0}, "", {}));
      f.states.back().trigger = trigger;
      f.states.back().weight = weight;
    }
    std::string out = marshal_dlg(f);
    for (std::size_t i = 0; i < c.indexes.size(); ++i) EXPECT_EQ(get_u32(out, 52 + 16 * i + 12), c.indexes[i]) << i;
    // The table itself lists the texts in index order.
    std::uint32_t table = get_u32(out, 24);
    for (std::size_t i = 0; i < c.indexes.size(); ++i) {
      if (c.indexes[i] == 0xFFFFFFFF) continue;
      std::uint32_t off = get_u32(out, table + 8 * c.indexes[i]);
      EXPECT_EQ(out.substr(off, get_u32(out, table + 8 * c.indexes[i] + 4)), c.states[i].first);
    }
  }
}

// Reading a file and writing it back keeps every table; only the text area
// is repacked and the indexes renumbered in writing order.
// The first game's header has no flags: its state table starts at 48, and
// the first state's text must not be taken for flags. Each file is written
// back with the header it came with; a new one takes its game's.
TEST_F(Dlg, ShortHeadersAreReadByTheStateTableAndKept) {
  RawDlg d = sample();
  d.short_header = true;
  const std::string image = build(d);
  DialogueFile f = load_dlg("BG1DLG", image);
  EXPECT_EQ(f.flags, 0);
  EXPECT_EQ(f.header_size, 48);
  ASSERT_EQ(f.states.size(), 2u);
  EXPECT_EQ(strref_of(f.states[0].text), 100);
  const std::string written = marshal_dlg(f);
  EXPECT_EQ(get_u32(written, 12), 48u);
  EXPECT_EQ(load_dlg("BG1DLG", written), f);

  DialogueFile fresh = f;
  fresh.header_size = 0;
  EXPECT_EQ(get_u32(marshal_dlg(fresh), 12), 52u);  // a bg2 run
  resources::load_settings().forced_variant = resources::GameVariant::bg1;
  EXPECT_EQ(get_u32(marshal_dlg(fresh), 12), 48u);
  resources::reset_load_settings();

  DialogueFile long_header = load_dlg("BG2DLG", build(sample()));
  EXPECT_EQ(long_header.header_size, 52);
  EXPECT_EQ(long_header.flags, 3);
  EXPECT_EQ(get_u32(marshal_dlg(long_header), 12), 52u);

  // Only a table at 48 marks the short header: an empty conversation whose
  // tables are all at 0 keeps the flags of its 52 bytes.
  std::string empty = "DLG V1.0";
  for (int field = 0; field < 10; ++field) put_u32(empty, 0);
  put_u32(empty, 1);
  DialogueFile no_states = load_dlg("EMPTY", empty);
  EXPECT_EQ(no_states.header_size, 52);
  EXPECT_EQ(no_states.flags, 1);
  // A first-game file that stores its transitions first, at 48.
  RawDlg moved = sample();
  moved.short_header = true;
  std::string image2 = build(moved);
  const std::uint32_t states_at = get_u32(image2, 12), trans_at = get_u32(image2, 20);
  const std::size_t state_bytes = trans_at - states_at, trans_bytes = get_u32(image2, 16) * 32u;
  std::string swapped = image2.substr(0, 48) + image2.substr(trans_at, trans_bytes) +
                        image2.substr(states_at, state_bytes) + image2.substr(trans_at + trans_bytes);
  patch_u32(swapped, 20, 48);
  patch_u32(swapped, 12, static_cast<std::uint32_t>(48 + trans_bytes));
  DialogueFile moved_file = load_dlg("BG1DLG", swapped);
  EXPECT_EQ(moved_file.header_size, 48);
  EXPECT_EQ(moved_file.flags, 0);
  EXPECT_EQ(moved_file.states, f.states);
}

TEST_F(Dlg, ReadWriteRoundTrip) {
  RawDlg d = sample();
  d.actions.push_back("Shared()");
  d.transition_triggers.push_back("Shared()");  // stored once in the source file
  d.transitions[2].flags |= 2 | 4;
  d.transitions[2].trigger = 1;
  d.transitions[2].action = 1;
  std::string original = build(d);
  DialogueFile f = load_dlg("MYDLG", original);
  std::string written = marshal_dlg(f);
  DialogueFile again = load_dlg("MYDLG", written);
  EXPECT_EQ(again, f);
  EXPECT_EQ(marshal_dlg(again), written);

  // Same header counts and table positions as the source, which had no
  // unused entries.
  for (std::size_t off = 8; off <= 48; off += 4) EXPECT_EQ(get_u32(written, off), get_u32(original, off)) << off;
  // Bit 3 with a name writes 12 zero bytes; high bits survive; low bits
  // are recomputed.
  EXPECT_EQ(get_u32(written, 84), 0x1Fu | 0x40);
  EXPECT_EQ(written.substr(84 + 20, 12), std::string(12, '\0'));
  EXPECT_EQ(get_u32(written, 84 + 64), 0x80000000u | 1 | 2 | 4);
  // The shared text is now written twice, state triggers first.
  std::size_t text_start = get_u32(written, 40) + 8 * 2;
  EXPECT_EQ(written.substr(text_start),
            std::string("True()Global(\"x\",\"LOCALS\",0)") + "See(Player1)SetGlobal(\"x\",\"LOCALS\",1)" +
                "Shared()Shared()");
}

TEST_F(Dlg, SaveWritesCommitsAndLogs) {
  test_support::TempDir dir;
  DialogueFile f = load_dlg("foo", build(sample()));
  base::OutputFile out = base::open_for_writing(dir.file("FOO.DLG"), true);
  testing::internal::CaptureStdout();
  save_dlg(f, out);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[FOO.DLG] saved\t2 states, 3 trans, 2 strig, 1 ttrig, 1 actions\n");
  EXPECT_EQ(test_support::read_bytes_file(dir.file("FOO.DLG")), marshal_dlg(f));
}

TEST_F(Dlg, UnresolvedModelsCannotBeWritten) {
  struct Case {
    const char* message;
    DialogueState state;
  } cases[] = {
      {"tlk_ify: ls", make_state(LocalString{"hi", "", "hi", ""}, "a", {})},
      {"tlk_ify: ts", make_state(TraRef{3}, "a", {})},
      {"emit_dlg symbolic transition", make_chain_state(StrRef{1}, "a", "FOO", "b")},
      {"unresolved COPY_TRANS", make_state(StrRef{1}, "a", {make_transition(CopyTransRef{"FOO", "b"})})},
      {"tlk_ify: ls", make_state(StrRef{1}, "a", {make_transition(EndDialogue{})})},
  };
  cases[4].state.transitions[0].journal = LocalString{"j", "", "j", ""};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    DialogueFile f{"F", {c.state}, 0};
    try {
      marshal_dlg(f);
      ADD_FAILURE() << "no failure";
    } catch (const base::Failure& e) {
      EXPECT_EQ(e.text, c.message);
    }
  }
}

TEST_F(Dlg, BuildersAndStrrefs) {
  DialogueState chain = make_chain_state(StrRef{4}, "first", "BAR", "next");
  EXPECT_EQ(chain.trigger, "");
  EXPECT_EQ(chain.weight, std::nullopt);
  EXPECT_EQ(chain.label, "first");
  ASSERT_EQ(chain.transitions.size(), 1u);
  EXPECT_EQ(chain.transitions[0], make_transition(LabelRef{"BAR", "next"}));

  Transition t = make_transition(EndDialogue{});
  t.action = "A()";
  Transition copy = copy_transition(t);
  copy.action = "B()";
  EXPECT_EQ(t.action, "A()");

  EXPECT_EQ(strref_of(StrRef{-1}), -1);
}

TEST(DlgText, LineBreakNormalisation) {
  struct Case {
    const char* in;
    const char* file;
    const char* d;
  } cases[] = {
      {"A()  B()", "A()\r\nB()", "A()\nB()"},
      {"A()\r\n\r\n\t B()\n", "A()\r\nB()\r\n", "A()\nB()\n"},
      {"A()", "A()", "A()"},           // a parenthesis at the very end stays alone
      {"A( )x", "A( )x", "A( )x"},     // only white space after ")" counts
      {"Say(\"a) b\")", "Say(\"a)\r\nb\")", "Say(\"a)\nb\")"},  // inside quotes too
      {"", "", ""},
      {"))  )", "))\r\n)", "))\n)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalize_for_file(c.in), c.file);
    EXPECT_EQ(normalize_for_d(c.in), c.d);
  }
}

}  // namespace
}  // namespace korvo::dialogue
