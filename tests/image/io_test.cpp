// Reading volumes from files and saving them: regions, geometry, type checks
// and what reaches the file, read back through libtiff and libics.
#include <gtest/gtest.h>

#include <dirent.h>

#include <climits>
#include <complex>
#include <cstdint>
#include <string>
#include <vector>

#include "core/basic.h"
#include "core/resolution.h"
#include "core/vector3d.h"
#include "image/image3d.h"
#include "io/imgfiles.h"
#include "tests/support/exceptions.h"
#include "tests/support/ics_fixtures.h"
#include "tests/support/tempdir.h"
#include "tests/support/tiff_fixtures.h"

namespace {

using ozr::Image3d;
using ozr::Resolution;
using ozr::Vector3d;
using ozr_test::IcsFixture;
using ozr_test::ThrownMessage;
using ozr_test::TempDir;
using ozr_test::TiffPage;
// The offset is signed and the size is unsigned, so a case can describe a region that starts
// before the volume as well as one so long that its end wraps around. The six constructor
// arguments are the offset on x, y, z followed by the size on x, y, z.
typedef ozr::VOI<ozr::T_pair<int, unsigned long> > VoxelVOI;

// Counts the entries of the process's own descriptor folder. The count includes "." and ".." and
// the descriptor that opendir itself holds, so a single number means little. The tests compare two
// calls, where these extras cancel out. The result is 0 where the folder cannot be opened.
size_t OpenDescriptors() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d) != nullptr) ++n;
    // Without this, each call would leave one descriptor open and the next count would be higher
    // by one, which looks just like a reader that was not released.
    closedir(d);
  }
  return n;
}

// ---------------------------------------------------------------------------
// A 4 x 3 x 2 GRAY16 volume, voxel (x, y, z) = 100 z + 10 y + x, offset
// (1.5, 2.5, 3.5) microns and resolution (2, 4, 0.5) pixels per micron, as
// a TIFF file and as an ICS file.

const Vector3d<size_t> kDim(4, 3, 2);
// The values are exact in binary floating point, so a round trip through a file can be compared
// with EXPECT_EQ. They differ per axis, so swapped axes show up.
const Vector3d<float> kOffset(1.5f, 2.5f, 3.5f);
// Powers of two: the voxel sizes 1/2, 1/4 and 1/0.5 = 2 microns are exact as well, which the exact
// comparison of the ICS scale in the save tests relies on.
const Vector3d<float> kRes(2.0f, 4.0f, 0.5f);

// With x and y below 10 each coordinate has a decimal digit of its own, so no two voxels share a
// value and a wrong value tells where it came from: 121 is voxel (1, 2, 1).
uint16_t Value(size_t x, size_t y, size_t z) { return static_cast<uint16_t>(100 * z + 10 * y + x); }

// One z plane, row by row with x running fastest: Plane(1) starts 100, 101, 102, 103, 110. The
// TIFF pages, the ICS block and the comparisons after saving all use this order.
std::vector<uint16_t> Plane(size_t z) {
  std::vector<uint16_t> v;
  for (size_t y = 0; y < kDim.y; ++y)
    for (size_t x = 0; x < kDim.x; ++x) v.push_back(Value(x, y, z));
  return v;
}

TiffPage GrayPage(bool with_geometry) {
  TiffPage p;
  p.width = kDim.x;
  p.height = kDim.y;
  p.bits = 16;
  // Without geometry the unit, resolution and position fields stay as TiffPage initialises them.
  // The resolution tests use this for a file that brings neither a resolution nor an offset.
  if (with_geometry) {
    // The resolution is stored per centimetre, hence the factor of 10000 microns: 2 pixels per
    // micron become 20000. The positions below are written in microns without any factor.
    p.res_unit = RESUNIT_CENTIMETER;
    p.xres = 10000.0f * kRes.x;
    p.yres = 10000.0f * kRes.y;
    p.zres = 10000.0f * kRes.z;
    p.xpos = kOffset.x;
    p.ypos = kOffset.y;
    p.zpos = kOffset.z;
  }
  return p;
}

// Each z plane becomes a page of its own, in order of z, and the geometry is repeated on every
// page.
void WriteGrayTiff(const std::string& path, bool with_geometry = true) {
  std::vector<TiffPage> pages;
  for (size_t z = 0; z < kDim.z; ++z) {
    pages.push_back(GrayPage(with_geometry));
    pages.back().data = ozr_test::Bytes(Plane(z));
  }
  ozr_test::WriteTiff(path, pages);
}

