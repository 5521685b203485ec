// The worker pool: same results for every worker count, the serial path's
// exception, signals kept off the workers, and the VIZOZA_THREADS setting.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/basic.h"
#include "core/parallel.h"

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
    try {
      ozr::WorkerCount();
      ADD_FAILURE() << "accepted \"" << value << "\"";
    } catch (const ozr::InternalException& e) {
      EXPECT_EQ(e.message, "VIZOZA_THREADS must be a whole number from 1 to 1024, not \"" +
                               std::string(value) + "\".");
    }
    // ParallelFor of more than one task asks too, and runs nothing.
    std::atomic<int> ran{0};
    EXPECT_THROW(ozr::ParallelFor(8, [&](std::size_t) { ++ran; }), ozr::InternalException) << value;
    EXPECT_EQ(ran.load(), 0) << value;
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

// Workers run with every signal blocked; the caller's mask is left as it was.
TEST(ParallelFor, WorkersBlockAllSignals) {
  ThreadsSetting setting("4");
  sigset_t before;
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &before), 0);
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<int> unblocked{0}, worker_tasks{0};
  ozr::ParallelFor(64, [&](std::size_t) {
    std::this_thread::sleep_for(std::chrono::microseconds(500));
    if (std::this_thread::get_id() == caller) return;
    ++worker_tasks;
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGUSR1, SIGQUIT})
      if (!sigismember(&mask, sig)) ++unblocked;
  });
  EXPECT_GT(worker_tasks.load(), 0);
  EXPECT_EQ(unblocked.load(), 0);
  sigset_t after;
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &after), 0);
  for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
    EXPECT_EQ(sigismember(&after, sig), sigismember(&before, sig)) << sig;
}

}  // namespace
