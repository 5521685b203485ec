// Geometry edits in place: PadImage, RemovePadding, CycleSlices and Flip.
#include <gtest/gtest.h>

#include <algorithm>
#include <complex>
#include <cstddef>
#include <limits>
#include <numeric>
#include <vector>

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

// Runs each in-place edit on small volumes and compares the result, voxel by voxel, with an
// untouched copy or with a computed slice order. The inputs carry their origin in their values:
// MakeIndexed stores the linear index plus one, while NumberedSlices stores a hundred times the
// slice number plus the position in the slice, which SliceOrder decodes again. Beside the voxels,
// the tests check that the storage is exactly as long as the new volume, that padding moves the
// offset by margin over resolution, and that refused arguments leave the volume as it was. The
// typed tests repeat padding and flipping for an integer, a colour and a complex voxel.
const size_t kMax = std::numeric_limits<size_t>::max();

template <class T>
class GeometryTyped : public ::testing::Test {};
TYPED_TEST_SUITE(GeometryTyped, ozr_test::EditingVoxelTypes);

TYPED_TEST(GeometryTyped, PadImageSurroundsTheVolumeAndRemovePaddingUndoesIt) {
  Image3d<TypeParam> im;
  MakeIndexed(im, 3, 2, 2);
  // The edits work in place, so the expected values have to come from a copy taken beforehand.
  const Image3d<TypeParam> orig(im);
  // The pad must differ from each of the twelve voxels 1 to 12. For the colour type, 777 becomes
  // (9, 3, 27) in bytes, and its second byte 3 sets it apart, because indices below 256 have 0
  // there.
  const TypeParam pad = V<TypeParam>(777);
  const Vector3d<size_t> p(2, 1, 3);

  im.PadImage(p, pad);
  ASSERT_EQ(im.GetSize(), Vector3d<size_t>(7, 4, 8));
  EXPECT_EQ(im.GetVoxelData().size(), 7u * 4u * 8u);
  for (size_t z = 0; z < 8; ++z)
    for (size_t y = 0; y < 4; ++y)
      for (size_t x = 0; x < 7; ++x) {
        // Each axis grows by twice its margin, 3 + 2 * 2 = 7 for x, and the old volume starts at
        // index p. Old x 0..2 therefore lands on 2..4, old y 0..1 on 1..2 and old z 0..1 on 3..4.
        const bool inside = x >= 2 && x < 5 && y >= 1 && y < 3 && z >= 3 && z < 5;
        const TypeParam want = inside ? orig.GetVoxel(x - 2, y - 1, z - 3) : pad;
        EXPECT_EQ(im.GetVoxel(x, y, z), want) << x << "," << y << "," << z;
      }

  im.RemovePadding(p);
  ASSERT_EQ(im.GetSize(), orig.GetSize());
  // The storage has to shrink along with the size; a longer leftover vector would pass the voxel
  // comparison unnoticed.
  EXPECT_EQ(im.GetVoxelData().size(), orig.GetImageSize());
  for (size_t k = 0; k < orig.GetImageSize(); ++k)
    EXPECT_EQ(im.GetVoxel(k), orig.GetVoxel(k));
}

TEST(PadImage, ZeroPaddingOnlyTrimsTheStorage) {
  const Vector3d<float> off(1.0f, 2.0f, 3.0f);
  Image3d<int> im(&off, nullptr);
  MakeIndexed(im, 4, 4, 4);
  im.MakeRoom(3, 2, 2);  // storage stays 64 long
  im.PadImage(Vector3d<size_t>(0, 0, 0), 5);
  EXPECT_EQ(im.GetSize(), Vector3d<size_t>(3, 2, 2));
  EXPECT_EQ(im.GetVoxelData().size(), 12u);
  EXPECT_EQ(im.GetOffset(), off);
  // The smaller MakeRoom left the first voxels where they were in linear order, so the 12 that
  // remain hold 1 to 12.
  for (size_t k = 0; k < 12; ++k) EXPECT_EQ(im.GetVoxel(k), static_cast<int>(k) + 1);
}

