// Slices: the plane getters and setters, and ChangeNumberOfSlices.
#include <gtest/gtest.h>

#include <complex>
#include <cstddef>
#include <limits>
#include <string>

#include "core/basic.h"
#include "core/resolution.h"
#include "core/vector3d.h"
#include "image/image3d.h"
#include "tests/image/editing_test_util.h"

namespace {

using ozr::Image3d;
using ozr::Resolution;
using ozr::Vector3d;
using ozr_test::MakeIndexed;
using ozr_test::V;

// Selects the direction a slice is taken across. The helpers below switch on it, so one test body
// can run over the three directions; kAxisName is indexed by its value, so the order here and
// there must agree.
enum Axis { kX, kY, kZ };

template <class T>
void GetSlice(const Image3d<T>& im, Axis a, Image3d<T>& out, size_t i) {
  // The three tests exclude one another, so exactly one getter runs. The argument order is volume,
  // axis, output, position.
  if (a == kX) im.GetSliceX(out, i);
  if (a == kY) im.GetSliceY(out, i);
  if (a == kZ) im.GetSliceZ(out, i);
}

template <class T>
void SetSlice(Image3d<T>& im, Axis a, const Image3d<T>& s, size_t i) {
  if (a == kX) im.SetSliceX(s, i);
  if (a == kY) im.SetSliceY(s, i);
  if (a == kZ) im.SetSliceZ(s, i);
}

// The volume's voxel that plane voxel (a, b) of the plane at i stands for.
Vector3d<size_t> PlaneToVolume(Axis axis, size_t i, size_t a, size_t b) {
  // The coordinate along the axis is fixed at i and the other two keep their x, y, z order. For kY
  // with i = 2, plane voxel (1, 4) is volume voxel (1, 2, 4).
  if (axis == kX) return Vector3d<size_t>(i, a, b);
  if (axis == kY) return Vector3d<size_t>(a, i, b);
  return Vector3d<size_t>(a, b, i);
}

// Size a plane must have: the two remaining extents in their original order, one voxel deep. A 4 x
// 3 x 5 volume gives 3 x 5 x 1 across X, 4 x 5 x 1 across Y and 4 x 3 x 1 across Z.
Vector3d<size_t> PlaneSize(Axis axis, const Vector3d<size_t>& s) {
  if (axis == kX) return Vector3d<size_t>(s.y, s.z, 1);
  if (axis == kY) return Vector3d<size_t>(s.x, s.z, 1);
  return Vector3d<size_t>(s.x, s.y, 1);
}

// Number of planes along the axis, and so also the first position that is out of bounds. The
// bounds tests use it in that second sense.
size_t Extent(Axis axis, const Vector3d<size_t>& s) {
  return axis == kX ? s.x : axis == kY ? s.y : s.z;
}

const char* const kAxisName[] = {"X", "Y", "Z"};

template <class T>
class SlicesTyped : public ::testing::Test {};
TYPED_TEST_SUITE(SlicesTyped, ozr_test::EditingVoxelTypes);

TYPED_TEST(SlicesTyped, GettersCopyEveryPlane) {
  Image3d<TypeParam> im;
  // Three different extents make a mixed-up axis show in the plane size. The loops then visit 4 +
  // 3 + 5 = 12 planes.
  MakeIndexed(im, 4, 3, 5);
  for (Axis axis : {kX, kY, kZ}) {
    for (size_t i = 0; i < Extent(axis, im.GetSize()); ++i) {
      Image3d<TypeParam> out;
      GetSlice(im, axis, out, i);
      // This has to stop the test on failure: the loops below take their bounds from out and would
      // address voxels outside the volume if the plane were too large.
      ASSERT_EQ(out.GetSize(), PlaneSize(axis, im.GetSize()));
      for (size_t b = 0; b < out.GetSizeY(); ++b)
        for (size_t a = 0; a < out.GetSizeX(); ++a)
          EXPECT_EQ(out.GetVoxel(a, b, 0), im.GetVoxel(PlaneToVolume(axis, i, a, b)))
              << kAxisName[axis] << " plane " << i << " at " << a << "," << b;
    }
  }
}

TYPED_TEST(SlicesTyped, SettersWriteExactlyThePlane) {
  Image3d<TypeParam> orig;
  MakeIndexed(orig, 4, 3, 5);
  for (Axis axis : {kX, kY, kZ}) {
    // The last plane but one, giving positions 2, 1 and 3 for X, Y and Z. It has a neighbour on
    // both sides, so a write that spills over in either direction is seen.
    const size_t i = Extent(axis, orig.GetSize()) - 2;
    // A fresh copy for each axis, otherwise the plane written for X would count as a wrong voxel
    // when Y is checked.
    Image3d<TypeParam> im(orig);
    Image3d<TypeParam> plane;
    const Vector3d<size_t> ps = PlaneSize(axis, orig.GetSize());
    // The start value 5000 sets the plane apart from the volume's own 60 voxels in types that can
    // hold the difference.
    MakeIndexed(plane, ps.x, ps.y, 1, 5000);
    SetSlice(im, axis, plane, i);
    EXPECT_EQ(im.GetSize(), orig.GetSize());
    for (size_t z = 0; z < 5; ++z)
      for (size_t y = 0; y < 3; ++y)
        for (size_t x = 0; x < 4; ++x) {
          const Vector3d<size_t> p(x, y, z);
          // The voxel's coordinate along the axis, which decides whether it belongs to the written
          // plane.
          const size_t on = axis == kX ? x : axis == kY ? y : z;
          TypeParam want = orig.GetVoxel(p);
          if (on == i) {
            // The inverse of PlaneToVolume: X planes are addressed by (y, z), Y planes by (x, z)
            // and Z planes by (x, y). With kX, volume voxel (2, 1, 4) must come from plane voxel
            // (1, 4).
            const size_t a = axis == kX ? y : x;
            const size_t b = axis == kZ ? y : z;
            want = plane.GetVoxel(a, b, 0);
          }
          EXPECT_EQ(im.GetVoxel(p), want) << kAxisName[axis] << " at " << x
                                          << "," << y << "," << z;
        }
    // And reading it back gives the slice unchanged.
    Image3d<TypeParam> back;
    GetSlice(im, axis, back, i);
    for (size_t k = 0; k < plane.GetImageSize(); ++k)
      EXPECT_EQ(back.GetVoxel(k), plane.GetVoxel(k));
  }
}

TEST(SliceGeometry, PlanesSwapOffsetAndResolutionAxes) {
  // Every component differs, so a wrong permutation cannot pass. The values and their sums are
  // exact in float, which is why plain equality works.
  const Vector3d<float> off(1.5f, 2.0f, 0.25f);
  const Resolution res(4.0f, 5.0f, 8.0f);
  Image3d<int> im(&off, &res);
  im.MakeRoom(3, 4, 6);

  Image3d<int> x, y, z;
  im.GetSliceX(x, 2);
  EXPECT_EQ(x.GetSize(), Vector3d<size_t>(4, 6, 1));
  // The in-plane offsets come first, y then z, and the offset along X comes last with the position
  // added: 1.5 + 2 = 3.5. The resolution is permuted the same way.
  EXPECT_EQ(x.GetOffset(), Vector3d<float>(2.0f, 0.25f, 3.5f));
  EXPECT_TRUE(x.GetResolution().IsDefined());
  EXPECT_EQ(x.GetResolution().GetRes(), Vector3d<float>(5.0f, 8.0f, 4.0f));

  im.GetSliceY(y, 3);
  EXPECT_EQ(y.GetSize(), Vector3d<size_t>(3, 6, 1));
  // Here x and z are in the plane, and the third component is the Y offset plus the position, 2 +
  // 3 = 5.
  EXPECT_EQ(y.GetOffset(), Vector3d<float>(1.5f, 0.25f, 5.0f));
  EXPECT_EQ(y.GetResolution().GetRes(), Vector3d<float>(4.0f, 8.0f, 5.0f));

  // The position is added as a plain number of voxels, not in microns.
  im.GetSliceZ(z, 3);
  EXPECT_EQ(z.GetSize(), Vector3d<size_t>(3, 4, 1));
  // 0.25 + 3 = 3.25. Scaled by the Z resolution of 8 it would have been 24.25.
  EXPECT_EQ(z.GetOffset(), Vector3d<float>(1.5f, 2.0f, 3.25f));
  EXPECT_EQ(z.GetResolution().GetRes(), res.GetRes());
}

// The volume has no resolution. X and Y slices reorder the components and come out defined, with
// 10 on each axis in the X case. A Z slice keeps the axis order and passes the undefined state on.
TEST(SliceGeometry, UndefinedResolutionBecomesDefinedOnlyAcrossAxes) {
  Image3d<int> im;
  im.MakeRoom(2, 2, 2);
  Image3d<int> x, y, z;
  im.GetSliceX(x, 0);
  im.GetSliceY(y, 0);
  im.GetSliceZ(z, 0);
  EXPECT_TRUE(x.GetResolution().IsDefined());
  EXPECT_EQ(x.GetResolution().GetRes(), Vector3d<float>(10.0f, 10.0f, 10.0f));
  EXPECT_TRUE(y.GetResolution().IsDefined());
  EXPECT_FALSE(z.GetResolution().IsDefined());
}

TEST(SliceGeometry, ZPlaneOfATwoDimensionalVolumeIsACopyKeepingTheOutputDescription) {
  const Vector3d<float> off(1.0f, 2.0f, 3.0f);
  const Resolution res(2.0f, 3.0f, 4.0f);
  Image3d<int> im(&off, &res);
  // With a single slice, plane 0 across Z is the whole volume. Size, offset, resolution and voxels
  // must come from im, while the description must stay the one already in out.
  MakeIndexed(im, 5, 4, 1);
  ozr_test::Described<int> out;
  ozr::DescriptionMap desc;
  desc["mine"] = "1";
  out.Describe(desc);
  im.GetSliceZ(out, 0);
  EXPECT_EQ(out.GetSize(), im.GetSize());
  EXPECT_EQ(out.GetOffset(), off);
  EXPECT_EQ(out.GetResolution().GetRes(), res.GetRes());
  EXPECT_EQ(out.GetDescription(), desc);
  for (size_t i = 0; i < im.GetImageSize(); ++i)
    EXPECT_EQ(out.GetVoxel(i), im.GetVoxel(i));
}

TEST(SliceStorage, OutputStorageIsReusedAndItsTailKept) {
  Image3d<int> im;
  MakeIndexed(im, 3, 2, 4);
  Image3d<int> out;
  MakeIndexed(out, 10, 10, 1, 1000);
  // The slice needs 3 x 4 = 12 voxels and out owns 100, so the storage is kept and just the first
  // 12 voxels are overwritten.
  im.GetSliceY(out, 1);
  EXPECT_EQ(out.GetVoxelData().size(), 100u);
  EXPECT_EQ(out.GetSize(), Vector3d<size_t>(3, 4, 1));
  // The linear GetVoxel reaches past the image into spare storage. Voxels 12 to 99 must still hold
  // 1012 to 1099.
  for (size_t k = 12; k < 100; ++k)
    EXPECT_EQ(out.GetVoxel(k), 1000 + static_cast<int>(k));
}

TEST(SliceStorage, OutputMayBeTheVolumeItself) {
  Image3d<int> im;
  MakeIndexed(im, 3, 4, 5);
  const Image3d<int> orig(im);
  for (Axis axis : {kX, kY, kZ}) {
    Image3d<int> self(orig);
    Image3d<int> want;
    // The reference goes to a separate image. In the next call source and output are one object,
    // so resizing the output before the voxels are read would lose the volume's own addressing.
    GetSlice(orig, axis, want, 1);
    GetSlice(self, axis, self, 1);
    ASSERT_EQ(self.GetSize(), want.GetSize()) << kAxisName[axis];
    EXPECT_EQ(self.GetOffset(), want.GetOffset());
    for (size_t k = 0; k < want.GetImageSize(); ++k)
      EXPECT_EQ(self.GetVoxel(k), want.GetVoxel(k)) << kAxisName[axis];
  }
  // A volume that is its own plane writes onto itself unchanged.
  Image3d<int> flat;
  MakeIndexed(flat, 3, 4, 1);
  flat.SetSliceZ(flat, 0);
  for (size_t k = 0; k < 12; ++k) EXPECT_EQ(flat.GetVoxel(k), static_cast<int>(k) + 1);
}

// Runs the bounds tests once per axis; GetParam() gives the axis.
class SliceBoundsTest : public ::testing::TestWithParam<Axis> {};

TEST_P(SliceBoundsTest, GetterOutOfBoundsLeavesTheOutputAlone) {
  const Axis axis = GetParam();
  Image3d<int> im;
  MakeIndexed(im, 4, 3, 2);
  const Vector3d<float> off(9.0f, 8.0f, 7.0f);
  const Resolution res(1.0f, 2.0f, 3.0f);
  // Geometry and contents unlike those of im, so even a partial update before the exception shows
  // up. MakeIndexed sets size and voxels and leaves offset and resolution as constructed.
  Image3d<int> out(&off, &res);
  MakeIndexed(out, 2, 2, 2, 50);
  const std::string msg = std::string("GetSlice") + kAxisName[axis] +
                          "(): Selected slice position is out of bounds!";
  // The first position past the end, and the largest size_t. The second catches a check written as
  // i + 1 <= extent, where the sum wraps to 0.
  for (size_t i : {Extent(axis, im.GetSize()), static_cast<size_t>(-1)}) {
    EXPECT_THROW_MSG(GetSlice(im, axis, out, i), ozr::InternalException, msg);
    EXPECT_EQ(out.GetSize(), Vector3d<size_t>(2, 2, 2));
    EXPECT_EQ(out.GetOffset(), off);
    EXPECT_EQ(out.GetResolution().GetRes(), res.GetRes());
    for (size_t k = 0; k < 8; ++k) EXPECT_EQ(out.GetVoxel(k), 50 + static_cast<int>(k));
  }
}

TEST_P(SliceBoundsTest, SetterChecksSizeFirstThenPosition) {
  const Axis axis = GetParam();
  Image3d<int> im;
  MakeIndexed(im, 4, 3, 2);
  const Image3d<int> orig(im);
  const Vector3d<size_t> ps = PlaneSize(axis, im.GetSize());
  const size_t bad = Extent(axis, im.GetSize());
  // The two messages begin differently, SetSize for the size and SetSlice for the position, and
  // are compared as they stand.
  const std::string sizeMsg =
      std::string("SetSize") + kAxisName[axis] + "(): Incompatible image size!";
  const std::string posMsg = std::string("SetSlice") + kAxisName[axis] +
                             "(): Selected position is out of bounds!";

  // One size with two slices, one too large in x and one too small in y. For the 4 x 3 x 2 volume
  // ps.y is at least 2, so ps.y - 1 neither wraps nor reaches zero.
  const Vector3d<size_t> wrong[] = {Vector3d<size_t>(ps.x, ps.y, 2),
                                    Vector3d<size_t>(ps.x + 1, ps.y, 1),
                                    Vector3d<size_t>(ps.x, ps.y - 1, 1)};
  for (const Vector3d<size_t>& w : wrong) {
    Image3d<int> s;
    s.MakeRoom(w);
    EXPECT_THROW_MSG(SetSlice(im, axis, s, 0), ozr::InternalException, sizeMsg);
    // Size and position are both wrong here, and the size message must win.
    EXPECT_THROW_MSG(SetSlice(im, axis, s, bad), ozr::InternalException, sizeMsg);
  }
  Image3d<int> s;
  MakeIndexed(s, ps.x, ps.y, 1, 900);
  EXPECT_THROW_MSG(SetSlice(im, axis, s, bad), ozr::InternalException, posMsg);
  // Covers every rejected call above: none of them may have written a voxel.
  for (size_t k = 0; k < orig.GetImageSize(); ++k)
    EXPECT_EQ(im.GetVoxel(k), orig.GetVoxel(k));
}

INSTANTIATE_TEST_SUITE_P(Axes, SliceBoundsTest, ::testing::Values(kX, kY, kZ),
                         [](const ::testing::TestParamInfo<Axis>& i) {
                           // Turns the parameter into the test name suffix, X, Y or Z. GoogleTest
                           // needs these to be unique.
                           return std::string(kAxisName[i.param]);
                         });

TEST(ChangeNumberOfSlices, ReusesStorageUntilItMustGrow) {
  Image3d<int> im;
  MakeIndexed(im, 2, 2, 3);
  ASSERT_EQ(im.GetVoxelData().size(), 12u);
  // Compared as an address to tell reuse from reallocation. It must not be used once the storage
  // has grown.
  const int* storage = im.GetFirstVoxelAddr();

  im.ChangeNumberOfSlices(1);
  EXPECT_EQ(im.GetSize(), Vector3d<size_t>(2, 2, 1));
  // The image shrinks to 4 voxels, but the storage keeps its 12.
  EXPECT_EQ(im.GetVoxelData().size(), 12u);
  EXPECT_EQ(im.GetFirstVoxelAddr(), storage);

  im.ChangeNumberOfSlices(3);  // the former slices 1 and 2 come back
  EXPECT_EQ(im.GetSize(), Vector3d<size_t>(2, 2, 3));
  EXPECT_EQ(im.GetFirstVoxelAddr(), storage);
  // Slice 0 holds 1 to 4. The values 5 to 12 survived in spare storage while the image had one
  // slice, so shrinking must not clear them.
  for (size_t k = 0; k < 12; ++k) EXPECT_EQ(im.GetVoxel(k), static_cast<int>(k) + 1);

  im.ChangeNumberOfSlices(4);  // reallocates, keeps three slices, adds zeros
  EXPECT_EQ(im.GetSize(), Vector3d<size_t>(2, 2, 4));
  // 2 x 2 x 4 = 16 voxels exceed the 12 available, and the new storage has exactly the needed
  // size.
  ASSERT_EQ(im.GetVoxelData().size(), 16u);
  for (size_t k = 0; k < 12; ++k) EXPECT_EQ(im.GetVoxel(k), static_cast<int>(k) + 1);
  for (size_t k = 12; k < 16; ++k) EXPECT_EQ(im.GetVoxel(k), 0);
}

TEST(ChangeNumberOfSlices, KeepsGeometryAndDescription) {
  const Vector3d<float> off(1.0f, 2.0f, 3.0f);
  const Resolution res(2.0f, 3.0f, 4.0f);
  ozr_test::Described<int> im;
  im.SetOffset(off);
  im.SetResolution(res);
  ozr::DescriptionMap desc;
  desc["k"] = "v";
  im.Describe(desc);
  MakeIndexed(im, 2, 3, 2);
  // Storage for 12 voxels has to grow to 30, then holds 6 without change, then grows to 42, so
  // both the reusing and the reallocating path are covered.
  for (size_t n : {5u, 1u, 7u}) {
    im.ChangeNumberOfSlices(n);
    EXPECT_EQ(im.GetSize(), Vector3d<size_t>(2, 3, n));
    EXPECT_EQ(im.GetOffset(), off);
    EXPECT_EQ(im.GetResolution().GetRes(), res.GetRes());
    EXPECT_EQ(im.GetDescription(), desc);
  }
}

TEST(ChangeNumberOfSlices, ZeroSlicesReleaseTheStorage) {
  Image3d<int> im;
  MakeIndexed(im, 4, 4, 3);
  im.ChangeNumberOfSlices(0);
  // Width and height are cleared as well, not just the slice count. Adding slices again therefore
  // first needs a new lateral size, see NeedsWidthAndHeight.
  EXPECT_EQ(im.GetSize(), Vector3d<size_t>(0, 0, 0));
  EXPECT_EQ(im.GetVoxelData().size(), 0u);

  // The same number of slices changes nothing, even zero of them.
  Image3d<int> flat;
  // The comparison with the current count has to come before the release for zero, or this size
  // would become (0, 0, 0).
  flat.MakeRoom(5, 5, 0);
  flat.ChangeNumberOfSlices(0);
  EXPECT_EQ(flat.GetSize(), Vector3d<size_t>(5, 5, 0));
}

TEST(ChangeNumberOfSlices, NeedsWidthAndHeight) {
  const char* const msg =
      "SetSliceCount(): The lateral (X and Y) dimensions have to be set.";
  // Width missing, height missing, and both. None of these volumes has 2 slices already, so the
  // call cannot end early because the count is unchanged.
  for (const Vector3d<size_t>& s : {Vector3d<size_t>(0, 4, 1), Vector3d<size_t>(4, 0, 1),
                                    Vector3d<size_t>(0, 0, 3)}) {
    Image3d<int> im;
    im.MakeRoom(s);
    EXPECT_THROW_MSG(im.ChangeNumberOfSlices(2), ozr::InternalException, msg);
    EXPECT_EQ(im.GetSize(), s);
  }
}

TEST(ChangeNumberOfSlices, UncountableSizesThrowWithoutChangingTheVolume) {
  const char* const overflow = "Image3d::MakeRoom: Size overflow.";
  // sx * sy wraps to 0 here: the capacity test must not divide by it.
  Image3d<int> wide;
  // Accepted because zero slices need no voxels. The shift assumes a 64-bit size_t.
  wide.MakeRoom(size_t(1) << 32, size_t(1) << 32, 0);
  // The wrapped product 0 x 1 would seem to fit into the empty storage, so the overflow has to be
  // detected before the capacity decides.
  EXPECT_THROW_MSG(wide.ChangeNumberOfSlices(1), ozr::InternalException, overflow);
  EXPECT_EQ(wide.GetSize(), Vector3d<size_t>(size_t(1) << 32, size_t(1) << 32, 0));

  Image3d<int> im;
  MakeIndexed(im, 2, 2, 3);
  // Half the maximum is 2^63 - 1 slices, and 4 voxels in each exceed 64 bits. The exception must
  // come before size or storage is touched.
  EXPECT_THROW_MSG(im.ChangeNumberOfSlices(std::numeric_limits<size_t>::max() / 2),
                   ozr::InternalException, overflow);
  EXPECT_EQ(im.GetSize(), Vector3d<size_t>(2, 2, 3));
  for (size_t k = 0; k < 12; ++k) EXPECT_EQ(im.GetVoxel(k), static_cast<int>(k) + 1);
}

}  // namespace
