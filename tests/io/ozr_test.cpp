// The OZR format: key-value files, the header text byte for byte, the TIFF
// slices read back through libtiff, OZR input, and voxmorph writing OZR.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/basic.h"
#include "core/vector3d.h"
#include "io/imgOZR.h"
#include "io/imgfiles.h"
#include "io/ozrio.h"
#include "tests/support/exceptions.h"
#include "tests/support/tempdir.h"
#include "tests/support/tiff_fixtures.h"

namespace {

using ozr::DescriptionMap;
using ozr::Vector3d;
using ozr_test::ThrownMessage;
using ozr_test::TempDir;
using ozr_test::TiffPage;

// Compared for full equality in the reader tests, and with kIO in front for voxmorph, so any
// change of wording in the library has to be repeated here.
const char* const kRegexMissing =
    "rorodoz: Support for regular expressions is missing. Enable WITH_REGEX flag and recompile the ozrlibs.";
// voxmorph puts this in front of the library's own message. The space at the end is part of it,
// because HasLine compares whole lines.
const char* const kIO = "OZR library I/O error. ";

// Lists the bare names directly inside the folder, subfolders included but not entered. A set
// makes the comparison independent of the order in which the directory returns its entries.
std::set<std::string> FilesIn(const std::string& folder) {
  std::set<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    files.insert(entry.path().filename().string());
  return files;
}

// ---------------------------------------------------------------------------
// Key-value files

struct ConfigCase {
  // Becomes the last part of the test name, so it must be unique in the list and hold only
  // letters, digits and underscores.
  const char* label;
  std::string text;
  char separator;
  DescriptionMap expected;  // what the map holds afterwards, also after a failure
  std::string error_tail;   // empty: no failure; else " at line: n"
};

class ReadConfigLines : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(ReadConfigLines, FollowTheLineRules) {
  const ConfigCase& c = GetParam();
  TempDir dir;
  const std::string path = dir.file("header.txt");
  ozr_test::WriteFileBytes(path, c.text);
  DescriptionMap map;
  // An empty tail selects the success branch, where the call must return 1. Otherwise the whole
  // message is rebuilt from the path of this run's temporary folder and the tail.
  if (c.error_tail.empty()) {
    EXPECT_EQ(1, ozr::ReadConfig(path.c_str(), map, c.separator));
  } else {
    EXPECT_EQ("ReadConfig: Keyword not specified in file" + path + c.error_tail,
              ThrownMessage([&] { ozr::ReadConfig(path.c_str(), map, c.separator); }));
  }
  // Checked after both branches, so a failing case also proves which entries were stored before
  // the exception. In keyword_missing_later, a and novalue stay, while b, which follows the bad
  // line, is not in the map.
  EXPECT_EQ(c.expected, map);
}

// Spaces, tabs and carriage returns around key and value are dropped, and only the first separator
// splits. With '=' the line "k = v:w" gives k and "v:w", while "x:y" has no separator and becomes
// a key with an empty value. A line with a value but no key is an error, yet one with neither is
// skipped.
INSTANTIATE_TEST_SUITE_P(
    Lines, ReadConfigLines,
    ::testing::Values(
        ConfigCase{"trimmed", "  size :  (1,2,3)  \n", ':', {{"size", "(1,2,3)"}}, ""},
        ConfigCase{"first_separator_splits", "a:b:c\n", ':', {{"a", "b:c"}}, ""},
        ConfigCase{"no_separator", "novalue\n", ':', {{"novalue", ""}}, ""},
        ConfigCase{"separator_only", " : \n:\n", ':', {}, ""},
        ConfigCase{"blank_lines", "\n   \n\t\f\v\n", ':', {}, ""},
        ConfigCase{"later_wins", "type:GRAY8\nx:1\ntype:RGB\n", ':', {{"type", "RGB"}, {"x", "1"}}, ""},
        ConfigCase{"crlf", "size:(1,2,3)\r\nmask:^a.tif\r\n\r\n", ':',
                   {{"size", "(1,2,3)"}, {"mask", "^a.tif"}}, ""},
        ConfigCase{"no_final_line_feed", "a:1\nb:2", ':', {{"a", "1"}, {"b", "2"}}, ""},
        ConfigCase{"case_sensitive", "Key:1\nkey:2\n", ':', {{"Key", "1"}, {"key", "2"}}, ""},
        ConfigCase{"other_separator", "k = v:w\nx:y\n", '=', {{"k", "v:w"}, {"x:y", ""}}, ""},
        ConfigCase{"keyword_missing_after_blank", "\n:x\n", ':', {}, " at line: 2"},
        // Every line counts; what came before the failing line stays.
        ConfigCase{"keyword_missing_later", "a:1\nnovalue\n\n  : y\nb:2\n", ':',
                   {{"a", "1"}, {"novalue", ""}}, " at line: 4"}),
    [](const ::testing::TestParamInfo<ConfigCase>& info) { return std::string(info.param.label); });

// Reading merges into the map it is given instead of clearing it: a is overwritten by the file,
// and kept survives although the file does not mention it.
TEST(ReadConfig, KeepsEntriesTheFileDoesNotReplace) {
  TempDir dir;
  const std::string path = dir.file("h.txt");
  ozr_test::WriteFileBytes(path, "a:2\n");
  DescriptionMap map{{"a", "1"}, {"kept", "yes"}};
  ozr::ReadConfig(path.c_str(), map, ':');
  EXPECT_EQ((DescriptionMap{{"a", "2"}, {"kept", "yes"}}), map);
}

TEST(ReadConfig, FilesThatCannotBeReadAreReported) {
  TempDir dir;
  DescriptionMap map;
  const std::string missing = dir.file("gone.ozr");
  EXPECT_EQ("OZRReader: Cannot open input file " + missing,
            ThrownMessage([&] { ozr::ReadConfig(missing.c_str(), map, ':'); }));
  // A directory opens but cannot be read: no empty map may pass for it.
  EXPECT_EQ("OZRReader: Cannot read input file " + dir.path(),
            ThrownMessage([&] { ozr::ReadConfig(dir.path().c_str(), map, ':'); }));
  // A null path is reported by another exception type, InternalException; only the type is checked
  // here, not the text.
  EXPECT_THROW(ozr::ReadConfig(nullptr, map, ':'), ozr::InternalException);
}

TEST(SaveConfig, WritesOneLinePerEntryInKeyOrder) {
  TempDir dir;
  const std::string path = dir.file("out.cfg");
  // The old text is longer than the new one, so a writer that did not truncate the file would
  // leave a visible remainder.
  ozr_test::WriteFileBytes(path, "old content that must go away\n");
  const DescriptionMap map{{"b", "x y"}, {"a", "1"}, {"c", ""}, {"d", "p=q"}};
  EXPECT_EQ(1, ozr::SaveConfig(path.c_str(), map, '='));
  EXPECT_EQ("a=1\nb=x y\nc=\nd=p=q\n", ozr_test::ReadFileBytes(path));
  // Round trip with the same separator: "d=p=q" splits at its first '=' and gives back "p=q", and
  // "c=" gives back an empty value. A key holding the separator would not survive this, since the
  // split would fall inside it.
  DescriptionMap back;
  ozr::ReadConfig(path.c_str(), back, '=');
  EXPECT_EQ(map, back);
}

TEST(SaveConfig, FailuresAreReported) {
  TempDir dir;
  const DescriptionMap map{{"a", "1"}};
  const std::string missing = dir.file("no_such_folder/out.cfg");
  EXPECT_EQ("Save Config: Cannot open output file " + missing,
            ThrownMessage([&] { ozr::SaveConfig(missing.c_str(), map, ':'); }));
  // On Linux /dev/full opens normally but fails writes for lack of space, which reaches the write
  // error rather than the open error above. Systems without the device leave this part out.
  if (access("/dev/full", W_OK) == 0) {
    EXPECT_EQ("Save Config: Cannot write output file /dev/full",
              ThrownMessage([&] { ozr::SaveConfig("/dev/full", map, ':'); }));
  }
}

// ---------------------------------------------------------------------------
// The OZR writer

// GRAY8 voxel i of a volume.
unsigned char Voxel(size_t i) { return static_cast<unsigned char>(i * 13 + 5); }

// One page of width x height with exactly these bytes, read through libtiff.
void ExpectSlice(const std::string& path, uint32_t width, uint32_t height, uint16_t bits,
                 uint16_t sample_format, const std::vector<uint8_t>& bytes) {
  // Adds the slice's path to every failure below, since callers run this in loops over many
  // slices.
  SCOPED_TRACE(path);
  ozr_test::TiffFile tif(path, "r");
  EXPECT_EQ(1, TIFFNumberOfDirectories(tif));
  EXPECT_EQ(width, ozr_test::GetU32(tif, TIFFTAG_IMAGEWIDTH));
  EXPECT_EQ(height, ozr_test::GetU32(tif, TIFFTAG_IMAGELENGTH));
  EXPECT_EQ(bits, ozr_test::GetU16(tif, TIFFTAG_BITSPERSAMPLE));
  // A file without the tag counts as unsigned integer, which is the TIFF default, so both ways of
  // storing integer slices pass.
  EXPECT_EQ(sample_format, ozr_test::GetU16(tif, TIFFTAG_SAMPLEFORMAT).value_or(SAMPLEFORMAT_UINT));
  // The geometry is in the header only.
  EXPECT_FALSE(ozr_test::GetFloat(tif, TIFFTAG_XRESOLUTION).has_value());
  // The position tag may be absent or zero; the offset given to the writer must not turn up here.
  EXPECT_EQ(0.0f, ozr_test::GetFloat(tif, TIFFTAG_XPOSITION).value_or(0.0f));
  EXPECT_EQ(bytes, ozr_test::ReadScanlines(tif));
}

// The slice file names for `slices` slices of base name "vol".
std::vector<std::string> SliceNames(size_t slices) {
  // A single slice carries no number at all, matching the mask "^vol.tif" in the header.
  if (slices == 1) return {"vol.tif"};
  // The number of digits comes from the slice count, not from the last index. Ten slices therefore
  // run from vol_00 to vol_09, although one digit would be enough for 0 to 9. An index below the
  // count never has more digits than it, so the padding length below cannot wrap around.
  const size_t width = std::to_string(slices).size();
  std::vector<std::string> names;
  for (size_t i = 0; i < slices; ++i) {
    std::string number = std::to_string(i);
    names.push_back("vol_" + std::string(width - number.size(), '0') + number + ".tif");
  }
  return names;
}

// Saves a GRAY8 volume of 3 x 2 x slices as a volume does, through the factory.
void SaveGray8(const std::string& path, size_t slices, bool with_resolution) {
  const Vector3d<size_t> size(3, 2, slices);
  // IMG_UNKNOWN leaves the choice of format to the file extension. The cast on the next line
  // proves that an OZR writer was chosen.
  ozr::WriterHandle writer(ozr::CreateWriter(path.c_str(), ozr::IMG_UNKNOWN, size));
  ASSERT_NE(nullptr, dynamic_cast<ozr::OZRWriter*>(writer.get()));
  // Size, voxel type and the other properties are set before SaveImageInfo, and the voxels are
  // handed over last. The tests in this file keep to this order.
  writer->SetDim(size);
  writer->SetVoxelType(ozr::GRAY8);
  if (with_resolution) writer->SetResolution(Vector3d<float>(10, 10, 2.5f));
  writer->SetCompression(true);
  writer->SetOffset(Vector3d<float>(1.5f, 0, -2));
  // The description is set on purpose, although none of the expected header texts contains it: it
  // must not add a line to the header.
  writer->SetDescription({{"Software", "vizoza"}});
  writer->SaveImageInfo();
  // With zero slices this vector is empty, so SaveImageData is also called with no voxels behind
  // the pointer.
  std::vector<unsigned char> voxels(3 * 2 * slices);
  for (size_t i = 0; i < voxels.size(); ++i) voxels[i] = Voxel(i);
  writer->SaveImageData(voxels.data());
}

// The resolution line appears in the text only when with_resolution is set; the offset line is
// there in both variants.
struct HeaderCase {
  size_t slices;
  bool with_resolution;
  std::string text;
};

class OZRHeader : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(OZRHeader, IsWrittenByteForByteWithOneTIFFPerSlice) {
  const HeaderCase& c = GetParam();
  TempDir dir;
  // A folder of its own lets the listing below be compared exactly, so a stray temporary file
  // would fail the test.
  std::filesystem::create_directory(dir.file("data"));
  SaveGray8(dir.file("data/vol.ozr"), c.slices, c.with_resolution);
  EXPECT_EQ(c.text, ozr_test::ReadFileBytes(dir.file("data/vol.ozr")));

