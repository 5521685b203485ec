/*
 * Builds and prints the library's exceptions and inverts voxel values. ColorInversion forwards to
 * a set of Invert overloads, and the voxel type picks which one runs. The templates are
 * instantiated here for a fixed list of types.
 */
#include "core/basic.h"

#include <limits>
#include <utility>

namespace ozr {

LibException::LibException(std::string message_) : message(std::move(message_)) {}

IOException::IOException(std::string message_) : LibException(std::move(message_)) {}

InternalException::InternalException(std::string message_) : LibException(std::move(message_)) {}

std::ostream& operator<<(std::ostream& os, const IOException& e) {
  return os << "OZR library I/O error. " << e.message;
}

std::ostream& operator<<(std::ostream& os, const InternalException& e) {
  return os << "OZR library internal error. " << e.message;
}

namespace detail {

void ThrowBadRGBComponent(int i) {
  throw InternalException("RGB_generic::GetComponent: The component with index " + std::to_string(i) +
                          " is not valid!");
}

}  // namespace detail

namespace {

template <typename T>
T Invert(const T& v) {
  // For unsigned char, 200 becomes 255 - 200 = 55.
  return static_cast<T>(std::numeric_limits<T>::max() - v);
}

bool Invert(const bool& v) { return !v; }

// More specialised than the plain template, which would ask numeric_limits for the maximum of a
// colour.
template <typename T>
RGB_generic<T> Invert(const RGB_generic<T>& v) {
  return RGB_generic<T>(Invert(v.red), Invert(v.green), Invert(v.blue));
}

}  // namespace

template <typename T>
T ColorInversion(const T& v) {
  return Invert(v);
}

#define OZR_INSTANTIATE_INVERSION(T) template T ColorInversion<T>(const T&);
// A type missing from this list compiles in callers but fails to link.
OZR_FOR_EACH_INVERTIBLE_TYPE(OZR_INSTANTIATE_INVERSION)
#undef OZR_INSTANTIATE_INVERSION

template class RGB_generic<unsigned char>;
template class RGB_generic<unsigned short>;
template class RGB_generic<double>;

}  // namespace ozr
