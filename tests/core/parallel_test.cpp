// The worker pool: same results for every worker count, the serial path's
// exception, signals kept off the workers (faults excepted), threads that
// fail to start, and the worker count: VIZOZA_THREADS, the affinity and
// the cgroup quota; the pool started once, shared and safe across fork()
// and exit; and the ordered pipeline that the writers use.
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/basic.h"
#include "core/parallel.h"
#include "core/parallel_internal.h"
#include "tests/support/tempdir.h"

namespace {

// Sets VIZOZA_THREADS (or unsets it for nullptr) for one scope.
class ThreadsSetting {
 public:
  explicit ThreadsSetting(const char* value) {
    if (const char* old = getenv("VIZOZA_THREADS")) {
      had_ = true;
      old_ = old;
    }
    if (value)
      setenv("VIZOZA_THREADS", value, 1);
    else
      unsetenv("VIZOZA_THREADS");
  }
  ~ThreadsSetting() {
    if (had_)
      setenv("VIZOZA_THREADS", old_.c_str(), 1);
    else
      unsetenv("VIZOZA_THREADS");
  }

 private:
  bool had_ = false;
  std::string old_;
};

TEST(WorkerCount, ReadsVizozaThreads) {
  const struct {
    const char* value;
    unsigned expected;
  } good[] = {{"1", 1}, {"4", 4}, {"16", 16}, {"007", 7}, {"1024", 1024}};
  for (const auto& c : good) {
    ThreadsSetting setting(c.value);
    EXPECT_EQ(ozr::WorkerCount(), c.expected) << c.value;
  }
  ThreadsSetting unset(nullptr);
  EXPECT_GE(ozr::WorkerCount(), 1u);
  EXPECT_LE(ozr::WorkerCount(), ozr::MaxWorkerCount);
}

TEST(WorkerCount, RefusesAnythingButAWholeNumberInRange) {
  const char* bad[] = {"0", "-1", "abc", "4x", " 4", "4 ", "+4", "", "1.5", "1025",
                       "99999999999999999999999", "18446744073709551617", "0x10"};
  for (const char* value : bad) {
    ThreadsSetting setting(value);
    // A setting of the user's, not a fault of the calling code.
    try {
      ozr::WorkerCount();
      ADD_FAILURE() << "accepted \"" << value << "\"";
    } catch (const ozr::IOException& e) {
      EXPECT_EQ(e.message, "VIZOZA_THREADS must be a whole number from 1 to 1024, not \"" +
                               std::string(value) + "\".");
    }
    // ParallelFor of more than one task asks too, and runs nothing.
    std::atomic<int> ran{0};
    EXPECT_THROW(ozr::ParallelFor(8, [&](std::size_t) { ++ran; }), ozr::IOException) << value;
    EXPECT_EQ(ran.load(), 0) << value;
  }
}

// The CPUs of the machine that this process may run on, in order.
std::vector<int> AllowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) cpus.push_back(c);
  return cpus;
}

// WorkerCount() in a child whose affinity is the first `n` allowed CPUs;
// -1 when the child could not say.
int WorkerCountOnCpus(const std::vector<int>& allowed, size_t n) {
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (size_t i = 0; i < n; ++i) CPU_SET(allowed[i], &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0) _exit(255);
    unsetenv("VIZOZA_THREADS");
    const unsigned count = ozr::WorkerCount();
    _exit(count < 255 ? int(count) : 254);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) == 255) return -1;
  return WEXITSTATUS(status);
}

// What `taskset -c 0,1` does: without VIZOZA_THREADS the count follows
// the affinity (under any cgroup quota of this machine), not the machine.
TEST(WorkerCount, FollowsTheAffinityWithoutVizozaThreads) {
  const std::vector<int> allowed = AllowedCpus();
  if (allowed.size() < 2) GTEST_SKIP() << "needs two CPUs to choose from";
  const std::string cgroup = ozr_test::ReadFileBytes("/proc/self/cgroup");
  const unsigned quota = ozr::parallel_internal::CgroupCpuLimit(cgroup, "/sys/fs/cgroup");
  for (const size_t n : {size_t(1), size_t(2), allowed.size() < 3 ? size_t(2) : size_t(3)}) {
    const int expected = int(quota != 0 && quota < n ? quota : n);
    EXPECT_EQ(WorkerCountOnCpus(allowed, n), expected) << n << " CPUs";
  }
}

