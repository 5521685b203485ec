// voxmorph writing OZR: one slice file open at a time, never over its input,
// and never a header whose lines a name could break.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "tests/support/tempdir.h"
#include "tests/tools/voxmorph_process.h"

namespace {

using ozr_test::Entries;
using ozr_test::Outcome;
using ozr_test::ReadFileBytes;
using ozr_test::TempDir;
using ozr_test::TiffVoxels;
using ozr_test::Voxmorph;
using ozr_test::WriteVolume;

const std::string kIO = "OZR library I/O error. ";

// ---------------------------------------------------------------------------
// OZR

// One slice file open at a time: far more slices than open files.
TEST(OzrOutput, SixHundredSlicesUnderTwoHundredFiftySixOpenFiles) {
  TempDir dir, out, capture;
  const size_t slices = 600;
  const std::vector<uint8_t> voxels = WriteVolume(dir.file("in.tif"), 4, 3, slices);
  const Outcome r = Voxmorph(capture, dir.file("in.tif"), out.file("vol.ozr"), 256);
  ASSERT_EQ(0, r.status) << r.err;
  const std::set<std::string> files = Entries(out.path());
  EXPECT_EQ(slices + 1, files.size());
  EXPECT_EQ("size:(4,3,600)\noffset:(0,0,0)\ntype:GRAY8\nmask:^vol_[0-9][0-9][0-9].tif\n\n",
            ReadFileBytes(out.file("vol.ozr")));
  for (size_t z = 0; z < slices; ++z) {
    std::string number = std::to_string(z);
    number.insert(0, 3 - number.size(), '0');
    const std::vector<uint8_t> want(voxels.begin() + z * 12, voxels.begin() + (z + 1) * 12);
    ASSERT_EQ(want, TiffVoxels(out.file("vol_" + number + ".tif"))) << z;
  }
}

// A slice name that is the input (by device and inode, whatever the path)
// is refused before anything is written.
struct SliceIsInput {
  const char* what;
  const char* input;  // in the test folder
  const char* output;
  const char* slice;  // the refused slice's name as the message gives it
};

void PrintTo(const SliceIsInput& c, std::ostream* os) { *os << c.what; }

class OzrSliceIsInput : public ::testing::TestWithParam<SliceIsInput> {};

TEST_P(OzrSliceIsInput, IsRefusedAndTheInputKept) {
  const SliceIsInput& c = GetParam();
  TempDir dir, capture;
  WriteVolume(dir.file("vol_1.tif"), 4, 3, 2);
  ASSERT_EQ(0, mkdir(dir.file("sub").c_str(), 0700));
  ASSERT_EQ(0, symlink("../vol_1.tif", dir.file("sub/link_1.tif").c_str()));
  const std::string before = ReadFileBytes(dir.file("vol_1.tif"));
  const std::set<std::string> entries = Entries(dir.path());
  const Outcome r = Voxmorph(capture, dir.file(c.input), dir.file(c.output));
  EXPECT_EQ(1, r.status) << r.err;
  EXPECT_EQ(std::string(kIO) + "SequenceWriter: the slice file " + dir.file(c.slice) + " is the input being converted.",
            r.last_line);
  EXPECT_TRUE(before == ReadFileBytes(dir.file("vol_1.tif")));
  EXPECT_EQ(entries, Entries(dir.path()));
  EXPECT_EQ(std::set<std::string>{"link_1.tif"}, Entries(dir.file("sub")));
}

INSTANTIATE_TEST_SUITE_P(
    Table, OzrSliceIsInput,
    ::testing::Values(SliceIsInput{"same_name", "vol_1.tif", "vol.ozr", "vol_1.tif"},
                      SliceIsInput{"through_a_link", "vol_1.tif", "sub/link.ozr", "sub/link_1.tif"},
                      SliceIsInput{"input_through_a_link", "sub/link_1.tif", "vol.ozr", "vol_1.tif"}),
    [](const ::testing::TestParamInfo<SliceIsInput>& info) { return std::string(info.param.what); });

TEST(OzrOutput, NameWithALineBreakIsRefused) {
  TempDir dir, capture;
  WriteVolume(dir.file("in.tif"), 4, 3, 2);
  const Outcome r = Voxmorph(capture, dir.file("in.tif"), dir.file("a\nmask:^in.tif\nb.ozr"));
  EXPECT_EQ(1, r.status) << r.err;
  EXPECT_EQ(std::string(kIO) + "Save Image: An OZR file name cannot contain a line break.", r.last_line);
  EXPECT_EQ(std::set<std::string>{"in.tif"}, Entries(dir.path()));
}

// A header name that is a symbolic link: the header replaces the file the
// link leads to, and the slices go beside that file, named after it, so
// the header's mask names files next to it. The link stays a link.
TEST(OzrOutput, HeaderThroughALinkGetsItsSlicesBesideTheFileWritten) {
  TempDir dir, capture;
  const std::vector<uint8_t> voxels = WriteVolume(dir.file("in.tif"), 4, 3, 2);
  ASSERT_EQ(0, mkdir(dir.file("real").c_str(), 0700));
  ozr_test::WriteFileBytes(dir.file("real/x.ozr"), "older");
  ASSERT_EQ(0, mkdir(dir.file("here").c_str(), 0700));
  ASSERT_EQ(0, symlink("../real/x.ozr", dir.file("here/link.ozr").c_str()));
  const Outcome r = Voxmorph(capture, dir.file("in.tif"), dir.file("here/link.ozr"));
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ(std::set<std::string>{"link.ozr"}, Entries(dir.file("here")));
  struct stat st;
  ASSERT_EQ(0, lstat(dir.file("here/link.ozr").c_str(), &st));
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ((std::set<std::string>{"x.ozr", "x_0.tif", "x_1.tif"}), Entries(dir.file("real")));
  EXPECT_EQ("size:(4,3,2)\noffset:(0,0,0)\ntype:GRAY8\nmask:^x_[0-9].tif\n\n", ReadFileBytes(dir.file("real/x.ozr")));
  for (size_t z = 0; z < 2; ++z) {
    const std::vector<uint8_t> want(voxels.begin() + z * 12, voxels.begin() + (z + 1) * 12);
    EXPECT_EQ(want, TiffVoxels(dir.file("real/x_" + std::to_string(z) + ".tif"))) << z;
  }
}

}  // namespace
