// Image3d core: storage reuse and growth, assignment, fills, accessors and
// index arithmetic.
#include <gtest/gtest.h>

#include <complex>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/basic.h"
#include "core/resolution.h"
#include "core/vector3d.h"
#include "image/image3d.h"

namespace {

using ozr::Image3d;
using ozr::InternalException;
using ozr::Resolution;
using ozr::RGB_generic;
using ozr::Vector3d;
using Size3 = Vector3d<size_t>;

// A distinct, non-zero voxel value per k (bool can only alternate).
template <class T>
struct Voxel {
  // Yields 1 to 100, which fits an unsigned char and never equals T(), so a cleared element cannot
  // pass for a patterned one. Values repeat after 100 elements, more than any storage filled in
  // these tests.
  static T Make(size_t k) { return static_cast<T>(k % 100 + 1); }
};
template <>
struct Voxel<bool> {
  // Even k gives true, so element 0 always differs from T(), while odd elements equal it.
  static bool Make(size_t k) { return k % 2 == 0; }
};
template <class C>
struct Voxel<RGB_generic<C>> {
  // The three channels get different values, so swapped or dropped channels fail the comparison: k
  // = 0 gives (1, 2, 3).
  static RGB_generic<C> Make(size_t k) {
    return RGB_generic<C>(static_cast<C>(k + 1), static_cast<C>(k + 2), static_cast<C>(k + 3));
  }
};
template <class C>
struct Voxel<std::complex<C>> {
  // k is converted to C before it is negated; negating the unsigned size_t would wrap to a huge
  // positive number instead of giving -k.
  static std::complex<C> Make(size_t k) { return std::complex<C>(C(k) + 1, -C(k)); }
};
template <class C>
struct Voxel<Vector3d<C>> {
  // As for complex numbers, the conversion comes before the negation. k = 7 gives (8, 14, -7), and
  // the first component is never zero, so no element equals the zero vector.
  static Vector3d<C> Make(size_t k) { return Vector3d<C>(C(k) + 1, C(2 * k), -C(k)); }
};

// Exposes the description, whose setter lives with reading and saving.
template <class T>
class Described : public Image3d<T> {
 public:
  using Image3d<T>::operator=;
  // Returns a reference so that tests can insert entries directly. The this-> is required because
  // the base class depends on T and its members are not found by plain name lookup.
  ozr::DescriptionMap& Description() { return this->description; }
};

// Writes the pattern through the reference to the image's own storage. The loop runs to the length
// of the storage, not the voxel count of the image, so spare elements behind a shrunken image are
// patterned too.
template <class T>
void FillStorage(Image3d<T>& img) {
  std::valarray<T>& data = img.GetVoxelData();
  for (size_t i = 0; i < data.size(); ++i) data[i] = Voxel<T>::Make(i);
}

// Checks the half-open range [from, to) of the storage against the value belonging to each
// absolute index, so a tail such as [4, 24) can be checked alone. The caller must ensure that to
// does not exceed the storage length, since valarray indexing is not bounds checked; hence the
// ASSERT_EQ on the size before many calls.
template <class T>
::testing::AssertionResult StorageIsPattern(const Image3d<T>& img, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i)
    if (!(img.GetVoxelData()[i] == Voxel<T>::Make(i)))
      return ::testing::AssertionFailure() << "element " << i << " lost its value";
  return ::testing::AssertionSuccess();
}

// Counterpart of StorageIsPattern with the same range rules, comparing with a value-initialized T.
template <class T>
::testing::AssertionResult StorageIsZero(const Image3d<T>& img, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i)
    if (!(img.GetVoxelData()[i] == T()))
      return ::testing::AssertionFailure() << "element " << i << " is not T()";
  return ::testing::AssertionSuccess();
}

// An undefined resolution still reports 10 in each direction, so GetRes alone cannot tell it from
// a real one; IsDefined has to be checked as well.
void ExpectUndefinedResolution(const Resolution& r) {
  EXPECT_FALSE(r.IsDefined());
  EXPECT_EQ(r.GetRes(), Vector3d<float>(10, 10, 10));
}