TEST(CgroupQuota, CpusOfCpuMaxText) {
  const struct {
    const char* text;
    unsigned cpus;
  } cases[] = {
      {"max 100000\n", 0},            // no quota
      {"max 100000", 0},              //
      {"200000 100000\n", 2},         // two CPUs
      {"150000 100000\n", 2},         // a part of one counts as one
      {"50000 100000\n", 1},          //
      {"1500000 100000\n", 15},       //
      {"100000 100000", 1},           // no newline
      {"999999999999999999 1\n", 1024},  // at most MaxWorkerCount
      {"", 0},                        // odd files are no quota
      {"\n", 0},                      //
      {"max\n", 0},                   //
      {"100000\n", 0},                //
      {"abc 100000\n", 0},            //
      {"-100000 100000\n", 0},        //
      {"100000 0\n", 0},              //
      {"0 100000\n", 0},              //
      {" 100000 100000\n", 0},        //
      {"100000  100000\n", 0},        //
      {"100000 100000 7\n", 0},       //
      {"100000 100000\n\n", 0},       //
      {"1.5 1\n", 0},                 //
      {"1000000000000000000000 1\n", 0},  // more digits than any quota
  };
  for (const auto& c : cases) EXPECT_EQ(ozr::parallel_internal::CpusOfQuota(c.text), c.cpus) << "[" << c.text << "]";
}

// The smallest quota from the process's cgroup up to the root, in a
// hierarchy laid out in a temporary folder.
TEST(CgroupQuota, SmallestQuotaUpThePath) {
  struct File {
    const char* cgroup;  // folder under the root
    const char* cpu_max;  // nullptr: a folder named cpu.max, which cannot be read
  };
  const struct {
    const char* name;
    const char* proc_cgroup;
    std::vector<File> files;
    unsigned cpus;
  } cases[] = {
      {"none", "0::/a/b\n", {}, 0},
      {"own", "0::/a/b\n", {{"a/b", "300000 100000\n"}}, 3},
      {"parent lower", "0::/a/b\n", {{"a/b", "400000 100000\n"}, {"a", "200000 100000\n"}}, 2},
      {"own lower", "0::/a/b\n", {{"a/b", "100000 100000\n"}, {"a", "800000 100000\n"}}, 1},
      {"own unlimited", "0::/a/b\n", {{"a/b", "max 100000\n"}, {"a", "500000 100000\n"}}, 5},
      {"namespace root", "0::/\n", {{"", "250000 100000\n"}}, 3},
      {"root counts too", "0::/a\n", {{"", "200000 100000\n"}}, 2},
      {"unreadable", "0::/a\n", {{"a", nullptr}, {"", "400000 100000\n"}}, 4},
      {"odd", "0::/a\n", {{"a", "lots\n"}}, 0},
      {"among v1 lines", "12:cpu,cpuacct:/x\n1:name=systemd:/y\n0::/a\n", {{"a", "600000 100000\n"}}, 6},
      {"v1 only", "4:cpu:/a\n", {{"a", "600000 100000\n"}}, 0},
      {"no newline", "0::/a", {{"a", "700000 100000\n"}}, 7},
      {"empty", "", {{"", "200000 100000\n"}}, 0},
      {"relative path", "0::a\n", {{"a", "200000 100000\n"}}, 0},
  };
  for (const auto& c : cases) {
    ozr_test::TempDir root;
    for (const File& f : c.files) {
      const std::string folder = root.path() + "/" + f.cgroup;
      std::filesystem::create_directories(folder);
      if (f.cpu_max)
        ozr_test::WriteFileBytes(folder + "/cpu.max", f.cpu_max);
      else
        std::filesystem::create_directory(folder + "/cpu.max");
    }
    EXPECT_EQ(ozr::parallel_internal::CgroupCpuLimit(c.proc_cgroup, root.path()), c.cpus) << c.name;
  }
}

