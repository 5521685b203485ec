// TIFFWriter: every file is checked by reading it back through libtiff
// directly (tags, pages, pixels), and round trips through TIFFReader.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "io/imgTIFF.h"
#include "tests/support/exceptions.h"
#include "tests/support/tempdir.h"
#include "tests/support/tiff_fixtures.h"

namespace {

using ozr_test::FileExists;
using ozr_test::GetFloat;
using ozr_test::GetU16;
using ozr_test::GetU32;
using ozr_test::ThrownMessage;
using ozr_test::ReadScanlines;
using ozr_test::TempDir;
using ozr_test::TiffFile;
// Pixel structs the tests store and compare as raw memory, so a voxel must be exactly three
// tightly packed channels.
typedef ozr::RGB_generic<unsigned char> RGB8;
// Unqualified RGB16 is this pixel struct, while ozr::RGB16 is the voxel type code passed to
// SetVoxelType. Keep the qualifier wherever the code is meant.
typedef ozr::RGB_generic<unsigned short> RGB16;

// What Describe passes to a writer. The defaults give a single compressed GRAY8 voxel at the
// origin, so a test sets only what it is about.
struct Header {
  ozr::Vector3d<size_t> size{1, 1, 1};
  ozr::ImgVoxelType type = ozr::GRAY8;
  bool compression = true;
  ozr::Vector3d<float> offset{0, 0, 0};
  // While this is empty, SetResolution is not called, and the file is then expected to carry no
  // resolution tags and no resolution unit.
  std::optional<ozr::Vector3d<float> > resolution;
};

// The calls in the order the volume makes them.
void Describe(ozr::TIFFWriter& w, const Header& h) {
  // Only setters run here. SaveImageInfo is left to the caller, so that a refusal test can catch
  // what it throws separately from these calls.
  w.SetDim(h.size);
  w.SetVoxelType(h.type);
  if (h.resolution) w.SetResolution(*h.resolution);
  w.SetCompression(h.compression);
  w.SetOffset(h.offset);
  w.SetDescription({{"Software", "vizoza"}});
}

// Writes a whole file in one go. Only a pointer reaches the writer, so voxels must hold size.x *
// size.y * size.z elements of the type named in the header. The writer is destroyed on return,
// before a caller opens the path for reading.
template <typename T>
void Save(const std::string& path, const Header& h, const std::vector<T>& voxels) {
  ozr::TIFFWriter w(path.c_str());
  Describe(w, h);
  w.SaveImageInfo();
  w.SaveImageData(voxels.data());
}

// The counterpart of Save for BINARY. std::vector<bool> has no data() giving a bool pointer, so
// the bits arrive as ints and are copied into a plain bool array.
void SaveBinary(const std::string& path, const Header& h, const std::vector<int>& bits) {
  std::unique_ptr<bool[]> voxels(new bool[bits.size()]);
  for (size_t i = 0; i < bits.size(); ++i) voxels[i] = bits[i] != 0;
  ozr::TIFFWriter w(path.c_str());
  Describe(w, h);
  w.SaveImageInfo();
  w.SaveImageData(voxels.get());
}

// ---------------------------------------------------------------------------
// Tags

TEST(TiffWriterTags, PlainImageHasOneFullyTaggedPage) {
  TempDir dir;
  const std::string path = dir.file("a.tif");
  Header h;
  h.size = {640, 480, 1};
  // The z offset of 9 is set on purpose: with one slice it must not reach the file, which the
  // check of tag 65000 confirms.
  h.offset = {1.5f, 2.5f, 9.0f};
  Save(path, h, std::vector<unsigned char>(640 * 480, 7));

  TiffFile f(path, "r");
  EXPECT_EQ(TIFFNumberOfDirectories(f), 1u);
  EXPECT_EQ(GetU16(f, TIFFTAG_BITSPERSAMPLE), 8);
  EXPECT_EQ(GetU16(f, TIFFTAG_SAMPLESPERPIXEL), 1);
  EXPECT_EQ(GetU16(f, TIFFTAG_PHOTOMETRIC), PHOTOMETRIC_MINISBLACK);
  EXPECT_EQ(GetU16(f, TIFFTAG_FILLORDER), FILLORDER_MSB2LSB);
  EXPECT_EQ(GetU16(f, TIFFTAG_SAMPLEFORMAT), SAMPLEFORMAT_UINT);
  EXPECT_EQ(GetU32(f, TIFFTAG_IMAGEWIDTH), 640u);
  EXPECT_EQ(GetU32(f, TIFFTAG_IMAGELENGTH), 480u);
  // Both start at 9, which is neither expected value, so a getter that left them untouched could
  // not pass.
  uint16_t index = 9, count = 9;
  ASSERT_EQ(TIFFGetField(f, TIFFTAG_PAGENUMBER, &index, &count), 1);
  EXPECT_EQ(index, 0);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(GetFloat(f, TIFFTAG_XPOSITION), 1.5f);
  EXPECT_EQ(GetFloat(f, TIFFTAG_YPOSITION), 2.5f);
  EXPECT_EQ(GetU32(f, TIFFTAG_SUBFILETYPE), 0u);
  EXPECT_EQ(GetU16(f, TIFFTAG_PLANARCONFIG), PLANARCONFIG_CONTIG);
  EXPECT_EQ(GetU16(f, TIFFTAG_ORIENTATION), ORIENTATION_TOPLEFT);
  EXPECT_EQ(GetU16(f, TIFFTAG_COMPRESSION), COMPRESSION_LZW);
  // libtiff's default strip for this layout: 8 KiB of rows.
  EXPECT_EQ(GetU32(f, TIFFTAG_ROWSPERSTRIP), TIFFDefaultStripSize(f, 0));
  // Integer division: 8192 / 640 gives 12 whole rows per strip. This pins the number itself, where
  // the check before it only compares with libtiff's own default.
  EXPECT_EQ(GetU32(f, TIFFTAG_ROWSPERSTRIP), 8192u / 640u);
  EXPECT_FALSE(GetFloat(f, 65000).has_value());
  EXPECT_FALSE(GetFloat(f, 65001).has_value());
  EXPECT_FALSE(GetFloat(f, TIFFTAG_XRESOLUTION).has_value());
  EXPECT_FALSE(GetFloat(f, TIFFTAG_YRESOLUTION).has_value());
  EXPECT_FALSE(GetU16(f, TIFFTAG_RESOLUTIONUNIT).has_value());
  EXPECT_FALSE(TIFFIsBigTIFF(f));
  EXPECT_EQ(ReadScanlines(f), std::vector<uint8_t>(640 * 480, 7));
}

// Reads a five-slice volume back page by page through libtiff, then as a whole through TIFFReader,
// to show that the geometry is repeated on each page and survives the round trip.
TEST(TiffWriterTags, EveryPageOfAVolumeCarriesTheVolumeGeometry) {
  TempDir dir;
  const std::string path = dir.file("a.tif");
  Header h;
  h.size = {3, 2, 5};
  h.offset = {1, 2, 3.5f};
  h.resolution = ozr::Vector3d<float>(2, 2, 0.5f);
  std::vector<unsigned char> voxels(30);
  // Each voxel holds its own index, so page p must contain exactly the bytes 6p to 6p + 5, and a
  // swapped or shifted page shows up.
  for (size_t i = 0; i < voxels.size(); ++i) voxels[i] = uint8_t(i);
  Save(path, h, voxels);

  TiffFile f(path, "r");
  ASSERT_EQ(TIFFNumberOfDirectories(f), 5u);
  for (uint16_t page = 0; page < 5; ++page) {
    SCOPED_TRACE(page);
    ASSERT_EQ(TIFFSetDirectory(f, page), 1);
    uint16_t index = 9, count = 9;
    ASSERT_EQ(TIFFGetField(f, TIFFTAG_PAGENUMBER, &index, &count), 1);
    EXPECT_EQ(index, page);
    EXPECT_EQ(count, 5);
    EXPECT_EQ(GetU32(f, TIFFTAG_SUBFILETYPE), uint32_t(FILETYPE_PAGE));
    EXPECT_EQ(GetFloat(f, TIFFTAG_XPOSITION), 1.0f);
    EXPECT_EQ(GetFloat(f, TIFFTAG_YPOSITION), 2.0f);
    // The z position is that of the volume, the same 3.5 on all pages; it does not advance with
    // the slice.
    EXPECT_EQ(GetFloat(f, 65000), 3.5f);
    EXPECT_EQ(GetU16(f, TIFFTAG_RESOLUTIONUNIT), RESUNIT_CENTIMETER);
    // The header counts pixels per micron and the file pixels per centimetre, a factor of 10000: 2
    // becomes 20000, and the z value 0.5 becomes 5000.
    EXPECT_EQ(GetFloat(f, TIFFTAG_XRESOLUTION), 20000.0f);
    EXPECT_EQ(GetFloat(f, TIFFTAG_YRESOLUTION), 20000.0f);
    EXPECT_EQ(GetFloat(f, 65001), 5000.0f);
    // A page is 3 * 2 = 6 one-byte voxels, so page 4 compares with elements 24 to 29.
    EXPECT_EQ(ReadScanlines(f), std::vector<uint8_t>(voxels.begin() + 6 * page, voxels.begin() + 6 * page + 6));
  }

  ozr::TIFFReader r(path.c_str(), nullptr);
  r.LoadImageInfo();
  EXPECT_EQ(r.GetDim(), h.size);
  EXPECT_EQ(r.GetOffset(), h.offset);
  ASSERT_NE(r.GetResolution(), nullptr);
  // The reader has to undo the factor of 10000, so the result is compared with the header's own
  // values and not with those in the tags.
  EXPECT_EQ(*r.GetResolution(), *h.resolution);
}

// A single slice keeps its x and y resolution but drops both z tags, even though the header sets a
// z offset and a z resolution.
TEST(TiffWriterTags, SingleSliceHasNoZTags) {
  TempDir dir;
  const std::string path = dir.file("a.tif");
  Header h;
  h.size = {2, 2, 1};
  h.offset = {0, 0, 4};
  h.resolution = ozr::Vector3d<float>(0.5f, 0.25f, 3);
  Save(path, h, std::vector<unsigned char>(4, 1));
  {
    TiffFile f(path, "r");
    EXPECT_EQ(GetFloat(f, TIFFTAG_XRESOLUTION), 5000.0f);
    EXPECT_EQ(GetFloat(f, TIFFTAG_YRESOLUTION), 2500.0f);
    EXPECT_FALSE(GetFloat(f, 65001).has_value());
    EXPECT_FALSE(GetFloat(f, 65000).has_value());
  }
  ozr::TIFFReader r(path.c_str(), nullptr);
  r.LoadImageInfo();
  ASSERT_NE(r.GetResolution(), nullptr);
  // The z resolution of 3 was never stored, so the reader reports 1 in its place, while x and y
  // come back unchanged.
  EXPECT_EQ(*r.GetResolution(), ozr::Vector3d<float>(0.5f, 0.25f, 1));
}

// ---------------------------------------------------------------------------
// Layout per voxel type: the tags, the stored bytes as libtiff decodes them,
// and the way back through our reader.

template <typename T>
struct Kind;
// Each specialization pairs a voxel type with its type code, the tag values expected in the file
// and a generator of test voxels. A type added to WrittenTypes needs one too, or the typed test
// does not compile.
template <>
struct Kind<unsigned char> {
  static constexpr ozr::ImgVoxelType type = ozr::GRAY8;
  // Raw tag values as libtiff defines them: photometric 1 is min-is-black and 2 is RGB; format 1
  // is unsigned integer and 3 is IEEE floating point.
  static constexpr uint16_t bits = 8, samples = 1, photometric = 1, format = 1;
  // The cast wraps modulo 256, so voxel 7 is 259 - 256 = 3. As 37 is odd, the 42 voxels of the
  // test all differ.
  static unsigned char Value(size_t i) { return uint8_t(i * 37); }
};
template <>
struct Kind<unsigned short> {
  static constexpr ozr::ImgVoxelType type = ozr::GRAY16;
  static constexpr uint16_t bits = 16, samples = 1, photometric = 1, format = 1;
  // Voxel 1 is 4099, or 0x1003, whose two bytes differ, so exchanged bytes would be noticed.
  static unsigned short Value(size_t i) { return uint16_t(i * 4099); }
};
template <>
struct Kind<RGB8> {
  static constexpr ozr::ImgVoxelType type = ozr::RGB;
  static constexpr uint16_t bits = 8, samples = 3, photometric = 2, format = 1;
  // The three channels follow different formulas, so a changed channel order shows: voxel 1 is (1,
  // 254, 5).
  static RGB8 Value(size_t i) { return RGB8(uint8_t(i), uint8_t(255 - i), uint8_t(i * 5)); }
};
template <>
struct Kind<RGB16> {
  static constexpr ozr::ImgVoxelType type = ozr::RGB16;
  static constexpr uint16_t bits = 16, samples = 3, photometric = 2, format = 1;
  static RGB16 Value(size_t i) { return RGB16(uint16_t(i * 999), uint16_t(65535 - i), uint16_t(i + 1)); }
};
template <>
struct Kind<float> {
  static constexpr ozr::ImgVoxelType type = ozr::FLOAT;
  static constexpr uint16_t bits = 32, samples = 1, photometric = 1, format = 3;
  // Starts at -7.25 and rises in steps of about 0.001, so a sign or fraction lost on the way would
  // change the values.
  static float Value(size_t i) { return 1e-3f * float(i) - 7.25f; }
};

template <typename T>
class TiffWriterLayout : public ::testing::Test {};
// Types whose arrays can go through Save. Binary images are covered by the TiffWriterBinary tests,
// as they need a bool array and are packed into bits.
typedef ::testing::Types<unsigned char, unsigned short, RGB8, RGB16, float> WrittenTypes;
TYPED_TEST_SUITE(TiffWriterLayout, WrittenTypes);

TYPED_TEST(TiffWriterLayout, TagsPixelsAndRoundTrip) {
  typedef TypeParam T;
  typedef Kind<T> K;
  // 7 * 3 * 2 = 42 voxels, 21 to a page. Three different sides make exchanged dimensions visible.
  const size_t w = 7, h = 3, d = 2;
  std::vector<T> voxels;
  for (size_t i = 0; i < w * h * d; ++i) voxels.push_back(K::Value(i));
  for (bool compression : {true, false}) {
    SCOPED_TRACE(compression);
    TempDir dir;
    const std::string path = dir.file("a.tif");
    Header hd;
    hd.size = {w, h, d};
    hd.type = K::type;
    hd.compression = compression;
    Save(path, hd, voxels);
    {
      TiffFile f(path, "r");
      // Fatal on purpose: with another number of pages the loop below would select pages that do
      // not exist.
      ASSERT_EQ(TIFFNumberOfDirectories(f), d);
      for (uint16_t page = 0; page < d; ++page) {
        ASSERT_EQ(TIFFSetDirectory(f, page), 1);
        EXPECT_EQ(GetU16(f, TIFFTAG_BITSPERSAMPLE), K::bits);
        EXPECT_EQ(GetU16(f, TIFFTAG_SAMPLESPERPIXEL), K::samples);
        EXPECT_EQ(GetU16(f, TIFFTAG_PHOTOMETRIC), K::photometric);
        EXPECT_EQ(GetU16(f, TIFFTAG_SAMPLEFORMAT), K::format);
        EXPECT_EQ(GetU16(f, TIFFTAG_COMPRESSION), compression ? COMPRESSION_LZW : COMPRESSION_NONE);
        const std::vector<uint8_t> stored = ReadScanlines(f);
        // Must stay fatal and come before the memcmp, which takes its length from stored and could
        // otherwise read past the end of voxels. For RGB16 a page is 7 * 3 * 6 = 126 bytes.
        ASSERT_EQ(stored.size(), w * h * sizeof(T));
        // The offset counts voxels and not bytes, because data() is a typed pointer: page 1 starts
        // at voxel 21. libtiff decodes to the machine's byte order, so the memory can be compared
        // directly.
        EXPECT_EQ(std::memcmp(stored.data(), voxels.data() + page * w * h, stored.size()), 0);
      }
    }
    ozr::TIFFReader r(path.c_str(), nullptr);
    r.LoadImageInfo();
    EXPECT_EQ(r.GetVoxelType(), K::type);
    // LoadImageData gets only a pointer, so the buffer must have its full size beforehand.
    std::vector<T> back(voxels.size());
    r.LoadImageData(back.data());
    EXPECT_EQ(back, voxels);
  }
}

TEST(TiffWriterBinary, RowsPackMostSignificantBitFirst) {
  // Four rows of ten pixels, two rows to a page. The first row packs as 10110010 and 11 followed
  // by six zero bits, giving 0xB2 0xC0. Ten pixels leave the second byte partly filled, which
  // exercises the padding.
  const std::vector<int> bits = {1, 0, 1, 1, 0, 0, 1, 0, 1, 1,  //
                                 0, 0, 0, 0, 0, 0, 0, 1, 0, 1,  //
                                 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  //
                                 0, 1, 0, 1, 0, 1, 0, 1, 0, 1};
  for (bool compression : {true, false}) {
    SCOPED_TRACE(compression);
    TempDir dir;
    const std::string path = dir.file("a.tif");
    Header h;
    h.size = {10, 2, 2};
    h.type = ozr::BINARY;
    h.compression = compression;
    SaveBinary(path, h, bits);
    TiffFile f(path, "r");
    const std::vector<std::vector<uint8_t> > pages = {{0xB2, 0xC0, 0x01, 0x40}, {0xFF, 0xC0, 0x55, 0x40}};
    for (uint16_t page = 0; page < 2; ++page) {
      ASSERT_EQ(TIFFSetDirectory(f, page), 1);
      EXPECT_EQ(GetU16(f, TIFFTAG_BITSPERSAMPLE), 1);
      EXPECT_EQ(GetU16(f, TIFFTAG_PHOTOMETRIC), PHOTOMETRIC_MINISBLACK);
      // Compressed binary pages use CCITT Group 4 where the other voxel types use LZW.
      EXPECT_EQ(GetU16(f, TIFFTAG_COMPRESSION), compression ? COMPRESSION_CCITTFAX4 : COMPRESSION_NONE);
      // Ten bits round up to two bytes, and each row starts on a new byte.
      EXPECT_EQ(TIFFScanlineSize(f), 2);
      EXPECT_EQ(ReadScanlines(f), pages[page]);
    }
  }
}

// Checks the conversion of a single byte in both directions, for counts of none, a part, exactly
// eight and more than eight pixels.
TEST(TiffWriterBinary, PixelPackingAndUnpacking) {
  const bool in[10] = {true, false, true, true, false, false, true, false, true, true};
  struct Case {
    unsigned n;
    unsigned char packed;
  };
  // With 3 pixels, 101 fills the top bits and the rest is zero, giving 0xA0. With 10 only the
  // first eight fit, so the byte equals that for 8.
  for (const Case& c : {Case{0, 0x00}, Case{3, 0xA0}, Case{8, 0xB2}, Case{10, 0xB2}}) {
    SCOPED_TRACE(c.n);
    // Matches none of the expected bytes, so the case with n = 0 proves that out is cleared and
    // not merely left alone.
    unsigned char out = 0x5A;
    ozr::PixelPacking(in, out, c.n);
    EXPECT_EQ(out, c.packed);
    bool unpacked[10];
    std::fill(unpacked, unpacked + 10, true);
    ozr::PixelUnpacking(0xB2, unpacked, c.n);
    // Entries from 8 up to n must be set to false although in[8] and in[9] are true, as one byte
    // has no bits for them.
    for (unsigned i = 0; i < c.n; ++i) EXPECT_EQ(unpacked[i], i < 8 && in[i]) << i;
    // The array was filled with true, so an element at or beyond n that turned false would reveal
    // a write past the count.
    for (unsigned i = c.n; i < 10; ++i) EXPECT_TRUE(unpacked[i]) << "touched " << i;
  }
}

// ---------------------------------------------------------------------------
// Refusals. A writer that fails leaves no file behind.

struct RefusalCase {
  // Becomes part of the test's name, so it must be unique among the cases and contain only
  // letters, digits or underscores.
  const char* label;
  Header header;
  std::string message;  // exact, or a prefix when it ends in "..."
};

Header Make(ozr::Vector3d<size_t> size, ozr::ImgVoxelType type, ozr::Vector3d<float> offset = {0, 0, 0}) {
  Header h;
  h.size = size;
  h.type = type;
  h.offset = offset;
  return h;
}

// Takes the header by value, so it can wrap a call to Make inside the list of cases without
// changing anything of the caller's.
Header WithResolution(Header h, ozr::Vector3d<float> resolution) {
  h.resolution = resolution;
  return h;
}

const float kInf = std::numeric_limits<float>::infinity();

class TiffWriterRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(TiffWriterRefusal, SaveImageInfoThrowsAndNoFileRemains) {
  const RefusalCase& c = GetParam();
  TempDir dir;
  const std::string path = dir.file("a.tif");
  std::string got;
  {
    ozr::TIFFWriter w(path.c_str());
    EXPECT_FALSE(FileExists(path));  // the constructor opens nothing
    // Runs outside ThrownMessage: the setters have to accept bad values, and the refusal must come
    // from SaveImageInfo.
    Describe(w, c.header);
    got = ThrownMessage([&] { w.SaveImageInfo(); });
    // Looks at the whole folder, not just the path, while the writer still exists, so a temporary
    // file under another name would be found as well.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));  // refused before anything was made
  }
  const std::string& want = c.message;
  // For a message ending in three dots only the text before them is compared, which leaves the
  // rest of the wording free. The size check keeps the subtraction from wrapping around on shorter
  // strings.
  if (want.size() > 3 && want.compare(want.size() - 3, 3, "...") == 0)
    EXPECT_EQ(got.substr(0, want.size() - 3), want.substr(0, want.size() - 3)) << got;
  else
    EXPECT_EQ(got, want);
  // Checked again after the writer is destroyed, since its destructor must not create the file
  // either.
  EXPECT_FALSE(FileExists(path));
}

const char kIncompatible[] = "TIFF::SaveImageInfo: Incompatible output file type";

// 65536 slices is one more than the limit of 65535. The bad z values use three slices, because z
// is not stored for a single one. No voxels are allocated for any case, since each must fail at
// the header.
INSTANTIATE_TEST_SUITE_P(
    Headers, TiffWriterRefusal,
    ::testing::Values(
        RefusalCase{"double", Make({2, 2, 1}, ozr::DOUBLE), kIncompatible},
        RefusalCase{"unknown", Make({2, 2, 1}, ozr::UNKNOWN), kIncompatible},
        RefusalCase{"code4", Make({2, 2, 1}, ozr::ImgVoxelType(4)), kIncompatible},
        RefusalCase{"complex", Make({2, 2, 1}, ozr::COMPLEX_FLOAT), kIncompatible},
        RefusalCase{"vector", Make({2, 2, 1}, ozr::VECTOR3D_DOUBLE), kIncompatible},
        RefusalCase{"toomanyslices", Make({1, 1, 65536}, ozr::GRAY8), "TIFF: more than 65535 slices..."},
        RefusalCase{"negativex", Make({2, 2, 1}, ozr::GRAY8, {-1, 0, 0}), "TIFF: the offset (-1,0,0)..."},
        RefusalCase{"negativez", Make({2, 2, 3}, ozr::GRAY16, {0, 0, -0.5f}), "TIFF: the offset (0,0,-0.5)..."},
        // Beyond an unsigned 32-bit rational libtiff would store 0 silently.
        RefusalCase{"hugex", Make({2, 2, 1}, ozr::GRAY8, {1e10f, 0, 0}), "TIFF: the offset (1e+10,0,0)..."},
        RefusalCase{"infinitez", Make({2, 2, 3}, ozr::GRAY8, {0, 0, kInf}), "TIFF: the offset (0,0,inf)..."},
        RefusalCase{"negativezres", WithResolution(Make({2, 2, 3}, ozr::GRAY8), {1, 1, -2}),
                    "TIFF: the resolution (1,1,-2)..."},
        RefusalCase{"infinitexres", WithResolution(Make({2, 2, 1}, ozr::GRAY8), {kInf, 1, 1}),
                    "TIFF: the resolution (inf,1,1)..."},
        // 1e6 pixels per micron is 1e10 per centimetre.
        RefusalCase{"hugeyres", WithResolution(Make({2, 2, 1}, ozr::FLOAT), {1, 1e6f, 1}),
                    "TIFF: the resolution (1,1e+06,1)..."},
        RefusalCase{"empty", Make({0, 2, 1}, ozr::GRAY8), "TIFF: an empty image..."}),
    [](const ::testing::TestParamInfo<RefusalCase>& i) { return std::string(i.param.label); });

// ZPosition and ZResolution are not written for a single slice, so their
// values do not matter.
TEST(TiffWriterRefusal, NegativeZOfASingleSliceIsNotStored) {
  TempDir dir;
  const std::string path = dir.file("a.tif");
  // The same kind of negative z values are refused for three slices in the cases above; here Save
  // must succeed.
  Save(path, WithResolution(Make({2, 1, 1}, ozr::GRAY8, {0, 0, -3}), {1, 1, -2}),
       std::vector<unsigned char>{1, 2});
  TiffFile f(path, "r");
  EXPECT_FALSE(GetFloat(f, 65000).has_value());
  EXPECT_FALSE(GetFloat(f, 65001).has_value());
  EXPECT_EQ(GetFloat(f, TIFFTAG_XRESOLUTION), 10000.0f);
}

TEST(TiffWriterRefusal, ComplexDataIsRefused) {
  TempDir dir;
  const std::string path = dir.file("a.tif");
  ozr::TIFFWriter w(path.c_str());
  Describe(w, Make({2, 1, 1}, ozr::GRAY8));
  // The header itself is valid and must be accepted, so the refusal can only come from the type of
  // the data.
  w.SaveImageInfo();
  std::complex<float> cf[2];
  std::complex<double> cd[2];
  const char* want = "vizoza: TIFF format does not support handling complex data";
  EXPECT_EQ(ThrownMessage([&] { w.SaveImageData(cf); }), want);
  // Uses the same writer again: a refused call must not alter the answer to the next one.
  EXPECT_EQ(ThrownMessage([&] { w.SaveImageData(cd); }), want);
}

// The flat array must be of the header's voxel type, or libtiff would read
// past its end; and the page must be described first.
TEST(TiffWriterRefusal, DataOfAnotherTypeOrWithoutHeaderIsRefused) {
  TempDir dir;
  const std::string path = dir.file("a.tif");
  const std::vector<unsigned char> bytes(4, 0);
  {
    ozr::TIFFWriter w(path.c_str());
    // The header promises 4 voxels of 6 bytes, 24 in all, while the array has 4 bytes.
    Describe(w, Make({2, 2, 1}, ozr::RGB16));
    w.SaveImageInfo();
    const std::string msg = ThrownMessage([&] { w.SaveImageData(bytes.data()); });
    // rfind with position 0 tests for a prefix, so only the start of the message is fixed.
    EXPECT_EQ(msg.rfind("TIFF: ", 0), 0u) << msg;
  }
  EXPECT_FALSE(FileExists(path));
  {
    ozr::TIFFWriter w(path.c_str());
    Describe(w, Make({2, 2, 1}, ozr::GRAY8));
    // Any message will do, but it must come from an IOException, because ThrownMessage records a
    // failure for other library exceptions.
    EXPECT_NE(ThrownMessage([&] { w.SaveImageData(bytes.data()); }), ozr_test::kNothingThrown);
  }
  EXPECT_FALSE(FileExists(path));
}

TEST(TiffWriterFailure, MissingFolderCannotBeCreated) {
  TempDir dir;
  const std::string path = dir.file("no/such/folder/a.tif");
  ozr::TIFFWriter w(path.c_str());
  Describe(w, Make({2, 2, 1}, ozr::GRAY8));
  // The message names the requested path in full, and the missing folders are not created on the
  // way.
  EXPECT_EQ(ThrownMessage([&] { w.SaveImageInfo(); }), "TIFF: Unable to create " + path + ".");
}

// A file size limit stands in for a full disk: the failing write must end
// in an IOException, never in success, and the partial file goes away.
void WriteUnderSizeLimit(const std::string& path) {
  // By default this signal ends the process when a write crosses the limit. Ignored, the write
  // fails with an error that the writer can report.
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit;
  // Lowering the hard limit too cannot be undone without privileges, so this function must run
  // only in the child process of a death test.
  limit.rlim_cur = limit.rlim_max = 64 * 1024;
  setrlimit(RLIMIT_FSIZE, &limit);
  // 256 * 256 * 4 voxels of 2 bytes are 512 KiB, eight times the limit.
  std::vector<unsigned short> voxels(256 * 256 * 4, 1234);
  std::string msg;
  {
    ozr::TIFFWriter w(path.c_str());
    Header h = Make({256, 256, 4}, ozr::GRAY16);
    // The voxels are all alike and would compress very well, perhaps to less than the limit, and
    // then no write would fail.
    h.compression = false;
    Describe(w, h);
    // Not wrapped in ThrownMessage: the header must still succeed under the limit, so that the
    // failure belongs to the data.
    w.SaveImageInfo();
    msg = ThrownMessage([&] { w.SaveImageData(voxels.data()); });
  }
  // Nothing is left: neither the file nor its temporary.
  const bool ok = msg.rfind("TIFF: cannot write ", 0) == 0 && !FileExists(path) &&
                  std::filesystem::is_empty(std::filesystem::path(path).parent_path());
  // Shows the message when the test fails; the death test matches an empty pattern, so only the
  // exit status decides.
  std::fprintf(stderr, "[%s]\n", msg.c_str());
  std::exit(ok ? 0 : 1);
}

TEST(TiffWriterFailure, FailedWriteThrowsAndRemovesTheFile) {
  // One worker writes row by row; several append strips they encoded.
  for (const char* workers : {"1", "4"}) {
    // Set before the child process starts, so that it inherits the number of workers.
    setenv("VIZOZA_THREADS", workers, 1);
    TempDir dir;
    EXPECT_EXIT(WriteUnderSizeLimit(dir.file("a.tif")), ::testing::ExitedWithCode(0), "") << workers;
  }
  // Later tests in this process must not inherit the last value.
  unsetenv("VIZOZA_THREADS");
}

// Several gigabytes: run with OZR_TIFF_LARGE_TESTS=1.
TEST(TiffWriterLarge, VolumeBeyondFourGigabytesIsBigTIFF) {
  if (!std::getenv("OZR_TIFF_LARGE_TESTS")) GTEST_SKIP() << "set OZR_TIFF_LARGE_TESTS=1 to run";
  TempDir dir;
  const std::string path = dir.file("big.tif");
  // 32768 * 32768 * 4 is exactly 2 to the power of 32 bytes, so the pixels alone use up the 32-bit
  // offsets of a classic TIFF before any tag is added.
  const size_t w = 32768, h = 32768, d = 4;  // 4 GiB of GRAY8
  std::vector<unsigned char> voxels(w * h * d);
  for (size_t z = 0; z < d; ++z) voxels[z * w * h + 12345] = uint8_t(z + 1);
  Header hd = Make({w, h, d}, ozr::GRAY8);
  // Nearly all voxels are zero, so compression would bring the file far below the size this test
  // needs.
  hd.compression = false;
  Save(path, hd, voxels);
  // Move assignment from an empty vector gives the 4 GiB back at once, whereas clear() would keep
  // the capacity.
  voxels = std::vector<unsigned char>();
  TiffFile f(path, "r");
  EXPECT_TRUE(TIFFIsBigTIFF(f));
  EXPECT_EQ(TIFFNumberOfDirectories(f), d);
  ozr::TIFFReader r(path.c_str(), nullptr);
  // Only the header is read back, which needs no second buffer of 4 GiB.
  r.LoadImageInfo();
  EXPECT_EQ(r.GetDim(), ozr::Vector3d<size_t>(w, h, d));
}

}  // namespace
