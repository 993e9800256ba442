// The timing tree and its report.

#include "base/timings.h"

#include <algorithm>
#include <chrono>

#include "base/platform.h"
#include "base/text.h"

namespace korvo::base {

// Builds a tree of labelled times and prints it, slowest first. An operation is timed in one of
// two ways: with processor time directly in the shared tree, or with a wall clock in the calling
// thread's tally. merge_tallies later converts tallies into processor seconds under the current
// node. Both ways keep a stack whose top is the current node, so timed operations must end in the
// reverse order of their start.
TimingState& timing_state() {
  static TimingState state;
  return state;
}

void reset_timing_state() {
  TimingState& s = timing_state();
  // Frees the nodes, so no operation may still be timed: leave_timing would write to a freed one.
  s.root.children.clear();
  s.root.seconds = 0;
  s.stack.assign(1, &s.root);
}

double processor_seconds() { return user_processor_seconds(); }

TimingNode* enter_timing(const std::string& label) {
  TimingState& s = timing_state();
  TimingNode* current = s.stack.back();
  TimingNode* node = nullptr;
  for (auto& child : current->children)
    if (child->name == label) {
      node = child.get();
      break;
    }
  if (node == nullptr) {
    auto fresh = std::make_unique<TimingNode>();
    fresh->name = label;
    node = fresh.get();
    // The stack's plain pointers stay valid when this vector shifts, because the nodes themselves
    // do not move.
    current->children.insert(current->children.begin(), std::move(fresh));
  }
  s.stack.push_back(node);
  return node;
}

void leave_timing(TimingNode* node, double start) {
  // Time spent in nested labels is included in the parent's.
  node->seconds += processor_seconds() - start;
  TimingState& s = timing_state();
  if (s.stack.size() > 1) s.stack.pop_back();
}

namespace {
thread_local TimingTally* t_tally = nullptr;

template <typename Node>
Node* child_named(std::vector<std::unique_ptr<Node>>& children, const std::string& label) {
  for (auto& child : children)
    if (child->name == label) return child.get();
  auto fresh = std::make_unique<Node>();
  fresh->name = label;
  Node* node = fresh.get();
  children.insert(children.begin(), std::move(fresh));
  return node;
}

void merge_node(TimingNode& into, const TimingTally::Node& from, double scale) {
  // Oldest first, because child_named inserts at the front: children B, A are visited as A, B and
  // end up as B, A again.
  for (auto it = from.children.rbegin(); it != from.children.rend(); ++it) {
    TimingNode* node = child_named(into.children, (*it)->name);
    node->seconds += static_cast<double>((*it)->nanoseconds) * scale;
    merge_node(*node, **it, scale);
  }
}
}  // namespace

TimingTally* current_tally() { return t_tally; }
void use_tally(TimingTally* tally) { t_tally = tally; }

std::uint64_t wall_nanoseconds() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

TallyScope::TallyScope(TimingTally& t, const std::string& label)
    : tally(t), node(child_named(t.stack.back()->children, label)), start(wall_nanoseconds()) {
  // The constructor reads the clock after finding the node, so the lookup is not charged to the
  // label.
  tally.stack.push_back(node);
}

TallyScope::~TallyScope() {
  node->nanoseconds += wall_nanoseconds() - start;
  if (tally.stack.size() > 1) tally.stack.pop_back();
}

void merge_tallies(const std::vector<TimingTally*>& tallies, double cpu_seconds) {
  std::uint64_t busy = 0;
  for (const TimingTally* t : tallies) busy += t->busy;
  // Seconds per busy nanosecond: 2 s over 4e9 ns gives 5e-10, so a label with 1e9 ns gets 0.5 s.
  // With nothing to share, labels are still merged, with no time added.
  const double scale = busy > 0 && cpu_seconds > 0 ? cpu_seconds / static_cast<double>(busy) : 0;
  TimingNode& current = *timing_state().stack.back();
  for (const TimingTally* t : tallies) merge_node(current, t->root, scale);
}

namespace {

void sort_tree(TimingNode& node) {
  // Stable, so labels with equal times keep their order.
  std::stable_sort(node.children.begin(), node.children.end(),
                   [](const auto& a, const auto& b) { return a->seconds > b->seconds; });
  for (auto& child : node.children) sort_tree(*child);
}

void render(const TimingNode& node, int depth, std::string& out) {
  std::string name(static_cast<std::size_t>(depth) * 2, ' ');
  name += node.name;
  out += format("%-30s          %6.3f s\n", name.c_str(), node.seconds);
  for (const auto& child : node.children) render(*child, depth + 1, out);
}

}  // namespace

std::string timing_report(const char* title) {
  TimingNode& root = timing_state().root;
  // Computed afresh, so repeated reports do not add up. Direct children suffice, as their times
  // include those below them.
  root.seconds = 0;
  for (const auto& child : root.children) root.seconds += child->seconds;
  sort_tree(root);
  std::string out = title;
  render(root, 0, out);
  return out;
}

void print_timings(std::FILE* channel, const char* title) {
  std::string report = timing_report(title);
  std::fwrite(report.data(), 1, report.size(), channel);
  std::fflush(channel);
}

}  // namespace korvo::base
