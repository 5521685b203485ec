#include "core/parallel.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/basic.h"
#include "core/parallel_internal.h"

namespace ozr {

namespace {

const char kThreadsVariable[] = "VIZOZA_THREADS";
const char kProcCgroup[] = "/proc/self/cgroup";
const char kCgroupRoot[] = "/sys/fs/cgroup";

// Faults are delivered to the thread that caused them and cannot wait: a
// blocked one kills the process before any crash handler or sanitizer sees
// it. They stay open everywhere.
const int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS};

// Set while this thread runs tasks of a ParallelFor: a nested call then runs
// serially instead of multiplying the threads.
thread_local bool t_inside_task = false;

std::atomic<parallel_internal::ThreadStartHook> g_thread_start_hook{nullptr};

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
    throw IOException(std::string(kThreadsVariable) + " must be a whole number from 1 to " +
                      std::to_string(MaxWorkerCount) + ", not \"" + s + "\".");
  return static_cast<unsigned>(value);
}

// The first `limit` bytes of a small file such as those of /proc and
// /sys; false when it cannot be opened or read.
bool ReadSmallFile(const std::string& path, size_t limit, std::string& text) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  text.clear();
  char buffer[4096];
  bool ok = true;
  while (text.size() < limit) {
    const ssize_t got = ::read(fd, buffer, std::min(sizeof buffer, limit - text.size()));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) ok = false;
    if (got <= 0) break;
    text.append(buffer, static_cast<size_t>(got));
  }
  ::close(fd);
  return ok;
}

// A whole number of at most 18 digits, so that it fits with room to add.
bool ParseCount(const std::string& s, unsigned long long& value) {
  if (s.empty() || s.size() > 18) return false;
  value = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned long long>(c - '0');
  }
  return true;
}

struct CpuSetFree {
  void operator()(cpu_set_t* set) const noexcept { CPU_FREE(set); }
};

// CPUs this thread may run on; 0 when the kernel does not say. A machine
// with more CPUs than a set holds answers EINVAL: the set then grows.
unsigned AffinityCpus() {
  for (size_t cpus = 1024; cpus <= (size_t(1) << 20); cpus *= 2) {
    std::unique_ptr<cpu_set_t, CpuSetFree> set(CPU_ALLOC(cpus));
    if (!set) return 0;
    const size_t bytes = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(bytes, set.get());
    if (sched_getaffinity(0, bytes, set.get()) == 0) return static_cast<unsigned>(CPU_COUNT_S(bytes, set.get()));
    if (errno != EINVAL) return 0;
  }
  return 0;
}

// This process's cgroup quota in CPUs, 0 for none. Read once: reading
// /proc/self/cgroup costs more than a small save, and a quota is set from
// outside for the life of a container.
unsigned ProcessCpuQuota() {
  static const unsigned quota = [] {
    std::string cgroup;
    if (!ReadSmallFile(kProcCgroup, size_t(64) << 10, cgroup)) return 0u;
    return parallel_internal::CgroupCpuLimit(cgroup, kCgroupRoot);
  }();
  return quota;
}

// The CPUs this process may use: its affinity, and a cgroup quota below it.
unsigned AvailableCpus() {
  unsigned cpus = AffinityCpus();
  if (cpus == 0) cpus = std::thread::hardware_concurrency();
  const unsigned quota = ProcessCpuQuota();
  if (quota != 0 && (cpus == 0 || quota < cpus)) cpus = quota;
  return cpus;
}

// The signal mask for workers and the output registry: every signal
// blocked but the faults.
sigset_t BlockedMask() {
  sigset_t mask;
  sigfillset(&mask);
  for (const int sig : kFaultSignals) sigdelset(&mask, sig);
  return mask;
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

  // No task starts from now on.
  void Stop() { failed_.store(true, std::memory_order_release); }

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

// Starts up to `count` threads that work on `run`. The OS refusing a
// thread (std::system_error) leaves fewer threads, the caller doing the
// rest; any other failure is returned after the run was stopped. Either
// way every thread that started is in `pool`.
std::exception_ptr StartWorkers(Run& run, std::size_t count, std::vector<std::thread>& pool) {
  // Threads started meanwhile inherit the mask, so no signal can reach a
  // worker before it would have blocked it itself.
  SignalsBlocked blocked;
  for (std::size_t t = 0; t < count; ++t) {
    try {
      if (const parallel_internal::ThreadStartHook hook = g_thread_start_hook.load()) hook(t);
      pool.emplace_back([&run] { run.Work(); });
    } catch (const std::system_error&) {
      break;
    } catch (...) {
      run.Stop();
      return std::current_exception();
    }
  }
  return nullptr;
}

}  // namespace

namespace parallel_internal {

unsigned CpusOfQuota(const std::string& cpu_max) {
  std::string text = cpu_max;
  if (!text.empty() && text.back() == '\n') text.pop_back();
  const size_t space = text.find(' ');
  if (space == std::string::npos) return 0;
  const std::string quota_text = text.substr(0, space), period_text = text.substr(space + 1);
  unsigned long long quota = 0, period = 0;
  if (quota_text == "max" || !ParseCount(quota_text, quota) || !ParseCount(period_text, period)) return 0;
  if (quota == 0 || period == 0) return 0;
  const unsigned long long cpus = (quota + period - 1) / period;
  return cpus > MaxWorkerCount ? MaxWorkerCount : static_cast<unsigned>(cpus);
}

unsigned CgroupCpuLimit(const std::string& proc_cgroup, const std::string& root) {
  // The cgroup v2 line is "0::/path".
  std::string path;
  for (size_t at = 0; at < proc_cgroup.size();) {
    size_t end = proc_cgroup.find('\n', at);
    if (end == std::string::npos) end = proc_cgroup.size();
    if (proc_cgroup.compare(at, 3, "0::") == 0) path = proc_cgroup.substr(at + 3, end - at - 3);
    at = end + 1;
  }
  if (path.empty() || path[0] != '/') return 0;
  unsigned limit = 0;
  for (;;) {
    std::string cpu_max;
    if (ReadSmallFile(root + (path == "/" ? "" : path) + "/cpu.max", 256, cpu_max)) {
      const unsigned cpus = CpusOfQuota(cpu_max);
      if (cpus != 0 && (limit == 0 || cpus < limit)) limit = cpus;
    }
    if (path == "/") break;
    const size_t slash = path.rfind('/');
    path = slash == 0 ? "/" : path.substr(0, slash);
  }
  return limit;
}

void SetThreadStartHook(ThreadStartHook hook) { g_thread_start_hook.store(hook); }

}  // namespace parallel_internal

SignalsBlocked::SignalsBlocked() {
  const sigset_t mask = BlockedMask();
  pthread_sigmask(SIG_BLOCK, &mask, &saved_);
}

SignalsBlocked::~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

unsigned WorkerCount() {
  if (const char* text = std::getenv(kThreadsVariable)) return ParseWorkerCount(text);
  const unsigned cpus = AvailableCpus();
  if (cpus < 1) return 1;
  return cpus > MaxWorkerCount ? MaxWorkerCount : cpus;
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
  const std::exception_ptr start_failure = StartWorkers(run, threads, pool);
  if (!start_failure) run.Work();
  for (std::thread& t : pool) t.join();
  if (start_failure) std::rethrow_exception(start_failure);
  run.RethrowFirst();
}

}  // namespace ozr
