// The log header and the message writers.

#include "base/messages.h"
#include "base/state.h"

#include <gtest/gtest.h>

#include "temp_dir_fixture.h"

namespace korvo::base {
namespace {

TEST_F(Util, LogHeaderAndWriters) {
  set_command_line({"korvo", "--log", "k.log", "x.baf"});
  testing::internal::CaptureStdout();
  log_or_print("before %d\n", 1);
  open_log("k.log");
  log_and_print("both\n");
  // A name from a file cannot send the terminal a sequence, here or in the log.
  log_and_print("[%s]\n", "a\x1b]0;title\x07" "b");
  log_or_print("log only now\n");
  log_only("quiet\n");
  open_log("no/such/dir/k.log");
  std::string out = testing::internal::GetCapturedStdout();
  close_logs();
  EXPECT_EQ(get("k.log"), "Korvo v " + std::string(kVersionString) +
                              " Log\n\n korvo --log k.log x.baf\nboth\n[a\\x1B]0;title\\x07b]\nlog only now\nquiet\n");
  EXPECT_EQ(out.rfind("before 1\nboth\n[a\\x1B]0;title\\x07b]\n", 0), 0u) << out;
  EXPECT_NE(out.find("WARNING: unable to open log file [no/such/dir/k.log]: "), std::string::npos);
}

}  // namespace
}  // namespace korvo::base
