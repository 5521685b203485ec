// Three-component vectors and volumes of interest (boxes of offset + size).
#ifndef OZR_CORE_VECTOR3D_H
#define OZR_CORE_VECTOR3D_H

#include <algorithm>
#include <functional>
#include <istream>
#include <limits>
#include <ostream>
#include <type_traits>
#include <valarray>

#include "core/basic.h"

namespace ozr {

namespace detail {

[[noreturn]] void ThrowBadVectorIndex();
[[noreturn]] void ThrowVectorDivision();

// Integer arithmetic runs in the unsigned type of the same width so that it
// wraps (two's complement) instead of overflowing.
template <typename T, bool = std::is_integral<T>::value && !std::is_same<T, bool>::value>
struct Arith {
  static T Add(T a, T b) { return a + b; }
  static T Sub(T a, T b) { return a - b; }
  static T Mul(T a, T b) { return a * b; }
  static T Div(T a, T b) { return a / b; }
  static T Neg(T a) { return -a; }
};

template <typename T>
struct Arith<T, true> {
  using U = std::conditional_t<(sizeof(T) < sizeof(unsigned)), unsigned, std::make_unsigned_t<T>>;
  static T Add(T a, T b) { return static_cast<T>(static_cast<U>(a) + static_cast<U>(b)); }
  static T Sub(T a, T b) { return static_cast<T>(static_cast<U>(a) - static_cast<U>(b)); }
  static T Mul(T a, T b) { return static_cast<T>(static_cast<U>(a) * static_cast<U>(b)); }
  static T Div(T a, T b) {
    CheckDivisor(a, b);
    return a / b;
  }
  static T Neg(T a) { return static_cast<T>(U(0) - static_cast<U>(a)); }

 private:
  // A zero divisor, or the minimum divided by -1, would stop the process.
  static void CheckDivisor(T a, T b) {
    if (b == 0 || (std::is_signed<T>::value && a == std::numeric_limits<T>::min() && b == T(-1)))
      ThrowVectorDivision();
  }
};

}  // namespace detail

// x, y, z of one type. Instances: int, unsigned long, long, float, double and
// std::valarray<float>* (a pointer holder whose arithmetic throws).
template <typename T>
class Vector3d {
 public:
  T x;
  T y;
  T z;

  Vector3d(T v = T()) : x(v), y(v), z(v) {}
  Vector3d(T x_, T y_, T z_) : x(x_), y(y_), z(z_) {}

  Vector3d& operator+=(const Vector3d& o) {
    x = A::Add(x, o.x);
    y = A::Add(y, o.y);
    z = A::Add(z, o.z);
    return *this;
  }
  Vector3d& operator-=(const Vector3d& o) {
    x = A::Sub(x, o.x);
    y = A::Sub(y, o.y);
    z = A::Sub(z, o.z);
    return *this;
  }
  Vector3d& operator*=(const Vector3d& o) {
    x = A::Mul(x, o.x);
    y = A::Mul(y, o.y);
    z = A::Mul(z, o.z);
    return *this;
  }
  // Integer instances throw InternalException on a zero divisor (or the
  // minimum divided by -1) before changing anything.
  Vector3d& operator/=(const Vector3d& o) {
    const T nx = A::Div(x, o.x), ny = A::Div(y, o.y), nz = A::Div(z, o.z);
    x = nx;
    y = ny;
    z = nz;
    return *this;
  }
  Vector3d& operator*=(const T& s) {
    x = A::Mul(x, s);
    y = A::Mul(y, s);
    z = A::Mul(z, s);
    return *this;
  }
  Vector3d& operator/=(const T& s) { return *this /= Vector3d(s); }
  Vector3d operator-() const { return Vector3d(A::Neg(x), A::Neg(y), A::Neg(z)); }

  // Range tests on all three axes; C means a closed bound, O an open one:
  // InCO is a <= v < b.
  bool InCO(const Vector3d& a, const Vector3d& b) const { return In<std::less_equal<T>, std::less<T>>(a, b); }
  bool InOO(const Vector3d& a, const Vector3d& b) const { return In<std::less<T>, std::less<T>>(a, b); }
  bool InOC(const Vector3d& a, const Vector3d& b) const { return In<std::less<T>, std::less_equal<T>>(a, b); }
  bool InCC(const Vector3d& a, const Vector3d& b) const {
    return In<std::less_equal<T>, std::less_equal<T>>(a, b);
  }