  // For zero slices this list is empty, and the header alone is expected in the folder.
  const std::vector<std::string> slices = SliceNames(c.slices);
  std::set<std::string> expected(slices.begin(), slices.end());
  expected.insert("vol.ozr");
  EXPECT_EQ(expected, FilesIn(dir.file("data")));
  for (size_t z = 0; z < slices.size(); ++z) {
    std::vector<uint8_t> bytes;
    // A slice holds 3 x 2 = 6 voxels, so slice z starts at voxel z * 6. Slice 1 begins with voxel
    // 6, which is 6 * 13 + 5 = 83. Slices written in the wrong order would show different bytes.
    for (size_t i = 0; i < 6; ++i) bytes.push_back(Voxel(z * 6 + i));
    ExpectSlice(dir.file("data/" + slices[z]), 3, 2, 8, SAMPLEFORMAT_UINT, bytes);
  }
}

// The counts lie on both sides of a change in digits: 9 gives one "[0-9]" in the mask, 10 gives
// two and 100 gives three. One slice has no digit group.
INSTANTIATE_TEST_SUITE_P(
    Slices, OZRHeader,
    ::testing::Values(
        HeaderCase{1, true, "size:(3,2,1)\nresolution:(10,10,2.5)\noffset:(1.5,0,-2)\ntype:GRAY8\nmask:^vol.tif\n\n"},
        HeaderCase{1, false, "size:(3,2,1)\noffset:(1.5,0,-2)\ntype:GRAY8\nmask:^vol.tif\n\n"},
        HeaderCase{9, true,
                   "size:(3,2,9)\nresolution:(10,10,2.5)\noffset:(1.5,0,-2)\ntype:GRAY8\nmask:^vol_[0-9].tif\n\n"},
        HeaderCase{9, false, "size:(3,2,9)\noffset:(1.5,0,-2)\ntype:GRAY8\nmask:^vol_[0-9].tif\n\n"},
        HeaderCase{10, true,
                   "size:(3,2,10)\nresolution:(10,10,2.5)\noffset:(1.5,0,-2)\ntype:GRAY8\n"
                   "mask:^vol_[0-9][0-9].tif\n\n"},
        HeaderCase{10, false, "size:(3,2,10)\noffset:(1.5,0,-2)\ntype:GRAY8\nmask:^vol_[0-9][0-9].tif\n\n"},
        HeaderCase{100, true,
                   "size:(3,2,100)\nresolution:(10,10,2.5)\noffset:(1.5,0,-2)\ntype:GRAY8\n"
                   "mask:^vol_[0-9][0-9][0-9].tif\n\n"},
        HeaderCase{100, false,
                   "size:(3,2,100)\noffset:(1.5,0,-2)\ntype:GRAY8\nmask:^vol_[0-9][0-9][0-9].tif\n\n"},
        // No slice at all: the mask keeps one digit, no slice file is made.
        HeaderCase{0, false, "size:(3,2,0)\noffset:(1.5,0,-2)\ntype:GRAY8\nmask:^vol_[0-9].tif\n\n"}),
    [](const ::testing::TestParamInfo<HeaderCase>& info) {
      // Gives names such as "9" and "9_resolution", which keeps the two variants of a count apart.
      return std::to_string(info.param.slices) + (info.param.with_resolution ? "_resolution" : "");
    });

// The extension is lowered in the name of the header file itself, and no second file with the
// given spelling is left beside it.
TEST(OZRWriter, HeaderExtensionIsAlwaysLowerCase) {
  TempDir dir;
  SaveGray8(dir.file("vol.OZR"), 2, false);
  EXPECT_EQ((std::set<std::string>{"vol.ozr", "vol_0.tif", "vol_1.tif"}), FilesIn(dir.path()));
  EXPECT_EQ("size:(3,2,2)\noffset:(1.5,0,-2)\ntype:GRAY8\nmask:^vol_[0-9].tif\n\n",
            ozr_test::ReadFileBytes(dir.file("vol.ozr")));
}

TEST(OZRWriter, FloatVolumeGetsItsVoxels) {
  TempDir dir;
  // Slices are compared as bytes, so the sign of -0.0 has to survive too; a comparison of float
  // values would not notice its loss.
  const std::vector<float> voxels{0.5f, -1.25f, 3e6f, 7.0f, 0.0f, -0.0f, 1e-3f, 42.0f};
  {
    // The inner block destroys the writer before the files are read back.
    ozr::WriterHandle writer(ozr::CreateWriter(dir.file("f.ozr").c_str(), ozr::IMG_OZR,
                                               Vector3d<size_t>(2, 2, 2)));
    writer->SetDim(2, 2, 2);
    writer->SetVoxelType(ozr::FLOAT);
    writer->SaveImageInfo();
    writer->SaveImageData(voxels.data());
  }
  // An offset that was never set is still written, as zeros, whereas a resolution that was never
  // set has no line.
  EXPECT_EQ("size:(2,2,2)\noffset:(0,0,0)\ntype:float\nmask:^f_[0-9].tif\n\n",
            ozr_test::ReadFileBytes(dir.file("f.ozr")));
  for (size_t z = 0; z < 2; ++z)
    ExpectSlice(dir.file("f_" + std::to_string(z) + ".tif"), 2, 2, 32, SAMPLEFORMAT_IEEEFP,
                ozr_test::Bytes(std::vector<float>(voxels.begin() + 4 * z, voxels.begin() + 4 * z + 4)));
}

// Slices are saved one after another, each by the workers side by side:
// every worker count writes the same files, byte for byte, holding the
// voxels given.
TEST(OZRWriter, SameFilesForEveryWorkerCount) {
  const Vector3d<size_t> size(300, 170, 5);  // slices of several strips
  std::vector<float> voxels(size.x * size.y * size.z);
  // Dividing whole numbers below 1000 by 8 is exact in float: voxel 1 is 919 / 8 = 114.875. The
  // values can thus be compared bit for bit.
  for (size_t i = 0; i < voxels.size(); ++i) voxels[i] = float((i * 7919) % 1000) / 8.0f;
  const char* was = getenv("VIZOZA_THREADS");
  // The text is copied because setenv may invalidate the pointer that getenv returned. Afterwards
  // the pointer serves only to tell an unset variable from an empty one.
  const std::string before = was ? was : "";
  TempDir dir;
  std::vector<std::string> sets;
  for (const char* workers : {"1", "2", "3", "8"}) {
    // Set before the writer is created, so the whole save runs under this worker count.
    setenv("VIZOZA_THREADS", workers, 1);
    const std::string folder = dir.file(std::string("w") + workers);
    std::filesystem::create_directory(folder);
    {
      ozr::WriterHandle writer(ozr::CreateWriter((folder + "/v.ozr").c_str(), ozr::IMG_OZR, size));
      writer->SetDim(size);
      writer->SetVoxelType(ozr::FLOAT);
      writer->SetCompression(true);
      writer->SaveImageInfo();
      writer->SaveImageData(voxels.data());
    }
    // Names and contents go into one string in sorted order, so a single comparison covers both
    // the set of files and their bytes.
    std::string all;
    for (const std::string& name : FilesIn(folder)) all += name + ":" + ozr_test::ReadFileBytes(folder + "/" + name);
    sets.push_back(all);
    const size_t slice = size.x * size.y;
    for (size_t z = 0; z < size.z; ++z)
      ExpectSlice(folder + "/v_" + std::to_string(z) + ".tif", uint32_t(size.x), uint32_t(size.y), 32,
                  SAMPLEFORMAT_IEEEFP,
                  ozr_test::Bytes(std::vector<float>(voxels.begin() + long(z * slice),
                                                     voxels.begin() + long((z + 1) * slice))));
  }
  // The environment belongs to the whole test process, so the earlier state is put back for the
  // tests that follow, including the state of not being set.
  if (was)
    setenv("VIZOZA_THREADS", before.c_str(), 1);
  else
    unsetenv("VIZOZA_THREADS");
  // Plain == inside EXPECT_TRUE keeps a failure short; EXPECT_EQ would print the binary contents
  // of all files. Set 0 comes from the run with one worker.
  for (size_t i = 1; i < sets.size(); ++i) EXPECT_TRUE(sets[i] == sets[0]) << "set " << i << " differs";
}

TEST(OZRWriter, MissingDirectoryFailsBeforeAnythingIsCreated) {
  TempDir dir;
  const std::string path = dir.file("missing/vol.OZR");
  ozr::WriterHandle writer(ozr::CreateWriter(path.c_str(), ozr::IMG_UNKNOWN, Vector3d<size_t>(3, 2, 2)));
  writer->SetDim(3, 2, 2);
  writer->SetVoxelType(ozr::GRAY8);
  // The message names the path with the extension already lowered, not the ".OZR" that was passed
  // in.
  EXPECT_EQ("Save Image: Cannot open output file " + dir.file("missing/vol.ozr"),
            ThrownMessage([&] { writer->SaveImageInfo(); }));
  ozr::OZRWriter* ozr_writer = dynamic_cast<ozr::OZRWriter*>(writer.get());
  ASSERT_NE(nullptr, ozr_writer);
  // No slice writer may exist after the failure. The cast above is needed because this list is
  // reached through OZRWriter.
  EXPECT_TRUE(ozr_writer->writers.empty());
  // Destroying the writer before the listing makes sure that its cleanup does not create anything
  // either.
  writer.reset();
  EXPECT_TRUE(FilesIn(dir.path()).empty());
}

// All or nothing: a slice that cannot be made leaves no header and no
// slice, and an older header of that name as it was.
TEST(OZRWriter, SliceFailureLeavesNoHeaderAndNoSlice) {
  TempDir dir;
  // A directory that already has the name of slice 1 blocks that file, even for a user whom file
  // permissions would not stop. Slice 0 has a free name, so the failure comes in the middle of the
  // set.
  std::filesystem::create_directory(dir.file("vol_1.tif"));
  const std::string path = dir.file("vol.ozr");
  for (const bool older : {false, true}) {
    SCOPED_TRACE(older ? "over an older header" : "new");
    if (older) ozr_test::WriteFileBytes(path, "older");
    ozr::WriterHandle writer(ozr::CreateWriter(path.c_str(), ozr::IMG_OZR, Vector3d<size_t>(3, 2, 3)));
    writer->SetDim(3, 2, 3);
    writer->SetVoxelType(ozr::GRAY8);
    writer->SetResolution(Vector3d<float>(0.25f, 0.25f, 1));
    // This step succeeds here; the blocked slice is reported only by SaveImageData. At that point
    // an older header must still be unchanged.
    writer->SaveImageInfo();
    const std::vector<unsigned char> voxels(3 * 2 * 3, 7);
    EXPECT_EQ("TIFF: Unable to create " + dir.file("vol_1.tif") + ".",
              ThrownMessage([&] { writer->SaveImageData(voxels.data()); }));
    // The folder is examined after the writer is gone, so whatever it removes on destruction has
    // been removed by then.
    writer.reset();
    if (older) {
      EXPECT_EQ((std::set<std::string>{"vol.ozr", "vol_1.tif"}), FilesIn(dir.path()));
      EXPECT_EQ("older", ozr_test::ReadFileBytes(path));
    } else {
      EXPECT_EQ(std::set<std::string>{"vol_1.tif"}, FilesIn(dir.path()));
    }
  }
}

TEST(OZRWriter, NameWithALineBreakIsRefusedBeforeAnythingIsMade) {
  TempDir dir;
  // The header is read line by line and its mask holds the base name. The first name would add a
  // line starting with "size:" after the real one, and the later entry wins. The second name has
  // the break in its folder part and is refused as well.
  for (const std::string name : {"vol\nsize:(1,1,1).ozr", "a\nb/vol.ozr"}) {
    ozr::OZRWriter writer(dir.file(name).c_str());
    writer.SetDim(3, 2, 2);
    writer.SetVoxelType(ozr::GRAY8);
    EXPECT_EQ("Save Image: An OZR file name cannot contain a line break.",
              ThrownMessage([&] { writer.SaveImageInfo(); }));
    EXPECT_TRUE(writer.writers.empty());
  }
  EXPECT_TRUE(FilesIn(dir.path()).empty());
}

// A header name that leads to a device is refused: a save replaces regular
// files only, and never writes into the device.
TEST(OZRWriter, HeaderNameLeadingToADeviceIsRefused) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  TempDir dir;
  // The name looks like an ordinary header, but opening it would follow the link to the device.
  std::filesystem::create_symlink("/dev/full", dir.file("vol.ozr"));
  ozr::OZRWriter writer(dir.file("vol.ozr").c_str());
  writer.SetDim(3, 2, 1);
  writer.SetVoxelType(ozr::GRAY8);
  EXPECT_EQ("Save Image: Cannot open output file " + dir.file("vol.ozr"),
            ThrownMessage([&] { writer.SaveImageInfo(); }));
  EXPECT_TRUE(writer.writers.empty());
  // The link itself must still be there, neither replaced by a regular file nor deleted.
  EXPECT_EQ(std::set<std::string>{"vol.ozr"}, FilesIn(dir.path()));
}

