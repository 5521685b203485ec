// The message of the library exception that a call throws, for comparing
// with the exact text a case expects.
#ifndef OZR_TESTS_SUPPORT_EXCEPTIONS_H
#define OZR_TESTS_SUPPORT_EXCEPTIONS_H

#include <string>
#include <type_traits>

#include <gtest/gtest.h>

#include "core/basic.h"

namespace ozr_test {

// What ThrownMessage gives for a call that throws nothing; no library
// message reads like it.
inline const std::string kNothingThrown = "<nothing thrown>";

// The message of the E (by default IOException) that f throws, or
// kNothingThrown when f returns. Another library exception is a test
// failure and gives its own message.
template <typename E = ozr::IOException, typename F>
std::string ThrownMessage(F&& f) {
  static_assert(!std::is_same_v<E, ozr::LibException>, "name the derived exception the case expects");
  try {
    f();
  } catch (const E& e) {
    return e.message;
  } catch (const ozr::LibException& e) {
    ADD_FAILURE() << "another library exception than the one expected: " << e.message;
    return e.message;
  }
  return kNothingThrown;
}

}  // namespace ozr_test

#endif