void WriteGrayIcs(const std::string& path, bool with_geometry = true) {
  IcsFixture f;
  f.data_type = Ics_uint16;
  f.dims = {kDim.x, kDim.y, kDim.z};
  // ICS stores the size of a voxel, not the number of pixels per micron, so the reciprocal is
  // written: 0.5 pixels per micron on z become a scale of 2 micrometers. The origin needs no
  // conversion.
  if (with_geometry)
    for (int a = 0; a < 3; ++a)
      f.positions.push_back({a, kOffset[a], 1.0 / kRes[a], "micrometers"});
  // Unlike the TIFF pages, the ICS data is a single block with the planes end to end, 24 values
  // here. Value (0, 0, 1) = 100 therefore follows directly after (3, 2, 0) = 23.
  std::vector<uint16_t> all;
  for (size_t z = 0; z < kDim.z; ++z) {
    const std::vector<uint16_t> p = Plane(z);
    all.insert(all.end(), p.begin(), p.end());
  }
  f.data = ozr_test::Bytes(all);
  ozr_test::WriteIcs(path, f);
}

// Both files of the volume above in one folder.
struct GrayFiles {
  // Must stay the first member: members are initialised in the order of their declaration, and
  // both paths below are built from it.
  TempDir dir;
  std::string tif = dir.file("gray.tif");
  std::string ics = dir.file("gray.ics");
  // The body runs after the member initialisers, so both paths are already set when the files are
  // written.
  explicit GrayFiles(bool with_geometry = true) {
    WriteGrayTiff(tif, with_geometry);
    WriteGrayIcs(ics, with_geometry);
  }
};

// Compares the image with the part of the known volume that the region covers: for a region at (1,
// 1, 1), voxel (0, 0, 0) must hold 111. The size is checked first because the loops run over the
// region and would otherwise ask for voxels the image lacks. A failed ASSERT leaves this helper
// only, and the calling test goes on.
void ExpectRegion(const Image3d<unsigned short>& image, const VoxelVOI& voi) {
  ASSERT_EQ(voi.size, image.GetSize());
  for (size_t z = 0; z < voi.size.z; ++z)
    for (size_t y = 0; y < voi.size.y; ++y)
      for (size_t x = 0; x < voi.size.x; ++x)
        ASSERT_EQ(Value(x + voi.offset.x, y + voi.offset.y, z + voi.offset.z), image.GetVoxel(x, y, z))
            << "at " << x << "," << y << "," << z;
}

// ---------------------------------------------------------------------------
// Volumes of interest

struct RegionCase {
  const char* name;
  VoxelVOI voi;
  const char* failure;  // the text after "Image3d<t>::ReadImage ", or empty
};

class ImageIoRegion : public ::testing::TestWithParam<RegionCase> {};

// Runs each region against both formats. An accepted region must give the right voxels and a
// shifted offset, while a refused one must fail with the exact message, release the file and leave
// an image without voxels.
TEST_P(ImageIoRegion, RegionIsCheckedAgainstTheFileAndShiftsTheOffset) {
  const RegionCase& c = GetParam();
  GrayFiles files;
  for (const std::string& path : {files.tif, files.ics}) {
    SCOPED_TRACE(path);
    Image3d<unsigned short> image;
    if (*c.failure) {
      // Taken before the attempt, so that a file left open by the throwing read makes the second
      // count higher.
      const size_t before = OpenDescriptors();
      EXPECT_EQ(std::string("Image3d<t>::ReadImage ") + c.failure,
                ThrownMessage([&] { image.ReadImage(path.c_str(), &c.voi); }));
      EXPECT_EQ(before, OpenDescriptors()) << "the reader must be released";
      EXPECT_EQ(0u, image.GetImageSize()) << "nothing may be described without storage";
      continue;
    }
    image.ReadImage(path.c_str(), &c.voi);
    ExpectRegion(image, c.voi);
    const Vector3d<float> o = image.GetOffset();
    // The region's start is converted from voxels to microns and added to the file's offset. For a
    // start of (1, 1, 1) this gives x = 1.5 + 1/2 = 2.0, y = 2.5 + 1/4 = 2.75 and z = 3.5 + 1/0.5
    // = 5.5.
    EXPECT_FLOAT_EQ(kOffset.x + c.voi.offset.x / kRes.x, o.x);
    EXPECT_FLOAT_EQ(kOffset.y + c.voi.offset.y / kRes.y, o.y);
    EXPECT_FLOAT_EQ(kOffset.z + c.voi.offset.z / kRes.z, o.z);
    EXPECT_TRUE(image.GetResolution().IsDefined());
  }
}

