#include "core/basic.h"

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

template class RGB_generic<unsigned char>;
template class RGB_generic<unsigned short>;
template class RGB_generic<double>;

}  // namespace ozr
