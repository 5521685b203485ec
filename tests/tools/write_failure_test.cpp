// voxmorph writing where the write must fail: a full disk, a missing
// folder, a name that leads to a device. Each ends with exit status 1 and one
// failure line, and leaves no new file behind (for OZR neither the header
// nor any slice), while the input and older files stay byte for byte. An
// output that the command reports as written reads back, through libtiff
// and libics directly, equal to the input.
//
// A real "No space left on device" comes from a small tmpfs mounted in a
// private mount namespace (unshare -rm), so no root and no cleanup outside
// the test's own folder are needed. Where unshare is not allowed, those
// cases are skipped.
#include <gtest/gtest.h>

#include <libics.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/ics_fixtures.h"
#include "tests/support/tempdir.h"
#include "tests/support/tiff_fixtures.h"

namespace {

using ozr_test::TempDir;
using ozr_test::TiffPage;

const uint32_t kWidth = 256;
const uint32_t kHeight = 256;
const size_t kSlices = 8;  // 64 KiB each: a 256 KiB disk fills at slice 3 or so

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A shell script run with the given environment; returns its exit status.
int RunShell(const std::string& script, const std::map<std::string, std::string>& env) {
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    for (const auto& kv : env) setenv(kv.first.c_str(), kv.second.c_str(), 1);
    execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool CanMountTmpfs() {
  static const int ok = [] {
    TempDir dir;
    return RunShell("unshare -rm sh -c 'mount -t tmpfs -o size=64k none \"$D\"' 2>/dev/null",
                    {{"D", dir.path()}}) == 0;
  }();
  return ok != 0;
}

// Incompressible voxels, so that neither LZW nor gzip makes them fit.
std::vector<uint8_t> Noise(size_t n) {
  std::vector<uint8_t> v(n);
  uint32_t s = 12345;
  for (uint8_t& b : v) {
    s = s * 1103515245u + 12345u;
    b = static_cast<uint8_t>(s >> 23);
  }
  return v;
}

// The input: a GRAY8 TIFF of kSlices pages of noise, and its voxels.
struct Input {
  std::string path;
  std::vector<uint8_t> voxels;
};

Input MakeInput(const TempDir& dir) {
  Input in{dir.file("in.tif"), Noise(size_t(kWidth) * kHeight * kSlices)};
  std::vector<TiffPage> pages;
  for (size_t z = 0; z < kSlices; ++z) {
    TiffPage p;
    p.width = kWidth;
    p.height = kHeight;
    const size_t n = size_t(kWidth) * kHeight;
    p.data.assign(in.voxels.begin() + z * n, in.voxels.begin() + (z + 1) * n);
    pages.push_back(p);
  }
  ozr_test::WriteTiff(in.path, pages);
  return in;
}

// One run of the command and what its output folder held afterwards (kept
// in a copy, as the tmpfs is gone with its namespace).
struct Outcome {
  int status = -1;
  std::vector<std::string> err_lines;
  std::vector<std::string> left;  // names in the output folder, sorted
  std::string kept;               // the copy of the output folder
};

Outcome Finish(const TempDir& dir, int shell_status) {
  Outcome r;
  EXPECT_EQ(0, shell_status) << "the test's own script failed";
  r.status = std::atoi(ozr_test::ReadFileBytes(dir.file("rc")).c_str());
  r.err_lines = Lines(ozr_test::ReadFileBytes(dir.file("stderr")));
  r.left = Lines(ozr_test::ReadFileBytes(dir.file("list")));
  std::sort(r.left.begin(), r.left.end());
  r.kept = dir.file("kept");
  return r;
}

const char kRunAndKeep[] =
    "\"$VOX\" \"$IN\" \"$OUT/$NAME\" >\"$CAP/stdout\" 2>\"$CAP/stderr\"; echo $? >\"$CAP/rc\"; "
    "ls -A \"$OUT\" >\"$CAP/list\"; cp -a \"$OUT/.\" \"$CAP/kept/\"";

// voxmorph IN OUT/NAME with OUT a tmpfs of `disk` bytes.
Outcome ConvertOntoDisk(const TempDir& dir, const Input& in, const std::string& name, size_t disk) {
  RunShell("mkdir -p \"$CAP/out\" \"$CAP/kept\"", {{"CAP", dir.path()}});
  const std::string script = std::string("unshare -rm sh -c 'mount -t tmpfs -o size=") + std::to_string(disk) +
                             " none \"$OUT\" && " + kRunAndKeep + "'";
  return Finish(dir, RunShell(script, {{"VOX", VOXMORPH_PATH}, {"IN", in.path}, {"OUT", dir.file("out")},
                                       {"NAME", name}, {"CAP", dir.path()}}));
}

// voxmorph IN OUT/NAME on the test's own folder, after `prepare` ran in OUT.
Outcome ConvertInto(const TempDir& dir, const Input& in, const std::string& name, const std::string& prepare) {
  RunShell("mkdir -p \"$CAP/out\" \"$CAP/kept\"", {{"CAP", dir.path()}});
  const std::string script = "cd \"$OUT\" && " + prepare + " && cd / && " + kRunAndKeep;
  return Finish(dir, RunShell(script, {{"VOX", VOXMORPH_PATH}, {"IN", in.path}, {"OUT", dir.file("out")},
                                       {"NAME", name}, {"CAP", dir.path()}}));
}

// Exit status 1 and exactly one failure line, the last one; libtiff's own
// handlers may have written their messages before it.
void ExpectOneFailureLine(const Outcome& r, const std::string& starts_with) {
  EXPECT_EQ(1, r.status);
  ASSERT_FALSE(r.err_lines.empty());
  size_t failures = 0;
  for (const std::string& line : r.err_lines)
    if (line.rfind("OZR library", 0) == 0 || line.find("Unknown exception.") != std::string::npos ||
        line == "Not enough memory.")
      ++failures;
  EXPECT_EQ(1u, failures);
  EXPECT_EQ(0u, r.err_lines.back().rfind(starts_with, 0)) << r.err_lines.back();
}

std::string SliceName(size_t i) { return "vol_" + std::to_string(i) + ".tif"; }

// Slice i of the input, as libtiff reads it from a file.
void ExpectSliceOfInput(const std::string& path, const Input& in, size_t z) {
  ozr_test::TiffFile f(path, "r");
  EXPECT_EQ(kWidth, ozr_test::GetU32(f, TIFFTAG_IMAGEWIDTH).value_or(0));
  EXPECT_EQ(kHeight, ozr_test::GetU32(f, TIFFTAG_IMAGELENGTH).value_or(0));
  const size_t n = size_t(kWidth) * kHeight;
  const std::vector<uint8_t> want(in.voxels.begin() + z * n, in.voxels.begin() + (z + 1) * n);
  EXPECT_EQ(want, ozr_test::ReadScanlines(f)) << path;
}

void ExpectTiffEqualsInput(const std::string& path, const Input& in) {
  ozr_test::TiffFile f(path, "r");
  std::vector<uint8_t> all;
  do {
    const std::vector<uint8_t> page = ozr_test::ReadScanlines(f);
    all.insert(all.end(), page.begin(), page.end());
  } while (TIFFReadDirectory(f));
  EXPECT_EQ(in.voxels, all);
}

void ExpectIcsEqualsInput(const std::string& path, const Input& in) {
  const ozr_test::IcsContents c = ozr_test::ReadIcs(path);
  EXPECT_EQ((std::vector<size_t>{kWidth, kHeight, kSlices}), c.dims);
  EXPECT_EQ(in.voxels, c.data);
}

const std::string kOzrHeader = "size:(256,256,8)\noffset:(0,0,0)\ntype:GRAY8\nmask:^vol_[0-9].tif\n\n";

// ---------------------------------------------------------------------------

class FullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!CanMountTmpfs()) GTEST_SKIP() << "no private tmpfs (unshare -rm) on this machine";
  }
};