// The numbers after "Offset:" are the region's end, offset plus size, on each axis: "x_one_more"
// starts at 1 and is 4 long, so 5 is reported against a width of 4. The end is printed unsigned,
// so -5 + 2 = -3 appears as 2^64 - 3. The end alone cannot decide: "negative_x" ends at 1 and
// "wrapping_size" at 0, both within the file, and both must be refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, ImageIoRegion,
    ::testing::Values(
        RegionCase{"whole", VoxelVOI(0, 0, 0, 4, 3, 2), ""},
        RegionCase{"inner", VoxelVOI(1, 1, 1, 2, 2, 1), ""},
        RegionCase{"ends_at_every_extent", VoxelVOI(2, 1, 1, 2, 2, 1), ""},
        RegionCase{"one_voxel", VoxelVOI(3, 2, 1, 1, 1, 1), ""},
        RegionCase{"x_one_more", VoxelVOI(1, 0, 0, 4, 3, 2), "Bad VOI size; Offset: (5,3,2) GetDim: (4,3,2)"},
        RegionCase{"y_one_more", VoxelVOI(0, 1, 0, 4, 3, 2), "Bad VOI size; Offset: (4,4,2) GetDim: (4,3,2)"},
        RegionCase{"z_one_more", VoxelVOI(0, 0, 1, 4, 3, 2), "Bad VOI size; Offset: (4,3,3) GetDim: (4,3,2)"},
        // The ends of every axis are named, even when only z is too long.
        RegionCase{"all_long", VoxelVOI(1, 1, 1, 4, 3, 2), "Bad VOI size; Offset: (5,4,3) GetDim: (4,3,2)"},
        // Regions that start before the file or are empty would make the
        // reader leave the file or the volume: refused alike.
        RegionCase{"negative_x", VoxelVOI(-1, 0, 0, 2, 3, 2), "Bad VOI size; Offset: (1,3,2) GetDim: (4,3,2)"},
        RegionCase{"negative_end", VoxelVOI(0, -5, 0, 4, 2, 2),
                   "Bad VOI size; Offset: (4,18446744073709551613,2) GetDim: (4,3,2)"},
        RegionCase{"zero_y", VoxelVOI(0, 0, 0, 4, 0, 2), "Bad VOI size; Offset: (4,0,2) GetDim: (4,3,2)"},
        RegionCase{"all_zero", VoxelVOI(0, 0, 0, 0, 0, 0), "Bad VOI size; Offset: (0,0,0) GetDim: (4,3,2)"},
        // offset + size wraps around to 0: still far too long.
        RegionCase{"wrapping_size", VoxelVOI(1, 0, 0, ULONG_MAX, 3, 2),
                   "Bad VOI size; Offset: (0,3,2) GetDim: (4,3,2)"}),
    [](const ::testing::TestParamInfo<RegionCase>& info) { return std::string(info.param.name); });

// The constructor with a path alone reads the whole file. No region means no shift, so the offset
// must equal the stored one exactly.
TEST(ImageIoRead, WholeFileWithoutRegion) {
  GrayFiles files;
  for (const std::string& path : {files.tif, files.ics}) {
    SCOPED_TRACE(path);
    Image3d<unsigned short> image(path.c_str());
    ExpectRegion(image, VoxelVOI(0, 0, 0, 4, 3, 2));
    EXPECT_EQ(kOffset, image.GetOffset());
    ASSERT_TRUE(image.GetResolution().IsDefined());
    EXPECT_FLOAT_EQ(kRes.x, image.GetResolution().GetX());
    EXPECT_FLOAT_EQ(kRes.y, image.GetResolution().GetY());
    EXPECT_FLOAT_EQ(kRes.z, image.GetResolution().GetZ());
  }
}

// The first read fills a 4 x 3 x 2 volume from the TIFF file and the second takes a 3 x 2 x 1
// region from the ICS file into the same object. Size, voxels and description must all come from
// the second read, with nothing of the first left over.
TEST(ImageIoRead, ReadingAgainReplacesGeometryAndDescription) {
  GrayFiles files;
  Image3d<unsigned short> image(files.tif.c_str());
  image.SetDescription(ozr::DescriptionMap{{"Note", "old"}});
  const VoxelVOI voi(1, 0, 1, 3, 2, 1);
  image.ReadImage(files.ics.c_str(), &voi);
  ExpectRegion(image, voi);
  EXPECT_TRUE(image.GetDescription().empty()) << "the readers bring no description";
}

TEST(ImageIoRead, OffsetOverrideIsTakenUnshifted) {
  GrayFiles files;
  const VoxelVOI voi(2, 1, 1, 2, 2, 1);
  // With the file's own offset this region would end up at (2.5, 2.75, 5.5). The override must
  // come back exactly as given, without the region's shift added.
  const Vector3d<float> override_offset(-7.0f, 0.25f, 100.0f);
  for (const std::string& path : {files.tif, files.ics}) {
    // The arguments after the region are the switch for regular expressions, the channel (-1 here,
    // which reads the same data as channel 0), the offset override and the resolution override. A
    // null pointer for an override leaves the file's value in force.
    Image3d<unsigned short> image(path.c_str(), &voi, false, -1, &override_offset, nullptr);
    EXPECT_EQ(override_offset, image.GetOffset()) << path;
    ExpectRegion(image, voi);
  }
}

