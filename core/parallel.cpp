#include "core/parallel.h"

#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <limits>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/basic.h"

namespace ozr {

namespace {

const char kThreadsVariable[] = "VIZOZA_THREADS";

// Set while this thread runs tasks of a ParallelFor: a nested call then runs
// serially instead of multiplying the threads.
thread_local bool t_inside_task = false;

unsigned ParseWorkerCount(const char* text) {
  const std::string s(text);
  unsigned long value = 0;
  bool ok = !s.empty() && s.size() <= 9;
  for (const char c : s) {
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    value = value * 10 + static_cast<unsigned long>(c - '0');
  }
  if (!ok || value < 1 || value > MaxWorkerCount)
    throw InternalException(std::string(kThreadsVariable) + " must be a whole number from 1 to " +
                            std::to_string(MaxWorkerCount) + ", not \"" + s + "\".");
  return static_cast<unsigned>(value);
}

// What the threads of one ParallelFor share.
class Run {
 public:
  Run(std::size_t n, const std::function<void(std::size_t)>& task) : n_(n), task_(task) {}

  // Takes indices in increasing order until none is left or a task failed.
  // Every index below a failed one has been taken already, so the lowest
  // failure is always among those recorded.
  void Work() {
    const bool was_inside = t_inside_task;
    t_inside_task = true;
    for (;;) {
      if (failed_.load(std::memory_order_acquire)) break;
      const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed);
      if (i >= n_) break;
      try {
        task_(i);
      } catch (...) {
        Record(i, std::current_exception());
      }
    }
    t_inside_task = was_inside;
  }

  void RethrowFirst() {
    if (error_) std::rethrow_exception(error_);
  }

 private:
  void Record(std::size_t i, std::exception_ptr e) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!error_ || i < error_index_) {
      error_ = e;
      error_index_ = i;
    }
    failed_.store(true, std::memory_order_release);
  }

  const std::size_t n_;
  const std::function<void(std::size_t)>& task_;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> failed_{false};
  std::mutex mutex_;
  std::exception_ptr error_;
  std::size_t error_index_ = 0;
};

}  // namespace

SignalsBlocked::SignalsBlocked() {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &saved_);
}

SignalsBlocked::~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

unsigned WorkerCount() {
  if (const char* text = std::getenv(kThreadsVariable)) return ParseWorkerCount(text);
  const unsigned hardware = std::thread::hardware_concurrency();
  if (hardware < 1) return 1;
  return hardware > MaxWorkerCount ? MaxWorkerCount : hardware;
}

void ParallelFor(std::size_t n, const std::function<void(std::size_t)>& task) {
  if (n == 0) return;
  const unsigned workers = n <= 1 || t_inside_task ? 1 : WorkerCount();
  if (workers <= 1) {
    for (std::size_t i = 0; i < n; ++i) task(i);
    return;
  }
  const std::size_t threads = (n < workers ? n : workers) - 1;
  Run run(n, task);
  std::vector<std::thread> pool;
  pool.reserve(threads);
  {
    // Threads started meanwhile inherit the full mask, so no signal can
    // reach a worker before it would have blocked it itself.
    SignalsBlocked blocked;
    for (std::size_t t = 0; t < threads; ++t) {
      try {
        pool.emplace_back([&run] { run.Work(); });
      } catch (const std::system_error&) {
        break;  // fewer threads than asked for: the caller still does the rest
      }
    }
  }
  run.Work();
  for (std::thread& t : pool) t.join();
  run.RethrowFirst();
}

}  // namespace ozr
