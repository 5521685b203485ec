// Conversions of whole volumes between voxel types.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include "core/basic.h"
#include "core/resolution.h"
#include "core/vector3d.h"
#include "image/image3d.h"
#include "io/imgfiles.h"
#include "tests/support/exceptions.h"

namespace {

using ozr::DescriptionMap;
using ozr::Image3d;
using ozr::InternalException;
using ozr::Resolution;
using ozr::RGB_generic;
using ozr::Vector3d;
using ozr_test::ThrownMessage;

using Size3 = Vector3d<size_t>;
using RGB8 = RGB_generic<unsigned char>;
using RGB16 = RGB_generic<unsigned short>;

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// Values go in by linear index, x running fastest, then y, then z. The function returns void
// because ASSERT_EQ needs that; a failed count leaves Fill only, and the calling test goes on with
// the voxels unset.
template <class T>
void Fill(Image3d<T>& img, const Size3& s, const std::vector<T>& voxels) {
  img.MakeRoom(s);
  ASSERT_EQ(voxels.size(), img.GetImageSize());
  for (size_t i = 0; i < voxels.size(); ++i) img.SetVoxel(i, voxels[i]);
}

// Gives an n x 1 x 1 volume with default geometry, for tests where only the values matter.
template <class T>
Image3d<T> Row(const std::vector<T>& voxels) {
  Image3d<T> img;
  Fill(img, Size3(voxels.size(), 1, 1), voxels);
  return img;
}

// Reads up to GetImageSize(), so storage beyond the current extents is not seen; tests that care
// about it use GetVoxelData().
template <class T>
std::vector<T> Voxels(const Image3d<T>& img) {
  std::vector<T> v;
  for (size_t i = 0; i < img.GetImageSize(); ++i) v.push_back(img.GetVoxel(i));
  return v;
}

// As ints, one expected list serves both grey types, and a failure prints numbers instead of
// characters.
template <class T>
std::vector<int> AsInts(const Image3d<T>& img) {
  std::vector<int> v;
  for (size_t i = 0; i < img.GetImageSize(); ++i)
    v.push_back(static_cast<int>(img.GetVoxel(i)));
  return v;
}

// Sets the description of any volume without going through the file layer:
// the conversions are tested apart from reading and saving.
template <class T>
struct DescriptionAccess : Image3d<T> {
  // A derived class may name the protected member through itself, and the resulting pointer has
  // the base class's type. Describe can therefore apply it to a plain Image3d<T>, and no
  // DescriptionAccess object is ever created.
  static DescriptionMap Image3d<T>::*Member() {
    return &DescriptionAccess::description;
  }
};
template <class T>
void Describe(Image3d<T>& img, const DescriptionMap& d) {
  img.*DescriptionAccess<T>::Member() = d;
}

// Geometry that no conversion would produce by chance.
const Vector3d<float> kOffset(1.5f, -2.0f, 7.25f);
const Resolution kRes(2.0f, 4.0f, 0.5f);

template <class T>
void SetGeometry(Image3d<T>& img) {
  img.SetOffset(kOffset);
  img.SetResolution(kRes);
  Describe(img, DescriptionMap{{"Source", "src"}});
}

// A destination that already holds something of its own.
template <class T>
void MarkDestination(Image3d<T>& dst) {
  dst.SetOffset(Vector3d<float>(-9, -9, -9));
  // A zero resolution counts as undefined. IsDefined() thus tells the cases apart afterwards: true
  // means the source's resolution arrived, false that the destination kept its own.
  dst.SetResolution(Resolution(0, 0, 0));
  Describe(dst, DescriptionMap{{"Destination", "dst"}});
}

// The source needs a defined resolution, as SetGeometry gives it. Descriptions are left to the
// callers because some conversions copy them and others keep the destination's.
template <class A, class B>
void ExpectGeometryCopied(const Image3d<A>& src, const Image3d<B>& dst) {
  EXPECT_EQ(dst.GetSize(), src.GetSize());
  EXPECT_EQ(dst.GetOffset(), src.GetOffset());
  EXPECT_TRUE(dst.GetResolution().IsDefined());
  EXPECT_EQ(dst.GetResolution().GetRes(), src.GetResolution().GetRes());
}

// ------------------------------------------------- floating point to grey

template <class F_, class G_>
struct Pair {
  using F = F_;
  using G = G_;
};
using FloatGreyPairs =
    ::testing::Types<Pair<float, unsigned char>, Pair<float, unsigned short>,
                     Pair<double, unsigned char>,
                     Pair<double, unsigned short>>;

template <class P>
class FloatToGrey : public ::testing::Test {
 protected:
  using F = typename P::F;
  using G = typename P::G;
  // The top grey level, 255 or 65535, returned as int so that S / 2 and S / 4 below are integer
  // divisions that truncate as the conversion does.
  static int S() { return std::numeric_limits<G>::max(); }