struct ResolutionCase {
  const char* name;
  bool file_geometry;
  bool override_given;
  // Passed on only when override_given is set. In the other cases it merely fills the field.
  Resolution override_res;
  bool defined;
  // Serves twice: as the values the getters must return, and as the divisor of the expected shift.
  // An undefined resolution reports 10 on each axis, so the shift still has a usable divisor.
  Vector3d<float> expected;  // the resolution's values
};

class ImageIoResolution : public ::testing::TestWithParam<ResolutionCase> {};

// The region's offset (2, 1, 1) moves the offset by the resolution that was
// just set, 10 per axis where it is undefined.
TEST_P(ImageIoResolution, ResolutionRulesAndTheShiftThatFollows) {
  const ResolutionCase& c = GetParam();
  GrayFiles files(c.file_geometry);
  const VoxelVOI voi(2, 1, 1, 2, 2, 1);
  // A file without positions counts as lying at the origin.
  const Vector3d<float> file_offset = c.file_geometry ? kOffset : Vector3d<float>(0.0f, 0.0f, 0.0f);
  for (const std::string& path : {files.tif, files.ics}) {
    SCOPED_TRACE(path);
    Image3d<unsigned short> image(path.c_str(), &voi, false, -1, nullptr,
                                  c.override_given ? &c.override_res : nullptr);
    const Resolution& r = image.GetResolution();
    EXPECT_EQ(c.defined, r.IsDefined());
    EXPECT_FLOAT_EQ(c.expected.x, r.GetX());
    EXPECT_FLOAT_EQ(c.expected.y, r.GetY());
    EXPECT_FLOAT_EQ(c.expected.z, r.GetZ());
    // Traced for x, where the region starts at 2: "from_file" gives 1.5 + 2/2 = 2.5, "override"
    // gives 1.5 + 2/1 = 3.5, and "file_without" gives 0 + 2/10 = 0.2. The override must therefore
    // be in place before the shift is computed.
    EXPECT_FLOAT_EQ(file_offset.x + 2.0f / c.expected.x, image.GetOffset().x);
    EXPECT_FLOAT_EQ(file_offset.y + 1.0f / c.expected.y, image.GetOffset().y);
    EXPECT_FLOAT_EQ(file_offset.z + 1.0f / c.expected.z, image.GetOffset().z);
  }
}

// The last case shows that an override wins even when it is undefined: the file has a resolution
// of (2, 4, 0.5), yet the image ends up without one and reports 10 per axis.
INSTANTIATE_TEST_SUITE_P(
    Cases, ImageIoResolution,
    ::testing::Values(
        ResolutionCase{"from_file", true, false, Resolution(0, 0, 0), true, kRes},
        ResolutionCase{"file_without", false, false, Resolution(0, 0, 0), false, Vector3d<float>(10, 10, 10)},
        ResolutionCase{"override", true, true, Resolution(1, 5, 8), true, Vector3d<float>(1, 5, 8)},
        ResolutionCase{"undefined_override", true, true, Resolution(0, 0, 0), false,
                       Vector3d<float>(10, 10, 10)}),
    [](const ::testing::TestParamInfo<ResolutionCase>& info) { return std::string(info.param.name); });

// An exception of the file layer must leave the constructor with its text unchanged. The second
// call sets the switch for regular expressions, and the message about the missing support comes
// instead of the one about the missing file.
TEST(ImageIoRead, FileConstructorPassesTheFailureOn) {
  TempDir dir;
  const std::string path = dir.file("gone.tif");
  EXPECT_EQ("OZR::ImageReader: file '" + path + "' not found or cannot be read.",
            ThrownMessage([&] { Image3d<unsigned char> image(path.c_str()); }));
  EXPECT_EQ(
      "rorodoz: Support for regular expressions is missing. Enable WITH_REGEX flag and recompile the ozrlibs.",
      ThrownMessage([&] { Image3d<unsigned char> image(path.c_str(), nullptr, true); }));
}

// The channel reaches the reader: the ICS reader reads channel c as the c-th
// block of the volume's size, so this one-block file has channel 0 only. A
// failure inside the data read still releases the reader.
TEST(ImageIoRead, ChannelIsHandedToTheReader) {
  GrayFiles files;
  // The file holds 4 * 3 * 2 = 24 values. Channel 0 is values 0 to 23, and channel 1 would start
  // at value 24, just past the end. -1 reads the same voxels as 0, but -2 is refused as invalid
  // rather than treated like -1.
  struct {
    int channel;
    const char* failure;  // empty: the whole volume is read
  } const cases[] = {
      {-1, ""},
      {0, ""},
      {1, "ICSReader: channel 1 lies beyond the file's data."},
      {-2, "ICSReader: invalid channel -2."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.channel);
    Image3d<unsigned short> image;
    const size_t before = OpenDescriptors();
    if (*c.failure) {
      EXPECT_EQ(c.failure, ThrownMessage([&] {
                  image.ReadImage(files.ics.c_str(), nullptr, false, c.channel);
                }));
    } else {
      image.ReadImage(files.ics.c_str(), nullptr, false, c.channel);
      ExpectRegion(image, VoxelVOI(0, 0, 0, 4, 3, 2));
    }
    // Checked for successful and failed reads alike, since neither may keep the file open.
    EXPECT_EQ(before, OpenDescriptors());
  }
}