// Each task writes its own slot from its index alone: the same vector for
// every worker count, every index run exactly once.
TEST(ParallelFor, SameResultsForEveryWorkerCount) {
  const std::size_t sizes[] = {0, 1, 2, 3, 7, 64, 1000};
  for (const std::size_t n : sizes) {
    std::vector<std::vector<unsigned long>> results;
    for (const char* workers : {"1", "2", "3", "8", "64"}) {
      ThreadsSetting setting(workers);
      std::vector<unsigned long> out(n, 0);
      std::vector<std::atomic<int>> runs(n);
      ozr::ParallelFor(n, [&](std::size_t i) {
        unsigned long v = i + 1;
        for (int k = 0; k < 100; ++k) v = v * 6364136223846793005ul + 1442695040888963407ul;
        out[i] = v;
        ++runs[i];
      });
      for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(runs[i].load(), 1) << n << " " << workers << " " << i;
      results.push_back(out);
    }
    for (const auto& r : results) EXPECT_EQ(r, results.front()) << n;
  }
}

TEST(ParallelFor, OneWorkerOrOneTaskRunsInTheCaller) {
  const struct {
    const char* workers;
    std::size_t n;
  } cases[] = {{"1", 5}, {"8", 1}};
  for (const auto& c : cases) {
    ThreadsSetting setting(c.workers);
    std::vector<std::size_t> order;
    const std::thread::id caller = std::this_thread::get_id();
    ozr::ParallelFor(c.n, [&](std::size_t i) {
      EXPECT_EQ(std::this_thread::get_id(), caller);
      order.push_back(i);
    });
    std::vector<std::size_t> expected;
    for (std::size_t i = 0; i < c.n; ++i) expected.push_back(i);
    EXPECT_EQ(order, expected) << c.workers;
  }
}

TEST(ParallelFor, UsesAtMostWorkerCountThreadsIncludingTheCaller) {
  ThreadsSetting setting("3");
  std::mutex m;
  std::set<std::thread::id> seen;
  std::atomic<int> running{0}, peak{0};
  ozr::ParallelFor(200, [&](std::size_t) {
    const int now = ++running;
    int p = peak.load();
    while (now > p && !peak.compare_exchange_weak(p, now)) {
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    {
      std::lock_guard<std::mutex> lock(m);
      seen.insert(std::this_thread::get_id());
    }
    --running;
  });
  EXPECT_LE(seen.size(), 3u);
  EXPECT_LE(peak.load(), 3);
}

// The failure the caller sees is the one of the lowest index that threw,
// whatever the worker count and whichever worker got there first; library
// exceptions (not std::exception) and std::bad_alloc pass untouched.
TEST(ParallelFor, RethrowsTheLowestIndexThatThrew) {
  for (const char* workers : {"1", "2", "4", "16"}) {
    ThreadsSetting setting(workers);
    for (int round = 0; round < 20; ++round) {
      try {
        ozr::ParallelFor(100, [&](std::size_t i) {
          // Later failures come first in time: they do not wait.
          if (i == 37 || i == 38 || i == 90) {
            if (i == 37) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            throw ozr::IOException("task " + std::to_string(i));
          }
        });
        ADD_FAILURE() << "nothing thrown";
      } catch (const ozr::IOException& e) {
        EXPECT_EQ(e.message, "task 37") << workers;
      }
    }
    EXPECT_THROW(ozr::ParallelFor(10, [](std::size_t i) {
                   if (i == 3) throw std::bad_alloc();
                 }),
                 std::bad_alloc);
    EXPECT_THROW(ozr::ParallelFor(10, [](std::size_t i) {
                   if (i == 9) throw ozr::InternalException("last");
                 }),
                 ozr::InternalException);
  }
}

TEST(ParallelFor, SkipsTasksNotYetStartedAfterAFailure) {
  ThreadsSetting setting("2");
  // The other tasks take long enough together (a second) that the failure
  // is seen well before they could all have run.
  std::atomic<std::size_t> ran{0};
  EXPECT_THROW(ozr::ParallelFor(20000,
                                [&](std::size_t i) {
                                  ++ran;
                                  if (i == 0) throw ozr::IOException("first");
                                  std::this_thread::sleep_for(std::chrono::microseconds(50));
                                }),
               ozr::IOException);
  EXPECT_LT(ran.load(), 20000u);
}

// A task that calls ParallelFor again gets the serial path: no threads
// multiply, and the results are the same.
TEST(ParallelFor, NestedCallsRunSerially) {
  ThreadsSetting setting("4");
  std::vector<int> out(16 * 16, 0);
  ozr::ParallelFor(16, [&](std::size_t i) {
    const std::thread::id outer = std::this_thread::get_id();
    ozr::ParallelFor(16, [&](std::size_t j) {
      EXPECT_EQ(std::this_thread::get_id(), outer);
      out[i * 16 + j] = static_cast<int>(i * j);
    });
  });
  for (std::size_t i = 0; i < 16; ++i)
    for (std::size_t j = 0; j < 16; ++j) EXPECT_EQ(out[i * 16 + j], static_cast<int>(i * j));
}

// Workers run with the termination signals blocked and the faults open, so
// that a crash handler runs for a fault on a worker; the caller's mask is
// left as it was.
TEST(ParallelFor, WorkersBlockTerminationSignalsButNotFaults) {
  ThreadsSetting setting("4");
  const int blocked[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGUSR1, SIGALRM, SIGCHLD};
  const int open[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS};
  sigset_t before;
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &before), 0);
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<int> wrong{0}, worker_tasks{0};
  ozr::ParallelFor(64, [&](std::size_t) {
    std::this_thread::sleep_for(std::chrono::microseconds(500));
    if (std::this_thread::get_id() == caller) return;
    ++worker_tasks;
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    for (const int sig : blocked)
      if (!sigismember(&mask, sig)) ++wrong;
    for (const int sig : open)
      if (sigismember(&mask, sig)) ++wrong;
  });
  EXPECT_GT(worker_tasks.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
  sigset_t after;
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &after), 0);
  for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGSEGV})
    EXPECT_EQ(sigismember(&after, sig), sigismember(&before, sig)) << sig;
}