// The fixture holds no state; each test builds its own images, so tests can run in any order.
template <class T>
class ImageCoreTest : public ::testing::Test {};

using CoreTypes = ::testing::Types<unsigned char, bool, float, RGB_generic<unsigned short>,
                                   std::complex<double>, Vector3d<double>>;
TYPED_TEST_SUITE(ImageCoreTest, CoreTypes);

TYPED_TEST(ImageCoreTest, NewImageIsEmptyWithUndefinedResolution) {
  const Image3d<TypeParam> img;
  EXPECT_TRUE(img.IsEmpty());
  EXPECT_EQ(img.GetImageSize(), 0u);
  EXPECT_EQ(img.GetSize(), Size3(0, 0, 0));
  EXPECT_EQ(img.GetVoxelData().size(), 0u);
  EXPECT_EQ(img.begin(), img.end());
  EXPECT_EQ(img.GetOffset(), Vector3d<float>(0, 0, 0));
  ExpectUndefinedResolution(img.GetResolution());
  EXPECT_TRUE(img.GetDescription().empty());
}

TYPED_TEST(ImageCoreTest, ConstructorCopiesGivenOffsetAndResolution) {
  const Vector3d<float> off(1.5f, -2, 3);
  const Resolution res(2, 4, 8);
  // Offset and resolution are passed by pointer, and a null pointer selects the default for that
  // one argument, as the two images further down show.
  const Image3d<TypeParam> both(&off, &res);
  EXPECT_EQ(both.GetOffset(), off);
  EXPECT_TRUE(both.GetResolution().IsDefined());
  EXPECT_EQ(both.GetResolution().GetRes(), Vector3d<float>(2, 4, 8));
  EXPECT_TRUE(both.IsEmpty());
  EXPECT_EQ(both.GetVoxelData().size(), 0u);

  const Image3d<TypeParam> offset_only(&off, nullptr);
  EXPECT_EQ(offset_only.GetOffset(), off);
  ExpectUndefinedResolution(offset_only.GetResolution());

  const Image3d<TypeParam> resolution_only(nullptr, &res);
  EXPECT_EQ(resolution_only.GetOffset(), Vector3d<float>(0, 0, 0));
  EXPECT_TRUE(resolution_only.GetResolution().IsDefined());
}

TYPED_TEST(ImageCoreTest, MakeRoomOnNewImageGivesZeroVoxels) {
  Image3d<TypeParam> img;
  img.MakeRoom(4, 3, 2);
  EXPECT_EQ(img.GetSize(), Size3(4, 3, 2));
  EXPECT_EQ(img.GetImageSize(), 24u);
  EXPECT_EQ(img.GetSliceSize(), 12u);
  // An assertion that stops the test, because the next check indexes elements up to 23.
  ASSERT_EQ(img.GetVoxelData().size(), 24u);
  EXPECT_TRUE(StorageIsZero(img, 0, 24));
  EXPECT_EQ(img.end() - img.begin(), 24);
  EXPECT_FALSE(img.IsEmpty());
}

