// Volumes of interest: CopyFromVOI, GetVOI, the constructors from another
// volume (voxel and micron boxes), VectField3d copies and VOItoGslice.
#include <gtest/gtest.h>

#include <climits>
#include <limits>
#include <new>
#include <complex>
#include <typeinfo>
#include <valarray>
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
using VoxelBox = ozr::VOI<ozr::T_pair<int, unsigned long>>;
using MicronBox = ozr::VOI<ozr::T_pair<float, float>>;
using UBox = ozr::VOI<ozr::T_pair<unsigned long, unsigned long>>;

// Checks cuts of boxes out of volumes, given in voxels or in microns, mostly against sources whose
// voxel values follow their position, so that a shifted or swapped axis shows up. Most tests build
// a source, cut it and pass the result to ExpectCut, which recomputes where each voxel should have
// come from; sizes, offsets and resolution are checked beside it. Expected offsets and micron
// sizes rest on resolution being voxels per micron, with 10 per micron where none is defined. The
// last tests check how a box becomes a std::gslice over the flat voxel array.
const char* const kNotInside = "CopyFromVOI: VOI is not inside source image.";
// Both ways into a negative resolution, GetVOI and the micron box constructor, are expected to end
// in this text.
const char* const kNegative = "ozr::VOI<>: you cannot define a negative size.";

// Expects that voxel (x, y, z) of dst is src voxel (x, y, z) + shift wherever
// that voxel exists, and `outside` elsewhere.
template <class T>
void ExpectCut(const Image3d<T>& dst, const Image3d<T>& src,
               const Vector3d<int>& shift, const T& outside) {
  // The loops run over dst only, so an empty dst passes without a single comparison. Callers
  // therefore check the size separately.
  for (size_t z = 0; z < dst.GetSizeZ(); ++z)
    for (size_t y = 0; y < dst.GetSizeY(); ++y)
      for (size_t x = 0; x < dst.GetSizeX(); ++x) {
        // Signed arithmetic keeps a position before the source negative: x = 0 with shift -1 gives
        // -1, which the test for inside rejects. In size_t it would wrap to a huge value.
        const long sx = static_cast<long>(x) + shift.x;
        const long sy = static_cast<long>(y) + shift.y;
        const long sz = static_cast<long>(z) + shift.z;
        const bool inside = sx >= 0 && sy >= 0 && sz >= 0 &&
                            sx < static_cast<long>(src.GetSizeX()) &&
                            sy < static_cast<long>(src.GetSizeY()) &&
                            sz < static_cast<long>(src.GetSizeZ());
        // The source is read only for positions inside it, so boxes may reach beyond it on any
        // side.
        const T want = inside ? src.GetVoxel(sx, sy, sz) : outside;
        EXPECT_EQ(dst.GetVoxel(x, y, z), want)
            << "at (" << x << "," << y << "," << z << ")";
      }
}

template <class T>
class VoiTyped : public ::testing::Test {};
TYPED_TEST_SUITE(VoiTyped, ozr_test::EditingVoxelTypes);

// The worked padding example: a 4 x 3 x 2 source, box (-1,1,0)+(3,3,1).
TYPED_TEST(VoiTyped, PaddedCopyFillsWhatLiesOutsideTheSource) {
  Image3d<TypeParam> src;
  MakeIndexed(src, 4, 3, 2);
  Image3d<TypeParam> dst;
  const TypeParam pad = V<TypeParam>(7000);
  dst.CopyFromVOI(src, VoxelBox(-1, 1, 0, 3, 3, 1), true, pad);

  EXPECT_EQ(dst.GetSize(), Vector3d<size_t>(3, 3, 1));
  // The source has no resolution, so a step of one voxel counts as 0.1: offset -1 gives -0.1 on x
  // and 1 gives 0.1 on y. The resolution itself must stay undefined.
  EXPECT_FLOAT_EQ(dst.GetOffset().x, -0.1f);
  EXPECT_FLOAT_EQ(dst.GetOffset().y, 0.1f);
  EXPECT_FLOAT_EQ(dst.GetOffset().z, 0.0f);
  EXPECT_FALSE(dst.GetResolution().IsDefined());
  // Column 0 is source x = -1, and row 2 is source y = 1 + 2 = 3, one past the height of 3. Both
  // must hold the pad value.
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(dst.GetVoxel(0, i, 0), pad);
    EXPECT_EQ(dst.GetVoxel(i, 2, 0), pad);
  }
  // The remaining 2 x 2 voxels come from the source: dst (1, 0, 0) is src (0, 1, 0).
  for (size_t y = 0; y < 2; ++y)
    for (size_t x = 1; x < 3; ++x)
      EXPECT_EQ(dst.GetVoxel(x, y, 0), src.GetVoxel(x - 1, y + 1, 0));
}

