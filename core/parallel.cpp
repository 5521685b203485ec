#include "core/parallel.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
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

unsigned ParseWorkerCount(const char* text) {
  const std::string s(text);
  unsigned long long value = 0;
  if (!ParseCount(s, value) || value < 1 || value > MaxWorkerCount)
    throw IOException(std::string(kThreadsVariable) + " must be a whole number from 1 to " +
                      std::to_string(MaxWorkerCount) + ", not \"" + s + "\".");
  return static_cast<unsigned>(value);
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

// ---------------------------------------------------------------------------
// The pool

// Work that pool threads may join beside its caller. Work() never throws:
// each job keeps its failures for its caller.
class Job {
 public:
  virtual ~Job() = default;
  virtual void Work() noexcept = 0;

 private:
  friend class Pool;
  std::size_t wanted_ = 0;  // helpers still to join; guarded by the pool
  std::size_t inside_ = 0;  // helpers in Work(); guarded by the pool
};

// The threads beside the callers, started once and kept for the process.
// A job is queued while it wants helpers; an idle thread takes the front
// one. The caller works on its job too and then only waits for the helpers
// already inside it, so a job ends even when every thread is busy
// elsewhere.
class Pool {
 public:
  static Pool& Get();

  // Grows the pool to `threads` threads, then runs job.Work() on the caller
  // and on up to `helpers` of them; returns once none is inside it any
  // more. Throws, before anything runs, what starting a thread threw
  // unless the OS refused it.
  void Run(Job& job, std::size_t helpers, std::size_t threads);

  // Joins every thread. With `reopen` false (at exit) later jobs run on
  // their callers alone.
  void Stop(bool reopen);

 private:
  Pool();
  void Grow(std::size_t threads);
  static void* ThreadMain(void* pool);
  void Serve();
  static void BeforeFork();
  static void AfterForkInParent();
  static void AfterForkInChild();

  std::mutex mutex_;
  std::condition_variable work_;  // a job was queued, or the pool stops
  std::condition_variable done_;  // a helper left a job
  std::deque<Job*> queue_;
  std::vector<pthread_t> threads_;
  bool stopping_ = false;
  bool closed_ = false;
};

Pool* g_pool = nullptr;

// Joins the threads when static objects are destroyed (at exit, or when a
// shared library is unloaded), so that no thread runs the library's code
// after it; the pool itself is never destroyed and runs later jobs
// serially.
struct PoolAtExit {
  ~PoolAtExit() { g_pool->Stop(false); }
};

Pool& Pool::Get() {
  static Pool* const pool = new Pool;
  static const PoolAtExit at_exit;
  return *pool;
}

Pool::Pool() {
  g_pool = this;
  // A child of fork() has only the thread that forked: it must not wait
  // for the parent's threads, nor find the pool's lock held by one of them.
  pthread_atfork(BeforeFork, AfterForkInParent, AfterForkInChild);
}

void Pool::BeforeFork() { g_pool->mutex_.lock(); }

void Pool::AfterForkInParent() { g_pool->mutex_.unlock(); }

// The lock was taken by the thread that forked, which is the child's; the
// condition variables may count the parent's waiters, so they start anew.
// Jobs of the parent's other threads are gone with them.
void Pool::AfterForkInChild() {
  Pool& p = *g_pool;
  new (&p.work_) std::condition_variable;
  new (&p.done_) std::condition_variable;
  p.queue_.clear();
  p.threads_.clear();
  p.stopping_ = false;
  p.mutex_.unlock();
}

void* Pool::ThreadMain(void* pool) {
  // A task on a pool thread that asks for threads runs serially.
  t_inside_task = true;
  static_cast<Pool*>(pool)->Serve();
  return nullptr;
}

void Pool::Serve() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    work_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    Job* job = queue_.front();
    if (--job->wanted_ == 0) queue_.pop_front();
    ++job->inside_;
    lock.unlock();
    job->Work();
    lock.lock();
    if (--job->inside_ == 0) done_.notify_all();
  }
}

// Called with the lock held. Threads started meanwhile inherit the blocked
// mask, so no signal can reach one before it would have blocked it itself.
void Pool::Grow(std::size_t threads) {
  if (threads <= threads_.size()) return;
  threads_.reserve(threads);
  SignalsBlocked blocked;
  for (std::size_t t = threads_.size(); t < threads; ++t) {
    try {
      if (const parallel_internal::ThreadStartHook hook = g_thread_start_hook.load()) hook(t);
    } catch (const std::system_error&) {
      return;
    }
    pthread_t id;
    if (pthread_create(&id, nullptr, ThreadMain, this) != 0) return;
    threads_.push_back(id);
  }
}

void Pool::Run(Job& job, std::size_t helpers, std::size_t threads) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_ || stopping_) helpers = 0;
    if (helpers > 0) Grow(threads);
    helpers = std::min(helpers, threads_.size());
    if (helpers > 0) {
      queue_.push_back(&job);
      job.wanted_ = helpers;
      for (std::size_t k = 0; k < helpers; ++k) work_.notify_one();
    }
  }
  job.Work();
  std::unique_lock<std::mutex> lock(mutex_);
  if (job.wanted_ > 0) {
    queue_.erase(std::find(queue_.begin(), queue_.end(), &job));
    job.wanted_ = 0;
  }
  done_.wait(lock, [&job] { return job.inside_ == 0; });
}

