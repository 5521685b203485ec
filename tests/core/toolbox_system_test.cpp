// Byte order, stream exceptions, system information and eigenvalues.
#include <gtest/gtest.h>

#include <cmath>
#include <ios>
#include <limits>
#include <sstream>
#include <string>

#include "core/toolbox.h"
#include "tests/support/tempdir.h"

namespace {

// Built from a range, the string keeps zero bytes, at which a plain C string would end.
std::string Bytes(std::initializer_list<unsigned char> b) { return std::string(b.begin(), b.end()); }

TEST(ToolboxByteArrays, LittleEndianValues) {
  // The table is used in both directions: the bytes must decode to the value, and the value must
  // encode to the same bytes.
  const struct {
    std::string bytes;
    long value;
  } longs[] = {
      {Bytes({0xFF, 0xFF, 0xFF, 0xFF}), -1},
      {Bytes({0x78, 0x56, 0x34, 0x12}), 0x12345678},
      {Bytes({0x00, 0x00, 0x00, 0x80}), -2147483648L},
      {Bytes({0xFF, 0xFF, 0xFF, 0x7F}), 2147483647L},
      {Bytes({0x01, 0x00, 0x00, 0x00}), 1},
  };
  for (const auto& c : longs) {
    const auto* p = reinterpret_cast<const unsigned char*>(c.bytes.data());
    // The top bit of the fourth byte is the sign. Where long has 64 bits, FF FF FF FF must still
    // give -1 and not 4294967295, so the decoder has to extend the sign.
    EXPECT_EQ(ozr::LSBFirstToLong(p), c.value);
    unsigned char out[4] = {0, 0, 0, 0};
    ozr::LongToLSBFirst(out, static_cast<unsigned long>(c.value));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 4), c.bytes) << c.value;
  }

  // The fifth byte is a guard that shows whether the writer stays within four bytes.
  unsigned char out[5] = {0, 0, 0, 0, 0xAA};
  ozr::LongToLSBFirst(out, 0x1FFFFFFFFul);  // the high bits are dropped
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 5), Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xAA}));

  const unsigned char ffff[2] = {0xFF, 0xFF};
  // The two-byte form is unsigned, so FF FF gives 65535 here and not -1 as in the four-byte form.
  EXPECT_EQ(ozr::LSBFirstToShort(ffff), 65535);
  const unsigned char s1234[2] = {0x34, 0x12};
  EXPECT_EQ(ozr::LSBFirstToShort(s1234), 0x1234);
  unsigned char s[3] = {0, 0, 0xAA};
  ozr::ShortToLSBFirst(s, 0xBEEF);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(s), 3), Bytes({0xEF, 0xBE, 0xAA}));
}

TEST(ToolboxByteStreams, WriteThenReadBack) {
  std::stringstream ss;
  // The writers return the stream they were given, so calls can be chained.
  EXPECT_EQ(&ozr::LSBFirstWriteLong(ss, 0x12345678ul), &ss);
  EXPECT_EQ(&ozr::LSBFirstWriteShort(ss, 0xBEEF), &ss);
  // Bit 32 is dropped and 0x80000000 remains. Its top bit is the sign on reading, so the value
  // comes back as -2147483648.
  ozr::LSBFirstWriteLong(ss, 0x180000000ul);
  EXPECT_EQ(ss.str(), Bytes({0x78, 0x56, 0x34, 0x12, 0xEF, 0xBE, 0x00, 0x00, 0x00, 0x80}));

  EXPECT_EQ(ozr::LSBFirstReadLong(ss), 0x12345678);
  EXPECT_EQ(ozr::LSBFirstReadShort(ss), 0xBEEF);
  EXPECT_EQ(ozr::LSBFirstReadLong(ss), -2147483648L);
  // The three reads use up exactly the ten bytes written. End of file is set by trying to read
  // beyond the end, so the stream is still good.
  EXPECT_TRUE(ss.good());
}

TEST(ToolboxByteStreams, ShortReadShowsInTheStreamState) {
  std::istringstream is(Bytes({0x01, 0x02}));
  ozr::LSBFirstReadLong(is);  // value unspecified: only two bytes were there
  // The return value gives no sign of a short read, so a caller has to check the stream or turn on
  // exceptions first.
  EXPECT_TRUE(is.fail());
  EXPECT_TRUE(is.eof());

  std::istringstream empty;
  ozr::LSBFirstReadShort(empty);
  EXPECT_TRUE(empty.fail());
}

TEST(ToolboxSetBadIOException, ThrowsAtOnceOnAStreamInError) {
  std::istringstream at_end("");
  char c;
  // Reading one character from an empty stream is what sets the error bits; a new stream would
  // still be good.
  at_end.get(c);
  ASSERT_TRUE(at_end.eof());
  // Setting an exception mask throws at once if the stream already has one of those bits set, so
  // the call itself can fail.
  EXPECT_THROW(ozr::SetBadIOException(at_end), std::ios_base::failure);
}

