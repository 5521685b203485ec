// voxmorph never loses what was there: a refused, failed or interrupted
// conversion leaves the input and any older output byte for byte, and at
// most (after SIGKILL) a plainly named unfinished folder; two conversions
// to one name give one whole result.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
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
using ozr_test::TiffPage;
using ozr_test::TiffVoxels;
using ozr_test::Voxmorph;
using ozr_test::Wait;
using ozr_test::WriteFileBytes;
using ozr_test::WriteVolume;

const std::string kIO = "OZR library I/O error. ";

// ---------------------------------------------------------------------------
// Refusals keep the input and an older output

struct Refusal {
  const char* what;
  void (*make)(const std::string& path);  // an input the TIFF writer refuses
};

void PrintTo(const Refusal& c, std::ostream* os) { *os << c.what; }

void MakeTooManyPages(const std::string& path) {
  TiffPage p;
  p.width = p.height = 1;
  ozr_test::WriteTiff(path, ozr_test::Pages(p, 65536));
}

// Without a unit the resolution is taken as pixels per micron, and as
// pixels per centimetre it is beyond a TIFF rational.
void MakeUnitlessFineResolution(const std::string& path) {
  TiffPage p;
  p.xres = p.yres = 1e6f;
  ozr_test::WriteTiff(path, ozr_test::Pages(p, 1));
}

const Refusal kRefusals[] = {{"65536_pages", MakeTooManyPages},
                             {"unitless_resolution_beyond_a_rational", MakeUnitlessFineResolution}};

class RefusedSave : public ::testing::TestWithParam<Refusal> {};

TEST_P(RefusedSave, InPlaceKeepsTheInputByteForByte) {
  TempDir dir, capture;
  const std::string in = dir.file("p.tif");
  GetParam().make(in);
  const std::string before = ReadFileBytes(in);
  const Outcome r = Voxmorph(capture, in, in);
  EXPECT_EQ(1, r.status) << r.err;
  EXPECT_EQ(0u, r.last_line.rfind(kIO, 0)) << r.err;
  EXPECT_TRUE(before == ReadFileBytes(in)) << "the input changed";
  EXPECT_EQ(std::set<std::string>{"p.tif"}, Entries(dir.path()));
}

TEST_P(RefusedSave, OlderOutputStaysAsItWas) {
  TempDir dir, capture;
  const std::string in = dir.file("p.tif"), out = dir.file("out.tif");
  GetParam().make(in);
  WriteFileBytes(out, "older output");
  const Outcome r = Voxmorph(capture, in, out);
  EXPECT_EQ(1, r.status) << r.err;
  EXPECT_EQ("older output", ReadFileBytes(out));
  EXPECT_EQ((std::set<std::string>{"p.tif", "out.tif"}), Entries(dir.path()));
}

INSTANTIATE_TEST_SUITE_P(Table, RefusedSave, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.what); });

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
    ::testing::Values(Interrupt{SIGTERM, "out.tif", {"out.tif"}}, Interrupt{SIGINT, "out.tif", {}},
                      Interrupt{SIGHUP, "out.tif", {"out.tif"}}, Interrupt{SIGHUP, "out.ics", {"out.ics"}},
                      Interrupt{SIGTERM, "out.ics", {}}, Interrupt{SIGINT, "out.ics", {"out.ics"}},
                      Interrupt{SIGTERM, "vol.ozr", {"vol.ozr", "vol_000.tif"}},
                      Interrupt{SIGKILL, "out.tif", {"out.tif"}}, Interrupt{SIGKILL, "out.ics", {"out.ics"}},
                      Interrupt{SIGKILL, "vol.ozr", {"vol.ozr", "vol_000.tif"}}),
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

