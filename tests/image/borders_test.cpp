// Borders: SetBorderVoxels, OnBorder, OnWideBorder and Include.
#include <gtest/gtest.h>

#include <complex>
#include <cstddef>
#include <vector>

#include "core/basic.h"
#include "core/vector3d.h"
#include "image/image3d.h"
#include "tests/image/editing_test_util.h"

namespace {

using ozr::Image3d;
using ozr::Vector3d;
using ozr_test::MakeIndexed;
using ozr_test::V;

// The border SetBorderVoxels fills: the outline of every slice, and the
// first and last slice whole when there are two or more.
bool InFilledBorder(const Vector3d<size_t>& s, size_t x, size_t y, size_t z) {
  // Subtracting 1 from a zero extent would wrap, but the caller's loops never get here with one.
  // In a single slice the z test is left out, otherwise z == 0 would mark the whole slice; a 4x3x1
  // image keeps (1,1) and (2,1) unmarked.
  const bool outline = x == 0 || x == s.x - 1 || y == 0 || y == s.y - 1;
  return outline || (s.z > 1 && (z == 0 || z == s.z - 1));
}

template <class T>
class BordersTyped : public ::testing::Test {};
TYPED_TEST_SUITE(BordersTyped, ozr_test::EditingVoxelTypes);

TYPED_TEST(BordersTyped, SetBorderVoxelsFillsOutlinesAndEndSlices) {
  const Vector3d<size_t> sizes[] = {
      Vector3d<size_t>(4, 3, 1), Vector3d<size_t>(3, 3, 3), Vector3d<size_t>(4, 3, 2),
      Vector3d<size_t>(3, 1, 5), Vector3d<size_t>(1, 4, 4), Vector3d<size_t>(5, 5, 1),
      Vector3d<size_t>(1, 1, 1), Vector3d<size_t>(5, 4, 6), Vector3d<size_t>(2, 2, 1)};
  const TypeParam mark = V<TypeParam>(4242);
  for (const Vector3d<size_t>& s : sizes) {
    Image3d<TypeParam> im;
    // Storage longer than the image, to see that nothing beyond it is written.
    MakeIndexed(im, s.x * s.y * s.z + 7, 1, 1);
    // The smaller image reuses the longer storage, so voxel i still holds the i + 1 it was
    // numbered with and seven voxels lie beyond the image's end.
    im.MakeRoom(s);
    im.SetBorderVoxels(mark);
    for (size_t z = 0; z < s.z; ++z)
      for (size_t y = 0; y < s.y; ++y)
        for (size_t x = 0; x < s.x; ++x) {
          const size_t i = im.GetIndex(x, y, z);
          const TypeParam want =
              InFilledBorder(s, x, y, z) ? mark : V<TypeParam>(static_cast<int>(i) + 1);
          EXPECT_EQ(im.GetVoxel(x, y, z), want)
              << s.x << "x" << s.y << "x" << s.z << " at " << x << "," << y << "," << z;
        }
    for (size_t i = s.x * s.y * s.z; i < im.GetVoxelData().size(); ++i)
      EXPECT_EQ(im.GetVoxel(i), V<TypeParam>(static_cast<int>(i) + 1));
  }
}

TEST(SetBorderVoxels, WorkedExamples) {
  Image3d<int> flat;
  flat.MakeRoom(4, 3, 1);
  flat.SetBorderVoxels(1);
  size_t unset = 0;
  // Counts voxels that still hold the initial 0. Of the 12 in a 4x3 slice, the outline takes 10.
  for (size_t i = 0; i < 12; ++i) unset += flat.GetVoxel(i) == 0;
  EXPECT_EQ(unset, 2u);
  EXPECT_EQ(flat.GetVoxel(1, 1, 0), 0);
  EXPECT_EQ(flat.GetVoxel(2, 1, 0), 0);

  Image3d<int> cube;
  cube.MakeRoom(3, 3, 3);
  cube.SetBorderVoxels(1);
  // Index 13 is 1 + 3 * (1 + 3 * 1), the centre (1,1,1) and the only voxel off the border.
  for (size_t i = 0; i < 27; ++i) EXPECT_EQ(cube.GetVoxel(i), i == 13 ? 0 : 1);
}

TEST(SetBorderVoxels, VolumeWithAZeroExtentWritesNothing) {
  const Vector3d<size_t> sizes[] = {Vector3d<size_t>(0, 3, 3), Vector3d<size_t>(3, 0, 3),
                                    Vector3d<size_t>(3, 3, 0), Vector3d<size_t>(4, 0, 5)};
  // With an extent of 0, extent - 1 wraps to the largest size_t, so a loop or index built on it
  // would run far outside. The 64 numbered voxels show whether anything was written.
  for (const Vector3d<size_t>& s : sizes) {
    Image3d<int> im;
    MakeIndexed(im, 4, 4, 4);
    im.MakeRoom(s);
    im.SetBorderVoxels(-1);
    for (size_t i = 0; i < 64; ++i) EXPECT_EQ(im.GetVoxel(i), static_cast<int>(i) + 1);
  }
  Image3d<int> none;  // no storage at all
  none.MakeRoom(0, 0, 3);
  none.SetBorderVoxels(1);
  EXPECT_EQ(none.GetVoxelData().size(), 0u);
}

struct BorderCase {
  Vector3d<size_t> size;
  Vector3d<size_t> pos;
  bool on;
};

class OnBorderTest : public ::testing::TestWithParam<BorderCase> {};

TEST_P(OnBorderTest, AllThreeFormsAgree) {
  const BorderCase& c = GetParam();
  Image3d<bool> im;
  im.MakeRoom(c.size);
  EXPECT_EQ(im.OnBorder(c.pos.x, c.pos.y, c.pos.z), c.on);
  EXPECT_EQ(im.OnBorder(c.pos), c.on);
  // The index form is asked only about positions inside. In a 3x3x3 volume (7,1,1) would give
  // index 19, which is the border voxel (1,0,2), so the two forms would rightly disagree.
  if (c.pos.x < c.size.x && c.pos.y < c.size.y && c.pos.z < c.size.z) {
    EXPECT_EQ(im.OnBorder(im.GetIndex(c.pos)), c.on);
  }
}

// An axis of extent 1 never puts a voxel on the border, so the single voxel of a 1x1x1 volume is
// not on it. SetBorderVoxels differs here: it fills an image of width or height 1 completely.
INSTANTIATE_TEST_SUITE_P(
    Cases, OnBorderTest,
    ::testing::Values(
        BorderCase{Vector3d<size_t>(5, 5, 1), Vector3d<size_t>(2, 2, 0), false},
        BorderCase{Vector3d<size_t>(5, 5, 1), Vector3d<size_t>(0, 2, 0), true},
        BorderCase{Vector3d<size_t>(5, 5, 1), Vector3d<size_t>(2, 4, 0), true},
        BorderCase{Vector3d<size_t>(1, 1, 1), Vector3d<size_t>(0, 0, 0), false},
        BorderCase{Vector3d<size_t>(1, 5, 5), Vector3d<size_t>(0, 2, 2), false},
        BorderCase{Vector3d<size_t>(1, 5, 5), Vector3d<size_t>(0, 4, 2), true},
        BorderCase{Vector3d<size_t>(3, 3, 3), Vector3d<size_t>(1, 1, 2), true},
        BorderCase{Vector3d<size_t>(3, 3, 3), Vector3d<size_t>(1, 1, 1), false},
        // Beyond the volume only 0 and extent - 1 count on an axis.
        BorderCase{Vector3d<size_t>(3, 3, 3), Vector3d<size_t>(7, 1, 1), false},
        BorderCase{Vector3d<size_t>(3, 3, 3), Vector3d<size_t>(7, 2, 1), true}));

TEST(OnBorder, EveryIndexOfTwoSlicesIsOnTheBorder) {
  Image3d<int> im;
  im.MakeRoom(4, 3, 2);
  // With two slices, z is either 0 or extent - 1, so the z axis alone puts each voxel on the
  // border.
  for (size_t i = 0; i < 24; ++i) EXPECT_TRUE(im.OnBorder(i)) << i;
}

TEST(OnBorder, IndexFormOfAVolumeWithoutWidthIsFalse) {
  Image3d<int> im;
  // Splitting an index into coordinates divides by the extents, so a width of zero needs its
  // answer before any such division.
  im.MakeRoom(0, 3, 3);
  EXPECT_FALSE(im.OnBorder(size_t(0)));
  EXPECT_FALSE(im.OnWideBorder(size_t(0), 1));
}

TEST(OnBorder, AgreesWithTheFilledBorderWhenAllExtentsAreAtLeastTwo) {
  // A depth of 1 fits in as well, because both methods ignore z for a single slice. A width or
  // height of 1 does not: SetBorderVoxels fills along it while OnBorder leaves that axis out.
  const Vector3d<size_t> sizes[] = {Vector3d<size_t>(2, 2, 2), Vector3d<size_t>(4, 3, 5),
                                    Vector3d<size_t>(5, 4, 1), Vector3d<size_t>(2, 6, 3)};
  for (const Vector3d<size_t>& s : sizes) {
    Image3d<int> im;
    im.MakeRoom(s);
    im.SetBorderVoxels(1);
    for (size_t i = 0; i < im.GetImageSize(); ++i)
      EXPECT_EQ(im.OnBorder(i), im.GetVoxel(i) == 1) << s.x << "x" << s.y << "x" << s.z;
  }
}

TEST(OnWideBorder, WidthAgainstExtent) {
  Image3d<int> cube;
  cube.MakeRoom(3, 3, 3);
  // An axis counts only while its extent is greater than the border width. With width 2 the low
  // side covers 0 and 1 and the high side 1 and 2, which is the whole cube; with width 3 no axis
  // counts any more and the answer turns to false.
  for (size_t i = 0; i < 27; ++i) {
    EXPECT_FALSE(cube.OnWideBorder(i, 0));
    EXPECT_TRUE(cube.OnWideBorder(i, 2));
    EXPECT_FALSE(cube.OnWideBorder(i, 3));
  }

  // One axis of 10 with width 2; the other axes are 1 and never count.
  Image3d<int> row;
  row.MakeRoom(10, 1, 1);
  struct {
    size_t x;
    bool on;
  } const cases[] = {{0, true},  {1, true},  {2, false}, {7, false},
                     {8, true},  {9, true},  {10, false}, {100, false}};
  for (const auto& c : cases) EXPECT_EQ(row.OnWideBorder(c.x, 0, 0, 2), c.on) << c.x;
  // An axis that cannot count ignores its coordinate, even one outside.
  Image3d<int> tall;
  tall.MakeRoom(1, 10, 1);
  // x has extent 1 and is left out, so its value 5 does no harm; y = 1 is below the width 2 and
  // decides.
  EXPECT_TRUE(tall.OnWideBorder(5, 1, 0, 2));
}

TEST(OnWideBorder, WidthOneIsOnBorder) {
  const Vector3d<size_t> sizes[] = {Vector3d<size_t>(1, 1, 1), Vector3d<size_t>(1, 5, 5),
                                    Vector3d<size_t>(4, 3, 2), Vector3d<size_t>(5, 5, 1),
                                    Vector3d<size_t>(2, 3, 4)};
  for (const Vector3d<size_t>& s : sizes) {
    Image3d<float> im;
    im.MakeRoom(s);
    for (size_t i = 0; i < im.GetImageSize(); ++i) {
      EXPECT_EQ(im.OnWideBorder(i, 1), im.OnBorder(i));
      const Vector3d<size_t> p = im.GetPos(i);
      EXPECT_EQ(im.OnWideBorder(p.x, p.y, p.z, 1), im.OnBorder(p));
    }
  }
}

TEST(Include, InsideMeansZeroToExtent) {
  Image3d<int> im;
  im.MakeRoom(4, 3, 2);
  // The coordinates are signed, so -1 must be rejected as such. The upper limit is exclusive:
  // (3,2,1) is the last voxel of a 4x3x2 volume.
  struct {
    int x, y, z;
    bool in;
  } const cases[] = {{-1, 0, 0, false}, {0, -1, 0, false}, {0, 0, -1, false},
                     {0, 0, 0, true},   {3, 2, 1, true},   {4, 0, 0, false},
                     {0, 3, 0, false},  {0, 0, 2, false},  {2, 1, 1, true}};
  for (const auto& c : cases) {
    EXPECT_EQ(im.Include(c.x, c.y, c.z), c.in) << c.x << "," << c.y << "," << c.z;
    EXPECT_EQ(im.Include(Vector3d<int>(c.x, c.y, c.z)), c.in);
  }
  Image3d<int> empty;
  EXPECT_FALSE(empty.Include(0, 0, 0));
}

}  // namespace
