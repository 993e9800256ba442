// Packing and unpacking conversations. The layout: a byte of markers, the
// header's flags and size, the state count, every state's label, then each
// state (text, trigger, weight, transitions) and each transition (flags, the
// fields it has, its target). The bytes never leave the process, but they
// are read with checks all the same: a fault gives a failure, not a crash.

#include "dialogue/packed_dlg.h"

#include <cstdint>

#include "base/failure.h"

namespace korvo::dialogue {

namespace {

// Turns a conversation into one byte string and back. pack_dialogue drives a Writer that appends
// to a growing buffer, and unpack_dialogue drives a Reader that moves a position through the same
// bytes. Nothing in the stream names a field, so both sides must go through the fields in the same
// order, and a change to one needs the matching change in the other. The marker byte and the
// labels come early so that packed_has_copy_trans and packed_labels can answer without decoding
// the states.
constexpr unsigned char kHasCopyTrans = 1;

// The fields a transition has, one bit each.
constexpr unsigned kReply = 1, kJournal = 2, kTrigger = 4, kAction = 8, kWeight = 16;

// The kinds of strings and targets.
enum : unsigned char { kStrRef, kLocal, kTraRef };
enum : unsigned char { kEnd, kState, kLabel, kOwnLabel, kCopyTrans };

struct Writer {
  std::string out;

  void byte(unsigned value) { out.push_back(static_cast<char>(value)); }
  // Seven bits a byte, lowest first, with the high bit set while more follow: 300 becomes 0xAC
  // 0x02, and a value below 128 takes one byte.
  void number(std::uint64_t value) {
    while (value >= 0x80) {
      out.push_back(static_cast<char>((value & 0x7F) | 0x80));
      value >>= 7;
    }
    out.push_back(static_cast<char>(value));
  }
  // Signed values, small negative ones kept short.
  void integer(std::int32_t value) {
    // Widened to 64 bits so that the shift can't overflow for the lowest 32-bit value. The sign
    // ends up in the lowest bit: 0, -1, 1, -2 become 0, 1, 2, 3.
    const std::int64_t v = value;
    number(static_cast<std::uint64_t>((v << 1) ^ (v >> 63)));
  }
  void text(std::string_view s) {
    number(s.size());
    out.append(s);
  }
  void string(const DialogueString& s) {
    if (const StrRef* r = std::get_if<StrRef>(&s)) {
      byte(kStrRef);
      integer(r->value);
    } else if (const TraRef* t = std::get_if<TraRef>(&s)) {
      byte(kTraRef);
      integer(t->number);
    } else {
      const LocalString& l = std::get<LocalString>(s);
      byte(kLocal);
      text(l.male_text);
      text(l.male_sound);
      text(l.female_text);
      text(l.female_sound);
    }
  }
};

// Reads from a view it doesn't own, so the packed bytes must outlive it. `at` never passes the end
// of `in`: byte() and count() check before anything advances.
struct Reader {
  std::string_view in;
  std::size_t at = 0;

  [[noreturn]] static void damaged() { base::fail("a packed conversation is damaged"); }

