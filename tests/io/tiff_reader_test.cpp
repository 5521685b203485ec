// TIFFReader against fixture files written through libtiff directly.
#include <gtest/gtest.h>

#include <algorithm>
#include <complex>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <zlib.h>

#include "io/imgTIFF.h"
#include "tests/support/exceptions.h"
#include "tests/support/tempdir.h"
#include "tests/support/tiff_fixtures.h"

namespace {

using ozr_test::Bytes;
using ozr_test::ThrownMessage;
using ozr_test::Pages;
using ozr_test::TempDir;
using ozr_test::TiffPage;
using ozr_test::WriteTiff;
// A region: three signed offsets x, y, z, then three unsigned sizes. VoxelVOI(2, 3, 1, 4, 5, 2)
// covers x 2 to 5, y 3 to 7 and z 1 to 2. Offsets can be negative, which the bad-region cases use.
typedef ozr::VOI<ozr::T_pair<int, unsigned long> > VoxelVOI;
typedef ozr::RGB_generic<unsigned char> RGB8;
typedef ozr::RGB_generic<unsigned short> RGB16;

// Construction and the header, in the order the volume uses them.
std::unique_ptr<ozr::TIFFReader> OpenInfo(const std::string& path, const VoxelVOI* voi = nullptr) {
  // With a null region the whole file is read. Tests that pass one keep it in a local declared
  // before the reader, so it outlives the reader.
  auto reader = std::make_unique<ozr::TIFFReader>(path.c_str(), voi);
  reader->ChooseChannel(-1);
  reader->LoadImageInfo();
  reader->ChooseChannel(-1);
  return reader;
}

// Neither 0 nor 1, so LoadBinary can tell a bool the reader never wrote from a real one.
const unsigned char kPoison = 0xA5;

// Loads `count` voxels into a poisoned buffer one voxel longer than asked;
// the extra voxel must stay untouched, and so must every byte on failure.
template <typename T>
struct Loaded {
  // Held as bytes, not as T, so the tests can look at voxels that were never written; a bool
  // holding 0xA5 could not be read as a bool.
  std::vector<unsigned char> raw;
  // Voxels asked for, without the guard voxel at the end of raw.
  size_t count;