TYPED_TEST(VoiTyped, CopyConstructorCopiesEverythingButTheDescription) {
  const Vector3d<float> off(1.5f, -2.0f, 3.0f);
  const Resolution res(2.0f, 4.0f, 0.5f);
  ozr_test::Described<TypeParam> src;
  src.SetOffset(off);
  src.SetResolution(res);
  MakeIndexed(src, 3, 2, 2);
  ozr::DescriptionMap desc;
  desc["Key"] = "value";
  src.Describe(desc);
  // If the source had no description, the check below that the copy's is empty would prove
  // nothing.
  ASSERT_EQ(src.GetDescription(), desc);

  const Image3d<TypeParam> copy(static_cast<const Image3d<TypeParam>&>(src));
  EXPECT_EQ(copy.GetSize(), src.GetSize());
  EXPECT_EQ(copy.GetOffset(), off);
  EXPECT_TRUE(copy.GetResolution().IsDefined());
  EXPECT_EQ(copy.GetResolution().GetRes(), res.GetRes());
  EXPECT_TRUE(copy.GetDescription().empty());
  // With equal sizes and no shift every position is inside, so the fallback value is never
  // expected.
  ExpectCut(copy, src, Vector3d<int>(0, 0, 0), TypeParam());
}

TYPED_TEST(VoiTyped, VoxelBoxConstructorCutsTheBox) {
  Image3d<TypeParam> src;
  MakeIndexed(src, 5, 4, 3);
  const VoxelBox box(1, 2, 1, 3, 2, 2);
  const Image3d<TypeParam> cut(src, &box);
  EXPECT_EQ(cut.GetSize(), Vector3d<size_t>(3, 2, 2));
  // The box ends at (4, 4, 3) in a 5 x 4 x 3 source, exactly at the extent on y and z, so every
  // voxel has a source.
  ExpectCut(cut, src, Vector3d<int>(1, 2, 1), TypeParam());
  EXPECT_FLOAT_EQ(cut.GetOffset().x, 0.1f);
  EXPECT_FLOAT_EQ(cut.GetOffset().y, 0.2f);
  EXPECT_FLOAT_EQ(cut.GetOffset().z, 0.1f);
}

// Without padding only the box's end is tested against the source.
struct EndTestCase {
  // The offset is signed because a box may start before the source.
  int ox, oy, oz;
  // Extents have the width of VoxelBox's size type, which the 1UL << 40 case needs.
  unsigned long sx, sy, sz;
  bool accepted;
};

class CopyFromVoiEndTest : public ::testing::TestWithParam<EndTestCase> {};