TYPED_TEST(ImageCoreTest, MakeRoomReusesStorageThatIsLargeEnough) {
  Image3d<TypeParam> img;
  img.MakeRoom(4, 3, 2);
  FillStorage(img);
  // Kept to detect reallocation: the same address after a later MakeRoom means the storage was
  // reused.
  const TypeParam* storage = img.begin();

  // Smaller: same storage, nothing cleared; the image is its front.
  img.MakeRoom(2, 2, 2);
  EXPECT_EQ(img.GetSize(), Size3(2, 2, 2));
  EXPECT_EQ(img.GetVoxelData().size(), 24u);
  EXPECT_EQ(img.begin(), storage);
  EXPECT_TRUE(StorageIsPattern(img, 0, 24));
  // In a 2 x 2 x 2 image, voxel (1, 1, 1) has index 1 + 2 * (1 + 2 * 1) = 7, so it now shows what
  // was written as element 7 of the 4 x 3 x 2 image.
  EXPECT_TRUE(img.GetVoxel(1, 1, 1) == Voxel<TypeParam>::Make(7));
  EXPECT_EQ(img.end() - img.begin(), 8);

  // Same count in another shape: the contents reinterpreted.
  img.MakeRoom(Size3(6, 4, 1));
  EXPECT_EQ(img.GetSize(), Size3(6, 4, 1));
  EXPECT_EQ(img.begin(), storage);
  // The index is 5 + 3 * 6 = 23, the last element of the unchanged storage.
  EXPECT_TRUE(img.GetVoxel(5, 3, 0) == Voxel<TypeParam>::Make(23));

  // A zero extent changes only the size.
  img.MakeRoom(0, 5, 5);
  // The extents are kept as given, unlike after DisposeData, which sets all three to zero.
  EXPECT_EQ(img.GetSize(), Size3(0, 5, 5));
  EXPECT_TRUE(img.IsEmpty());
  EXPECT_EQ(img.begin(), img.end());
  EXPECT_EQ(img.GetVoxelData().size(), 24u);
  EXPECT_TRUE(StorageIsPattern(img, 0, 24));
}

TYPED_TEST(ImageCoreTest, MakeRoomGrowsToExactlyTheCountWithZeroVoxels) {
  Image3d<TypeParam> img;
  img.MakeRoom(2, 2, 2);
  FillStorage(img);
  img.MakeRoom(5, 5, 1);
  EXPECT_EQ(img.GetSize(), Size3(5, 5, 1));
  ASSERT_EQ(img.GetVoxelData().size(), 25u);
  // Growth discards the old contents: the first 8 elements are zero as well, not the pattern
  // written before.
  EXPECT_TRUE(StorageIsZero(img, 0, 25));
}

TYPED_TEST(ImageCoreTest, MakeRoomOverflowThrowsBeforeAnyChange) {
  Image3d<TypeParam> img;
  img.MakeRoom(3, 2, 1);
  FillStorage(img);
  // With a 64-bit size_t, big * big is 2^64 and wraps to 0, so an unchecked product would look
  // like an empty image that fits any storage.
  const size_t big = size_t(1) << 32;
  const size_t max = std::numeric_limits<size_t>::max();
  // Voxel counts beyond size_t.
  std::vector<Size3> cases = {Size3(big, big, 1), Size3(1, big, big), Size3(max, 2, 1),
                              Size3(2, 2, max / 2 + 1)};
  // Counts that fit but whose byte size does not; unchecked, the second one
  // wraps to a tiny allocation.
  if (sizeof(TypeParam) > 1) {
    // For a four-byte voxel and 64-bit size_t this is 2^62 voxels, the first count whose byte size
    // no longer fits. One-byte types are excluded above because max / 1 + 1 wraps to 0, a valid
    // extent.
    cases.push_back(Size3(max / sizeof(TypeParam) + 1, 1, 1));
    cases.push_back(Size3(max / sizeof(TypeParam) / 2 + 1, 2, 1));
  }
  for (const Size3& s : cases) {
    SCOPED_TRACE(testing::Message() << s.x << " x " << s.y << " x " << s.z);
    // A plain try block instead of EXPECT_THROW, since the message is compared too.
    try {
      img.MakeRoom(s);
      ADD_FAILURE() << "no exception";
    } catch (const InternalException& e) {
      EXPECT_EQ(e.message, "Image3d::MakeRoom: Size overflow.");
    }
    // Size and contents must be untouched after each throw, which also gives the next case the
    // same starting image.
    EXPECT_EQ(img.GetSize(), Size3(3, 2, 1));
    ASSERT_EQ(img.GetVoxelData().size(), 6u);
    EXPECT_TRUE(StorageIsPattern(img, 0, 6));
  }
}

