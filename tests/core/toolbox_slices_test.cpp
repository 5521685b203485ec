// Slice flips, colour reversal and scalar voxel conversion.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <complex>
#include <limits>
#include <string>
#include <vector>

#include "core/basic.h"
#include "core/toolbox.h"
#include "core/vector3d.h"

namespace {

// A voxel value derived from its index, distinct per index where the type
// allows (bool has two values only).
template <typename T>
T Voxel(int i) {
  // Adding 1 keeps index 0 from giving zero, which could pass for untouched or cleared memory.
  return static_cast<T>(i + 1);
}
template <>
bool Voxel<bool>(int i) {
  // True at multiples of three gives the pattern true, false, false, so many flips still show
  // although there are just two values.
  return i % 3 == 0;
}
template <>
ozr::RGB_generic<unsigned short> Voxel<ozr::RGB_generic<unsigned short>>(int i) {
  // The offsets of 100 and 200 keep the three channels different, so a swap that mixed channels
  // would be seen.
  return ozr::RGB_generic<unsigned short>(static_cast<unsigned short>(i), static_cast<unsigned short>(i + 100),
                                          static_cast<unsigned short>(i + 200));
}
template <>
std::complex<double> Voxel<std::complex<double>>(int i) {
  return std::complex<double>(i, -2.0 * i - 1);
}
template <>
ozr::Vector3d<float> Voxel<ozr::Vector3d<float>>(int i) {
  // Halves of small integers are exact in float, so plain equality works on the third component.
  return ozr::Vector3d<float>(static_cast<float>(i), static_cast<float>(-i), 0.5f * static_cast<float>(i));
}

// Far above the indices in use, as the largest slice has 25 voxels. As an unsigned char the
// sentinel is 4322 modulo 256, which is 226 and still differs from the slice values 1 to 25.
constexpr int kSentinel = 4321;

// width x height voxels, plus one sentinel voxel past the end that no
// operation may touch. (Not a std::vector: vector<bool> has no data().)
template <typename T>
class SliceBuffer {
 public:
  // n_ counts the sentinel too and is declared before v_, because members are initialised in
  // declaration order and the allocation reads n_.
  SliceBuffer(unsigned long width, unsigned long height)
      : n_(width * height + 1), v_(new T[n_]) {
    // The bound is written as i + 1 < n_ to stop before the sentinel. With a zero width or height
    // n_ is 1, so the loop does not run and the buffer holds the sentinel alone.
    for (unsigned long i = 0; i + 1 < n_; ++i) v_[i] = Voxel<T>(static_cast<int>(i));
    v_[n_ - 1] = Voxel<T>(kSentinel);
  }
  // The unique_ptr cannot be copied, so the voxels are copied into a new array. This keeps an
  // original unchanged while its copy is flipped.
  SliceBuffer(const SliceBuffer& o) : n_(o.n_), v_(new T[n_]) { std::copy(o.v_.get(), o.v_.get() + n_, v_.get()); }
  SliceBuffer& operator=(const SliceBuffer&) = delete;

  T* data() { return v_.get(); }
  const T& operator[](unsigned long i) const { return v_[i]; }
  const T& back() const { return v_[n_ - 1]; }
  // The sentinel takes part in the comparison, so a write past the end also makes two buffers
  // unequal.
  bool operator==(const SliceBuffer& o) const {
    return n_ == o.n_ && std::equal(v_.get(), v_.get() + n_, o.v_.get());
  }

