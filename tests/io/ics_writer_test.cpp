// The ICS writer: files are checked by reading them back through libics.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <complex>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "io/imgICS.h"
#include "tests/support/exceptions.h"
#include "tests/support/ics_fixtures.h"
#include "tests/support/tempdir.h"

namespace {

using ozr::ICSWriter;
using ozr::RGB_generic;
using ozr::Vector3d;
using ozr_test::IcsContents;
using ozr_test::IcsScalar;
using ozr_test::ReadIcs;
using ozr_test::TempDir;

// Sorts the names because directory_iterator gives entries in no fixed order and the tests compare
// whole lists. Folders are listed as well as files, which FailedCloseRemovesWhatItWrote relies on.
std::vector<std::string> FilesIn(const TempDir& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

using ozr_test::ThrownMessage;

// Runs one complete write. Everything that describes the image is set before SaveImageInfo, and
// the voxels go last. A null resolution means SetResolution is not called at all, which is a case
// of its own for the positions. Compression is off here unless asked for, while the writer's own
// default is on.
template <typename T>
void Save(const std::string& name, unsigned version, ozr::ImgVoxelType type, Vector3d<size_t> size,
          const std::vector<T>& voxels, bool compression = false,
          const Vector3d<float>* resolution = nullptr, Vector3d<float> offset = Vector3d<float>(0.0f)) {
  ICSWriter w(name.c_str(), version);
  w.SetDim(size);
  w.SetVoxelType(type);
  if (resolution != nullptr) w.SetResolution(*resolution);
  w.SetCompression(compression);
  w.SetOffset(offset);
  w.SaveImageInfo();
  w.SaveImageData(voxels.data());
}

TEST(IcsWriterVersion, OtherVersionsThrowThePlainExceptionAndOpenNothing) {
  TempDir dir;
  // The values just below and just above the accepted 1 and 2, and one far away.
  for (unsigned version : {0u, 3u, 100u}) {
    // The specific exception types are caught before LibException, since a handler for a base
    // class placed first would take them too and the test could not tell them apart.
    try {
      ICSWriter w(dir.file("a.ics").c_str(), version);
      ADD_FAILURE() << "version " << version << " accepted";
    } catch (const ozr::IOException&) {
      ADD_FAILURE() << "IOException instead of the plain kind";
    } catch (const ozr::InternalException&) {
      ADD_FAILURE() << "InternalException instead of the plain kind";
    } catch (const ozr::LibException& e) {
      EXPECT_EQ("ozrcore: Unknown ICS version.", e.message);
    }
  }
  // The constructor alone must refuse, before it creates a.ics.
  EXPECT_TRUE(FilesIn(dir).empty());
}

TEST(IcsWriterVersion, Version1WritesHeaderAndDataFileVersion2OneFile) {
  TempDir dir;
  const std::vector<unsigned char> v = {1, 2, 3, 4, 5, 6};
  Save(dir.file("one.ics"), 1, ozr::GRAY8, Vector3d<size_t>(3, 2, 1), v);
  Save(dir.file("two.ics"), 2, ozr::GRAY8, Vector3d<size_t>(3, 2, 1), v);
  EXPECT_EQ((std::vector<std::string>{"one.ics", "one.ids", "two.ics"}), FilesIn(dir));
  const IcsContents one = ReadIcs(dir.file("one.ics"));
  const IcsContents two = ReadIcs(dir.file("two.ics"));
  EXPECT_EQ(1, one.version);
  EXPECT_EQ(2, two.version);
  EXPECT_EQ(v, one.data);
  EXPECT_EQ(v, two.data);
  // An uncompressed version 1 data file is the bare voxels with no header, so here it is exactly
  // the six bytes 1 to 6.
  EXPECT_EQ(std::string(v.begin(), v.end()), ozr_test::ReadFileBytes(dir.file("one.ids")));
}

// The extents given to the writer and the axis lengths expected in the file.
struct AxesCase {
  Vector3d<size_t> size;
  std::vector<size_t> dims;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// AxesCase. Failures then show the size instead of the raw bytes of the struct.
void PrintTo(const AxesCase& c, std::ostream* os) { *os << c.size; }

class IcsWriterAxes : public ::testing::TestWithParam<AxesCase> {};

TEST_P(IcsWriterAxes, OnlyTrailingExtentsOfOneAreDropped) {
  TempDir dir;
  const AxesCase& c = GetParam();
  std::vector<unsigned short> v(c.size.x * c.size.y * c.size.z);
  // Values from 1000 up need both bytes of a voxel and are all different, so a lost high byte or a
  // moved voxel shows.
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<unsigned short>(1000 + i);
  Save(dir.file("a.ics"), 2, ozr::GRAY16, c.size, v);
  const IcsContents f = ReadIcs(dir.file("a.ics"));
  EXPECT_EQ(c.dims, f.dims);
  EXPECT_EQ(v, f.DataAs<unsigned short>());
}

// In 5 x 1 x 3 the middle extent of one must stay, or the z extent would be read back as y. In 1 x
// 1 x 1 the x axis stays, so a file has at least one axis.
INSTANTIATE_TEST_SUITE_P(
    Sizes, IcsWriterAxes,
    ::testing::Values(AxesCase{Vector3d<size_t>(5, 1, 1), {5}}, AxesCase{Vector3d<size_t>(5, 4, 1), {5, 4}},
                      AxesCase{Vector3d<size_t>(5, 1, 3), {5, 1, 3}},
                      AxesCase{Vector3d<size_t>(5, 4, 3), {5, 4, 3}},
                      AxesCase{Vector3d<size_t>(1, 1, 1), {1}}));

// For the 24 voxels used below this gives 1, 4, 7 up to 23 * 3 + 1 = 70, all different and small
// enough for a signed 8-bit type.
template <typename T>
T Sample(size_t i) {
  return static_cast<T>(i * 3 + 1);
}

template <typename T>
class IcsWriterScalar : public ::testing::Test {};
TYPED_TEST_SUITE(IcsWriterScalar, ozr_test::IcsScalarTypes);

TYPED_TEST(IcsWriterScalar, DataTypeBitsAndVoxelsReachTheFile) {
  TempDir dir;
  const Vector3d<size_t> size(4, 3, 2);
  std::vector<TypeParam> v(24);
  for (size_t i = 0; i < v.size(); ++i) v[i] = Sample<TypeParam>(i);
  for (unsigned version : {1u, 2u}) {
    for (bool gzip : {false, true}) {
      // Each combination gets its own name, v1.ics, v1z.ics, v2.ics and v2z.ics, so no read can
      // pick up the file of an earlier round.
      const std::string name = dir.file("v" + std::to_string(version) + (gzip ? "z" : "") + ".ics");
      Save(name, version, ozr::VoxelCodeOf<TypeParam>::value, size, v, gzip);
      const IcsContents f = ReadIcs(name);
      EXPECT_EQ(IcsScalar<TypeParam>::data_type, f.data_type);
      EXPECT_EQ(IcsScalar<TypeParam>::bits, f.significant_bits);
      EXPECT_EQ((std::vector<size_t>{4, 3, 2}), f.dims);
      EXPECT_EQ(gzip ? IcsCompr_gzip : IcsCompr_uncompressed, f.compression);
      EXPECT_EQ(v, f.DataAs<TypeParam>());
    }
  }
}

// A folder per test, and writers of files in it with their size and voxel
// type set and their header described.
class IcsWriterTest : public ::testing::Test {
 protected:
  // The description, when given, is set before SaveImageInfo.
  std::unique_ptr<ICSWriter> Described(const std::string& file, unsigned version, Vector3d<size_t> size,
                                       ozr::ImgVoxelType type,
                                       const ozr::DescriptionMap* description = nullptr) {
    // Compression, resolution and offset are left untouched, so files made this way show the
    // writer's defaults.
    auto w = std::make_unique<ICSWriter>(dir.file(file).c_str(), version);
    w->SetDim(size);
    w->SetVoxelType(type);
    if (description != nullptr) w->SetDescription(*description);
    w->SaveImageInfo();
    return w;
  }

  // A fixture member outlives the locals of the test body, so writers held there are destroyed
  // while the folder still exists.
  TempDir dir;
};
using IcsWriterBinary = IcsWriterTest;
using IcsWriterHistory = IcsWriterTest;
using IcsWriterRefusal = IcsWriterTest;
using IcsWriterLifecycle = IcsWriterTest;

TEST_F(IcsWriterBinary, UnsignedBytesWithOneSignificantBit) {
  // A plain bool array, because std::vector<bool> packs its bits and has no bool pointer to hand
  // to SaveImageData.
  std::unique_ptr<bool[]> v(new bool[6]{true, false, false, true, true, false});
  Described("b.ics", 2, Vector3d<size_t>(3, 2, 1), ozr::BINARY)->SaveImageData(v.get());
  const IcsContents f = ReadIcs(dir.file("b.ics"));
  EXPECT_EQ(Ics_uint8, f.data_type);
  EXPECT_EQ(1u, f.significant_bits);
  EXPECT_EQ((std::vector<unsigned char>{1, 0, 0, 1, 1, 0}), f.data);
}

template <typename T>
class IcsWriterColour : public ::testing::Test {};
using ColourTypes = ::testing::Types<unsigned char, unsigned short>;
TYPED_TEST_SUITE(IcsWriterColour, ColourTypes);

TYPED_TEST(IcsWriterColour, ColourAxisLastAsThreePlanes) {
  TempDir dir;
  const bool wide = sizeof(TypeParam) == 2;
  // With z = 1 the z axis is dropped and colour becomes the third axis, {5, 4, 3}; with z = 2 it
  // is the fourth, {5, 4, 2, 3}.
  for (size_t z : {size_t(1), size_t(2)}) {
    const Vector3d<size_t> size(5, 4, z);
    const size_t n = 20 * z;
    std::vector<RGB_generic<TypeParam> > v(n);
    // At most 40 voxels, so red stays in 0 to 39, green in 100 to 139 and blue in 200 to 219. All
    // fit in a byte, and the ranges do not overlap, so swapped planes cannot pass.
    for (size_t i = 0; i < n; ++i)
      v[i] = RGB_generic<TypeParam>(static_cast<TypeParam>(i), static_cast<TypeParam>(100 + i),
                                    static_cast<TypeParam>(200 + i / 2));
    const std::string name = dir.file("c" + std::to_string(z) + ".ics");
    Save(name, 2, wide ? ozr::RGB16 : ozr::RGB, size, v);
    const IcsContents f = ReadIcs(name);
    std::vector<size_t> dims = {5, 4};
    if (z > 1) dims.push_back(z);
    dims.push_back(3);
    EXPECT_EQ(dims, f.dims);
    EXPECT_EQ(wide ? Ics_uint16 : Ics_uint8, f.data_type);
    EXPECT_EQ(8 * sizeof(TypeParam), f.significant_bits);
    const size_t c = dims.size() - 1;
    EXPECT_EQ("RGB", f.order[c]);
    EXPECT_EQ("RGB", f.label[c]);
    // Colour is not a distance, so its axis has a neutral origin and scale and no unit.
    EXPECT_EQ(0.0, f.origin[c]);
    EXPECT_EQ(1.0, f.scale[c]);
    EXPECT_EQ("undefined", f.units[c]);
    const std::vector<TypeParam> planes = f.DataAs<TypeParam>();
    ASSERT_EQ(3 * n, planes.size());
    // In memory the three colours of a voxel lie together; in the file each colour is a plane of n
    // values. With n = 20, voxel 3 has its red at 3, its green (103) at 23 and its blue (201) at
    // 43.
    for (size_t i = 0; i < n; ++i) {
      EXPECT_EQ(v[i].red, planes[i]);
      EXPECT_EQ(v[i].green, planes[n + i]);
      EXPECT_EQ(v[i].blue, planes[2 * n + i]);
    }
  }
}

TEST(IcsWriterPositions, WithoutResolutionOriginIsOffsetScaleOneNoUnits) {
  TempDir dir;
  const std::vector<float> v(24, 1.5f);
  Save(dir.file("p.ics"), 2, ozr::FLOAT, Vector3d<size_t>(4, 3, 2), v, false, nullptr,
       Vector3d<float>(1.5f, -2.25f, 7.0f));
  const IcsContents f = ReadIcs(dir.file("p.ics"));
  // The offsets are exact in binary, so the float values can be compared with doubles without a
  // tolerance.
  EXPECT_EQ((std::vector<double>{1.5, -2.25, 7.0}), f.origin);
  EXPECT_EQ((std::vector<double>{1.0, 1.0, 1.0}), f.scale);
  EXPECT_EQ((std::vector<std::string>{"undefined", "undefined", "undefined"}), f.units);
}

TEST(IcsWriterPositions, ResolutionBecomesMicronsPerPixel) {
  TempDir dir;
  const std::vector<float> v(24, 1.5f);
  const Vector3d<float> res(2.0f, 4.0f, 0.5f);
  Save(dir.file("p.ics"), 2, ozr::FLOAT, Vector3d<size_t>(4, 3, 2), v, false, &res,
       Vector3d<float>(0.5f, 0.0f, 3.0f));
  const IcsContents f = ReadIcs(dir.file("p.ics"));
  EXPECT_EQ((std::vector<double>{0.5, 0.0, 3.0}), f.origin);
  // The scale is the reciprocal of the resolution: 2 pixels per micron give 0.5 microns per pixel,
  // 4 give 0.25 and 0.5 gives 2. The origin above is the offset as given, not multiplied by the
  // scale.
  EXPECT_EQ((std::vector<double>{0.5, 0.25, 2.0}), f.scale);
  EXPECT_EQ((std::vector<std::string>{"micrometers", "micrometers", "micrometers"}), f.units);
}

TEST_F(IcsWriterHistory, SoftwareEntryOnlyAndNoDescription) {
  const ozr::DescriptionMap description{{"Software", "vizoza"}, {"Secret", "do-not-store"}};
  const std::vector<unsigned char> v = {1, 2, 3, 4};
  Described("h.ics", 2, Vector3d<size_t>(2, 2, 1), ozr::GRAY8, &description)->SaveImageData(v.data());
  const IcsContents f = ReadIcs(dir.file("h.ics"));
  ASSERT_EQ(1u, f.history.size());
  EXPECT_EQ("software", f.history[0].first);
  EXPECT_EQ("vizoza", f.history[0].second);
  // Searches the raw bytes too, since the header is text and could hold the value in a place that
  // the history entries do not show.
  EXPECT_EQ(std::string::npos, ozr_test::ReadFileBytes(dir.file("h.ics")).find("do-not-store"));
}

TEST_F(IcsWriterHistory, CompressionIsOnByDefault) {
  const std::vector<unsigned char> v = {9, 8, 7, 6};
  // Described never calls SetCompression. Version 1 keeps the data in their own file, so the gzip
  // stream starts at its first byte.
  Described("d.ics", 1, Vector3d<size_t>(2, 2, 1), ozr::GRAY8)->SaveImageData(v.data());
  const IcsContents f = ReadIcs(dir.file("d.ics"));
  EXPECT_EQ(IcsCompr_gzip, f.compression);
  EXPECT_EQ(v, f.data);
  // gzip's magic bytes open the data file.
  const std::string ids = ozr_test::ReadFileBytes(dir.file("d.ids"));
  // Stops the test before the two bytes are indexed in a file that is too short.
  ASSERT_GE(ids.size(), 2u);
  EXPECT_EQ('\x1f', ids[0]);
  EXPECT_EQ('\x8b', ids[1]);
}

// Voxel types without an ICS data type fail before anything is written.
TEST_F(IcsWriterRefusal, VoxelTypesWithoutIcsDataType) {
  for (int code : {0, 4, 11, 12, 13, -1}) {
    ICSWriter w(dir.file("u.ics").c_str(), 2);
    w.SetDim(2, 2, 1);
    w.SetVoxelType(static_cast<ozr::ImgVoxelType>(code));
    // find gives 0 only when the message starts with the prefix, so the error must be the writer's
    // own and not one passed on from libics.
    EXPECT_EQ(0u, ThrownMessage([&] { w.SaveImageInfo(); }).find("ICSWriter: ")) << code;
  }
  EXPECT_TRUE(FilesIn(dir).empty());
}

TEST_F(IcsWriterRefusal, OverloadsWithoutIcsDataType) {
  // The header is a valid FLOAT one, so SaveImageInfo passes and the refusal has to come from the
  // element type of the pointer. One writer takes all four calls, so a refusal must hold after an
  // earlier one as well.
  std::unique_ptr<ICSWriter> w = Described("u.ics", 2, Vector3d<size_t>(2, 1, 1), ozr::FLOAT);
  const int i[2] = {1, 2};
  const unsigned long ul[2] = {1, 2};
  const Vector3d<float> vf[2] = {Vector3d<float>(1.0f), Vector3d<float>(2.0f)};
  const Vector3d<double> vd[2] = {Vector3d<double>(1.0), Vector3d<double>(2.0)};
  EXPECT_EQ(0u, ThrownMessage([&] { w->SaveImageData(i); }).find("ICSWriter: "));
  EXPECT_EQ(0u, ThrownMessage([&] { w->SaveImageData(ul); }).find("ICSWriter: "));
  EXPECT_EQ(0u, ThrownMessage([&] { w->SaveImageData(vf); }).find("ICSWriter: "));
  EXPECT_EQ(0u, ThrownMessage([&] { w->SaveImageData(vd); }).find("ICSWriter: "));
  EXPECT_TRUE(FilesIn(dir).empty());
}

TEST_F(IcsWriterRefusal, ByteCountNotMatchingTheLayoutWritesNothing) {
  {
    // The inner block destroys the writer before the folder is listed, so its destructor must not
    // leave a file either.
    std::unique_ptr<ICSWriter> w = Described("m.ics", 2, Vector3d<size_t>(4, 4, 1), ozr::GRAY16);
    const std::vector<unsigned char> v(16, 1);  // half of what GRAY16 needs
    // SaveImageData gets no length, only a pointer, so the byte count follows from its element
    // type: 16 voxels of 1 byte against the 32 bytes of the layout. The prefix here is that of a
    // libics error.
    EXPECT_EQ(0u, ThrownMessage([&] { w->SaveImageData(v.data()); }).find("ICS error: "));
  }
  EXPECT_TRUE(FilesIn(dir).empty());
}

TEST_F(IcsWriterLifecycle, DestroyedWithoutDataLeavesNoFile) {
  // The returned writer is not kept, so it is destroyed at the end of the statement with its
  // header described but no voxels given.
  for (unsigned version : {1u, 2u}) Described("n.ics", version, Vector3d<size_t>(4, 4, 1), ozr::GRAY8);
  EXPECT_TRUE(FilesIn(dir).empty());
}

TEST_F(IcsWriterLifecycle, SecondSaveIsRefused) {
  std::unique_ptr<ICSWriter> w = Described("s.ics", 2, Vector3d<size_t>(2, 1, 1), ozr::GRAY8);
  const unsigned char v[2] = {1, 2};
  w->SaveImageData(v);
  EXPECT_THROW(w->SaveImageData(v), ozr::InternalException);
  // The writer is still alive here, so the first SaveImageData must have finished the file itself
  // rather than leave that to the destructor. The refused second call must not damage it.
  EXPECT_EQ((std::vector<unsigned char>{1, 2}), ReadIcs(dir.file("s.ics")).data);
}

// A close that fails half-way leaves no partial file behind.
TEST_F(IcsWriterLifecycle, FailedCloseRemovesWhatItWrote) {
  // Version 1: the header is written, then the data file cannot be created.
  ASSERT_EQ(0, ::mkdir(dir.file("f.ids").c_str(), 0755));
  const std::vector<unsigned char> v(6, 3);
  EXPECT_EQ(0u, ThrownMessage([&] { Save(dir.file("f.ics"), 1, ozr::GRAY8, Vector3d<size_t>(3, 2, 1), v); })
                    .find("ICS error: "));
  // The f.ids left is the folder made above to block the data file's name. The header f.ics,
  // already written, must be gone.
  EXPECT_EQ((std::vector<std::string>{"f.ids"}), FilesIn(dir));
  // Version 2 into a folder that does not exist.
  EXPECT_EQ(0u, ThrownMessage([&] {
              Save(dir.file("missing/g.ics"), 2, ozr::GRAY8, Vector3d<size_t>(3, 2, 1), v);
            }).find("ICS error: "));
}

TEST(IcsWriterNames, NamesLibicsWouldCutAreRefused) {
  TempDir dir;
  // Subtracting the folder's length gives a path of about 600 characters wherever the temporary
  // folder lies. The folder's own path must be shorter than 600, as the subtraction is unsigned.
  const std::string stem = dir.file(std::string(600 - dir.path().size(), 'n'));
  EXPECT_EQ(0u, ThrownMessage([&] { ICSWriter w((stem + ".ics").c_str(), 2); }).find("ICSWriter: "));
  // Short enough as given, too long once libics appends ".ics".
  const std::string edge = dir.file(std::string(ICS_MAXPATHLEN - 3 - dir.path().size() - 1, 'e'));
  // The name has ICS_MAXPATHLEN - 3 characters, so it fits by itself, and the four of ".ics" bring
  // it to ICS_MAXPATHLEN + 1. Without this check the refusal below could be for the plain length.
  ASSERT_LT(edge.size(), size_t(ICS_MAXPATHLEN));
  EXPECT_EQ(0u, ThrownMessage([&] { ICSWriter w(edge.c_str(), 2); }).find("ICSWriter: "));
  EXPECT_TRUE(FilesIn(dir).empty());
}

}  // namespace
