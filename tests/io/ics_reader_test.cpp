// The ICS reader on files written through libics directly.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "io/imgICS.h"
#include "tests/support/exceptions.h"
#include "tests/support/ics_fixtures.h"
#include "tests/support/tempdir.h"

namespace {

using ozr::ICSReader;
using ozr::ICSWriter;
using ozr::RGB_generic;
using ozr::Vector3d;
using ozr_test::IcsFixture;
using ozr_test::IcsPosition;
using ozr_test::IcsScalar;
using ozr_test::TempDir;
using ozr_test::WriteIcs;
using VoxelVOI = ozr::VOI<ozr::T_pair<int, unsigned long> >;

using ozr_test::ThrownMessage;

// Sets only the element type, the extents and the axis labels. The other fields keep their
// defaults, so a test that needs a version, gzip, positions, significant bits or its own data sets
// them on the result before WriteIcs.
IcsFixture Fixture(Ics_DataType type, std::vector<size_t> dims, std::vector<std::string> order = {}) {
  IcsFixture f;
  f.data_type = type;
  f.dims = std::move(dims);
  f.order = std::move(order);
  return f;
}

// Reads n voxels into a buffer with a sentinel element behind them.
template <typename T>
std::vector<T> Load(ICSReader& r, size_t n) {
  std::vector<T> buf(n + 1);
  // The fill covers the extra element too, so a load that runs past n voxels changes its 0xAB
  // bytes. The cast to void* keeps compilers from warning about memset on a class type such as
  // RGB_generic.
  std::memset(static_cast<void*>(buf.data()), 0xAB, sizeof(T) * buf.size());
  std::vector<unsigned char> sentinel(sizeof(T), 0xAB);
  r.LoadImageData(buf.data());
  // EXPECT rather than ASSERT, because a fatal assertion can only return from a void function.
  EXPECT_EQ(0, std::memcmp(&buf[n], sentinel.data(), sizeof(T))) << "written past the end";
  // Without the sentinel the vector holds exactly n elements and can be compared whole with the
  // expected voxels.
  buf.pop_back();
  return buf;
}

// Raw bytes make the comparison exact for floating types as well: a NaN differs from itself by
// value, and 0.0 equals -0.0.
template <typename T>
std::vector<unsigned char> AsBytes(const std::vector<T>& v) {
  std::vector<unsigned char> bytes(v.size() * sizeof(T));
  std::memcpy(bytes.data(), v.data(), bytes.size());
  return bytes;
}

// Just the two spellings "rgb" and "RGB" count as colour. Mixed case, a trailing space, a prefix
// or a longer word do not, so an axis labelled that way is read as a spatial one.
TEST(IcsReaderRGB, IsRGBTakesTheWholeTextAsWritten) {
  const struct {
    const char* text;
    bool rgb;
  } cases[] = {{"rgb", true}, {"RGB", true}, {"Rgb", false}, {"rgb ", false},
               {"rg", false}, {"", false},    {"rgbx", false}};
  for (const auto& c : cases) {
    // The copy gives a writable character pointer, which a literal would not. For the empty text,
    // &text[0] points at the terminating null, so the call still gets a valid string.
    std::string text = c.text;
    EXPECT_EQ(c.rgb, ozr::IsRGB(&text[0])) << "'" << c.text << "'";
  }
}

// ---------------------------------------------------------------------------
// Layout to voxel type and size

struct TypeCase {
  const char* what;
  Ics_DataType data_type;
  std::vector<size_t> dims;
  // Label of the last axis; the axes before it get empty labels.
  std::string last_order;
  // 1 marks the uint8 rows that must come back as BINARY; the other rows pass 0.
  size_t significant_bits;
  ozr::ImgVoxelType expected;
  // Expected GetDim(): a recognised colour axis is left out, and an axis the file lacks counts as
  // 1.
  Vector3d<size_t> size;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name instead of the
// bytes of the struct.
void PrintTo(const TypeCase& c, std::ostream* os) { *os << c.what; }

class IcsReaderLayout : public ::testing::TestWithParam<TypeCase> {};

TEST_P(IcsReaderLayout, VoxelTypeAndExtent) {
  TempDir dir;
  const TypeCase& c = GetParam();
  IcsFixture f = Fixture(c.data_type, c.dims);
  // One empty label for each axis, then the last is overwritten. back() needs at least one axis,
  // which each row of the table has.
  f.order.assign(c.dims.size(), "");
  f.order.back() = c.last_order;
  f.significant_bits = c.significant_bits;
  WriteIcs(dir.file("t.ics"), f);
  ICSReader r(dir.file("t.ics").c_str(), nullptr);
  r.LoadImageInfo();
  EXPECT_EQ(c.expected, r.GetVoxelType());
  EXPECT_EQ(c.size, r.GetDim());
  // The fixture gives no positions, hence no unit, and the reader answers with a null pointer
  // instead of a made-up resolution.
  EXPECT_EQ(nullptr, r.GetResolution());
}

// The label decides what a last axis of 3 means: 640 x 480 x 3 labelled "rgb" is one RGB slice,
// labelled "Rgb" it is three GRAY8 slices. In binary_rgb and float_rgb the colour axis leaves the
// extent, yet the voxel type stays BINARY or FLOAT. Signed 8 and 16 bit data share the GRAY types,
// and int32 is reported as UNKNOWN without an exception. The first field becomes part of the
// test's name, so it must be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, IcsReaderLayout,
    ::testing::Values(
        TypeCase{"rgb8", Ics_uint8, {640, 480, 3}, "rgb", 0, ozr::RGB, Vector3d<size_t>(640, 480, 1)},
        TypeCase{"Rgb8", Ics_uint8, {640, 480, 3}, "Rgb", 0, ozr::GRAY8, Vector3d<size_t>(640, 480, 3)},
        TypeCase{"rgb16", Ics_uint16, {64, 64, 10, 3}, "RGB", 0, ozr::RGB16, Vector3d<size_t>(64, 64, 10)},
        TypeCase{"gray8", Ics_uint8, {7, 5, 2}, "", 0, ozr::GRAY8, Vector3d<size_t>(7, 5, 2)},
        TypeCase{"signed8", Ics_sint8, {7, 5}, "", 0, ozr::GRAY8, Vector3d<size_t>(7, 5, 1)},
        TypeCase{"gray16", Ics_uint16, {7}, "", 0, ozr::GRAY16, Vector3d<size_t>(7, 1, 1)},
        TypeCase{"signed16", Ics_sint16, {7, 5, 2}, "", 0, ozr::GRAY16, Vector3d<size_t>(7, 5, 2)},
        TypeCase{"binary", Ics_uint8, {7, 5}, "", 1, ozr::BINARY, Vector3d<size_t>(7, 5, 1)},
        TypeCase{"binary_rgb", Ics_uint8, {7, 5, 3}, "rgb", 1, ozr::BINARY, Vector3d<size_t>(7, 5, 1)},
        TypeCase{"float", Ics_real32, {7, 5, 2}, "", 0, ozr::FLOAT, Vector3d<size_t>(7, 5, 2)},
        TypeCase{"float_rgb", Ics_real32, {7, 5, 3}, "rgb", 0, ozr::FLOAT, Vector3d<size_t>(7, 5, 1)},
        TypeCase{"double", Ics_real64, {7, 5, 2}, "", 0, ozr::DOUBLE, Vector3d<size_t>(7, 5, 2)},
        TypeCase{"complex32", Ics_complex32, {7, 5}, "", 0, ozr::COMPLEX_FLOAT, Vector3d<size_t>(7, 5, 1)},
        TypeCase{"complex64", Ics_complex64, {7, 5}, "", 0, ozr::COMPLEX_DOUBLE, Vector3d<size_t>(7, 5, 1)},
        TypeCase{"int32", Ics_sint32, {7, 5}, "", 0, ozr::UNKNOWN, Vector3d<size_t>(7, 5, 1)}),
    [](const ::testing::TestParamInfo<TypeCase>& info) { return std::string(info.param.what); });

// Five axes are refused outright. Four axes pass that check, since the fourth could be colour, and
// fail only when the unlabelled one is used as a spatial index.
TEST(IcsReaderLayoutErrors, AxisCounts) {
  TempDir dir;
  WriteIcs(dir.file("five.ics"), Fixture(Ics_uint8, {2, 2, 2, 2, 2}));
  ICSReader five(dir.file("five.ics").c_str(), nullptr);
  EXPECT_EQ("ICSReader: At most 3D multi-channel images are supported.", ThrownMessage([&] { five.LoadImageInfo(); }));

  IcsFixture four = Fixture(Ics_uint8, {2, 3, 4, 5});
  four.positions = {{0, 1.0, 1.0, ""}, {1, 2.0, 1.0, ""}, {2, 3.0, 1.0, ""}};
  WriteIcs(dir.file("four.ics"), four);
  ICSReader r(dir.file("four.ics").c_str(), nullptr);
  // Catching InternalException checks the type as well as the message; an exception of another
  // type would leave the test and fail it.
  try {
    r.LoadImageInfo();
    ADD_FAILURE() << "a fourth spatial axis was accepted";
  } catch (const ozr::InternalException& e) {
    EXPECT_EQ("Accessing n-th member of Vector3d where n is not either 0,1 or 2!", e.message);
  }
  // The failure comes at index 3, after axes 0 to 2 were stored, so the reader still holds their
  // extents and origins.
  EXPECT_EQ(Vector3d<size_t>(2, 3, 4), r.GetDim());
  EXPECT_EQ(Vector3d<float>(1.0f, 2.0f, 3.0f), r.GetOffset());
}

TEST(IcsReaderLayoutErrors, ColourAxisMustHoldThreePlanes) {
  TempDir dir;
  for (size_t planes : {size_t(2), size_t(4)}) {
    WriteIcs(dir.file("c.ics"), Fixture(Ics_uint8, {4, 4, planes}, {"", "", "rgb"}));
    ICSReader r(dir.file("c.ics").c_str(), nullptr);
    // find() returning 0 means the message begins with the prefix. The rest of the wording is left
    // free.
    EXPECT_EQ(0u, ThrownMessage([&] { r.LoadImageInfo(); }).find("ICSReader: ")) << planes;
  }
}

// ---------------------------------------------------------------------------
// Positions and units

struct UnitCase {
  const char* what;
  // Each entry is axis, origin, scale and unit; axes without an entry keep what libics gives them.
  std::vector<IcsPosition> positions;
  bool has_resolution;
  // Compared only when has_resolution is true; otherwise the value is a filler.
  Vector3d<float> resolution;
  Vector3d<float> offset;
};

void PrintTo(const UnitCase& c, std::ostream* os) { *os << c.what; }

class IcsReaderUnits : public ::testing::TestWithParam<UnitCase> {};

TEST_P(IcsReaderUnits, ResolutionInPixelsPerMicron) {
  TempDir dir;
  const UnitCase& c = GetParam();
  IcsFixture f = Fixture(Ics_uint8, {4, 3, 2});
  f.positions = c.positions;
  WriteIcs(dir.file("u.ics"), f);
  ICSReader r(dir.file("u.ics").c_str(), nullptr);
  r.LoadImageInfo();
  EXPECT_EQ(c.offset, r.GetOffset());
  // Without a known unit the pointer is null, so the test must return before the loop that
  // dereferences it.
  if (!c.has_resolution) {
    EXPECT_EQ(nullptr, r.GetResolution());
    return;
  }
  ASSERT_NE(nullptr, r.GetResolution());
  // The tolerance is relative, 4e-5 for an expected 4.0, because the values pass through unit
  // conversion, a reciprocal and float rounding.
  for (unsigned long d = 0; d < 3; ++d)
    EXPECT_NEAR(c.resolution[d], (*r.GetResolution())[d], 1e-5 * c.resolution[d]) << d;
}

// Worked values: 0.002 mm is 2 microns, giving 0.5; 0.0001 cm is 1 micron, giving 1; 0.0001 inch
// is 2.54 microns, giving 1 / 2.54. One axis with a known unit is enough for a resolution, and the
// others then report 1, as y_only shows. Units are matched exactly: "nm", "um " with a space and
// "Microns" with a capital do not count. An origin is passed on as stored: 12.5 with unit mm stays
// 12.5, while the scale of 1 mm on the same axis becomes 0.001.
INSTANTIATE_TEST_SUITE_P(
    Table, IcsReaderUnits,
    ::testing::Values(
        UnitCase{"none", {}, false, Vector3d<float>(0.0f), Vector3d<float>(0.0f)},
        UnitCase{"micrometers",
                 {{0, 0, 0.5, "micrometers"}, {1, 0, 0.5, "micrometers"}, {2, 0, 0.25, "micrometers"}},
                 true, Vector3d<float>(2.0f, 2.0f, 4.0f), Vector3d<float>(0.0f)},
        UnitCase{"mm", {{0, 0, 0.002, "mm"}, {1, 0, 0.002, "mm"}, {2, 0, 0.002, "mm"}}, true,
                 Vector3d<float>(0.5f), Vector3d<float>(0.0f)},
        UnitCase{"others", {{0, 0, 2.0, "microns"}, {1, 0, 0.0001, "cm"}, {2, 0, 0.0001, "inch"}}, true,
                 Vector3d<float>(0.5f, 1.0f, 1.0f / 2.54f), Vector3d<float>(0.0f)},
        UnitCase{"y_only", {{1, 0, 0.25, "um"}}, true, Vector3d<float>(1.0f, 4.0f, 1.0f), Vector3d<float>(0.0f)},
        UnitCase{"unknown_units", {{0, 0, 0.5, "nm"}, {1, 0, 0.5, "um "}, {2, 0, 0.5, "Microns"}}, false,
                 Vector3d<float>(0.0f), Vector3d<float>(0.0f)},
        UnitCase{"origin_unconverted", {{0, 12.5, 1.0, "mm"}, {1, -3.0, 1.0, ""}}, true,
                 Vector3d<float>(0.001f, 1.0f, 1.0f), Vector3d<float>(12.5f, -3.0f, 0.0f)}),
    [](const ::testing::TestParamInfo<UnitCase>& info) { return std::string(info.param.what); });

// ---------------------------------------------------------------------------
// File names

TEST(IcsReaderFileNames, ByVersion) {
  TempDir dir;
  // The vector starts with an entry, and is used again for the second file, so a GetFileNames that
  // appended instead of replacing would show.
  std::vector<std::string> names = {"stale"};

  IcsFixture v1 = Fixture(Ics_uint8, {4, 3});
  v1.version = 1;
  WriteIcs(dir.file("cell.ics"), v1);
  // LoadImageInfo is not called here: the names must be available once the reader is constructed.
  ICSReader r1(dir.file("cell.ics").c_str(), nullptr);
  EXPECT_EQ(2u, r1.GetFileNames(names));
  EXPECT_EQ((std::vector<std::string>{dir.file("cell.ics"), dir.file("cell.ids")}), names);

  WriteIcs(dir.file("own.ics"), Fixture(Ics_uint8, {4, 3}));
  ICSReader r2(dir.file("own.ics").c_str(), nullptr);
  EXPECT_EQ(1u, r2.GetFileNames(names));
  EXPECT_EQ((std::vector<std::string>{dir.file("own.ics")}), names);
}

// A version 2 header whose data lie in another file, as libics writes it.
void WriteExternal(const std::string& header, const std::string& source, const std::vector<size_t>& dims,
                   size_t offset) {
  ICS* ics = nullptr;
  ASSERT_EQ(IcsErr_Ok, IcsOpen(&ics, header.c_str(), "w2"));
  // With a source set, libics writes the header alone.
  const bool ok = IcsSetLayout(ics, Ics_uint8, static_cast<int>(dims.size()), dims.data()) == IcsErr_Ok &&
                  IcsSetSource(ics, source.c_str(), offset) == IcsErr_Ok;
  // The handle is closed before the result of the setup is asserted, so a failed layout or source
  // does not leak it.
  ASSERT_EQ(IcsErr_Ok, IcsClose(ics));
  ASSERT_TRUE(ok);
}

// The header is written before raw.bin exists, which works because it only records the path and
// the offset. The data file has to be there by the time the voxels are loaded.
TEST(IcsReaderFileNames, ExternalSourceIsListedSecond) {
  TempDir dir;
  WriteExternal(dir.file("ext.ics"), dir.file("raw.bin"), {4, 3}, 5);
  // Five filler bytes match the offset given above, and the 4 x 3 voxels follow with the values 40
  // to 51. 'h' is 104, so a read that began too early would show it.
  std::string raw(5, 'h');
  for (int i = 0; i < 12; ++i) raw += static_cast<char>(40 + i);
  ozr_test::WriteFileBytes(dir.file("raw.bin"), raw);
  ICSReader r(dir.file("ext.ics").c_str(), nullptr);
  std::vector<std::string> names;
  EXPECT_EQ(2u, r.GetFileNames(names));
  EXPECT_EQ((std::vector<std::string>{dir.file("ext.ics"), dir.file("raw.bin")}), names);
  r.LoadImageInfo();
  const std::vector<unsigned char> v = Load<unsigned char>(r, 12);
  EXPECT_EQ(std::string(raw.begin() + 5, raw.end()), std::string(v.begin(), v.end()));
}

// ---------------------------------------------------------------------------
// Data

template <typename T>
class IcsReaderData : public ::testing::Test {};
TYPED_TEST_SUITE(IcsReaderData, ozr_test::IcsScalarTypes);

TYPED_TEST(IcsReaderData, WholeImageStraightFromTheFile) {
  TempDir dir;
  for (int version : {1, 2}) {
    for (bool gzip : {false, true}) {
      IcsFixture f = Fixture(IcsScalar<TypeParam>::data_type, {5, 4, 3});
      f.version = version;
      f.gzip = gzip;
      // The four combinations get names of their own, such as d1z.ics for version 1 with gzip, so
      // no header or data file is overwritten by the next.
      const std::string name = dir.file("d" + std::to_string(version) + (gzip ? "z" : "") + ".ics");
      WriteIcs(name, f);
      ICSReader r(name.c_str(), nullptr);
      // -1 stands for no channel. It is set on both sides of LoadImageInfo, and neither call may
      // disturb the whole read.
      r.ChooseChannel(-1);
      r.LoadImageInfo();
      r.ChooseChannel(-1);
      EXPECT_EQ(f.Bytes(), AsBytes(Load<TypeParam>(r, 60))) << name;
    }
  }
}

TYPED_TEST(IcsReaderData, RegionOfTheFile) {
  TempDir dir;
  IcsFixture f = Fixture(IcsScalar<TypeParam>::data_type, {6, 5, 4});
  WriteIcs(dir.file("r.ics"), f);
  // Offset (1, 2, 1) and size (3, 2, 2) cover x 1 to 3, y 2 to 3 and z 1 to 2, which makes 12
  // voxels.
  const VoxelVOI voi(Vector3d<int>(1, 2, 1), Vector3d<unsigned long>(3, 2, 2));
  ICSReader r(dir.file("r.ics").c_str(), &voi);
  r.LoadImageInfo();
  // GetDim() keeps reporting the whole file, so a caller who passes a region must size the buffer
  // from the region.
  EXPECT_EQ(Vector3d<size_t>(6, 5, 4), r.GetDim());
  const std::vector<unsigned char> all = f.Bytes();
  std::vector<unsigned char> expected;
  for (size_t z = 1; z < 3; ++z)
    for (size_t y = 2; y < 4; ++y)
      for (size_t x = 1; x < 4; ++x) {
        // x runs fastest, then y, then z. The first voxel of the box, (1, 2, 1), has index (1 * 5
        // + 2) * 6 + 1 = 43, scaled to bytes by the element size.
        const size_t at = ((z * 5 + y) * 6 + x) * sizeof(TypeParam);
        expected.insert(expected.end(), all.begin() + at, all.begin() + at + sizeof(TypeParam));
      }
  EXPECT_EQ(expected, AsBytes(Load<TypeParam>(r, 12)));
}

template <typename T>
class IcsReaderColour : public ::testing::Test {};
using ColourTypes = ::testing::Types<unsigned char, unsigned short>;
TYPED_TEST_SUITE(IcsReaderColour, ColourTypes);

// The file holds three whole planes one after another, while RGB_generic keeps the three values of
// a voxel together. With 24 voxels to a plane, voxel i takes red from i, green from 24 + i and
// blue from 48 + i.
TYPED_TEST(IcsReaderColour, PlanesAreInterleavedAndTheChannelIgnored) {
  TempDir dir;
  const size_t n = 4 * 3 * 2;
  IcsFixture f = Fixture(IcsScalar<TypeParam>::data_type, {4, 3, 2, 3}, {"", "", "", "RGB"});
  WriteIcs(dir.file("c.ics"), f);
  std::vector<TypeParam> planes(3 * n);
  const std::vector<unsigned char> bytes = f.Bytes();
  // Copying the bytes into typed elements avoids reading them through a cast pointer, which
  // alignment and aliasing rules may forbid.
  std::memcpy(planes.data(), bytes.data(), bytes.size());
  // Colour voxels need all three planes, so choosing channel 1 must give the same result as
  // choosing none.
  for (int channel : {-1, 1}) {
    ICSReader r(dir.file("c.ics").c_str(), nullptr);
    r.ChooseChannel(channel);
    r.LoadImageInfo();
    ASSERT_EQ(sizeof(TypeParam) == 1 ? ozr::RGB : ozr::RGB16, r.GetVoxelType());
    const std::vector<RGB_generic<TypeParam> > v = Load<RGB_generic<TypeParam> >(r, n);
    for (size_t i = 0; i < n; ++i) {
      EXPECT_EQ(planes[i], v[i].red);
      EXPECT_EQ(planes[n + i], v[i].green);
      EXPECT_EQ(planes[2 * n + i], v[i].blue);
    }
  }
  // A region keeps all three planes of its box.
  const VoxelVOI voi(Vector3d<int>(1, 1, 1), Vector3d<unsigned long>(2, 2, 1));
  ICSReader r(dir.file("c.ics").c_str(), &voi);
  r.LoadImageInfo();
  const std::vector<RGB_generic<TypeParam> > v = Load<RGB_generic<TypeParam> >(r, 4);
  size_t k = 0;
  for (size_t y = 1; y < 3; ++y)
    for (size_t x = 1; x < 3; ++x, ++k) {
      // Index within one plane at z = 1. The first voxel of the box, (1, 1, 1), is (3 + 1) * 4 + 1
      // = 17, so its green lies at 41 and its blue at 65.
      const size_t i = (1 * 3 + y) * 4 + x;
      EXPECT_EQ(planes[i], v[k].red);
      EXPECT_EQ(planes[n + i], v[k].green);
      EXPECT_EQ(planes[2 * n + i], v[k].blue);
    }
}

// The GRAY8 case of a region: 100 bytes of the box from (5, 5, 0).
TEST(IcsReaderRegion, Gray8BoxFromItsOffset) {
  TempDir dir;
  IcsFixture f = Fixture(Ics_uint8, {20, 20, 2});
  WriteIcs(dir.file("g.ics"), f);
  // The box is narrower than the image: it starts at 5 * 20 + 5 = 105 and its next row at 125,
  // while the rows in the buffer follow each other every 10 bytes.
  const VoxelVOI voi(Vector3d<int>(5, 5, 0), Vector3d<unsigned long>(10, 10, 1));
  ICSReader r(dir.file("g.ics").c_str(), &voi);
  r.ChooseChannel(-1);
  r.LoadImageInfo();
  r.ChooseChannel(-1);
  const std::vector<unsigned char> v = Load<unsigned char>(r, 100);
  const std::vector<unsigned char> all = f.Bytes();
  for (size_t y = 0; y < 10; ++y)
    for (size_t x = 0; x < 10; ++x) EXPECT_EQ(all[(5 + y) * 20 + 5 + x], v[y * 10 + x]);
}

TEST(IcsReaderRegion, OutsideTheImageOrWithAChannelIsRefused) {
  TempDir dir;
  WriteIcs(dir.file("g.ics"), Fixture(Ics_uint8, {8, 8}));
  const VoxelVOI cases[] = {
      VoxelVOI(Vector3d<int>(-1, 0, 0), Vector3d<unsigned long>(2, 2, 1)),
      VoxelVOI(Vector3d<int>(7, 0, 0), Vector3d<unsigned long>(2, 2, 1)),
      VoxelVOI(Vector3d<int>(0, 0, 1), Vector3d<unsigned long>(2, 2, 1)),  // no z axis in the file
      VoxelVOI(Vector3d<int>(0, 0, 0), Vector3d<unsigned long>(2, 2, 2)),
  };
  // In order: a negative x, an x range ending at 9 in an image 8 wide, a start at z = 1 where the
  // extent is 1, and a depth of 2 in that same extent. LoadImageInfo accepts them all; the refusal
  // comes with the data.
  for (const VoxelVOI& voi : cases) {
    ICSReader r(dir.file("g.ics").c_str(), &voi);
    r.LoadImageInfo();
    std::vector<unsigned char> buf(16, 0xAB);
    EXPECT_EQ(0u, ThrownMessage([&] { r.LoadImageData(buf.data()); }).find("ICSReader: ")) << voi.offset;
    // The unchanged fill shows that the check comes before the first write to the caller's buffer.
    EXPECT_EQ(std::vector<unsigned char>(16, 0xAB), buf);
  }
  // libics reopens the data for a region, so a skipped channel would be lost.
  const VoxelVOI voi(Vector3d<int>(0, 0, 0), Vector3d<unsigned long>(2, 2, 1));
  ICSReader r(dir.file("g.ics").c_str(), &voi);
  // The box itself lies inside the image, so the chosen channel is the reason for this refusal.
  r.ChooseChannel(1);
  r.LoadImageInfo();
  std::vector<unsigned char> buf(4);
  EXPECT_EQ(0u, ThrownMessage([&] { r.LoadImageData(buf.data()); }).find("ICSReader: "));
}

// A float file with a colour axis holds three blocks of the image's size:
// the channel picks one of them.
TEST(IcsReaderChannel, SkipsToTheChosenBlock) {
  TempDir dir;
  IcsFixture f = Fixture(Ics_real32, {4, 3, 3}, {"", "", "rgb"});
  std::vector<float> planes(36);
  // Each value occurs once, so a wrong block or a shifted start shows. Channel 1, for instance,
  // must give 12.5 to 23.5.
  for (size_t i = 0; i < planes.size(); ++i) planes[i] = static_cast<float>(i) + 0.5f;
  f.data.resize(planes.size() * sizeof(float));
  std::memcpy(f.data.data(), planes.data(), f.data.size());
  // A compressed stream has no direct seek, so reaching a later block means inflating the data
  // before it. This makes the skip harder than in a plain file.
  f.gzip = true;
  WriteIcs(dir.file("p.ics"), f);
  for (int channel : {0, 1, 2}) {
    ICSReader r(dir.file("p.ics").c_str(), nullptr);
    r.ChooseChannel(channel);
    r.LoadImageInfo();
    r.ChooseChannel(channel);
    ASSERT_EQ(Vector3d<size_t>(4, 3, 1), r.GetDim());
    // The colour axis is left out of the extent, so one load fills 4 * 3 * 1 = 12 floats, a third
    // of the file's data.
    const std::vector<float> v = Load<float>(r, 12);
    EXPECT_EQ(std::vector<float>(planes.begin() + 12 * channel, planes.begin() + 12 * (channel + 1)), v)
        << channel;
    // A second read starts from the beginning again, as whole reads do.
    EXPECT_EQ(v, Load<float>(r, 12)) << channel;
  }
  // No channel chosen: reading one block of three would lose the others.
  for (int channel : {-1, 3, -2}) {
    // Besides -1, the values 3 (one past the last block) and -2 are refused as well; they are
    // neither clamped nor wrapped.
    ICSReader r(dir.file("p.ics").c_str(), nullptr);
    r.ChooseChannel(channel);
    r.LoadImageInfo();
    // -7 does not occur in the file, so an unchanged buffer proves that the refusal came before
    // any voxel was stored.
    std::vector<float> buf(13, -7.0f);
    EXPECT_EQ(0u, ThrownMessage([&] { r.LoadImageData(buf.data()); }).find("ICSReader: ")) << channel;
    EXPECT_EQ(std::vector<float>(13, -7.0f), buf);
  }
}

TEST(IcsReaderData, BinaryBytesBecomeValidBools) {
  TempDir dir;
  IcsFixture f = Fixture(Ics_uint8, {6});
  f.significant_bits = 1;
  // A bool may hold only 0 or 1, and using one with another bit pattern is undefined behaviour.
  // The reader therefore has to turn 7, 255 and 2 into true instead of copying the bytes.
  f.data = {0, 1, 7, 255, 0, 2};
  WriteIcs(dir.file("b.ics"), f);
  ICSReader r(dir.file("b.ics").c_str(), nullptr);
  r.LoadImageInfo();
  ASSERT_EQ(ozr::BINARY, r.GetVoxelType());
  // A plain array, because std::vector<bool> packs its elements into bits and offers no bool
  // pointer to load into.
  std::unique_ptr<bool[]> v(new bool[6]);
  r.LoadImageData(v.get());
  const bool expected[6] = {false, true, true, true, false, true};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(expected[i], v[i]) << i;
}

TEST(IcsReaderData, OverloadOfAnotherElementSizeIsRefused) {
  TempDir dir;
  WriteIcs(dir.file("g.ics"), Fixture(Ics_uint8, {4, 4}));
  ICSReader r(dir.file("g.ics").c_str(), nullptr);
  r.LoadImageInfo();
  // The buffer has one element for each of the 16 voxels, but of two bytes instead of one.
  // Accepting it would pack the voxels into the first half and pass off byte pairs as values.
  std::vector<unsigned short> buf(16, 77);
  EXPECT_EQ(0u, ThrownMessage([&] { r.LoadImageData(buf.data()); }).find("ICSReader: "));
  EXPECT_EQ(std::vector<unsigned short>(16, 77), buf);
  // The types that ICS has no data for are left alone.
  std::vector<int> ints(4, 5);
  // This call is not wrapped in ThrownMessage: the int overload must return quietly, and an
  // exception would fail the test.
  r.LoadImageData(ints.data());
  EXPECT_EQ(std::vector<int>(4, 5), ints);
}

// The constructor already opens the file, so a missing one is reported there and not at
// LoadImageInfo.
TEST(IcsReaderOpen, MissingFileIsALibicsError) {
  TempDir dir;
  EXPECT_EQ("ICS error: File open error on .ics file",
            ThrownMessage([&] { ICSReader r(dir.file("none.ics").c_str(), nullptr); }));
}

// Our writer's files read back through our reader.
TEST(IcsRoundTrip, GeometryAndVoxels) {
  TempDir dir;
  const Vector3d<float> res(2.0f, 4.0f, 0.5f);
  std::vector<RGB_generic<unsigned short> > v(5 * 4 * 2);
  // The three components differ within each voxel, so swapped planes show. Green stays near 60000,
  // above the signed 16 bit range, which would reveal a sign error or a lost high byte.
  for (size_t i = 0; i < v.size(); ++i)
    v[i] = RGB_generic<unsigned short>(static_cast<unsigned short>(i), static_cast<unsigned short>(60000 - i),
                                       static_cast<unsigned short>(i * 100));
  for (unsigned version : {1u, 2u}) {
    const std::string name = dir.file("rt" + std::to_string(version) + ".ics");
    {
      // The writer lives in a block of its own, so it is destroyed before the reader opens the
      // file.
      ICSWriter w(name.c_str(), version);
      w.SetDim(5, 4, 2);
      w.SetVoxelType(ozr::RGB16);
      w.SetResolution(res);
      w.SetOffset(Vector3d<float>(1.25f, -2.5f, 10.0f));
      w.SaveImageInfo();
      w.SaveImageData(v.data());
    }
    ICSReader r(name.c_str(), nullptr);
    r.LoadImageInfo();
    EXPECT_EQ(ozr::RGB16, r.GetVoxelType());
    EXPECT_EQ(Vector3d<size_t>(5, 4, 2), r.GetDim());
    // These origins are exact in binary and are not converted, so they are compared without a
    // tolerance. The resolution is inverted on writing and again on reading, and gets one.
    EXPECT_EQ(Vector3d<float>(1.25f, -2.5f, 10.0f), r.GetOffset());
    ASSERT_NE(nullptr, r.GetResolution());
    for (unsigned long d = 0; d < 3; ++d) EXPECT_NEAR(res[d], (*r.GetResolution())[d], 1e-5);
    const std::vector<RGB_generic<unsigned short> > back = Load<RGB_generic<unsigned short> >(r, v.size());
    for (size_t i = 0; i < v.size(); ++i) {
      EXPECT_EQ(v[i].red, back[i].red);
      EXPECT_EQ(v[i].green, back[i].green);
      EXPECT_EQ(v[i].blue, back[i].blue);
    }
  }
}

}  // namespace
