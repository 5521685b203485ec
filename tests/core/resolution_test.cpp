/*
 * Checks a three-axis resolution that is either defined or undefined, and the two conversions
 * between microns and pixels that scale by it. A zero on one axis makes the whole value undefined,
 * and it then reads as 10 on all three axes, which is also the factor the conversions use. The
 * state tests read results through ExpectRes, which compares the vector and the single-axis
 * getters with the same expected values, so the two views cannot drift apart.
 */
#include "core/resolution.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

using ozr::Resolution;
using VF = ozr::Vector3d<float>;

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const VF kDefault(10, 10, 10);

// NaN-aware: the resolution keeps a NaN as it was given.
void ExpectRes(const Resolution& r, bool defined, const VF& values) {
  EXPECT_EQ(r.IsDefined(), defined);
  const VF got = r.GetRes();
  const float g[3] = {r.GetX(), r.GetY(), r.GetZ()};
  for (unsigned long i = 0; i < 3; ++i) {
    // NaN compares unequal even to itself, so a correctly kept NaN would fail EXPECT_EQ.
    if (std::isnan(values[i])) {
      EXPECT_TRUE(std::isnan(got[i]) && std::isnan(g[i])) << i;
    } else {
      EXPECT_EQ(got[i], values[i]) << i;
      EXPECT_EQ(g[i], values[i]) << i;
    }
  }
}

TEST(Resolution, DefaultValue) { EXPECT_EQ(ozr::DefaultResolution, kDefault); }

TEST(Resolution, ZeroOnAnyAxisMakesItUndefined) {
  struct Case {
    VF in;
    bool defined;
    VF expected;
  };
  // The test is for zero and nothing else. -0.0f equals zero and undefines the value, while a
  // negative, a NaN and the smallest denormal float all count as defined.
  const std::vector<Case> cases = {
      {VF(0, 0, 0), false, kDefault},
      {VF(0, 5, 5), false, kDefault},
      {VF(5, 5, 0), false, kDefault},
      {VF(-0.0f, 1, 1), false, kDefault},
      {VF(1, 2, 3), true, VF(1, 2, 3)},
      {VF(-2, 1, 1), true, VF(-2, 1, 1)},
      {VF(kNaN, 1, 1), true, VF(kNaN, 1, 1)},
      {VF(1e-30f, 1, std::numeric_limits<float>::denorm_min()), true,
       VF(1e-30f, 1, std::numeric_limits<float>::denorm_min())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.in);
    ExpectRes(Resolution(c.in.x, c.in.y, c.in.z), c.defined, c.expected);
    ExpectRes(Resolution(c.in), c.defined, c.expected);
    Resolution assigned(4, 4, 4);
    EXPECT_EQ(&(assigned = c.in), &assigned);
    ExpectRes(assigned, c.defined, c.expected);
    // Starting from an undefined object shows that assignment also sets the defined state again,
    // not just the numbers.
    Resolution fromUndefined(0, 0, 0);
    fromUndefined = c.in;
    ExpectRes(fromUndefined, c.defined, c.expected);
  }
}

TEST(Resolution, SettersChangeOneAxisOfADefinedResolutionOnly) {
  using Setter = void (Resolution::*)(float);
  const Setter setters[3] = {&Resolution::SetX, &Resolution::SetY, &Resolution::SetZ};
  for (int axis = 0; axis < 3; ++axis) {
    SCOPED_TRACE(axis);
    Resolution r(2, 3, 4);
    (r.*setters[axis])(7);
    VF expected(2, 3, 4);
    expected[axis] = 7;
    ExpectRes(r, true, expected);

    (r.*setters[axis])(-0.0f);  // a zero on one axis drops all three
    ExpectRes(r, false, kDefault);

    (r.*setters[axis])(5);  // one axis cannot define it again
    ExpectRes(r, false, kDefault);
  }
}

TEST(Resolution, UndefineCopyAndRebuildFromGetters) {
  Resolution r(2, 3, 4);
  const Resolution copy = r;
  r.Undefine();
  ExpectRes(r, false, kDefault);
  ExpectRes(copy, true, VF(2, 3, 4));
  r = copy;
  ExpectRes(r, true, VF(2, 3, 4));

  const Resolution undefined(0, 0, 0);
  // The getters of an undefined resolution return 10, so rebuilding from them gives a defined 10,
  // 10, 10. The undefined state does not survive this round trip.
  ExpectRes(Resolution(undefined.GetX(), undefined.GetY(), undefined.GetZ()), true, kDefault);
}

TEST(Resolution, MicronsToPixelsTruncatesTowardZero) {
  struct Case {
    VF microns;
    Resolution res;
    ozr::Vector3d<int> pixels;
  };
  // With the default of 10, 0.29 becomes 2.9 and then 2, and -1.05 becomes -10.5 and then -10,
  // where rounding down would give -11.
  const std::vector<Case> cases = {
      {VF(0.29f, 1.05f, -1.05f), Resolution(0, 0, 0), ozr::Vector3d<int>(2, 10, -10)},
      {VF(0.29f, 1.05f, -1.05f), Resolution(10, 10, 10), ozr::Vector3d<int>(2, 10, -10)},
      {VF(1.5f, 2, -0.75f), Resolution(2, 0.5f, 4), ozr::Vector3d<int>(3, 1, -3)},
      {VF(0.99f, -0.99f, 0), Resolution(1, 1, 1), ozr::Vector3d<int>(0, 0, 0)},
  };
  for (const Case& c : cases) EXPECT_EQ(ozr::MicronsToPixels(c.microns, c.res), c.pixels) << c.microns;
}

TEST(Resolution, PixelsToMicronsInSinglePrecision) {
  const Resolution undefined(0, 1, 1);
  const Resolution defined(2, 4, 0.5f);
  // Pixels are divided by the resolution, so 3 pixels at 10 per micron are 0.3 microns. EXPECT_EQ
  // allows no tolerance, so the result must equal the float quotient exactly.
  EXPECT_EQ(ozr::PixelsToMicrons(ozr::Vector3d<int>(3, -5, 0), undefined), VF(3.0f / 10, -5.0f / 10, 0));
  EXPECT_EQ(ozr::PixelsToMicrons(ozr::Vector3d<int>(3, -5, 0), defined), VF(1.5f, -1.25f, 0));
  EXPECT_EQ(ozr::PixelsToMicrons(ozr::Vector3d<unsigned long>(512, 3, 16777217), defined),
            VF(256, 0.75f, 33554432.0f));  // 16777217 rounds to the nearest float first
  EXPECT_EQ(ozr::PixelsToMicrons(ozr::Vector3d<unsigned long>(1, 1, 1), undefined), VF(0.1f, 0.1f, 0.1f));
}

}  // namespace