TYPED_TEST(ImageCoreTest, DisposeDataReleasesStorageOnly) {
  Described<TypeParam> img;
  img.MakeRoom(4, 3, 2);
  img.SetOffset(Vector3d<float>(1, 2, 3));
  img.SetResolution(Resolution(2, 2, 2));
  img.Description()["Key"] = "Value";
  img.DisposeData();
  EXPECT_EQ(img.GetSize(), Size3(0, 0, 0));
  EXPECT_EQ(img.GetVoxelData().size(), 0u);
  EXPECT_EQ(img.begin(), img.end());
  EXPECT_EQ(img.GetOffset(), Vector3d<float>(1, 2, 3));
  EXPECT_EQ(img.GetResolution().GetRes(), Vector3d<float>(2, 2, 2));
  EXPECT_EQ(img.GetDescription().at("Key"), "Value");

  // A second call must be harmless.
  img.DisposeData();  // on empty storage as well
  EXPECT_EQ(img.GetVoxelData().size(), 0u);
}

TYPED_TEST(ImageCoreTest, AssignmentCopiesWholeStorageButNotDescription) {
  Described<TypeParam> src;
  src.MakeRoom(4, 3, 2);
  FillStorage(src);
  src.MakeRoom(2, 2, 1);  // storage now longer than the image
  src.SetOffset(Vector3d<float>(-1, 0.5f, 7));
  src.SetResolution(Resolution(3, 4, 5));
  src.Description()["Source"] = "yes";

  // Targets with shorter, equal and longer storage than the source.
  for (size_t target_voxels : {size_t(0), size_t(5), size_t(24), size_t(40)}) {
    SCOPED_TRACE(target_voxels);
    Described<TypeParam> dst;
    if (target_voxels != 0) dst.MakeRoom(target_voxels, 1, 1);
    dst.Description()["Target"] = "kept";
    // Both sides are Described, so its implicit copy assignment runs and forwards to the one of
    // Image3d.
    Image3d<TypeParam>& result = (dst = src);
    EXPECT_EQ(&result, &dst);
    EXPECT_EQ(dst.GetSize(), Size3(2, 2, 1));
    EXPECT_EQ(dst.GetOffset(), Vector3d<float>(-1, 0.5f, 7));
    EXPECT_EQ(dst.GetResolution().GetRes(), Vector3d<float>(3, 4, 5));
    EXPECT_TRUE(dst.GetResolution().IsDefined());
    // The target takes over the storage length of the source, not just its 4 visible voxels. This
    // holds in both directions: 40 elements shrink to 24, whereas MakeRoom would have kept the
    // longer storage.
    ASSERT_EQ(dst.GetVoxelData().size(), 24u);
    EXPECT_TRUE(StorageIsPattern(dst, 0, 24));
    // The copy is deep; both images own separate storage.
    EXPECT_NE(dst.begin(), src.begin());
    ASSERT_EQ(dst.GetDescription().size(), 1u);
    EXPECT_EQ(dst.GetDescription().at("Target"), "kept");
  }
  EXPECT_EQ(src.GetDescription().size(), 1u);
}

TYPED_TEST(ImageCoreTest, AssignmentOfEmptyAndOfItself) {
  Image3d<TypeParam> dst;
  dst.MakeRoom(3, 3, 1);
  const Image3d<TypeParam> empty;
  dst = empty;
  EXPECT_EQ(dst.GetSize(), Size3(0, 0, 0));
  EXPECT_EQ(dst.GetVoxelData().size(), 0u);
  // The undefined state of the resolution is copied along with the zero size.
  ExpectUndefinedResolution(dst.GetResolution());

  Described<TypeParam> self;
  self.MakeRoom(3, 2, 1);
  FillStorage(self);
  self.SetOffset(Vector3d<float>(4, 5, 6));
  self.Description()["Key"] = "Value";
  const TypeParam* storage = self.begin();
  // Going through a base reference selects the Image3d operator made visible by the
  // using-declaration in Described.
  Image3d<TypeParam>& same = self;
  self = same;
  // Self-assignment must neither reallocate nor clear, so the address and the pattern are both
  // checked.
  EXPECT_EQ(self.begin(), storage);
  EXPECT_EQ(self.GetSize(), Size3(3, 2, 1));
  EXPECT_EQ(self.GetOffset(), Vector3d<float>(4, 5, 6));
  EXPECT_TRUE(StorageIsPattern(self, 0, 6));
  EXPECT_EQ(self.GetDescription().at("Key"), "Value");
}