TEST(SignalsBlocked, BlocksTerminationSignalsForItsScopeButNotFaults) {
  sigset_t before;
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &before), 0);
  {
    ozr::SignalsBlocked blocked;
    sigset_t inside;
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &inside), 0);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR2}) EXPECT_TRUE(sigismember(&inside, sig)) << sig;
    for (const int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS})
      EXPECT_EQ(sigismember(&inside, sig), sigismember(&before, sig)) << sig;
  }
  sigset_t after;
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &after), 0);
  for (int sig = 1; sig < NSIG; ++sig) EXPECT_EQ(sigismember(&after, sig), sigismember(&before, sig)) << sig;
}

// ---------------------------------------------------------------------------
// Threads that fail to start

struct Unusual {};  // neither a library exception nor a standard one

enum class StartFailure { kBadAlloc, kRefused, kOther };

std::atomic<int> g_failing_thread{-1};
std::atomic<StartFailure> g_start_failure{StartFailure::kBadAlloc};

void FailingStart(std::size_t thread) {
  if (int(thread) != g_failing_thread.load()) return;
  switch (g_start_failure.load()) {
    case StartFailure::kBadAlloc:
      throw std::bad_alloc();
    case StartFailure::kRefused:
      throw std::system_error(EAGAIN, std::generic_category(), "thread");
    case StartFailure::kOther:
      throw Unusual();
  }
}

class ThreadStartFails : public ::testing::Test {
 protected:
  // Each case starts from an empty pool, so that every thread is started anew.
  void SetUp() override {
    ozr::parallel_internal::StopPool();
    ozr::parallel_internal::SetThreadStartHook(FailingStart);
  }
  void TearDown() override {
    ozr::parallel_internal::SetThreadStartHook(nullptr);
    ozr::parallel_internal::StopPool();
  }
};