// ---------------------------------------------------------------------------
// The voxel type of each instance

struct TypeRow {
  const char* name;  // run-time type name in the messages
  bool has_code;
  // Meaningful only when has_code is true. The tests check has_code before they use it.
  ozr::ImgVoxelType code;
  bool (*test)(ozr::ImgVoxelType);
  ozr::ImgVoxelType (*consistent)();
  std::string (*read_failure)(const std::string&);
  std::string (*save_failure)(const std::string&);
};

// A volume without voxels is enough here, because the answer depends on the voxel type alone.
template <class T>
bool TestType(ozr::ImgVoxelType t) {
  return Image3d<T>().TestConsistency(t);
}
template <class T>
ozr::ImgVoxelType Consistent() {
  return Image3d<T>().ConsistentVoxelType();
}
// The volume is constructed inside the lambda, so the exception from its constructor reaches
// ThrownMessage.
template <class T>
std::string ReadFailure(const std::string& path) {
  return ThrownMessage([&] { Image3d<T> image(path.c_str()); });
}
// Gives the volume room for 2 x 2 x 1 voxels before saving. The room is made outside the lambda,
// so only a failure of the save itself is reported as its message.
template <class T>
std::string SaveFailure(const std::string& path) {
  Image3d<T> image;
  image.MakeRoom(2, 2, 1);
  return ThrownMessage([&] { image.SaveImage(path.c_str()); });
}

// Instantiates the four helpers for one type. The preprocessor splits arguments at commas, so a
// type with a comma in its spelling would need an alias first.
#define ROW(T, NAME, HAS, CODE) TypeRow{NAME, HAS, CODE, &TestType<T>, &Consistent<T>, &ReadFailure<T>, &SaveFailure<T>}
// The names are the encoded type names of the Itanium C++ ABI, such as "h" for unsigned char, "t"
// for unsigned short and "m" for unsigned long. With an ABI that encodes types differently, these
// strings and the messages built from them would not match. int and unsigned long are the two
// voxel types without a code.
const TypeRow kTypeRows[] = {
    ROW(int, "i", false, ozr::UNKNOWN),
    ROW(unsigned long, "m", false, ozr::UNKNOWN),
    ROW(float, "f", true, ozr::FLOAT),
    ROW(double, "d", true, ozr::DOUBLE),
    ROW(ozr::RGB_generic<unsigned char>, "N3ozr11RGB_genericIhEE", true, ozr::RGB),
    ROW(unsigned char, "h", true, ozr::GRAY8),
    ROW(bool, "b", true, ozr::BINARY),
    ROW(unsigned short, "t", true, ozr::GRAY16),
    ROW(ozr::RGB_generic<unsigned short>, "N3ozr11RGB_genericItEE", true, ozr::RGB16),
    ROW(std::complex<float>, "St7complexIfE", true, ozr::COMPLEX_FLOAT),
    ROW(std::complex<double>, "St7complexIdE", true, ozr::COMPLEX_DOUBLE),
    ROW(ozr::Vector3d<float>, "N3ozr8Vector3dIfEE", true, ozr::VECTOR3D_FLOAT),
    ROW(ozr::Vector3d<double>, "N3ozr8Vector3dIdEE", true, ozr::VECTOR3D_DOUBLE),
};
#undef ROW

TEST(ImageIoTypes, TestConsistencyAcceptsExactlyTheOwnCode) {
  // Runs all codes from -1 to 13 against each type. A type with a code must accept that one alone,
  // and a type without one must refuse them all.
  for (const TypeRow& row : kTypeRows)
    for (int code = -1; code <= 13; ++code)
      EXPECT_EQ(row.has_code && code == row.code, row.test(static_cast<ozr::ImgVoxelType>(code)))
          << row.name << " with code " << code;
}

TEST(ImageIoTypes, ConsistentVoxelTypeIsTheCodeOrAFailure) {
  // A type without a code must throw. Returning UNKNOWN would let a caller go on with a type that
  // no file can hold.
  for (const TypeRow& row : kTypeRows) {
    if (row.has_code) {
      EXPECT_EQ(row.code, row.consistent()) << row.name;
    } else {
      EXPECT_EQ("Image3d::ConsistentVoxelType: unknown voxel type.",
                ThrownMessage([&] { row.consistent(); }))
          << row.name;
    }
  }
}

