// voxmorph never loses what was there: a refused, failed or interrupted
// conversion leaves the input and any older output byte for byte, and at
// most (after SIGKILL) a plainly named unfinished folder; two conversions
// to one name give one whole result.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "tests/support/tempdir.h"
#include "tests/support/tiff_fixtures.h"
#include "tests/tools/voxmorph_process.h"

namespace {

using ozr_test::Entries;
using ozr_test::IcsVoxels;
using ozr_test::IsUnfinishedFolder;
using ozr_test::Outcome;
using ozr_test::ReadFileBytes;
using ozr_test::Start;
using ozr_test::Started;
using ozr_test::TempDir;
using ozr_test::Voxmorph;
using ozr_test::Wait;
using ozr_test::WriteFileBytes;
using ozr_test::WriteVolume;

const std::string kIO = "OZR library I/O error. ";

// ---------------------------------------------------------------------------
// Interrupted conversions

struct Interrupt {
  int signal;
  const char* output;                 // the output's name
  std::vector<const char*> older;     // files of the output's names that are there before
};

void PrintTo(const Interrupt& c, std::ostream* os) { *os << c.signal << " " << c.output; }

class InterruptedSave : public ::testing::TestWithParam<Interrupt> {};

// The volume is large enough to catch in the act; the signal is sent as
// soon as the private folder of the output has appeared.
const uint32_t kBigSide = 512;
const size_t kBigPages = 256;  // 64 MiB of noise

bool WaitForUnfinished(const std::string& dir, pid_t pid) {
  const timespec pause{0, 200 * 1000};
  for (;;) {
    for (const std::string& n : Entries(dir))
      if (IsUnfinishedFolder(n)) return true;
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return false;  // reaped: it ended first
    nanosleep(&pause, nullptr);
  }
}

TEST_P(InterruptedSave, LeavesOlderFilesAndNoPartialFile) {
  const Interrupt& c = GetParam();
  TempDir in_dir, dir, capture;
  const std::string in = in_dir.file("in.tif");
  WriteVolume(in, kBigSide, kBigSide, kBigPages);
  std::set<std::string> before;
  for (const char* name : c.older) {
    WriteFileBytes(dir.file(name), std::string("older ") + name);
    before.insert(name);
  }
  const Started s = Start(in, dir.file(c.output), capture.file("stderr"));
  ASSERT_GT(s.pid, 0);
  ASSERT_TRUE(WaitForUnfinished(dir.path(), s.pid)) << "voxmorph ended before it could be interrupted";
  ASSERT_EQ(0, kill(s.pid, c.signal));
  const Outcome r = Wait(s);
  // Dies of the signal itself, which a shell reports as 128 + signal.
  EXPECT_EQ(c.signal, r.signal) << r.err;
  for (const char* name : c.older) EXPECT_EQ(std::string("older ") + name, ReadFileBytes(dir.file(name)));
  std::set<std::string> left = Entries(dir.path());
  if (c.signal == SIGKILL) {
    // Only the private folder may stay, and it holds nothing under a final name.
    for (auto it = left.begin(); it != left.end();) {
      if (IsUnfinishedFolder(*it)) it = left.erase(it);
      else ++it;
    }
  }
  EXPECT_EQ(before, left);
}

INSTANTIATE_TEST_SUITE_P(
    Signals, InterruptedSave,
    ::testing::Values(Interrupt{SIGHUP, "out.ics", {"out.ics"}}, Interrupt{SIGTERM, "out.ics", {}},
                      Interrupt{SIGINT, "out.ics", {"out.ics"}}, Interrupt{SIGKILL, "out.ics", {"out.ics"}}),
    [](const ::testing::TestParamInfo<Interrupt>& info) {
      const int sig = info.param.signal;
      std::string n = std::string(sig == SIGKILL ? "KILL" : sig == SIGTERM ? "TERM" : sig == SIGINT ? "INT" : "HUP") +
                      "_" + info.param.output;
      std::replace(n.begin(), n.end(), '.', '_');
      return n;
    });

// ---------------------------------------------------------------------------
// Two conversions to one name at once

struct Target {
  const char* output;
  std::vector<uint8_t> (*read)(const std::string& path);
};

void PrintTo(const Target& t, std::ostream* os) { *os << t.output; }

class ConcurrentSaves : public ::testing::TestWithParam<Target> {};

TEST_P(ConcurrentSaves, GiveOneWholeConversion) {
  TempDir dir, capture_a, capture_b;
  const std::vector<uint8_t> a = WriteVolume(dir.file("a.tif"), 256, 256, 64, 1);
  const std::vector<uint8_t> b = WriteVolume(dir.file("b.tif"), 256, 256, 64, 2);
  const std::string out = dir.file(GetParam().output);
  for (int round = 0; round < 3; ++round) {
    const Started first = Start(dir.file("a.tif"), out, capture_a.file("stderr"));
    const Started second = Start(dir.file("b.tif"), out, capture_b.file("stderr"));
    const Outcome ra = Wait(first), rb = Wait(second);
    EXPECT_EQ(0, ra.status) << ra.err;
    EXPECT_EQ(0, rb.status) << rb.err;
    const std::vector<uint8_t> got = GetParam().read(out);
    EXPECT_TRUE(got == a || got == b) << "round " << round << ": neither conversion";
    for (const std::string& n : Entries(dir.path())) EXPECT_FALSE(IsUnfinishedFolder(n)) << n;
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, ConcurrentSaves,
                         ::testing::Values(Target{"out.ics", IcsVoxels}),
                         [](const ::testing::TestParamInfo<Target>& info) {
                           std::string n = info.param.output;
                           std::replace(n.begin(), n.end(), '.', '_');
                           return n;
                         });

}  // namespace