  // For 40 unsigned shorts this makes 82 bytes, of which the last two are the guard.
  explicit Loaded(size_t n) : raw((n + 1) * sizeof(T), kPoison), count(n) {}
  T* data() { return reinterpret_cast<T*>(raw.data()); }
  // Checks the guard voxel byte by byte, starting right after the last voxel asked for.
  bool TailUntouched() const {
    for (size_t i = count * sizeof(T); i < raw.size(); ++i)
      if (raw[i] != kPoison) return false;
    return true;
  }
  // For loads that must fail: even a partly filled buffer counts as a broken promise.
  bool AllUntouched() const {
    for (unsigned char b : raw)
      if (b != kPoison) return false;
    return true;
  }
  // Copies the voxels out without the guard, as raw memory, so T must be trivially copyable. It
  // can't be used with bool, because std::vector<bool> has no data() pointer; that is why
  // LoadBinary walks raw itself. The test on count keeps memcpy away from the pointer of an empty
  // vector.
  std::vector<T> Values() const {
    std::vector<T> out(count);
    if (count) std::memcpy(static_cast<void*>(out.data()), raw.data(), count * sizeof(T));
    return out;
  }
};

// The count must match the region the reader was opened with, or the whole file if there is none.
// The tail check doesn't stop the test, so the values are still returned and compared.
template <typename T>
std::vector<T> Load(ozr::TIFFReader& reader, size_t count) {
  Loaded<T> buf(count);
  reader.LoadImageData(buf.data());
  EXPECT_TRUE(buf.TailUntouched()) << "wrote past the region";
  return buf.Values();
}

// bool voxels are checked as bytes first: a byte that is not 0 or 1 was
// never written.
std::vector<int> LoadBinary(ozr::TIFFReader& reader, size_t count) {
  // Reads the bytes behind the bools and returns them as ints: an unwritten voxel shows up as 165,
  // both in the check here and in the caller's comparison.
  Loaded<bool> buf(count);
  reader.LoadImageData(buf.data());
  EXPECT_TRUE(buf.TailUntouched()) << "wrote past the region";
  std::vector<int> out;
  for (size_t i = 0; i < count; ++i) {
    EXPECT_LE(buf.raw[i], 1) << "voxel " << i << " not written";
    out.push_back(buf.raw[i]);
  }
  return out;
}

// The base page of nearly every test: one sample per pixel, with the remaining fields left at the
// TiffPage defaults. Tests then change just the fields they are about. Tests that look only at the
// header leave the data empty.
TiffPage Gray8(uint32_t w, uint32_t h, std::vector<uint8_t> data = {}) {
  TiffPage p;
  p.width = w;
  p.height = h;
  p.data = std::move(data);
  return p;
}

// A palette whose three channels differ, so a swapped channel shows.
std::vector<uint16_t> TestColormap(uint16_t bits) {
  // A TIFF colour map is three tables in a row, not triples: n reds, n greens, then n blues. For 8
  // bits n is 256, so entry i is at i, 256 + i and 512 + i.
  const size_t n = size_t(1) << bits;
  std::vector<uint16_t> map(3 * n);
  for (size_t i = 0; i < n; ++i) {
    // For 8 bits this spans the full 16-bit range, 255 giving 65535. With larger indices the
    // products wrap in the cast, which does no harm, as the 16-bit map serves only a rejected
    // header.
    map[i] = static_cast<uint16_t>(i * 257);
    map[n + i] = static_cast<uint16_t>(65535 - i * 100);
    map[2 * n + i] = static_cast<uint16_t>(i * 3 + 7);
  }
  return map;
}

// ---------------------------------------------------------------------------
// The voxel type follows the whole sample layout.

struct LayoutCase {
  const char* label;
  uint16_t bits, samples;
  // Empty means that the tag is not written at all, which is not the same as writing its default.
  // The same holds for sample_format.
  std::optional<uint16_t> photometric;
  std::optional<uint16_t> sample_format;
  ozr::ImgVoxelType type;
  // Bits per pixel as stored in the file: bits times samples, so 3 samples of 16 bits give 48. A
  // palette page stays at 8 although its voxels come out as RGB16.
  int bits_per_pixel;
  // True for min-is-white files, whose voxels are inverted when they are loaded.
  bool inverted;
};

class TiffReaderLayout : public ::testing::TestWithParam<LayoutCase> {};

// Opens a 5 x 2 page with the layout of the case and checks what the header turns into. No voxel
// is loaded, so the page needs no data.
TEST_P(TiffReaderLayout, GivesVoxelTypeAndFlags) {
  const LayoutCase& c = GetParam();
  TempDir dir;
  TiffPage p = Gray8(5, 2);
  p.bits = c.bits;
  p.samples = c.samples;
  p.photometric = c.photometric;
  p.sample_format = c.sample_format;
  // An empty optional is not equal to the constant, so the case without a photometric tag gets no
  // colour map.
  if (c.photometric == PHOTOMETRIC_PALETTE) p.colormap = TestColormap(c.bits);
  WriteTiff(dir.file("a.tif"), {p});
  auto reader = OpenInfo(dir.file("a.tif"));
  EXPECT_EQ(reader->GetVoxelType(), c.type);
  EXPECT_EQ(reader->header.bits_per_pixel, c.bits_per_pixel);
  EXPECT_EQ(reader->header.inverted, c.inverted);
  EXPECT_EQ(reader->GetDim(), ozr::Vector3d<size_t>(5, 2, 1));
  EXPECT_TRUE(reader->header.top_down);
  EXPECT_TRUE(reader->header.left_right);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, TiffReaderLayout,
    ::testing::Values(
        LayoutCase{"binary", 1, 1, PHOTOMETRIC_MINISBLACK, std::nullopt, ozr::BINARY, 1, false},
        LayoutCase{"gray8", 8, 1, PHOTOMETRIC_MINISBLACK, std::nullopt, ozr::GRAY8, 8, false},
        LayoutCase{"gray16", 16, 1, PHOTOMETRIC_MINISBLACK, SAMPLEFORMAT_UINT, ozr::GRAY16, 16, false},
        LayoutCase{"rgb", 8, 3, PHOTOMETRIC_RGB, std::nullopt, ozr::RGB, 24, false},
        LayoutCase{"rgb16", 16, 3, PHOTOMETRIC_RGB, std::nullopt, ozr::RGB16, 48, false},
        LayoutCase{"float", 32, 1, PHOTOMETRIC_MINISBLACK, SAMPLEFORMAT_IEEEFP, ozr::FLOAT, 32, false},
        LayoutCase{"palette", 8, 1, PHOTOMETRIC_PALETTE, std::nullopt, ozr::RGB16, 8, false},
        LayoutCase{"miniswhite", 8, 1, PHOTOMETRIC_MINISWHITE, std::nullopt, ozr::GRAY8, 8, true},
        LayoutCase{"miniswhite1", 1, 1, PHOTOMETRIC_MINISWHITE, std::nullopt, ozr::BINARY, 1, true},
        // PhotometricInterpretation left out: one sample is taken as grey.
        LayoutCase{"nophotometric", 8, 1, std::nullopt, std::nullopt, ozr::GRAY8, 8, false}),
    [](const ::testing::TestParamInfo<LayoutCase>& i) { return std::string(i.param.label); });

// ---------------------------------------------------------------------------
// Rejected headers, each with its message; the first broken rule reports.

struct RejectCase {
  const char* label;
  TiffPage page;
  // The prefix form is for messages that go on after the part the test cares about.
  std::string message;  // exact, or a prefix when it ends in "..."
};

// Takes the page by value, so the page passed in stays as it was and can serve for further cases.
// The edit is a plain function pointer: a lambda given here can't capture anything.
TiffPage With(TiffPage p, void (*edit)(TiffPage&)) {
  edit(p);
  return p;
}

// Shared by the cases whose bits, samples, format and interpretation match none of the supported
// layouts, though each value may be fine in another combination.
const char kColorType[] = "OZR::TIFFReader: unsupported color type.";

class TiffReaderReject : public ::testing::TestWithParam<RejectCase> {};

// The reader is built outside the checked call, so the message can come only from LoadImageInfo
// and not from opening the file.
TEST_P(TiffReaderReject, LoadImageInfoThrows) {
  const RejectCase& c = GetParam();
  TempDir dir;
  WriteTiff(dir.file("a.tif"), {c.page});
  ozr::TIFFReader reader(dir.file("a.tif").c_str(), nullptr);
  const std::string got = ThrownMessage([&] { reader.LoadImageInfo(); });
  const std::string& want = c.message;
  // Cuts the three dots off and compares that many leading characters of the message. The size
  // test keeps the subtraction from wrapping below zero for very short texts. The whole message is
  // printed on a mismatch, as the comparison shows only its start.
  if (want.size() > 3 && want.compare(want.size() - 3, 3, "...") == 0)
    EXPECT_EQ(got.substr(0, want.size() - 3), want.substr(0, want.size() - 3)) << got;
  else
    EXPECT_EQ(got, want);
}

INSTANTIATE_TEST_SUITE_P(
    Headers, TiffReaderReject,
    ::testing::Values(
        RejectCase{"planar2", With(Gray8(4, 3), [](TiffPage& p) {
                     p.samples = 3; p.photometric = PHOTOMETRIC_RGB; p.planar = PLANARCONFIG_SEPARATE;
                   }),
                   "TIFF: unsupported organization of colors."},
        // The organisation is judged before the photometric interpretation.
        RejectCase{"planar2cmyk", With(Gray8(4, 3), [](TiffPage& p) {
                     p.samples = 4; p.photometric = PHOTOMETRIC_SEPARATED; p.planar = PLANARCONFIG_SEPARATE;
                   }),
                   "TIFF: unsupported organization of colors."},
        RejectCase{"orientation5", With(Gray8(4, 3), [](TiffPage& p) { p.orientation = 5; }),
                   "TIFFReader: unsupported orientation of image,size.y and size.x are exchanged."},
        RejectCase{"cmyk", With(Gray8(4, 3), [](TiffPage& p) {
                     p.samples = 4; p.photometric = PHOTOMETRIC_SEPARATED;
                   }),
                   "OZR::TIFFReader: transparent images not supported."},
        RejectCase{"signed", With(Gray8(4, 3), [](TiffPage& p) {
                     // The depth of 16 bits is supported by itself, so the signed format is what
                     // gets refused, with its own message and not the colour type one.
                     p.bits = 16; p.sample_format = SAMPLEFORMAT_INT;
                   }),
                   "OZR::TIFFReader: unsupported sample format."},
        RejectCase{"rgba", With(Gray8(4, 3), [](TiffPage& p) {
                     p.samples = 4; p.photometric = PHOTOMETRIC_RGB; p.extra_samples = {EXTRASAMPLE_ASSOCALPHA};
                   }),
                   kColorType},
        RejectCase{"uint32", With(Gray8(4, 3), [](TiffPage& p) { p.bits = 32; }), kColorType},
        RejectCase{"float8", With(Gray8(4, 3), [](TiffPage& p) { p.sample_format = SAMPLEFORMAT_IEEEFP; }),
                   kColorType},
        RejectCase{"grayalpha", With(Gray8(4, 3), [](TiffPage& p) {
                     p.samples = 2; p.extra_samples = {EXTRASAMPLE_UNASSALPHA};
                   }),
                   kColorType},
        RejectCase{"rgb1sample", With(Gray8(4, 3), [](TiffPage& p) { p.photometric = PHOTOMETRIC_RGB; }),
                   kColorType},
        RejectCase{"gray12", With(Gray8(4, 3), [](TiffPage& p) { p.bits = 12; }), kColorType},
        RejectCase{"palette4", With(Gray8(4, 3), [](TiffPage& p) {
                     // The colour map is there and has the right length, 3 x 16 entries, which
                     // leaves the depth as the reason for the refusal. The 8-bit palette is
                     // accepted in the layout cases above.
                     p.bits = 4; p.photometric = PHOTOMETRIC_PALETTE; p.colormap = TestColormap(4);
                   }),
                   kColorType},
        RejectCase{"palette16", With(Gray8(4, 3), [](TiffPage& p) {
                     p.bits = 16; p.photometric = PHOTOMETRIC_PALETTE; p.colormap = TestColormap(16);
                   }),
                   kColorType},
        RejectCase{"tiled", With(Gray8(40, 40), [](TiffPage& p) { p.tile = 16; }),
                   "TIFF: tiled images are not supported..."}),
    [](const ::testing::TestParamInfo<RejectCase>& i) { return std::string(i.param.label); });

// WebP pages are refused whichever page holds them, before any voxel.
TEST(TiffReaderReject, WebPOnAnyPage) {
  // Without the codec the fixture could not be written, so the test is skipped, not failed.
  if (!TIFFIsCODECConfigured(COMPRESSION_WEBP)) GTEST_SKIP() << "this libtiff has no WebP codec";
  // Three 8-bit samples, because libtiff's WebP codec takes only 8-bit pages of three or four
  // samples.
  const TiffPage plain = With(Gray8(8, 4), [](TiffPage& p) { p.samples = 3; p.photometric = PHOTOMETRIC_RGB; });
  const TiffPage webp = With(plain, [](TiffPage& p) { p.compression = COMPRESSION_WEBP; });
  // The second file starts with a plain page and has WebP on page 1, so looking at the first page
  // alone would miss it. The pages differ in compression only, and the WebP message must come, not
  // the one about unlike pages.
  for (const std::vector<TiffPage>& pages : {std::vector<TiffPage>{webp}, std::vector<TiffPage>{plain, webp}}) {
    TempDir dir;
    const std::string path = dir.file("a.tif");
    WriteTiff(path, pages);
    ozr::TIFFReader reader(path.c_str(), nullptr);
    EXPECT_EQ(ThrownMessage([&] { reader.LoadImageInfo(); }),
              "TIFF: WebP-compressed pages are not supported ('" + path + "').");
  }
}

// ---------------------------------------------------------------------------
// Pages

TEST(TiffReaderPages, AlikePagesMakeTheDepth) {
  TempDir dir;
  // One page in the file becomes one slice in z, so ten pages of 4 x 3 give a depth of 10.
  WriteTiff(dir.file("a.tif"), Pages(Gray8(4, 3), 10));
  auto reader = OpenInfo(dir.file("a.tif"));
  EXPECT_EQ(reader->GetDim(), ozr::Vector3d<size_t>(4, 3, 10));
}

// A SampleFormat written as its default is the same as none.
TEST(TiffReaderPages, DefaultSampleFormatWrittenOrNotIsAlike) {
  TempDir dir;
  std::vector<TiffPage> pages = Pages(Gray8(4, 3), 3);
  // Only the middle page carries the tag. The comparison has to work on the value in effect, as
  // comparing the presence of tags would refuse this file.
  pages[1].sample_format = SAMPLEFORMAT_UINT;
  WriteTiff(dir.file("a.tif"), pages);
  auto reader = OpenInfo(dir.file("a.tif"));
  EXPECT_EQ(reader->GetDim(), ozr::Vector3d<size_t>(4, 3, 3));
}

// A float volume with a page of 32-bit unsigned integers: same bits, other
// values.
TEST(TiffReaderPages, UnsignedPageInAFloatVolumeThrows) {
  TempDir dir;
  TiffPage f = Gray8(4, 3);
  f.bits = 32;
  f.sample_format = SAMPLEFORMAT_IEEEFP;
  // 4 x 3 voxels of 4 bytes each. Both pages share these bytes, and only the sample format of page
  // 1 is changed below.
  f.data.assign(4 * 3 * 4, 0);
  std::vector<TiffPage> pages = Pages(f, 2);
  pages[1].sample_format = SAMPLEFORMAT_UINT;
  WriteTiff(dir.file("a.tif"), pages);
  ozr::TIFFReader reader(dir.file("a.tif").c_str(), nullptr);
  EXPECT_EQ(ThrownMessage([&] { reader.LoadImageInfo(); }),
            "TIFF: 3D image doesn't have same header information in each page.");
}

struct PageDiffCase {
  const char* label;
  // Changes the field named by the label, so that each case tests the comparison of one field.
  void (*edit)(TiffPage&);
};

class TiffReaderPageDiff : public ::testing::TestWithParam<PageDiffCase> {};

// Page 7 of 0 to 9 is neither the first nor the last, so a check of the ends of the file alone
// would let it through.
TEST_P(TiffReaderPageDiff, DifferentPageSevenThrows) {
  TempDir dir;
  std::vector<TiffPage> pages = Pages(Gray8(4, 3), 10);
  GetParam().edit(pages[7]);
  WriteTiff(dir.file("a.tif"), pages);
  ozr::TIFFReader reader(dir.file("a.tif").c_str(), nullptr);
  EXPECT_EQ(ThrownMessage([&] { reader.LoadImageInfo(); }),
            "TIFF: 3D image doesn't have same header information in each page.");
}

// Several of these pages would be accepted if all pages were like them, for example 16 bits or a
// top-right orientation. What is refused is the difference from the first page.
INSTANTIATE_TEST_SUITE_P(
    Fields, TiffReaderPageDiff,
    ::testing::Values(PageDiffCase{"width", [](TiffPage& p) { p.width = 5; }},
                      PageDiffCase{"length", [](TiffPage& p) { p.height = 2; }},
                      PageDiffCase{"bits", [](TiffPage& p) { p.bits = 16; }},
                      PageDiffCase{"photometric", [](TiffPage& p) { p.photometric = PHOTOMETRIC_MINISWHITE; }},
                      PageDiffCase{"planar", [](TiffPage& p) { p.planar = PLANARCONFIG_SEPARATE; }},
                      PageDiffCase{"samples", [](TiffPage& p) {
                                     // The interpretation is set to grey explicitly, so this stays
                                     // a case about the sample count and doesn't turn into an RGB
                                     // page.
                                     p.samples = 3; p.photometric = PHOTOMETRIC_MINISBLACK;
                                   }},
                      PageDiffCase{"orientation", [](TiffPage& p) { p.orientation = ORIENTATION_TOPRIGHT; }},
                      // Signed samples would read as large unsigned values.
                      PageDiffCase{"sample_format_signed", [](TiffPage& p) { p.sample_format = SAMPLEFORMAT_INT; }},
                      PageDiffCase{"sample_format_float", [](TiffPage& p) { p.sample_format = SAMPLEFORMAT_IEEEFP; }}),
    [](const ::testing::TestParamInfo<PageDiffCase>& i) { return std::string(i.param.label); });

// ---------------------------------------------------------------------------
// Resolution and positions

struct ResolutionCase {
  const char* label;
  size_t pages;
  // Values of the resolution tags as stored in the file, in pixels per unit; an empty one is not
  // written.
  std::optional<float> xres, yres, zres;
  std::optional<uint16_t> unit;
  // Whether the reader gives a resolution at all. If false, x, y and z below are not looked at.
  bool defined;
  float x, y, z;
};

class TiffReaderResolution : public ::testing::TestWithParam<ResolutionCase> {};

TEST_P(TiffReaderResolution, ConvertsToPixelsPerMicron) {
  const ResolutionCase& c = GetParam();
  TempDir dir;
  TiffPage p = Gray8(4, 3);
  p.xres = c.xres;
  p.yres = c.yres;
  p.zres = c.zres;
  p.res_unit = c.unit;
  WriteTiff(dir.file("a.tif"), Pages(p, c.pages));
  auto reader = OpenInfo(dir.file("a.tif"));
  // A null pointer is how the reader says that the resolution is unknown.
  const ozr::Vector3d<float>* r = reader->GetResolution();
  // Fatal on a mismatch, since the lines below would otherwise read through a null pointer. The
  // return after it ends the cases where null is the right answer.
  ASSERT_EQ(r != nullptr, c.defined);
  if (!r) return;
  EXPECT_FLOAT_EQ(r->x, c.x);
  EXPECT_FLOAT_EQ(r->y, c.y);
  EXPECT_FLOAT_EQ(r->z, c.z);
}

// An inch is 25400 microns and a centimetre 10000, so 20000 per centimetre gives 2 and 5000 gives
// 0.5. Without a unit the numbers are kept as they are, and a missing unit tag counts as no unit,
// not as inches. A single page gets z = 1 whatever its z tag says, while a stack without a z tag
// has no resolution at all, even if x and y are known.
INSTANTIATE_TEST_SUITE_P(
    Units, TiffReaderResolution,
    ::testing::Values(
        ResolutionCase{"inch", 1, 300.f, 150.f, std::nullopt, RESUNIT_INCH, true, 300.f / 25400, 150.f / 25400, 1},
        ResolutionCase{"centimetre", 1, 300.f, 300.f, std::nullopt, RESUNIT_CENTIMETER, true, 0.03f, 0.03f, 1},
        ResolutionCase{"nounittag", 1, 300.f, 300.f, std::nullopt, std::nullopt, true, 300, 300, 1},
        ResolutionCase{"unitnone", 1, 2.f, 4.f, std::nullopt, RESUNIT_NONE, true, 2, 4, 1},
        ResolutionCase{"noyres", 1, 300.f, std::nullopt, std::nullopt, RESUNIT_INCH, false, 0, 0, 0},
        ResolutionCase{"singlepageignoresz", 1, 300.f, 300.f, 77.f, RESUNIT_CENTIMETER, true, 0.03f, 0.03f, 1},
        ResolutionCase{"stack", 3, 20000.f, 20000.f, 5000.f, RESUNIT_CENTIMETER, true, 2, 2, 0.5f},
        ResolutionCase{"stackwithoutz", 3, 20000.f, 20000.f, std::nullopt, RESUNIT_CENTIMETER, false, 0, 0, 0}),
    [](const ::testing::TestParamInfo<ResolutionCase>& i) { return std::string(i.param.label); });

TEST(TiffReaderPositions, OffsetFromThePositionTags) {
  TempDir dir;
  TiffPage p = Gray8(4, 3);
  // All three values are exact in binary, so the offsets can be compared with plain equality. A
  // file without position tags gives zeros.
  p.xpos = 1.5f;
  p.ypos = 2.25f;
  p.zpos = 7.75f;
  WriteTiff(dir.file("with.tif"), Pages(p, 2));
  WriteTiff(dir.file("without.tif"), {Gray8(4, 3)});
  EXPECT_EQ(OpenInfo(dir.file("with.tif"))->GetOffset(), ozr::Vector3d<float>(1.5f, 2.25f, 7.75f));
  EXPECT_EQ(OpenInfo(dir.file("without.tif"))->GetOffset(), ozr::Vector3d<float>(0, 0, 0));
}

// ---------------------------------------------------------------------------
// Voxel data of each directly copied type, over several pages.

template <typename T>
struct Direct;
// Layout turns a Gray8 page into one of this type, and Value gives the voxel at a running index
// over all pages. The general template is only declared, so a type added to DirectTypes without
// its own version doesn't compile.
template <>
struct Direct<unsigned char> {
  static void Layout(TiffPage&) {}
  // Wraps at 256, but since 7 is odd no value comes back within 256 voxels. The test uses 60, so a
  // shifted or swapped voxel shows.
  static unsigned char Value(size_t i) { return static_cast<unsigned char>(i * 7 + 1); }
};
template <>
struct Direct<unsigned short> {
  static void Layout(TiffPage& p) { p.bits = 16; }
  // Reaches 59 * 1031 + 5 = 60834 at the last voxel, so both bytes of a sample matter and no value
  // wraps.
  static unsigned short Value(size_t i) { return static_cast<unsigned short>(i * 1031 + 5); }
};
template <>
struct Direct<float> {
  static void Layout(TiffPage& p) { p.bits = 32; p.sample_format = SAMPLEFORMAT_IEEEFP; }
  // Steps of 1/8 are exact in a float, which allows plain equality. The values run from -2.5
  // through 0 to 4.875, so the sign is covered too.
  static float Value(size_t i) { return -2.5f + 0.125f * float(i); }
};
template <>
struct Direct<RGB8> {
  static void Layout(TiffPage& p) { p.samples = 3; p.photometric = PHOTOMETRIC_RGB; }
  // Over the 60 voxels the channels run through 0 to 59, 100 to 159 and 250 down to 191. The
  // ranges don't overlap, so a swapped channel can't pass for another voxel.
  static RGB8 Value(size_t i) { return RGB8(uint8_t(i), uint8_t(100 + i), uint8_t(250 - i)); }
};
template <>
struct Direct<RGB16> {
  static void Layout(TiffPage& p) { p.bits = 16; p.samples = 3; p.photometric = PHOTOMETRIC_RGB; }
  static RGB16 Value(size_t i) { return RGB16(uint16_t(i * 300), uint16_t(65535 - i), uint16_t(i + 7)); }
};

template <typename T>
class TiffReaderData : public ::testing::Test {};
typedef ::testing::Types<unsigned char, unsigned short, float, RGB8, RGB16> DirectTypes;
TYPED_TEST_SUITE(TiffReaderData, DirectTypes);

TYPED_TEST(TiffReaderData, PagesArriveInOrder) {
  typedef TypeParam T;
  const size_t w = 5, h = 3, d = 4;
  // LZW sends the rows through a decoder, while uncompressed rows are plain copies; both must give
  // the same voxels.
  for (uint16_t compression : {uint16_t(COMPRESSION_NONE), uint16_t(COMPRESSION_LZW)}) {
    SCOPED_TRACE(compression);
    TempDir dir;
    std::vector<T> all;
    std::vector<TiffPage> pages;
    for (size_t z = 0; z < d; ++z) {
      std::vector<T> slice;
      // The index runs on from page to page, so page 1 starts with Value(15). Pages that arrive in
      // the wrong order or twice differ from what is expected.
      for (size_t i = 0; i < w * h; ++i) slice.push_back(Direct<T>::Value(z * w * h + i));
      all.insert(all.end(), slice.begin(), slice.end());
      TiffPage p = Gray8(w, h, Bytes(slice));
      p.compression = compression;
      Direct<T>::Layout(p);
      pages.push_back(p);
    }
    WriteTiff(dir.file("a.tif"), pages);
    auto reader = OpenInfo(dir.file("a.tif"));
    EXPECT_EQ(Load<T>(*reader, all.size()), all);
  }
}

TEST(TiffReaderData, BigTIFFIsRead) {
  TempDir dir;
  // The last argument asks for a BigTIFF file, which has 64-bit offsets and a different header
  // from the classic format.
  WriteTiff(dir.file("big.tif"), {Gray8(3, 2, {1, 2, 3, 4, 5, 6})}, true);
  auto reader = OpenInfo(dir.file("big.tif"));
  EXPECT_EQ(Load<unsigned char>(*reader, 6), (std::vector<unsigned char>{1, 2, 3, 4, 5, 6}));
}

// Stored rows (1 2 3), (4 5 6) under each orientation.
struct OrientationCase {
  uint16_t orientation;
  std::vector<unsigned char> expected;
};

class TiffReaderOrientation : public ::testing::TestWithParam<OrientationCase> {};

// Two pages with the same content: the flip has to happen within each slice and must not reverse
// the order of the slices.
TEST_P(TiffReaderOrientation, SlicesComeOutTopLeft) {
  TempDir dir;
  TiffPage p = Gray8(3, 2, {1, 2, 3, 4, 5, 6});
  p.orientation = GetParam().orientation;
  WriteTiff(dir.file("a.tif"), Pages(p, 2));
  auto reader = OpenInfo(dir.file("a.tif"));
  std::vector<unsigned char> both = GetParam().expected;
  both.insert(both.end(), GetParam().expected.begin(), GetParam().expected.end());
  EXPECT_EQ(Load<unsigned char>(*reader, 12), both);
}

// Right-hand orientations mirror each row and bottom ones reverse the order of the rows;
// bottom-right does both, which for a slice is a full reversal. Orientation 5 and its like would
// also swap width and height, and the header check refuses 5.
INSTANTIATE_TEST_SUITE_P(
    Orientations, TiffReaderOrientation,
    ::testing::Values(OrientationCase{ORIENTATION_TOPLEFT, {1, 2, 3, 4, 5, 6}},
                      OrientationCase{ORIENTATION_TOPRIGHT, {3, 2, 1, 6, 5, 4}},
                      OrientationCase{ORIENTATION_BOTRIGHT, {6, 5, 4, 3, 2, 1}},
                      OrientationCase{ORIENTATION_BOTLEFT, {4, 5, 6, 1, 2, 3}}));

// Inversion is the largest sample value minus the stored one: 255 - 10 = 245 for 8 bits, 65535 -
// 1000 = 64535 for 16 bits, and a flipped bit for 1 bit.
TEST(TiffReaderMinIsWhite, GreyValuesAreInverted) {
  TempDir dir;
  TiffPage p8 = Gray8(4, 1, {0, 10, 200, 255});
  p8.photometric = PHOTOMETRIC_MINISWHITE;
  WriteTiff(dir.file("g8.tif"), {p8});
  EXPECT_EQ(Load<unsigned char>(*OpenInfo(dir.file("g8.tif")), 4),
            (std::vector<unsigned char>{255, 245, 55, 0}));

  TiffPage p16 = Gray8(3, 1, Bytes(std::vector<uint16_t>{0, 1000, 65535}));
  p16.bits = 16;
  p16.photometric = PHOTOMETRIC_MINISWHITE;
  WriteTiff(dir.file("g16.tif"), {p16});
  EXPECT_EQ(Load<unsigned short>(*OpenInfo(dir.file("g16.tif")), 3),
            (std::vector<unsigned short>{65535, 64535, 0}));

  // Four pixels take the high half of the byte; the low half is padding and must not turn into
  // voxels.
  TiffPage p1 = Gray8(4, 1, {0xA0});  // 1 0 1 0
  p1.bits = 1;
  p1.photometric = PHOTOMETRIC_MINISWHITE;
  WriteTiff(dir.file("g1.tif"), {p1});
  EXPECT_EQ(LoadBinary(*OpenInfo(dir.file("g1.tif")), 4), (std::vector<int>{0, 1, 0, 1}));
}

TEST(TiffReaderPalette, VoxelsAreColourMapEntries) {
  TempDir dir;
  const std::vector<uint16_t> map = TestColormap(8);
  // Includes both ends of the table, 0 and 255, and index 5 twice. Index 5 must give (1285, 65035,
  // 22) from the map above, with the 16-bit entries taken over unscaled.
  const std::vector<uint8_t> index = {0, 5, 255, 17, 128, 5};
  TiffPage p = Gray8(3, 2, index);
  p.photometric = PHOTOMETRIC_PALETTE;
  p.colormap = map;
  WriteTiff(dir.file("a.tif"), Pages(p, 2));
  auto reader = OpenInfo(dir.file("a.tif"));
  std::vector<RGB16> want;
  for (int page = 0; page < 2; ++page)
    for (uint8_t i : index) want.emplace_back(map[i], map[256 + i], map[512 + i]);
  EXPECT_EQ(Load<RGB16>(*reader, 12), want);
}

TEST(TiffReaderBinary, RowsUnpackMostSignificantBitFirst) {
  TempDir dir;
  // Width 10: the second byte of a row gives its two high bits only.
  TiffPage p = Gray8(10, 2, {0xB2, 0xD5, 0x01, 0x7F});
  // 0xB2 is 10110010 and the top of 0xD5 is 11, which makes the first row; the second starts with
  // a new byte, 0x01, and ends with the 01 on top of 0x7F. The six unused bits of 0xD5 and 0x7F
  // are not all zero, so a row that ran on into them would show.
  p.bits = 1;
  WriteTiff(dir.file("a.tif"), {p});
  auto reader = OpenInfo(dir.file("a.tif"));
  EXPECT_EQ(LoadBinary(*reader, 20), (std::vector<int>{1, 0, 1, 1, 0, 0, 1, 0, 1, 1,  //
                                                       0, 0, 0, 0, 0, 0, 0, 1, 0, 1}));
}

TEST(TiffReaderFillOrder, HeaderLoadsButDataIsRefused) {
  TempDir dir;
  TiffPage p = Gray8(8, 1, {0x80});
  p.bits = 1;
  // The bits of a byte are stored in reverse order. That is noticed only when voxels are asked
  // for, so OpenInfo below must succeed.
  p.fill_order = FILLORDER_LSB2MSB;
  WriteTiff(dir.file("a.tif"), {p});
  auto reader = OpenInfo(dir.file("a.tif"));
  Loaded<bool> buf(8);
  EXPECT_EQ(ThrownMessage([&] { reader->LoadImageData(buf.data()); }),
            "OZR::TIFFReader: unsupported bits order.");
}

// The file itself is a plain grey one that loads fine as bytes. The refusal therefore depends on
// the type of the array handed over, not on the file.
TEST(TiffReaderComplex, BothComplexTypesAreRefused) {
  TempDir dir;
  WriteTiff(dir.file("a.tif"), {Gray8(2, 2)});
  auto reader = OpenInfo(dir.file("a.tif"));
  std::complex<float> cf[4];
  std::complex<double> cd[4];
  const char* want = "vizoza: TIFF format does not support handling complex data";
  EXPECT_EQ(ThrownMessage([&] { reader->LoadImageData(cf); }), want);
  EXPECT_EQ(ThrownMessage([&] { reader->LoadImageData(cd); }), want);
}

// ---------------------------------------------------------------------------
// Regions

// A 6 x 8 x 3 GRAY16 volume whose voxel (x, y, z) holds x + 10 y + 100 z.
std::vector<TiffPage> Volume6x8x3(uint16_t compression, uint16_t orientation) {
  std::vector<TiffPage> pages;
  for (unsigned z = 0; z < 3; ++z) {
    // Each value names its own place: 172 is x = 2, y = 7, z = 1. The largest is 5 + 70 + 200 =
    // 275, which needs more than 8 bits.
    std::vector<uint16_t> v;
    for (unsigned y = 0; y < 8; ++y)
      for (unsigned x = 0; x < 6; ++x) v.push_back(uint16_t(x + 10 * y + 100 * z));
    TiffPage p = Gray8(6, 8, Bytes(v));
    p.bits = 16;
    p.compression = compression;
    p.orientation = orientation;
    p.rows_per_strip = 8;  // one strip: rows before the region must be decoded
    pages.push_back(p);
  }
  return pages;
}

struct RegionCase {
  const char* label;
  uint16_t compression;
  uint16_t orientation;
};

class TiffReaderRegion : public ::testing::TestWithParam<RegionCase> {};

TEST_P(TiffReaderRegion, OnlyTheRegionArrives) {
  TempDir dir;
  WriteTiff(dir.file("a.tif"), Volume6x8x3(GetParam().compression, GetParam().orientation));
  // Starts inside the volume on all three axes and ends exactly at its far corner, x 6, y 8, z 3,
  // so an upper bound that is off by one would refuse it. It holds 4 * 5 * 2 = 40 voxels.
  const VoxelVOI voi(2, 3, 1, 4, 5, 2);
  auto reader = OpenInfo(dir.file("a.tif"), &voi);
  // The size stays that of the whole file. Callers have to size their buffer by the region and not
  // by GetDim.
  EXPECT_EQ(reader->GetDim(), ozr::Vector3d<size_t>(6, 8, 3));
  // Cut in stored order, then each 4 x 5 block is flipped.
  std::vector<uint16_t> want;
  for (unsigned z = 1; z < 3; ++z) {
    std::vector<uint16_t> block;
    for (unsigned y = 3; y < 8; ++y)
      for (unsigned x = 2; x < 6; ++x) block.push_back(uint16_t(x + 10 * y + 100 * z));
    // Bottom-right mirrors both axes, so the block is simply reversed: page 1 then starts with 175
    // where the plain file gives 132. The offsets still count in stored rows and columns.
    if (GetParam().orientation == ORIENTATION_BOTRIGHT) std::reverse(block.begin(), block.end());
    want.insert(want.end(), block.begin(), block.end());
  }
  EXPECT_EQ(Load<unsigned short>(*reader, 40), want);
}

INSTANTIATE_TEST_SUITE_P(
    Files, TiffReaderRegion,
    ::testing::Values(RegionCase{"plain", COMPRESSION_NONE, ORIENTATION_TOPLEFT},
                      RegionCase{"lzw", COMPRESSION_LZW, ORIENTATION_TOPLEFT},
                      RegionCase{"deflateflipped", COMPRESSION_ADOBE_DEFLATE, ORIENTATION_BOTRIGHT}),
    [](const ::testing::TestParamInfo<RegionCase>& i) { return std::string(i.param.label); });

TEST(TiffReaderRegion, WholeRowsOfTheLastPages) {
  TempDir dir;
  WriteTiff(dir.file("a.tif"), Volume6x8x3(COMPRESSION_LZW, ORIENTATION_TOPLEFT));
  // Full width, but only rows 6 and 7 of page 2, which covers reading whole rows without cutting
  // columns. Two pages are skipped and six rows of the single LZW strip are decoded first; the
  // voxels are 260 to 265 and 270 to 275.
  const VoxelVOI voi(0, 6, 2, 6, 2, 1);
  auto reader = OpenInfo(dir.file("a.tif"), &voi);
  std::vector<uint16_t> want;
  for (unsigned y = 6; y < 8; ++y)
    for (unsigned x = 0; x < 6; ++x) want.push_back(uint16_t(x + 10 * y + 200));
  EXPECT_EQ(Load<unsigned short>(*reader, 12), want);
}

// The 1-bit and palette paths pick their columns from unpacked rows: a
// region that starts inside a byte, over compressed pages.
TEST(TiffReaderRegion, BinaryColumnsStartInsideAByte) {
  TempDir dir;
  const uint32_t w = 13, h = 3;
  // Repeats every 5 columns, which doesn't fit the 8 columns of a byte, and changes with row and
  // page. Reading from a byte boundary and not from the region's first column gives other bits.
  auto bit = [](unsigned x, unsigned y, unsigned z) { return int((x * 7 + y * 3 + z) % 5 < 2); };
  std::vector<TiffPage> pages;
  for (unsigned z = 0; z < 2; ++z) {
    // 13 bits need two bytes a row, the last three bits being padding. Column x is in byte x / 8
    // of its row, counted from the high bit.
    std::vector<uint8_t> rows(2 * h, 0);
    for (unsigned y = 0; y < h; ++y)
      for (unsigned x = 0; x < w; ++x)
        if (bit(x, y, z)) rows[2 * y + x / 8] |= uint8_t(0x80 >> (x % 8));
    TiffPage p = Gray8(w, h, rows);
    p.bits = 1;
    p.compression = COMPRESSION_LZW;
    p.rows_per_strip = h;
    pages.push_back(p);
  }
  WriteTiff(dir.file("a.tif"), pages);
  // Columns 3 to 9 of rows 1 and 2 on page 1: the last five bits of the first byte and the first
  // two of the second, 14 voxels in all.
  const VoxelVOI voi(3, 1, 1, 7, 2, 1);
  auto reader = OpenInfo(dir.file("a.tif"), &voi);
  std::vector<int> want;
  for (unsigned y = 1; y < 3; ++y)
    for (unsigned x = 3; x < 10; ++x) want.push_back(bit(x, y, 1));
  EXPECT_EQ(LoadBinary(*reader, 14), want);
}

TEST(TiffReaderRegion, PaletteColumnsFromTheOffset) {
  TempDir dir;
  const std::vector<uint16_t> map = TestColormap(8);
  std::vector<uint8_t> index(5 * 4);
  // At most 19 * 13 = 247, so nothing wraps and each pixel has its own colour map entry.
  for (size_t i = 0; i < index.size(); ++i) index[i] = uint8_t(i * 13);
  TiffPage p = Gray8(5, 4, index);
  p.photometric = PHOTOMETRIC_PALETTE;
  p.colormap = map;
  p.compression = COMPRESSION_LZW;
  p.rows_per_strip = 4;
  p.orientation = ORIENTATION_TOPRIGHT;
  WriteTiff(dir.file("a.tif"), Pages(p, 2));
  const VoxelVOI voi(1, 2, 1, 3, 2, 1);
  auto reader = OpenInfo(dir.file("a.tif"), &voi);
  // Cut in stored order, then each row of the 3 x 2 block is mirrored.
  std::vector<RGB16> want;
  for (unsigned y = 2; y < 4; ++y)
    for (unsigned x = 3; x >= 1; --x) {
      // The first voxel expected is stored at column 3 of row 2: index[13] = 169. Had the
      // mirroring come before the cut, columns 3 to 1 of the page would not be the ones to arrive.
      const uint8_t i = index[y * 5 + x];
      want.emplace_back(map[i], map[256 + i], map[512 + i]);
    }
  EXPECT_EQ(Load<RGB16>(*reader, 6), want);
}

struct BadRegionCase {
  const char* label;
  VoxelVOI voi;
};

class TiffReaderBadRegion : public ::testing::TestWithParam<BadRegionCase> {};

TEST_P(TiffReaderBadRegion, RefusedBeforeAnyVoxelIsWritten) {
  TempDir dir;
  WriteTiff(dir.file("a.tif"), Volume6x8x3(COMPRESSION_NONE, ORIENTATION_TOPLEFT));
  const VoxelVOI voi = GetParam().voi;
  // The header loads even with a bad region; the region is judged when the voxels are asked for.
  auto reader = OpenInfo(dir.file("a.tif"), &voi);
  // Sized for the whole volume, so even a load that ignored the region would stay inside the
  // buffer and be caught by the poison check.
  Loaded<unsigned short> buf(6 * 8 * 3);
  const std::string msg = ThrownMessage([&] { reader->LoadImageData(buf.data()); });
  // The message must start with the prefix and name the file; its wording in between is left open.
  EXPECT_EQ(msg.rfind("TIFF: ", 0), 0u) << msg;
  EXPECT_NE(msg.find(dir.file("a.tif")), std::string::npos) << msg;
  EXPECT_TRUE(buf.AllUntouched());
}

// An offset plus a size beyond the volume is refused and not clipped: 5 + 2 > 6 in x, 9 > 8 in y,
// 2 + 2 > 3 in z. A region of all zeros is refused as well; it doesn't stand for the whole file,
// which is what a null pointer means.
INSTANTIATE_TEST_SUITE_P(
    Regions, TiffReaderBadRegion,
    ::testing::Values(BadRegionCase{"negativex", VoxelVOI(-1, 0, 0, 2, 2, 1)},
                      BadRegionCase{"negativez", VoxelVOI(0, 0, -1, 2, 2, 1)},
                      BadRegionCase{"zerowidth", VoxelVOI(0, 0, 0, 0, 2, 1)},
                      BadRegionCase{"allzero", VoxelVOI(0, 0, 0, 0, 0, 0)},
                      BadRegionCase{"beyondx", VoxelVOI(5, 0, 0, 2, 1, 1)},
                      BadRegionCase{"beyondy", VoxelVOI(0, 0, 0, 1, 9, 1)},
                      BadRegionCase{"beyondz", VoxelVOI(0, 0, 2, 1, 1, 2)}),
    [](const ::testing::TestParamInfo<BadRegionCase>& i) { return std::string(i.param.label); });

// The flat array is sized for the file's voxel type: another type, or a
// call before the header is known, would read or write out of bounds.
TEST(TiffReaderMisuse, DataOfAnotherTypeOrBeforeTheHeaderIsRefused) {
  TempDir dir;
  WriteTiff(dir.file("a.tif"), {Gray8(4, 3)});
  // LoadImageInfo is left out on purpose, so the reader doesn't know its voxel type or size yet.
  ozr::TIFFReader early(dir.file("a.tif").c_str(), nullptr);
  Loaded<unsigned char> bytes(12);
  // Only that something is thrown matters here, and that the buffers stay as they were; the text
  // is not fixed.
  EXPECT_NE(ThrownMessage([&] { early.LoadImageData(bytes.data()); }), ozr_test::kNothingThrown);
  auto reader = OpenInfo(dir.file("a.tif"));
  // The file holds 8-bit grey, so its 12 voxels are 12 bytes, while this buffer takes 48.
  Loaded<float> floats(12);
  EXPECT_NE(ThrownMessage([&] { reader->LoadImageData(floats.data()); }), ozr_test::kNothingThrown);
  EXPECT_TRUE(bytes.AllUntouched());
  EXPECT_TRUE(floats.AllUntouched());
}

// ---------------------------------------------------------------------------
// Damaged files and libtiff failures

TEST(TiffReaderFailure, MissingFileCannotBeOpened) {
  TempDir dir;
  const std::string path = dir.file("none.tif");
  // The constructor itself opens the file, so there is no reader to call afterwards.
  EXPECT_EQ(ThrownMessage([&] { ozr::TIFFReader r(path.c_str(), nullptr); }),
            "TIFF: Unable to open " + path + ".");
}

void Overwrite(const std::string& path, uint64_t at, const std::string& bytes) {
  // Opened for reading as well as writing, since writing alone would empty the file. Bytes are
  // replaced in place and the rest of the file keeps its offsets. A failed assertion ends only
  // this helper, not the test that called it.
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  ASSERT_TRUE(f.good());
  f.seekp(std::streamoff(at));
  f.write(bytes.data(), std::streamsize(bytes.size()));
  ASSERT_TRUE(f.good());
}

TEST(TiffReaderFailure, UndecodableRowThrows) {
  TempDir dir;
  const std::string path = dir.file("a.tif");
  std::vector<uint8_t> data(64 * 16);
  // 251 is prime, so the first 251 bytes are all different and LZW needs a code of at least 9 bits
  // for each. The strip is thus longer than 280 bytes, and the 200 bytes damaged below lie wholly
  // inside it.
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 31 % 251);
  TiffPage p = Gray8(64, 16, data);
  p.compression = COMPRESSION_LZW;
  p.rows_per_strip = 16;
  WriteTiff(path, {p});
  uint64_t strip = 0;
  {
    ozr_test::TiffFile f(path, "r");
    // The array belongs to libtiff and goes away with the open file, so the one offset needed is
    // copied into strip before the block ends.
    uint64_t* offsets = nullptr;
    ASSERT_EQ(TIFFGetField(f, TIFFTAG_STRIPOFFSETS, &offsets), 1);
    strip = offsets[0];
  }
  Overwrite(path, strip + 8, std::string(200, '\xFF'));
  // Only strip data was overwritten, so the header must still load; the failure belongs to
  // LoadImageData.
  auto reader = OpenInfo(path);
  Loaded<unsigned char> buf(64 * 16);
  const std::string msg = ThrownMessage([&] { reader->LoadImageData(buf.data()); });
  // The row number is left open, as it depends on how far the decoder gets before it notices the
  // damage.
  EXPECT_EQ(msg.rfind("TIFF: cannot read row ", 0), 0u) << msg;
  EXPECT_NE(msg.find(path), std::string::npos) << msg;
}