 private:
  unsigned long n_;
  std::unique_ptr<T[]> v_;
};

struct Extent {
  unsigned long width, height;
};
// Zero sides check that nothing is touched. Odd sides have a middle row or column that must stay
// in place, and even sides have none.
const Extent kExtents[] = {{0, 0}, {0, 3}, {3, 0}, {1, 1}, {1, 4}, {4, 1},
                           {2, 2}, {2, 3}, {3, 2}, {5, 5}, {4, 6}, {7, 3}};

template <typename T>
class ToolboxSwap : public ::testing::Test {};

using SwapTypes = ::testing::Types<unsigned char, bool, double, ozr::RGB_generic<unsigned short>,
                                   std::complex<double>, ozr::Vector3d<float>>;
// The types differ in size and include classes, so a flip has to move whole voxels and not bytes.
TYPED_TEST_SUITE(ToolboxSwap, SwapTypes);

TYPED_TEST(ToolboxSwap, SwapVertReversesRowOrder) {
  using T = TypeParam;
  for (const Extent& e : kExtents) {
    SliceBuffer<T> data(e.width, e.height);
    ozr::SwapVert(e.width, e.height, data.data());
    // In a slice 2 wide and 3 high, the voxel at x = 1, y = 0 must come from index 1 + 2 * 2 = 5.
    // The unsigned subtraction cannot wrap, because a height of 0 never enters the loop.
    for (unsigned long y = 0; y < e.height; ++y)
      for (unsigned long x = 0; x < e.width; ++x)
        EXPECT_EQ(data[x + y * e.width], Voxel<T>(static_cast<int>(x + (e.height - 1 - y) * e.width)))
            << e.width << "x" << e.height << " at " << x << "," << y;
    EXPECT_EQ(data.back(), Voxel<T>(kSentinel)) << e.width << "x" << e.height;
  }
}

TYPED_TEST(ToolboxSwap, SwapHorizMirrorsEveryRow) {
  using T = TypeParam;
  for (const Extent& e : kExtents) {
    SliceBuffer<T> data(e.width, e.height);
    ozr::SwapHoriz(e.width, e.height, data.data());
    // In a slice 3 wide, x = 0 in row 1 must hold what was at index 3 - 1 - 0 + 3 = 5, the end of
    // the same row.
    for (unsigned long y = 0; y < e.height; ++y)
      for (unsigned long x = 0; x < e.width; ++x)
        EXPECT_EQ(data[x + y * e.width], Voxel<T>(static_cast<int>(e.width - 1 - x + y * e.width)))
            << e.width << "x" << e.height << " at " << x << "," << y;
    EXPECT_EQ(data.back(), Voxel<T>(kSentinel)) << e.width << "x" << e.height;
  }
}

TYPED_TEST(ToolboxSwap, EachSwapTwiceRestoresTheSlice) {
  using T = TypeParam;
  for (const Extent& e : kExtents) {
    const SliceBuffer<T> original(e.width, e.height);
    SliceBuffer<T> data(original);
    ozr::SwapVert(e.width, e.height, data.data());
    ozr::SwapVert(e.width, e.height, data.data());
    // The vertical round trip is checked before the horizontal one starts, so a failure points to
    // the swap that caused it.
    EXPECT_TRUE(data == original) << e.width << "x" << e.height;
    ozr::SwapHoriz(e.width, e.height, data.data());
    ozr::SwapHoriz(e.width, e.height, data.data());
    EXPECT_TRUE(data == original) << e.width << "x" << e.height;
  }
}

TEST(ToolboxSwapExamples, LettersInRows) {
  std::string d = "abcdef";
  // Two wide and three high, the rows are "ab", "cd" and "ef". Their order turns round, but the
  // letters within a row keep theirs.
  ozr::SwapVert(2, 3, reinterpret_cast<unsigned char*>(&d[0]));
  EXPECT_EQ(d, "efcdab");
  d = "abcdef";
  ozr::SwapHoriz(3, 2, reinterpret_cast<unsigned char*>(&d[0]));
  EXPECT_EQ(d, "cbafed");
}

TEST(ToolboxReverseColors, InvertsEveryVoxelAndNothingElse) {
  // The slice is 2 by 2, so the fifth byte lies outside it and must stay 7. Inside, 200 becomes
  // 255 - 200 = 55.
  std::vector<unsigned char> u8 = {0, 200, 255, 1, 7};
  ozr::ReverseColors(2, 2, u8.data());
  EXPECT_EQ(u8, (std::vector<unsigned char>{255, 55, 0, 254, 7}));

  // The last element is outside the slice. It would turn into 0 if the loop went one voxel too
  // far.
  std::vector<unsigned short> u16 = {1000, 0, 65535};
  ozr::ReverseColors(1, 2, u16.data());
  EXPECT_EQ(u16, (std::vector<unsigned short>{64535, 65535, 65535}));

  bool b[3] = {true, false, true};
  ozr::ReverseColors(2, 1, b);
  EXPECT_FALSE(b[0]);
  EXPECT_TRUE(b[1]);
  EXPECT_TRUE(b[2]);

  using RGB8 = ozr::RGB_generic<unsigned char>;
  std::vector<RGB8> rgb = {RGB8(0, 128, 255), RGB8(9, 9, 9)};
  ozr::ReverseColors(1, 1, rgb.data());
  EXPECT_EQ(rgb[0], RGB8(255, 127, 0));
  EXPECT_EQ(rgb[1], RGB8(9, 9, 9));

  using RGB16 = ozr::RGB_generic<unsigned short>;
  RGB16 rgb16(0, 1, 65535);
  ozr::ReverseColors(1, 1, &rgb16);
  EXPECT_EQ(rgb16, RGB16(65535, 65534, 0));

  // A float is subtracted from the largest finite float, so 0 and the maximum change places.
  // Inverting twice does not bring 1.0 back, since it has already been rounded to the maximum and
  // would then give 0.
  const float fmax = std::numeric_limits<float>::max();
  std::vector<float> f = {0.0f, fmax, 1.0f};
  ozr::ReverseColors(3, 1, f.data());
  EXPECT_EQ(f[0], fmax);
  EXPECT_EQ(f[1], 0.0f);
  EXPECT_EQ(f[2], fmax);  // ordinary magnitudes round back to the maximum
}

TEST(ToolboxReverseColors, EmptySliceTouchesNothing) {
  std::vector<unsigned char> d = {1, 2, 3};
  ozr::ReverseColors(0, 3, d.data());
  ozr::ReverseColors(3, 0, d.data());
  // With no voxels to visit the pointer is not read, so null is accepted here.
  ozr::ReverseColors(0, 0, static_cast<unsigned char*>(nullptr));
  EXPECT_EQ(d, (std::vector<unsigned char>{1, 2, 3}));
}

// The text in what identifies the case on failure, which matters because a byte may be printed as
// a character.
template <typename S, typename D>
void ExpectConversion(S in, D expected, const char* what) {
  const D got = ozr::VoxelConversion<S, D>::Convert(in);
  // A NaN expectation needs its own check, since it would never compare equal. Integer and bool
  // targets cannot hold one and skip this branch at compile time.
  if constexpr (std::is_floating_point_v<D>) {
    if (std::isnan(expected)) {
      EXPECT_TRUE(std::isnan(got)) << what;
      return;
    }
  }
  EXPECT_EQ(got, expected) << what;
}

TEST(ToolboxVoxelConversion, IntKeepsLowBits) {
  // Integer sources wrap instead of clamping: 300 - 256 = 44, 70000 - 65536 = 4464, and -1 has all
  // its low bits set, which gives 255.
  ExpectConversion<int, unsigned char>(300, 44, "300 -> u8");
  ExpectConversion<int, unsigned char>(-1, 255, "-1 -> u8");
  ExpectConversion<int, unsigned char>(255, 255, "255 -> u8");
  ExpectConversion<int, unsigned short>(70000, 4464, "70000 -> u16");
  ExpectConversion<int, unsigned short>(-2, 65534, "-2 -> u16");
  // 16777217 lies midway between the floats 16777216 and 16777218, and the tie goes to the even
  // one.
  ExpectConversion<int, float>(16777217, 16777216.0f, "2^24 + 1 -> float (nearest)");
  ExpectConversion<int, float>(-5, -5.0f, "-5 -> float");
}

TEST(ToolboxVoxelConversion, FloatingTruncatesTowardZero) {
  ExpectConversion<float, unsigned char>(7.9f, 7, "7.9f -> u8");
  ExpectConversion<float, unsigned char>(254.99f, 254, "254.99f -> u8");
  // Truncation toward zero makes this 0 without any clamping, while -1 below is really out of
  // range.
  ExpectConversion<float, unsigned char>(-0.5f, 0, "-0.5f -> u8");
  ExpectConversion<float, unsigned short>(65535.5f, 65535, "65535.5f -> u16");
  ExpectConversion<float, unsigned short>(1.999f, 1, "1.999f -> u16");
  ExpectConversion<long double, unsigned char>(100.99L, 100, "100.99L -> u8");
  ExpectConversion<long double, unsigned short>(40000.7L, 40000, "40000.7L -> u16");
  ExpectConversion<float, float>(-3.25f, -3.25f, "float -> float");
  ExpectConversion<long double, float>(0.1L, 0.1f, "0.1L -> nearest float");
}

TEST(ToolboxVoxelConversion, FloatingOutsideTheRangeClamps) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // In C++ a cast from floating point to an integer type that cannot hold the truncated value is
  // undefined, so the limits have to be applied before the cast.
  ExpectConversion<float, unsigned char>(256.0f, 255, "256 -> u8");
  ExpectConversion<float, unsigned char>(1e30f, 255, "1e30 -> u8");
  ExpectConversion<float, unsigned char>(inf, 255, "inf -> u8");
  ExpectConversion<float, unsigned char>(-1.0f, 0, "-1 -> u8");
  ExpectConversion<float, unsigned char>(-inf, 0, "-inf -> u8");
  // NaN is neither above nor below a limit, so it needs a defined result, and that is 0.
  ExpectConversion<float, unsigned char>(nan, 0, "nan -> u8");
  ExpectConversion<float, unsigned short>(70000.0f, 65535, "70000 -> u16");
  ExpectConversion<float, unsigned short>(-70000.0f, 0, "-70000 -> u16");
  // This literal needs a long double with a wider exponent than double has.
  ExpectConversion<long double, unsigned char>(1e4000L, 255, "1e4000L -> u8");
  ExpectConversion<long double, unsigned short>(-1e4000L, 0, "-1e4000L -> u16");
  ExpectConversion<long double, unsigned short>(std::numeric_limits<long double>::quiet_NaN(), 0,
                                                "nanL -> u16");
  // Unlike the integer targets, a float can hold NaN, so it is passed on and not replaced by 0.
  ExpectConversion<float, float>(nan, nan, "nan -> float");
  ExpectConversion<long double, float>(std::numeric_limits<long double>::quiet_NaN(), nan,
                                       "nanL -> float");
}

TEST(ToolboxVoxelConversion, BoolMeansPositive) {
  // The rule is greater than zero, which differs from the built-in conversion to bool, where -3
  // and NaN would be true.
  ExpectConversion<int, bool>(-3, false, "-3");
  ExpectConversion<int, bool>(0, false, "0");
  ExpectConversion<int, bool>(2, true, "2");
  ExpectConversion<float, bool>(0.1f, true, "0.1f");
  ExpectConversion<float, bool>(-0.1f, false, "-0.1f");
  ExpectConversion<float, bool>(-0.0f, false, "-0.0f");
  ExpectConversion<float, bool>(std::numeric_limits<float>::quiet_NaN(), false, "nan");
  // The value is positive but far below the smallest double. Narrowing it before the comparison
  // would turn it into zero and give false.
  ExpectConversion<long double, bool>(1e-4000L, true, "1e-4000L");
  ExpectConversion<long double, bool>(-1.0L, false, "-1.0L");
}

}  // namespace
