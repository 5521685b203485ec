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
// MaxWorkerCount; anything else throws InternalException naming
// VIZOZA_THREADS), otherwise std::thread::hardware_concurrency() (at least 1,
// at most MaxWorkerCount). Read on every call.
unsigned WorkerCount();
constexpr unsigned MaxWorkerCount = 1024;

// Runs task(i) for every i in [0, n), at most WorkerCount() at once, the
// calling thread taking part; returns when all have finished. With one
// worker, n <= 1, or when called from inside a task, it runs serially in the
// caller with no thread. If tasks throw, tasks not yet started are skipped
// and the exception of the lowest index that threw is rethrown in the caller,
// so the caller sees the serial path's failure. Worker threads block all
// signals: the command's signal handlers run on the main thread.
void ParallelFor(std::size_t n, const std::function<void(std::size_t)>& task);

// Blocks every signal in the calling thread for its lifetime and restores
// the previous mask after: what workers and the output registry need so
// that a signal handler never runs on a worker or sees a half-changed list.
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