TEST_P(CopyFromVoiEndTest, AcceptsExactlyTheBoxesThatEndInside) {
  const EndTestCase& c = GetParam();
  Image3d<int> src;
  MakeIndexed(src, 4, 3, 2);
  const VoxelBox box(c.ox, c.oy, c.oz, c.sx, c.sy, c.sz);
  Image3d<int> dst;  // fresh: uncovered voxels stay zero
  if (c.accepted) {
    // The pad value 99 must be ignored when padding is off. ExpectCut expects 0 outside the
    // source, so a 99 would show up.
    dst.CopyFromVOI(src, box, false, 99);
    EXPECT_EQ(dst.GetSize(), Vector3d<size_t>(c.sx, c.sy, c.sz));
    ExpectCut(dst, src, Vector3d<int>(c.ox, c.oy, c.oz), 0);
  } else {
    // A recognisable offset shows that a refused call leaves dst as it was: offset, size and
    // storage are all compared afterwards.
    const Vector3d<float> off(5.0f, 6.0f, 7.0f);
    dst.SetOffset(off);
    EXPECT_THROW_MSG(dst.CopyFromVOI(src, box, false, 99),
                     ozr::InternalException, kNotInside);
    EXPECT_EQ(dst.GetSize(), Vector3d<size_t>(0, 0, 0));
    EXPECT_EQ(dst.GetOffset(), off);
    EXPECT_EQ(dst.GetVoxelData().size(), 0u);
  }
}

// A box is accepted if offset + size is at most the extent on each axis, taken as unsigned. So -2
// + 5 = 3 passes for width 4, while -3 + 2 = -1 and INT_MIN + 5 become huge and fail. The last
// case guards against narrowing: 1UL << 40 cut to 32 bits would be 0 and pass.
INSTANTIATE_TEST_SUITE_P(
    Boxes, CopyFromVoiEndTest,
    ::testing::Values(
        EndTestCase{0, 0, 0, 4, 3, 2, true},   // the whole source
        EndTestCase{1, 1, 1, 3, 2, 1, true},   // ends exactly at the extent
        EndTestCase{-1, 0, 0, 3, 3, 1, true},  // negative offset, end inside
        EndTestCase{-2, 0, 0, 5, 3, 1, true},  // starts before, ends at 3
        EndTestCase{0, 0, 0, 0, 3, 1, true},   // nothing to copy
        EndTestCase{-1, 1, 0, 3, 3, 1, false},  // 1 + 3 > 3 on y
        EndTestCase{-3, 0, 0, 2, 3, 1, false},  // end -1 wraps
        EndTestCase{0, 0, 1, 4, 3, 2, false},   // beyond on z
        EndTestCase{4, 0, 0, 1, 1, 1, false},   // starts at the extent
        EndTestCase{INT_MIN, 0, 0, 5, 1, 1, false},
        EndTestCase{0, 0, 0, 1, 1, 1UL << 40, false}));

TEST(CopyFromVoi, EmptyBoxTakesResolutionAndShiftedOffset) {
  const Vector3d<float> off(1.0f, 1.0f, 1.0f);
  const Resolution res(2.0f, 4.0f, 5.0f);
  Image3d<int> src(&off, &res);
  MakeIndexed(src, 4, 3, 2);
  Image3d<int> dst;
  dst.CopyFromVOI(src, VoxelBox(2, 0, 1, 0, 3, 1), false, 0);
  EXPECT_EQ(dst.GetSize(), Vector3d<size_t>(0, 3, 1));
  EXPECT_TRUE(dst.GetResolution().IsDefined());
  EXPECT_EQ(dst.GetResolution().GetRes(), res.GetRes());
  // The new offset is the old one plus the box offset over the resolution: 1 + 2 / 2 = 2 on x, 1 +
  // 0 = 1 on y and 1 + 1 / 5 = 1.2 on z. It is set even though no voxel is copied.
  EXPECT_FLOAT_EQ(dst.GetOffset().x, 2.0f);
  EXPECT_FLOAT_EQ(dst.GetOffset().y, 1.0f);
  EXPECT_FLOAT_EQ(dst.GetOffset().z, 1.2f);
}

TEST(CopyFromVoi, BoxBeyondTheSourceWithPaddingIsAllPadding) {
  Image3d<int> src;
  MakeIndexed(src, 4, 3, 2);
  Image3d<int> dst;
  // The box misses the source on all three axes: x starts at 10, y ends at -17 and z starts at 3.
  // With padding that is no error.
  dst.CopyFromVOI(src, VoxelBox(10, -20, 3, 2, 3, 2), true, -5);
  ASSERT_EQ(dst.GetSize(), Vector3d<size_t>(2, 3, 2));
  for (size_t i = 0; i < dst.GetImageSize(); ++i) EXPECT_EQ(dst.GetVoxel(i), -5);
}