// Far less room than the volume (512 KiB of noise) needs.
const size_t kSmallDisk = 200 * 1024;

TEST_F(FullDisk, TiffFailsAndLeavesNoFile) {
  TempDir dir;
  const Input in = MakeInput(dir);
  const Outcome r = ConvertOntoDisk(dir, in, "out.tif", kSmallDisk);
  ExpectOneFailureLine(r, "OZR library I/O error. ");
  EXPECT_TRUE(r.left.empty()) << r.left.front();
}

TEST_F(FullDisk, IcsFailsAndLeavesNoFile) {
  TempDir dir;
  const Input in = MakeInput(dir);
  const Outcome r = ConvertOntoDisk(dir, in, "out.ics", kSmallDisk);
  ExpectOneFailureLine(r, "OZR library I/O error. ");
  EXPECT_TRUE(r.left.empty()) << r.left.front();
}

// All or nothing: no header and no slice.
TEST_F(FullDisk, OzrLeavesNoFile) {
  TempDir dir;
  const Input in = MakeInput(dir);
  const Outcome r = ConvertOntoDisk(dir, in, "vol.ozr", kSmallDisk);
  ExpectOneFailureLine(r, "OZR library I/O error. ");
  EXPECT_TRUE(r.left.empty()) << r.left.front();
}