TEST(ToolboxSetBadIOException, LaterErrorsThrow) {
  // Five bytes hold one whole long and one byte more. The first read succeeds and the second runs
  // short and throws.
  std::istringstream is(Bytes({0x01, 0x00, 0x00, 0x00, 0x05}));
  ozr::SetBadIOException(is);
  EXPECT_EQ(is.exceptions(), std::ios::badbit | std::ios::eofbit | std::ios::failbit);
  EXPECT_EQ(ozr::LSBFirstReadLong(is), 1);
  EXPECT_THROW(ozr::LSBFirstReadLong(is), std::ios_base::failure);

  std::istringstream text("abc");
  ozr::SetBadIOException(text);
  int n = 0;
  // Letters where a number is expected set failbit without reaching the end, so this covers a
  // format error as well as a short read.
  EXPECT_THROW(text >> n, std::ios_base::failure);
}

TEST(ToolboxFreeMemory, ParsesMeminfoText) {
  // The result is the sum of the three counters in kB times 1024: (1000 + 200 + 300) * 1024 =
  // 1536000. A missing counter adds 0, and MemTotal is ignored. A repeated label replaces the
  // earlier number, so 1 kB followed by 2 kB gives 2048 and not 3072.
  const struct {
    const char* what;
    std::string text;
    unsigned long long expected;
  } cases[] = {
      {"all three", "MemTotal:  9999 kB\nMemFree:  1000 kB\nBuffers:  200 kB\nCached:  300 kB\n",
       1536000ull},
      {"no Buffers line", "MemFree:  1000 kB\nCached:  300 kB\n", 1331200ull},
      {"no final line end", "MemFree: 1 kB\nCached: 2 kB", 3072ull},
      {"empty file", "", 0ull},
      {"SwapCached and capitals do not count",
       "SwapCached: 50 kB\nmemfree: 70 kB\nMemFree: 4 kB\n", 4096ull},
      {"a later line overwrites", "MemFree: 1 kB\nMemFree: 2 kB\n", 2048ull},
      {"a label without a number leaves the counter", "MemFree: 5 kB\nMemFree: kB\n", 5120ull},
      // The tail of an over-long line is not read as a line of its own.
      {"over-long line", "Comment: " + std::string(245, 'x') + "MemFree: 77 kB\nMemFree: 1 kB\n",
       1024ull},
  };
  ozr_test::TempDir tmp;
  for (const auto& c : cases) {
    const std::string path = tmp.file("meminfo");
    ozr_test::WriteFileBytes(path, c.text);
    EXPECT_EQ(ozr::detail::ParseFreeMemory(path.c_str()), c.expected) << c.what;
  }
  // A file that cannot be opened gives 0, the same as an empty one, so a caller cannot tell the
  // two apart.
  EXPECT_EQ(ozr::detail::ParseFreeMemory(tmp.file("missing").c_str()), 0ull);
}

TEST(ToolboxProcessors, CountsLinesNamingProcessor) {
  ozr_test::TempDir tmp;
  const std::string path = tmp.file("cpuinfo");
  // Four lines contain the word in some mix of case, yet the count is three, so the match is not a
  // case-blind search for the word anywhere in a line.
  ozr_test::WriteFileBytes(path,
                           "processor\t: 0\nmodel name\t: x\n\nprocessor\t: 1\nProcessor : 2\n"
                           "flags : coprocessor\n");
  EXPECT_EQ(ozr::detail::CountProcessors(path.c_str()), 3);
  ozr_test::WriteFileBytes(path, "model name : x\n");
  EXPECT_EQ(ozr::detail::CountProcessors(path.c_str()), 0);
  // An unreadable file counts as one processor, while a readable file without matching lines gives
  // 0.
  EXPECT_EQ(ozr::detail::CountProcessors(tmp.file("missing").c_str()), 1);
}

TEST(ToolboxSystemInformation, LiveValuesArePlausible) {
  EXPECT_GE(ozr::GetNumberOfProcessors(), 1);
  const unsigned long long total = ozr::GetTotalMemory();
  EXPECT_GT(total, 0ull);
  EXPECT_GT(ozr::GetFreeMemory(), 0ull);
  // The two calls may see different values while the system runs, so the upper bound is loose and
  // no exact relation is tested.
  EXPECT_LE(ozr::GetFreeMemory(), 2 * total);
}

