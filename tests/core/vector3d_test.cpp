/*
 * Exercises the component-wise arithmetic, range tests, ordering and text form of Vector3d, and
 * the box operations of VOI, pinning down edge behaviour as well as ordinary results. Typed tests
 * run the shared rules on five number types, while plain tests cover what differs by type:
 * wrap-around, division, NaN and operations that throw. Many tests are tables of cases fed to one
 * loop or to the helpers CheckRead and ExpectBox, so a new edge case usually means a new row.
 * Error tests compare the exact text obtained through ThrownMessage, so rewording a library
 * message breaks them. No test depends on another, since each builds its own values and the shared
 * namespace-level values are constants.
 */
#include "core/vector3d.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <functional>
#include <iomanip>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/exceptions.h"

namespace {

using ozr::InternalException;
using ozr::LibException;
using ozr::T_pair;
using ozr::Vector3d;
using ozr_test::ThrownMessage;
using VI = Vector3d<int>;
using VUL = Vector3d<unsigned long>;
using VF = Vector3d<float>;
using VoxelVOI = ozr::VOI<T_pair<int, unsigned long>>;
using UnsignedVOI = ozr::VOI<T_pair<unsigned long, unsigned long>>;
using MicronVOI = ozr::VOI<T_pair<float, float>>;

const std::string kIndexMessage = "Accessing n-th member of Vector3d where n is not either 0,1 or 2!";
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// ---- construction, indexing, arithmetic ----

template <typename T>
class VectorTyped : public ::testing::Test {};
using NumericTypes = ::testing::Types<int, unsigned long, long, float, double>;
// All values in the typed tests must be exact and non-negative in each of these types, because
// unsigned long runs the same body as float.
TYPED_TEST_SUITE(VectorTyped, NumericTypes);

TYPED_TEST(VectorTyped, ConstructorsAndIndexing) {
  using V = Vector3d<TypeParam>;
  const V one(TypeParam(4));
  EXPECT_EQ(one, V(4, 4, 4));
  V v(1, 2, 3);
  EXPECT_EQ(v[0], TypeParam(1));
  EXPECT_EQ(v[1], TypeParam(2));
  EXPECT_EQ(v[2], TypeParam(3));
  v[1] = TypeParam(9);
  EXPECT_EQ(v.y, TypeParam(9));
  const V& cv = v;
  // Comparing addresses shows that const indexing yields a reference to the member itself, not to
  // a copy.
  EXPECT_EQ(&cv[2], &v.z);
  // 3 is the first index out of range, and ULONG_MAX is what an index of -1 turns into when
  // converted to unsigned long.
  for (unsigned long i : {3ul, 4ul, ULONG_MAX}) {
    EXPECT_EQ(ThrownMessage<InternalException>([&] { v[i] = TypeParam(0); }), kIndexMessage);
    EXPECT_EQ(ThrownMessage<InternalException>([&] { (void)cv[i]; }), kIndexMessage);
  }
  // The failed writes of 0 above must not have reached any component; only the earlier v[1] = 9
  // shows.
  EXPECT_EQ(v, V(1, 9, 3));
}

TYPED_TEST(VectorTyped, ComponentWiseArithmetic) {
  using V = Vector3d<TypeParam>;
  V v(6, 8, 10);
  // The address check requires the compound operator to return the vector itself, so that calls
  // can be chained.
  EXPECT_EQ(&(v += V(1, 2, 3)), &v);
  EXPECT_EQ(v, V(7, 10, 13));
  v -= V(1, 2, 3);
  EXPECT_EQ(v, V(6, 8, 10));
  v *= V(2, 3, 1);
  EXPECT_EQ(v, V(12, 24, 10));
  // The divisors go in without remainder (12/4, 24/3, 10/5), so integer and floating types agree
  // on the result.
  v /= V(4, 3, 5);
  EXPECT_EQ(v, V(3, 8, 2));
  v *= TypeParam(3);
  EXPECT_EQ(v, V(9, 24, 6));
  EXPECT_EQ(&(v /= TypeParam(3)), &v);
  EXPECT_EQ(v, V(3, 8, 2));
}

TEST(VectorArithmetic, SignedInstances) {
  VI v(7, -7, 0);
  // Integer division truncates toward zero: 7/2 gives 3 and -7/2 gives -3, not -4.
  v /= VI(2, 2, 1);
  EXPECT_EQ(v, VI(3, -3, 0));
  EXPECT_EQ(-VI(1, -2, 0), VI(-1, 2, 0));
  EXPECT_EQ(-Vector3d<long>(5, -6, 7), Vector3d<long>(-5, 6, -7));
  const VF neg = -VF(0.0f, 1.5f, -2.0f);
  // -0.0f compares equal to 0.0f, so only signbit can tell that the sign of zero was flipped.
  // Computing 0 - x instead of -x would fail here.
  EXPECT_TRUE(std::signbit(neg.x));
  EXPECT_EQ(neg, VF(0.0f, -1.5f, 2.0f));
}

TEST(VectorArithmetic, IntegerInstancesWrapAround) {
  // Overflow must wrap in two's complement: INT_MAX + 1 and 2^30 + 2^30 both come out as INT_MIN.
  VI i(INT_MAX, INT_MIN, 1 << 30);
  i += VI(1, 0, 1 << 30);
  EXPECT_EQ(i, VI(INT_MIN, INT_MIN, INT_MIN));
  i -= VI(1, 0, 0);
  EXPECT_EQ(i.x, INT_MAX);
  // INT_MIN has no positive counterpart in an int, so its negation wraps back to itself.
  EXPECT_EQ(-VI(INT_MIN), VI(INT_MIN));
  // 65536 * 65536 is 2^32, which is 0 in 32 bits.
  VI m(65536);
  m *= 65536;
  EXPECT_EQ(m, VI(0));

  Vector3d<long> l(LONG_MAX, 0, 0);
  l += Vector3d<long>(1, 0, 0);
  EXPECT_EQ(l.x, LONG_MIN);

  VUL u(0, ULONG_MAX, 3);
  // 0 - 1 becomes ULONG_MAX here, and in the next step ULONG_MAX + 2 becomes 1.
  u -= VUL(1, 0, 0);
  u += VUL(0, 2, 0);
  EXPECT_EQ(u, VUL(ULONG_MAX, 1, 3));
  u /= VUL(2, 1, 2);
  EXPECT_EQ(u, VUL(ULONG_MAX / 2, 1, 1));
}

// A zero divisor or INT_MIN / -1 would kill the process; they throw instead
// and leave the vector as it was.
TEST(VectorArithmetic, IntegerDivisionOutsideTheDomainThrows) {
  // Division by a vector and by a scalar share this one text, whether the cause is a zero divisor
  // or an overflow.
  const std::string msg = "operator / on Vector3d: division by zero or overflow is not defined!";
  VI i(1, 2, 3);
  EXPECT_EQ(ThrownMessage<InternalException>([&] { i /= VI(1, 0, 1); }), msg);
  EXPECT_EQ(ThrownMessage<InternalException>([&] { i /= 0; }), msg);
  EXPECT_EQ(i, VI(1, 2, 3));
  VI lowest(INT_MIN, 1, 1);
  EXPECT_EQ(ThrownMessage<InternalException>([&] { lowest /= VI(-1, 1, 1); }), msg);
  EXPECT_EQ(lowest, VI(INT_MIN, 1, 1));
  Vector3d<long> l(LONG_MIN, 4, 4);
  EXPECT_EQ(ThrownMessage<InternalException>([&] { l /= -1L; }), msg);
  VUL u(5);
  EXPECT_EQ(ThrownMessage<InternalException>([&] { u /= VUL(1, 1, 0); }), msg);
  EXPECT_EQ(u, VUL(5));
  // Floating types are exempt from the check: 1.0f / 0.0f gives infinity and nothing is thrown.
  VF f(1.0f);
  f /= 0.0f;
  EXPECT_TRUE(std::isinf(f.x));
}

TEST(VectorArithmetic, UndefinedOperationsThrow) {
  EXPECT_EQ(ThrownMessage<InternalException>([] { (void)-VUL(1, 2, 3); }),
            "unary minus operator on Vector3d<size_t> is not defined and thus does NOTHING!\n");

  using P = Vector3d<std::valarray<float>*>;
  // The arrays serve only as three distinct addresses; their contents are never read.
  std::valarray<float> a(1), b(1), c(1);
  const P original(&a, &b, &c);
  const P other(&c, &b, &a);
  struct Case {
    std::function<void(P&)> op;
    std::string message;
  };
  const std::string tail = " on Vector3d< valarray<float>* > is not defined and thus does NOTHING!\n";
  const std::vector<Case> cases = {
      {[&](P& p) { p += other; }, "operator +" + tail},
      {[&](P& p) { p -= other; }, "operator -" + tail},
      {[&](P& p) { p *= other; }, "operator *" + tail},
      {[&](P& p) { p *= &a; }, "operator *" + tail},
      {[&](P& p) { p /= other; }, "operator /" + tail},
      {[&](P& p) { p /= &a; }, "operator /" + tail},
      {[&](P& p) { (void)-p; }, "unary minus operator" + tail},
  };
  for (const Case& k : cases) {
    // Each case starts from a fresh copy, so an operation that wrongly changed the vector could
    // not affect the cases after it.
    P p = original;
    EXPECT_EQ(ThrownMessage<InternalException>([&] { k.op(p); }), k.message);
    EXPECT_TRUE(p == original);
  }
  P p = original;
  // Indexing, equality and default construction still work for the pointer instance, although its
  // arithmetic throws.
  EXPECT_EQ(p[1], &b);
  EXPECT_EQ(ThrownMessage<InternalException>([&] { (void)p[3]; }), kIndexMessage);
  EXPECT_TRUE(P().x == nullptr);
}

TEST(VectorArithmetic, IntPlusSizeWrapsIn32Bits) {
  EXPECT_EQ(VI(1, 2, 3) + VUL(4294967295ul, 0, 0), VI(0, 2, 3));
  EXPECT_EQ(VI(-5, 0, INT_MAX) + VUL(10, 4294967296ul + 7, 1), VI(5, 7, INT_MIN));
}

// ---- range tests and comparison ----

TEST(VectorRange, OpenAndClosedBounds) {
  struct Case {
    VI v;
    // The first letter stands for the lower bound and the second for the upper one: c includes the
    // bound, o excludes it.
    bool co, oo, oc, cc;
  };
  const VI lo(0, 0, 0), hi(1, 1, 1);
  // All three components must pass. (0,1,0) sits on the lower bound in x and on the upper bound in
  // y, so only the test with both ends closed accepts it.
  const std::vector<Case> cases = {
      {VI(0, 0, 0), true, false, false, true},
      {VI(1, 1, 1), false, false, true, true},
      {VI(0, 1, 0), false, false, false, true},
      {VI(2, 0, 0), false, false, false, false},
      {VI(0, 0, -1), false, false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.v.InCO(lo, hi), c.co) << c.v;
    EXPECT_EQ(c.v.InOO(lo, hi), c.oo) << c.v;
    EXPECT_EQ(c.v.InOC(lo, hi), c.oc) << c.v;
    EXPECT_EQ(c.v.InCC(lo, hi), c.cc) << c.v;
  }
  // No integer lies strictly between 0 and 1, so a positive result for InOO needs this wider box.
  EXPECT_TRUE(VI(1, 1, 1).InOO(VI(0), VI(2)));
  // Unsigned: a "negative" position is a huge one, outside.
  EXPECT_FALSE(VUL(static_cast<unsigned long>(-1)).InCO(VUL(0), VUL(10)));
}

TEST(VectorRange, NaNIsInsideNothing) {
  const VF lo(0.0f), hi(10.0f);
  const std::vector<VF> withNaN = {VF(kNaN, 1, 1), VF(1, kNaN, 1), VF(1, 1, kNaN)};
  for (const VF& v : withNaN) {
    // Comparisons with NaN are false, so a range test has to be built from conditions that must
    // hold. Written as "not outside", it would let NaN in. The next two checks put the NaN in a
    // bound instead.
    EXPECT_FALSE(v.InCO(lo, hi) || v.InOO(lo, hi) || v.InOC(lo, hi) || v.InCC(lo, hi)) << v;
    EXPECT_FALSE(VF(1).InCC(lo, v)) << v;
    EXPECT_FALSE(VF(1).InCC(v, hi)) << v;
  }
}

TEST(VectorCompare, EqualityAndLexicographicOrder) {
  // Equality goes by value, not by bit pattern, so the two zeros are equal.
  EXPECT_TRUE(VF(-0.0f, 0, 0) == VF(0, 0, 0));
  const VF nan(1, kNaN, 1);
  // Both operators are called explicitly, because a NaN component must make == false and != true
  // even for a vector compared with itself.
  EXPECT_FALSE(nan == nan);
  EXPECT_TRUE(nan != nan);

  struct Case {
    VI a, b;
    bool less;
  };
  // The first component that differs decides: (1,1,9) is less than (1,2,0) because y settles it
  // before z is looked at. Equal vectors are not less, as a strict ordering requires.
  const std::vector<Case> cases = {
      {VI(0, 9, 9), VI(1, 0, 0), true}, {VI(1, 0, 0), VI(0, 9, 9), false}, {VI(1, 1, 9), VI(1, 2, 0), true},
      {VI(1, 2, 3), VI(1, 2, 4), true}, {VI(1, 2, 3), VI(1, 2, 3), false}, {VI(-1, 5, 5), VI(0, 0, 0), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.a < c.b, c.less) << c.a << " < " << c.b;
    EXPECT_EQ(c.b > c.a, c.less) << c.b << " > " << c.a;
  }
  // NaN makes its level false: neither smaller nor, since unequal, falling through.
  EXPECT_FALSE(VF(kNaN, 0, 0) < VF(1, 0, 0));
  EXPECT_FALSE(VF(1, 0, 0) < VF(kNaN, 0, 0));
  EXPECT_TRUE(VF(0, 0, 0) < VF(0, 0, 1));
  // The two y values are NaN and thus unequal, so the smaller z is never consulted.
  EXPECT_FALSE(VF(0, kNaN, 0) < VF(0, kNaN, 1));
}

// ---- text form ----

TEST(VectorText, Writing) {
  std::ostringstream os;
  // The expected text relies on the default precision of six digits and on a 64-bit long. Vectors
  // written in a row get no separator between them.
  os << VF(0.5f, 2.0f, 10.0f) << VUL(512, 512, 30) << VI(-1, 0, 7) << Vector3d<long>(LONG_MIN, 0, 1)
     << Vector3d<double>(0.1, 1e20, -3);
  EXPECT_EQ(os.str(), "(0.5,2,10)(512,512,30)(-1,0,7)(-9223372036854775808,0,1)(0.1,1e+20,-3)");

  std::ostringstream flags;
  // Precision and fixed notation set on the stream apply to each component.
  flags << std::setprecision(3) << std::fixed << VF(3.14159f, 1, 0);
  EXPECT_EQ(flags.str(), "(3.142,1.000,0.000)");

  std::ostringstream width;
  // A field width is used up by the first item inserted, so it pads the opening parenthesis to
  // four characters and leaves the numbers alone.
  width << std::setw(4) << VI(1, 2, 3) << "|";
  EXPECT_EQ(width.str(), "   (1,2,3)|");
}

// One input text with its expected outcome. A false flag means that the component is not compared
// with the expected value, not that it must have stayed unchanged.
struct ReadCase {
  std::string text;
  std::ios::iostate state;  // after the read
  bool x, y, z;             // which components hold the expected value afterwards
};

// Reads into a vector prefilled with 77, a value none of the expected vectors contains, so a
// component the reader never reached can be recognised. The stream state is compared exactly, so
// an extra or absent eofbit fails too.
template <typename T>
void CheckRead(const ReadCase& c, const Vector3d<T>& expected) {
  std::istringstream is(c.text);
  Vector3d<T> v(T(77), T(77), T(77));
  std::istream& ret = is >> v;
  EXPECT_EQ(&ret, &is);
  EXPECT_EQ(is.rdstate(), c.state) << "'" << c.text << "'";
  if (c.x) {
    EXPECT_EQ(v.x, expected.x) << "'" << c.text << "'";
  }
  if (c.y) {
    EXPECT_EQ(v.y, expected.y) << "'" << c.text << "'";
  }
  if (c.z) {
    EXPECT_EQ(v.z, expected.z) << "'" << c.text << "'";
  }
  // If x did not succeed, y and z must still hold 77. x itself is left unchecked, since a failed
  // extraction may have overwritten it.
  if (!c.x) {
    EXPECT_TRUE(v.y == T(77) && v.z == T(77)) << "'" << c.text << "' changed later components";
  }
}

const std::ios::iostate kGood = std::ios::goodbit;
const std::ios::iostate kFail = std::ios::failbit;
const std::ios::iostate kFailEof = std::ios::failbit | std::ios::eofbit;

TEST(VectorText, ReadingStreamStatesForInt) {
  // Spaces may precede the opening parenthesis, but a tab or newline may not. A tab before the
  // first number or a newline after a comma is accepted, whereas a space after a comma is not.
  // "(1,2" ends with failbit alone even though reading the 2 hits the end of input; only a text
  // lacking just its closing parenthesis leaves eofbit set as well.
  const std::vector<ReadCase> cases = {
      {"(1,2,3)", kGood, true, true, true},
      {"  (1,2,3)", kGood, true, true, true},
      {"(\t1,2,3)", kGood, true, true, true},
      {"(1,\n2,3)", kGood, true, true, true},
      {"\t(1,2,3)", kFail, false, false, false},
      {"\n(1,2,3)", kFail, false, false, false},
      {"x(1,2,3)", kFail, false, false, false},
      {"", kFail, false, false, false},
      {"   ", kFail, false, false, false},
      {"(1, 2,3)", kFail, true, false, false},
      {"(1 ,2,3)", kFail, false, false, false},
      {"(1,,3)", kFail, true, false, false},
      {"(1,2,3 )", kFail, true, true, false},
      {"(1x,2,3)", kFail, false, false, false},
      {"(1\t,2,3)", kFail, false, false, false},
      {"(1)2,3)", kFail, false, false, false},
      {"(1,2,3", kFailEof, true, true, true},
      {"(1,2", kFail, true, true, false},
      {"(1,", kFail, true, false, false},
      {"(", kFail, false, false, false},
  };
  for (const ReadCase& c : cases) CheckRead(c, VI(1, 2, 3));
}

TEST(VectorText, ReadingNumbersPerType) {
  CheckRead<int>({"(1.5,2,3)", kFail, true, false, false}, VI(1, 0, 0));  // x keeps the extracted 1
  CheckRead<float>({"(1.5,2,3)", kGood, true, true, true}, VF(1.5f, 2, 3));
  CheckRead<float>({"(1e3,2,3)", kGood, true, true, true}, VF(1000, 2, 3));
  CheckRead<double>({"(1e3,-2.25,3)", kGood, true, true, true}, Vector3d<double>(1000, -2.25, 3));
  CheckRead<long>({"(-9223372036854775808,0,1)", kGood, true, true, true}, Vector3d<long>(LONG_MIN, 0, 1));
  CheckRead<unsigned long>({"(512,512,30)", kGood, true, true, true}, VUL(512, 512, 30));
  // A number too large for an int sets failbit and stores the largest int, so x holds INT_MAX
  // rather than the sentinel.
  CheckRead<int>({"(99999999999,2,3)", kFail, true, false, false}, VI(INT_MAX, 0, 0));
}

TEST(VectorText, ReadingStopsAfterTheClosingParenthesis) {
  std::istringstream is("(1,2,3)(4,5,6) rest");
  VI a, b;
  is >> a >> b;
  EXPECT_TRUE(is.good());
  EXPECT_EQ(a, VI(1, 2, 3));
  EXPECT_EQ(b, VI(4, 5, 6));
  // The space is still waiting in the stream: the reader takes nothing beyond the closing
  // parenthesis, which is also why two vectors can be read back to back.
  EXPECT_EQ(is.get(), ' ');
}

TEST(VectorText, ReadingFromAStreamThatIsNotGood) {
  for (std::ios::iostate before : {std::ios::eofbit, std::ios::failbit, std::ios::badbit}) {
    std::istringstream is("(1,2,3)");
    is.setstate(before);
    VI v(5);
    is >> v;
    // The state is replaced, not added to: a stream that had eofbit or badbit beforehand ends up
    // with failbit alone.
    EXPECT_EQ(is.rdstate(), kFail) << before;
    EXPECT_EQ(v, VI(5));
  }
}

TEST(VectorText, RoundTripKeepsTheStreamsPrecision) {
  std::stringstream ss;
  // Six significant digits are written by default, so 0.1234567 comes back as 0.123457.
  ss << VF(0.1234567f, 2.5f, -1e-3f);
  VF back;
  ss >> back;
  ASSERT_FALSE(ss.fail());
  EXPECT_EQ(back, VF(0.123457f, 2.5f, -1e-3f));

  std::stringstream exact;
  // Nine significant digits are enough to restore any float exactly.
  exact << std::setprecision(9) << VF(0.1234567f, 3.0f, 1e30f);
  exact >> back;
  EXPECT_EQ(back, VF(0.1234567f, 3.0f, 1e30f));
}

// ---- volumes of interest ----

struct BoxCase {
  VoxelVOI a, b, expected;
};

// The parameter what only labels a failure. Offset and size are checked separately, so the output
// tells which of them is off.
void ExpectBox(const VoxelVOI& got, const VoxelVOI& expected, const std::string& what) {
  EXPECT_EQ(got.offset, expected.offset) << what;
  EXPECT_EQ(got.size, expected.size) << what;
}

TEST(VOIVoxels, Intersection) {
  // The result starts at the larger offset and stops at the smaller end: 0..4 and 2..6 give offset
  // 2, size 2. If the boxes are apart on one axis, all three sizes become 0, as in the second row.
  // Boxes that merely touch, as in the third row, get 0 on that axis only and keep the other
  // sizes.
  const std::vector<BoxCase> cases = {
      {VoxelVOI(0, 0, 0, 4, 4, 4), VoxelVOI(2, 2, 2, 4, 4, 4), VoxelVOI(2, 2, 2, 2, 2, 2)},
      {VoxelVOI(0, 0, 0, 4, 4, 4), VoxelVOI(5, 0, 0, 1, 1, 1), VoxelVOI(5, 0, 0, 0, 0, 0)},
      {VoxelVOI(0, 0, 0, 4, 4, 4), VoxelVOI(4, 0, 0, 1, 4, 4), VoxelVOI(4, 0, 0, 0, 4, 4)},
      {VoxelVOI(-3, -3, 0, 4, 4, 1), VoxelVOI(0, 0, 0, 10, 10, 10), VoxelVOI(0, 0, 0, 1, 1, 1)},
      {VoxelVOI(1, 1, 1, 2, 2, 2), VoxelVOI(0, 0, 0, 8, 8, 8), VoxelVOI(1, 1, 1, 2, 2, 2)},
      // sizes enter as 32-bit ints: 2^32 + 3 is 3
      {VoxelVOI(0, 0, 0, 4294967299ul, 1, 1), VoxelVOI(0, 0, 0, 10, 10, 10), VoxelVOI(0, 0, 0, 3, 1, 1)},
      // the end wraps below the offset: disjoint
      {VoxelVOI(INT_MAX, 0, 0, 1, 1, 1), VoxelVOI(0, 0, 0, 10, 10, 10), VoxelVOI(INT_MAX, 0, 0, 0, 0, 0)},
  };
  for (const BoxCase& c : cases) {
    VoxelVOI v = c.a;
    EXPECT_EQ(&(v *= c.b), &v);
    ExpectBox(v, c.expected, "intersection");
  }
  // The size left by touching boxes does not count as empty, because two of its axes are still
  // non-zero.
  EXPECT_FALSE(VoxelVOI(4, 0, 0, 0, 4, 4).is_empty());
}

TEST(VOIVoxels, BoundingBox) {
  // The result runs from the smaller offset to the larger end: ends -5 + 3 = -2 and 0 + 2 = 2 give
  // 2 - (-5) = 7. A box of size 0 is not ignored; its position at 10 stretches the result to 10.
  const std::vector<BoxCase> cases = {
      {VoxelVOI(0, 0, 0, 2, 2, 2), VoxelVOI(10, 10, 10, 0, 0, 0), VoxelVOI(0, 0, 0, 10, 10, 10)},
      {VoxelVOI(-5, 0, 0, 3, 1, 1), VoxelVOI(0, 0, 0, 2, 1, 1), VoxelVOI(-5, 0, 0, 7, 1, 1)},
      {VoxelVOI(1, 1, 1, 2, 2, 2), VoxelVOI(0, 0, 0, 8, 8, 8), VoxelVOI(0, 0, 0, 8, 8, 8)},
      // 2^32 - 1 is -1 as an int, and the computed size is sign-extended back
      {VoxelVOI(0, 0, 0, 4294967295ul, 1, 1), VoxelVOI(0, 0, 0, 4294967295ul, 1, 1),
       VoxelVOI(0, 0, 0, ULONG_MAX, 1, 1)},
  };
  for (const BoxCase& c : cases) {
    VoxelVOI v = c.a;
    EXPECT_EQ(&(v += c.b), &v);
    ExpectBox(v, c.expected, "bounding box");
  }
}

TEST(VOIVoxels, EmptinessSizeAndLastPosition) {
  EXPECT_TRUE(VoxelVOI(3, 3, 3, 0, 0, 0).is_empty());
  EXPECT_FALSE(VoxelVOI(0, 0, 0, 5, 0, 3).is_empty());
  EXPECT_EQ(VoxelVOI(0, 0, 0, 5, 0, 3).Size(), 0ul);
  EXPECT_EQ(VoxelVOI(0, 0, 0, 2, 3, 4).Size(), 24ul);
  EXPECT_EQ(VoxelVOI(0, 0, 0, 1ul << 32, 1ul << 32, 1).Size(), 0ul);  // wraps modulo 2^64

  // The last position is offset + size - 1 on each axis, so a box of size 1 ends where it starts.
  EXPECT_EQ(VoxelVOI(1, 2, 3, 2, 2, 2).LastPos(), VI(2, 3, 4));
  EXPECT_EQ(VoxelVOI(-4, 0, 0, 1, 1, 1).LastPos(), VI(-4, 0, 0));
  // LastPos goes by a zero volume rather than by is_empty: (2,0,2) throws here although one zero
  // axis does not make is_empty true, and so does a volume that wraps to 0.
  const std::vector<VoxelVOI> empty = {VoxelVOI(0, 0, 0, 2, 0, 2), VoxelVOI(0, 0, 0, 0, 0, 0),
                                       VoxelVOI(0, 0, 0, 1ul << 32, 1ul << 32, 1)};
  for (const VoxelVOI& v : empty) EXPECT_EQ(ThrownMessage<InternalException>([&] { v.LastPos(); }), "ozr::VOI<>: Empty VOI!");
}

TEST(VOIUnsigned, ArithmeticIn64Bits) {
  UnsignedVOI v(0, 0, 0, 4, 4, 4);
  // The large size has to survive in 64 bits: cut to 32 bits it would be 0, and the x size would
  // not be min(4, 2 + 2^32) - 2 = 2.
  v *= UnsignedVOI(2, 2, 2, 4294967296ul, 4, 1);
  EXPECT_EQ(v.offset, VUL(2, 2, 2));
  EXPECT_EQ(v.size, VUL(2, 2, 1));
  UnsignedVOI b(0, 0, 0, 1, 1, 1);
  b += UnsignedVOI(4294967296ul, 0, 0, 1, 1, 1);
  EXPECT_EQ(b.size, VUL(4294967297ul, 1, 1));
  EXPECT_EQ(UnsignedVOI(1, 2, 3, 2, 2, 2).LastPos(), VUL(2, 3, 4));
  EXPECT_EQ(ThrownMessage<InternalException>([] { UnsignedVOI(0, 0, 0, 0, 1, 1).LastPos(); }), "ozr::VOI<>: Empty VOI!");
}

TEST(VOIMicrons, NegativeSizeIsAPlainLibException) {
  // The negative value appears on each axis in turn, including one barely below zero and an
  // infinite one.
  const std::vector<VF> bad = {VF(1, -0.5f, 1), VF(-1e-30f, 0, 0), VF(0, 0, -INFINITY)};
  for (const VF& s : bad) {
    for (bool vectors : {false, true}) {
      // Set only when the general exception type arrives with the right text; either of the more
      // specific types leaves it false and fails the test.
      bool plain = false;
      try {
        if (vectors)
          (void)MicronVOI(VF(0), s);
        else
          (void)MicronVOI(0, 0, 0, s.x, s.y, s.z);
      } catch (const InternalException&) {
      } catch (const ozr::IOException&) {
      } catch (const LibException& e) {
        plain = e.message == "ozr::VOI<>: you cannot define a negative size.";
      }
      EXPECT_TRUE(plain) << s;
    }
  }
  // Neither value is less than zero: -0.0f equals 0 and any comparison with NaN is false, so both
  // are accepted as sizes.
  EXPECT_NO_THROW((void)MicronVOI(0, 0, 0, -0.0f, kNaN, 1));
}

TEST(VOIMicrons, ArithmeticInSinglePrecision) {
  MicronVOI v(0, 0, 0, 4, 4, 4);
  // On x the box covers 2.5 to min(4, 6.5), which leaves 1.5. These inputs are exact in binary, so
  // comparing with == is sound.
  v *= MicronVOI(2.5f, 0, 0, 4, 1, 4);
  EXPECT_EQ(v.offset, VF(2.5f, 0, 0));
  EXPECT_EQ(v.size, VF(1.5f, 1, 4));
  // The box now starts at -1 and still ends at 4, giving size 5. The added box has a zero z size,
  // which leaves the z extent at 4.
  v += MicronVOI(-1, 0, 0, 0.5f, 0.25f, 0);
  EXPECT_EQ(v.offset, VF(-1, 0, 0));
  EXPECT_EQ(v.size, VF(5, 1, 4));
  EXPECT_EQ(v.Size(), 20.0f);
  EXPECT_EQ(MicronVOI(0.5f, 0, 0, 2, 2, 2).LastPos(), VF(1.5f, 1, 1));

  // No size is zero, yet the product 1e-60 is too small for a float and underflows to 0, so
  // LastPos throws while is_empty is false.
  const MicronVOI tiny(0, 0, 0, 1e-20f, 1e-20f, 1e-20f);
  EXPECT_FALSE(tiny.is_empty());
  EXPECT_EQ(ThrownMessage<InternalException>([&] { tiny.LastPos(); }), "ozr::VOI<>: Empty VOI!");

  MicronVOI apart(0, 0, 0, 1, 1, 1);
  // The smaller end is 1 and the larger offset is 3; that negative extent sets the size to 0 on
  // all axes, while the offset stays at 3.
  apart *= MicronVOI(3, 0, 0, 1, 1, 1);
  EXPECT_EQ(apart.offset, VF(3, 0, 0));
  EXPECT_EQ(apart.size, VF(0));
}

}  // namespace