  unsigned byte() {
    if (at >= in.size()) damaged();
    return static_cast<unsigned char>(in[at++]);
  }
  std::uint64_t number() {
    std::uint64_t value = 0;
    // Ten bytes at most (shifts 0 to 63). If the tenth still announces another, the loop ends and
    // the read fails.
    for (int shift = 0; shift < 64; shift += 7) {
      const unsigned b = byte();
      value |= static_cast<std::uint64_t>(b & 0x7F) << shift;
      if (!(b & 0x80)) return value;
    }
    damaged();
  }
  std::int32_t integer() {
    const std::uint64_t v = number();
    // Undoes Writer::integer: 5 is odd, so 2 is XORed with -1 and gives -3.
    return static_cast<std::int32_t>(static_cast<std::int64_t>(v >> 1) ^ -static_cast<std::int64_t>(v & 1));
  }
  std::size_t count() {
    const std::uint64_t n = number();
    // Checked before the caller resizes a vector or takes a substring, so a damaged count can't
    // ask for more items than there are bytes left.
    if (n > in.size() - at) damaged();  // every counted item takes a byte at least
    return static_cast<std::size_t>(n);
  }
  std::string_view text_view() {
    const std::size_t n = count();
    std::string_view s = in.substr(at, n);
    at += n;
    return s;
  }
  std::string text() { return std::string(text_view()); }
  DialogueString string() {
    switch (byte()) {
      case kStrRef: return StrRef{integer()};
      case kTraRef: return TraRef{integer()};
      case kLocal: {
        LocalString l;
        l.male_text = text();
        l.male_sound = text();
        l.female_text = text();
        l.female_sound = text();
        return l;
      }
      default: damaged();
    }
  }
  // The state count, after the markers and the header fields.
  std::size_t start(DialogueFile* dlg) {
    // The marker byte is passed over here; packed_has_copy_trans looks at it directly.
    byte();
    const std::int32_t flags = integer();
    const std::int32_t header_size = integer();
    // The two numbers are read even when `dlg` is null, because the position has to move past them
    // to reach the count.
    if (dlg) {
      dlg->flags = flags;
      dlg->header_size = header_size;
    }
    return count();
  }
};

}  // namespace

std::string pack_dialogue(const DialogueFile& dlg) {
  Writer w;
  bool copy_trans = false;
  for (const DialogueState& s : dlg.states) {
    for (const Transition& t : s.transitions) copy_trans |= std::holds_alternative<CopyTransRef>(t.target);
  }
  // Must stay the first byte, where packed_has_copy_trans expects it.
  w.byte(copy_trans ? kHasCopyTrans : 0);
  w.integer(dlg.flags);
  w.integer(dlg.header_size);
  w.number(dlg.states.size());
  for (const DialogueState& s : dlg.states) w.text(s.label);
  for (const DialogueState& s : dlg.states) {
    w.string(s.text);
    w.text(s.trigger);
    w.byte(s.weight ? kWeight : 0);
    if (s.weight) w.integer(*s.weight);
    w.number(s.transitions.size());
    for (const Transition& t : s.transitions) {
      w.integer(t.flags);
      // A bit tells a missing field from an empty one: an empty trigger sets its bit and is stored
      // as length 0, while a missing one stores nothing.
      w.byte((t.reply ? kReply : 0) | (t.journal ? kJournal : 0) | (t.trigger ? kTrigger : 0) |
             (t.action ? kAction : 0));
      if (t.reply) w.string(*t.reply);
      if (t.journal) w.string(*t.journal);
      if (t.trigger) w.text(*t.trigger);
      if (t.action) w.text(*t.action);
      std::visit(overloaded{
                     [&](const EndDialogue&) { w.byte(kEnd); },
                     [&](const StateRef& r) {
                       w.byte(kState);
                       w.text(r.dlg);
                       w.integer(r.state);
                     },
                     [&](const LabelRef& r) {
                       // Most targets are states of the conversation itself.
                       if (r.dlg == dlg.name) {
                         // The conversation's name is left out here and put back by
                         // unpack_dialogue from its `name` argument, so unpacking under another
                         // name would make these targets follow that name.
                         w.byte(kOwnLabel);
                       } else {
                         w.byte(kLabel);
                         w.text(r.dlg);
                       }
                       w.text(r.label);
                     },
                     [&](const CopyTransRef& r) {
                       w.byte(kCopyTrans);
                       w.text(r.dlg);
                       w.text(r.label);
                     },
                 },
                 t.target);
    }
  }
  w.out.shrink_to_fit();
  // A member of a local isn't moved on return by itself; without std::move the whole buffer would
  // be copied.
  return std::move(w.out);
}

DialogueFile unpack_dialogue(std::string name, std::string_view packed) {
  DialogueFile dlg;
  dlg.name = std::move(name);
  Reader r{packed};
  // All states are created first, since the labels of all of them come before the first state's
  // other fields.
  dlg.states.resize(r.start(&dlg));
  for (DialogueState& s : dlg.states) s.label = r.text();
  for (DialogueState& s : dlg.states) {
    s.text = r.string();
    s.trigger = r.text();
    if (r.byte() & kWeight) s.weight = r.integer();
    s.transitions.resize(r.count());
    for (Transition& t : s.transitions) {
      t.flags = r.integer();
      const unsigned fields = r.byte();
      if (fields & kReply) t.reply = r.string();
      if (fields & kJournal) t.journal = r.string();
      if (fields & kTrigger) t.trigger = r.text();
      if (fields & kAction) t.action = r.text();
      switch (r.byte()) {
        case kEnd: t.target = EndDialogue{}; break;
        case kState: {
          std::string target = r.text();
          t.target = StateRef{std::move(target), r.integer()};
          break;
        }
        case kOwnLabel: t.target = LabelRef{dlg.name, r.text()}; break;
        case kLabel: {
          std::string target = r.text();
          t.target = LabelRef{std::move(target), r.text()};
          break;
        }
        case kCopyTrans: {
          std::string target = r.text();
          t.target = CopyTransRef{std::move(target), r.text()};
          break;
        }
        default: Reader::damaged();
      }
    }
  }
  // Bytes left over mean that reading and packing disagreed somewhere, even though each single
  // read succeeded.
  if (r.at != packed.size()) Reader::damaged();
  return dlg;
}

// Stops after the last label, so damage further on goes unnoticed here.
std::vector<std::string> packed_labels(std::string_view packed) {
  Reader r{packed};
  std::vector<std::string> labels(r.start(nullptr));
  for (std::string& label : labels) label = r.text();
  return labels;
}

bool packed_has_copy_trans(std::string_view packed) {
  // Empty input gives false instead of a failure, and the test keeps packed[0] within range.
  return !packed.empty() && (static_cast<unsigned char>(packed[0]) & kHasCopyTrans);
}

}  // namespace korvo::dialogue