// A full disk never costs what was there: the input of an in-place
// conversion and an older file of the output's name stay byte for byte, and
// nothing else is left.
struct Kept {
  const char* what;
  const char* prepare;  // run in the tmpfs first; $IN and $ICS are the inputs
  const char* source;   // the input, "" for $IN; a name on the tmpfs otherwise
  const char* name;     // the output, on the tmpfs
  size_t disk;
  std::vector<std::string> left;  // what the tmpfs holds afterwards, each as before
};

void PrintTo(const Kept& c, std::ostream* os) { *os << c.what; }

class FullDiskKeeps : public FullDisk, public ::testing::WithParamInterface<Kept> {};

TEST_P(FullDiskKeeps, InputAndOlderFilesByteForByte) {
  const Kept& c = GetParam();
  TempDir dir;
  const Input in = MakeInput(dir);
  ozr_test::IcsFixture ics;
  ics.dims = {kWidth, kHeight, kSlices};
  ics.data = in.voxels;
  ozr_test::WriteIcs(dir.file("in.ics"), ics);
  RunShell("mkdir -p \"$CAP/out\" \"$CAP/kept\" \"$CAP/before\"", {{"CAP", dir.path()}});
  const std::string source = *c.source ? dir.file("out/") + c.source : in.path;
  const std::string script = std::string("unshare -rm sh -c 'mount -t tmpfs -o size=") + std::to_string(c.disk) +
                             " none \"$OUT\" && cd \"$OUT\" && " + c.prepare +
                             " && cp -a . \"$CAP/before/\" && cd / && " +
                             "\"$VOX\" \"$SRC\" \"$OUT/$NAME\" >\"$CAP/stdout\" 2>\"$CAP/stderr\"; echo $? >\"$CAP/rc\"; "
                             "ls -A \"$OUT\" >\"$CAP/list\"; cp -a \"$OUT/.\" \"$CAP/kept/\"'";
  const Outcome r =
      Finish(dir, RunShell(script, {{"VOX", VOXMORPH_PATH}, {"IN", in.path}, {"ICS", dir.file("in.ics")},
                                    {"SRC", source}, {"OUT", dir.file("out")}, {"NAME", c.name}, {"CAP", dir.path()}}));
  ExpectOneFailureLine(r, "OZR library I/O error. ");
  EXPECT_EQ(c.left, r.left);
  for (const std::string& name : c.left)
    EXPECT_TRUE(ozr_test::ReadFileBytes(dir.file("before/" + name)) == ozr_test::ReadFileBytes(r.kept + "/" + name))
        << name << " changed";
}

// In place the disk holds the input and little more; elsewhere far less
// than the volume needs.
INSTANTIATE_TEST_SUITE_P(
    Table, FullDiskKeeps,
    ::testing::Values(
        Kept{"tif_in_place", "cp \"$IN\" in.tif", "in.tif", "in.tif", 700 * 1024, {"in.tif"}},
        Kept{"ics_in_place", "cp \"$ICS\" in.ics", "in.ics", "in.ics", 700 * 1024, {"in.ics"}},
        Kept{"tif_over_older", "echo older >out.tif", "", "out.tif", kSmallDisk, {"out.tif"}},
        Kept{"ics_over_older", "echo older >out.ics", "", "out.ics", kSmallDisk, {"out.ics"}},
        Kept{"ozr_over_older", "echo older >vol.ozr && echo older >vol_0.tif", "", "vol.ozr", kSmallDisk,
             {"vol.ozr", "vol_0.tif"}}),
    [](const ::testing::TestParamInfo<Kept>& info) { return std::string(info.param.what); });

struct Written {
  const char* name;
  void (*check)(const std::string& kept_dir, const Input& in);
};

void PrintTo(const Written& w, std::ostream* os) { *os << w.name; }

class EnoughDisk : public FullDisk, public ::testing::WithParamInterface<Written> {};

// With room enough the same conversion reports success and its output is
// the input, voxel for voxel.
TEST_P(EnoughDisk, ReportedSuccessReadsBackEqual) {
  TempDir dir;
  const Input in = MakeInput(dir);
  const Outcome r = ConvertOntoDisk(dir, in, GetParam().name, 8 << 20);
  EXPECT_EQ(0, r.status);
  for (const std::string& line : r.err_lines) EXPECT_EQ(std::string::npos, line.find("OZR library")) << line;
  GetParam().check(r.kept, in);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, EnoughDisk,
    ::testing::Values(Written{"out.tif", [](const std::string& d, const Input& in) { ExpectTiffEqualsInput(d + "/out.tif", in); }},
                      Written{"out.ics", [](const std::string& d, const Input& in) { ExpectIcsEqualsInput(d + "/out.ics", in); }},
                      Written{"vol.ozr", [](const std::string& d, const Input& in) {
                                EXPECT_EQ(kOzrHeader, ozr_test::ReadFileBytes(d + "/vol.ozr"));
                                for (size_t i = 0; i < kSlices; ++i) ExpectSliceOfInput(d + "/" + SliceName(i), in, i);
                              }}),
    [](const ::testing::TestParamInfo<Written>& info) {
      std::string n = info.param.name;
      std::replace(n.begin(), n.end(), '.', '_');
      return n;
    });