// ---------------------------------------------------------------------------
// OZR input

TEST(OZRReader, InputNeedsRegularExpressions) {
  TempDir dir;
  // A complete, valid volume is written first, so the failure below cannot come from a bad header
  // or a missing slice.
  SaveGray8(dir.file("vol.ozr"), 3, true);
  for (const std::string& name : {dir.file("vol.ozr"), dir.file("VOL.OZR")}) {
    // The first name is the source itself and must not be copied onto itself; the second shows
    // that an upper-case extension is recognised as OZR too.
    if (name != dir.file("vol.ozr")) std::filesystem::copy_file(dir.file("vol.ozr"), name);
    EXPECT_EQ(kRegexMissing, ThrownMessage([&] { ozr::ReaderHandle r(ozr::CreateReader(name.c_str())); }));
    EXPECT_EQ(kRegexMissing, ThrownMessage([&] { ozr::ReadImageType(name.c_str()); }));
  }
}

// ---------------------------------------------------------------------------
// voxmorph writing OZR

struct CommandRun {
  // Stays -1 when the process cannot be started or waited for, and is also -1 when it ends by a
  // signal, so it matches neither 0 nor 1.
  int status = -1;
  std::string err;
};

// Runs voxmorph with two arguments, standard error captured in a file.
CommandRun Voxmorph(const std::string& input, const std::string& output) {
  CommandRun run;
  // This folder is deleted on return, which is why the captured text is read into run.err before
  // that.
  TempDir capture;
  const std::string err_path = capture.file("stderr");
  std::vector<std::string> words{"voxmorph", input, output};
  std::vector<char*> argv;
  // execv wants pointers to writable characters, so they point into words, which must not change
  // or go out of scope before the call.
  for (std::string& w : words) argv.push_back(&w[0]);
  // execv finds the end of the arguments by this null pointer.
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return run;
  if (pid == 0) {
    const int out = open("/dev/null", O_WRONLY);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The codes 126 for failed redirection and 127 for a failed start differ from the 0 and 1 the
    // tests expect. _exit ends the child without running the exit handlers or flushing the buffers
    // it inherited from the test process.
    if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
    execv(VOXMORPH_PATH, argv.data());
    _exit(127);
  }
  int wstatus = 0;
  if (waitpid(pid, &wstatus, 0) != pid) return run;
  run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  run.err = ozr_test::ReadFileBytes(err_path);
  return run;
}

