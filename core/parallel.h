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
// so the caller sees the serial path's failure. Worker threads block the
// signals SignalsBlocked blocks: the command's handlers run on the main
// thread. If starting a thread fails, the threads already started are
// joined; the OS refusing a thread (std::system_error) only leaves fewer
// workers, anything else (std::bad_alloc) is rethrown.
void ParallelFor(std::size_t n, const std::function<void(std::size_t)>& task);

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