TYPED_TEST(ImageCoreTest, SetAllVoxelsFillsSpareStorageClearDoesNot) {
  Image3d<TypeParam> img;
  img.MakeRoom(4, 3, 2);
  img.MakeRoom(2, 2, 1);
  const TypeParam v = Voxel<TypeParam>::Make(42);
  img.SetAllVoxels(v);
  // The image has 4 voxels, but all 24 stored elements must hold the value.
  for (size_t i = 0; i < 24; ++i) ASSERT_TRUE(img.GetVoxelData()[i] == v) << i;

  // Restores distinct values so that the 20 spare elements can be seen to survive Clear.
  FillStorage(img);
  img.Clear();
  EXPECT_TRUE(StorageIsZero(img, 0, 4));
  EXPECT_TRUE(StorageIsPattern(img, 4, 24));
  EXPECT_EQ(img.GetVoxelData().size(), 24u);
}

TYPED_TEST(ImageCoreTest, FillsOnEmptyStorageDoNothing) {
  Image3d<TypeParam> img;
  img.Clear();
  img.SetAllVoxels(Voxel<TypeParam>::Make(1));
  EXPECT_EQ(img.GetVoxelData().size(), 0u);
  // A zero extent gives a voxel count of 0, so no storage is allocated despite the other extents.
  img.MakeRoom(0, 4, 4);
  img.Clear();
  EXPECT_EQ(img.GetVoxelData().size(), 0u);
}

TYPED_TEST(ImageCoreTest, VoxelAccessFollowsStorageOrder) {
  Image3d<TypeParam> img;
  img.MakeRoom(4, 3, 2);
  const TypeParam a = Voxel<TypeParam>::Make(1);
  const TypeParam b = Voxel<TypeParam>::Make(2);
  const TypeParam c = Voxel<TypeParam>::Make(3);
  img.SetVoxel(2, 1, 1, a);     // index 18
  img.SetVoxel(Size3(3, 2, 0), b);  // index 11
  // Linear index overload; 23 = 3 + 4 * (2 + 3 * 1) is voxel (3, 2, 1), read back below.
  img.SetVoxel(23, c);
  const std::valarray<TypeParam>& data = img.GetVoxelData();
  EXPECT_TRUE(data[18] == a);
  EXPECT_TRUE(data[11] == b);
  EXPECT_TRUE(data[23] == c);
  EXPECT_TRUE(img.GetVoxel(18) == a);
  EXPECT_TRUE(img.GetVoxel(Size3(3, 2, 0)) == b);
  EXPECT_TRUE(img.GetVoxel(3, 2, 1) == c);

  EXPECT_EQ(img.GetFirstVoxelAddr(), &img.GetVoxelData()[0]);
  EXPECT_EQ(img.GetFirstVoxelAddr(), img.begin());
  EXPECT_EQ(img.GetVoxelAddr(2, 1, 1), img.begin() + 18);
  EXPECT_EQ(img.GetVoxelAddr(11), img.begin() + 11);
  *img.GetVoxelAddr(0) = b;
  EXPECT_TRUE(img.GetVoxel(0, 0, 0) == b);

  const Image3d<TypeParam>& cimg = img;
  EXPECT_EQ(cimg.begin(), img.begin());
  EXPECT_EQ(cimg.end(), img.begin() + 24);
  EXPECT_EQ(cimg.GetVoxelAddr(2, 1, 1), img.begin() + 18);
  EXPECT_EQ(cimg.GetVoxelAddr(11), img.begin() + 11);
  EXPECT_EQ(cimg.GetFirstVoxelAddr(), img.begin());
  // Compares addresses: the const accessor must return the storage itself, not a copy.
  EXPECT_EQ(&cimg.GetVoxelData(), &img.GetVoxelData());
}