  // 0 x, 1 y, 2 z; any other index throws InternalException.
  T& operator[](unsigned long i) { return const_cast<T&>(static_cast<const Vector3d&>(*this)[i]); }
  const T& operator[](unsigned long i) const {
    switch (i) {
      case 0:
        return x;
      case 1:
        return y;
      case 2:
        return z;
      default:
        detail::ThrowBadVectorIndex();
    }
  }

 private:
  using A = detail::Arith<T>;

  template <typename Lower, typename Upper>
  bool In(const Vector3d& a, const Vector3d& b) const {
    const Lower lo{};
    const Upper up{};
    return lo(a.x, x) && up(x, b.x) && lo(a.y, y) && up(y, b.y) && lo(a.z, z) && up(z, b.z);
  }
};

// Unary minus has no meaning for sizes: it throws.
template <>
Vector3d<unsigned long> Vector3d<unsigned long>::operator-() const;

// The pointer instance only holds pointers; all its arithmetic throws and
// leaves the vector unchanged.
template <>
Vector3d<std::valarray<float>*>& Vector3d<std::valarray<float>*>::operator+=(const Vector3d&);
template <>
Vector3d<std::valarray<float>*>& Vector3d<std::valarray<float>*>::operator-=(const Vector3d&);
template <>
Vector3d<std::valarray<float>*>& Vector3d<std::valarray<float>*>::operator*=(const Vector3d&);
template <>
Vector3d<std::valarray<float>*>& Vector3d<std::valarray<float>*>::operator/=(const Vector3d&);
template <>
Vector3d<std::valarray<float>*>& Vector3d<std::valarray<float>*>::operator*=(std::valarray<float>* const&);
template <>
Vector3d<std::valarray<float>*>& Vector3d<std::valarray<float>*>::operator/=(std::valarray<float>* const&);
template <>
Vector3d<std::valarray<float>*> Vector3d<std::valarray<float>*>::operator-() const;

// All three components equal (a NaN is never equal).
template <typename T>
bool operator==(const Vector3d<T>& a, const Vector3d<T>& b) {
  return a.x == b.x && a.y == b.y && a.z == b.z;
}
template <typename T>
bool operator!=(const Vector3d<T>& a, const Vector3d<T>& b) {
  return !(a == b);
}

// Lexicographic on x, then y, then z.
template <typename T>
bool operator<(const Vector3d<T>& a, const Vector3d<T>& b) {
  const std::less<T> lt{};
  if (lt(a.x, b.x)) return true;
  if (!(a.x == b.x)) return false;
  if (lt(a.y, b.y)) return true;
  if (!(a.y == b.y)) return false;
  return lt(a.z, b.z);
}
template <typename T>
bool operator>(const Vector3d<T>& a, const Vector3d<T>& b) {
  return b < a;
}

// a + b with b's components taken as 32-bit ints; wraps around.
Vector3d<int> operator+(const Vector3d<int>& a, const Vector3d<unsigned long>& b);

// Text form "(x,y,z)": no blanks, the stream's own formatting per component.
std::ostream& operator<<(std::ostream& os, const Vector3d<int>& v);
std::ostream& operator<<(std::ostream& os, const Vector3d<unsigned long>& v);
std::ostream& operator<<(std::ostream& os, const Vector3d<long>& v);
std::ostream& operator<<(std::ostream& os, const Vector3d<float>& v);
std::ostream& operator<<(std::ostream& os, const Vector3d<double>& v);

// Reads "(x,y,z)". Blanks are allowed only before "("; every component must
// parse completely. A failure leaves the stream with exactly the fail flag;
// components read before it keep their new values.
std::istream& operator>>(std::istream& is, Vector3d<int>& v);
std::istream& operator>>(std::istream& is, Vector3d<unsigned long>& v);
std::istream& operator>>(std::istream& is, Vector3d<long>& v);
std::istream& operator>>(std::istream& is, Vector3d<float>& v);
std::istream& operator>>(std::istream& is, Vector3d<double>& v);

// Names the element types of a box's offset (A) and size (B).
template <typename A, typename B>
struct T_pair {
  using offset_type = A;
  using size_type = B;
};

namespace detail {

// The arithmetic each box instance does its ends, sizes and last positions in.
template <typename A, typename B>
struct VOIArith {
  static A End(A offset, B size) { return Arith<A>::Add(offset, static_cast<A>(size)); }
  static B Extent(A end, A offset) { return static_cast<B>(Arith<A>::Sub(end, offset)); }
  static A Last(A offset, B size) { return Arith<A>::Add(offset, static_cast<A>(Arith<B>::Sub(size, B(1)))); }
  static bool NonEmpty(B product) { return product != B(0); }
  static void CheckSize(const Vector3d<B>&) {}
};

// Voxel boxes with a signed offset: sizes enter as 32-bit ints, results are
// sign-extended back.
template <>
struct VOIArith<int, unsigned long> {
  static int End(int offset, unsigned long size) { return Arith<int>::Add(offset, static_cast<int>(size)); }
  static unsigned long Extent(int end, int offset) {
    return static_cast<unsigned long>(static_cast<long>(Arith<int>::Sub(end, offset)));
  }
  static int Last(int offset, unsigned long size) { return Arith<int>::Add(offset, static_cast<int>(size - 1)); }
  static bool NonEmpty(unsigned long product) { return product != 0; }
  static void CheckSize(const Vector3d<unsigned long>&) {}
};

// Boxes in microns: no negative size, and a non-empty box has a positive volume.
template <>
struct VOIArith<float, float> {
  static float End(float offset, float size) { return offset + size; }
  static float Extent(float end, float offset) { return end - offset; }
  static float Last(float offset, float size) { return offset + (size - 1.0f); }
  static bool NonEmpty(float product) { return product > 0.0f; }
  static void CheckSize(const Vector3d<float>& size);
};

[[noreturn]] void ThrowEmptyVOI();

}  // namespace detail

template <typename P>
class VOI;

// A box: offset is its first voxel, it spans offset .. offset + size - 1.
// Instances: T_pair<int, unsigned long> (voxels), T_pair<unsigned long,
// unsigned long> (voxels, unsigned offset), T_pair<float, float> (microns).
template <typename A, typename B>
class VOI<T_pair<A, B>> {
 public:
  Vector3d<A> offset;
  Vector3d<B> size;

