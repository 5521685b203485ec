// The message of the IOException that a call throws; a test failure when it
// throws another library exception or none.
#ifndef OZR_TESTS_SUPPORT_EXCEPTIONS_H
#define OZR_TESTS_SUPPORT_EXCEPTIONS_H

#include <string>

#include <gtest/gtest.h>

#include "core/basic.h"

namespace ozr_test {

template <typename F>
std::string IOMessage(F f) {
  try {
    f();
  } catch (const ozr::IOException& e) {
    return e.message;
  } catch (const ozr::LibException& e) {
    ADD_FAILURE() << "not an IOException: " << e.message;
    return e.message;
  }
  ADD_FAILURE() << "nothing thrown";
  return "";
}

}  // namespace ozr_test

#endif
