// Memory that runs out inside the workers of a save or a read reaches the
// caller as std::bad_alloc (the command's "Not enough memory."), never as a
// message about a row. A binary of its own: it replaces the global
// operator new, which then fails for every request from a set size up, as
// an exhausted heap fails large requests while small ones still succeed.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "io/imgICS.h"
#include "io/imgTIFF.h"
#include "tests/support/tempdir.h"
#include "tests/support/tiff_fixtures.h"

namespace {

std::atomic<std::size_t> g_fail_from{0};  // 0: nothing fails
std::atomic<int> g_failed{0};

}  // namespace

// The replacement pairs malloc with free, which GCC takes for a mismatch
// once it sees both sides.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  const std::size_t from = g_fail_from.load(std::memory_order_relaxed);
  if (from != 0 && n >= from) {
    ++g_failed;
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { ::operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { ::operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { ::operator delete(p); }

namespace {

using ozr_test::TempDir;

// Rows of 200000 bytes: libtiff puts each in a strip of its own, so every
// piece a worker encodes or decodes needs a buffer of at least a row,
// while the memory a worker starts its piece with is half of one. 64 rows
// give the gzip writer chunks of 256 KiB.
const std::size_t kWidth = 200000, kHeight = 64;
const std::size_t kFailFrom = 150000;

enum class Work { kTiffWrite, kIcsWrite, kTiffRead };

struct Case {
  const char* name;
  Work work;
  bool compression;
};

const Case kCases[] = {
    {"tiff_write_raw", Work::kTiffWrite, false},
    {"tiff_write_lzw", Work::kTiffWrite, true},
    {"ics_write_gzip", Work::kIcsWrite, true},
    {"tiff_read_region", Work::kTiffRead, false},
};

std::vector<unsigned char> Noise(std::size_t n) {
  std::vector<unsigned char> v(n);
  uint32_t x = 12345;
  for (unsigned char& b : v) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<unsigned char>(x >> 24);
  }
  return v;
}

void Save(ozr::ImageWriter& w, bool compression, const std::vector<unsigned char>& voxels) {
  w.SetDim(kWidth, kHeight, 1);
  w.SetVoxelType(ozr::GRAY8);
  w.SetCompression(compression);
  w.SaveImageInfo();
  w.SaveImageData(voxels.data());
}

// The work of one case; `input` is a TIFF of the voxels for a read.
void DoWork(const Case& c, const std::string& input, const std::string& output,
         const std::vector<unsigned char>& voxels, std::vector<unsigned char>& region) {
  switch (c.work) {
    case Work::kTiffWrite: {
      ozr::TIFFWriter w(output.c_str());
      Save(w, c.compression, voxels);
      break;
    }
    case Work::kIcsWrite: {
      ozr::ICSWriter w(output.c_str(), 2);
      Save(w, c.compression, voxels);
      break;
    }
    case Work::kTiffRead: {
      // Not whole rows: every strip is decoded into a worker's buffer.
      const ozr::VOI<ozr::T_pair<int, unsigned long> > voi(1, 0, 0, kWidth - 2, kHeight, 1);
      ozr::TIFFReader r(input.c_str(), &voi);
      r.LoadImageInfo();
      r.LoadImageData(region.data());
      break;
    }
  }
}

std::set<std::string> Entries(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename());
  return names;
}

class WorkerAllocationFails : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override { setenv("VIZOZA_THREADS", "4", 1); }
  void TearDown() override {
    g_fail_from = 0;
    unsetenv("VIZOZA_THREADS");
  }
};

TEST_P(WorkerAllocationFails, BadAllocReachesTheCallerAndNothingIsLeft) {
  const Case& c = GetParam();
  TempDir dir;
  const std::vector<unsigned char> voxels = Noise(kWidth * kHeight);
  std::vector<unsigned char> region((kWidth - 2) * kHeight);
  const std::string input = dir.file("in.tif");
  const std::string output = dir.file(c.work == Work::kIcsWrite ? "out.ics" : "out.tif");
  ozr_test::TiffPage page;
  page.width = kWidth;
  page.height = kHeight;
  page.rows_per_strip = 1;
  page.data = voxels;
  ozr_test::WriteTiff(input, {page});

  g_failed = 0;
  g_fail_from = kFailFrom;
  std::string instead;
  try {
    DoWork(c, input, output, voxels, region);
    instead = "nothing thrown";
  } catch (const std::bad_alloc&) {
  } catch (const ozr::LibException& e) {
    instead = e.message;
  }
  g_fail_from = 0;
  EXPECT_EQ(instead, "") << "std::bad_alloc expected";
  EXPECT_GT(g_failed.load(), 0);
  EXPECT_EQ(Entries(dir.path()), std::set<std::string>{"in.tif"}) << "the output and its private folder go";

  // With the memory back the same work succeeds.
  DoWork(c, input, output, voxels, region);
}

INSTANTIATE_TEST_SUITE_P(Cases, WorkerAllocationFails, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
