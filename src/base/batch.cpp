// Batch work across the machine's cores: the worker threads, the items'
// messages kept back and written in order, and items done again in turn.

#include "base/batch.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/failure.h"
#include "base/messages.h"
#include "base/platform.h"
#include "base/timings.h"

namespace korvo::base {

namespace {

BatchSettings& settings_state() {
  static BatchSettings settings;
  return settings;
}

thread_local bool t_worker = false;
thread_local bool t_turn = false;
thread_local unsigned t_slot = 0;
std::atomic<unsigned> g_slots{1};

struct Item {
  Messages messages;
  std::exception_ptr error;
  bool turn = false;  // required its turn on the calling thread
  bool done = false;  // worked on by a worker
};

}  // namespace

BatchSettings& batch_settings() { return settings_state(); }
void reset_batch_settings() { settings_state() = BatchSettings{}; }

unsigned batch_threads(std::size_t items) {
  const BatchSettings& s = settings_state();
  if (t_worker || items < std::max<std::size_t>(2, s.min_items)) return 1;
  unsigned n = s.threads;
  if (n == 0) n = usable_processors();
  return static_cast<unsigned>(std::min<std::size_t>(n, items));
}

bool on_batch_worker() { return t_worker; }
unsigned batch_slot() { return t_slot; }
unsigned batch_slots() { return g_slots.load(std::memory_order_relaxed); }

void require_turn() {
  if (!t_worker) return;
  t_turn = true;
  fail("this item is done again in its turn");
}

bool turn_required() { return t_worker && t_turn; }

void run_batch(std::size_t count, const std::function<void(std::size_t)>& work,
               const std::function<void(std::size_t)>& finish,
               const std::function<void(std::size_t)>& discard) {
  if (count == 0) return;
  if (t_worker) {
    // A batch inside a batch item runs on that item's thread, timed as
    // the item is.
    for (std::size_t i = 0; i < count; ++i) {
      work(i);
      if (finish) finish(i);
    }
    return;
  }
  const unsigned threads = batch_threads(count);
  // Timed operations inside the items read a wall clock only; the batch's
  // processor time is shared out among them at the end. A tally the calling
  // thread already had (an installer component's) is its own again after.
  TimingTally* const outer = current_tally();
  const double cpu_start = processor_seconds();
  std::vector<std::unique_ptr<TimingTally>> tallies;
  for (unsigned k = 0; k <= threads; ++k) tallies.push_back(std::make_unique<TimingTally>());
  TimingTally* const own_tally = tallies[0].get();
  auto merge = [&] {
    use_tally(outer);
    std::vector<TimingTally*> all;
    for (auto& t : tallies) all.push_back(t.get());
    merge_tallies(all, processor_seconds() - cpu_start);
  };
  auto worked_here = [&](std::size_t i) {
    use_tally(own_tally);
    const std::uint64_t start = wall_nanoseconds();
    struct Busy {
      TimingTally* tally;
      std::uint64_t start;
      ~Busy() { tally->busy += wall_nanoseconds() - start; }
    } busy{own_tally, start};
    work(i);
  };

  if (threads <= 1) {
    try {
      for (std::size_t i = 0; i < count; ++i) {
        worked_here(i);
        use_tally(outer);
        if (finish) finish(i);
      }
    } catch (...) {
      merge();
      throw;
    }
    merge();
    return;
  }

  // Workers take items in order and never more than `window` items ahead
  // of the one being finished, which bounds what waits in memory.
  const std::size_t window = 4 * static_cast<std::size_t>(threads);
  std::vector<Item> items(count);
  std::mutex mutex;
  std::condition_variable item_done;   // a worker finished an item
  std::condition_variable room;        // the window moved on
  std::size_t next = 0;                // the next item to hand out
  std::size_t finished = 0;            // items finished on the calling thread
  bool stop = false;
  // Waking threads costs more than a small item's work: a thread is woken
  // only when it waits for what has just happened.
  std::size_t awaited = count;         // the item the calling thread waits for
  unsigned waiting_for_room = 0;       // workers waiting for the window to move

  auto worker = [&](unsigned slot) {
    t_worker = true;
    t_slot = slot;
    TimingTally* tally = tallies[slot].get();
    use_tally(tally);
    for (;;) {
      std::size_t i;
      {
        std::unique_lock<std::mutex> lock(mutex);
        if (!(stop || next >= count || next < finished + window)) {
          ++waiting_for_room;
          room.wait(lock, [&] { return stop || next >= count || next < finished + window; });
          --waiting_for_room;
        }
        if (stop || next >= count) break;
        i = next++;
      }
      Item& item = items[i];
      t_turn = false;
      // Nothing held back by an item before carries over into this one.
      hold_messages(false);
      take_held_messages();
      capture_messages(&item.messages);
      const std::uint64_t start = wall_nanoseconds();
      try {
        work(i);
      } catch (...) {
        item.error = std::current_exception();
      }
      tally->busy += wall_nanoseconds() - start;
      capture_messages(nullptr);
      item.turn = t_turn;
      if (item.turn) {
        item.error = nullptr;
        item.messages.clear();
      }
      std::lock_guard<std::mutex> lock(mutex);
      item.done = true;
      // Only the calling thread waits for items, and only for one.
      if (awaited == i) item_done.notify_one();
    }
    use_tally(nullptr);
    t_worker = false;
    t_slot = 0;
  };

  g_slots.store(threads + 1, std::memory_order_relaxed);
  std::vector<std::thread> pool;
  pool.reserve(threads);
  for (unsigned k = 1; k <= threads; ++k) pool.emplace_back(worker, k);

  // Stops the workers; the items they finished but nobody used are undone.
  auto stop_all = [&](std::size_t first_unused) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stop = true;
    }
    room.notify_all();
    for (std::thread& t : pool) t.join();
    pool.clear();
    if (discard)
      for (std::size_t j = first_unused; j < count; ++j)
        if (items[j].done) {
          try {
            discard(j);
          } catch (...) {
          }
        }
    g_slots.store(1, std::memory_order_relaxed);
  };

  std::size_t i = 0;
  try {
    for (; i < count; ++i) {
      {
        std::unique_lock<std::mutex> lock(mutex);
        if (!items[i].done) {
          awaited = i;
          item_done.wait(lock, [&] { return items[i].done; });
          awaited = count;
        }
      }
      Item& item = items[i];
      if (item.turn) {
        ++settings_state().turns_taken;
        if (discard) discard(i);
        worked_here(i);
        use_tally(outer);
      } else {
        write_held_messages(item.messages);
        item.messages = Messages{};
        if (item.error) std::rethrow_exception(std::exchange(item.error, nullptr));
      }
      if (finish) finish(i);
      bool wake = false;
      {
        std::lock_guard<std::mutex> lock(mutex);
        finished = i + 1;
        wake = waiting_for_room > 0;
      }
      // One more item may be handed out: one waiting worker is enough.
      if (wake) room.notify_one();
    }
  } catch (...) {
    use_tally(outer);
    stop_all(i + 1);
    merge();
    throw;
  }
  stop_all(count);
  merge();
}

}  // namespace korvo::base
