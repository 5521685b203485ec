// Sequences of slice files: reading TIFF slices written by the fixtures
// through libtiff, and writing slices that are read back through libtiff.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "core/basic.h"
#include "core/vector3d.h"
#include "io/imgfiles.h"
#include "io/imgTIFF.h"
#include "io/imgsequence.h"
#include "io/output/protected_inputs.h"
#include "io/ozrio.h"
#include "tests/support/exceptions.h"
#include "tests/support/tempdir.h"
#include "tests/support/tiff_fixtures.h"

namespace {

using ozr::SequenceReader;
using ozr::SequenceWriter;
using ozr::Vector3d;
using ozr_test::ThrownMessage;
using ozr_test::TempDir;
using ozr_test::TiffPage;

// The constructor takes the offset in x, y, z and then the size in x, y, z, counted in voxels.
typedef ozr::VOI<ozr::T_pair<int, unsigned long> > VoxelVOI;

// The messages are compared in full. When a sequence has both a size and a colour scheme conflict,
// the size message is the one expected.
const char* const kSizeMismatch = "SequenceReader: the images do not have the same size";
const char* const kSchemeMismatch = "SequenceReader: the images are of different color schemes";
const char* const kOutsideRegion = "SequenceReader: the region lies outside the images";
const char* const kRegexMissing =
    "rorodoz: Support for regular expressions is missing. Enable WITH_REGEX flag and recompile the ozrlibs.";

// How a voxel type is stored in a TIFF page, and a recognisable value for
// voxel number i of a volume.
template <typename T>
struct Voxel;
// The general template is only declared, so using a voxel type without a specialisation fails to
// compile instead of testing something meaningless.
template <>
struct Voxel<unsigned char> {
  static constexpr ozr::ImgVoxelType type = ozr::GRAY8;
  static void Layout(TiffPage& p) { p.bits = 8; }
  // Wraps at 256: voxel 36 gives 253 and voxel 37 gives 260, which is stored as 4. Because 7 is
  // odd, 256 voxels in a row have different values.
  static unsigned char Value(size_t i) { return static_cast<unsigned char>(i * 7 + 1); }
};
template <>
struct Voxel<unsigned short> {
  static constexpr ozr::ImgVoxelType type = ozr::GRAY16;
  static void Layout(TiffPage& p) { p.bits = 16; p.sample_format = SAMPLEFORMAT_UINT; }
  // Wraps at 65536: voxel 64 gives 65987, stored as 451. The odd factor makes the values differ
  // over 65536 voxels in a row, and both bytes are put to use.
  static unsigned short Value(size_t i) { return static_cast<unsigned short>(i * 1031 + 3); }
};
template <>
struct Voxel<float> {
  static constexpr ozr::ImgVoxelType type = ozr::FLOAT;
  static void Layout(TiffPage& p) { p.bits = 32; p.sample_format = SAMPLEFORMAT_IEEEFP; }
  // Runs from -3.5 for voxel 0 through 0 for voxel 14. Steps of a quarter are exact in a float at
  // these sizes, so the values can be compared byte by byte.
  static float Value(size_t i) { return static_cast<float>(i) * 0.25f - 3.5f; }
};
template <>
struct Voxel<ozr::RGB_generic<unsigned char> > {
  static constexpr ozr::ImgVoxelType type = ozr::RGB;
  static void Layout(TiffPage& p) { p.bits = 8; p.samples = 3; p.photometric = PHOTOMETRIC_RGB; }
  // Each channel follows its own formula, so exchanged channels show up: voxel 1 is red 1, green
  // 4, blue 254. The conversion wraps for large numbers, and voxel 300 becomes 44, 133, 211.
  static ozr::RGB_generic<unsigned char> Value(size_t i) {
    ozr::RGB_generic<unsigned char> v;
    v.red = static_cast<unsigned char>(i);
    v.green = static_cast<unsigned char>(i * 3 + 1);
    v.blue = static_cast<unsigned char>(255 - i);
    return v;
  }
};

// Voxels are numbered with x running fastest, then y, then z. The other helpers and the expected
// values count on this order.
template <typename T>
std::vector<T> Volume(size_t count) {
  std::vector<T> v(count);
  for (size_t i = 0; i < count; ++i) v[i] = Voxel<T>::Value(i);
  return v;
}

// Reads width * height voxels from the pointer and keeps a copy, so the source may be a temporary
// that is gone after the call.
template <typename T>
TiffPage Page(uint32_t width, uint32_t height, const T* voxels) {
  TiffPage p;
  p.width = width;
  p.height = height;
  Voxel<T>::Layout(p);
  // The cast to size_t comes first so that the product is not formed in 32 bits.
  p.data = ozr_test::Bytes(std::vector<T>(voxels, voxels + size_t(width) * height));
  return p;
}

template <typename T>
bool SameBytes(const std::vector<T>& a, const std::vector<T>& b) {
  // The sizes are compared first, which keeps memcmp from reading beyond the shorter vector.
  // Comparing bytes treats the four voxel types alike and asks for exact equality of floats.
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

// One single-page TIFF file per slice of `voxels`, named s0.tif, s1.tif, ...
template <typename T>
std::vector<std::string> WriteSlices(const TempDir& dir, uint32_t width, uint32_t height,
                                     const std::vector<T>& voxels) {
  const size_t per_slice = size_t(width) * height;
  std::vector<std::string> names;
  // The number of files follows from the volume: 60 voxels in slices of 15 give z = 0 to 3, and 4
  // * 15 < 60 ends the loop. The volume must consist of whole slices, as each page reads a full
  // slice.
  for (size_t z = 0; z * per_slice < voxels.size(); ++z) {
    // The number is not padded with zeros. The slice order is the order of the returned list and
    // does not depend on how the names sort.
    names.push_back(dir.file("s" + std::to_string(z) + ".tif"));
    ozr_test::WriteTiff(names.back(), {Page(width, height, voxels.data() + z * per_slice)});
  }
  return names;
}

// Returns bare names without the folder, and includes subfolders. A set makes the result
// independent of the order in which the file system lists the entries.
std::set<std::string> FilesIn(const std::string& folder) {
  std::set<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    files.insert(entry.path().filename().string());
  return files;
}

template <typename T>
class SequenceTyped : public ::testing::Test {};
typedef ::testing::Types<unsigned char, unsigned short, float, ozr::RGB_generic<unsigned char> > SequenceTypes;
TYPED_TEST_SUITE(SequenceTyped, SequenceTypes);

// ---------------------------------------------------------------------------
// Reading

TYPED_TEST(SequenceTyped, ReadsEveryFileAsOneSlice) {
  TempDir dir;
  // Four slices of 5 x 3 voxels. The three dimensions differ, so an exchange of axes cannot go
  // unnoticed.
  const std::vector<TypeParam> voxels = Volume<TypeParam>(5 * 3 * 4);
  const std::vector<std::string> names = WriteSlices(dir, 5, 3, voxels);
  // A null region means that the complete volume is read.
  SequenceReader reader(names, nullptr);
  reader.LoadImageInfo();
  // The depth is the number of files; width and height come from the slices.
  EXPECT_EQ(Vector3d<size_t>(5, 3, 4), reader.GetDim());
  EXPECT_EQ(Voxel<TypeParam>::type, reader.GetVoxelType());

  std::vector<TypeParam> loaded(voxels.size());
  reader.LoadImageData(loaded.data());
  EXPECT_TRUE(SameBytes(voxels, loaded));
}

TEST(SequenceReaderInfo, KeepsGeometryOfItsOwnAndListsTheFiles) {
  TempDir dir;
  const std::vector<std::string> names = WriteSlices(dir, 4, 3, Volume<unsigned char>(4 * 3 * 2));
  // The slices' own geometry is not taken over.
  TiffPage p = Page(4, 3, Volume<unsigned char>(12).data());
  // Gives the first file a resolution and a position, so that the empty results below show they
  // were ignored and not merely absent.
  p.res_unit = RESUNIT_CENTIMETER;
  p.xres = p.yres = 20000.0f;
  p.xpos = 5.0f;
  ozr_test::WriteTiff(names[0], {p});

  SequenceReader reader(names, nullptr);
  reader.LoadImageInfo();
  EXPECT_EQ(nullptr, reader.GetResolution());
  EXPECT_EQ(Vector3d<float>(0, 0, 0), reader.GetOffset());
  EXPECT_TRUE(reader.GetDescription().empty());

  // The entry put in beforehand must disappear: GetFileNames replaces the list and does not append
  // to it.
  std::vector<std::string> listed{"stale"};
  EXPECT_EQ(2u, reader.GetFileNames(listed));
  EXPECT_EQ(names, listed);
}

// No files is not an error. LoadImageInfo succeeds with size zero and type UNKNOWN, so a caller
// has to look at the dimensions.
TEST(SequenceReaderInfo, EmptyListIsAnEmptyVolume) {
  SequenceReader reader(std::vector<std::string>(), nullptr);
  reader.LoadImageInfo();
  EXPECT_EQ(Vector3d<size_t>(0, 0, 0), reader.GetDim());
  EXPECT_EQ(ozr::UNKNOWN, reader.GetVoxelType());
  std::vector<std::string> listed{"stale"};
  EXPECT_EQ(0u, reader.GetFileNames(listed));
  EXPECT_TRUE(listed.empty());
}

TEST(SequenceReaderInfo, ChannelReachesTheFileReadersOnceTheyExist) {
  TempDir dir;
  SequenceReader reader(WriteSlices(dir, 4, 3, Volume<unsigned char>(4 * 3 * 3)), nullptr);
  // There are no file readers yet to pass the channel to, and the sequence does not remember it.
  // The loop after LoadImageInfo confirms that the new readers still have -1, so a channel has to
  // be chosen after that call.
  reader.ChooseChannel(2);
  EXPECT_EQ(-1, reader.channel);
  reader.LoadImageInfo();
  for (ozr::ImageReader* r : reader.readers) EXPECT_EQ(-1, r->channel);
  reader.ChooseChannel(2);
  EXPECT_EQ(-1, reader.channel);
  // Makes sure the loop below really visits three readers and does not pass on an empty list.
  ASSERT_EQ(3u, reader.readers.size());
  for (ozr::ImageReader* r : reader.readers) EXPECT_EQ(2, r->channel);
}

// A string in place of a list of names is taken as a mask. The constructor itself throws, before a
// file is looked for.
TEST(SequenceReaderInfo, MaskConstructorNeedsRegularExpressions) {
  EXPECT_EQ(kRegexMissing, ThrownMessage([] { SequenceReader r("^s_[0-9].tif", nullptr); }));
}

// Files that do not form one volume. Each file is a list of pages.
struct MismatchCase {
  const char* label;
  std::vector<std::vector<TiffPage> > files;
  std::string message;     // empty: the factory's not-found message for file `missing`
  // Includes the reader of the file that did not fit, since it has to exist before its size or
  // type can be compared.
  size_t readers_made;     // per-file readers in existence after the failure
  int missing;             // index of a file that is not written, or -1
};

TiffPage Gray(uint32_t w, uint32_t h, uint16_t bits = 8) {
  TiffPage p;
  p.width = w;
  p.height = h;
  p.bits = bits;
  return p;
}

class SequenceReaderMismatch : public ::testing::TestWithParam<MismatchCase> {};

// After the refusal, the list has a slot for every name, with null for readers that were not made.
// This lets the test count how far the sequence got.
TEST_P(SequenceReaderMismatch, IsRefusedAndEveryReaderMadeIsKept) {
  const MismatchCase& c = GetParam();
  TempDir dir;
  std::vector<std::string> names;
  for (size_t i = 0; i < c.files.size(); ++i) {
    names.push_back(dir.file("f" + std::to_string(i) + ".tif"));
    // The missing file keeps its place in the list of names, so only the disk lacks it.
    if (int(i) != c.missing) ozr_test::WriteTiff(names.back(), c.files[i]);
  }
  // The path is known only at run time, so the table cannot hold this message and the test puts it
  // together.
  const std::string expected =
      c.missing >= 0 ? "OZR::ImageReader: file '" + names[c.missing] + "' not found or cannot be read."
                     : c.message;
  SequenceReader reader(names, nullptr);
  EXPECT_EQ(expected, ThrownMessage([&] { reader.LoadImageInfo(); }));
  ASSERT_EQ(names.size(), reader.readers.size());
  const size_t made = std::count_if(reader.readers.begin(), reader.readers.end(),
                                    [](ozr::ImageReader* r) { return r != nullptr; });
  EXPECT_EQ(c.readers_made, made);
  // Nothing may be loaded from a sequence that failed to describe itself.
  std::vector<unsigned char> dst(64 * 64 * 3);
  // Calling LoadImageData after a failed LoadImageInfo is treated as misuse and raises an
  // InternalException.
  EXPECT_THROW(reader.LoadImageData(dst.data()), ozr::InternalException);
}

// In the "missing" row the second of three files is absent: the first reader exists, the factory
// throws for the second, and the third is not tried, which leaves 1.
INSTANTIATE_TEST_SUITE_P(
    Files, SequenceReaderMismatch,
    ::testing::Values(
        MismatchCase{"height", {{Gray(64, 64)}, {Gray(64, 64)}, {Gray(64, 32)}}, kSizeMismatch, 3, -1},
        MismatchCase{"width", {{Gray(64, 64)}, {Gray(32, 64)}}, kSizeMismatch, 2, -1},
        MismatchCase{"type", {{Gray(8, 8)}, {Gray(8, 8, 16)}}, kSchemeMismatch, 2, -1},
        // The size is judged first.
        MismatchCase{"size_and_type", {{Gray(8, 8)}, {Gray(8, 4, 16)}}, kSizeMismatch, 2, -1},
        MismatchCase{"missing", {{Gray(8, 8)}, {Gray(8, 8)}, {Gray(8, 8)}}, "", 1, 1}),
    [](const ::testing::TestParamInfo<MismatchCase>& info) { return std::string(info.param.label); });

// Several pages would not fit one slice; all files alike is no excuse.
TEST(SequenceReaderInfo, FileOfSeveralPagesIsRefused) {
  TempDir dir;
  const std::string one = dir.file("one.tif"), two = dir.file("two.tif"), other = dir.file("other.tif");
  ozr_test::WriteTiff(one, {Gray(8, 8)});
  ozr_test::WriteTiff(two, {Gray(8, 8), Gray(8, 8)});
  ozr_test::WriteTiff(other, {Gray(8, 8), Gray(8, 8)});
  const std::string thick = "SequenceReader: the image '" + two + "' does not hold exactly one slice";
  // Two equally thick files, and a thick file on its own, are refused for their thickness, with
  // the first file named. After a file of one page, the thick one simply differs in size and gets
  // the size message.
  const struct {
    std::vector<std::string> names;
    std::string message;
  } cases[] = {{{two, other}, thick}, {{two}, thick}, {{one, two}, kSizeMismatch}};
  for (const auto& c : cases) {
    SequenceReader reader(c.names, nullptr);
    EXPECT_EQ(c.message, ThrownMessage([&] { reader.LoadImageInfo(); }));
  }
}

// A region: only its voxels are written, nothing past them.
TYPED_TEST(SequenceTyped, ReadsARegionAcrossFiles) {
  TempDir dir;
  const size_t sx = 16, sy = 16, sz = 10;
  const std::vector<TypeParam> voxels = Volume<TypeParam>(sx * sy * sz);
  // Covers x 2 to 5, y 3 to 7 and z 1 to 2, which is 4 * 5 * 2 = 40 voxels from the second and
  // third file.
  const VoxelVOI voi(2, 3, 1, 4, 5, 2);
  SequenceReader reader(WriteSlices(dir, sx, sy, voxels), &voi);
  reader.LoadImageInfo();
  // GetDim keeps reporting the full volume. A caller must size its buffer by the region and not by
  // these dimensions.
  EXPECT_EQ(Vector3d<size_t>(sx, sy, sz), reader.GetDim());

  const size_t count = 4 * 5 * 2, guard = 8;
  const TypeParam sentinel = Voxel<TypeParam>::Value(9999);
  // The extra voxels behind the region reveal a write past its end, which a buffer of exact size
  // could not show.
  std::vector<TypeParam> loaded(count + guard, sentinel);
  reader.LoadImageData(loaded.data());

  std::vector<TypeParam> expected;
  // The region is packed without gaps, x fastest. The first voxel copied is number (1 * 16 + 3) *
  // 16 + 2 = 306, and the last is (2 * 16 + 7) * 16 + 5 = 629.
  for (size_t z = 1; z < 3; ++z)
    for (size_t y = 3; y < 8; ++y)
      for (size_t x = 2; x < 6; ++x) expected.push_back(voxels[(z * sy + y) * sx + x]);
  for (size_t i = 0; i < guard; ++i) expected.push_back(sentinel);
  EXPECT_TRUE(SameBytes(expected, loaded));
}

TEST(SequenceReaderRegion, OutsideTheSequenceIsRefusedBeforeAnyVoxelIsWritten) {
  TempDir dir;
  const std::vector<std::string> names = WriteSlices(dir, 6, 5, Volume<unsigned char>(6 * 5 * 4));
  // Each region breaks one limit of the 6 x 5 x 4 volume: three start below zero, three start
  // inside but run over the end, such as x 5 + 2 = 7, and two start at zero but are too large.
  const VoxelVOI regions[] = {
      VoxelVOI(-1, 0, 0, 2, 2, 1), VoxelVOI(0, -1, 0, 2, 2, 1), VoxelVOI(0, 0, -1, 2, 2, 1),
      VoxelVOI(5, 0, 0, 2, 1, 1),  VoxelVOI(0, 4, 0, 1, 2, 1),  VoxelVOI(0, 0, 3, 1, 1, 2),
      VoxelVOI(0, 0, 0, 7, 1, 1),  VoxelVOI(0, 0, 0, 1, 1, 5),
  };
  for (const VoxelVOI& voi : regions) {
    SequenceReader reader(names, &voi);
    // Passes even for a bad region. The limits are checked only when the voxels are loaded.
    reader.LoadImageInfo();
    std::vector<unsigned char> dst(6 * 5 * 4, 0xAB);
    EXPECT_EQ(kOutsideRegion, ThrownMessage([&] { reader.LoadImageData(dst.data()); }))
        << voi.offset << " " << voi.size;
    // The buffer must be unchanged, so the check has to come before the first slice is copied,
    // even where part of the region lies inside the volume.
    EXPECT_TRUE(std::all_of(dst.begin(), dst.end(), [](unsigned char v) { return v == 0xAB; }));
  }
}

// Stands in for a file reader that must not be read.
class UntouchableReader : public ozr::ImageReader {
 public:
  UntouchableReader() : ImageReader("untouchable", nullptr) {}
  using ImageReader::LoadImageData;
  void LoadImageInfo() override {}
  void LoadImageData(unsigned char*) override { Refuse(); }
  void LoadImageData(bool*) override { Refuse(); }
  void LoadImageData(ozr::RGB_generic<unsigned char>*) override { Refuse(); }
  void LoadImageData(unsigned short*) override { Refuse(); }
  void LoadImageData(ozr::RGB_generic<unsigned short>*) override { Refuse(); }

 private:
  // Throws instead of recording a test failure, so that the error travels through LoadImageData
  // and shows up in ThrownMessage.
  static void Refuse() { throw ozr::IOException("a file outside the region was read"); }
};

TEST(SequenceReaderRegion, ReadsOnlyTheFilesOfItsSlices) {
  TempDir dir;
  const size_t sx = 16, sy = 16, sz = 10;
  const std::vector<unsigned char> voxels = Volume<unsigned char>(sx * sy * sz);
  const VoxelVOI voi(2, 3, 1, 4, 5, 2);
  SequenceReader reader(WriteSlices(dir, sx, sy, voxels), &voi);
  // Must come first, because the per-file readers replaced below are made by this call.
  reader.LoadImageInfo();
  for (size_t z = 0; z < sz; ++z) {
    // The region starts at z = 1 and is two slices deep, so these two keep their real readers.
    if (z == 1 || z == 2) continue;
    // The old reader is destroyed before its slot is overwritten; otherwise nothing would point to
    // it any more and it would leak.
    ozr::DestroyReader(reader.readers[z]);
    reader.readers[z] = new UntouchableReader();
  }
  std::vector<unsigned char> loaded(4 * 5 * 2);
  EXPECT_EQ(ozr_test::kNothingThrown, ThrownMessage([&] { reader.LoadImageData(loaded.data()); }));
  std::vector<unsigned char> expected;
  for (size_t z = 1; z < 3; ++z)
    for (size_t y = 3; y < 8; ++y)
      for (size_t x = 2; x < 6; ++x) expected.push_back(voxels[(z * sy + y) * sx + x]);
  EXPECT_EQ(expected, loaded);
}

// The upper limit is inclusive: offset 0 plus size 6, 5, 4 just reaches the end of the volume and
// is accepted.
TEST(SequenceReaderRegion, RegionOfTheWholeSequenceReadsEverything) {
  TempDir dir;
  const std::vector<unsigned char> voxels = Volume<unsigned char>(6 * 5 * 4);
  const VoxelVOI voi(0, 0, 0, 6, 5, 4);
  SequenceReader reader(WriteSlices(dir, 6, 5, voxels), &voi);
  reader.LoadImageInfo();
  std::vector<unsigned char> loaded(voxels.size());
  reader.LoadImageData(loaded.data());
  EXPECT_EQ(voxels, loaded);
}

// ---------------------------------------------------------------------------
// Writing

// Checks one slice file through libtiff: one page of width x height with the
// voxels given, no resolution and no position but zero.
template <typename T>
void ExpectSliceFile(const std::string& path, uint32_t width, uint32_t height, const T* voxels) {
  // Adds the file name to each failure below, since callers run this check in a loop over slices.
  SCOPED_TRACE(path);
  ozr_test::TiffFile tif(path, "r");
  EXPECT_EQ(1, TIFFNumberOfDirectories(tif));
  EXPECT_EQ(width, ozr_test::GetU32(tif, TIFFTAG_IMAGEWIDTH));
  EXPECT_EQ(height, ozr_test::GetU32(tif, TIFFTAG_IMAGELENGTH));
  TiffPage layout{};
  // The expected tags come from the same Layout that the reading tests use for their fixtures, so
  // both directions agree on how a type is stored.
  Voxel<T>::Layout(layout);
  EXPECT_EQ(layout.bits, ozr_test::GetU16(tif, TIFFTAG_BITSPERSAMPLE));
  EXPECT_EQ(layout.samples, ozr_test::GetU16(tif, TIFFTAG_SAMPLESPERPIXEL));
  // A file may leave this tag out, and unsigned integer is the TIFF default, so a missing tag
  // counts as UINT on both sides.
  EXPECT_EQ(layout.sample_format.value_or(SAMPLEFORMAT_UINT),
            ozr_test::GetU16(tif, TIFFTAG_SAMPLEFORMAT).value_or(SAMPLEFORMAT_UINT));
  EXPECT_FALSE(ozr_test::GetFloat(tif, TIFFTAG_XRESOLUTION).has_value());
  EXPECT_FALSE(ozr_test::GetFloat(tif, 65001).has_value());
  // The position tags may be missing or zero; both mean that the slice carries no offset.
  EXPECT_EQ(0.0f, ozr_test::GetFloat(tif, TIFFTAG_XPOSITION).value_or(0.0f));
  EXPECT_EQ(0.0f, ozr_test::GetFloat(tif, TIFFTAG_YPOSITION).value_or(0.0f));
  const std::vector<T> expected(voxels, voxels + size_t(width) * height);
  EXPECT_EQ(ozr_test::Bytes(expected), ozr_test::ReadScanlines(tif));
}

// Sets up a writer as a volume does before SaveImageInfo.
void Describe(ozr::ImageWriter& w, Vector3d<size_t> size, ozr::ImgVoxelType type) {
  w.SetDim(size);
  w.SetVoxelType(type);
  // Resolution and offset get values other than zero on purpose, so that the tests on slices can
  // show these are not handed on.
  w.SetResolution(Vector3d<float>(4, 4, 0.5f));
  w.SetCompression(true);
  w.SetOffset(Vector3d<float>(1, 2, 3));
  w.SetDescription({{"Software", "vizoza"}, {"Note", "two words"}});
}

TYPED_TEST(SequenceTyped, WritesEverySliceThroughItsOwnWriter) {
  TempDir dir;
  const size_t sx = 5, sy = 3, sz = 4;
  const std::vector<TypeParam> voxels = Volume<TypeParam>(sx * sy * sz);
  {
    // The name ends in .raw but the slices are TIFF: the format replaces the extension, and
    // "vol.raw" becomes vol_0.tif and so on.
    ozr::WriterHandle writer(new SequenceWriter(dir.file("vol.raw").c_str(), ozr::IMG_TIFF));
    Describe(*writer, Vector3d<size_t>(sx, sy, sz), Voxel<TypeParam>::type);
    writer->SaveImageInfo();
    writer->SaveImageData(voxels.data());
  }
  // Checked after the block has destroyed the writer. The additional parentheses keep the macro
  // from splitting the braced list at its commas.
  EXPECT_EQ((std::set<std::string>{"vol_0.tif", "vol_1.tif", "vol_2.tif", "vol_3.tif"}), FilesIn(dir.path()));
  for (size_t z = 0; z < sz; ++z)
    ExpectSliceFile(dir.file("vol_" + std::to_string(z) + ".tif"), sx, sy, voxels.data() + z * sx * sy);
}

// The slice writers are made one at a time while the data is saved; this
// makes them the way SaveImageData does.
class SliceMaker : public SequenceWriter {
 public:
  using SequenceWriter::SequenceWriter;
  // Wraps the raw pointer from MakeSliceWriter in a handle at once, so the caller owns the slice
  // writer and it is released even if an assertion ends the test.
  ozr::WriterHandle Make(size_t i) const { return ozr::WriterHandle(MakeSliceWriter(i)); }
};

TEST(SequenceWriterSlices, HandOnTypeCompressionAndDescriptionButNoGeometry) {
  TempDir dir;
  SliceMaker writer(dir.file("vol.tif").c_str(), ozr::IMG_TIFF);
  Describe(writer, Vector3d<size_t>(4, 3, 2), ozr::GRAY16);
  // Describe switched compression on; the slice writers have to follow this later setting.
  writer.SetCompression(false);
  writer.SaveImageInfo();
  ASSERT_EQ(2u, writer.writers.size());
  for (size_t i = 0; i < 2; ++i) {
    // SaveImageInfo leaves a slot for each slice, but the slots are empty again at this point.
    // Making a writer by hand below does not fill them either.
    EXPECT_EQ(nullptr, writer.writers[i]) << "made only while slice " << i << " is written";
    const ozr::WriterHandle made = writer.Make(i);
    ozr::ImageWriter* w = made.get();
    ASSERT_NE(nullptr, w);
    EXPECT_NE(nullptr, dynamic_cast<ozr::TIFFWriter*>(w));
    // Every slice writer sees a volume of depth 1, whatever the depth of the sequence.
    EXPECT_EQ(Vector3d<size_t>(4, 3, 1), w->header.size);
    EXPECT_EQ(ozr::GRAY16, w->header.voxel_type);
    EXPECT_FALSE(w->header.compression);
    EXPECT_EQ(writer.header.description, w->header.description);
    // The sequence itself has a resolution and an offset from Describe, so the empty values here
    // show that they were held back.
    EXPECT_EQ(nullptr, w->header.resolution);
    EXPECT_EQ(Vector3d<float>(0, 0, 0), w->header.offset);
  }
}

// Slice names: the number only for more than one slice, zero-padded to the
// digits of the slice count.
struct NameCase {
  size_t slices;
  std::vector<std::string> first_names;  // the first few, and the last
  // The exact number of files, so a slice too many is noticed even if its name is not listed.
  size_t files;
};

class SequenceWriterNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(SequenceWriterNames, FollowTheSliceCount) {
  const NameCase& c = GetParam();
  TempDir dir;
  std::filesystem::create_directory(dir.file("data"));
  // At least one slice's worth is allocated, so that the row with 0 slices still passes a valid
  // pointer.
  const std::vector<unsigned char> voxels(2 * 2 * std::max<size_t>(c.slices, 1), 9);
  {
    SequenceWriter writer(dir.file("data/vol.ozr").c_str(), ozr::IMG_TIFF);
    // The folder keeps its trailing slash, so the folder, base name, number and extension can be
    // joined as they are.
    EXPECT_EQ(dir.file("data/"), writer.dir);
    EXPECT_EQ("vol", writer.base_name);
    EXPECT_EQ(".tif", writer.extension);
    Describe(writer, Vector3d<size_t>(2, 2, c.slices), ozr::GRAY8);
    writer.SaveImageInfo();
    writer.SaveImageData(voxels.data());
  }
  const std::set<std::string> files = FilesIn(dir.file("data"));
  EXPECT_EQ(c.files, files.size());
  for (const std::string& name : c.first_names) EXPECT_EQ(1u, files.count(name)) << name;
}

// The width is the digit count of the number of slices, not of the highest index: 10 slices end at
// 09, and 100 slices end at 099. No slices means no file, and a single slice gets no number.
INSTANTIATE_TEST_SUITE_P(
    Counts, SequenceWriterNames,
    ::testing::Values(NameCase{0, {}, 0}, NameCase{1, {"vol.tif"}, 1},
                      NameCase{9, {"vol_0.tif", "vol_1.tif", "vol_8.tif"}, 9},
                      NameCase{10, {"vol_00.tif", "vol_01.tif", "vol_09.tif"}, 10},
                      NameCase{100, {"vol_000.tif", "vol_010.tif", "vol_099.tif"}, 100}));

TEST(SequenceWriterSlices, ExtensionComesFromTheSliceFormat) {
  struct Case {
    const char* name;
    ozr::FileFormat format;
    const char* extension;
  };
  // The dot in the folder "b.c" must not be mistaken for the start of the extension. With
  // IMG_UNKNOWN the extension of the name is used, and the undefined format 42 leaves just a dot;
  // the constructor refuses none of these.
  const Case cases[] = {{"a/b.c/vol.ozr", ozr::IMG_TIFF, ".tif"}, {"vol.OZR", ozr::IMG_JPEG, ".jpg"},
                        {"vol.png", ozr::IMG_UNKNOWN, ".png"},    {"vol", ozr::IMG_ICS_V1, ".ics"},
                        {"vol.x", static_cast<ozr::FileFormat>(42), "."}};
  for (const Case& c : cases) {
    SequenceWriter writer(c.name, c.format);
    EXPECT_EQ(c.extension, writer.extension) << c.name;
    EXPECT_EQ("vol", writer.base_name) << c.name;
    // The format is stored as it was given: it stays IMG_UNKNOWN even where the name led to
    // ".png".
    EXPECT_EQ(c.format, writer.slice_format);
  }
}

TEST(SequenceWriterSlices, NothingIsCreatedBeforeSaveImageInfo) {
  TempDir dir;
  { SequenceWriter writer(dir.file("vol.ozr").c_str(), ozr::IMG_TIFF); }
  {
    SequenceWriter writer(dir.file("vol.ozr").c_str(), ozr::IMG_TIFF);
    Describe(writer, Vector3d<size_t>(2, 2, 3), ozr::GRAY8);
    const std::vector<unsigned char> voxels(12);
    // Size and type are set, but without SaveImageInfo the data is refused as misuse.
    EXPECT_THROW(writer.SaveImageData(voxels.data()), ozr::InternalException);
  }
  EXPECT_TRUE(FilesIn(dir.path()).empty());
}

TEST(SequenceWriterSlices, TypeTheSliceFormatCannotHoldIsRefusedAtTheFirstSlice) {
  TempDir dir;
  {
    SequenceWriter writer(dir.file("vol.ozr").c_str(), ozr::IMG_TIFF);
    Describe(writer, Vector3d<size_t>(2, 2, 3), ozr::DOUBLE);
    // The text is the TIFF writer's own. The sequence already tries a slice writer in
    // SaveImageInfo, so an unsuitable type is found before any voxels are handed over.
    EXPECT_EQ("TIFF::SaveImageInfo: Incompatible output file type",
              ThrownMessage([&] { writer.SaveImageInfo(); }));
    ASSERT_EQ(3u, writer.writers.size());
    // The list has its full length of three, but no writer was made for the second slice after the
    // first one failed.
    EXPECT_EQ(nullptr, writer.writers[1]);
  }
  // The TIFF slice writer removes a file it never completed.
  EXPECT_TRUE(FilesIn(dir.path()).empty());
}

// All or nothing: a slice that cannot be made leaves no slice at all, and
// the save cannot be continued.
TEST(SequenceWriterSlices, FailureAtALaterSliceLeavesNoSlice) {
  TempDir dir;
  // A folder that already bears the name of slice 1 makes creating that file fail, while slice 0
  // can be written normally.
  std::filesystem::create_directory(dir.file("vol_1.tif"));  // slice 1 cannot be created
  SequenceWriter writer(dir.file("vol.ozr").c_str(), ozr::IMG_TIFF);
  Describe(writer, Vector3d<size_t>(2, 2, 3), ozr::GRAY8);
  // Succeeds in spite of the blocked name; the failure comes only when the data reaches slice 1.
  writer.SaveImageInfo();
  const std::vector<unsigned char> voxels(12);
  // The slice back-end's failure passes through unchanged.
  EXPECT_EQ("TIFF: Unable to create " + dir.file("vol_1.tif") + ".",
            ThrownMessage([&] { writer.SaveImageData(voxels.data()); }));
  ASSERT_EQ(3u, writer.writers.size());
  for (ozr::ImageWriter* w : writer.writers) EXPECT_EQ(nullptr, w);
  // What remains is the folder made above. Slice 0 had been written by then and was removed again
  // when slice 1 failed.
  EXPECT_EQ(std::set<std::string>{"vol_1.tif"}, FilesIn(dir.path()));
  // After a failed save the writer does not start again, not even with the same data.
  EXPECT_THROW(writer.SaveImageData(voxels.data()), ozr::InternalException);
}

// A slice name that is the input being converted is refused before any
// file is made; other names that merely look alike are not.
TEST(SequenceWriterSlices, SliceThatIsTheInputIsRefusedBeforeAnything) {
  TempDir dir;
  ozr_test::WriteFileBytes(dir.file("vol_1.tif"), "input");
  // The hard link is the same file under a second name. It shows that the input is recognised by
  // the file itself and not by comparing paths.
  std::filesystem::create_hard_link(dir.file("vol_1.tif"), dir.file("other_0.tif"));
  ozr::ProtectInputFile(dir.file("vol_1.tif"));
  const std::vector<unsigned char> voxels(12, 1);
  // For "vol" the input is slice 1 and for "other" it is slice 0. Both must be refused in
  // SaveImageInfo, so all slice names are examined there and not just the first.
  for (const char* name : {"vol.ozr", "other.ozr"}) {
    SCOPED_TRACE(name);
    SequenceWriter writer(dir.file(name).c_str(), ozr::IMG_TIFF);
    Describe(writer, Vector3d<size_t>(2, 2, 3), ozr::GRAY8);
    const std::string slice = std::string(name) == "vol.ozr" ? "vol_1.tif" : "other_0.tif";
    EXPECT_EQ("SequenceWriter: the slice file " + dir.file(slice) + " is the input being converted.",
              ThrownMessage([&] { writer.SaveImageInfo(); }));
    EXPECT_THROW(writer.SaveImageData(voxels.data()), ozr::InternalException);
  }
  // The folder holds the same two files as before: no vol_0.tif was made, although that name by
  // itself would have been free.
  EXPECT_EQ((std::set<std::string>{"vol_1.tif", "other_0.tif"}), FilesIn(dir.path()));
  EXPECT_EQ("input", ozr_test::ReadFileBytes(dir.file("vol_1.tif")));
  // A different file of a slice's name is replaced as usual.
  SequenceWriter writer(dir.file("new.ozr").c_str(), ozr::IMG_TIFF);
  Describe(writer, Vector3d<size_t>(2, 2, 3), ozr::GRAY8);
  writer.SaveImageInfo();
  writer.SaveImageData(voxels.data());
  // The two files from the start plus new_0.tif, new_1.tif and new_2.tif. Protecting the input
  // does not hinder slices with other names.
  EXPECT_EQ(5u, FilesIn(dir.path()).size());
}

// ---------------------------------------------------------------------------
// Through the factory

TEST(SequenceFactory, ThreeDimensionsInATwoDimensionalFormatBecomeASequence) {
  TempDir dir;
  const std::string path = dir.file("vol.jpg");
  // Ten slices in a format for flat images give a sequence writer, where a single slice with the
  // same extension would be refused by the factory straight away.
  ozr::WriterHandle writer(ozr::CreateWriter(path.c_str(), ozr::IMG_UNKNOWN, Vector3d<size_t>(4, 3, 10)));
  SequenceWriter* sequence = dynamic_cast<SequenceWriter*>(writer.get());
  ASSERT_NE(nullptr, sequence);
  EXPECT_EQ(ozr::IMG_JPEG, sequence->slice_format);
  EXPECT_EQ(".jpg", sequence->extension);
  Describe(*writer, Vector3d<size_t>(4, 3, 10), ozr::GRAY8);
  // The factory call succeeded without JPEG support. The lack is noticed only when SaveImageInfo
  // needs a writer for a slice, and it is reported with the factory's own message.
  EXPECT_EQ("OZR::ImageWriter: recompile 'ozrlib' with flag WITH_JPEG",
            ThrownMessage([&] { writer->SaveImageInfo(); }));
  EXPECT_TRUE(FilesIn(dir.path()).empty());
}

TEST(SequenceFactory, FormatsThatHoldVolumesOrNoneAreNoSequence) {
  // An empty message stands for a row that must yield a SequenceWriter; the others must be refused
  // with exactly this text.
  const struct {
    const char* name;
    ozr::FileFormat format;
    std::string message;
  } cases[] = {
      {"vol.png", ozr::IMG_UNKNOWN, ""},  // a sequence of PNG slices
      {"vol.tga", ozr::IMG_UNKNOWN, ""},
      {"vol.png", ozr::IMG_PNG, ""},
      {"vol.tif", static_cast<ozr::FileFormat>(42), "OZR::ImageWriter: unknown image file format."},
      {"vol.mhd", ozr::IMG_UNKNOWN, "OZR::ImageWriter: recompile 'ozrlib' with flag WITH_METAIO"},
      {"vol.dcm", ozr::IMG_UNKNOWN, "OZR::ImageWriter: recompile 'ozrlib' with flag WITH_DCM"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.message.empty()) {
      // Plain relative names will do here, because constructing a sequence writer creates no file.
      ozr::WriterHandle w(ozr::CreateWriter(c.name, c.format, Vector3d<size_t>(4, 3, 2)));
      EXPECT_NE(nullptr, dynamic_cast<SequenceWriter*>(w.get()));
    } else {
      // A depth of 2 does not turn these into a sequence. The volume formats that are not built in
      // are refused by the factory, and so is the undefined format 42.
      EXPECT_EQ(c.message, ThrownMessage([&] {
                  ozr::WriterHandle w(ozr::CreateWriter(c.name, c.format, Vector3d<size_t>(4, 3, 2)));
                }));
    }
  }
}

}  // namespace
