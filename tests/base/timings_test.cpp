/*
 * Times labelled work and checks the tree it leaves behind, down to the printed report. Calling
 * time() inside the function given to an outer time() makes a child node, so the nesting of the
 * calls shapes the tree. That tree is shared state, which is why the tests reset it before they
 * time anything. A tally set with use_tally() collects the times under a root of its own.
 */
#include "base/timings.h"

#include <gtest/gtest.h>

#include "base/batch.h"

namespace korvo::base {
namespace {

// Burns processor time instead of sleeping, measured with the library's own processor clock;
// volatile keeps the additions from being optimised away.
void spin(double seconds) {
  double start = processor_seconds();
  volatile double x = 0;
  while (processor_seconds() - start < seconds) x = x + 1;
}

TEST(Stats, RepeatedLabelSharesOneNodeAndNests) {
  reset_timing_state();
  time("loading files", [] { spin(0.01); });
  int result = time("parsing .tp2 files", [] {
    time("loading files", [] {});
    return 7;
  });
  EXPECT_EQ(result, 7);
  time("loading files", [] { spin(0.01); });
  const TimingNode& root = timing_state().root;
  ASSERT_EQ(root.children.size(), 2u);
  // Most recently created first.
  EXPECT_EQ(root.children[0]->name, "parsing .tp2 files");
  EXPECT_EQ(root.children[1]->name, "loading files");
  // Both top-level runs of 0.01 s add up in one node; the nested call under the same label has a
  // node of its own.
  EXPECT_GE(root.children[1]->seconds, 0.02);
  ASSERT_EQ(root.children[0]->children.size(), 1u);
  EXPECT_EQ(root.children[0]->children[0]->name, "loading files");
}

// A batch started under a tally (an installer component's) leaves the
// tally in place for what follows, on one thread and on several.
TEST(Stats, ABatchUnderATallyGivesTheTallyBack) {
  for (unsigned threads : {1u, 4u}) {
    reset_timing_state();
    batch_settings().threads = threads;
    TimingTally outer;
    use_tally(&outer);
    run_batch(8, [](std::size_t) { time("item", [] {}); });
    EXPECT_EQ(current_tally(), &outer) << threads;
    time("after the batch", [] {});
    // Detaches the local tally before it goes out of scope.
    use_tally(nullptr);
    ASSERT_FALSE(outer.root.children.empty()) << threads;
    EXPECT_EQ(outer.root.children.front()->name, "after the batch") << threads;
  }
  reset_batch_settings();
}

TEST(Stats, ReportSortsByTimeAndIndents) {
  reset_timing_state();
  time("small", [] {});
  time("big", [] {
    spin(0.02);
    time("inner", [] {});
  });
  std::string report = timing_report("\n\t\tKorvo Timings\n");
  std::vector<std::string> lines;
  size_t start = std::string("\n\t\tKorvo Timings\n").size();
  ASSERT_EQ(report.substr(0, start), "\n\t\tKorvo Timings\n");
  for (size_t pos = start; pos < report.size();) {
    size_t end = report.find('\n', pos);
    lines.push_back(report.substr(pos, end - pos));
    pos = end + 1;
  }
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].substr(0, 40), std::string("TOTAL") + std::string(25, ' ') + std::string(10, ' '));
  EXPECT_EQ(lines[1].substr(0, 5), "  big");
  EXPECT_EQ(lines[2].substr(0, 9), "    inner");
  EXPECT_EQ(lines[3].substr(0, 7), "  small");
  // The label and its indent fill 30 columns, then the number is right-aligned: 11 blanks and the
  // 5 characters of 0.000 make 16.
  EXPECT_EQ(lines[3].substr(30), std::string(11, ' ') + "0.000 s");
}

}  // namespace
}  // namespace korvo::base
