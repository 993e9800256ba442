#pragma once
// The progress of long jobs (extracting or searching many resources,
// decompiling or compiling many files, installing a component): one line on
// standard error that rewrites itself while the job runs (done/total and the
// rate), drawn only when standard error is a terminal, and one summary line
// when the job ends ("62149 resources extracted (1.41 GB) in 4.3 s").
//
// A job counts its items from the thread that writes its results out, in the
// order they are written, so that the line shows what the user has so far.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace korvo::base {

// The figures of one running job.
struct ProgressFigures {
  std::string label;        // what the line shows first, e.g. "extracting resources"
  std::uint64_t total = 0;  // items expected; 0 while unknown
  std::uint64_t done = 0;    // failed ones included
  std::uint64_t failed = 0;
  std::uint64_t bytes = 0;
  std::chrono::steady_clock::time_point started;
  double seconds = 0;  // filled in for the summary
};

struct ProgressState {
  std::FILE* stream = stderr;  // where the line and the summaries go
  // Whether the line is drawn: decided when the outermost job starts
  // (standard error is a terminal) unless set beforehand (tests).
  std::optional<bool> draw;
  // Console text other than the line must first take the line off the
  // screen when it shares the terminal: standard output is a terminal too.
  std::optional<bool> stdout_shares;
  // Short jobs never show a line; once shown it is redrawn this often.
  std::chrono::milliseconds first_draw_after{250};
  std::chrono::milliseconds redraw_every{100};
  std::size_t width = 79;  // the longest line drawn, to stay on one screen line

  std::vector<ProgressFigures> jobs;  // running jobs, outermost first
  bool drawing = false;               // the outermost job draws its line
  std::size_t shown = 0;              // width of the line on the screen; 0 when none
  std::chrono::steady_clock::time_point drawn_at;
};
ProgressState& progress_state();
// Forgets every job (without writing anything) and the decisions above.
void reset_progress_state();

// One job, from its start to its end. Only the outermost of nested jobs
// shows a line and a summary; an inner job (a compilation inside an
// installation) counts into nothing.
struct ProgressJob {
  explicit ProgressJob(std::string label, std::uint64_t total = 0);
  // Takes the line off the screen. A job that ends without finish() (it
  // failed) writes no summary.
  ~ProgressJob();
  ProgressJob(const ProgressJob&) = delete;
  ProgressJob& operator=(const ProgressJob&) = delete;

  bool outermost = false;
  bool finished = false;
};

// The innermost running job: more items expected, one item done (with the
// bytes it wrote or read) or failed, bytes read without an item done, a new
// stage with its own label and count (counted from 0 again), a new label.
void progress_add_total(std::uint64_t items);
void progress_step(std::uint64_t bytes = 0);
void progress_step_failed();
void progress_add_bytes(std::uint64_t bytes);
void progress_stage(std::string label, std::uint64_t total);
void progress_relabel(std::string label);  // the counts stay

// Ends `job`: the line goes, and when the job is the outermost and counted at
// least `min_items` items, `summary` of its figures is written as one line.
void finish_progress(ProgressJob& job, const std::function<std::string(const ProgressFigures&)>& summary,
                     std::uint64_t min_items = 2);

// Takes the line off the screen before other text is written to `stream`;
// the next step draws it again. The message writers call it.
void wipe_progress_line(std::FILE* stream);

// A byte count for people: "512 B", "12.3 kB", "1.41 GB" (powers of 1000).
std::string size_text(std::uint64_t bytes);
// What the line shows for `figures` at `seconds` into the job.
std::string progress_line_text(const ProgressFigures& figures, double seconds);

}  // namespace korvo::base
