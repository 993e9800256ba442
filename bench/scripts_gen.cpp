// Builds the script benchmark's inputs and measures its floor.
//
//   scripts_gen generate DIR [MB]  write a game (chitin.key without resources,
//                                  dialog.tlk) whose override holds full-size
//                                  IDS tables, and DIR/bench.baf of about MB
//                                  megabytes (default 5) using them
//   scripts_gen sources DIR SCRIPTS CONVERSATIONS STRINGS
//                                  the IDS tables into DIR/override/ and, for
//                                  a whole game's batches, SCRIPTS small BAF
//                                  files into DIR/bench/baf/ and
//                                  CONVERSATIONS D files (strings as strrefs
//                                  below STRINGS, as a decompiled game's
//                                  conversations show them) into DIR/bench/d/
//   scripts_gen floor FILE...      one plain pass over each file's bytes
//                                  (read whole, count line feeds and sum the
//                                  bytes); prints the best of 5 in seconds

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "test_support.h"

using namespace korvo::test_support;

namespace {

// Xorshift generator: three shift-and-xor steps update a 64-bit state that must never be zero,
// because zero maps to itself. The seed is a constant and nothing reseeds it, so a program built
// once repeats its output for the same arguments.
struct Random {
  std::uint64_t state = 0x2545F4914F6CDD1Dull;
  std::uint32_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    // The low 11 bits are dropped and the next 32 are kept.
    return static_cast<std::uint32_t>(state >> 11);
  }
  // The modulo needs n to be nonzero, so callers must not pass the size of an empty list.
  std::uint32_t below(std::uint32_t n) { return next() % n; }
};

struct Symbol {
  std::string name;
  std::string params;  // the declaration between the parentheses
};

// A parameter list and the argument texts that fit it.
struct Shape {
  const char* params;
  int kind;  // which argument generator to use
};

// Each row's kind equals its index. symbols() stores the index and tests for 6, the point row, by
// number, while call() goes from index to kind, so reordering rows means changing symbols() too.
constexpr Shape kShapes[] = {
    {"", 0},
    {"O:Object*", 1},
    {"O:Object*,I:Value*", 2},
    {"S:Name*,S:Area*,I:Value*", 3},
    {"O:Object*,I:Stat*Stats", 4},
    {"S:ResRef*,O:Object*", 5},
    {"P:Point*,I:Face*", 6},
    {"I:Value*,I:Time*GTimes", 7},
};

// object() relies on these positions: 2 to 6 are names it calls with an argument, 7 to 12 are
// Player1 to Player6. New names belong at the end.
std::vector<std::string> object_names() {
  std::vector<std::string> names = {"Nothing", "Myself", "LastSeenBy", "NearestEnemyOf",
                                    "LastTalkedToBy", "LastAttackerOf", "StrongestOf"};
  for (int i = 1; i <= 6; ++i) names.push_back("Player" + std::to_string(i));
  for (int i = 0; i < 60; ++i) names.push_back("ObjectFn" + std::to_string(i));
  return names;
}

// Numbers the names consecutively from base: with base 1, EA_0 gets 1 and EA_39 gets 40, which
// leaves 0 without a name.
std::string ids_file(const std::vector<std::string>& names, int base = 0) {
  std::string text = "IDS V1.0\n";
  for (std::size_t i = 0; i < names.size(); ++i)
    text += std::to_string(base + static_cast<int>(i)) + " " + names[i] + "\n";
  return text;
}

std::vector<std::string> numbered(const char* stem, int count) {
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) names.push_back(stem + std::to_string(i));
  return names;
}

struct Generator {
  // Every random choice draws from this one sequence, so adding, removing or moving a draw changes
  // all the text generated after it.
  Random rng;
  std::vector<Symbol> triggers, actions;
  // Parallel to the lists above: trigger_shape[i] is the kShapes index of triggers[i], and
  // likewise for actions.
  std::vector<int> trigger_shape, action_shape;
  std::vector<std::string> objects = object_names();
  // object() and arguments() repeat these counts as literals in their below() calls. Lowering a
  // count here without lowering it there would index past the end of the vector.
  std::vector<std::string> ea = numbered("EA_", 40), race = numbered("RACE_", 60),
                           klass = numbered("CLASS_", 80), stats = numbered("STAT_", 200),
                           gtimes = numbered("TIME_", 30);

