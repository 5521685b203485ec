// A small worker pool for the codecs: strips and chunks are encoded or
// decoded side by side and put together in order by the caller, so what is
// written never depends on the number of workers.
#ifndef OZR_CORE_PARALLEL_H
#define OZR_CORE_PARALLEL_H

#include <signal.h>

#include <cstddef>
#include <functional>

namespace ozr {

// Workers to use: VIZOZA_THREADS when set (a whole number from 1 to
// MaxWorkerCount; anything else throws IOException naming VIZOZA_THREADS),
// otherwise the CPUs the process may run on: its affinity mask, lowered to
// a cgroup v2 CPU quota (ceil(quota / period)) where this cgroup or one
// above it sets one. At least 1, at most MaxWorkerCount. The variable and
// the affinity are read on every call, the quota once per process.
unsigned WorkerCount();
constexpr unsigned MaxWorkerCount = 1024;

// Runs task(i) for every i in [0, n), at most WorkerCount() at once, the
// calling thread taking part; returns when all have finished. With one
// worker, n <= 1, or when called from inside a task, it runs serially in the
// caller with no thread. If tasks throw, tasks not yet started are skipped
// and the exception of the lowest index that threw is rethrown in the caller,
// so the caller sees the serial path's failure.
//
// The threads beside the caller come from one pool per process, started on
// first use with WorkerCount() - 1 threads and grown when a later call
// counts more workers; they block the signals SignalsBlocked blocks, so the
// command's handlers run on the main thread, and are joined at exit; a
// child of fork() starts threads of its own. Calls from several threads at
// once share the pool; the caller always works on its own tasks, so each
// call ends even when no pool thread is free. If starting a thread fails,
// the OS refusing it only leaves fewer workers; anything else
// (std::bad_alloc) is rethrown before any task runs, the threads started so
// far staying in the pool.
void ParallelFor(std::size_t n, const std::function<void(std::size_t)>& task);

// Makes pieces 0 to n - 1 side by side and uses them strictly in order:
// produce(i, slot) makes piece i into the caller's storage `slot`, and
// consume(i, slot) uses it, on whichever thread holds the next piece in
// order while the others go on producing. At most `window` pieces are
// between production and consumption at once, slots 0 to window - 1, so
// memory stays bounded; piece i's slot is free again once consume(i) has
// returned. Threads, the serial case (then slot 0 alone is used) and
// nesting as for ParallelFor. Failures are those of the serial order
// produce(0), consume(0), produce(1), ...: the first failure in that order
// is rethrown; after a produce failure the pieces before it are still
// consumed, a consume failure stops everything, and pieces not yet started
// past a failure are skipped.
void OrderedParallelFor(std::size_t n, std::size_t window,
                        const std::function<void(std::size_t piece, std::size_t slot)>& produce,
                        const std::function<void(std::size_t piece, std::size_t slot)>& consume);

// Blocks every signal but the synchronous faults (SIGSEGV, SIGBUS, SIGFPE,
// SIGILL, SIGTRAP, SIGSYS) in the calling thread for its lifetime and
// restores the previous mask after: what workers and the output registry
// need so that a signal handler never runs on a worker or sees a
// half-changed list, while a crash handler still runs for a fault.
class SignalsBlocked {
 public:
  SignalsBlocked();
  ~SignalsBlocked();
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;

 private:
  sigset_t saved_;
};

}  // namespace ozr

#endif
