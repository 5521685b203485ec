// Registration of the private z-axis tags with libtiff. Each case runs in a
// fresh process (threadsafe death-test style re-runs the binary), so that
// no earlier reader or writer has installed the extender yet; the re-run
// makes a temporary folder of its own and removes it before it exits.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "io/imgTIFF.h"
#include "tests/support/tempdir.h"
#include "tests/support/tiff_fixtures.h"

namespace {

using ozr_test::TempDir;

std::atomic<int> foreign_calls{0};
TIFFExtendProc foreign_parent = nullptr;

// Another library's extender, installed before ours.
void ForeignExtender(TIFF* tif) {
  ++foreign_calls;
  if (foreign_parent) foreign_parent(tif);
}

TIFFExtendProc CurrentExtender() {
  TIFFExtendProc current = TIFFSetTagExtender(nullptr);
  TIFFSetTagExtender(current);
  return current;
}

// Ends the fresh process: exit() runs no destructor, so the folder goes first.
[[noreturn]] void Finish(TempDir& dir, bool ok, const char* what) {
  std::fprintf(stderr, "%s\n", what);
  dir.Remove();
  std::exit(ok ? 0 : 1);
}

bool WritePlainFile(const std::string& path) {
  TIFF* t = TIFFOpen(path.c_str(), "w");
  if (!t) return false;
  unsigned char row[2] = {1, 2};
  const bool ok = TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 2) && TIFFSetField(t, TIFFTAG_IMAGELENGTH, 1) &&
                  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8) &&
                  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK) &&
                  TIFFWriteScanline(t, row, 0, 0) == 1 && TIFFWriteDirectory(t);
  TIFFClose(t);
  return ok;
}

// A handle opened by plain libtiff knows both tags, and the extender
// installed before ours ran exactly once for it.
bool PlainHandleKnowsTheTags(const std::string& path) {
  foreign_calls = 0;
  TIFF* t = TIFFOpen(path.c_str(), "r");
  if (!t) return false;
  const TIFFField* z = TIFFFieldWithTag(t, 65000);
  const TIFFField* zr = TIFFFieldWithTag(t, 65001);
  const bool ok = foreign_calls == 1 && z && zr && std::strcmp(TIFFFieldName(z), "ZPosition") == 0 &&
                  std::strcmp(TIFFFieldName(zr), "ZResolution") == 0 &&
                  TIFFFieldDataType(z) == TIFF_RATIONAL && TIFFFieldDataType(zr) == TIFF_RATIONAL;
  TIFFClose(t);
  return ok;
}

// Our extender must chain to the one installed before it and be installed
// only once.
void CheckRegistration(TempDir& dir) {
  const std::string path = dir.file("plain.tif");
  foreign_parent = TIFFSetTagExtender(ForeignExtender);
  if (!WritePlainFile(path)) Finish(dir, false, "write plain file");
  { ozr::TIFFReader first(path.c_str(), nullptr); }
  const TIFFExtendProc installed = CurrentExtender();
  if (installed == ForeignExtender) Finish(dir, false, "not installed");
  { ozr::TIFFReader second(path.c_str(), nullptr); }
  if (CurrentExtender() != installed) Finish(dir, false, "installed again");
  Finish(dir, PlainHandleKnowsTheTags(path), "fields and chain");
}

// The writer registers too, so its tags are written under their own
// numbers and read back by any program with the same definitions.
void CheckWriterTags(TempDir& dir) {
  const std::string path = dir.file("v.tif");
  {
    ozr::TIFFWriter w(path.c_str());
    w.SetDim(1, 1, 2);
    w.SetVoxelType(ozr::GRAY8);
    w.SetOffset(ozr::Vector3d<float>(0, 0, 6.5f));
    w.SetResolution(ozr::Vector3d<float>(1, 1, 0.25f));
    w.SaveImageInfo();
    const unsigned char voxels[2] = {3, 4};
    w.SaveImageData(voxels);
  }
  ozr_test::RegisterZTags();
  bool ok = false;
  {
    ozr_test::TiffFile f(path, "r");
    ok = ozr_test::GetFloat(f, 65000) == 6.5f && ozr_test::GetFloat(f, 65001) == 2500.0f;
  }
  Finish(dir, ok, "z tags read back");
}

// `threads` threads make the process's first TIFF reads at the same
// moment; each must see the z position. Exit status 0 when all is well.
int FirstReadsAtOnce(const std::string& path, int threads) {
  foreign_parent = TIFFSetTagExtender(ForeignExtender);
  std::atomic<int> waiting{threads}, wrong{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < threads; ++i)
    readers.emplace_back([&] {
      --waiting;
      while (waiting.load() > 0) {
      }
      try {
        ozr::TIFFReader r(path.c_str(), nullptr);
        r.LoadImageInfo();
        if (r.GetOffset().z != 6.5f) ++wrong;
      } catch (...) {
        ++wrong;
      }
    });
  for (std::thread& t : readers) t.join();
  return wrong == 0 && PlainHandleKnowsTheTags(path) ? 0 : 1;
}

// Each round in a child forked from this fresh, single-threaded process,
// where nothing has registered yet. A round that registered twice hangs
// (the alarm ends it) or crashes; ThreadSanitizer reports the race and
// makes the round's exit status its own.
void ConcurrentFirstReads(TempDir& dir, int rounds) {
  const std::string path = dir.file("z.tif");
  ozr_test::TiffPage page;
  page.zpos = 6.5f;
  ozr_test::WriteTiff(path, ozr_test::Pages(page, 2));
  int failed = 0;
  for (int round = 0; round < rounds; ++round) {
    const pid_t pid = fork();
    if (pid < 0) Finish(dir, false, "fork failed");
    if (pid == 0) {
      alarm(30);
      _exit(FirstReadsAtOnce(path, 2 + round % 3));
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
  }
  if (failed) std::fprintf(stderr, "%d of %d rounds failed\n", failed, rounds);
  Finish(dir, failed == 0, "every round registered once");
}

class TiffTagRegistration : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(TiffTagRegistration, InstalledOnceAndChainedToThePreviousExtender) {
  TempDir dir;
  EXPECT_EXIT(CheckRegistration(dir), ::testing::ExitedWithCode(0), "fields and chain");
}

TEST_F(TiffTagRegistration, WriterRegistersBeforeOpening) {
  TempDir dir;
  EXPECT_EXIT(CheckWriterTags(dir), ::testing::ExitedWithCode(0), "z tags read back");
}

// Two to four threads of a caller making their first TIFF read at once.
TEST_F(TiffTagRegistration, ThreadsReadingFirstAtOnceRegisterOnce) {
  TempDir dir;
  EXPECT_EXIT(ConcurrentFirstReads(dir, 150), ::testing::ExitedWithCode(0), "every round registered once");
}

}  // namespace
