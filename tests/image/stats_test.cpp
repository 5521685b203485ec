// Range, minimum, maximum and percentile of voxel values.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include "core/basic.h"
#include "core/vector3d.h"
#include "image/image3d.h"
#include "tests/support/exceptions.h"

namespace {

using ozr::Image3d;
using ozr::InternalException;
using ozr::RGB_generic;
using ozr::Vector3d;
using ozr_test::ThrownMessage;

using RGB8 = RGB_generic<unsigned char>;
using RGB16 = RGB_generic<unsigned short>;
using V3f = Vector3d<float>;
using V3d = Vector3d<double>;

// NaN compares unequal even to itself, so results that should be NaN are checked with std::isnan
// instead of EXPECT_EQ.
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kFltMax = std::numeric_limits<float>::max();

// A one-row image holding exactly the given voxels.
template <class T>
Image3d<T> Row(const std::vector<T>& voxels) {
  // List position and voxel index are the same here, so the expected indices in the tests can be
  // counted off the voxel list.
  Image3d<T> img;
  img.MakeRoom(voxels.size(), 1, 1);
  for (size_t i = 0; i < voxels.size(); ++i) img.SetVoxel(i, voxels[i]);
  return img;
}

// Storage holding `storage`, of which only the first `voxels` are the image.
template <class T>
Image3d<T> WithSpare(const std::vector<T>& storage, size_t voxels) {
  // Relies on MakeRoom keeping the larger storage and its contents when the image shrinks.
  // WithSpare({5, 6, 1, 9}, 2) is an image of 5 and 6, with 1 and 9 still behind it. This
  // separates the functions that look at the image (GetRange and the index forms) from those that
  // look at the whole storage (the forms without index and the percentile).
  Image3d<T> img = Row(storage);
  img.MakeRoom(voxels, 1, 1);
  return img;
}

// Makes failures readable: streamed directly, the unsigned char channels would print as
// characters, while std::to_string prints them as numbers.
template <class T>
std::string Text(const RGB_generic<T>& c) {
  return "(" + std::to_string(c.red) + "," + std::to_string(c.green) + "," +
         std::to_string(c.blue) + ")";
}

// ---------------------------------------------------------------- GetRange

struct IntRangeCase {
  std::vector<int> voxels;
  int min, max;
};

class IntRange : public ::testing::TestWithParam<IntRangeCase> {};

TEST_P(IntRange, GivesSmallestAndLargest) {
  const IntRangeCase& c = GetParam();
  // Starting from 0 shows whether the arguments leak into the search: for {5, 2, 9} a minimum that
  // took the argument into account would stay 0 instead of becoming 2.
  int min = 0, max = 0;
  Row(c.voxels).GetRange(min, max);
  EXPECT_EQ(min, c.min);
  EXPECT_EQ(max, c.max);
}

// The descending row has its maximum in the first voxel and its minimum in the last. The smallest
// int is written as -2147483647 - 1 because 2147483648 does not fit an int literal.
INSTANTIATE_TEST_SUITE_P(
    Cases, IntRange,
    ::testing::Values(IntRangeCase{{5, 2, 9}, 2, 9}, IntRangeCase{{7}, 7, 7},
                      IntRangeCase{{9, 8, 7, 6}, 6, 9},
                      IntRangeCase{{-3, 4, -2147483647 - 1, 2147483647},
                                   -2147483647 - 1, 2147483647}));

// Any comparison with NaN is false. When NaN is the first voxel nothing can replace it and both
// results are NaN. When it comes later it replaces nothing, so {1, NaN, 2} gives 1 and 2.
TEST(Range, FloatNaNFirstGivesNaNLaterNaNIsIgnored) {
  float min = 0, max = 0;
  Row<float>({kNaN, 1, 2}).GetRange(min, max);
  EXPECT_TRUE(std::isnan(min));
  EXPECT_TRUE(std::isnan(max));

  Row<float>({1, kNaN, 2}).GetRange(min, max);
  EXPECT_EQ(min, 1.0f);
  EXPECT_EQ(max, 2.0f);
}

// x decides first, then y, then z. (0, 9, 9) is the smallest despite its large y and z, and (1, 5,
// 6) beats (1, 5, 5) only in z.
TEST(Range, VectorsCompareLexicographically) {
  V3d min, max;
  Row<V3d>({V3d(1, 5, 5), V3d(1, 2, 9), V3d(0, 9, 9), V3d(1, 5, 6)})
      .GetRange(min, max);
  EXPECT_EQ(min, V3d(0, 9, 9));
  EXPECT_EQ(max, V3d(1, 5, 6));
}

TEST(Range, BoolIsFalseBelowTrue) {
  // Both start at the opposite of the expected result, so a call that changes nothing would fail.
  bool min = true, max = false;
  Row<bool>({true, false, true}).GetRange(min, max);
  EXPECT_FALSE(min);
  EXPECT_TRUE(max);
}

TEST(Range, SeesOnlyTheImageNotSpareStorage) {
  int min = 0, max = 0;
  WithSpare<int>({5, 6, 1, 9}, 2).GetRange(min, max);
  EXPECT_EQ(min, 5);
  EXPECT_EQ(max, 6);
}

// An image without voxels, also one that still owns storage, leaves the
// arguments alone.
template <class T>
class RangeOfEmptyImage : public ::testing::Test {};
using OrderedTypes = ::testing::Types<int, float, bool, V3f>;
TYPED_TEST_SUITE(RangeOfEmptyImage, OrderedTypes);

TYPED_TEST(RangeOfEmptyImage, LeavesArgumentsUnchanged) {
  // The minimum starts above the maximum, an order that no real range has, so any write to the
  // arguments can be noticed.
  const TypeParam a(1), b(0);
  TypeParam min = a, max = b;
  Image3d<TypeParam>().GetRange(min, max);
  EXPECT_EQ(min, a);
  EXPECT_EQ(max, b);

  // The storage still holds two zeros although the image has no voxels. Looking at them would pull
  // the minimum from 1 down to 0.
  Image3d<TypeParam> spare = WithSpare<TypeParam>({TypeParam(0), b}, 0);
  spare.GetRange(min, max);
  EXPECT_EQ(min, a);
  EXPECT_EQ(max, b);
}

template <class T>
class ColourRange : public ::testing::Test {};
using ColourTypes = ::testing::Types<RGB8, RGB16>;
TYPED_TEST_SUITE(ColourRange, ColourTypes);

// Each channel has a range of its own, so the results need not be voxels of the image: neither (0,
// 0, 10) nor (5, 0, 100) occurs in the row.
TYPED_TEST(ColourRange, WorksChannelByChannel) {
  using C = TypeParam;
  C min, max;
  Row<C>({C(0, 0, 100), C(5, 0, 10)}).GetRange(min, max);
  EXPECT_EQ(min, C(0, 0, 10)) << Text(min);
  EXPECT_EQ(max, C(5, 0, 100)) << Text(max);
}

// Differs from the scalar and vector types above: the arguments are overwritten even when there is
// nothing to search. The minimum becomes the largest channel value (255 or 65535) and the maximum
// becomes 0, so a caller can recognise the empty case by min > max.
TYPED_TEST(ColourRange, EmptyImageGivesTheStartValues) {
  using C = TypeParam;
  const auto top = std::numeric_limits<decltype(C().red)>::max();
  C min(1, 2, 3), max(4, 5, 6);
  Image3d<C>().GetRange(min, max);
  EXPECT_EQ(min, C(top, top, top)) << Text(min);
  EXPECT_EQ(max, C(0, 0, 0)) << Text(max);
}

// The spare black and (200, 200, 200) would stretch the range in both directions if they were
// seen.
TYPED_TEST(ColourRange, IgnoresSpareStorage) {
  using C = TypeParam;
  C min, max;
  WithSpare<C>({C(7, 7, 7), C(0, 0, 0), C(200, 200, 200)}, 1)
      .GetRange(min, max);
  EXPECT_EQ(min, C(7, 7, 7)) << Text(min);
  EXPECT_EQ(max, C(7, 7, 7)) << Text(max);
}

// Complex images also overwrite the arguments when empty, with the largest finite value in both
// parts for the minimum and zero for the maximum.
TEST(ComplexRange, EmptyImageGivesTheStartValues) {
  std::complex<float> min(1, 1), max(1, 1);
  Image3d<std::complex<float>>().GetRange(min, max);
  EXPECT_EQ(min, std::complex<float>(kFltMax, kFltMax));
  EXPECT_EQ(max, std::complex<float>(0, 0));

  const double dmax = std::numeric_limits<double>::max();
  std::complex<double> dmin(1, 1), dmx(1, 1);
  Image3d<std::complex<double>>().GetRange(dmin, dmx);
  EXPECT_EQ(dmin, std::complex<double>(dmax, dmax));
  EXPECT_EQ(dmx, std::complex<double>(0, 0));
}

TEST(ComplexRange, ComparesMagnitudesAndKeepsTheEarlierTie) {
  using C = std::complex<double>;
  struct Case {
    std::vector<C> voxels;
    C min, max;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // In the first case the magnitudes are 5, 1 and 6. In the NaN case the first voxel is NaN and is
  // still passed over, unlike in a float range, where a leading NaN stays.
  const std::vector<Case> cases = {
      {{C(3, 4), C(1, 0), C(0, -6)}, C(1, 0), C(0, -6)},
      // All of magnitude 5: the first one stays both.
      {{C(3, 4), C(5, 0), C(0, 5), C(-4, -3)}, C(3, 4), C(3, 4)},
      // A NaN magnitude replaces neither.
      {{C(nan, 0), C(1, 1), C(nan, nan)}, C(1, 1), C(1, 1)},
      // One voxel is both.
      {{C(-2, 0)}, C(-2, 0), C(-2, 0)},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    C min, max;
    Row(cases[i].voxels).GetRange(min, max);
    EXPECT_EQ(min, cases[i].min) << "case " << i;
    EXPECT_EQ(max, cases[i].max) << "case " << i;
  }
}

// ------------------------------------------------ minimum and maximum search

TEST(MinMaxIndex, ReportsTheFirstExtremeAndItsIndex) {
  struct Case {
    std::vector<int> voxels;
    int min;
    size_t minAt;
    int max;
    size_t maxAt;
  };
  // In {4, 1, 1, 7} the minimum is reported at 1 and not at 2, and in {3, 9, 9, 0, 0} the maximum
  // at 1 and the minimum at 3: an equal voxel does not take over.
  const std::vector<Case> cases = {
      {{4, 1, 1, 7}, 1, 1, 7, 3},
      {{3, 9, 9, 0, 0}, 0, 3, 9, 1},
      {{-8}, -8, 0, -8, 0},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Image3d<int> img = Row(cases[i].voxels);
    // 99 lies beyond every row, so a call that forgets to set the index is caught. It is reset
    // before the second call for the same reason.
    size_t at = 99;
    EXPECT_EQ(img.GetMinValue(at), cases[i].min) << "case " << i;
    EXPECT_EQ(at, cases[i].minAt) << "case " << i;
    at = 99;
    EXPECT_EQ(img.GetMaxValue(at), cases[i].max) << "case " << i;
    EXPECT_EQ(at, cases[i].maxAt) << "case " << i;
  }
}

// The search has to start from the most negative float. From 0, or from the smallest positive
// float, none of these voxels would ever be larger.
TEST(MinMaxIndex, FloatMaximumOfNegativeVoxels) {
  size_t at = 99;
  EXPECT_EQ(Row<float>({-5, -2, -3}).GetMaxValue(at), -2.0f);
  EXPECT_EQ(at, 1u);
}

// The index forms start from a limit and not from the first voxel, so even a leading NaN is
// skipped. GetRange and the forms without index return NaN for such a row.
TEST(MinMaxIndex, FloatNaNVoxelNeverReplaces) {
  const Image3d<float> img = Row<float>({kNaN, 3, kNaN, -1});
  size_t at = 99;
  EXPECT_EQ(img.GetMinValue(at), -1.0f);
  EXPECT_EQ(at, 3u);
  EXPECT_EQ(img.GetMaxValue(at), 3.0f);
  EXPECT_EQ(at, 1u);
}

TEST(MinMaxIndex, SeesOnlyTheImageNotSpareStorage) {
  const Image3d<int> img = WithSpare<int>({5, 6, 1, 9}, 2);
  size_t at = 99;
  EXPECT_EQ(img.GetMinValue(at), 5);
  EXPECT_EQ(at, 0u);
  EXPECT_EQ(img.GetMaxValue(at), 6);
  EXPECT_EQ(at, 1u);
}

// The search starts from black, and no colour lies below it. The result is (0, 0, 0) at index 0
// although voxel 0 is (10, 20, 30), so here the index does not point at a voxel with the returned
// value.
TEST(MinMaxIndex, ColourMinimumIsAlwaysBlackAtZero) {
  size_t at = 99;
  EXPECT_EQ(Row<RGB8>({RGB8(10, 20, 30), RGB8(5, 5, 5)}).GetMinValue(at),
            RGB8(0, 0, 0));
  EXPECT_EQ(at, 0u);
}

// A colour counts as greater if any one channel is greater. (0, 5, 0) therefore replaces (10, 0,
// 0) although its red is lower, and the result depends on the order of the voxels. An equal
// colour, such as the second (1, 1, 1) below, does not replace.
TEST(MinMaxIndex, ColourMaximumUsesTheAnyChannelRelation) {
  size_t at = 99;
  // The second voxel exceeds the running value in its green channel.
  const RGB8 max = Row<RGB8>({RGB8(10, 0, 0), RGB8(0, 5, 0)}).GetMaxValue(at);
  EXPECT_EQ(max, RGB8(0, 5, 0)) << Text(max);
  EXPECT_EQ(at, 1u);

  const RGB16 max16 =
      Row<RGB16>({RGB16(1, 1, 1), RGB16(1, 1, 1), RGB16(0, 0, 2)})
          .GetMaxValue(at);
  EXPECT_EQ(max16, RGB16(0, 0, 2)) << Text(max16);
  EXPECT_EQ(at, 2u);
}

// The start value is the zero vector for both searches. If all voxels lie below it the maximum is
// (0, 0, 0) at index 0, and if all lie above it the minimum is, although no voxel holds that
// value.
TEST(MinMaxIndex, VectorsStartFromTheZeroVector) {
  size_t at = 99;
  const Image3d<V3f> negative = Row<V3f>({V3f(-1, 0, 0), V3f(-2, 5, 5)});
  EXPECT_EQ(negative.GetMaxValue(at), V3f(0, 0, 0));
  EXPECT_EQ(at, 0u);
  EXPECT_EQ(negative.GetMinValue(at), V3f(-2, 5, 5));
  EXPECT_EQ(at, 1u);

  const Image3d<V3d> positive = Row<V3d>({V3d(1, 0, 0), V3d(0, 0, 3)});
  EXPECT_EQ(positive.GetMinValue(at), V3d(0, 0, 0));
  EXPECT_EQ(at, 0u);
  EXPECT_EQ(positive.GetMaxValue(at), V3d(1, 0, 0));
  EXPECT_EQ(at, 0u);
}

// The forms without index search the whole storage: the image is 5 and 6, but the results 1 and 9
// come from the spare part.
TEST(MinMaxWhole, SeesSpareStorage) {
  const Image3d<int> img = WithSpare<int>({5, 6, 1, 9}, 2);
  EXPECT_EQ(img.GetMinValue(), 1);
  EXPECT_EQ(img.GetMaxValue(), 9);
}

TEST(MinMaxWhole, FollowsEachTypesOrder) {
  // A NaN first element is never replaced; a later NaN changes nothing.
  EXPECT_TRUE(std::isnan(Row<float>({kNaN, 1, -4}).GetMinValue()));
  EXPECT_TRUE(std::isnan(Row<float>({kNaN, 1, -4}).GetMaxValue()));
  EXPECT_EQ(Row<float>({1, kNaN, -4}).GetMinValue(), -4.0f);
  EXPECT_EQ(Row<float>({1, kNaN, -4}).GetMaxValue(), 1.0f);
  EXPECT_EQ(Row<double>({2, 8, -1}).GetMaxValue(), 8.0);
  EXPECT_EQ(Row<V3d>({V3d(1, 2, 3), V3d(1, 2, 2)}).GetMinValue(),
            V3d(1, 2, 2));
  // Whole-storage search starts at the first element, not at the zero vector.
  EXPECT_EQ(Row<V3d>({V3d(-1, 2, 3), V3d(-2, 2, 2)}).GetMaxValue(),
            V3d(-1, 2, 3));
  EXPECT_EQ(Row<RGB8>({RGB8(10, 0, 0), RGB8(0, 5, 0)}).GetMaxValue(),
            RGB8(0, 5, 0));
  // For the minimum, too, one channel is enough: 0 lies below 9 in green, so (20, 0, 20) replaces
  // (10, 9, 9). A lexicographic order would keep the first voxel.
  EXPECT_EQ(Row<RGB8>({RGB8(10, 9, 9), RGB8(20, 0, 20)}).GetMinValue(),
            RGB8(20, 0, 20));
  // 2^64 - 1 must come back exactly. A detour through double would round it.
  EXPECT_EQ(Row<unsigned long>({7, 18446744073709551615ul, 3}).GetMaxValue(),
            18446744073709551615ul);
}

// The start values of the index forms (seen on an image without voxels) and
// the values on empty storage, per scalar type.
template <class T>
struct Limits;
template <>
struct Limits<int> {
  // A search for the minimum starts at the largest value, so that ordinary voxels can replace it.
  // The values for empty storage are the other way round: the minimum is the lowest int and the
  // maximum the highest.
  static int MinStart() { return 2147483647; }
  static int MaxStart() { return -2147483647 - 1; }
  static int EmptyMin() { return -2147483647 - 1; }
  static int EmptyMax() { return 2147483647; }
};
template <>
struct Limits<unsigned long> {
  static unsigned long MinStart() { return 18446744073709551615ul; }
  static unsigned long MaxStart() { return 0; }
  static unsigned long EmptyMin() { return 0; }
  static unsigned long EmptyMax() { return 18446744073709551615ul; }
};
template <>
struct Limits<unsigned char> {
  static unsigned char MinStart() { return 255; }
  static unsigned char MaxStart() { return 0; }
  static unsigned char EmptyMin() { return 0; }
  static unsigned char EmptyMax() { return 255; }
};
template <>
struct Limits<unsigned short> {
  static unsigned short MinStart() { return 65535; }
  static unsigned short MaxStart() { return 0; }
  static unsigned short EmptyMin() { return 0; }
  static unsigned short EmptyMax() { return 65535; }
};
template <>
struct Limits<bool> {
  static bool MinStart() { return true; }
  static bool MaxStart() { return false; }
  static bool EmptyMin() { return false; }
  static bool EmptyMax() { return true; }
};
template <>
struct Limits<float> {
  static float MinStart() { return 3.40282347e38f; }
  static float MaxStart() { return -3.40282347e38f; }
  // For floating point the minimum on empty storage is the smallest positive normal number, not
  // the most negative one. The start value of the maximum search above is the most negative one.
  // The same holds for double.
  static float EmptyMin() { return 1.17549435e-38f; }
  static float EmptyMax() { return 3.40282347e38f; }
};
template <>
struct Limits<double> {
  static double MinStart() { return 1.7976931348623157e308; }
  static double MaxStart() { return -1.7976931348623157e308; }
  static double EmptyMin() { return 2.2250738585072014e-308; }
  static double EmptyMax() { return 1.7976931348623157e308; }
};
template <>
struct Limits<RGB8> {
  // Colours and vectors have no limits to start from, so all four values are zero.
  static RGB8 MinStart() { return RGB8(0, 0, 0); }
  static RGB8 MaxStart() { return RGB8(0, 0, 0); }
  static RGB8 EmptyMin() { return RGB8(0, 0, 0); }
  static RGB8 EmptyMax() { return RGB8(0, 0, 0); }
};
template <>
struct Limits<V3d> {
  static V3d MinStart() { return V3d(0, 0, 0); }
  static V3d MaxStart() { return V3d(0, 0, 0); }
  static V3d EmptyMin() { return V3d(0, 0, 0); }
  static V3d EmptyMax() { return V3d(0, 0, 0); }
};

template <class T>
class StartAndEmptyValues : public ::testing::Test {};
using LimitTypes = ::testing::Types<int, unsigned long, unsigned char,
                                    unsigned short, bool, float, double, RGB8,
                                    V3d>;
TYPED_TEST_SUITE(StartAndEmptyValues, LimitTypes);

// The index is set to 0 even when there are no voxels, so an index of 0 alone does not show that a
// voxel was found.
TYPED_TEST(StartAndEmptyValues, IndexFormsOnImageWithoutVoxels) {
  using L = Limits<TypeParam>;
  const Image3d<TypeParam> img;
  size_t at = 99;
  EXPECT_EQ(img.GetMinValue(at), L::MinStart());
  EXPECT_EQ(at, 0u);
  at = 99;
  EXPECT_EQ(img.GetMaxValue(at), L::MaxStart());
  EXPECT_EQ(at, 0u);
}

TYPED_TEST(StartAndEmptyValues, WholeFormsOnEmptyStorage) {
  using L = Limits<TypeParam>;
  const Image3d<TypeParam> img;
  EXPECT_EQ(img.GetMinValue(), L::EmptyMin());
  EXPECT_EQ(img.GetMaxValue(), L::EmptyMax());
}

// -------------------------------------------------------------- percentile

struct PercentileCase {
  std::vector<int> storage;
  float k;
  int expected;
};

class Percentile : public ::testing::TestWithParam<PercentileCase> {};

// The voxels are taken in sorted order and the element at k * n / 100, truncated, is returned. For
// ten voxels and k = 50 that is index 5, the sixth smallest.
TEST_P(Percentile, PicksTheSortedElement) {
  const PercentileCase& c = GetParam();
  EXPECT_EQ(Row(c.storage).GetKPercentileValue(c.k), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Percentile,
    ::testing::Values(
        PercentileCase{{7, 3, 10, 1, 5, 9, 2, 8, 4, 6}, 0, 1},
        PercentileCase{{7, 3, 10, 1, 5, 9, 2, 8, 4, 6}, 50, 6},
        PercentileCase{{7, 3, 10, 1, 5, 9, 2, 8, 4, 6}, 99, 10},
        PercentileCase{{7, 3, 10, 1, 5, 9, 2, 8, 4, 6}, 99.99999f, 10},
        PercentileCase{{40, 10, 30, 20}, 25, 20},
        // 24.9 % of 4 is 0.996: truncated, not rounded.
        PercentileCase{{40, 10, 30, 20}, 24.9f, 10},
        PercentileCase{{-5}, 0, -5}, PercentileCase{{-5}, 99, -5}));

TEST(PercentileOver, WholeStorageIncludingSpare) {
  // Image of 2 voxels (50, 60), storage also holds 10 and 20.
  const Image3d<int> img = WithSpare<int>({50, 60, 10, 20}, 2);
  // The sorted storage is 10, 20, 50, 60, and 50 % of 4 is index 2, so the result is 50. From the
  // image alone the two results would be 50 and 60.
  EXPECT_EQ(img.GetKPercentileValue(0), 10);
  EXPECT_EQ(img.GetKPercentileValue(50), 50);
}

// Sorted, the row is -1, 2, 3 and then three NaN. 17 % of 6 is 1.02 and gives index 1, 49 % is
// 2.94 and gives index 2, and 50 % reaches the first NaN at index 3. Plain "less than" is no valid
// sort order once NaN is present, so NaN needs a fixed place.
TEST(PercentileOver, FloatNaNSortsAfterEveryNumber) {
  const Image3d<float> img = Row<float>({kNaN, 3, kNaN, -1, 2, kNaN});
  EXPECT_EQ(img.GetKPercentileValue(0), -1.0f);
  EXPECT_EQ(img.GetKPercentileValue(17), 2.0f);
  EXPECT_EQ(img.GetKPercentileValue(49), 3.0f);
  EXPECT_TRUE(std::isnan(img.GetKPercentileValue(50)));
}

// Red decides first, then green, then blue. The any-channel relation of the maximum search could
// not be used for sorting, since (10, 0, 0) and (0, 5, 0) would each be greater than the other.
// With four voxels, steps of 25 % move on by one element.
TEST(PercentileOver, ColoursSortLexicographically) {
  const Image3d<RGB16> img =
      Row<RGB16>({RGB16(2, 0, 0), RGB16(1, 9, 9), RGB16(1, 9, 3),
                  RGB16(1, 0, 50)});
  const std::vector<RGB16> sorted = {RGB16(1, 0, 50), RGB16(1, 9, 3),
                                     RGB16(1, 9, 9), RGB16(2, 0, 0)};
  for (size_t i = 0; i < sorted.size(); ++i) {
    const RGB16 got = img.GetKPercentileValue(25.0f * i);
    EXPECT_EQ(got, sorted[i]) << i << ": " << Text(got);
  }
}

// NaN is placed last within each component: (1, NaN, 0) follows (1, 2, 3) but still precedes (NaN,
// 0, 0), because x decides first. Five voxels make each step of 20 % one element.
TEST(PercentileOver, VectorsSortLexicographicallyNaNLast) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Image3d<V3d> img = Row<V3d>(
      {V3d(1, nan, 0), V3d(0, 5, 5), V3d(1, 2, 3), V3d(nan, 0, 0),
       V3d(0, 5, 4)});
  EXPECT_EQ(img.GetKPercentileValue(0), V3d(0, 5, 4));
  EXPECT_EQ(img.GetKPercentileValue(20), V3d(0, 5, 5));
  EXPECT_EQ(img.GetKPercentileValue(40), V3d(1, 2, 3));
  // Checked by component, since a vector holding NaN would not compare equal to its expected
  // value.
  const V3d fourth = img.GetKPercentileValue(60);
  EXPECT_EQ(fourth.x, 1.0);
  EXPECT_TRUE(std::isnan(fourth.y));
  EXPECT_TRUE(std::isnan(img.GetKPercentileValue(80).x));
}

TEST(PercentileOver, BoolSortsFalseFirst) {
  const Image3d<bool> img = Row<bool>({true, false, true, true});
  EXPECT_FALSE(img.GetKPercentileValue(0));
  EXPECT_TRUE(img.GetKPercentileValue(25));
}

// Finding the percentile involves sorting, which must not reorder the image's own voxels.
TEST(PercentileOver, LeavesTheImageUnchanged) {
  const Image3d<int> img = Row<int>({3, 1, 2});
  img.GetKPercentileValue(50);
  EXPECT_EQ(img.GetVoxel(0), 3);
  EXPECT_EQ(img.GetVoxel(1), 1);
  EXPECT_EQ(img.GetVoxel(2), 2);
}

TEST(PercentileOver, RejectsKOutsideTheRangeAndEmptyStorage) {
  const Image3d<int> img = Row<int>({1, 2, 3});
  const std::string bad_k =
      "Image3d::GetKPercentileValue: k must lie in 0 <= k < 100.";
  // 100 itself is excluded, as it would give index n, one past the last element. NaN makes every
  // comparison false, so it is refused only when the check asks whether k lies inside the range,
  // not whether it lies outside.
  for (float k : {100.0f, 150.0f, -0.5f, -100.0f, kNaN,
                  std::numeric_limits<float>::infinity()}) {
    SCOPED_TRACE(k);
    EXPECT_EQ(ThrownMessage<InternalException>([&] { img.GetKPercentileValue(k); }), bad_k);
  }
  // The k is valid here, so the message must come from the missing voxels.
  EXPECT_EQ(ThrownMessage<InternalException>([] { Image3d<float>().GetKPercentileValue(50); }),
            "Image3d::GetKPercentileValue: The image has no voxels.");
}

// ------------------------------------------------------------------ complex

template <class T>
class ComplexStatistics : public ::testing::Test {};
using ComplexTypes =
    ::testing::Types<std::complex<float>, std::complex<double>>;
TYPED_TEST_SUITE(ComplexStatistics, ComplexTypes);

// Complex numbers have no natural order. Only GetRange, which compares magnitudes, works for them,
// and the five other calls must throw before they look at the voxels, as the empty image shows.
TYPED_TEST(ComplexStatistics, AllButTheRangeThrow) {
  const std::string msg = "Function not implemented for complex voxels.";
  // Non-empty and empty: the error does not depend on the contents.
  for (const Image3d<TypeParam>& img :
       {Row<TypeParam>({TypeParam(1, 2)}), Image3d<TypeParam>()}) {
    size_t at = 0;
    EXPECT_EQ(ThrownMessage<InternalException>([&] { img.GetMinValue(at); }), msg);
    EXPECT_EQ(ThrownMessage<InternalException>([&] { img.GetMaxValue(at); }), msg);
    EXPECT_EQ(ThrownMessage<InternalException>([&] { img.GetMinValue(); }), msg);
    EXPECT_EQ(ThrownMessage<InternalException>([&] { img.GetMaxValue(); }), msg);
    EXPECT_EQ(ThrownMessage<InternalException>([&] { img.GetKPercentileValue(50); }), msg);
  }
  // The free function throws the same exception and text when it is called directly.
  EXPECT_EQ(ThrownMessage<InternalException>([] { ozr::NOTIMPLFORCOMPLEX(); }), msg);
}

}  // namespace
