/*
 * Pins down the behaviour of the library's exceptions, its RGB voxels and ColorInversion.
 * Properties of the types themselves, such as inheritance and memory layout, are checked with
 * static_assert, so breaking one stops the build instead of failing a test. The run-time tests
 * then fix exact message texts, the truncating grey conversion, channel arithmetic and comparison.
 * The tests share no state, and most walk a local table of cases, streaming the inputs where a
 * failure would otherwise be hard to place.
 */
#include "core/basic.h"

#include <gtest/gtest.h>

#include <climits>
#include <limits>
#include <cmath>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

namespace {

using ozr::InternalException;
using ozr::IOException;
using ozr::LibException;
using ozr::RGB_generic;
using RGB8 = RGB_generic<unsigned char>;
using RGB16 = RGB_generic<unsigned short>;

// Formats a colour for failure messages. The unary plus promotes an unsigned char channel to int;
// without it the stream would write the raw character instead of its number.
template <typename T>
std::string Channels(const RGB_generic<T>& c) {
  std::ostringstream os;
  os << "(" << +c.red << "," << +c.green << "," << +c.blue << ")";
  return os.str();
}

// ---- exceptions ----

static_assert(!std::is_base_of<std::exception, LibException>::value, "not a standard exception");
// Nothing can be dispatched through a base reference, so a handler for LibException has to find
// the whole text in the base's own message member.
static_assert(!std::is_polymorphic<LibException>::value, "no virtual functions");
static_assert(std::is_base_of<LibException, IOException>::value, "");
static_assert(std::is_base_of<LibException, InternalException>::value, "");
static_assert(!std::is_base_of<IOException, InternalException>::value, "");

TEST(Exceptions, DerivedKindsAreCaughtAsLibExceptionWithTheirMessage) {
  try {
    throw IOException("TIFFReader: bad file");
  } catch (const LibException& e) {
    EXPECT_EQ(e.message, "TIFFReader: bad file");
  }
  try {
    throw InternalException("CycleSlices: Invalid parameters supplied.");
  } catch (const IOException&) {
    // Handlers are tried in order, so the IOException one must stand before the base handler,
    // which would otherwise catch the exception first and hide a wrong inheritance.
    FAIL() << "an internal error is no I/O error";
  } catch (const LibException& e) {
    EXPECT_EQ(e.message, "CycleSlices: Invalid parameters supplied.");
  }
}

TEST(Exceptions, CopyKeepsTheText) {
  const IOException a("first");
  IOException b = a;
  EXPECT_EQ(b.message, "first");
  // Assigning over b must leave a alone: each exception holds its own text.
  b = IOException("second");
  EXPECT_EQ(a.message, "first");
  EXPECT_EQ(b.message, "second");
}

TEST(Exceptions, StreamOperatorsWritePrefixAndMessageOnly) {
  struct Case {
    std::string message;
    bool io;
    std::string expected;
  };
  // The empty messages show that the prefix keeps its trailing space, and the "line\n" case that
  // the text is passed on unaltered with no line end added.
  const std::vector<Case> cases = {
      {"ICSReader: bad ICS file", true, "OZR library I/O error. ICSReader: bad ICS file"},
      {"", true, "OZR library I/O error. "},
      {"line\n", true, "OZR library I/O error. line\n"},
      {"CycleSlices: Invalid parameters supplied.", false,
       "OZR library internal error. CycleSlices: Invalid parameters supplied."},
      {"", false, "OZR library internal error. "},
  };
  for (const Case& c : cases) {
    std::ostringstream os;
    std::ostream* returned = nullptr;
    if (c.io)
      returned = &(os << IOException(c.message));
    else
      returned = &(os << InternalException(c.message));
    // Comparing addresses proves that the operator hands back the very stream it was given, which
    // chained output depends on.
    EXPECT_EQ(returned, &os);
    EXPECT_EQ(os.str(), c.expected);
  }
  EXPECT_EQ(std::string("OZR library I/O error. ").size(), 23u);
  EXPECT_EQ(std::string("OZR library internal error. ").size(), 28u);
}

// ---- RGB voxels ----

static_assert(sizeof(RGB8) == 3, "packed triples of bytes");
// Three channels and no padding: an array of n voxels is 3n consecutive channel values.
static_assert(sizeof(RGB16) == 6, "packed triples of 16-bit values");
static_assert(sizeof(RGB_generic<double>) == 3 * sizeof(double), "");
static_assert(std::is_standard_layout<RGB8>::value && std::is_standard_layout<RGB16>::value, "");

// The empty fixture exists because typed tests need a class template; each TYPED_TEST below runs
// once per channel type, with TypeParam naming it.
template <typename T>
class RGBTyped : public ::testing::Test {};
using ChannelTypes = ::testing::Types<unsigned char, unsigned short, double>;
TYPED_TEST_SUITE(RGBTyped, ChannelTypes);

TYPED_TEST(RGBTyped, ConstructorsAndComponents) {
  using C = RGB_generic<TypeParam>;
  C zero;
  C grey(TypeParam(7));
  C colour(TypeParam(1), TypeParam(2), TypeParam(3));
  const TypeParam expected[3][3] = {{0, 0, 0}, {7, 7, 7}, {1, 2, 3}};
  C* all[3] = {&zero, &grey, &colour};
  for (int k = 0; k < 3; ++k)
    for (int i = 0; i < 3; ++i) EXPECT_EQ(all[k]->GetComponent(i), expected[k][i]) << k << " " << i;
}

TYPED_TEST(RGBTyped, GetComponentRejectsOtherIndicesAndChangesNothing) {
  RGB_generic<TypeParam> c(TypeParam(4), TypeParam(5), TypeParam(6));
  // 3 is the first index past the last channel; the negative values catch a check that tests the
  // upper bound only.
  for (int i : {3, -1, 100, INT_MIN}) {
    try {
      c.GetComponent(i);
      ADD_FAILURE() << "index " << i << " accepted";
    } catch (const InternalException& e) {
      EXPECT_EQ(e.message,
                "RGB_generic::GetComponent: The component with index " + std::to_string(i) + " is not valid!");
    }
    EXPECT_EQ(c, RGB_generic<TypeParam>(TypeParam(4), TypeParam(5), TypeParam(6)));
  }
}

TEST(RGBGrey, KnownValues) {
  struct Case {
    unsigned char r, g, b, grey;
  };
  // The weights are 0.2989, 0.587 and 0.1141, and the fraction is dropped, not rounded: pure green
  // gives 0.587 * 255 = 149.685, hence 149. White gives 254 because the binary sum lands just
  // below 255.
  const std::vector<Case> cases = {
      {255, 255, 255, 254}, {1, 1, 1, 0}, {100, 100, 100, 100}, {255, 0, 0, 76},
      {0, 255, 0, 149},     {0, 0, 255, 29}, {0, 0, 0, 0},       {10, 20, 30, 18},
  };
  for (const Case& c : cases) {
    const unsigned char grey = RGB8(c.r, c.g, c.b);
    EXPECT_EQ(+grey, +c.grey) << +c.r << "," << +c.g << "," << +c.b;
  }
  EXPECT_EQ(static_cast<unsigned short>(RGB16(65535, 65535, 65535)), 65535);
  EXPECT_EQ(static_cast<unsigned short>(RGB16(65535, 0, 0)), 19588);  // 19588.4115
}

TEST(RGBGrey, DoubleIsNotTruncated) {
  EXPECT_EQ(static_cast<double>(RGB_generic<double>(1, 1, 1)), 0.9999999999999999);
  EXPECT_EQ(static_cast<double>(RGB_generic<double>(1, 0, 0)), 0.2989);
  // The expected value adds red and green first, then blue; another order could round differently
  // and break the exact comparison.
  EXPECT_EQ(static_cast<double>(RGB_generic<double>(0.5, 0.5, 0.5)), (0.2989 * 0.5 + 0.587 * 0.5) + 0.1141 * 0.5);
}

// The weights are not exact in binary, so truncation loses one on some greys.
TEST(RGBGrey, GreyColoursThatComeBackOneLower) {
  std::vector<int> lower8;
  for (int v = 0; v < 256; ++v) {
    const unsigned char c = static_cast<unsigned char>(v);
    const int grey = static_cast<unsigned char>(RGB8(c, c, c));
    ASSERT_TRUE(grey == v || grey == v - 1) << v;
    if (grey != v) lower8.push_back(v);
  }
  // Must be an ASSERT: the iterator range and the indices 77 and 78 below are valid only if the
  // size is right.
  ASSERT_EQ(lower8.size(), 79u);
  EXPECT_EQ(std::vector<int>(lower8.begin(), lower8.begin() + 5), (std::vector<int>{1, 2, 4, 5, 8}));
  EXPECT_EQ(lower8[77], 252);
  EXPECT_EQ(lower8[78], 255);

  int lower16 = 0;
  // The counter is an int because an unsigned short would wrap to 0 after 65535 and the loop would
  // never end.
  for (int v = 0; v < 65536; ++v) {
    const unsigned short c = static_cast<unsigned short>(v);
    if (static_cast<unsigned short>(RGB16(c, c, c)) != v) ++lower16;
  }
  EXPECT_EQ(lower16, 15495);
}

TEST(RGBArithmetic, WrapsAroundWithoutSaturation) {
  struct Case {
    RGB8 a;
    RGB8 b;
    bool add;
    RGB8 expected;
  };
  // Channels wrap modulo 256 independently, with no carry into a neighbour: 200 + 100 = 300
  // becomes 44, and 0 - 1 becomes 255.
  const std::vector<Case> cases = {
      {RGB8(200, 0, 0), RGB8(100, 0, 0), true, RGB8(44, 0, 0)},
      {RGB8(0, 0, 0), RGB8(0, 0, 1), false, RGB8(0, 0, 255)},
      {RGB8(255, 255, 255), RGB8(1, 2, 3), true, RGB8(0, 1, 2)},
      {RGB8(10, 20, 30), RGB8(1, 2, 3), false, RGB8(9, 18, 27)},
      {RGB8(1, 2, 3), RGB8(10, 20, 30), true, RGB8(11, 22, 33)},
  };
  for (const Case& c : cases) {
    RGB8 v = c.a;
    RGB8& ret = c.add ? (v += c.b) : (v -= c.b);
    EXPECT_EQ(&ret, &v);
    EXPECT_EQ(v, c.expected) << Channels(c.a) << (c.add ? " + " : " - ") << Channels(c.b) << " gave "
                             << Channels(v);
  }

  RGB16 w(65535, 0, 40000);
  // Here the modulus is 65536: 40000 + 40000 = 80000 leaves 14464. The subtraction below continues
  // from this result.
  w += RGB16(1, 0, 40000);
  EXPECT_EQ(w, RGB16(0, 0, 14464)) << Channels(w);
  w -= RGB16(1, 1, 0);
  EXPECT_EQ(w, RGB16(65535, 65535, 14464)) << Channels(w);

  RGB_generic<double> d(0.5, 1, 2);
  d -= RGB_generic<double>(1, 1, 1);
  EXPECT_EQ(d, RGB_generic<double>(-0.5, 0, 1));
}

TEST(RGBCompare, AnyChannelDecides) {
  struct Case {
    RGB8 a, b;
    bool less, greater;
  };
  // One smaller channel is enough for <, and one larger for >, so (2,0,0) and (1,9,9) are each
  // both less and greater than the other. This is no strict weak ordering, so these operators
  // cannot serve std::sort or std::map keys.
  const std::vector<Case> cases = {
      {RGB8(2, 0, 0), RGB8(1, 9, 9), true, true},
      {RGB8(1, 9, 9), RGB8(2, 0, 0), true, true},
      {RGB8(1, 1, 1), RGB8(1, 1, 1), false, false},
      {RGB8(1, 1, 1), RGB8(1, 1, 2), true, false},
      {RGB8(0, 5, 1), RGB8(0, 4, 1), false, true},
      {RGB8(0, 0, 0), RGB8(255, 255, 255), true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.a < c.b, c.less) << Channels(c.a) << " < " << Channels(c.b);
    EXPECT_EQ(c.a > c.b, c.greater) << Channels(c.a) << " > " << Channels(c.b);
  }
}

// Colours that share a grey value are still different colours.
TEST(RGBCompare, EqualityIsPerChannel) {
  // Both greys truncate to 0 (0.5978 and 0.587). As a voxel converts implicitly to its channel
  // type, == would still compile without its own operator and would then compare greys.
  const RGB8 a(2, 0, 0), b(0, 1, 0);
  ASSERT_EQ(static_cast<unsigned char>(a), static_cast<unsigned char>(b));
  EXPECT_FALSE(a == b);
  EXPECT_TRUE(a != b);
  EXPECT_TRUE(a == RGB8(2, 0, 0));
}

// ---- colour inversion ----

TEST(ColorInversion, MirrorsAboutTheMiddleOfTheRange) {
  struct Case {
    unsigned short in, out;
  };
  // Each value becomes 255 minus itself. The range has an even number of values, so none maps to
  // itself: 128 gives 127.
  for (const Case& c : std::vector<Case>{{0, 255}, {200, 55}, {255, 0}, {128, 127}})
    EXPECT_EQ(+ozr::ColorInversion(static_cast<unsigned char>(c.in)), c.out) << c.in;
  for (const Case& c : std::vector<Case>{{1000, 64535}, {0, 65535}, {65535, 0}})
    EXPECT_EQ(ozr::ColorInversion(c.in), c.out) << c.in;
  EXPECT_FALSE(ozr::ColorInversion(true));
  EXPECT_TRUE(ozr::ColorInversion(false));
  EXPECT_EQ(ozr::ColorInversion(RGB8(0, 128, 255)), RGB8(255, 127, 0));
  EXPECT_EQ(ozr::ColorInversion(RGB16(0, 1000, 65535)), RGB16(65535, 64535, 0));
}

TEST(ColorInversion, FloatSubtractsFromTheLargestFiniteFloat) {
  const float max = std::numeric_limits<float>::max();
  EXPECT_EQ(ozr::ColorInversion(0.0f), max);
  EXPECT_EQ(ozr::ColorInversion(max), 0.0f);
  // Neighbouring floats near the maximum lie 2^104 apart, so subtracting 12345 changes nothing.
  // Inverting twice therefore does not restore ordinary values: 12345 becomes the maximum, then 0.
  EXPECT_EQ(ozr::ColorInversion(12345.0f), max);  // rounds back to the maximum
  EXPECT_EQ(ozr::ColorInversion(max / 2), max / 2);
}

}  // namespace