TYPED_TEST(ImageCoreTest, IterationCoversImageVoxelsOnly) {
  Image3d<TypeParam> img;
  img.MakeRoom(3, 3, 3);
  img.MakeRoom(2, 3, 1);
  size_t n = 0;
  for (TypeParam& v : img) {
    v = Voxel<TypeParam>::Make(n);
    ++n;
  }
  EXPECT_EQ(n, 6u);
  EXPECT_TRUE(StorageIsPattern(img, 0, 6));
  // The 21 elements behind the image keep the zeros from the first MakeRoom, so end() follows the
  // image size and not the storage length.
  EXPECT_TRUE(StorageIsZero(img, 6, 27));
}

// Failing allocations cannot be provoked under AddressSanitizer, which ends
// the process instead of throwing.
#if defined(__SANITIZE_ADDRESS__)
#define OZR_ALLOCATION_FAILURE_TESTABLE 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The feature query needs its own nested #if, because a preprocessor without __has_feature cannot
// parse the call even behind a defined() test in the same condition.
#define OZR_ALLOCATION_FAILURE_TESTABLE 0
#endif
#endif
#ifndef OZR_ALLOCATION_FAILURE_TESTABLE
#define OZR_ALLOCATION_FAILURE_TESTABLE 1
#endif

TYPED_TEST(ImageCoreTest, FailedGrowthLeavesAnEmptyUsableImage) {
  // Skipping at run time rather than removing the test keeps its body compiled in every build.
  if (!OZR_ALLOCATION_FAILURE_TESTABLE) GTEST_SKIP() << "allocator aborts under ASan";
  Image3d<TypeParam> img;
  img.MakeRoom(3, 2, 1);
  // For one-byte voxels the largest count that passes the overflow test;
  // either way the request reaches the allocator and fails there.
  const Size3 huge = sizeof(TypeParam) == 1
                         ? Size3(size_t(1) << 32, (size_t(1) << 32) - 1, 1)
                         : Size3((size_t(1) << 62) / sizeof(TypeParam), 1, 1);
  // The request is 2^64 - 2^32 bytes for one-byte voxels and at most 2^62 bytes for the others. It
  // passes the overflow check, so the error is std::bad_alloc and not InternalException.
  EXPECT_THROW(img.MakeRoom(huge), std::bad_alloc);
  // Unlike a rejected overflow, a failed allocation loses the previous 3 x 2 x 1 image; size and
  // storage must agree on being empty.
  EXPECT_EQ(img.GetSize(), Size3(0, 0, 0));
  EXPECT_EQ(img.GetVoxelData().size(), 0u);
  EXPECT_EQ(img.begin(), img.end());
  img.MakeRoom(2, 2, 1);  // still usable
  EXPECT_EQ(img.GetVoxelData().size(), 4u);
}

// ---------------------------------------------------------------------------
// Behaviour that does not depend on the voxel type.

TEST(ImageCoreIndex, ExtentAccessorsAndIndexArithmetic) {
  Image3d<int> img;
  img.MakeRoom(4, 3, 2);
  EXPECT_EQ(img.GetWidth(), 4u);
  EXPECT_EQ(img.GetSizeX(), 4u);
  EXPECT_EQ(img.GetHeight(), 3u);
  EXPECT_EQ(img.GetSizeY(), 3u);
  EXPECT_EQ(img.GetNumSlices(), 2u);
  EXPECT_EQ(img.GetSizeZ(), 2u);

  // One row serves both directions, position to index and index back to position.
  struct Case {
    size_t x, y, z, index;
  };
  const Case cases[] = {{0, 0, 0, 0}, {3, 0, 0, 3}, {0, 1, 0, 4}, {3, 2, 0, 11},
                        {0, 0, 1, 12}, {2, 1, 1, 18}, {3, 2, 1, 23}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    EXPECT_EQ(img.GetIndex(c.x, c.y, c.z), c.index);
    EXPECT_EQ(img.GetIndex(Size3(c.x, c.y, c.z)), c.index);
    // The free functions take the extents as an argument and must agree with the members.
    EXPECT_EQ(ozr::GetIndex(c.x, c.y, c.z, img.GetSize()), c.index);
    EXPECT_EQ(ozr::GetIndex(Size3(c.x, c.y, c.z), img.GetSize()), c.index);
    // The inverse: for index 18, x = 18 % 4 = 2, y = 18 / 4 % 3 = 1 and z = 18 / 12 = 1.
    EXPECT_EQ(img.GetX(c.index), c.x);
    EXPECT_EQ(img.GetY(c.index), c.y);
    EXPECT_EQ(img.GetZ(c.index), c.z);
    EXPECT_EQ(img.GetPos(c.index), Size3(c.x, c.y, c.z));
  }
  // Beyond the image z is not reduced by the number of slices.
  EXPECT_EQ(img.GetZ(30), 2u);
  // 30 = 2 + 4 * (1 + 3 * 2), so x and y wrap within their extents while z becomes 2, one past the
  // last slice.
  EXPECT_EQ(img.GetPos(30), Size3(2, 1, 2));
}