  std::vector<int> Weighted(const std::vector<F>& v) {
    Image3d<G> dst;
    ozr::FloatToGray(Row(v), dst);
    return AsInts(dst);
  }
  std::vector<int> Clamped(const std::vector<F>& v) {
    Image3d<G> dst;
    ozr::FloatToGrayNoWeight(Row(v), dst);
    return AsInts(dst);
  }
};
TYPED_TEST_SUITE(FloatToGrey, FloatGreyPairs);

TYPED_TEST(FloatToGrey, ScalesTheRangeOntoTheGreyLevels) {
  using F = typename TestFixture::F;
  const int S = TestFixture::S();
  struct Case {
    std::vector<F> in;
    std::vector<int> out;
  };
  const F nan = std::numeric_limits<F>::quiet_NaN();
  const F big = std::numeric_limits<F>::max();
  // The expected level is (v - min) / (max - min) * S, truncated. For -10, -6, -2 in 8 bits the
  // middle voxel is 4 / 8 * 255 = 127.5, so 127. A constant volume has range 0 and gives 0
  // throughout, which also covers the single voxel. In the case with big, max - min overflows F to
  // infinity, so a direct division would lose the middle value.
  const std::vector<Case> cases = {
      {{-1, 0, 3}, {0, S / 4, S}},
      // The maximum is the largest voxel also when it is negative.
      {{-10, -6, -2}, {0, S / 2, S}},
      {{4, 4, 4}, {0, 0, 0}},
      // A NaN gives 0 and does not disturb the range of the others.
      {{nan, 0, 10, 5}, {0, 0, S, S / 2}},
      {{nan, nan}, {0, 0}},
      // A range wider than F can hold still maps its ends.
      {{-big, 0, big}, {0, S / 2, S}},
      {{7}, {0}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(this->Weighted(cases[i].in), cases[i].out) << "case " << i;
  }
}

// With an infinite end the scaled value can become NaN, and converting that to an integer is
// undefined in C++. The finite voxel gives 0 as well, since no finite position exists in such a
// range.
TYPED_TEST(FloatToGrey, InfiniteRangeGivesZeroNotGarbage) {
  using F = typename TestFixture::F;
  const F inf = std::numeric_limits<F>::infinity();
  EXPECT_EQ(this->Weighted({inf, 1, -inf}), (std::vector<int>{0, 0, 0}));
}

TYPED_TEST(FloatToGrey, NoWeightClampsAndTruncates) {
  using F = typename TestFixture::F;
  const int S = TestFixture::S();
  const F nan = std::numeric_limits<F>::quiet_NaN();
  const F inf = std::numeric_limits<F>::infinity();
  struct Case {
    F in;
    int out;
  };
  // Values inside the range lose their fraction without rounding, so 254.99 gives 254. Those
  // outside go to the nearer end: 70000 exceeds even the 16-bit top and gives S in both widths.
  // NaN compares false with everything, so clamping by comparison alone would not settle it; it
  // must give 0.
  const std::vector<Case> cases = {
      {F(-3.5), 0},        {F(12.9), 12},     {F(0), 0},
      {F(-0.5), 0},        {F(S), S},         {F(S) + F(0.5), S},
      {F(S) + F(1000), S}, {F(70000), S},     {nan, 0},
      {inf, S},            {-inf, 0},         {F(254.99), 254},
      {std::numeric_limits<F>::max(), S}, {std::numeric_limits<F>::lowest(), 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(this->Clamped({c.in}), std::vector<int>{c.out}) << c.in;
  }
}

TEST(FloatToGreyExamples, FloatToEightAndSixteenBits) {
  Image3d<unsigned char> g8;
  ozr::FloatToGrayNoWeight(Row<float>({-3.5f, 12.9f, 300}), g8);
  EXPECT_EQ(AsInts(g8), (std::vector<int>{0, 12, 255}));

  Image3d<unsigned short> g16;
  ozr::FloatToGrayNoWeight(Row<float>({70000}), g16);
  EXPECT_EQ(AsInts(g16), std::vector<int>{65535});

  // The volume g8 is used again and must be overwritten. Here 0 lies a quarter of the way from -1
  // to 3, and 63.75 truncates to 63.
  ozr::FloatToGray(Row<float>({-1, 0, 3}), g8);
  EXPECT_EQ(AsInts(g8), (std::vector<int>{0, 63, 255}));
}

TYPED_TEST(FloatToGrey, CopiesGeometryButNotDescription) {
  using F = typename TestFixture::F;
  using G = typename TestFixture::G;
  Image3d<F> src;
  Fill<F>(src, Size3(2, 1, 2), {1, 2, 3, 4});
  SetGeometry(src);
  // Both conversions keep the same rule, and each gets a newly marked destination so that the
  // first can't hide what the second leaves out.
  for (int weighted = 0; weighted < 2; ++weighted) {
    Image3d<G> dst;
    MarkDestination(dst);
    if (weighted) {
      ozr::FloatToGray(src, dst);
    } else {
      ozr::FloatToGrayNoWeight(src, dst);
    }
    ExpectGeometryCopied(src, dst);
    EXPECT_EQ(dst.GetDescription(),
              (DescriptionMap{{"Destination", "dst"}}));
  }
}

TYPED_TEST(FloatToGrey, EmptySourceGivesEmptyDestination) {
  using F = typename TestFixture::F;
  using G = typename TestFixture::G;
  Image3d<F> src;
  // One zero extent is enough to leave no voxels. The other extents still have to reach the
  // destination, because ExpectGeometryCopied compares the full size.
  src.MakeRoom(3, 0, 2);
  SetGeometry(src);
  Image3d<G> dst;
  ozr::FloatToGray(src, dst);
  ExpectGeometryCopied(src, dst);
  EXPECT_TRUE(dst.IsEmpty());
  ozr::FloatToGrayNoWeight(src, dst);
  EXPECT_TRUE(dst.IsEmpty());
}

// -------------------------------------------------------------- channels

template <class C>
class Channels : public ::testing::Test {
 protected:
  using G = decltype(C().red);
};
using ColourTypes = ::testing::Types<RGB8, RGB16>;
TYPED_TEST_SUITE(Channels, ColourTypes);

TYPED_TEST(Channels, CopyChannelTakesOneComponent) {
  using C = TypeParam;
  using G = typename TestFixture::G;
  Image3d<C> src;
  Fill<C>(src, Size3(1, 2, 1), {C(10, 20, 30), C(1, 2, 3)});
  SetGeometry(src);
  // Row c holds component c of both voxels: 0 is red, 1 green and 2 blue.
  const std::vector<std::vector<int>> expected = {{10, 1}, {20, 2}, {30, 3}};
  for (int channel = 0; channel < 3; ++channel) {
    Image3d<G> dst;
    MarkDestination(dst);
    EXPECT_TRUE(ozr::CopyChannel(src, dst, channel));
    EXPECT_EQ(AsInts(dst), expected[channel]) << "channel " << channel;
    ExpectGeometryCopied(src, dst);
    EXPECT_EQ(dst.GetDescription(), (DescriptionMap{{"Destination", "dst"}}));
  }
}

TYPED_TEST(Channels, CopyChannelRejectsABadChannel) {
  using C = TypeParam;
  using G = typename TestFixture::G;
  Image3d<C> src;
  Fill<C>(src, Size3(3, 1, 1), {C(1), C(2), C(3)});
  SetGeometry(src);
  // Valid channels are 0 to 2. A bad one is reported by the return value, not by an exception, and
  // must be noticed before the destination is touched.
  for (int channel : {3, -1, 100, std::numeric_limits<int>::min()}) {
    Image3d<G> dst;
    // One voxel against the source's three, so that a resize made before the channel check would
    // show.
    Fill<G>(dst, Size3(1, 1, 1), {G(77)});
    MarkDestination(dst);
    EXPECT_FALSE(ozr::CopyChannel(src, dst, channel)) << channel;
    EXPECT_EQ(dst.GetSize(), Size3(1, 1, 1));
    EXPECT_EQ(dst.GetVoxel(0), G(77));
    EXPECT_EQ(dst.GetOffset(), Vector3d<float>(-9, -9, -9));
    EXPECT_FALSE(dst.GetResolution().IsDefined());
  }
}

TYPED_TEST(Channels, RGBtoGraySeparatesTheChannels) {
  using C = TypeParam;
  using G = typename TestFixture::G;
  Image3d<C> src;
  // The second colour has a different value in each component, 0 and 255 among them, so swapped
  // outputs can't pass.
  Fill<C>(src, Size3(2, 1, 1), {C(10, 20, 30), C(0, 255, 7)});
  SetGeometry(src);
  Image3d<G> r, g, b;
  ozr::RGBtoGray(src, r, g, b);
  EXPECT_EQ(AsInts(r), (std::vector<int>{10, 0}));
  EXPECT_EQ(AsInts(g), (std::vector<int>{20, 255}));
  EXPECT_EQ(AsInts(b), (std::vector<int>{30, 7}));
  ExpectGeometryCopied(src, r);
  ExpectGeometryCopied(src, g);
  ExpectGeometryCopied(src, b);
}

// Voxels are paired by linear index: 4 x 3 x 1 and 2 x 6 x 1 both hold 12, so voxel i takes i + 1
// as its green and keeps red 100 and blue 102. The destination keeps its shape and geometry, as
// only one component is being replaced.
TYPED_TEST(Channels, CopyChannelBackNeedsOnlyEqualVoxelCounts) {
  using C = TypeParam;
  using G = typename TestFixture::G;
  Image3d<G> src;
  Fill<G>(src, Size3(4, 3, 1), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  SetGeometry(src);
  Image3d<C> dst;
  dst.MakeRoom(2, 6, 1);
  dst.SetAllVoxels(C(100, 101, 102));
  MarkDestination(dst);

  EXPECT_TRUE(ozr::CopyChannelBack(src, dst, 1));
  EXPECT_EQ(dst.GetSize(), Size3(2, 6, 1));
  EXPECT_EQ(dst.GetOffset(), Vector3d<float>(-9, -9, -9));
  EXPECT_FALSE(dst.GetResolution().IsDefined());
  for (size_t i = 0; i < 12; ++i) {
    EXPECT_EQ(dst.GetVoxel(i), C(100, G(i + 1), 102)) << i;
  }
}

TYPED_TEST(Channels, CopyChannelBackRejectsBadChannelAndCount) {
  using C = TypeParam;
  using G = typename TestFixture::G;
  Image3d<G> src;
  Fill<G>(src, Size3(2, 2, 1), {1, 2, 3, 4});
  struct Case {
    Size3 dstSize;
    int channel;
  };
  // The source has 4 voxels. The first two rows fail on the channel alone; the others have a valid
  // channel and fail on the count, with 6, 5 and 0 voxels.
  const std::vector<Case> cases = {{Size3(2, 2, 1), 3},  {Size3(2, 2, 1), -1},
                                   {Size3(2, 3, 1), 0},  {Size3(5, 1, 1), 2},
                                   {Size3(2, 2, 0), 0}};
  for (const Case& c : cases) {
    Image3d<C> dst;
    dst.MakeRoom(c.dstSize);
    dst.SetAllVoxels(C(9, 9, 9));
    EXPECT_FALSE(ozr::CopyChannelBack(src, dst, c.channel));
    EXPECT_EQ(dst.GetSize(), c.dstSize);
    // Runs over the storage itself, so a write outside the current extents would be seen too.
    for (size_t i = 0; i < dst.GetVoxelData().size(); ++i)
      EXPECT_EQ(dst.GetVoxel(i), C(9, 9, 9));
  }
}

TYPED_TEST(Channels, GrayToRGBComposesAndTakesRedsGeometry) {
  using C = TypeParam;
  using G = typename TestFixture::G;
  Image3d<G> r, g, b;
  Fill<G>(r, Size3(1, 1, 2), {1, 2});
  Fill<G>(g, Size3(1, 1, 2), {3, 4});
  Fill<G>(b, Size3(1, 1, 2), {5, 6});
  for (Image3d<G>* img : {&r, &g, &b}) {
    // All three get the same geometry because GrayToRGB throws when their offsets or resolutions
    // differ.
    img->SetOffset(kOffset);
    img->SetResolution(kRes);
  }
  Image3d<C> dst;
  MarkDestination(dst);
  ozr::GrayToRGB(r, g, b, dst);
  // Voxel i is built from the three values at index i, in the order red, green, blue.
  EXPECT_EQ(Voxels(dst), (std::vector<C>{C(1, 3, 5), C(2, 4, 6)}));
  ExpectGeometryCopied(r, dst);
  EXPECT_EQ(dst.GetDescription(), (DescriptionMap{{"Destination", "dst"}}));
}

TYPED_TEST(Channels, GrayToRGBComparesResolutionValuesOnly) {
  using C = TypeParam;
  using G = typename TestFixture::G;
  Image3d<G> r, g, b;
  for (Image3d<G>* img : {&r, &g, &b}) Fill<G>(*img, Size3(2, 1, 1), {1, 2});
  // Red undefined (10, 10, 10), the others defined with the same values.
  g.SetResolution(Resolution(10, 10, 10));
  b.SetResolution(Resolution(10, 10, 10));
  Image3d<C> dst;
  ozr::GrayToRGB(r, g, b, dst);
  EXPECT_EQ(dst.GetImageSize(), 2u);
  // Green and blue are defined, so an undefined result can only come from red: the flag is copied
  // from it along with the values, though it takes no part in the comparison.
  EXPECT_FALSE(dst.GetResolution().IsDefined());
}

TYPED_TEST(Channels, GrayToRGBRefusesDifferentParameters) {
  using C = TypeParam;
  using G = typename TestFixture::G;
  // Which of the three differs, and how.
  enum What { kOffsetZ, kExtent, kSameCountOtherExtent, kResolution };
  // Each image takes a turn at being the odd one, so a check that leaves out one of the three
  // would be caught.
  for (int which = 0; which < 3; ++which) {
    for (What what : {kOffsetZ, kExtent, kSameCountOtherExtent, kResolution}) {
      SCOPED_TRACE(testing::Message() << "image " << which << " case " << what);
      Image3d<G> imgs[3];
      // Offsets and resolutions stay at their defaults, so the three agree until one is changed
      // below.
      for (Image3d<G>& img : imgs) Fill<G>(img, Size3(2, 2, 1), {1, 2, 3, 4});
      Image3d<G>& odd = imgs[which];
      switch (what) {
        case kOffsetZ:
          odd.SetOffset(Vector3d<float>(0, 0, 0.5f));
          break;
        case kExtent:
          odd.MakeRoom(2, 2, 2);
          break;
        case kSameCountOtherExtent:
          // Still 4 voxels, so comparing counts would accept it. Composing needs equal extents,
          // unlike CopyChannelBack.
          odd.MakeRoom(4, 1, 1);
          break;
        case kResolution:
          // The default values are 10, 10, 10, so only the last component differs.
          odd.SetResolution(Resolution(10, 10, 11));
          break;
      }
      Image3d<C> dst;
      Fill<C>(dst, Size3(1, 1, 1), {C(7, 7, 7)});
      MarkDestination(dst);
      EXPECT_EQ(ThrownMessage<InternalException>([&] { ozr::GrayToRGB(imgs[0], imgs[1], imgs[2], dst); }),
                "Couldn't compose images of different parameters");
      // The parameters have to be compared before the destination is resized or given red's
      // geometry; after the exception it still holds its own voxel, size and offset.
      EXPECT_EQ(dst.GetSize(), Size3(1, 1, 1));
      EXPECT_EQ(dst.GetVoxel(0), C(7, 7, 7));
      EXPECT_EQ(dst.GetOffset(), Vector3d<float>(-9, -9, -9));
    }
  }
}

// ----------------------------------------------------------- dummy voxels

template <class T>
class DummyVoxels : public ::testing::Test {};
using DummyTypes = ::testing::Types<unsigned char, unsigned short, float>;
TYPED_TEST_SUITE(DummyVoxels, DummyTypes);

// Source voxel values 1..n, border value 9.
template <class T>
Image3d<T> Counting(const Size3& s) {
  // Starting at 1 keeps source voxels apart from a border of 0, and the eight voxels of a 2 x 2 x
  // 2 source end at 8, below a border of 9.
  Image3d<T> img;
  img.MakeRoom(s);
  for (size_t i = 0; i < img.GetImageSize(); ++i)
    img.SetVoxel(i, static_cast<T>(i + 1));
  return img;
}

TYPED_TEST(DummyVoxels, SingleSliceGetsARingAndNoZBorder) {
  using T = TypeParam;
  Image3d<T> src = Counting<T>(Size3(2, 2, 1));
  SetGeometry(src);
  Image3d<T> dst;
  MarkDestination(dst);
  // Each side gets the border, so x and y grow to 2 + 2 * 1 = 4. The z width of 5 has no effect
  // because a source of exactly one slice stays one slice.
  ozr::GenerateDummyVoxels(src, dst, T(9), Size3(1, 1, 5));
  EXPECT_EQ(dst.GetSize(), Size3(4, 4, 1));
  EXPECT_EQ(AsInts(dst), (std::vector<int>{9, 9, 9, 9,  //
                                           9, 1, 2, 9,  //
                                           9, 3, 4, 9,  //
                                           9, 9, 9, 9}));
  // Resolution copied; offset and description are the destination's own.
  EXPECT_EQ(dst.GetResolution().GetRes(), kRes.GetRes());
  EXPECT_TRUE(dst.GetResolution().IsDefined());
  // The offset stays although the border moves the source's first voxel to (1, 1, 0); a caller
  // that needs a matching position must set it.
  EXPECT_EQ(dst.GetOffset(), Vector3d<float>(-9, -9, -9));
  EXPECT_EQ(dst.GetDescription(), (DescriptionMap{{"Destination", "dst"}}));
}

TYPED_TEST(DummyVoxels, SeveralSlicesGetBorderSlices) {
  using T = TypeParam;
  const Image3d<T> src = Counting<T>(Size3(2, 2, 2));
  Image3d<T> dst;
  ozr::GenerateDummyVoxels(src, dst, T(9), Size3(1, 1, 1));
  ASSERT_EQ(dst.GetSize(), Size3(4, 4, 4));
  for (size_t z = 0; z < 4; ++z) {
    for (size_t y = 0; y < 4; ++y) {
      for (size_t x = 0; x < 4; ++x) {
        // With width 1, source voxel (x, y, z) lands at (x + 1, y + 1, z + 1). Indices 1 and 2 are
        // therefore the source and 0 and 3 the border, now in z as well.
        const bool inside =
            x >= 1 && x <= 2 && y >= 1 && y <= 2 && z >= 1 && z <= 2;
        const T expected = inside ? src.GetVoxel(x - 1, y - 1, z - 1) : T(9);
        EXPECT_EQ(dst.GetVoxel(x, y, z), expected) << x << "," << y << "," << z;
      }
    }
  }
}

TYPED_TEST(DummyVoxels, UnevenWidths) {
  using T = TypeParam;
  const Image3d<T> src = Counting<T>(Size3(3, 1, 2));
  Image3d<T> dst;
  // The widths apply per axis: 3 + 0, 1 + 2 * 2 = 5 and 2 + 2 * 1 = 4. The single source row ends
  // up at y = 2 and the slices start at z = 1.
  ozr::GenerateDummyVoxels(src, dst, T(0), Size3(0, 2, 1));
  ASSERT_EQ(dst.GetSize(), Size3(3, 5, 4));
  for (size_t z = 0; z < 2; ++z)
    for (size_t x = 0; x < 3; ++x)
      EXPECT_EQ(dst.GetVoxel(x, 2, z + 1), src.GetVoxel(x, 0, z));
  // The source has 3 * 1 * 2 = 6 voxels, none of them 0. With those found in place above, a count
  // of 6 shows that the whole border is 0.
  size_t nonzero = 0;
  for (size_t i = 0; i < dst.GetImageSize(); ++i)
    nonzero += dst.GetVoxel(i) != T(0);
  EXPECT_EQ(nonzero, 6u);
}

TYPED_TEST(DummyVoxels, SourceWithoutVoxelsGivesTheBorderAlone) {
  using T = TypeParam;
  struct Case {
    Size3 src, width, dst;
  };
  // Zero slices is not the single-slice case, so the z border is added: 0 + 2 * 1 = 2. The second
  // row has one slice and ignores its z width of 4, while x grows to 0 + 2 * 2 = 4 and y stays 3.
  const std::vector<Case> cases = {
      {Size3(2, 2, 0), Size3(1, 1, 1), Size3(4, 4, 2)},
      {Size3(0, 3, 1), Size3(2, 0, 4), Size3(4, 3, 1)},
      {Size3(0, 0, 0), Size3(1, 1, 1), Size3(2, 2, 2)},
  };
  for (const Case& c : cases) {
    Image3d<T> src;
    src.MakeRoom(c.src);
    Image3d<T> dst;
    ozr::GenerateDummyVoxels(src, dst, T(5), c.width);
    EXPECT_EQ(dst.GetSize(), c.dst);
    EXPECT_EQ(AsInts(dst), std::vector<int>(dst.GetImageSize(), 5));
  }
}

TYPED_TEST(DummyVoxels, FillsSpareStorageOfTheDestination) {
  using T = TypeParam;
  Image3d<T> dst;
  // Leaves storage for 100 voxels, which a later, smaller MakeRoom keeps. The 3 x 3 x 1 result
  // uses only the first 9.
  dst.MakeRoom(10, 10, 1);
  dst.SetAllVoxels(T(1));
  ozr::GenerateDummyVoxels(Counting<T>(Size3(1, 1, 1)), dst, T(3),
                           Size3(1, 1, 0));
  ASSERT_EQ(dst.GetSize(), Size3(3, 3, 1));
  const std::valarray<T>& storage = dst.GetVoxelData();
  ASSERT_EQ(storage.size(), 100u);
  // Index 4 is the centre, 1 + 1 * 3, and holds the source voxel. The other 99 must be the border
  // value, including the 91 past the image; a leftover from before would show as 1.
  for (size_t i = 0; i < storage.size(); ++i)
    EXPECT_EQ(storage[i], i == 4 ? T(1) : T(3)) << i;
}

TYPED_TEST(DummyVoxels, SourceAndDestinationMayBeOneVolume) {
  using T = TypeParam;
  Image3d<T> img = Counting<T>(Size3(2, 1, 1));
  // The volume is enlarged while it is also the source, so its voxels must be read or kept before
  // the storage is resized or filled. Otherwise the 1 and 2 in the middle row would be lost.
  ozr::GenerateDummyVoxels(img, img, T(0), Size3(1, 1, 0));
  EXPECT_EQ(img.GetSize(), Size3(4, 3, 1));
  EXPECT_EQ(AsInts(img),
            (std::vector<int>{0, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 0}));
}

TYPED_TEST(DummyVoxels, RefusesABorderBeyondTheSizeType) {
  using T = TypeParam;
  // The largest size_t is odd, so twice this value is one below it, and adding the 2 source voxels
  // wraps to 0. With huge + 1 the doubling itself wraps to 0 and the sum would be a plausible
  // extent of 2, so checking only the final sum is not enough.
  const size_t huge = std::numeric_limits<size_t>::max() / 2;
  // Two slices are needed for the z case, because the z width is ignored for a single one.
  const Image3d<T> src = Counting<T>(Size3(2, 2, 2));
  for (const Size3& width :
       {Size3(huge, 0, 0), Size3(0, huge + 1, 0), Size3(0, 0, huge)}) {
    Image3d<T> dst;
    EXPECT_THROW(ozr::GenerateDummyVoxels(src, dst, T(1), width),
                 InternalException);
    // The refusal comes before any resize, so the new destination is still empty.
    EXPECT_TRUE(dst.IsEmpty());
  }
}

// ------------------------------------------------------- grey to floating

template <class P>
class GreyToFloat : public ::testing::Test {
 protected:
  using G = typename P::F;  // Pair<grey, floating>
  using F = typename P::G;
};
using GreyFloatPairs =
    ::testing::Types<Pair<unsigned char, float>, Pair<unsigned char, double>,
                     Pair<unsigned short, float>,
                     Pair<unsigned short, double>>;
TYPED_TEST_SUITE(GreyToFloat, GreyFloatPairs);

TYPED_TEST(GreyToFloat, PlainIsExactAndCopiesEverything) {
  using G = typename TestFixture::G;
  using F = typename TestFixture::F;
  // Even 65535 is exactly representable in a float, so the values can be compared for equality
  // without a tolerance.
  const G top = std::numeric_limits<G>::max();
  Image3d<G> src;
  Fill<G>(src, Size3(1, 3, 1), {0, 1, top});
  SetGeometry(src);
  Image3d<F> dst;
  MarkDestination(dst);
  ozr::GrayToFloat(src, dst);
  EXPECT_EQ(Voxels(dst), (std::vector<F>{0, 1, F(top)}));
  ExpectGeometryCopied(src, dst);
  // The description replaces the one MarkDestination set. This direction copies it, whereas
  // FloatToGray leaves the destination's own.
  EXPECT_EQ(dst.GetDescription(), src.GetDescription());
}

TYPED_TEST(GreyToFloat, NormalizedMapsTheRangeOntoZeroToOne) {
  using G = typename TestFixture::G;
  using F = typename TestFixture::F;
  struct Case {
    std::vector<G> in;
    std::vector<F> out;
  };
  const G top = std::numeric_limits<G>::max();
  // The result is (v - min) / (max - min): for 2, 4, 6 the middle is 2 / 4 = 0.5. A constant
  // volume gives 1 everywhere, not the 0 that FloatToGray gives. In the last two rows the minimum
  // is not the first voxel, so both ends have to be searched for.
  const std::vector<Case> cases = {
      {{2, 4, 6}, {0, F(0.5), 1}},
      {{5, 5, 5}, {1, 1, 1}},
      {{top, 0}, {1, 0}},
      {{10, 0, 40}, {F(10) / F(40), 0, 1}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    Image3d<F> dst;
    ozr::GrayToFloatNormalized(Row(cases[i].in), dst);
    EXPECT_EQ(Voxels(dst), cases[i].out) << "case " << i;
  }
}

TYPED_TEST(GreyToFloat, NormalizedConstantFillsTheWholeStorage) {
  using G = typename TestFixture::G;
  using F = typename TestFixture::F;
  Image3d<G> src;
  Fill<G>(src, Size3(2, 1, 1), {3, 3});
  SetGeometry(src);
  Image3d<F> dst;
  // Five voxels of storage for a two-voxel result. The constant case writes 1 to all of it, so the
  // three spare voxels are checked as well.
  dst.MakeRoom(5, 1, 1);
  MarkDestination(dst);
  ozr::GrayToFloatNormalized(src, dst);
  ExpectGeometryCopied(src, dst);
  EXPECT_EQ(dst.GetDescription(), src.GetDescription());
  const std::valarray<F>& storage = dst.GetVoxelData();
  ASSERT_EQ(storage.size(), 5u);
  for (size_t i = 0; i < storage.size(); ++i) EXPECT_EQ(storage[i], F(1));
}

TYPED_TEST(GreyToFloat, EmptySourceGivesEmptyDestination) {
  using G = typename TestFixture::G;
  using F = typename TestFixture::F;
  Image3d<G> src;
  // There is no voxel to take a minimum or maximum from, so the normalized form must cope without
  // one. Both forms still pass on the extents 0, 4, 4.
  src.MakeRoom(0, 4, 4);
  Image3d<F> dst;
  ozr::GrayToFloat(src, dst);
  EXPECT_EQ(dst.GetSize(), Size3(0, 4, 4));
  ozr::GrayToFloatNormalized(src, dst);
  EXPECT_EQ(dst.GetSize(), Size3(0, 4, 4));
}

// ------------------------------------------------------------------ binary

template <class T>
class Binary : public ::testing::Test {};
using BinaryScalarTypes =
    ::testing::Types<unsigned char, unsigned short, float, double>;
TYPED_TEST_SUITE(Binary, BinaryScalarTypes);

TYPED_TEST(Binary, ToScalarGivesOneAndZeroAndCopiesEverything) {
  using T = TypeParam;
  Image3d<bool> src;
  Fill<bool>(src, Size3(2, 1, 2), {true, false, false, true});
  SetGeometry(src);
  Image3d<T> dst;
  MarkDestination(dst);
  ozr::BinaryToScalar(src, dst);
  // True becomes 1 in every scalar type, not the top grey level, so a converted mask can be used
  // directly as a factor or summed to count its voxels.
  EXPECT_EQ(Voxels(dst), (std::vector<T>{1, 0, 0, 1}));
  ExpectGeometryCopied(src, dst);
  EXPECT_EQ(dst.GetDescription(), src.GetDescription());
}

template <class T>
class GreyToBinary : public ::testing::Test {};
using GreyTypes = ::testing::Types<unsigned char, unsigned short>;
TYPED_TEST_SUITE(GreyToBinary, GreyTypes);

TYPED_TEST(GreyToBinary, NonZeroIsTrueAndCopiesEverything) {
  using T = TypeParam;
  const T top = std::numeric_limits<T>::max();
  Image3d<T> src;
  // For unsigned char the last two values are the same. For unsigned short they differ, and 1
  // shows that the limit is zero itself, not some middle level.
  Fill<T>(src, Size3(4, 1, 1), {0, 1, 255, top});
  SetGeometry(src);
  Image3d<bool> dst;
  MarkDestination(dst);
  ozr::GrayToBinary(src, dst);
  EXPECT_EQ(Voxels(dst), (std::vector<bool>{false, true, true, true}));
  ExpectGeometryCopied(src, dst);
  EXPECT_EQ(dst.GetDescription(), src.GetDescription());
}

}  // namespace