// ---------------------------------------------------------------------------

struct Refused {
  const char* what;
  const char* name;     // output name inside the output folder
  const char* prepare;  // shell command run in the output folder first
  const char* message;  // the failure line, after the I/O prefix
  std::vector<std::string> left;
};

void PrintTo(const Refused& c, std::ostream* os) { *os << c.what; }

class WriteRefused : public ::testing::TestWithParam<Refused> {};

TEST_P(WriteRefused, OneFailureLineAndNothingLeft) {
  const Refused& c = GetParam();
  TempDir dir;
  const Input in = MakeInput(dir);
  const Outcome r = ConvertInto(dir, in, c.name, c.prepare);
  ExpectOneFailureLine(r, std::string("OZR library I/O error. ") + c.message);
  EXPECT_EQ(c.left, r.left);
}

// A name that is a symbolic link to /dev/full: a save replaces regular files
// only, so it is refused before anything is written, and the link stays.
INSTANTIATE_TEST_SUITE_P(
    Table, WriteRefused,
    ::testing::Values(
        Refused{"tiff_missing_folder", "missing/out.tif", "true", "TIFF: Unable to create ", {}},
        Refused{"ics_missing_folder", "missing/out.ics", "true", "ICS error: ", {}},
        Refused{"ozr_missing_folder", "missing/vol.ozr", "true", "Save Image: Cannot open output file ", {}},
        Refused{"tiff_device_full", "out.tif", "ln -s /dev/full out.tif", "TIFF: ", {"out.tif"}},
        Refused{"ics_device_full", "out.ics", "ln -s /dev/full out.ics", "ICS error: ", {"out.ics"}},
        // A save replaces regular files only: it never writes into a device.
        Refused{"ozr_header_device_full", "vol.ozr", "ln -s /dev/full vol.ozr", "Save Image: Cannot open output file ",
                {"vol.ozr"}}),
    [](const ::testing::TestParamInfo<Refused>& info) { return std::string(info.param.what); });

// ---------------------------------------------------------------------------
// A file-size limit

struct Limited {
  const char* name;
  const char* threads;  // VIZOZA_THREADS
};

void PrintTo(const Limited& c, std::ostream* os) { *os << c.name << " " << c.threads; }

class FileSizeLimit : public ::testing::TestWithParam<Limited> {};

// Under `ulimit -f` voxmorph does not die of SIGXFSZ: the write fails, the
// failure is reported with status 1, and nothing is left, private folder
// included. The limit (64 blocks of at most 1 KiB) is below one slice of
// noise (64 KiB), for the serial and the parallel writers.
TEST_P(FileSizeLimit, FailsWithOneLineAndLeavesNothing) {
  const Limited& c = GetParam();
  TempDir dir;
  const Input in = MakeInput(dir);
  RunShell("mkdir -p \"$CAP/out\" \"$CAP/kept\"", {{"CAP", dir.path()}});
  const std::string script =
      "(ulimit -f 64; exec \"$VOX\" \"$IN\" \"$OUT/$NAME\" >\"$CAP/stdout\" 2>\"$CAP/stderr\"); echo $? >\"$CAP/rc\"; "
      "ls -A \"$OUT\" >\"$CAP/list\"";
  const Outcome r = Finish(dir, RunShell(script, {{"VOX", VOXMORPH_PATH}, {"IN", in.path}, {"OUT", dir.file("out")},
                                                  {"NAME", c.name}, {"CAP", dir.path()}, {"VIZOZA_THREADS", c.threads}}));
  ExpectOneFailureLine(r, "OZR library I/O error. ");
  EXPECT_TRUE(r.left.empty()) << r.left.front();
}

INSTANTIATE_TEST_SUITE_P(Table, FileSizeLimit,
                         ::testing::Values(Limited{"out.tif", "1"}, Limited{"out.tif", "4"}, Limited{"out.ics", "1"},
                                           Limited{"out.ics", "4"}, Limited{"vol.ozr", "1"}, Limited{"vol.ozr", "4"}),
                         [](const ::testing::TestParamInfo<Limited>& info) {
                           std::string n = std::string(info.param.name) + "_threads_" + info.param.threads;
                           std::replace(n.begin(), n.end(), '.', '_');
                           return n;
                         });

}  // namespace