TEST(CopyFromVoi, PaddedBoxLargerThanTheSourceOnEverySide) {
  Image3d<int> src;
  MakeIndexed(src, 2, 2, 2);
  Image3d<int> dst;
  // The margins are the same before and after the source: 2 voxels on x, 1 on y and 3 on z.
  dst.CopyFromVOI(src, VoxelBox(-2, -1, -3, 6, 4, 8), true, -1);
  EXPECT_EQ(dst.GetSize(), Vector3d<size_t>(6, 4, 8));
  ExpectCut(dst, src, Vector3d<int>(-2, -1, -3), -1);
}

TEST(CopyFromVoi, ReusedStorageKeepsOldValuesWhereNothingIsCopied) {
  Image3d<int> src;
  MakeIndexed(src, 4, 3, 1);
  ozr_test::Described<int> dst;
  MakeIndexed(dst, 10, 10, 1, 1000);  // larger storage, recognisable values
  ozr::DescriptionMap desc;
  desc["kept"] = "yes";
  dst.Describe(desc);

  dst.CopyFromVOI(src, VoxelBox(-1, 0, 0, 3, 3, 1), false, 0);
  // The storage keeps its 100 elements although the new size needs only 9.
  EXPECT_EQ(dst.GetVoxelData().size(), 100u);
  EXPECT_EQ(dst.GetSize(), Vector3d<size_t>(3, 3, 1));
  for (size_t y = 0; y < 3; ++y) {
    // Column 0 is source x = -1, which nothing fills without padding. Voxel (0, y, 0) of a 3 wide
    // volume is element 3 * y, so the old values 1000, 1003 and 1006 show through.
    EXPECT_EQ(dst.GetVoxel(0, y, 0), 1000 + static_cast<int>(3 * y));
    for (size_t x = 1; x < 3; ++x)
      EXPECT_EQ(dst.GetVoxel(x, y, 0), src.GetVoxel(x - 1, y, 0));
  }
  // CopyFromVOI leaves the target's description alone.
  EXPECT_EQ(dst.GetDescription(), desc);
}

TEST(CopyFromVoi, SourceMayBeTheVolumeItself) {
  Image3d<int> im;
  MakeIndexed(im, 5, 4, 3);
  // The cut overwrites im, so the expected values have to come from a copy taken before it.
  const Image3d<int> before(im);
  // Needs padding on two sides: x starts at -1, and y ends at 1 + 4 = 5 in a height of 4.
  im.CopyFromVOI(im, VoxelBox(-1, 1, 1, 4, 4, 2), true, -7);
  EXPECT_EQ(im.GetSize(), Vector3d<size_t>(4, 4, 2));
  ExpectCut(im, before, Vector3d<int>(-1, 1, 1), -7);

  Image3d<int> other;
  MakeIndexed(other, 5, 4, 3);
  other.CopyFromVOI(other, VoxelBox(1, 1, 0, 3, 3, 3), false, 0);
  // The copy taken from im serves here too, since both volumes were filled the same way.
  ExpectCut(other, before, Vector3d<int>(1, 1, 0), 0);
}

TEST(CopyFromVoi, ConstructorsRejectTheirOwnObjectAsSource) {
  // Constructing from the object under construction: the source does not
  // exist yet, so it is refused rather than read.
  alignas(Image3d<int>) unsigned char storage[sizeof(Image3d<int>)];
  // No object is ever created in the storage; the pointer only supplies the address that the
  // constructor is about to build at.
  auto* self = reinterpret_cast<Image3d<int>*>(storage);
  EXPECT_THROW(new (storage) Image3d<int>(*self), ozr::InternalException);
  EXPECT_THROW(new (storage) Image3d<int>(*self, MicronBox(0, 0, 0, 1, 1, 1)),
               ozr::InternalException);
}