  // Triggers have no point parameters (a trigger stores no point).
  void symbols(std::vector<Symbol>& list, std::vector<int>& shapes, const char* stem, int count,
               bool points) {
    for (int i = 0; i < count; ++i) {
      int shape = static_cast<int>(rng.below(sizeof kShapes / sizeof kShapes[0]));
      // Row 2 stands in for the point row, so triggers get an object and an integer about twice as
      // often as any other parameter list.
      if (!points && shape == 6) shape = 2;
      list.push_back({stem + std::to_string(i), kShapes[shape].params});
      shapes.push_back(shape);
    }
  }

  // Values follow list order: entry 399 becomes 0x418F in hex (0x4000 + 399) or plain 399 in
  // decimal.
  std::string table(const std::vector<Symbol>& list, bool hex) {
    std::string text = "IDS V1.0\n";
    char value[16];
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (hex) std::snprintf(value, sizeof value, "0x%04X", 0x4000 + static_cast<unsigned>(i));
      else std::snprintf(value, sizeof value, "%u", static_cast<unsigned>(i));
      text += std::string(value) + " " + list[i].name + "(" + list[i].params + ")\n";
    }
    return text;
  }

  // Picks evenly among six spellings: any listed name, a quoted name, a call on Myself, a
  // bracketed form with four fields, one with a single field, and a nested call.
  std::string object() {
    switch (rng.below(6)) {
      case 0: return objects[rng.below(static_cast<std::uint32_t>(objects.size()))];
      case 1: return "\"Creature" + std::to_string(rng.below(500)) + "\"";
      case 2: return objects[2 + rng.below(5)] + "(Myself)";
      case 3: return "[" + ea[rng.below(40)] + ".0." + race[rng.below(60)] + "." + klass[rng.below(80)] + "]";
      case 4: return "[" + ea[rng.below(40)] + "]";
      // A draw of 0 gives NearestEnemyOf(LastSeenBy(Player1)).
      default: return objects[3] + "(" + objects[2] + "(" + objects[7 + rng.below(6)] + "))";
    }
  }

  std::string arguments(int kind) {
    // Drawn before the switch, so even kinds that don't use the number consume one draw.
    std::string n = std::to_string(rng.below(1000));
    switch (kind) {
      case 0: return "";
      case 1: return object();
      case 2: return object() + "," + n;
      case 3: return "\"Var" + std::to_string(rng.below(3000)) + "\",\"" +
                     (rng.below(2) ? "GLOBAL" : "LOCALS") + "\"," + n;
      case 4: return object() + "," + stats[rng.below(200)];
      case 5: return "\"ITEM" + std::to_string(rng.below(900)) + "\"," + object();
      // The point's first coordinate is 0 to 999 and its second 0 to 3999, followed by a separate
      // integer from 0 to 15.
      case 6: return "[" + n + "." + std::to_string(rng.below(4000)) + "]," + std::to_string(rng.below(16));
      default: return n + "," + gtimes[rng.below(30)];
    }
  }

  // The list must already be filled by symbols(), since an empty one would make below() divide by
  // zero. The same index picks the name and its shape, which keeps the arguments in step with the
  // declaration in the IDS table.
  std::string call(const std::vector<Symbol>& list, const std::vector<int>& shapes) {
    std::uint32_t i = rng.below(static_cast<std::uint32_t>(list.size()));
    return list[i].name + "(" + arguments(kShapes[shapes[i]].kind) + ")";
  }

  // One conversation of a decompiled game: numbered states, strings as
  // strrefs, some states and transitions with triggers, actions, and
  // transitions into other conversations of the set.
  std::string conversation(const std::string& name, int conversations, std::uint32_t strings) {
    std::string text = "BEGIN ~" + name + "~\n";
    // Gives 5 to 40 states. The minimum of 5 matters to the EXTERN branch below, which targets
    // states 0 to 4 of another conversation without knowing its size.
    const std::uint32_t states = 5 + rng.below(36);
    // strings must be above zero, as the reference is drawn from 0 to strings - 1.
    auto strref = [&] { return "#" + std::to_string(rng.below(strings)); };
    for (std::uint32_t s = 0; s < states; ++s) {
      text += "\nIF ~";
      // The first state always has a trigger and later ones have one in about a third of cases;
      // the rest keep an empty IF ~~.
      if (s == 0 || rng.below(3) == 0) text += call(triggers, trigger_shape);
      text += "~ THEN BEGIN " + std::to_string(s) + "\n  SAY " + strref() + "\n";
      const std::uint32_t transitions = 1 + rng.below(4);
      for (std::uint32_t t = 0; t < transitions; ++t) {
        text += "  IF ~";
        if (rng.below(2) == 0) text += call(triggers, trigger_shape);
        text += "~ THEN";
        // Where a state offers several transitions each one gets a reply text; a lone transition
        // gets one half the time.
        if (transitions > 1 || rng.below(2) == 0) text += " REPLY " + strref();
        if (rng.below(3) == 0) text += " DO ~" + call(actions, action_shape) + "~";
        if (rng.below(20) == 0) text += " JOURNAL " + strref();
        switch (rng.below(6)) {
          case 0: text += " EXIT\n"; break;
          case 1: {
            char other[16];
            // Must match the file names sources() makes, so that the target is in the set. It may
            // be this same conversation.
            std::snprintf(other, sizeof other, "BD%05u", rng.below(static_cast<std::uint32_t>(conversations)));
            text += std::string(" EXTERN ~") + other + "~ " + std::to_string(rng.below(5)) + "\n";
            break;
          }
          // Draws 2 to 5 land here, about two thirds of transitions. The target is below states,
          // so it always exists, though it can be the current state.
          default: text += " GOTO " + std::to_string(rng.below(states)) + "\n";
        }
      }
      text += "END\n";
    }
    return text;
  }

  // Appends whole IF blocks until the size is reached, so the result overshoots by part of the
  // last block and never ends inside one. A size of zero gives empty text.
  std::string script(std::size_t bytes) {
    std::string text;
    text.reserve(bytes + 4096);
    while (text.size() < bytes) {
      text += "IF\n";
      std::uint32_t count = 1 + rng.below(4);
      for (std::uint32_t t = 0; t < count; ++t) {
        text += "  ";
        if (rng.below(4) == 0) text += "!";
        text += call(triggers, trigger_shape) + "\n";
      }
      text += "THEN\n";
      std::uint32_t responses = 1 + rng.below(2);
      for (std::uint32_t r = 0; r < responses; ++r) {
        // Weights split 100 evenly: one response gets #100, two get #50 each.
        text += "  RESPONSE #" + std::to_string(100 / responses) + "\n";
        std::uint32_t acts = 1 + rng.below(5);
        for (std::uint32_t a = 0; a < acts; ++a) {
          text += "    ";
          if (rng.below(8) == 0) text += "ActionOverride(Player1," + call(actions, action_shape) + ")\n";
          else text += call(actions, action_shape) + "\n";
        }
      }
      text += "END\n\n";
    }
    return text;
  }
};