// The message has to fill a line completely, but other lines may stand before or after it.
bool HasLine(const std::string& text, const std::string& line) {
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (l == line) return true;
  return false;
}

class VoxmorphOZR : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty path means there is no program to run. Skipping in SetUp keeps the test body from
    // running at all.
    if (std::string(VOXMORPH_PATH).empty()) GTEST_SKIP() << "voxmorph is not built";
  }

  // A GRAY8 volume of 4 x 3 x pages with resolution (4, 4, 0.5) pixels per
  // micron and offset (1.5, 2.5, 3.25) microns.
  static std::string WriteInput(const TempDir& dir, size_t pages, bool as_float = false) {
    TiffPage p;
    p.width = 4;
    p.height = 3;
    // The tags count pixels per centimeter, which is 10000 microns: 40000 becomes 4 and 5000
    // becomes 0.5 pixels per micron, the values expected in the header.
    p.res_unit = RESUNIT_CENTIMETER;
    p.xres = p.yres = 40000.0f;
    p.zres = 5000.0f;
    p.xpos = 1.5f;
    p.ypos = 2.5f;
    p.zpos = 3.25f;
    std::vector<TiffPage> all;
    // Voxel numbers run on across the pages, 12 to a page, so page 1 starts with voxel 12 and a
    // swapped page cannot go unnoticed.
    for (size_t z = 0; z < pages; ++z) {
      TiffPage page = p;
      if (as_float) {
        page.bits = 32;
        page.sample_format = SAMPLEFORMAT_IEEEFP;
        std::vector<float> v;
        for (size_t i = 0; i < 12; ++i) v.push_back(FloatVoxel(z * 12 + i));
        page.data = ozr_test::Bytes(v);
      } else {
        for (size_t i = 0; i < 12; ++i) page.data.push_back(Voxel(z * 12 + i));
      }
      all.push_back(page);
    }
    const std::string path = dir.file(as_float ? "in_float.tif" : "in.tif");
    ozr_test::WriteTiff(path, all);
    return path;
  }

  // Gives negative and fractional values that float holds exactly, such as -4 for voxel 0 and 0.5
  // for voxel 6, so a conversion to integers on the way would show.
  static float FloatVoxel(size_t i) { return static_cast<float>(i) * 0.75f - 4.0f; }
};

