// The worker pool: same results for every worker count, the serial path's
// exception, signals kept off the workers (faults excepted), threads that
// fail to start, and the worker count: VIZOZA_THREADS, the affinity and
// the cgroup quota.
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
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
  void SetUp() override { ozr::parallel_internal::SetThreadStartHook(FailingStart); }
  void TearDown() override { ozr::parallel_internal::SetThreadStartHook(nullptr); }
};

// A failed start stops the run and joins the threads already working (a
// thread left unjoined would end the process): nothing runs after the call
// returns, and the failure reaches the caller as it was thrown.
TEST_F(ThreadStartFails, StartedThreadsAreJoinedAndTheFailureRethrown) {
  ThreadsSetting setting("4");  // three threads besides the caller
  for (const StartFailure kind : {StartFailure::kBadAlloc, StartFailure::kOther}) {
    for (const int failing : {0, 1, 2}) {
      g_start_failure = kind;
      g_failing_thread = failing;
      std::atomic<int> running{0}, ran{0};
      bool thrown = false;
      try {
        ozr::ParallelFor(200, [&](std::size_t) {
          ++running;
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          ++ran;
          --running;
        });
      } catch (const std::bad_alloc&) {
        thrown = kind == StartFailure::kBadAlloc;
      } catch (const Unusual&) {
        thrown = kind == StartFailure::kOther;
      }
      EXPECT_TRUE(thrown) << int(kind) << " at thread " << failing;
      EXPECT_EQ(running.load(), 0) << failing;
      const int after = ran.load();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_EQ(ran.load(), after) << "a task ran after the call returned";
      EXPECT_LT(after, 200) << "the run was not stopped";
    }
  }
}

// The OS refusing a thread (std::system_error) only leaves fewer workers:
// every task still runs once, and nothing is thrown.
TEST_F(ThreadStartFails, RefusedThreadLeavesFewerWorkers) {
  ThreadsSetting setting("4");
  g_start_failure = StartFailure::kRefused;
  for (const int failing : {0, 1, 2}) {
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

}  // namespace