// A GRAY16 file suits only the unsigned short volume; that one is given a
// GRAY8 file instead. The message names the instance by its type name.
TEST(ImageIoTypes, EveryOtherInstanceRefusesTheFile) {
  TempDir dir;
  const std::string gray16 = dir.file("g16.tif");
  const std::string gray8 = dir.file("g8.tif");
  WriteGrayTiff(gray16);
  // A default TiffPage is an 8-bit grey page, which is what the GRAY8 in the expected message
  // depends on.
  ozr_test::WriteTiff(gray8, {TiffPage()});
  // Spans the whole loop, so a single refused read that keeps its file open is enough to make the
  // final comparison fail.
  const size_t before = OpenDescriptors();
  for (const TypeRow& row : kTypeRows) {
    const bool is_gray16 = row.has_code && row.code == ozr::GRAY16;
    EXPECT_EQ(std::string("Image3d<") + row.name + ">::ReadImage Incompatible input file type (Voxel type = " +
                  (is_gray16 ? "GRAY8" : "GRAY16") + ")",
              row.read_failure(is_gray16 ? gray8 : gray16));
  }
  EXPECT_EQ(before, OpenDescriptors());
}

// The message names Image3d<Vector3d<...>>: a vector field is read as a volume whose voxels are
// vectors and goes through the same type check.
TEST(ImageIoTypes, VectorFieldFromAFileFailsTheTypeCheck) {
  TempDir dir;
  const std::string path = dir.file("g16.tif");
  WriteGrayTiff(path);
  EXPECT_EQ("Image3d<N3ozr8Vector3dIfEE>::ReadImage Incompatible input file type (Voxel type = GRAY16)",
            ThrownMessage([&] { ozr::VectField3d<float> field(path.c_str()); }));
  EXPECT_EQ("Image3d<N3ozr8Vector3dIdEE>::ReadImage Incompatible input file type (Voxel type = GRAY16)",
            ThrownMessage([&] { ozr::VectField3d<double> field(path.c_str()); }));
}

TEST(ImageIoTypes, VolumesWithoutCodeCannotBeSavedAndReleaseTheWriter) {
  TempDir dir;
  const size_t before = OpenDescriptors();
  // Leaves int and unsigned long, each tried with both formats. The failure must come from looking
  // up the voxel type, and none of the four attempts may leave a file open.
  for (const TypeRow& row : kTypeRows) {
    if (row.has_code) continue;
    for (const char* file : {"v.tif", "v.ics"})
      EXPECT_EQ("Image3d::ConsistentVoxelType: unknown voxel type.", row.save_failure(dir.file(file)))
          << row.name << " " << file;
  }
  EXPECT_EQ(before, OpenDescriptors());
}

// The label of the file's type in the type-check failure.
struct LabelCase {
  const char* name;
  // The extension decides which of the two descriptions below is written. The other one stays
  // empty and is ignored.
  const char* file;
  TiffPage page;   // for .tif
  IcsFixture ics;  // for .ics
  const char* label;
};

// Sets only what determines the voxel type and leaves the page size at TiffPage's default. Samples
// count as unsigned integers unless a format is given.
TiffPage Layout(uint16_t bits, uint16_t samples, uint16_t photometric, uint16_t format = SAMPLEFORMAT_UINT) {
  TiffPage p;
  p.bits = bits;
  p.samples = samples;
  p.photometric = photometric;
  p.sample_format = format;
  return p;
}

IcsFixture Ics(Ics_DataType type) {
  IcsFixture f;
  f.data_type = type;
  f.dims = {3, 2};
  return f;
}

class ImageIoLabels : public ::testing::TestWithParam<LabelCase> {};

// An int volume has no code of its own and so refuses every file, which lets one instance bring
// out the label of each file type.
TEST_P(ImageIoLabels, IntVolumeNamesTheFileType) {
  const LabelCase& c = GetParam();
  TempDir dir;
  const std::string path = dir.file(c.file);
  if (path.substr(path.size() - 3) == "tif")
    ozr_test::WriteTiff(path, {c.page});
  else
    ozr_test::WriteIcs(path, c.ics);
  EXPECT_EQ(std::string("Image3d<i>::ReadImage Incompatible input file type (Voxel type = ") + c.label + ")",
            ThrownMessage([&] { Image3d<int> image(path.c_str()); }));
}