TEST(PadImage, EmptyVolumeBecomesAllPadding) {
  Image3d<int> im;
  im.PadImage(Vector3d<size_t>(1, 1, 1), 4);
  // An empty volume has extent 0 on each axis, so a margin of 1 gives 0 + 2 * 1 = 2, and all 8
  // voxels are padding because there is nothing to copy.
  EXPECT_EQ(im.GetSize(), Vector3d<size_t>(2, 2, 2));
  ASSERT_EQ(im.GetVoxelData().size(), 8u);
  for (size_t k = 0; k < 8; ++k) EXPECT_EQ(im.GetVoxel(k), 4);
}

TEST(PadImage, OneRow) {
  Image3d<int> im;
  im.MakeRoom(3, 1, 1);
  im.SetVoxel(0, 3);
  im.SetVoxel(1, 5);
  im.SetVoxel(2, 9);
  im.PadImage(Vector3d<size_t>(2, 0, 0), 7);
  ASSERT_EQ(im.GetSize(), Vector3d<size_t>(7, 1, 1));
  const int want[] = {7, 7, 3, 5, 9, 7, 7};
  for (size_t k = 0; k < 7; ++k) EXPECT_EQ(im.GetVoxel(k), want[k]);
}

TEST(PadImage, OffsetMovesByTheMarginInMicrons) {
  Image3d<int> im;  // undefined resolution: 10 pixels per micron
  MakeIndexed(im, 2, 2, 2);
  im.PadImage(Vector3d<size_t>(1, 2, 3), 0);
  // The first voxel now lies before the old origin, so the offset falls by margin / resolution: 1
  // / 10, 2 / 10 and 3 / 10 micron.
  EXPECT_FLOAT_EQ(im.GetOffset().x, -0.1f);
  EXPECT_FLOAT_EQ(im.GetOffset().y, -0.2f);
  EXPECT_FLOAT_EQ(im.GetOffset().z, -0.3f);
  im.RemovePadding(Vector3d<size_t>(1, 2, 3));
  // Subtracting and adding back in float need not give exactly zero, and a relative comparison has
  // almost no slack around zero, hence the absolute tolerance.
  EXPECT_NEAR(im.GetOffset().x, 0.0f, 1e-6f);
  EXPECT_NEAR(im.GetOffset().y, 0.0f, 1e-6f);
  EXPECT_NEAR(im.GetOffset().z, 0.0f, 1e-6f);

  const Vector3d<float> off(1.0f, 1.0f, 1.0f);
  const Resolution res(2.0f, 4.0f, 0.5f);
  Image3d<int> d(&off, &res);
  MakeIndexed(d, 2, 2, 2);
  d.PadImage(Vector3d<size_t>(1, 1, 1), 0);
  // The steps are 1 / 2, 1 / 4 and 1 / 0.5, so the offset goes from 1 to 0.5, 0.75 and -1. These
  // values are exact in binary, which permits the exact comparison.
  EXPECT_EQ(d.GetOffset(), Vector3d<float>(0.5f, 0.75f, -1.0f));
  EXPECT_EQ(d.GetResolution().GetRes(), res.GetRes());
}

