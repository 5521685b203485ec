// Text and number helpers of the toolbox.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/basic.h"
#include "core/toolbox.h"

namespace {

TEST(ToolboxTrim, StripsOnlyOuterWhiteSpace) {
  // Space, tab, newline, vertical tab, form feed and carriage return are stripped at the ends, and
  // those between other characters stay. A string of nothing but white space becomes empty.
  const struct {
    std::string in, out;
  } cases[] = {
      {"  ab c \t", "ab c"},
      {" ", ""},
      {"", ""},
      {"\n\v\f\r\t x", "x"},
      {"x", "x"},
      {"a \t b", "a \t b"},
      // Bytes from 128 up are not white space in the "C" locale.
      {"\xa0x\xa0", "\xa0x\xa0"},
  };
  for (const auto& c : cases) EXPECT_EQ(ozr::Trim(c.in), c.out) << "'" << c.in << "'";
}

TEST(ToolboxAfterBeforeLast, SplitAtTheLastOccurrence) {
  // If the character is missing, both halves are empty and the text appears in neither, so a
  // caller that wants the whole string has to handle this case itself.
  const struct {
    std::string in;
    char c;
    std::string after, before;
  } cases[] = {
      {"a/b/c", '/', "c", "a/b"},
      {"abc", '/', "", ""},
      {"abc/", '/', "", "abc"},
      {"/abc", '/', "abc", ""},
      {"", '/', "", ""},
      {"x.y.z", '.', "z", "x.y"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ozr::AfterLast(c.in, c.c), c.after) << c.in;
    EXPECT_EQ(ozr::BeforeLast(c.in, c.c), c.before) << c.in;
  }
}

TEST(ToolboxCmpNocase, SignAndLengthRules) {
  // A difference in letters gives -1 or 1. If one string is a prefix of the other, the result is
  // the length of a minus the length of b, so "ab" against "abcd" gives 2 - 4 = -2. Callers should
  // test the sign and not compare with -1 or 1.
  const struct {
    std::string a, b;
    int expected;
  } cases[] = {
      {"abc", "ABD", -1},
      {"ABD", "abc", 1},
      {"Abc", "aBC", 0},
      {"ab", "abcd", -2},
      {"abcd", "AB", 2},
      {"", "", 0},
      {"", "xyz", -3},
      // The first difference decides, not the length.
      {"b", "Aaaa", 1},
      {"azzzz", "B", -1},
      // Upper-casing comes before comparing: '_' (95) lies between 'Z' (90)
      // and 'a' (97), so 'a' sorts before it as 'A'.
      {"a", "_", -1},
      {"_", "A", 1},
      // Bytes from 128 up count as negative and sort before ASCII.
      {"\xe9", "a", -1},
      {"a", "\xe9", 1},
      {"\x80", "\xff", -1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ozr::cmp_nocase(c.a, c.b), c.expected) << "'" << c.a << "' vs '" << c.b << "'";
}

TEST(ToolboxTokenize, SkipsEmptyTokensAndAppends) {
  std::vector<std::string> tokens;
  ozr::Tokenize(",a,,b,", tokens, ",");
  EXPECT_EQ(tokens, (std::vector<std::string>{"a", "b"}));
  // The second call adds to the list and keeps "a" and "b", so a caller who wants a fresh list has
  // to clear it first.
  ozr::Tokenize("c", tokens, ",");
  EXPECT_EQ(tokens, (std::vector<std::string>{"a", "b", "c"}));

  // The delimiters are a set of single characters, not one separator string: "; " splits at a
  // semicolon and also at a space. An empty set leaves the text whole, but empty text still gives
  // no token.
  const struct {
    std::string s, delimiters;
    std::vector<std::string> expected;
  } cases[] = {
      {"", ",", {}},
      {",,,", ",", {}},
      {"a b\tc", " \t", {"a", "b", "c"}},
      {"one;two three", "; ", {"one", "two", "three"}},
      {"a,b", "", {"a,b"}},
      {"", "", {}},
      {"abc", "x", {"abc"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    ozr::Tokenize(c.s, got, c.delimiters);
    EXPECT_EQ(got, c.expected) << "'" << c.s << "' by '" << c.delimiters << "'";
  }
}

TEST(ToolboxItos, DefaultDecimalText) {
  EXPECT_EQ(ozr::itos(-42), "-42");
  EXPECT_EQ(ozr::itos(0), "0");
  EXPECT_EQ(ozr::itos(INT_MAX), "2147483647");
  // The magnitude of INT_MIN does not fit in an int, so making it positive before printing would
  // overflow.
  EXPECT_EQ(ozr::itos(INT_MIN), "-2147483648");
  EXPECT_EQ(ozr::itos(1000000), "1000000");
}

// No row of the table parses to this number, so finding it afterwards means the output was not
// written.
constexpr int kUntouchedInt = -777;

TEST(ToolboxStrToInt, ResultAndValue) {
  // A leading number is enough, and the text after it is ignored, so "12abc" gives 12. Failure has
  // three outcomes: blank input leaves the output alone, text without a number stores 0, and an
  // overflow stores the nearest limit. The return value therefore has to be checked before the
  // number is used.
  const struct {
    std::string in;
    bool ok;
    int value;
  } cases[] = {
      {" 42 ", true, 42},
      {"12abc", true, 12},
      {"-7", true, -7},
      {"+5", true, 5},
      {"\t\n9", true, 9},
      {"1.9", true, 1},
      {"x", false, 0},
      {"abc", false, 0},
      {"-", false, 0},
      {"", false, kUntouchedInt},
      {"   ", false, kUntouchedInt},
      {"99999999999", false, INT_MAX},
      {"-99999999999", false, INT_MIN},
      {"2147483648", false, INT_MAX},
      {"2147483647", true, INT_MAX},
      {"-2147483648", true, INT_MIN},
  };
  for (const auto& c : cases) {
    int v = kUntouchedInt;
    EXPECT_EQ(ozr::StrToInt(c.in, v), c.ok) << "'" << c.in << "'";
    EXPECT_EQ(v, c.value) << "'" << c.in << "'";
  }
}

TEST(ToolboxStrToFloat, ResultAndValue) {
  constexpr float kUntouched = -777.5f;
  const float fmax = std::numeric_limits<float>::max();
  // The rules match those for int. 1e39 is above the largest float, about 3.4e38, so it fails and
  // stores that maximum with the sign of the input.
  const struct {
    std::string in;
    bool ok;
    float value;
  } cases[] = {
      {"1e3", true, 1000.0f},
      {" 2.5 ", true, 2.5f},
      {"-0.25xyz", true, -0.25f},
      {"3", true, 3.0f},
      {"abc", false, 0.0f},
      {"", false, kUntouched},
      {" \t", false, kUntouched},
      {"1e39", false, fmax},
      {"-1e39", false, -fmax},
  };
  for (const auto& c : cases) {
    float v = kUntouched;
    EXPECT_EQ(ozr::StrToFloat(c.in, v), c.ok) << "'" << c.in << "'";
    EXPECT_EQ(v, c.value) << "'" << c.in << "'";
  }
}

TEST(ToolboxNumDigits, CountsDivisions) {
  // Negative numbers give 0 digits, down to INT_MIN, whereas 0 itself counts as one digit.
  EXPECT_EQ(ozr::num_digits<int>(-5, 10), 0u);
  EXPECT_EQ(ozr::num_digits<int>(0, 10), 1u);
  EXPECT_EQ(ozr::num_digits<int>(9, 10), 1u);
  EXPECT_EQ(ozr::num_digits<int>(10, 10), 2u);
  EXPECT_EQ(ozr::num_digits<int>(INT_MAX, 10), 10u);
  EXPECT_EQ(ozr::num_digits<int>(INT_MIN, 10), 0u);
  // 255 is FF in base 16 and fits two digits, while 256 is 100 and needs three.
  EXPECT_EQ(ozr::num_digits<int>(255, 16), 2u);
  EXPECT_EQ(ozr::num_digits<int>(256, 16), 3u);

  EXPECT_EQ(ozr::num_digits<unsigned long>(0, 10), 1u);
  EXPECT_EQ(ozr::num_digits<unsigned long>(9, 10), 1u);
  EXPECT_EQ(ozr::num_digits<unsigned long>(10, 10), 2u);
  EXPECT_EQ(ozr::num_digits<unsigned long>(100, 10), 3u);
  EXPECT_EQ(ozr::num_digits<unsigned long>(1000, 10), 4u);
  // These two counts hold for a 64-bit unsigned long, whose maximum is 18446744073709551615.
  EXPECT_EQ(ozr::num_digits<unsigned long>(ULONG_MAX, 10), 20u);
  EXPECT_EQ(ozr::num_digits<unsigned long>(ULONG_MAX, 2), 64u);
  // Deduced from the argument, as the slice-file writers call it.
  EXPECT_EQ(ozr::num_digits(99ul, 10), 2u);
}

TEST(ToolboxNumDigits, BaseBelowTwoThrows) {
  // Dividing by 1 never makes a number smaller, and dividing by 0 is undefined, so counting by
  // division needs a base of at least 2.
  for (int base : {1, 0, -1, -10}) {
    try {
      ozr::num_digits<unsigned long>(5, base);
      // ADD_FAILURE does not leave the test, so the remaining bases are still tried.
      ADD_FAILURE() << "no exception for base " << base;
    } catch (const ozr::InternalException& e) {
      EXPECT_NE(e.message.find("base"), std::string::npos) << e.message;
      EXPECT_NE(e.message.find(ozr::itos(base)), std::string::npos) << e.message;
    }
    // Zero has a fixed answer of one digit, yet a bad base is refused for it too.
    EXPECT_THROW(ozr::num_digits<int>(0, base), ozr::InternalException);
  }
}

TEST(ToolboxHumanReadable, GroupsThousandsAndTruncatesFractions) {
  // A whole part of zero prints nothing, so 0.0 gives an empty string and 0.5 gives ".5". Groups
  // after the first are padded to three digits, as in "1,000,005". Fractions are cut and not
  // rounded: the double nearest to 1234567.89 lies just below it, so two decimals show .88.
  const struct {
    double v;
    unsigned int decimals;
    std::string expected;
  } cases[] = {
      {0.0, 0, ""},
      {999.0, 0, "999"},
      {1000.0, 0, "1,000"},
      {1234567.0, 0, "1,234,567"},
      {1000005.0, 0, "1,000,005"},
      {1000000000.0, 0, "1,000,000,000"},
      {999.99, 0, "999"},
      {1.05, 2, "1.05"},
      {12.5, 3, "12.500"},
      {0.5, 1, ".5"},
      {0.05, 2, ".05"},
      {1234567.89, 2, "1,234,567.88"},
      {7.0, 2, "7.00"},
      // Beyond 2^53 the groups are the exact digits of the double.
      {1e18, 0, "1,000,000,000,000,000,000"},
      {9007199254740993.0, 0, "9,007,199,254,740,992"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ozr::human_readable(c.v, c.decimals), c.expected) << c.v << " with " << c.decimals;
}

TEST(ToolboxHumanReadable, NegativeAndNonFiniteValuesTerminate) {
  EXPECT_EQ(ozr::human_readable(-1.0, 0), "-1");
  EXPECT_EQ(ozr::human_readable(-1234567.0, 0), "-1,234,567");
  EXPECT_EQ(ozr::human_readable(-12.5, 1), "-12.5");
  EXPECT_EQ(ozr::human_readable(-0.5, 1), "-.5");
  // Negative zero has no digits and gets no sign either, so the text is empty as for 0.0.
  EXPECT_EQ(ozr::human_readable(-0.0, 0), "");
  // The two requested decimals are not added to a value that is not finite.
  EXPECT_EQ(ozr::human_readable(std::numeric_limits<double>::infinity(), 2), "inf");
  EXPECT_EQ(ozr::human_readable(-std::numeric_limits<double>::infinity(), 0), "-inf");
  EXPECT_EQ(ozr::human_readable(std::nan(""), 1), "nan");
}

TEST(ToolboxHumanReadable, ExtremeMagnitudesAndDecimals) {
  const std::string big = ozr::human_readable(std::numeric_limits<double>::max(), 0);
  // The 309 digits form 103 groups of three, with 102 commas between them.
  EXPECT_EQ(big.size(), 309u + 102u);  // 309 digits, 102 commas
  EXPECT_EQ(big.substr(0, 8), "179,769,");
  // 10^20 does not fit in a 64-bit integer, so the fraction cannot be scaled through one at this
  // many decimals.
  EXPECT_EQ(ozr::human_readable(1.0, 20), "1.00000000000000000000");
  // 10^400 overflows a double; the fraction is still cut, not printed as "inf".
  const std::string many = ozr::human_readable(0.5, 400);
  EXPECT_EQ(many, "." + std::string("5") + std::string(399, '0'));
  EXPECT_EQ(ozr::human_readable(3.0, 400), "3." + std::string(400, '0'));
}

TEST(ToolboxHumanReadable, UnsignedLongLongGoesThroughDouble) {
  EXPECT_EQ(ozr::human_readable(1000000ull), "1,000,000");
  // Zero gives an empty string here as well, so a caller that wants to show "0" has to add it.
  EXPECT_EQ(ozr::human_readable(0ull), "");
  EXPECT_EQ(ozr::human_readable(999ull), "999");
  // Above 2^53 the double rounds the value.
  EXPECT_EQ(ozr::human_readable(9007199254740993ull), "9,007,199,254,740,992");
}

}  // namespace