TEST_F(VoxmorphOZR, WritesTheHeaderAndOneTIFFPerSlice) {
  TempDir dir;
  const std::string input = WriteInput(dir, 3);
  // The output gets its own folder so that the input file does not appear in the exact listing
  // below.
  std::filesystem::create_directory(dir.file("out"));
  const CommandRun run = Voxmorph(input, dir.file("out/vol.ozr"));
  EXPECT_EQ(0, run.status) << run.err;
  EXPECT_EQ("size:(4,3,3)\nresolution:(4,4,0.5)\noffset:(1.5,2.5,3.25)\ntype:GRAY8\nmask:^vol_[0-9].tif\n\n",
            ozr_test::ReadFileBytes(dir.file("out/vol.ozr")));
  EXPECT_EQ((std::set<std::string>{"vol.ozr", "vol_0.tif", "vol_1.tif", "vol_2.tif"}), FilesIn(dir.file("out")));
  for (size_t z = 0; z < 3; ++z) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < 12; ++i) bytes.push_back(Voxel(z * 12 + i));
    ExpectSlice(dir.file("out/vol_" + std::to_string(z) + ".tif"), 4, 3, 8, SAMPLEFORMAT_UINT, bytes);
  }
}

// The type line must read float and each slice must have 32-bit samples, with no reduction to
// GRAY8.
TEST_F(VoxmorphOZR, FloatInputKeepsItsVoxels) {
  TempDir dir;
  const std::string input = WriteInput(dir, 2, true);
  const CommandRun run = Voxmorph(input, dir.file("vol.ozr"));
  EXPECT_EQ(0, run.status) << run.err;
  EXPECT_EQ("size:(4,3,2)\nresolution:(4,4,0.5)\noffset:(1.5,2.5,3.25)\ntype:float\nmask:^vol_[0-9].tif\n\n",
            ozr_test::ReadFileBytes(dir.file("vol.ozr")));
  for (size_t z = 0; z < 2; ++z) {
    std::vector<float> v;
    for (size_t i = 0; i < 12; ++i) v.push_back(FloatVoxel(z * 12 + i));
    ExpectSlice(dir.file("vol_" + std::to_string(z) + ".tif"), 4, 3, 32, SAMPLEFORMAT_IEEEFP, ozr_test::Bytes(v));
  }
}