TEST(PadImage, UncountableSizesThrowBeforeAnythingChanges) {
  // With one voxel to start from and a 64-bit size_t, the first case gives the extent 1 + 2 *
  // (2^63 - 1) = 2^64 - 1, which fits until it is multiplied by the size of an int. In the last,
  // both y and z become 2^32 + 1, each countable, but their product exceeds 2^64.
  const Vector3d<size_t> pads[] = {
      Vector3d<size_t>(kMax / 2, 0, 0),  // extent fits, bytes do not
      Vector3d<size_t>(kMax, 0, 0),      // extent does not fit
      Vector3d<size_t>(0, 1UL << 31, 1UL << 31),  // product does not fit
  };
  for (const Vector3d<size_t>& p : pads) {
    Image3d<int> im;
    MakeIndexed(im, 1, 1, 1);
    EXPECT_THROW_MSG(im.PadImage(p, 0), ozr::InternalException,
                     "PadImage: Size overflow.");
    EXPECT_EQ(im.GetSize(), Vector3d<size_t>(1, 1, 1));
    EXPECT_EQ(im.GetVoxel(0), 1);
    // The offset is part of the promise as well: it may move only after the size has been
    // accepted.
    EXPECT_EQ(im.GetOffset(), Vector3d<float>(0.0f, 0.0f, 0.0f));
  }
}

struct UnpadCase {
  Vector3d<size_t> size;
  Vector3d<size_t> padding;
  // True when twice the padding is smaller than the extent on all three axes, so that at least one
  // voxel is left.
  bool accepted;
};

class RemovePaddingTest : public ::testing::TestWithParam<UnpadCase> {};

TEST_P(RemovePaddingTest, NeedsTwiceThePaddingBelowEveryExtent) {
  const UnpadCase& c = GetParam();
  Image3d<int> im;
  MakeIndexed(im, c.size.x, c.size.y, c.size.z);
  const Image3d<int> orig(im);
  if (!c.accepted) {
    EXPECT_THROW_MSG(im.RemovePadding(c.padding), ozr::InternalException,
                     "RemovePadding: Invalid size argument.");
    EXPECT_EQ(im.GetSize(), c.size);
    return;
  }
  im.RemovePadding(c.padding);
  // Computed only for accepted cases; for the others this unsigned subtraction could wrap around.
  const Vector3d<size_t> n(c.size.x - 2 * c.padding.x, c.size.y - 2 * c.padding.y,
                           c.size.z - 2 * c.padding.z);
  ASSERT_EQ(im.GetSize(), n);
  EXPECT_EQ(im.GetVoxelData().size(), n.x * n.y * n.z);
  for (size_t z = 0; z < n.z; ++z)
    for (size_t y = 0; y < n.y; ++y)
      for (size_t x = 0; x < n.x; ++x)
        EXPECT_EQ(im.GetVoxel(x, y, z),
                  orig.GetVoxel(x + c.padding.x, y + c.padding.y, z + c.padding.z));
}

// Extent 3 with padding 1 leaves one voxel, while 2 with 1, or 6 with 3, leaves none and is
// refused. An extent of 0 is refused even without padding, since 0 is not below 0. The last case
// doubles 2^63, which wraps to 0 in 64 bits, so a check that simply compares 2 * padding with the
// extent would let it through.
INSTANTIATE_TEST_SUITE_P(
    Cases, RemovePaddingTest,
    ::testing::Values(
        UnpadCase{Vector3d<size_t>(3, 2, 1), Vector3d<size_t>(1, 0, 0), true},
        UnpadCase{Vector3d<size_t>(2, 2, 1), Vector3d<size_t>(1, 0, 0), false},
        UnpadCase{Vector3d<size_t>(5, 6, 7), Vector3d<size_t>(2, 2, 3), true},
        UnpadCase{Vector3d<size_t>(5, 6, 7), Vector3d<size_t>(0, 3, 0), false},
        UnpadCase{Vector3d<size_t>(4, 4, 4), Vector3d<size_t>(0, 0, 0), true},
        UnpadCase{Vector3d<size_t>(4, 0, 4), Vector3d<size_t>(0, 0, 0), false},
        UnpadCase{Vector3d<size_t>(4, 4, 4), Vector3d<size_t>(kMax, 0, 0), false},
        UnpadCase{Vector3d<size_t>(4, 4, 4), Vector3d<size_t>(kMax / 2 + 1, 0, 0),
                  false}));