void write(const std::string& path, const std::string& bytes) { write_bytes_file(path, bytes); }

// The IDS tables the generated scripts and conversations use.
void write_tables(Generator& g, const std::string& dir) {
  // Both lists must be filled before table() or call() reads them. Call write_tables() once per
  // Generator, as symbols() appends and a second run would repeat the names.
  g.symbols(g.triggers, g.trigger_shape, "Trigger", 400, false);
  g.symbols(g.actions, g.action_shape, "Action", 400, true);
  const std::string o = dir + "/override/";
  write(o + "TRIGGER.IDS", g.table(g.triggers, true));
  write(o + "ACTION.IDS", g.table(g.actions, false));
  write(o + "OBJECT.IDS", ids_file(g.objects));
  write(o + "EA.IDS", ids_file(g.ea, 1));
  // The GENERAL, SPECIFIC, GENDER and ALIGN names are not used in any generated text; object()
  // writes a literal 0 between the EA and RACE names.
  write(o + "GENERAL.IDS", ids_file(numbered("GENERAL_", 10), 1));
  write(o + "RACE.IDS", ids_file(g.race, 1));
  write(o + "CLASS.IDS", ids_file(g.klass, 1));
  write(o + "SPECIFIC.IDS", ids_file(numbered("SPECIFIC_", 10), 1));
  write(o + "GENDER.IDS", ids_file(numbered("GENDER_", 5), 1));
  write(o + "ALIGN.IDS", ids_file(numbered("ALIGN_", 20), 1));
  write(o + "STATS.IDS", ids_file(g.stats, 1));
  write(o + "GTIMES.IDS", ids_file(g.gtimes, 1));
}