TEST_F(VoxmorphOZR, FailuresEndWithStatusOneAndTheMessage) {
  TempDir dir;
  const std::string input = WriteInput(dir, 3);
  std::filesystem::create_directory(dir.file("busy"));
  std::filesystem::create_directory(dir.file("busy/vol_1.tif"));  // slice 1 cannot be created
  // The cases fail at different points: when the header path is checked, when a writer is chosen
  // for the extension, and when the slices are created.
  const struct {
    const char* label;
    std::string output;
    std::string message;
  } cases[] = {
      {"missing_directory", dir.file("missing/vol.ozr"),
       std::string(kIO) + "Save Image: Cannot open output file " + dir.file("missing/vol.ozr")},
      {"two_dimensional_format", dir.file("vol.jpg"),
       std::string(kIO) + "OZR::ImageWriter: recompile 'ozrlib' with flag WITH_JPEG"},
      {"slice_not_created", dir.file("busy/vol.ozr"),
       std::string(kIO) + "TIFF: Unable to create " + dir.file("busy/vol_1.tif") + "."},
  };
  // The runs share one folder, so the listings after the loop cover what all of them left behind.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const CommandRun run = Voxmorph(input, c.output);
    EXPECT_EQ(1, run.status) << run.err;
    EXPECT_TRUE(HasLine(run.err, c.message)) << run.err;
  }
  EXPECT_FALSE(ozr_test::FileExists(dir.file("missing")));
  // Neither vol.jpg nor the missing folder has been made; the input and the prepared folder are
  // all that is left.
  EXPECT_EQ((std::set<std::string>{"in.tif", "busy"}), FilesIn(dir.path()));
  // Neither the header nor slice 0 appears.
  EXPECT_EQ(std::set<std::string>{"vol_1.tif"}, FilesIn(dir.file("busy")));
}

TEST_F(VoxmorphOZR, OZRInputEndsInTheRegularExpressionMessage) {
  TempDir dir;
  // Writing OZR works without regular expressions, so the input can be made here; reading it back
  // is what fails.
  SaveGray8(dir.file("vol.ozr"), 2, true);
  const CommandRun run = Voxmorph(dir.file("vol.ozr"), dir.file("back.tif"));
  EXPECT_EQ(1, run.status);
  EXPECT_TRUE(HasLine(run.err, std::string(kIO) + kRegexMissing)) << run.err;
  // The input is refused before any output file is left under the requested name.
  EXPECT_FALSE(ozr_test::FileExists(dir.file("back.tif")));
}

}  // namespace
