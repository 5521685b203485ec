// Private to the library, never installed: the one test for a product of
// counts or sizes that does not fit its type. Each caller words its own
// refusal.
#ifndef OZR_CORE_CHECKED_H
#define OZR_CORE_CHECKED_H

#include <type_traits>

namespace ozr {

// Whether a * b overflows T; when it does not, `out` holds the product.
// T is taken from `out` alone, so that a literal factor needs no cast, and
// `out` may be one of the factors.
template <class T>
bool MulOverflows(std::common_type_t<T> a, std::common_type_t<T> b, T& out) {
  static_assert(std::is_integral<T>::value, "MulOverflows counts in integers");
  return __builtin_mul_overflow(a, b, &out);
}

}  // namespace ozr

#endif