TEST(RemovePadding, ZeroPaddingTrimsTheStorage) {
  Image3d<int> im;
  MakeIndexed(im, 4, 4, 4);
  im.MakeRoom(2, 2, 2);
  im.RemovePadding(Vector3d<size_t>(0, 0, 0));
  EXPECT_EQ(im.GetSize(), Vector3d<size_t>(2, 2, 2));
  EXPECT_EQ(im.GetVoxelData().size(), 8u);
  for (size_t k = 0; k < 8; ++k) EXPECT_EQ(im.GetVoxel(k), static_cast<int>(k) + 1);
}

// Slices are marked by their number; returns the slice order.
std::vector<int> SliceOrder(const Image3d<int>& im) {
  std::vector<int> order;
  for (size_t z = 0; z < im.GetSizeZ(); ++z) {
    // The first voxel names the slice, and the rest must count up from it, which exposes a slice
    // put together from parts of two others.
    const int first = im.GetVoxel(0, 0, z);
    for (size_t k = 0; k < im.GetSliceSize(); ++k)
      EXPECT_EQ(im.GetVoxel(k + z * im.GetSliceSize()), first + static_cast<int>(k))
          << "slice " << z << " is not whole";
    order.push_back(first / 100);
  }
  return order;
}

// Slices have 3 x 2 = 6 voxels, so slice 3 holds 300 to 305. With n = 0 the volume has no voxels
// at all, which the invalid-parameter cases use.
Image3d<int> NumberedSlices(size_t n) {
  Image3d<int> im;
  im.MakeRoom(3, 2, n);
  for (size_t z = 0; z < n; ++z)
    for (size_t k = 0; k < 6; ++k)
      im.SetVoxel(k + 6 * z, static_cast<int>(100 * z + k));
  return im;
}

struct CycleCase {
  size_t slices, first, last, middle;
  // The original slice number expected at each position afterwards.
  std::vector<int> order;
};

class CycleSlicesTest : public ::testing::TestWithParam<CycleCase> {};

TEST_P(CycleSlicesTest, RotatesTheRange) {
  const CycleCase& c = GetParam();
  Image3d<int> im = NumberedSlices(c.slices);
  im.CycleSlices(c.first, c.last, c.middle);
  EXPECT_EQ(SliceOrder(im), c.order);
}

// The range is half open and the slice at middle moves to first. With first 1, last 4 and middle
// 3, slices 1, 2, 3 become 3, 1, 2 while 0 and 4 stay. A middle equal to first changes nothing.
INSTANTIATE_TEST_SUITE_P(
    Orders, CycleSlicesTest,
    ::testing::Values(CycleCase{5, 0, 5, 2, {2, 3, 4, 0, 1}},
                      CycleCase{5, 1, 4, 3, {0, 3, 1, 2, 4}},
                      CycleCase{5, 0, 5, 4, {4, 0, 1, 2, 3}},
                      CycleCase{6, 0, 6, 2, {2, 3, 4, 5, 0, 1}},
                      CycleCase{5, 2, 5, 2, {0, 1, 2, 3, 4}},
                      CycleCase{1, 0, 1, 0, {0}}));

TEST(CycleSlices, AgreesWithARotationForEveryValidRange) {
  // Covers every cycle structure up to eight slices (gcd of n and k).
  for (size_t n = 1; n <= 8; ++n)
    for (size_t first = 0; first < n; ++first)
      for (size_t last = first + 1; last <= n; ++last)
        for (size_t middle = first; middle < last; ++middle) {
          Image3d<int> im = NumberedSlices(n);
          im.CycleSlices(first, last, middle);
          std::vector<int> want(n);
          std::iota(want.begin(), want.end(), 0);
          // std::rotate takes the same half-open range and also brings middle to the front, so it
          // serves as an independent reference.
          std::rotate(want.begin() + first, want.begin() + middle, want.begin() + last);
          EXPECT_EQ(SliceOrder(im), want)
              << n << " slices, " << first << "," << last << "," << middle;
        }
}