// The 64 slices of an OZR output, one after the other.
std::vector<uint8_t> OzrVoxels(const std::string& header) {
  const std::string dir = header.substr(0, header.rfind('/') + 1);
  std::vector<uint8_t> all;
  for (int z = 0; z < 64; ++z) {
    const std::vector<uint8_t> slice = TiffVoxels(dir + "vol_" + (z < 10 ? "0" : "") + std::to_string(z) + ".tif");
    all.insert(all.end(), slice.begin(), slice.end());
  }
  return all;
}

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
                         ::testing::Values(Target{"out.tif", TiffVoxels}, Target{"out.ics", IcsVoxels},
                                           Target{"vol.ozr", OzrVoxels}),
                         [](const ::testing::TestParamInfo<Target>& info) {
                           std::string n = info.param.output;
                           std::replace(n.begin(), n.end(), '.', '_');
                           return n;
                         });

// ---------------------------------------------------------------------------
// A replace keeps what a plain write keeps, and refuses what it refuses

bool IsRoot() { return geteuid() == 0; }

// The file, or a folder, as the ordinary user's.
void GiveToOrdinaryUser(const std::string& path) {
  if (IsRoot()) {
    ASSERT_EQ(0, chown(path.c_str(), ozr_test::kOrdinaryUser, ozr_test::kOrdinaryGroup));
  }
}

struct Protected {
  const char* what;
  const char* output;
  const char* locked;   // an older file of the save that its user may not write
  const char* message;  // the failure line after the I/O prefix, with the folder as "@"
};

void PrintTo(const Protected& c, std::ostream* os) { *os << c.what; }

std::string InFolder(const std::string& text, const std::string& dir) {
  std::string out;
  for (char ch : text) out += ch == '@' ? dir : std::string(1, ch);
  return out;
}

class ProtectedOutput : public ::testing::TestWithParam<Protected> {};

// What `echo x > keep.tif` refuses, a save refuses too, before anything is
// written, and says why.
TEST_P(ProtectedOutput, IsRefusedWithPermissionDeniedAndKept) {
  const Protected& c = GetParam();
  TempDir dir, capture;
  if (IsRoot() && !ozr_test::OthersCanReach(dir.path())) GTEST_SKIP() << "nobody cannot reach " << dir.path();
  if (IsRoot() && !ozr_test::OthersCanReach(VOXMORPH_PATH)) GTEST_SKIP() << "nobody cannot reach " << VOXMORPH_PATH;
  GiveToOrdinaryUser(dir.path());
  GiveToOrdinaryUser(capture.path());
  WriteVolume(dir.file("in.tif"), 8, 6, 4);
  ASSERT_EQ(0, chmod(dir.file("in.tif").c_str(), 0644));
  const std::string locked = dir.file(c.locked);
  WriteFileBytes(locked, "older");
  GiveToOrdinaryUser(locked);
  ASSERT_EQ(0, chmod(locked.c_str(), 0444));
  const std::set<std::string> before = Entries(dir.path());
  const Outcome r = Wait(Start(dir.file("in.tif"), dir.file(c.output), capture.file("stderr"), 0, true));
  EXPECT_EQ(1, r.status) << r.err;
  EXPECT_EQ(kIO + InFolder(c.message, dir.path()), r.last_line);
  EXPECT_EQ("older", ReadFileBytes(locked));
  EXPECT_EQ(before, Entries(dir.path()));
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProtectedOutput,
    ::testing::Values(
        Protected{"tif", "keep.tif", "keep.tif", "TIFF: Unable to create @/keep.tif. (Permission denied)"},
        Protected{"ics", "keep.ics", "keep.ics", "ICS error: File open error on .ics file (Permission denied)"},
        Protected{"ozr_header", "vol.ozr", "vol.ozr", "Save Image: Cannot open output file @/vol.ozr (Permission denied)"},
        Protected{"ozr_slice", "vol.ozr", "vol_2.tif",
                  "SequenceWriter: the slice file @/vol_2.tif cannot be written (Permission denied)."}),
    [](const ::testing::TestParamInfo<Protected>& info) { return std::string(info.param.what); });

