// The library's exceptions and the colour voxel.
#ifndef OZR_CORE_BASIC_H
#define OZR_CORE_BASIC_H

#include <ostream>
#include <string>

namespace ozr {

// Root of the library's exceptions. Deliberately not derived from
// std::exception: callers catch the library's failures by these types only.
class LibException {
 public:
  explicit LibException(std::string message);

  std::string message;
};

// Files, formats and voxel-type mismatches.
class IOException : public LibException {
 public:
  explicit IOException(std::string message);
};

// Misuse by the calling code and invalid arguments.
class InternalException : public LibException {
 public:
  explicit InternalException(std::string message);
};

// Write "OZR library I/O error. " and the message, nothing else.
std::ostream& operator<<(std::ostream& os, const IOException& e);
// Write "OZR library internal error. " and the message, nothing else.
std::ostream& operator<<(std::ostream& os, const InternalException& e);

// An RGB voxel. Arrays of it are packed red, green, blue triples: the file
// back-ends copy interleaved scanlines straight into and out of them.
template <typename T>
class RGB_generic {
 public:
  T red;
  T green;
  T blue;

  RGB_generic() : red(0), green(0), blue(0) {}
  RGB_generic(const T& v) : red(v), green(v), blue(v) {}
  RGB_generic(const T& r, const T& g, const T& b) : red(r), green(g), blue(b) {}

  // Component-wise; integer channels wrap around, they never saturate.
  RGB_generic& operator+=(const RGB_generic& o) {
    red = static_cast<T>(red + o.red);
    green = static_cast<T>(green + o.green);
    blue = static_cast<T>(blue + o.blue);
    return *this;
  }
  RGB_generic& operator-=(const RGB_generic& o) {
    red = static_cast<T>(red - o.red);
    green = static_cast<T>(green - o.green);
    blue = static_cast<T>(blue - o.blue);
    return *this;
  }

  // Grey value. Integer channels truncate toward zero, so a grey (v, v, v)
  // can come back as v - 1: the weights are not exact in binary.
  operator T() const {
    const double grey = (0.2989 * static_cast<double>(red) + 0.587 * static_cast<double>(green)) +
                        0.1141 * static_cast<double>(blue);
    return static_cast<T>(grey);
  }

  // 0 red, 1 green, 2 blue; any other index throws InternalException.
  T GetComponent(int i);
};

// True when any channel of a is smaller than that of b. Not an order: two
// colours can each be smaller than the other.
template <typename T>
bool operator<(const RGB_generic<T>& a, const RGB_generic<T>& b) {
  return a.red < b.red || a.green < b.green || a.blue < b.blue;
}

// True when any channel of a is greater than that of b.
template <typename T>
bool operator>(const RGB_generic<T>& a, const RGB_generic<T>& b) {
  return a.red > b.red || a.green > b.green || a.blue > b.blue;
}

// Channel by channel. Without these, a == b would compare grey values
// through the conversion to T, and distinct colours would compare equal.
template <typename T>
bool operator==(const RGB_generic<T>& a, const RGB_generic<T>& b) {
  return a.red == b.red && a.green == b.green && a.blue == b.blue;
}
template <typename T>
bool operator!=(const RGB_generic<T>& a, const RGB_generic<T>& b) {
  return !(a == b);
}

namespace detail {
[[noreturn]] void ThrowBadRGBComponent(int i);
}  // namespace detail

template <typename T>
T RGB_generic<T>::GetComponent(int i) {
  switch (i) {
    case 0:
      return red;
    case 1:
      return green;
    case 2:
      return blue;
    default:
      detail::ThrowBadRGBComponent(i);
  }
}

// The voxel value mirrored about the middle of its type's range (0 and the
// maximum trade places; bool is negated). Float uses the largest finite float
// as its maximum. Instances: bool, unsigned char, unsigned short,
// RGB_generic<unsigned char>, RGB_generic<unsigned short>, float.
template <typename T>
T ColorInversion(const T& v);

// The types that ColorInversion (and ReverseColors) exist for, listed once.
#define OZR_FOR_EACH_INVERTIBLE_TYPE(X) \
  X(bool)                               \
  X(unsigned char)                      \
  X(unsigned short)                     \
  X(::ozr::RGB_generic<unsigned char>)  \
  X(::ozr::RGB_generic<unsigned short>) \
  X(float)

extern template class RGB_generic<unsigned char>;
extern template class RGB_generic<unsigned short>;
extern template class RGB_generic<double>;

}  // namespace ozr

#endif
