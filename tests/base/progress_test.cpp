// The progress line: drawn only when asked for, taken off the screen before
// other console text, one summary per finished outer job.

#include "base/progress.h"

#include <gtest/gtest.h>

#include "base/messages.h"
#include "base/state.h"
#include "test_support.h"

namespace korvo::base {
namespace {

// The progress state is global, so the fixture points it at a temporary stream and sets both
// delays to zero. What gets drawn then depends on the calls a test makes and not on the clock.
class Progress : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_base_state();
    ProgressState& s = progress_state();
    s.stream = stream_;
    s.first_draw_after = std::chrono::milliseconds(0);
    s.redraw_every = std::chrono::milliseconds(0);
  }
  void TearDown() override {
    // Reset while the stream is still open: the progress state holds the same pointer, and the
    // next line but one closes it.
    reset_base_state();
    std::fclose(stream_);
  }
  // Returns the whole output since SetUp, not just what is new, because it rewinds before reading.
  // Reading on to the end of the file leaves the position there, so the next draw appends, and C
  // allows the switch back to writing.
  std::string written() {
    std::fflush(stream_);
    std::rewind(stream_);
    std::string out;
    for (int c; (c = std::fgetc(stream_)) != EOF;) out += static_cast<char>(c);
    return out;
  }
  static std::string summary(const ProgressFigures& f) {
    return std::to_string(f.done) + " done, " + std::to_string(f.failed) + " failed, " + size_text(f.bytes);
  }
  std::FILE* stream_ = test_support::temporary_stream();
};

TEST_F(Progress, WithoutATerminalOnlyTheSummaryIsWritten) {
  progress_state().draw = false;
  {
    ProgressJob job("copying", 3);
    progress_step(1500);
    progress_step_failed();
    progress_step(500);
    finish_progress(job, summary);
  }
  // The failed step counts as done too: two plain steps and one failed make 3, and 1500 + 500
  // bytes make 2.0 kB.
  EXPECT_EQ(written(), "3 done, 1 failed, 2.0 kB\n");
  {
    ProgressJob job("one item", 1);
    progress_step();
    finish_progress(job, summary);  // too short a job for a summary
  }
  {
    ProgressJob job("failing");
    progress_step();
    progress_step();
  }  // ends without finish: it failed, nothing to sum up
  EXPECT_EQ(written(), "3 done, 1 failed, 2.0 kB\n");
}

TEST_F(Progress, TheLineRewritesItselfAndMakesRoomForOtherText) {
  ProgressState& s = progress_state();
  s.draw = true;
  s.stdout_shares = true;
  ProgressJob job("extracting", 4);
  progress_step(10);
  const std::string first = written();
  ASSERT_EQ(first.rfind("\rextracting 1/4 (25%), 10 B", 0), 0u) << first;
  EXPECT_EQ(first.find('\n'), std::string::npos);
  // Text for standard output first takes the line away with blanks.
  testing::internal::CaptureStdout();
  log_and_print("[out/X.ITM] 10 bytes\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[out/X.ITM] 10 bytes\n");
  // Leaves out the leading carriage return, which takes no column; one blank per visible character
  // then wipes the line.
  const std::size_t width = first.size() - 1;
  EXPECT_EQ(written(), first + "\r" + std::string(width, ' ') + "\r");
  progress_step(10);
  EXPECT_NE(written().find("\rextracting 2/4 (50%), 20 B"), std::string::npos);
  progress_step(10);
  progress_step(10);
  // Read before finishing, which sets it back to 0; it is the number of blanks the cleaning needs.
  const std::size_t last = s.shown;
  finish_progress(job, summary);
  // The summary starts on a cleaned line and ends the job's output.
  const std::string tail = "\r" + std::string(last, ' ') + "\r" + "4 done, 0 failed, 40 B\n";
  const std::string all = written();
  ASSERT_GE(all.size(), tail.size());
  EXPECT_EQ(all.substr(all.size() - tail.size()), tail);
  EXPECT_EQ(s.shown, 0u);
}

TEST_F(Progress, LinesStayShortAndTheFirstWaitsForALongJob) {
  ProgressState& s = progress_state();
  s.draw = true;
  s.width = 20;
  {
    ProgressJob job("a label far longer than the line may be", 2);
    progress_step();
    EXPECT_EQ(written(), "\ra label far longer t");
  }
  s.first_draw_after = std::chrono::hours(1);
  std::string before = written();
  ProgressJob job("quick", 2);
  progress_step();
  progress_step();
  EXPECT_EQ(written(), before);  // never drawn: nothing to take away either
}

TEST_F(Progress, AnInnerJobShowsNothingOfItsOwn) {
  progress_state().draw = false;
  {
    ProgressJob outer("installing");
    progress_step(1);
    {
      ProgressJob inner("compiling", 5);
      for (int i = 0; i < 5; ++i) progress_step(100);
      finish_progress(inner, summary);
    }
    progress_step(1);
    finish_progress(outer, summary);
  }
  // Two outer steps of 1 byte each; the five inner steps and their 500 bytes are not added.
  EXPECT_EQ(written(), "2 done, 0 failed, 2 B\n");
}

TEST(ProgressText, SizesAndLines) {
  struct Case {
    std::uint64_t bytes;
    const char* text;
  } sizes[] = {{0, "0 B"}, {999, "999 B"}, {1000, "1.0 kB"}, {123456, "123.5 kB"}, {4567890, "4.6 MB"},
               {1410000000, "1.41 GB"}};
  // Units step by 1000, not 1024. Kilobytes and megabytes get one decimal and gigabytes two, so
  // 123456 rounds to 123.5 kB.
  for (const Case& c : sizes) EXPECT_EQ(size_text(c.bytes), c.text);
  ProgressFigures f;
  f.label = "searching";
  f.done = 12000;
  f.total = 62149;
  f.bytes = 1410000000;
  EXPECT_EQ(progress_line_text(f, 1.0), "searching 12000/62149 (19%), 1.41 GB, 12k/s");
  f.total = 0;
  f.bytes = 0;
  f.done = 3;
  // Without a total the count stands alone, with no percentage, and zero bytes leave the size out.
  // 3 in 2 seconds is 1.5, rounded to 2/s.
  EXPECT_EQ(progress_line_text(f, 2.0), "searching 3, 2/s");
}

}  // namespace
}  // namespace korvo::base