// A failed start reaches the caller as it was thrown, before any task ran;
// the threads started before it stay in the pool and serve the next call.
TEST_F(ThreadStartFails, TheFailureIsRethrownBeforeAnyTaskRuns) {
  ThreadsSetting setting("4");  // three threads besides the caller
  for (const StartFailure kind : {StartFailure::kBadAlloc, StartFailure::kOther}) {
    for (const int failing : {0, 1, 2}) {
      ozr::parallel_internal::StopPool();
      g_start_failure = kind;
      g_failing_thread = failing;
      std::atomic<int> ran{0};
      bool thrown = false;
      try {
        ozr::ParallelFor(200, [&](std::size_t) { ++ran; });
      } catch (const std::bad_alloc&) {
        thrown = kind == StartFailure::kBadAlloc;
      } catch (const Unusual&) {
        thrown = kind == StartFailure::kOther;
      }
      EXPECT_TRUE(thrown) << int(kind) << " at thread " << failing;
      EXPECT_EQ(ran.load(), 0) << failing;
      g_failing_thread = -1;
      std::vector<std::atomic<int>> runs(200);
      ozr::ParallelFor(runs.size(), [&](std::size_t i) { ++runs[i]; });
      for (std::size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(runs[i].load(), 1) << failing << " " << i;
    }
  }
}

// The OS refusing a thread (std::system_error) only leaves fewer workers:
// every task still runs once, and nothing is thrown.
TEST_F(ThreadStartFails, RefusedThreadLeavesFewerWorkers) {
  ThreadsSetting setting("4");
  g_start_failure = StartFailure::kRefused;
  for (const int failing : {0, 1, 2}) {
    ozr::parallel_internal::StopPool();
    g_failing_thread = failing;
    std::vector<std::atomic<int>> runs(300);
    std::mutex m;
    std::set<std::thread::id> seen;
    ozr::ParallelFor(runs.size(), [&](std::size_t i) {
      ++runs[i];
      std::this_thread::sleep_for(std::chrono::microseconds(100));
      std::lock_guard<std::mutex> lock(m);
      seen.insert(std::this_thread::get_id());
    });
    for (std::size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(runs[i].load(), 1) << failing << " " << i;
    EXPECT_LE(seen.size(), std::size_t(failing) + 1) << failing;
  }
}

// ---------------------------------------------------------------------------
// The pool: started once, shared by callers on several threads, safe
// across fork() and at exit

std::atomic<int> g_starts{0};
void CountingStart(std::size_t) { ++g_starts; }

class Pool : public ::testing::Test {
 protected:
  void SetUp() override {
    ozr::parallel_internal::StopPool();
    g_starts = 0;
    ozr::parallel_internal::SetThreadStartHook(CountingStart);
  }
  void TearDown() override { ozr::parallel_internal::SetThreadStartHook(nullptr); }
};

// Threads start on the first call only, one fewer than the workers; a
// later call that counts more workers adds what is missing, one that
// counts fewer uses fewer.
TEST_F(Pool, ThreadsStartOnceAndGrowWhenMoreWorkersAreWanted) {
  // The most threads one of 50 calls ran on.
  const auto many_calls = [](std::size_t tasks) {
    std::size_t most = 0;
    for (int call = 0; call < 50; ++call) {
      std::mutex m;
      std::set<std::thread::id> seen;
      ozr::ParallelFor(tasks, [&](std::size_t) {
        std::lock_guard<std::mutex> lock(m);
        seen.insert(std::this_thread::get_id());
      });
      most = std::max(most, seen.size());
    }
    return most;
  };
  {
    ThreadsSetting setting("4");
    EXPECT_LE(many_calls(64), 4u);
    EXPECT_EQ(g_starts.load(), 3);
    ozr::OrderedParallelFor(64, 8, [](std::size_t, std::size_t) {}, [](std::size_t, std::size_t) {});
    EXPECT_EQ(g_starts.load(), 3);
  }
  {
    ThreadsSetting setting("6");
    EXPECT_LE(many_calls(64), 6u);
    EXPECT_EQ(g_starts.load(), 5);
  }
  {
    ThreadsSetting setting("2");
    EXPECT_LE(many_calls(64), 2u);
    EXPECT_EQ(g_starts.load(), 5);
  }
  // One task or one worker needs no pool.
  ozr::parallel_internal::StopPool();
  g_starts = 0;
  ThreadsSetting setting("1");
  many_calls(64);
  ThreadsSetting more("8");
  many_calls(1);
  EXPECT_EQ(g_starts.load(), 0);
}

// Callers on several threads at once all get their own results.
TEST_F(Pool, CallersOnSeveralThreadsShareIt) {
  ThreadsSetting setting("4");
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < 4; ++c)
    callers.emplace_back([&wrong, c] {
      for (int round = 0; round < 100; ++round) {
        std::vector<int> out(97, 0);
        ozr::ParallelFor(out.size(), [&](std::size_t i) { out[i] = int(i) * c + round; });
        for (std::size_t i = 0; i < out.size(); ++i)
          if (out[i] != int(i) * c + round) ++wrong;
        std::vector<std::size_t> order;
        ozr::OrderedParallelFor(
            33, 4, [&](std::size_t, std::size_t) {}, [&](std::size_t i, std::size_t) { order.push_back(i); });
        for (std::size_t i = 0; i < order.size(); ++i)
          if (order[i] != i) ++wrong;
        if (order.size() != 33) ++wrong;
      }
    });
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Every pool thread is held by one call whose tasks wait for a second
// call; the second gets no thread, and still ends, on its caller alone.
TEST_F(Pool, ACallEndsWhenEveryThreadIsBusy) {
  ThreadsSetting setting("3");
  std::mutex m;
  std::condition_variable cv;
  bool second_done = false;
  std::atomic<int> timed_out{0};
  std::thread first([&] {
    ozr::ParallelFor(3, [&](std::size_t) {
      std::unique_lock<std::mutex> lock(m);
      if (!cv.wait_for(lock, std::chrono::seconds(20), [&] { return second_done; })) ++timed_out;
    });
  });
  // Let the first call take the pool's two threads.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::vector<std::atomic<int>> runs(40);
  ozr::ParallelFor(runs.size(), [&](std::size_t i) { ++runs[i]; });
  ozr::OrderedParallelFor(
      40, 4, [&](std::size_t i, std::size_t) { ++runs[i]; }, [](std::size_t, std::size_t) {});
  {
    std::lock_guard<std::mutex> lock(m);
    second_done = true;
  }
  cv.notify_all();
  first.join();
  EXPECT_EQ(timed_out.load(), 0);
  for (std::size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(runs[i].load(), 2) << i;
}

// How a child of fork() ends; -1 when it hung and was killed.
int ChildStatus(pid_t pid) {
  int status = 0;
  for (int i = 0; i < 2000; ++i) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

// The parent's threads are not the child's: a child that forked while the
// pool was idle, or while the parent's threads were busy, starts threads
// of its own and ends normally, its pool joined at exit.
TEST_F(Pool, AChildOfForkStartsThreadsOfItsOwn) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer stops a child of a multi-threaded process that starts threads";
#endif
  ThreadsSetting setting("4");
  ozr::ParallelFor(64, [](std::size_t) {});
  // Idle means waiting: this AddressSanitizer's allocator stays locked in a
  // child when another thread of the parent was inside it at the fork, as
  // a thread still starting up or a busy one may be.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (const bool busy : {false, true}) {
#if defined(__SANITIZE_ADDRESS__)
    if (busy) continue;
#endif
    std::atomic<bool> stop{false};
    std::thread other;
    if (busy)
      other = std::thread([&] {
        while (!stop)
          ozr::ParallelFor(64, [](std::size_t) { std::this_thread::sleep_for(std::chrono::microseconds(20)); });
      });
    for (int round = 0; round < 10; ++round) {
      const int starts_before = g_starts.load();
      const pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        std::mutex m;
        std::set<std::thread::id> seen;
        std::atomic<int> ran{0};
        ozr::ParallelFor(64, [&](std::size_t) {
          std::this_thread::sleep_for(std::chrono::microseconds(500));
          ++ran;
          std::lock_guard<std::mutex> lock(m);
          seen.insert(std::this_thread::get_id());
        });
        std::exit(ran == 64 && seen.size() > 1 && g_starts.load() == starts_before + 3 ? 0 : 1);
      }
      EXPECT_EQ(ChildStatus(pid), 0) << (busy ? "busy, round " : "idle, round ") << round;
    }
    stop = true;
    if (other.joinable()) other.join();
  }
}

// A process whose pool is idle, or whose threads are still busy with
// another caller's work, leaves when main returns or exit() is called.
TEST_F(Pool, ThreadsDoNotKeepTheProcessFromExiting) {
  ozr::parallel_internal::SetThreadStartHook(nullptr);
  for (const bool busy : {false, true}) {
    // No thread of the pool in the parent: the child is free to start them.
    ozr::parallel_internal::StopPool();
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ThreadsSetting setting("4");
      ozr::ParallelFor(64, [](std::size_t) {});
      if (busy) {
        std::thread([] {
          ozr::ParallelFor(400, [](std::size_t) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
        }).detach();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      std::exit(7);
    }
    EXPECT_EQ(ChildStatus(pid), 7) << busy;
  }
}

// ---------------------------------------------------------------------------
// OrderedParallelFor

// Every piece is produced once into a slot below the window and consumed
// once, in order, from the slot it was made in; the serial case uses slot 0.
TEST(OrderedParallelFor, ConsumesEveryPieceInOrderForEveryWorkerCount) {
  for (const char* workers : {"1", "2", "3", "8"}) {
    ThreadsSetting setting(workers);
    for (const std::size_t n : {0, 1, 2, 7, 300}) {
      for (const std::size_t window : {1, 2, 5, 32}) {
        const std::string what = std::string(workers) + " workers, " + std::to_string(n) + " pieces, window " +
                                 std::to_string(window);
        std::vector<std::size_t> slots(window, std::size_t(-1));
        std::vector<std::atomic<int>> produced(n);
        std::vector<std::size_t> order;
        std::atomic<int> wrong{0};
        std::atomic<std::size_t> held{0}, peak{0};
        ozr::OrderedParallelFor(
            n, window,
            [&](std::size_t i, std::size_t slot) {
              const std::size_t now = ++held;
              std::size_t p = peak.load();
              while (now > p && !peak.compare_exchange_weak(p, now)) {
              }
              if (slot >= window || (std::string(workers) == "1" && slot != 0)) ++wrong;
              ++produced[i];
              std::this_thread::sleep_for(std::chrono::microseconds(i % 7 * 20));
              if (slot < window) slots[slot] = i;
            },
            [&](std::size_t i, std::size_t slot) {
              if (slot >= window || slots[slot] != i) ++wrong;
              order.push_back(i);
              --held;
            });
        EXPECT_EQ(wrong.load(), 0) << what;
        EXPECT_LE(peak.load(), window) << what;
        for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(produced[i].load(), 1) << what << " " << i;
        ASSERT_EQ(order.size(), n) << what;
        for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(order[i], i) << what;
      }
    }
  }
}

// No barrier: while a piece is consumed the next ones are produced.
// Piece i's consumption waits until piece i + 1 is being produced, which
// only ever happens when production goes on beside it.
TEST(OrderedParallelFor, ProducesTheNextPiecesWhileOneIsConsumed) {
  for (const char* workers : {"2", "4"}) {
    ThreadsSetting setting(workers);
    const std::size_t n = 50;
    std::vector<std::atomic<bool>> started(n + 1);
    std::atomic<int> timed_out{0};
    ozr::OrderedParallelFor(
        n, 3, [&](std::size_t i, std::size_t) { started[i] = true; },
        [&](std::size_t i, std::size_t) {
          if (i + 1 == n) return;
          const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
          while (!started[i + 1] && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::microseconds(50));
          if (!started[i + 1]) ++timed_out;
        });
    EXPECT_EQ(timed_out.load(), 0) << workers;
  }
}

// The caller sees the first failure in the serial order produce(0),
// consume(0), produce(1), ..., whichever thread met which failure first;
// a consume failure stops production, and a produce failure still lets
// the pieces before it be consumed.
TEST(OrderedParallelFor, RethrowsTheSerialOrdersFirstFailure) {
  const std::size_t kNone = std::size_t(-1);
  const struct {
    const char* name;
    std::vector<std::size_t> produce_fails, consume_fails;
    const char* expected;
    std::size_t consumed;  // pieces consumed, exactly
  } cases[] = {
      {"produce", {5}, {}, "produce 5", 5},
      {"consume", {}, {7}, "consume 7", 7},
      {"consume before produce", {5}, {3}, "consume 3", 3},
      {"produce before consume", {3}, {3}, "produce 3", 3},
      {"later produce fails first", {40, 10}, {}, "produce 10", 10},
      {"first piece", {0}, {}, "produce 0", 0},
      {"last piece", {}, {99}, "consume 99", 99},
  };
  for (const char* workers : {"1", "2", "4", "16"}) {
    ThreadsSetting setting(workers);
    for (const auto& c : cases) {
      for (int round = 0; round < 5; ++round) {
        const auto fails = [](const std::vector<std::size_t>& list, std::size_t i) {
          return std::find(list.begin(), list.end(), i) != list.end();
        };
        std::size_t consumed = 0, after_failure = kNone;
        std::string message;
        try {
          ozr::OrderedParallelFor(
              100, 6,
              [&](std::size_t i, std::size_t) {
                // The lower failures come last in time.
                if (fails(c.produce_fails, i)) {
                  if (i == c.produce_fails.back()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
                  throw ozr::IOException("produce " + std::to_string(i));
                }
              },
              [&](std::size_t i, std::size_t) {
                if (fails(c.consume_fails, i)) throw ozr::IOException("consume " + std::to_string(i));
                if (consumed != i) after_failure = i;
                ++consumed;
              });
        } catch (const ozr::IOException& e) {
          message = e.message;
        }
        EXPECT_EQ(message, c.expected) << c.name << ", " << workers << " workers";
        EXPECT_EQ(consumed, c.consumed) << c.name << ", " << workers << " workers";
        EXPECT_EQ(after_failure, kNone) << c.name;
      }
    }
    // Allocation failures and exceptions of any kind pass untouched.
    EXPECT_THROW(ozr::OrderedParallelFor(
                     20, 4,
                     [](std::size_t i, std::size_t) {
                       if (i == 3) throw std::bad_alloc();
                     },
                     [](std::size_t, std::size_t) {}),
                 std::bad_alloc);
    EXPECT_THROW(ozr::OrderedParallelFor(
                     20, 4, [](std::size_t, std::size_t) {},
                     [](std::size_t i, std::size_t) {
                       if (i == 2) throw Unusual();
                     }),
                 Unusual);
  }
}

// A consume failure stops production: pieces not yet started are skipped.
TEST(OrderedParallelFor, AConsumeFailureStopsProduction) {
  ThreadsSetting setting("4");
  std::atomic<std::size_t> produced{0};
  EXPECT_THROW(ozr::OrderedParallelFor(
                   20000, 8,
                   [&](std::size_t, std::size_t) {
                     ++produced;
                     std::this_thread::sleep_for(std::chrono::microseconds(50));
                   },
                   [](std::size_t i, std::size_t) {
                     if (i == 1) throw ozr::IOException("stop");
                   }),
               ozr::IOException);
  EXPECT_LE(produced.load(), 2u + 8u);
}

// Parallel calls from inside a piece run serially on its thread.
TEST(OrderedParallelFor, NestedCallsRunSerially) {
  ThreadsSetting setting("4");
  std::atomic<int> wrong{0};
  std::vector<int> sums(32, 0);
  ozr::OrderedParallelFor(
      sums.size(), 4,
      [&](std::size_t i, std::size_t) {
        const std::thread::id outer = std::this_thread::get_id();
        ozr::ParallelFor(8, [&](std::size_t j) {
          if (std::this_thread::get_id() != outer) ++wrong;
          sums[i] += int(j);
        });
      },
      [&](std::size_t, std::size_t) {
        const std::thread::id outer = std::this_thread::get_id();
        std::size_t count = 0;
        ozr::OrderedParallelFor(
            5, 2,
            [&](std::size_t, std::size_t) {
              if (std::this_thread::get_id() != outer) ++wrong;
            },
            [&](std::size_t, std::size_t) { ++count; });
        if (count != 5) ++wrong;
      });
  EXPECT_EQ(wrong.load(), 0);
  for (const int s : sums) EXPECT_EQ(s, 28);
}

}  // namespace