TEST(ToolboxEigenValue2x2, Examples) {
  // The arguments are the upper triangle of a symmetric matrix, so (a, b, c) means [[a, b], [b,
  // c]]. The result keeps its sign: -3 wins over 1 by magnitude.
  EXPECT_EQ(ozr::DominantEigenValue<double>(2, 0, 1), 2.0);
  EXPECT_EQ(ozr::DominantEigenValue<double>(-3, 0, 1), -3.0);
  // A trace of 0 takes the minus branch although +1 is as large.
  EXPECT_EQ(ozr::DominantEigenValue<float>(0, 1, 0), -1.0f);
  EXPECT_EQ(ozr::DominantEigenValue<double>(0, 1, 0), -1.0);
  EXPECT_EQ(ozr::DominantEigenValue<float>(1, 2, 1), 3.0f);
  // The trace is 6 and the determinant 7, so the eigenvalues are 3 plus and minus sqrt(9 - 7), and
  // the larger one is expected.
  EXPECT_DOUBLE_EQ(ozr::DominantEigenValue<double>(4, 1, 2), 3.0 + std::sqrt(2.0));
  EXPECT_TRUE(std::isnan(ozr::DominantEigenValue<double>(std::nan(""), 0, 1)));
}

TEST(ToolboxEigenValue2x2, TraceBelowEpsilonTakesTheMinusBranch) {
  // Trace just below epsilon: minus branch; at epsilon: plus branch.
  const float eps = std::numeric_limits<float>::epsilon();
  const float below = eps / 2;
  // The eigenvalues are eps / 2 and 0. Below the threshold the minus branch returns 0 although the
  // other is larger, and a trace of exactly eps returns eps.
  EXPECT_EQ(ozr::DominantEigenValue<float>(below, 0, 0), 0.0f);
  EXPECT_EQ(ozr::DominantEigenValue<float>(eps, 0, 0), eps);
}

TEST(ToolboxEigenValue3x3, Examples) {
  // Six arguments give the upper triangle row by row, so 1, -5 and 2 form the diagonal here.
  EXPECT_DOUBLE_EQ(ozr::DominantEigenValue<double>(1, 0, 0, -5, 0, 2), -5.0);
  EXPECT_FLOAT_EQ(ozr::DominantEigenValue<float>(1, 0, 0, -5, 0, 2), -5.0f);
  // With three equal eigenvalues the spread around their mean is zero. The result must still be
  // exactly 2 and not a NaN from dividing by that spread.
  EXPECT_EQ(ozr::DominantEigenValue<double>(2, 0, 0, 2, 0, 2), 2.0);
  EXPECT_EQ(ozr::DominantEigenValue<float>(2, 0, 0, 2, 0, 2), 2.0f);
  // The upper block [[2, 1], [1, 2]] has eigenvalues 3 and 1, and the last diagonal entry adds
  // another 1.
  EXPECT_DOUBLE_EQ(ozr::DominantEigenValue<double>(2, 1, 0, 2, 0, 1), 3.0);
  EXPECT_FLOAT_EQ(ozr::DominantEigenValue<float>(2, 1, 0, 2, 0, 1), 3.0f);
  EXPECT_TRUE(std::isnan(ozr::DominantEigenValue<double>(std::nan(""), 0, 0, 1, 0, 1)));
}

TEST(ToolboxEigenValue3x3, RoundsLikeTheClosedFormStepByStep) {
  // Pinned to the last bit: k = sqrt(3 - 3 * (u * u)). Computing (3 * u) * u
  // instead moves both results by one unit in the last place.
  EXPECT_EQ(ozr::DominantEigenValue<float>(-3, -3, -3, -3, 0, 1), -0x1.a954p+2f);
  // The hexadecimal literal spells out the exact bits, so the expected value gains no rounding
  // from decimal text.
  EXPECT_EQ(ozr::DominantEigenValue<double>(-3, -3, -3, -3, 0, 0), -0x1.af6b8a9e8f25ep+2);
}

TEST(ToolboxEigenValue3x3, MatchesTheLargestMagnitudeOfKnownSpectra) {
  // [[4,1,1],[1,4,1],[1,1,4]] has eigenvalues 6, 3, 3; [[0,1,1],[1,0,1],[1,1,0]]
  // has 2, -1, -1; [[-6,2,0],[2,-3,0],[0,0,1]] has -7, -2, 1.
  const struct {
    double m[6];
    double expected;
  } cases[] = {
      {{4, 1, 1, 4, 1, 4}, 6.0},
      {{0, 1, 1, 0, 1, 0}, 2.0},
      {{-6, 2, 0, -3, 0, 1}, -7.0},
      {{0, 0, 0, 0, 0, 0}, 0.0},
  };
  for (const auto& c : cases) {
    const double* m = c.m;
    // Rounding in the formula leaves small errors, so a tolerance is used. The float run below
    // allows 1e-5, as it has fewer digits to work with.
    EXPECT_NEAR(ozr::DominantEigenValue<double>(m[0], m[1], m[2], m[3], m[4], m[5]), c.expected, 1e-12)
        << m[0] << " " << m[1] << " " << m[2] << " " << m[3] << " " << m[4] << " " << m[5];
    EXPECT_NEAR(ozr::DominantEigenValue<float>(static_cast<float>(m[0]), static_cast<float>(m[1]),
                                               static_cast<float>(m[2]), static_cast<float>(m[3]),
                                               static_cast<float>(m[4]), static_cast<float>(m[5])),
                c.expected, 1e-5);
  }
}

}  // namespace