TEST(CopyFromVoi, ConstructorWithBoxOutsideThrows) {
  Image3d<int> src;
  MakeIndexed(src, 4, 3, 2);
  // Ends at 5 on x, one past the width of 4.
  const VoxelBox box(0, 0, 0, 5, 1, 1);
  EXPECT_THROW_MSG(Image3d<int> cut(src, &box), ozr::InternalException,
                   kNotInside);
}

TEST(GetVoi, IsOffsetAndExtentInMicrons) {
  const Vector3d<float> off(1.0f, 2.0f, 0.0f);
  const Resolution res(2.0f, 2.0f, 1.0f);
  Image3d<int> im(&off, &res);
  im.MakeRoom(10, 8, 4);
  const MicronBox v = im.GetVOI();
  EXPECT_EQ(v.offset, off);
  // Voxels divided by resolution: 10 / 2 = 5, 8 / 2 = 4 and 4 / 1 = 4.
  EXPECT_EQ(v.size, Vector3d<float>(5.0f, 4.0f, 4.0f));

  // A resolution of zero counts as undefined, so the extent falls back to 10 voxels per micron:
  // 10, 8 and 4 voxels give 1.0, 0.8 and 0.4.
  im.SetResolution(Resolution(0.0f, 0.0f, 0.0f));
  const MicronBox u = im.GetVOI();
  EXPECT_EQ(u.size, Vector3d<float>(1.0f, 0.8f, 0.4f));
}

TEST(GetVoi, NegativeResolutionThrowsThePlainLibraryException) {
  const Resolution res(-2.0f, 1.0f, 1.0f);
  Image3d<int> im(nullptr, &res);
  im.MakeRoom(3, 3, 3);
  // Catching by reference keeps the thrown type, so typeid also tells a derived exception from the
  // plain LibException, which an ordinary throw check would let pass.
  try {
    im.GetVOI();
    ADD_FAILURE() << "no exception";
  } catch (const ozr::LibException& e) {
    EXPECT_EQ(typeid(e), typeid(ozr::LibException));
    EXPECT_EQ(e.message, kNegative);
  }
  try {
    // The box passed in is valid, so the negative size must come from the source's own extent, 3 /
    // -2 on x.
    Image3d<int> cut(im, MicronBox(0, 0, 0, 1, 1, 1));
    ADD_FAILURE() << "no exception";
  } catch (const ozr::LibException& e) {
    EXPECT_EQ(typeid(e), typeid(ozr::LibException));
    EXPECT_EQ(e.message, kNegative);
  }
}

TYPED_TEST(VoiTyped, MicronBoxIsClippedAndTruncatedToVoxels) {
  const Vector3d<float> off(1.0f, 2.0f, 0.0f);
  const Resolution res(2.0f, 2.0f, 1.0f);
  Image3d<TypeParam> src(&off, &res);
  MakeIndexed(src, 10, 8, 4);
  // The source spans 1 to 6 on x, 2 to 6 on y and 0 to 4 on z. On x the cut starts at (2.3 - 1) *
  // 2 = 2.6, so voxel 2, and is clipped at 6: (6 - 2.3) * 2 = 7.4 gives 7 voxels. On y it is
  // clipped to 2 up to 3.9, and 3.8 gives 3. On z 1.5 gives 1.
  const Image3d<TypeParam> cut(src, MicronBox(2.3f, 1.0f, 1.0f, 10.0f, 2.9f, 1.5f));
  EXPECT_EQ(cut.GetSize(), Vector3d<size_t>(7, 3, 1));
  // The offset is that of the first voxel taken, 1 + 2 / 2 = 2.0 on x, and not the 2.3 asked for.
  EXPECT_EQ(cut.GetOffset(), Vector3d<float>(2.0f, 2.0f, 1.0f));
  EXPECT_EQ(cut.GetResolution().GetRes(), res.GetRes());
  ExpectCut(cut, src, Vector3d<int>(2, 0, 1), TypeParam());
}