int generate(const std::string& dir, double megabytes) {
  Generator g;
  write(dir + "/chitin.key", make_key({}, {}));
  write(dir + "/dialog.tlk", make_tlk(std::vector<std::string>{"a", "b", "c"}));
  write_tables(g, dir);
  // A megabyte is a million bytes here, so the default of 5 asks for at least 5,000,000.
  std::string baf = g.script(static_cast<std::size_t>(megabytes * 1000 * 1000));
  write(dir + "/bench.baf", baf);
  std::printf("bench.baf: %zu bytes; TRIGGER.IDS and ACTION.IDS: 400 entries each\n", baf.size());
  return 0;
}

// Unlike generate(), this writes no chitin.key or dialog.tlk. Scripts and conversations share one
// Generator, so changing the number of scripts also changes the text of every conversation.
int sources(const std::string& dir, int scripts, int conversations, std::uint32_t strings) {
  Generator g;
  write_tables(g, dir);
  std::uint64_t baf_bytes = 0, d_bytes = 0;
  char name[32];
  for (int i = 0; i < scripts; ++i) {
    std::snprintf(name, sizeof name, "BS%05d.baf", i);
    // The requested size is 300 to 5299 bytes, before script() completes its last block.
    std::string baf = g.script(300 + g.rng.below(5000));
    baf_bytes += baf.size();
    write(dir + "/bench/baf/" + name, baf);
  }
  for (int i = 0; i < conversations; ++i) {
    // Kept without an extension because conversation() also puts this name after BEGIN.
    std::snprintf(name, sizeof name, "BD%05d", i);
    std::string d = g.conversation(name, conversations, strings);
    d_bytes += d.size();
    write(dir + "/bench/d/" + name + ".d", d);
  }
  std::printf("scripts %d\nbaf_bytes %llu\nconversations %d\nd_bytes %llu\n", scripts,
              static_cast<unsigned long long>(baf_bytes), conversations, static_cast<unsigned long long>(d_bytes));
  return 0;
}

int floor_pass(int argc, char** argv) {
  double best = 1e9;
  std::uint64_t sink = 0;
  for (int run = 0; run < 5; ++run) {
    // The time covers opening, reading and summing all the files together, and the fastest of the
    // five runs is reported.
    auto start = std::chrono::steady_clock::now();
    for (int i = 2; i < argc; ++i) {
      std::FILE* in = std::fopen(argv[i], "rb");
      if (!in) return 2;
      std::fseek(in, 0, SEEK_END);
      std::string bytes(static_cast<std::size_t>(std::ftell(in)), '\0');
      std::fseek(in, 0, SEEK_SET);
      std::size_t got = std::fread(bytes.data(), 1, bytes.size(), in);
      std::fclose(in);
      // Trims the buffer to what was read, so a short read adds no padding bytes to the sums.
      bytes.resize(got);
      std::uint64_t lines = 0, sum = 0;
      // Unsigned, so bytes from 128 up add their full value even where plain char is signed.
      for (unsigned char c : bytes) {
        lines += c == '\n';
        sum += c;
      }
      sink += lines + sum;
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (seconds < best) best = seconds;
  }
  std::printf("%.6f\n", best);
  // The comparison is false for any ordinary sum, which makes the exit status 0.
  return sink == 0xFFFFFFFFFFFFFFFFull;  // keeps the pass from being optimised away
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  // A size that atof() cannot parse counts as 0 and yields an empty bench.baf.
  if (mode == "generate" && argc >= 3) return generate(argv[2], argc > 3 ? std::atof(argv[3]) : 5.0);
  if (mode == "sources" && argc == 6)
    return sources(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), static_cast<std::uint32_t>(std::atoi(argv[5])));
  if (mode == "floor" && argc >= 3) return floor_pass(argc, argv);
  std::fprintf(stderr,
               "usage: scripts_gen generate DIR [MB] | scripts_gen sources DIR SCRIPTS CONVERSATIONS STRINGS |"
               " scripts_gen floor FILE...\n");
  return 2;
}