TEST(ImageCoreIndex, FreeGetIndexUsesTheGivenSize) {
  EXPECT_EQ(ozr::GetIndex(1, 2, 3, Size3(10, 8, 4)), 1u + (2 + 3 * 8) * 10);
  EXPECT_EQ(ozr::GetIndex(Size3(1, 2, 3), Size3(10, 8, 4)), 261u);
  // z = 5 lies outside the single slice, yet the result is simply 5 * 7 * 1 = 35: the depth does
  // not enter the formula and no range check is made.
  EXPECT_EQ(ozr::GetIndex(0, 0, 5, Size3(7, 1, 1)), 35u);
}

TEST(ImageCoreResolution, SetResolutionCopiesTheDefinedFlag) {
  Image3d<float> img;
  img.SetResolution(Resolution(1, 2, 3));
  EXPECT_TRUE(img.GetResolution().IsDefined());
  EXPECT_EQ(img.GetResolution().GetRes(), Vector3d<float>(1, 2, 3));
  // Zero extents make a Resolution undefined. Setting it must replace the defined 1, 2, 3 from
  // before, and reading it back gives 10, 10, 10 rather than zeros.
  Resolution undefined(0, 0, 0);
  img.SetResolution(undefined);
  ExpectUndefinedResolution(img.GetResolution());
}

TEST(ImageCoreResolution, SetOffsetReplacesTheOffset) {
  Image3d<unsigned short> img;
  img.SetOffset(Vector3d<float>(0.25f, -4, 1e6f));
  EXPECT_EQ(img.GetOffset(), Vector3d<float>(0.25f, -4, 1e6f));
}

// ---------------------------------------------------------------------------
// Vector fields

template <class T>
class ImageCoreVectField : public ::testing::Test {};
using FieldTypes = ::testing::Types<float, double>;
TYPED_TEST_SUITE(ImageCoreVectField, FieldTypes);

TYPED_TEST(ImageCoreVectField, IsAVectorVolumeDestroyedThroughItsBase) {
  const Vector3d<float> off(1, 2, 3);
  const Resolution res(4, 5, 6);
  // The object is deleted through a pointer to its base class, which is only valid with a virtual
  // destructor in Image3d.
  std::unique_ptr<Image3d<Vector3d<TypeParam>>> base(
      new ozr::VectField3d<TypeParam>(&off, &res));
  EXPECT_EQ(base->GetOffset(), off);
  EXPECT_EQ(base->GetResolution().GetRes(), Vector3d<float>(4, 5, 6));
  EXPECT_TRUE(base->IsEmpty());
  base->MakeRoom(2, 2, 2);
  base->SetVoxel(1, 1, 1, Vector3d<TypeParam>(7, 8, 9));
  // Voxel (1, 1, 1) of a 2 x 2 x 2 field is element 7.
  EXPECT_EQ(base->GetVoxel(7), Vector3d<TypeParam>(7, 8, 9));
  EXPECT_EQ(base->GetVoxel(0), Vector3d<TypeParam>(0, 0, 0));

  // Both constructor arguments can be omitted, with the same defaults as for Image3d.
  const ozr::VectField3d<TypeParam> plain;
  EXPECT_TRUE(plain.IsEmpty());
  ExpectUndefinedResolution(plain.GetResolution());
}

}  // namespace
