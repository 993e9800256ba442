#pragma once
// The timing tree: where a run spends its processor time, reported into the
// log at the end of the run.

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace korvo::base {

struct TimingNode {
  std::string name;
  double seconds = 0;
  std::vector<std::unique_ptr<TimingNode>> children;  // most recently created first
};

struct TimingState {
  TimingNode root{"TOTAL", 0, {}};
  std::vector<TimingNode*> stack{&root};
};
TimingState& timing_state();
void reset_timing_state();

// User processor time of the process so far, in seconds.
double processor_seconds();

// Finds or creates the node `label` under the current node and makes it current.
TimingNode* enter_timing(const std::string& label);
void leave_timing(TimingNode* node, double start);

// Runs `operation` once and charges its processor time to `label`.
template <typename F>
auto time(const std::string& label, F&& operation) -> decltype(operation()) {
  TimingNode* node = enter_timing(label);
  double start = processor_seconds();
  struct Leave {
    TimingNode* node;
    double start;
    ~Leave() { leave_timing(node, start); }
  } leave{node, start};
  return operation();
}

void print_timings(std::FILE* channel, const char* title);
// The report as text (the same lines print_timings writes).
std::string timing_report(const char* title);

}  // namespace korvo::base