TEST(TiffReaderFailure, BrokenPageChainThrows) {
  TempDir dir;
  const std::string path = dir.file("a.tif");
  WriteTiff(path, Pages(Gray8(4, 3), 3));
  // A classic TIFF directory is a 2-byte entry count, 12 bytes for each entry, and then the 4-byte
  // offset of the next directory. With 10 entries the link to the next page would be at ifd + 122.
  uint64_t ifd = 0;
  uint16_t entries = 0;
  {
    ozr_test::TiffFile f(path, "r");
    // A freshly opened file stands on its first directory, so this is the offset of page 0.
    ifd = TIFFCurrentDirOffset(f);
  }
  {
    std::ifstream in(path, std::ios::binary);
    in.seekg(std::streamoff(ifd));
    in.read(reinterpret_cast<char*>(&entries), 2);  // the fixture is little-endian
    ASSERT_TRUE(in.good());
  }
  // Page 0's link to page 1 now points far past the end of the file.
  Overwrite(path, ifd + 2 + 12u * entries, std::string("\xF0\xFF\xFF\x7F", 4));
  ozr::TIFFReader reader(path.c_str(), nullptr);
  const std::string msg = ThrownMessage([&] { reader.LoadImageInfo(); });
  // The broken link must not pass for the end of the file, which would give a volume of depth 1
  // without a word.
  EXPECT_EQ(msg, "TIFF: cannot read page 1 of '" + path + "'.");
}

}  // namespace