TEST(CycleSlices, InvalidParametersChangeNothing) {
  struct Bad {
    size_t slices, first, last, middle;
  };
  // Valid parameters satisfy first <= middle < last <= slices. The rows break this with empty
  // ranges, a last beyond the end, a middle before first or equal to last, and reversed bounds. In
  // the kMax row, first + 1 would wrap to 0, so a check using that sum could be misled.
  const Bad bad[] = {{5, 0, 0, 0}, {5, 3, 3, 3}, {0, 0, 0, 0}, {5, 0, 6, 2},
                     {5, 5, 5, 5}, {5, 2, 4, 1}, {5, 1, 4, 4}, {5, 3, 2, 2},
                     {5, kMax, 2, 1}};
  for (const Bad& b : bad) {
    Image3d<int> im = NumberedSlices(b.slices);
    EXPECT_THROW_MSG(im.CycleSlices(b.first, b.last, b.middle), ozr::InternalException,
                     "CycleSlices: Invalid parameters supplied.");
    std::vector<int> want(b.slices);
    std::iota(want.begin(), want.end(), 0);
    EXPECT_EQ(SliceOrder(im), want);
  }
}

TYPED_TEST(GeometryTyped, FlipMirrorsEachChosenAxis) {
  Image3d<TypeParam> orig;
  MakeIndexed(orig, 4, 3, 5);
  for (int flags = 0; flags < 8; ++flags) {
    // One bit for each axis, so the loop covers all eight combinations; flags 5, for example,
    // flips x and z but not y.
    const bool fx = flags & 1, fy = flags & 2, fz = flags & 4;
    Image3d<TypeParam> im(orig);
    im.Flip(fx, fy, fz);
    ASSERT_EQ(im.GetSize(), orig.GetSize());
    for (size_t z = 0; z < 5; ++z)
      for (size_t y = 0; y < 3; ++y)
        for (size_t x = 0; x < 4; ++x)
          EXPECT_EQ(im.GetVoxel(x, y, z),
                    orig.GetVoxel(fx ? 3 - x : x, fy ? 2 - y : y, fz ? 4 - z : z))
              << "flags " << flags << " at " << x << "," << y << "," << z;
    // Mirroring is its own inverse, so the same flip again must restore each voxel.
    im.Flip(fx, fy, fz);
    for (size_t k = 0; k < orig.GetImageSize(); ++k)
      EXPECT_EQ(im.GetVoxel(k), orig.GetVoxel(k));
  }
}

TEST(Flip, ZOfOneSliceAndOfFiveSlices) {
  Image3d<int> one = NumberedSlices(1);
  one.Flip(false, false, true);
  EXPECT_EQ(SliceOrder(one), std::vector<int>({0}));
  Image3d<int> five = NumberedSlices(5);
  five.Flip(false, false, true);
  // With an odd count the middle slice, 2, stays in place.
  EXPECT_EQ(SliceOrder(five), std::vector<int>({4, 3, 2, 1, 0}));
}

TEST(Flip, KeepsGeometryAndToleratesEmptyVolumes) {
  const Vector3d<float> off(1.0f, 2.0f, 3.0f);
  const Resolution res(2.0f, 3.0f, 4.0f);
  Image3d<int> im(&off, &res);
  MakeIndexed(im, 2, 3, 2);
  im.Flip(true, true, true);
  EXPECT_EQ(im.GetOffset(), off);
  EXPECT_EQ(im.GetResolution().GetRes(), res.GetRes());

  Image3d<int> empty;
  // Only x is empty, so loops over y and z still have rows to visit, and an unsigned x extent
  // minus one would wrap around.
  empty.MakeRoom(0, 4, 4);
  empty.Flip(true, true, true);
  EXPECT_EQ(empty.GetSize(), Vector3d<size_t>(0, 4, 4));
}

}  // namespace
