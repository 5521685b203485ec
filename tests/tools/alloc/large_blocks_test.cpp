// voxmorph's operator new: large blocks mapped apart and faulted in ahead,
// everything else from malloc. This binary is built with the command's
// allocator and a 64 KiB threshold for large blocks, four of them at most.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <random>
#include <thread>
#include <valarray>
#include <vector>

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kReplaced = false;  // the sanitizers keep their own
#else
constexpr bool kReplaced = true;
#endif

constexpr size_t kLarge = size_t(64) << 10;

size_t PageSize() { return size_t(sysconf(_SC_PAGESIZE)); }

bool PageAligned(const void* p) { return reinterpret_cast<std::uintptr_t>(p) % PageSize() == 0; }

// Every page of [p, p + n) resident before anything touched it.
bool FaultedIn(const void* p, size_t n) {
  std::vector<unsigned char> pages((n + PageSize() - 1) / PageSize());
  if (mincore(const_cast<void*>(p), n, pages.data()) != 0) return false;
  for (unsigned char page : pages)
    if ((page & 1) == 0) return false;
  return true;
}

class Workers {
 public:
  explicit Workers(const char* value) { setenv("VIZOZA_THREADS", value, 1); }
  ~Workers() { unsetenv("VIZOZA_THREADS"); }
};

// Sizes around the threshold and over several pieces, with one worker,
// several, and a setting the pool refuses: the block is zeroed, usable to
// its last byte, and a large one is mapped (and with several workers
// faulted in) before use.
TEST(LargeBlocks, ZeroedWholeAndFaultedInAhead) {
  for (const char* workers : {"1", "3", "abc"}) {
    Workers setting(workers);
    for (const size_t n : {kLarge - 1, kLarge, kLarge + 1, size_t(5) << 20}) {
      std::unique_ptr<unsigned char[]> block(new unsigned char[n]);
      if (kReplaced && n >= kLarge) {
        EXPECT_TRUE(PageAligned(block.get())) << n;
        // One worker, or a setting the pool refuses, leaves the faults to
        // first use.
        if (std::strcmp(workers, "3") == 0) {
          EXPECT_TRUE(FaultedIn(block.get(), n)) << n << " bytes, VIZOZA_THREADS=" << workers;
        }
      }
      std::valarray<unsigned short> volume(n / 2);
      EXPECT_EQ(0u, volume.max()) << n;
      std::memset(block.get(), 0x5a, n);
      EXPECT_EQ(0x5a, block[0]);
      EXPECT_EQ(0x5a, block[n - 1]);
    }
  }
}

// More large blocks alive than there are slots: the rest come from malloc,
// and each is freed the way it was made, in any order.
TEST(LargeBlocks, MoreThanTheSlotsFallBackToMalloc) {
  std::vector<std::unique_ptr<char[]> > blocks;
  for (int i = 0; i < 7; ++i) {
    blocks.emplace_back(new char[kLarge]);
    std::memset(blocks.back().get(), i, kLarge);
  }
  for (int i = 0; i < 7; ++i) EXPECT_EQ(char(i), blocks[size_t(i)][kLarge - 1]);
  blocks.erase(blocks.begin() + 1);  // a mapped one goes: its slot is free again
  blocks.emplace_back(new char[kLarge]);
  if (kReplaced) {
    EXPECT_TRUE(FaultedIn(blocks.back().get(), kLarge));
  }
  blocks.clear();
  std::unique_ptr<char[]> again(new char[kLarge]);
  if (kReplaced) {
    EXPECT_TRUE(PageAligned(again.get()));
  }
}

// Threads making and freeing blocks of both kinds at once, each checking
// that its own bytes stay its own.
TEST(LargeBlocks, ThreadsAllocatingAtOnce) {
  std::vector<std::thread> threads;
  std::vector<int> bad(6, 0);
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([t, &bad] {
      std::mt19937 gen{unsigned(t)};
      for (int round = 0; round < 200; ++round) {
        const size_t n = gen() % 2 ? kLarge + gen() % kLarge : 1 + gen() % 4096;
        std::unique_ptr<unsigned char[]> block(new unsigned char[n]);
        std::memset(block.get(), t, n);
        std::this_thread::yield();
        if (block[0] != t || block[n / 2] != t || block[n - 1] != t) ++bad[size_t(t)];
      }
    });
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < 6; ++t) EXPECT_EQ(0, bad[size_t(t)]) << "thread " << t;
}

int g_handler_calls = 0;
void GiveUp() {
  ++g_handler_calls;
  std::set_new_handler(nullptr);
}

// Memory that cannot be had: bad_alloc, null from the nothrow forms, and
// the new handler asked first, as the standard's operator new does.
TEST(LargeBlocks, MemoryThatCannotBeHad) {
  if (!kReplaced) GTEST_SKIP() << "the sanitizer's allocator stops the process instead";
  const size_t absurd = SIZE_MAX / 4;
  EXPECT_THROW(static_cast<void>(::operator new(absurd)), std::bad_alloc);
  EXPECT_EQ(nullptr, ::operator new(absurd, std::nothrow));
  EXPECT_EQ(nullptr, ::operator new[](absurd, std::nothrow));
  g_handler_calls = 0;
  std::set_new_handler(&GiveUp);
  EXPECT_THROW(static_cast<void>(::operator new[](absurd)), std::bad_alloc);
  EXPECT_EQ(1, g_handler_calls);
  ::operator delete(nullptr);
  ::operator delete[](nullptr);
}

}  // namespace