struct MissCase {
  // Box offset and size in microns.
  float ox, oy, oz, sx, sy, sz;
};

class MicronBoxMissTest : public ::testing::TestWithParam<MissCase> {};

TEST_P(MicronBoxMissTest, GivesAnEmptyVolumeAtTheOrigin) {
  const MissCase& c = GetParam();
  const Vector3d<float> off(1.0f, 2.0f, 0.0f);
  const Resolution res(2.0f, 2.0f, 1.0f);
  Image3d<int> src(&off, &res);
  MakeIndexed(src, 10, 8, 4);
  const Image3d<int> cut(src, MicronBox(c.ox, c.oy, c.oz, c.sx, c.sy, c.sz));
  EXPECT_TRUE(cut.IsEmpty());
  // One axis without a whole voxel is enough to make all three extents zero.
  EXPECT_EQ(cut.GetSize(), Vector3d<size_t>(0, 0, 0));
  EXPECT_EQ(cut.GetOffset(), Vector3d<float>(0.0f, 0.0f, 0.0f));
  // The source's resolution is not carried over to an empty result.
  EXPECT_FALSE(cut.GetResolution().IsDefined());
}

// The source spans 1 to 6, 2 to 6 and 0 to 4 microns. The third and fourth boxes lie inside it,
// but 0.4 * 2 = 0.8 and 0.9 * 1 = 0.9 voxels truncate to none.
INSTANTIATE_TEST_SUITE_P(
    Boxes, MicronBoxMissTest,
    ::testing::Values(MissCase{20, 2, 0, 1, 1, 1},     // right of the source
                      MissCase{-5, -5, -5, 1, 1, 1},   // before it
                      MissCase{2, 3, 1, 0.4f, 1, 1},   // 0.8 voxel wide
                      MissCase{2, 3, 1, 1, 1, 0.9f},   // 0.9 slice deep
                      MissCase{6, 2, 0, 3, 3, 3}));    // only touches at x = 6

TEST(MicronBox, OwnExtentCanLoseAVoxelToSinglePrecision) {
  const Resolution res(0.3f, 1.0f, 1.0f);
  Image3d<int> src(nullptr, &res);
  MakeIndexed(src, 15, 2, 1);
  // In single precision 15 / 0.3 comes out just below 50, and that times 0.3 just below 15, which
  // truncates to 14 voxels.
  const Image3d<int> cut(src, src.GetVOI());
  EXPECT_EQ(cut.GetSize(), Vector3d<size_t>(14, 2, 1));
  ExpectCut(cut, src, Vector3d<int>(0, 0, 0), 0);
}

TEST(MicronBox, NanBoxNeverReadsOutsideTheSource) {
  // NaN has no voxel count; whatever comes out must be a valid cut or a
  // library exception.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  Image3d<int> src;
  MakeIndexed(src, 4, 4, 4);
  try {
    const Image3d<int> cut(src, MicronBox(nan, 0, 0, 1, 1, 1));
    EXPECT_LE(cut.GetSizeX(), 4u);
  } catch (const ozr::LibException&) {
  }
}

TEST(VectField, ConstructorsCopyAndCut) {
  using F = ozr::VectField3d<float>;
  const Resolution res(1.0f, 1.0f, 1.0f);
  F src(nullptr, &res);
  src.MakeRoom(3, 3, 2);
  // Each voxel gets its own vector with unlike components, so a mixed-up voxel or component is
  // noticed.
  for (size_t i = 0; i < src.GetImageSize(); ++i)
    src.SetVoxel(i, Vector3d<float>(float(i), -float(i), 0.5f));

  const F copy(src);
  EXPECT_EQ(copy.GetSize(), src.GetSize());
  for (size_t i = 0; i < src.GetImageSize(); ++i)
    EXPECT_EQ(copy.GetVoxel(i), src.GetVoxel(i));

  const VoxelBox box(1, 1, 1, 2, 2, 1);
  const F cut(src, &box);
  EXPECT_EQ(cut.GetSize(), Vector3d<size_t>(2, 2, 1));
  EXPECT_EQ(cut.GetVoxel(0), src.GetVoxel(1, 1, 1));

  // Cutting from a volume that was never filled must give an empty volume and not throw.
  const ozr::VectField3d<double> dsrc;
  const ozr::VectField3d<double> dcut(dsrc, MicronBox(0, 0, 0, 1, 1, 1));
  EXPECT_TRUE(dcut.IsEmpty());
}