// Root converting another user's file in place leaves it theirs, with its
// permissions.
TEST(InPlaceConversion, KeepsOwnerGroupAndPermissions) {
  if (!IsRoot()) GTEST_SKIP() << "only root may give a file away";
  for (const char* name : {"x.tif", "x.ics"}) {
    SCOPED_TRACE(name);
    TempDir dir, capture;
    const std::string file = dir.file(name);
    WriteVolume(dir.file("in.tif"), 8, 6, 4);
    ASSERT_EQ(0, Voxmorph(capture, dir.file("in.tif"), file).status);
    ASSERT_EQ(0, chown(file.c_str(), ozr_test::kOrdinaryUser, ozr_test::kOrdinaryGroup));
    ASSERT_EQ(0, chmod(file.c_str(), 0600));
    const Outcome r = Voxmorph(capture, file, file);
    EXPECT_EQ(0, r.status) << r.err;
    struct stat st;
    ASSERT_EQ(0, stat(file.c_str(), &st));
    EXPECT_EQ(ozr_test::kOrdinaryUser, st.st_uid);
    EXPECT_EQ(ozr_test::kOrdinaryGroup, st.st_gid);
    EXPECT_EQ(0600u, st.st_mode & 07777);
  }
}

// ---------------------------------------------------------------------------
// Output names as long as a direct write allows

// dir/d.../name, `length` characters in all, the folders made.
std::string DeepName(const std::string& dir, size_t length, const std::string& extension) {
  std::string path = dir;
  while (length - path.size() > 200) {
    path += "/" + std::string(150, 'd');
    if (mkdir(path.c_str(), 0700) != 0) ADD_FAILURE() << "cannot make " << path.size() << " characters deep";
  }
  return path + "/" + std::string(length - path.size() - 1 - extension.size(), 'n') + extension;
}

struct LongName {
  const char* what;
  const char* extension;
  size_t length;
  bool saved;  // false: refused, naming the final file
};

void PrintTo(const LongName& c, std::ostream* os) { *os << c.what; }

class LongOutputName : public ::testing::TestWithParam<LongName> {};

// Saved, the same bytes as under a short name; or refused naming the final
// file, never a temporary one.
TEST_P(LongOutputName, SavesWhereADirectWriteCould) {
  const LongName& c = GetParam();
  TempDir dir, capture;
  WriteVolume(dir.file("in.tif"), 16, 8, 3);
  const std::string out = DeepName(dir.path(), c.length, c.extension);
  ASSERT_EQ(c.length, out.size());
  const Outcome r = Voxmorph(capture, dir.file("in.tif"), out);
  const std::string folder = out.substr(0, out.rfind('/'));
  if (c.saved) {
    ASSERT_EQ(0, r.status) << r.err;
    const std::string base = out.substr(out.rfind('/') + 1);
    ASSERT_EQ(0, Voxmorph(capture, dir.file("in.tif"), dir.file(base)).status);
    EXPECT_TRUE(ReadFileBytes(dir.file(base)) == ReadFileBytes(out)) << "not what a short name gets";
    EXPECT_EQ(std::set<std::string>{base}, Entries(folder));
  } else {
    EXPECT_EQ(1, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.last_line.find(out)) << r.last_line;
    EXPECT_EQ(std::string::npos, r.last_line.find("unfinished")) << r.last_line;
    EXPECT_TRUE(Entries(folder).empty());
  }
}

// libics keeps names in buffers of 512 bytes; a path holds PATH_MAX - 1.
INSTANTIATE_TEST_SUITE_P(Table, LongOutputName,
                         ::testing::Values(LongName{"tif_4095", ".tif", PATH_MAX - 1, true},
                                           LongName{"tif_4096", ".tif", PATH_MAX, false},
                                           LongName{"ics_440", ".ics", 440, true},
                                           LongName{"ics_511", ".ics", 511, true},
                                           LongName{"ics_512", ".ics", 512, false}),
                         [](const ::testing::TestParamInfo<LongName>& info) { return std::string(info.param.what); });

}  // namespace
