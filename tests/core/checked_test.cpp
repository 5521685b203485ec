// The overflow test for products of counts and sizes.
#include "core/checked.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <limits>

namespace {

using ozr::MulOverflows;

struct Product {
  uint64_t a;
  uint64_t b;
  bool overflows;
  uint64_t product;  // when it does not overflow
};

const uint64_t kTop = std::numeric_limits<uint64_t>::max();

const Product kProducts[] = {
    {0, kTop, false, 0},
    {kTop, 1, false, kTop},
    {uint64_t(1) << 32, (uint64_t(1) << 32) - 1, false, (uint64_t(1) << 32) * ((uint64_t(1) << 32) - 1)},
    {uint64_t(1) << 32, uint64_t(1) << 32, true, 0},
    {kTop / 3 + 1, 3, true, 0},
    {kTop / 3, 3, false, kTop / 3 * 3},
};

TEST(MulOverflows, TellsAProductThatDoesNotFit) {
  for (const Product& p : kProducts) {
    SCOPED_TRACE(testing::Message() << p.a << " * " << p.b);
    uint64_t out = 7;
    EXPECT_EQ(p.overflows, MulOverflows(p.a, p.b, out));
    if (!p.overflows) {
      EXPECT_EQ(p.product, out);
    }
  }
}

// The type is the result's: a narrower one overflows sooner, and the result
// may be one of the factors.
TEST(MulOverflows, CountsInTheResultsTypeAndMayUpdateAFactor) {
  uint32_t narrow = 0;
  EXPECT_TRUE(MulOverflows(uint32_t(1) << 16, uint32_t(1) << 16, narrow));
  size_t total = 1;
  for (size_t factor : {size_t(1000), size_t(1000), size_t(1000)}) EXPECT_FALSE(MulOverflows(total, factor, total));
  EXPECT_EQ(size_t(1000000000), total);
  EXPECT_FALSE(MulOverflows(total, 10, total));
  EXPECT_EQ(size_t(10000000000), total);
}

}  // namespace