  VOI(A ox, A oy, A oz, B sx, B sy, B sz) : offset(ox, oy, oz), size(sx, sy, sz) { R::CheckSize(size); }
  VOI(const Vector3d<A>& offset_, const Vector3d<B>& size_) : offset(offset_), size(size_) { R::CheckSize(size); }

  // Only a box with all three sizes zero is empty.
  bool is_empty() const { return size.x == B(0) && size.y == B(0) && size.z == B(0); }

  // (x * y) * z; the voxel instances wrap modulo 2^64.
  B Size() const { return detail::Arith<B>::Mul(detail::Arith<B>::Mul(size.x, size.y), size.z); }

  // Bounding box. An empty box still counts through its offset.
  VOI& operator+=(const VOI& o) {
    for (unsigned long i = 0; i < 3; ++i) {
      const A end = std::max(R::End(offset[i], size[i]), R::End(o.offset[i], o.size[i]), std::less<A>{});
      offset[i] = std::min(offset[i], o.offset[i], std::less<A>{});
      size[i] = R::Extent(end, offset[i]);
    }
    return *this;
  }

  // Intersection. Disjoint boxes give size (0,0,0) at the larger offset;
  // boxes that only touch get size 0 on that axis.
  VOI& operator*=(const VOI& o) {
    Vector3d<A> end;
    bool disjoint = false;
    for (unsigned long i = 0; i < 3; ++i) {
      end[i] = std::min(R::End(offset[i], size[i]), R::End(o.offset[i], o.size[i]), std::less<A>{});
      offset[i] = std::max(offset[i], o.offset[i], std::less<A>{});
      if (std::less<A>{}(end[i], offset[i])) disjoint = true;
    }
    for (unsigned long i = 0; i < 3; ++i) size[i] = disjoint ? B(0) : R::Extent(end[i], offset[i]);
    return *this;
  }

  // Position of the last voxel; throws InternalException for an empty box.
  Vector3d<A> LastPos() const {
    if (!R::NonEmpty(Size())) detail::ThrowEmptyVOI();
    return Vector3d<A>(R::Last(offset.x, size.x), R::Last(offset.y, size.y), R::Last(offset.z, size.z));
  }

 private:
  using R = detail::VOIArith<A, B>;
};

extern template class Vector3d<int>;
extern template class Vector3d<unsigned long>;
extern template class Vector3d<long>;
extern template class Vector3d<float>;
extern template class Vector3d<double>;
extern template class Vector3d<std::valarray<float>*>;
extern template class VOI<T_pair<int, unsigned long>>;
extern template class VOI<T_pair<unsigned long, unsigned long>>;
extern template class VOI<T_pair<float, float>>;

}  // namespace ozr

#endif