void Pool::Stop(bool reopen) {
  std::vector<pthread_t> threads;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    closed_ = !reopen;
    threads.swap(threads_);
    work_.notify_all();
  }
  for (const pthread_t t : threads) {
    if (pthread_equal(t, pthread_self()))
      pthread_detach(t);
    else
      pthread_join(t, nullptr);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  stopping_ = false;
}

// ---------------------------------------------------------------------------
// ParallelFor

// What the threads of one ParallelFor share.
class ForJob : public Job {
 public:
  ForJob(std::size_t n, const std::function<void(std::size_t)>& task) : n_(n), task_(task) {}

  // Takes indices in increasing order until none is left or a task failed.
  // Every index below a failed one has been taken already, so the lowest
  // failure is always among those recorded.
  void Work() noexcept override {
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

// ---------------------------------------------------------------------------
// OrderedParallelFor

// What the threads of one OrderedParallelFor share. Pieces are taken in
// increasing order, at most `window` ahead of the next one to consume;
// whoever finishes the next piece in order consumes the ready ones, one
// thread at a time. A failure is ranked by its place in the serial order
// (produce i: 2i, consume i: 2i + 1); it lowers the limit below which
// pieces are still taken and consumed.
class OrderedJob : public Job {
 public:
  typedef std::function<void(std::size_t, std::size_t)> Step;

  OrderedJob(std::size_t n, std::size_t window, const Step& produce, const Step& consume)
      : window_(window), limit_(n), produce_(produce), consume_(consume), ready_(window, 0) {}

  void Work() noexcept override {
    const bool was_inside = t_inside_task;
    t_inside_task = true;
    std::unique_lock<std::mutex> lock(mutex_);
    while (next_take_ < limit_) {
      if (next_take_ >= next_consume_ + window_) {
        space_.wait(lock);
        continue;
      }
      const std::size_t i = next_take_++;
      if (const std::exception_ptr failure = Unlocked(lock, produce_, i)) {
        Record(2 * i, failure, i);
        continue;
      }
      ready_[i % window_] = 1;
      ConsumeReady(lock);
    }
    t_inside_task = was_inside;
  }

  void RethrowFirst() {
    if (error_) std::rethrow_exception(error_);
  }

 private:
  // Runs step(piece, its slot) with the lock released; what it threw.
  std::exception_ptr Unlocked(std::unique_lock<std::mutex>& lock, const Step& step, std::size_t piece) {
    lock.unlock();
    std::exception_ptr failure;
    try {
      step(piece, piece % window_);
    } catch (...) {
      failure = std::current_exception();
    }
    lock.lock();
    return failure;
  }

  // Consumes the pieces that are ready, in order, unless another thread
  // does so already (it then takes these too).
  void ConsumeReady(std::unique_lock<std::mutex>& lock) {
    if (consuming_) return;
    consuming_ = true;
    while (next_consume_ < limit_ && ready_[next_consume_ % window_]) {
      const std::size_t j = next_consume_;
      const std::exception_ptr failure = Unlocked(lock, consume_, j);
      ready_[j % window_] = 0;
      if (failure) {
        Record(2 * j + 1, failure, j);
        break;
      }
      ++next_consume_;
      space_.notify_all();
    }
    consuming_ = false;
  }

  // Called with the lock held: keeps the earliest failure in the serial
  // order, and takes and consumes nothing from `piece` on.
  void Record(std::size_t rank, std::exception_ptr e, std::size_t piece) {
    if (!error_ || rank < error_rank_) {
      error_ = e;
      error_rank_ = rank;
    }
    if (piece < limit_) limit_ = piece;
    space_.notify_all();
  }

  const std::size_t window_;
  std::size_t limit_;
  const Step& produce_;
  const Step& consume_;
  std::mutex mutex_;
  std::condition_variable space_;  // the window moved on, or the limit came down
  std::vector<char> ready_;        // per slot: produced, not yet consumed
  std::size_t next_take_ = 0;
  std::size_t next_consume_ = 0;
  bool consuming_ = false;
  std::exception_ptr error_;
  std::size_t error_rank_ = 0;
};

// Workers for a call of n tasks: 1 when it is to run serially.
unsigned WorkersFor(std::size_t n) { return n <= 1 || t_inside_task ? 1 : WorkerCount(); }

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

void StopPool() { Pool::Get().Stop(true); }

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
  const unsigned workers = WorkersFor(n);
  if (workers <= 1) {
    for (std::size_t i = 0; i < n; ++i) task(i);
    return;
  }
  ForJob job(n, task);
  Pool::Get().Run(job, std::min<std::size_t>(n, workers) - 1, workers - 1);
  job.RethrowFirst();
}

void OrderedParallelFor(std::size_t n, std::size_t window,
                        const std::function<void(std::size_t, std::size_t)>& produce,
                        const std::function<void(std::size_t, std::size_t)>& consume) {
  if (n == 0) return;
  const unsigned workers = window <= 1 ? 1 : WorkersFor(n);
  if (workers <= 1) {
    for (std::size_t i = 0; i < n; ++i) {
      produce(i, 0);
      consume(i, 0);
    }
    return;
  }
  OrderedJob job(n, window, produce, consume);
  Pool::Get().Run(job, std::min<std::size_t>(std::min<std::size_t>(n, window), workers) - 1, workers - 1);
  job.RethrowFirst();
}

}  // namespace ozr
