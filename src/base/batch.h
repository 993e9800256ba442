#pragma once
// Batch work across the machine's cores. The items of a batch (resources to
// extract, scripts to decompile, ...) are worked on by worker threads and
// finished on the calling thread in their order: every message an item writes
// is kept back on its worker and written when the item's turn comes, so that
// the console, the log and the files are those of a run on one thread.
//
// An item that needs to change state shared by the whole run (a table read
// on first use, an archive opened, a backup taken) calls require_turn(): on
// a worker that abandons the item, whose work is thrown away and done again
// on the calling thread in its turn, where the change is made in the order a
// single thread makes it.

#include <cstddef>
#include <functional>

namespace korvo::base {

struct BatchSettings {
  // 0: one thread per processor the process may run on; 1: the calling
  // thread alone.
  unsigned threads = 0;
  // Smallest batch worth starting threads for.
  std::size_t min_items = 2;
  // Items done again in their turn, so far (for the tests).
  std::size_t turns_taken = 0;
};
BatchSettings& batch_settings();
void reset_batch_settings();

// The threads a batch of `items` items is worked on by (1: the calling
// thread alone).
unsigned batch_threads(std::size_t items);

// True while on a batch worker thread.
bool on_batch_worker();
// The thread's place in the running batch: 0 for the calling thread, 1 up
// to the number of workers for the workers (for per-thread scratch state).
unsigned batch_slot();
// The largest batch_slot() of the batch now running, plus one.
unsigned batch_slots();

// On a worker: marks the current item to be done again in its turn and
// raises a Failure (whatever catches it, the item's work is dropped). On the
// calling thread: nothing.
void require_turn();
// True on a worker whose item has called require_turn().
bool turn_required();

// Runs `work(i)` for every i in [0, count): on the workers, each item's
// messages kept back; then, on the calling thread and in order of i, the
// messages of item i are written and `finish(i)` is called. An item that
// required its turn is first undone by `discard(i)` and worked again on the
// calling thread. A failure that escapes work(i) is raised in item i's turn,
// after its messages; from then on nothing is finished: the items already
// worked on are undone with `discard`, and the call raises the failure.
// With one thread, this is work(i) then finish(i) for each i in order.
void run_batch(std::size_t count, const std::function<void(std::size_t)>& work,
               const std::function<void(std::size_t)>& finish = {},
               const std::function<void(std::size_t)>& discard = {});

}  // namespace korvo::base