// Deflate strips whose streams hold more bytes than the strip: readers that
// inflate with zlib take the strip's bytes from the front of the stream.
// libtiff's libdeflate path reported such strips as read and, for a stored
// (level 0) block, wrote nothing.
TEST(TiffReaderDeflate, StreamLongerThanTheStripFillsEveryRow) {
  TempDir dir;
  const std::string path = dir.file("long.tif");
  const uint32_t w = 4, h = 3;
  std::vector<unsigned char> expected;
  {
    // Written with libtiff calls directly, because the strips have to go in as ready-made streams.
    ozr_test::TiffFile f(path, "w");
    ASSERT_EQ(TIFFSetField(f, TIFFTAG_IMAGEWIDTH, w), 1);
    ASSERT_EQ(TIFFSetField(f, TIFFTAG_IMAGELENGTH, h), 1);
    ASSERT_EQ(TIFFSetField(f, TIFFTAG_BITSPERSAMPLE, 8), 1);
    ASSERT_EQ(TIFFSetField(f, TIFFTAG_SAMPLESPERPIXEL, 1), 1);
    ASSERT_EQ(TIFFSetField(f, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK), 1);
    ASSERT_EQ(TIFFSetField(f, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE), 1);
    // One row per strip, so the row number r is also the strip number below, and each row has a
    // stream of its own.
    ASSERT_EQ(TIFFSetField(f, TIFFTAG_ROWSPERSTRIP, 1), 1);
    for (uint32_t r = 0; r < h; ++r) {
      // Three times the width: the stream of each strip unpacks to 12 bytes where the strip holds
      // 4.
      unsigned char row[12];
      for (unsigned i = 0; i < sizeof row; ++i) row[i] = static_cast<unsigned char>(16 * r + i + 1);
      // Only the front of the stream belongs to the image, so the voxels expected are 1 to 4, 17
      // to 20 and 33 to 36.
      expected.insert(expected.end(), row, row + w);
      unsigned char packed[64];
      // Goes in as the room in packed and comes back as the length of the stream. Stored data
      // grows a little, but 12 bytes plus the zlib framing stay far below 64.
      uLongf packed_size = sizeof packed;
      // Level 0 makes a stored block, the bytes copied without compression.
      ASSERT_EQ(compress2(packed, &packed_size, row, sizeof row, 0), Z_OK);
      // Puts the stream into the file as it is, past libtiff's own encoder, which would only
      // produce streams of the strip's size.
      ASSERT_EQ(TIFFWriteRawStrip(f, r, packed, tmsize_t(packed_size)), tmsize_t(packed_size));
    }
  }
  auto reader = OpenInfo(path);
  EXPECT_EQ(Load<unsigned char>(*reader, w * h), expected);
}