struct GsliceCase {
  UBox box;
  // Expected index of the box's first voxel in the flat array.
  size_t start;
  std::vector<size_t> lengths;
  std::vector<size_t> strides;
};

class VoiToGsliceTest : public ::testing::TestWithParam<GsliceCase> {};

TEST_P(VoiToGsliceTest, MergesAndDropsDimensions) {
  const GsliceCase& c = GetParam();
  const std::gslice g = ozr::VOItoGslice(c.box, Vector3d<unsigned long>(10, 8, 4));
  EXPECT_EQ(g.start(), c.start);
  // size() and stride() return by value, so named copies are needed for begin and end to refer to
  // the same array.
  const std::valarray<size_t> len = g.size(), str = g.stride();
  // Compared as vectors, because == on valarrays gives one result per element and not a single
  // bool.
  EXPECT_EQ(std::vector<size_t>(std::begin(len), std::end(len)), c.lengths);
  EXPECT_EQ(std::vector<size_t>(std::begin(str), std::end(str)), c.strides);
}

// In a 10 x 8 x 4 volume the strides are 1, 10 and 80, so (2, 3, 1) starts at 2 + 30 + 80 = 112. A
// full axis merges with the next: 10 wide and 2 high becomes 20 at stride 1. Axes of extent 1 are
// dropped, but one entry always remains. An extent of 0 is kept, or makes the merged length 0.
INSTANTIATE_TEST_SUITE_P(
    Table, VoiToGsliceTest,
    ::testing::Values(
        GsliceCase{UBox(2, 3, 1, 4, 2, 2), 112, {4, 2, 2}, {1, 10, 80}},
        GsliceCase{UBox(0, 3, 1, 10, 2, 2), 110, {20, 2}, {1, 80}},
        GsliceCase{UBox(0, 0, 1, 10, 8, 2), 80, {160}, {1}},
        GsliceCase{UBox(2, 3, 1, 1, 5, 1), 112, {5}, {10}},
        GsliceCase{UBox(2, 3, 1, 4, 1, 3), 112, {4, 3}, {1, 80}},
        GsliceCase{UBox(2, 3, 1, 1, 1, 1), 112, {1}, {1}},
        GsliceCase{UBox(2, 3, 1, 0, 2, 2), 112, {0, 2, 2}, {1, 10, 80}},
        GsliceCase{UBox(0, 3, 1, 10, 0, 1), 110, {0}, {1}},
        GsliceCase{UBox(0, 0, 0, 10, 8, 0), 0, {0}, {1}}));

TEST(VoiToGslice, SelectsTheBoxVoxelsOfAFlatArray) {
  Image3d<int> im;
  MakeIndexed(im, 10, 8, 4, 0);
  const UBox box(2, 3, 1, 4, 2, 2);
  const std::valarray<int> picked = im.GetVoxelData()[ozr::VOItoGslice(
      box, Vector3d<unsigned long>(10, 8, 4))];
  ASSERT_EQ(picked.size(), 16u);
  // The last dimension (z) varies fastest.
  size_t k = 0;
  // x is therefore the outermost loop here, the reverse of the storage order, in which x is
  // contiguous.
  for (size_t x = 2; x < 6; ++x)
    for (size_t y = 3; y < 5; ++y)
      for (size_t z = 1; z < 3; ++z)
        EXPECT_EQ(picked[k++], im.GetVoxel(x, y, z));
}

}  // namespace
