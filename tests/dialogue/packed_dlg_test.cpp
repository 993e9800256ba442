// Packed conversations: every field and every kind of string and target
// comes back as it went in, the labels and the COPY_TRANS marker are read
// without unpacking, and damaged bytes give a failure.

#include "dialogue/packed_dlg.h"

#include <gtest/gtest.h>

#include "base/failure.h"

namespace korvo::dialogue {
namespace {

DialogueFile every_field() {
  DialogueFile dlg;
  dlg.name = "SELF";
  dlg.flags = -7;
  dlg.header_size = 52;
  Transition plain = make_transition(EndDialogue{});
  Transition full = make_transition(LabelRef{"SELF", "b"});
  full.flags = 0x1C0;
  full.reply = LocalString{"male", "MSND", "female", ""};
  full.journal = TraRef{-3};
  full.trigger = "True()";
  full.action = "";  // present but empty differs from absent
  Transition other = make_transition(LabelRef{"OTHER", "x"});
  other.reply = StrRef{0x7FFFFFFF};
  Transition numbered = make_transition(StateRef{"OTHER", -1});
  numbered.journal = StrRef{-2147483647 - 1};
  Transition copy = make_transition(CopyTransRef{"THIRD", "7"});
  dlg.states.push_back(make_state(StrRef{5}, "a", {plain, full}));
  DialogueState second = make_state(LocalString{std::string("a\0b", 3), "", "", "S"}, "b", {other, numbered, copy});
  second.trigger = "Global(\"x\",\"GLOBAL\",1)";
  second.weight = -4;
  dlg.states.push_back(second);
  dlg.states.push_back(make_state(TraRef{12}, "", {}));
  return dlg;
}

TEST(PackedDlg, EveryFieldComesBackAndTheLabelsAreReadAlone) {
  struct Case {
    const char* what;
    DialogueFile dlg;
    bool copy_trans;
  } cases[] = {
      {"every field", every_field(), true},
      {"no states", DialogueFile{"EMPTY", {}, 0, 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string packed = pack_dialogue(c.dlg);
    EXPECT_EQ(unpack_dialogue(c.dlg.name, packed), c.dlg);
    EXPECT_EQ(packed_has_copy_trans(packed), c.copy_trans);
    std::vector<std::string> labels;
    for (const DialogueState& s : c.dlg.states) labels.push_back(s.label);
    EXPECT_EQ(packed_labels(packed), labels);
  }
  // A target in the conversation itself is packed without its name and
  // takes the name the conversation is unpacked under.
  DialogueFile renamed = unpack_dialogue("NEW", pack_dialogue(every_field()));
  EXPECT_EQ(std::get<LabelRef>(renamed.states[0].transitions[1].target).dlg, "NEW");
  EXPECT_EQ(std::get<LabelRef>(renamed.states[1].transitions[0].target).dlg, "OTHER");
}

TEST(PackedDlg, DamagedBytesGiveAFailure) {
  const std::string packed = pack_dialogue(every_field());
  for (std::size_t cut : {std::size_t{0}, std::size_t{3}, packed.size() / 2, packed.size() - 1}) {
    SCOPED_TRACE(cut);
    EXPECT_THROW(unpack_dialogue("SELF", packed.substr(0, cut)), base::Failure);
  }
  EXPECT_THROW(unpack_dialogue("SELF", packed + "x"), base::Failure);
  EXPECT_THROW(packed_labels(std::string("\0\0\0\xFF\x7F", 5)), base::Failure);
}

}  // namespace
}  // namespace korvo::dialogue
