// The progress line of long jobs and their summary lines.

#include "base/progress.h"

#include "base/platform.h"
#include "base/text.h"

namespace korvo::base {

namespace {

using Clock = std::chrono::steady_clock;

// Shows a job's counts as one terminal line that rewrites itself, and writes a summary when the
// job ends. Constructing a ProgressJob pushes its figures onto a shared stack; the step, stage and
// relabel calls change the top entry and then ask maybe_draw for the line, which shows the bottom
// entry. finish_progress has to run before the job's destructor pops that entry. The shared state
// has no lock, so one thread at a time may use it.
double seconds_since(Clock::time_point start, Clock::time_point now) {
  return std::chrono::duration<double>(now - start).count();
}

void write_raw(std::FILE* stream, const std::string& text) {
  // Messages still in the buffer of standard output come first.
  if (stream != stdout) std::fflush(stdout);
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// The line goes back to the start of the screen line and covers what was
// there before with blanks; no terminal control sequences are needed.
void draw_line(ProgressState& s, Clock::time_point now) {
  std::string text = progress_line_text(s.jobs.front(), seconds_since(s.jobs.front().started, now));
  if (text.size() > s.width) text.resize(s.width);
  std::string out = "\r" + text;
  // A shorter text would leave the tail of the old one: with 40 columns shown and 35 new ones, 5
  // blanks cover the rest.
  if (text.size() < s.shown) out.append(s.shown - text.size(), ' ');
  write_raw(s.stream, out);
  // Zero means that no line is on the screen, so even an empty text counts as one column.
  s.shown = text.size() > 0 ? text.size() : 1;
  s.drawn_at = now;
}

void erase_line(ProgressState& s) {
  if (s.shown == 0) return;
  write_raw(s.stream, "\r" + std::string(s.shown, ' ') + "\r");
  s.shown = 0;
}

void maybe_draw(ProgressState& s) {
  if (!s.drawing || s.jobs.empty()) return;
  const Clock::time_point now = Clock::now();
  if (now - s.jobs.front().started < s.first_draw_after) return;
  // After a wipe `shown` is 0, so the next step redraws at once instead of waiting out the
  // interval.
  if (s.shown != 0 && now - s.drawn_at < s.redraw_every) return;
  draw_line(s, now);
}

// 1234 items a second give "1.2k", 12345 give "12k".
std::string count_text(double per_second) {
  if (per_second >= 10000) return format("%.0fk", per_second / 1000);
  if (per_second >= 1000) return format("%.1fk", per_second / 1000);
  return format("%.0f", per_second);
}

}  // namespace

ProgressState& progress_state() {
  static ProgressState state;
  return state;
}

void reset_progress_state() { progress_state() = ProgressState{}; }

ProgressJob::ProgressJob(std::string label, std::uint64_t total) {
  ProgressState& s = progress_state();
  // Read before the push below, while an empty stack still means that no job encloses this one.
  outermost = s.jobs.empty();
  if (outermost) {
    // Decided once and kept for later outermost jobs until the state is reset.
    if (!s.draw) s.draw = is_terminal(s.stream);
    if (!s.stdout_shares) s.stdout_shares = is_terminal(stdout);
    s.drawing = *s.draw;
    s.shown = 0;
  }
  ProgressFigures figures;
  figures.label = std::move(label);
  figures.total = total;
  figures.started = Clock::now();
  s.jobs.push_back(std::move(figures));
}

ProgressJob::~ProgressJob() {
  ProgressState& s = progress_state();
  // reset_progress_state may have emptied the stack while this job was alive.
  if (s.jobs.empty()) return;
  s.jobs.pop_back();
  if (outermost) {
    erase_line(s);
    s.drawing = false;
  }
}

void progress_add_total(std::uint64_t items) {
  ProgressState& s = progress_state();
  if (!s.jobs.empty()) s.jobs.back().total += items;
}

void progress_step(std::uint64_t bytes) {
  ProgressState& s = progress_state();
  if (s.jobs.empty()) return;
  ++s.jobs.back().done;
  s.jobs.back().bytes += bytes;
  maybe_draw(s);
}

void progress_add_bytes(std::uint64_t bytes) {
  ProgressState& s = progress_state();
  if (!s.jobs.empty()) s.jobs.back().bytes += bytes;
}

void progress_step_failed() {
  ProgressState& s = progress_state();
  // Counted before progress_step, which adds the item to `done` and may draw.
  if (!s.jobs.empty()) ++s.jobs.back().failed;
  progress_step(0);
}

void progress_stage(std::string label, std::uint64_t total) {
  ProgressState& s = progress_state();
  if (s.jobs.empty()) return;
  ProgressFigures& job = s.jobs.back();
  job.label = std::move(label);
  job.total = total;
  // The bytes and the start time carry over from the earlier stage.
  job.done = 0;
  job.failed = 0;
  maybe_draw(s);
}

void progress_relabel(std::string label) {
  ProgressState& s = progress_state();
  if (s.jobs.empty()) return;
  s.jobs.back().label = std::move(label);
  maybe_draw(s);
}

void finish_progress(ProgressJob& job, const std::function<std::string(const ProgressFigures&)>& summary,
                     std::uint64_t min_items) {
  ProgressState& s = progress_state();
  // A second call does nothing, so the summary appears at most once.
  if (job.finished || s.jobs.empty()) return;
  job.finished = true;
  if (!job.outermost) return;
  erase_line(s);
  // The top entry belongs to the outermost job only once the inner jobs are destroyed. The elapsed
  // time goes into a copy.
  ProgressFigures figures = s.jobs.back();
  figures.seconds = seconds_since(figures.started, Clock::now());
  if (figures.done >= min_items) write_raw(s.stream, summary(figures) + "\n");
}

void wipe_progress_line(std::FILE* stream) {
  ProgressState& s = progress_state();
  if (s.shown == 0) return;
  if (stream == s.stream || (stream == stdout && s.stdout_shares.value_or(false))) erase_line(s);
}

std::string size_text(std::uint64_t bytes) {
  const double b = static_cast<double>(bytes);
  if (bytes < 1000) return format("%llu B", static_cast<unsigned long long>(bytes));
  if (b < 1e6) return format("%.1f kB", b / 1e3);
  if (b < 1e9) return format("%.1f MB", b / 1e6);
  return format("%.2f GB", b / 1e9);
}

std::string progress_line_text(const ProgressFigures& figures, double seconds) {
  std::string text = figures.label + " " + std::to_string(figures.done);
  if (figures.total > 0) {
    text += "/" + std::to_string(figures.total);
    // Truncated, not rounded: 999 of 1000 shows 99%, so 100% waits for the last item.
    text += format(" (%d%%)", static_cast<int>(100.0 * static_cast<double>(figures.done) /
                                               static_cast<double>(figures.total)));
  }
  if (figures.bytes > 0) text += ", " + size_text(figures.bytes);
  if (seconds > 0) text += ", " + count_text(static_cast<double>(figures.done) / seconds) + "/s";
  return text;
}

}  // namespace korvo::base
