#pragma once
// The timing tree: where a run spends its processor time, reported into the
// log at the end of the run.

#include <cstdint>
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

// Timing inside batch work (base/batch.h). A thread working on a batch's
// items has a tally: its timed operations read a wall clock only, which
// costs no system call, instead of the processor time twice per file. The
// batch reads the processor time once at its start and once at its end and
// shares it out among the tallied labels by the time each took.
struct TimingTally {
  struct Node {
    std::string name;
    std::uint64_t nanoseconds = 0;
    std::vector<std::unique_ptr<Node>> children;  // most recently created first
  };
  Node root;
  std::vector<Node*> stack{&root};
  std::uint64_t busy = 0;  // nanoseconds spent working on items
};
// The calling thread's tally (nullptr: none, the processor time is read).
TimingTally* current_tally();
void use_tally(TimingTally* tally);
// A monotonic clock, in nanoseconds.
std::uint64_t wall_nanoseconds();
// Adds the tallied labels under the current node, sharing `cpu_seconds`
// among them in proportion to their times against the time the tallies
// were busy.
void merge_tallies(const std::vector<TimingTally*>& tallies, double cpu_seconds);

struct TallyScope {
  TimingTally& tally;
  TimingTally::Node* node;
  std::uint64_t start;
  TallyScope(TimingTally& t, const std::string& label);
  ~TallyScope();
  TallyScope(const TallyScope&) = delete;
  TallyScope& operator=(const TallyScope&) = delete;
};

// Runs `operation` once and charges its processor time to `label`.
template <typename F>
auto time(const std::string& label, F&& operation) -> decltype(operation()) {
  if (TimingTally* tally = current_tally()) {
    TallyScope scope(*tally, label);
    return operation();
  }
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