// The number in the ICS complex types is the bit count of one part, so Ics_complex32 is a pair of
// floats and Ics_complex64 a pair of doubles. Signed 32-bit data matches no voxel type, and its
// label is "0".
INSTANTIATE_TEST_SUITE_P(
    Types, ImageIoLabels,
    ::testing::Values(
        LabelCase{"binary", "a.tif", Layout(1, 1, PHOTOMETRIC_MINISBLACK), {}, "Binary"},
        LabelCase{"gray8", "a.tif", Layout(8, 1, PHOTOMETRIC_MINISBLACK), {}, "GRAY8"},
        LabelCase{"gray16", "a.tif", Layout(16, 1, PHOTOMETRIC_MINISBLACK), {}, "GRAY16"},
        LabelCase{"rgb", "a.tif", Layout(8, 3, PHOTOMETRIC_RGB), {}, "RGB8"},
        LabelCase{"rgb16", "a.tif", Layout(16, 3, PHOTOMETRIC_RGB), {}, "RGB16"},
        LabelCase{"float", "a.tif", Layout(32, 1, PHOTOMETRIC_MINISBLACK, SAMPLEFORMAT_IEEEFP), {}, "Float"},
        LabelCase{"double", "a.ics", {}, Ics(Ics_real64), "Double"},
        LabelCase{"complex_float", "a.ics", {}, Ics(Ics_complex32), "Complex<float>"},
        LabelCase{"complex_double", "a.ics", {}, Ics(Ics_complex64), "Complex<double>"},
        LabelCase{"no_type", "a.ics", {}, Ics(Ics_sint32), "0"}),
    [](const ::testing::TestParamInfo<LabelCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Saving

Image3d<unsigned short> GrayVolume(const Resolution& res) {
  // Builds in memory the same volume that the fixture files hold, so the saved files can be
  // compared with Plane() and the constants above. The resolution may be undefined, which one of
  // the tests below needs.
  Image3d<unsigned short> image(&kOffset, &res);
  image.MakeRoom(kDim);
  for (size_t z = 0; z < kDim.z; ++z)
    for (size_t y = 0; y < kDim.y; ++y)
      for (size_t x = 0; x < kDim.x; ++x) image.SetVoxel(x, y, z, Value(x, y, z));
  return image;
}

TEST(ImageIoSave, DefinedResolutionAndOffsetReachBothFormats) {
  TempDir dir;
  const Image3d<unsigned short> image = GrayVolume(Resolution(kRes));
  // With IMG_UNKNOWN the file extension selects the format. The last argument asks for
  // compression, which gives LZW in the TIFF file. The next test passes false and expects none.
  image.SaveImage(dir.file("v.tif").c_str(), ozr::IMG_UNKNOWN, true);
  image.SaveImage(dir.file("v.ics").c_str(), ozr::IMG_UNKNOWN, true);

  ozr_test::TiffFile tif(dir.file("v.tif"), "r");
  ASSERT_EQ(2, TIFFNumberOfDirectories(tif));
  EXPECT_EQ(uint16_t(RESUNIT_CENTIMETER), ozr_test::GetU16(tif, TIFFTAG_RESOLUTIONUNIT));
  // value_or(0) turns a missing tag into a plain mismatch. The values are per centimetre again: 2,
  // 4 and 0.5 pixels per micron give 20000, 40000 and 5000. Standard TIFF tags cover x and y only,
  // so z goes into tags 65001 (resolution) and 65000 (position).
  EXPECT_FLOAT_EQ(20000.0f, ozr_test::GetFloat(tif, TIFFTAG_XRESOLUTION).value_or(0));
  EXPECT_FLOAT_EQ(40000.0f, ozr_test::GetFloat(tif, TIFFTAG_YRESOLUTION).value_or(0));
  EXPECT_FLOAT_EQ(5000.0f, ozr_test::GetFloat(tif, 65001).value_or(0));
  EXPECT_FLOAT_EQ(kOffset.x, ozr_test::GetFloat(tif, TIFFTAG_XPOSITION).value_or(0));
  EXPECT_FLOAT_EQ(kOffset.y, ozr_test::GetFloat(tif, TIFFTAG_YPOSITION).value_or(0));
  EXPECT_FLOAT_EQ(kOffset.z, ozr_test::GetFloat(tif, 65000).value_or(0));
  EXPECT_EQ(uint16_t(COMPRESSION_LZW), ozr_test::GetU16(tif, TIFFTAG_COMPRESSION));
  for (size_t z = 0; z < kDim.z; ++z) {
    // Selects the page before its rows are read. The tags above came from the first page, which is
    // current after opening.
    ASSERT_EQ(1, TIFFSetDirectory(tif, static_cast<uint16_t>(z)));
    EXPECT_EQ(ozr_test::Bytes(Plane(z)), ozr_test::ReadScanlines(tif)) << "page " << z;
  }

  const ozr_test::IcsContents f = ozr_test::ReadIcs(dir.file("v.ics"));
  EXPECT_EQ(2, f.version);
  EXPECT_EQ((std::vector<size_t>{4, 3, 2}), f.dims);
  EXPECT_EQ((std::vector<double>{1.5, 2.5, 3.5}), f.origin);
  // The reciprocals of kRes, in micrometers per voxel.
  EXPECT_EQ((std::vector<double>{0.5, 0.25, 2.0}), f.scale);
  EXPECT_EQ((std::vector<std::string>{"micrometers", "micrometers", "micrometers"}), f.units);
  std::vector<uint16_t> all = Plane(0), second = Plane(1);
  all.insert(all.end(), second.begin(), second.end());
  EXPECT_EQ(all, f.DataAs<uint16_t>());
}

// An undefined resolution must not be saved as the 10 per axis that the getters report. The TIFF
// file gets no resolution tags at all, and the ICS file gets the unit "undefined" with a neutral
// scale of 1.
TEST(ImageIoSave, UndefinedResolutionWritesNone) {
  TempDir dir;
  const Image3d<unsigned short> image = GrayVolume(Resolution(0, 0, 0));
  image.SaveImage(dir.file("v.tif").c_str(), ozr::IMG_UNKNOWN, false);
  image.SaveImage(dir.file("v.ics").c_str());

  ozr_test::TiffFile tif(dir.file("v.tif"), "r");
  EXPECT_FALSE(ozr_test::GetFloat(tif, TIFFTAG_XRESOLUTION).has_value());
  EXPECT_FALSE(ozr_test::GetFloat(tif, TIFFTAG_YRESOLUTION).has_value());
  EXPECT_FALSE(ozr_test::GetFloat(tif, 65001).has_value());
  EXPECT_EQ(uint16_t(COMPRESSION_NONE), ozr_test::GetU16(tif, TIFFTAG_COMPRESSION));

  const ozr_test::IcsContents f = ozr_test::ReadIcs(dir.file("v.ics"));
  EXPECT_EQ((std::vector<std::string>{"undefined", "undefined", "undefined"}), f.units);
  EXPECT_EQ((std::vector<double>{1.0, 1.0, 1.0}), f.scale);
}

TEST(ImageIoSave, VolumeOfInterestIsIgnoredAndTheFormatMayBeGiven) {
  TempDir dir;
  const Image3d<unsigned short> image = GrayVolume(Resolution(kRes));
  const VoxelVOI voi(1, 1, 0, 1, 1, 1);
  // The extension .dat says nothing about the format, so the explicit IMG_TIFF decides. The region
  // asks for a single voxel, yet both files must hold the full 4 x 3 x 2 volume.
  image.SaveImage(dir.file("v.dat").c_str(), ozr::IMG_TIFF, false, &voi);
  image.SaveImage(dir.file("v1.ics").c_str(), ozr::IMG_ICS_V1, false, &voi);

  ozr_test::TiffFile tif(dir.file("v.dat"), "r");
  EXPECT_EQ(2, TIFFNumberOfDirectories(tif));
  EXPECT_EQ(uint32_t(4), ozr_test::GetU32(tif, TIFFTAG_IMAGEWIDTH));
  EXPECT_EQ(uint32_t(3), ozr_test::GetU32(tif, TIFFTAG_IMAGELENGTH));

  const ozr_test::IcsContents f = ozr_test::ReadIcs(dir.file("v1.ics"));
  EXPECT_EQ(1, f.version);
  EXPECT_EQ((std::vector<size_t>{4, 3, 2}), f.dims);
  // Version 1 of ICS keeps the voxels in a separate .ids file beside the header.
  EXPECT_TRUE(ozr_test::FileExists(dir.file("v1.ids")));
}

TEST(ImageIoSave, SoftwareEntryReplacesTheVolumesOwnWhichStaysUnchanged) {
  TempDir dir;
  Image3d<unsigned short> image = GrayVolume(Resolution(kRes));
  const ozr::DescriptionMap own{{"Software", "something else"}, {"URL", "elsewhere"}, {"Note", "kept"}};
  image.SetDescription(own);
  image.SaveImage(dir.file("v.ics").c_str());

  const ozr_test::IcsContents f = ozr_test::ReadIcs(dir.file("v.ics"));
  // Exactly one history entry may reach the file: neither the volume's own "Software" text nor its
  // "URL" and "Note" entries appear. The replacement must not touch the volume's map, which the
  // last check compares with the original.
  ASSERT_EQ(1u, f.history.size());
  EXPECT_EQ("software", f.history[0].first);
  EXPECT_EQ("vizoza", f.history[0].second);
  EXPECT_EQ(own, image.GetDescription());
}

// Covers two different refusals: an extension that is not known at all, and a known format whose
// support is not built in. Afterwards the volume must still have its size and offset.
TEST(ImageIoSave, WriterFailurePassesOnAndLeavesTheVolumeAlone) {
  TempDir dir;
  const Image3d<unsigned short> image = GrayVolume(Resolution(kRes));
  EXPECT_EQ("OZR::ImageWriter: unknown image file format.",
            ThrownMessage([&] { image.SaveImage(dir.file("v.xyz").c_str()); }));
  EXPECT_EQ("OZR::ImageWriter: recompile 'ozrlib' with flag WITH_PNG",
            ThrownMessage([&] { image.SaveImage(dir.file("v.png").c_str()); }));
  EXPECT_EQ(kDim, image.GetSize());
  EXPECT_EQ(kOffset, image.GetOffset());
}

}  // namespace
