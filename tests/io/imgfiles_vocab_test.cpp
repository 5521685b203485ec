// Voxel-type names, the format table's lookups and UpperCase.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <type_traits>

#include "io/imgfiles.h"

namespace {

using ozr::FileFormat;
using ozr::ImgVoxelType;

// An enum's size follows from its underlying type, so a change to that type in the header stops
// the build here, before a test runs.
static_assert(sizeof(ImgVoxelType) == 4, "voxel-type codes are stored in 4 bytes");
static_assert(sizeof(FileFormat) == 4, "file-format codes are stored in 4 bytes");

// ---------------------------------------------------------------------------
// Voxel types

struct VoxelNameCase {
  // Held as int so that rows can carry values outside 1 to 12, such as -1 and the two extremes of
  // int; the test casts it to the enum.
  int code;
  const char* name;
  // Where this is false the parser must answer UNKNOWN. That covers the text "Unknown" and the two
  // vector3d names, which can be printed but not parsed.
  bool reads_back;  // StringToVoxelType(name) gives the code again
};

// Code 4 is a gap inside the range, while 13 is the first value past its end. The smallest int is
// spelled -2147483647 - 1 because 2147483648 does not fit an int, so the literal would take a
// wider type before the minus applies.
const VoxelNameCase kVoxelNames[] = {
    {-1, "Unknown", false},
    {0, "Unknown", false},
    {1, "BINARY", true},
    {2, "GRAY8", true},
    {3, "GRAY16", true},
    {4, "Unknown", false},
    {5, "RGB", true},
    {6, "RGB16", true},
    {7, "float", true},
    {8, "double", true},
    {9, "complex<float>", true},
    {10, "complex<double>", true},
    {11, "vector3d<float>", false},
    {12, "vector3d<double>", false},
    {13, "Unknown", false},
    {-2147483647 - 1, "Unknown", false},
    {2147483647, "Unknown", false},
};

// Each name printed for a code goes straight back into the parser. Code 7 prints "float" and must
// read back as 7; code 11 prints "vector3d<float>" and must read back as UNKNOWN.
TEST(VoxelTypeNames, EveryCodeHasItsNameAndOnlyNineReadBack) {
  for (const VoxelNameCase& c : kVoxelNames) {
    SCOPED_TRACE(c.code);
    const std::string name = ozr::VoxelTypeToString(static_cast<ImgVoxelType>(c.code));
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(ozr::StringToVoxelType(name), c.reads_back ? c.code : ozr::UNKNOWN);
  }
}

// Near misses of valid names: wrong case, a blank before or after, a cut-off name. "RGB1" lies
// between "RGB" and "RGB16", so a parser that compared prefixes would accept it or confuse the
// two.
TEST(VoxelTypeNames, ParsingIsExactAndCaseSensitive) {
  const struct {
    const char* text;
    ImgVoxelType expected;
  } cases[] = {
      {"gray8", ozr::UNKNOWN},          {" GRAY8", ozr::UNKNOWN},
      {"GRAY8 ", ozr::UNKNOWN},         {"Unknown", ozr::UNKNOWN},
      {"vector3d<float>", ozr::UNKNOWN}, {"vector3d<double>", ozr::UNKNOWN},
      {"", ozr::UNKNOWN},               {"Float", ozr::UNKNOWN},
      {"RGB1", ozr::UNKNOWN},           {"complex<double>", ozr::COMPLEX_DOUBLE},
      {"RGB", ozr::RGB},                {"RGB16", ozr::RGB16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ozr::StringToVoxelType(c.text), c.expected);
  }
}

// ---------------------------------------------------------------------------
// File formats: one table over every lookup, so the row-order and case rules
// sit side by side.

enum Lookup { kNameToFormat, kExtToFormat, kGuess, kFormatToName, kFormatToExt, kMaxDims };

// One row is one call. Rows that look up text leave code at 0, rows that look up a code leave text
// null, and Evaluate must read the matching field.
struct FormatCase {
  Lookup lookup;
  const char* text;  // for the lookups from text
  int code;          // for the lookups from a code
  // Numeric results are compared as decimal text, so one field serves all six lookups: TIFF is
  // "5", a dimensionality of three is "3".
  const char* expected;
};

// Turns the six return types into strings so that a single EXPECT_EQ can check any row.
std::string Evaluate(const FormatCase& c) {
  const FileFormat code = static_cast<FileFormat>(c.code);
  switch (c.lookup) {
    case kNameToFormat: return std::to_string(ozr::StringToFileFormat(c.text));
    case kExtToFormat: return std::to_string(ozr::ExtensionToFileFormat(c.text));
    case kGuess: return std::to_string(ozr::GuessFileFormat(c.text));
    case kFormatToName: return ozr::FileFormatToString(code);
    case kFormatToExt: return ozr::FileFormatToExtension(code);
    case kMaxDims: return std::to_string(ozr::GetMaxDimensionality(code));
  }
  // Reached when lookup holds none of the six enumerators. No row expects "?", so such a row fails
  // instead of passing by chance.
  return "?";
}

// GoogleTest finds this operator through the namespace of FormatCase and uses it to print a
// failing row, for example GuessFileFormat('stack.Tif') == '0'.
std::ostream& operator<<(std::ostream& os, const FormatCase& c) {
  // Indexed by the Lookup value, so the names must stay in the order of that enum.
  static const char* const kNames[] = {"StringToFileFormat", "ExtensionToFileFormat",
                                       "GuessFileFormat",    "FileFormatToString",
                                       "FileFormatToExtension", "GetMaxDimensionality"};
  os << kNames[c.lookup] << "(";
  // Relies on the three text lookups coming first in Lookup. A code row that took this branch
  // would stream a null pointer.
  if (c.lookup <= kGuess) os << "'" << c.text << "'";
  else os << c.code;
  return os << ") == '" << c.expected << "'";
}

// Several texts may lead to one code while a code leads back to one text: "mha" and "mhd" both
// give 6, but 6 gives "mha". In the guessing rows "dir.old/file" has its last dot before the
// slash, so "old/file" is no extension and the result is 0, whereas ".tif" counts as an extension
// with nothing before it.
const FormatCase kFormatCases[] = {
    // Names: exact or "IMG_" + name, case-sensitive; ICS resolves to version 2.
    {kNameToFormat, "OZR", 0, "2"},
    {kNameToFormat, "TARGA", 0, "1"},
    {kNameToFormat, "JPEG", 0, "3"},
    {kNameToFormat, "PNG", 0, "4"},
    {kNameToFormat, "TIFF", 0, "5"},
    {kNameToFormat, "IMG_TIFF", 0, "5"},
    {kNameToFormat, "RAW", 0, "6"},
    {kNameToFormat, "IMG_RAW", 0, "6"},
    {kNameToFormat, "ICS", 0, "8"},
    {kNameToFormat, "IMG_ICS", 0, "8"},
    {kNameToFormat, "HDF5", 0, "9"},
    {kNameToFormat, "IMG_DCM", 0, "10"},
    {kNameToFormat, "tiff", 0, "0"},
    {kNameToFormat, "TIF", 0, "0"},
    {kNameToFormat, "ics", 0, "0"},
    {kNameToFormat, "img_TIFF", 0, "0"},
    {kNameToFormat, "IMG_", 0, "0"},
    {kNameToFormat, "IMG_IMG_TIFF", 0, "0"},
    {kNameToFormat, "ICS_V1", 0, "0"},
    {kNameToFormat, "", 0, "0"},
    // Extensions: the table's text as written or all upper case, nothing else.
    {kExtToFormat, "ozr", 0, "2"},
    {kExtToFormat, "OZR", 0, "2"},
    {kExtToFormat, "tga", 0, "1"},
    {kExtToFormat, "jpg", 0, "3"},
    {kExtToFormat, "png", 0, "4"},
    {kExtToFormat, "tif", 0, "5"},
    {kExtToFormat, "TIF", 0, "5"},
    {kExtToFormat, "Tif", 0, "0"},
    {kExtToFormat, "tIF", 0, "0"},
    {kExtToFormat, "tiff", 0, "0"},
    {kExtToFormat, "jpeg", 0, "0"},
    {kExtToFormat, "mha", 0, "6"},
    {kExtToFormat, "mhd", 0, "6"},
    {kExtToFormat, "MHD", 0, "6"},
    {kExtToFormat, "ics", 0, "8"},
    {kExtToFormat, "ICS", 0, "8"},
    {kExtToFormat, "ids", 0, "0"},
    {kExtToFormat, "h5", 0, "9"},
    {kExtToFormat, "H5", 0, "9"},
    {kExtToFormat, "dcm", 0, "10"},
    {kExtToFormat, ".tif", 0, "0"},
    {kExtToFormat, "tif ", 0, "0"},
    {kExtToFormat, "", 0, "0"},
    // Guessing from a name: the text after the last dot, unless a separator follows it.
    {kGuess, "stack.TIF", 0, "5"},
    {kGuess, "stack.Tif", 0, "0"},
    {kGuess, "cells.ics", 0, "8"},
    {kGuess, "vol.mhd", 0, "6"},
    {kGuess, "out.ozr", 0, "2"},
    {kGuess, "/data/img.tif", 0, "5"},
    {kGuess, "archive.tar.png", 0, "4"},
    {kGuess, "dir.old/file", 0, "0"},
    {kGuess, "dir.x\\file", 0, "0"},
    {kGuess, "name.", 0, "0"},
    {kGuess, "name", 0, "0"},
    {kGuess, ".tif", 0, "5"},
    {kGuess, "", 0, "0"},
    // Codes to names and extensions: the first row of the code wins.
    {kFormatToName, nullptr, 1, "TARGA"},
    {kFormatToName, nullptr, 2, "OZR"},
    {kFormatToName, nullptr, 5, "TIFF"},
    {kFormatToName, nullptr, 6, "RAW"},
    {kFormatToName, nullptr, 7, "ICS"},
    {kFormatToName, nullptr, 8, "ICS"},
    {kFormatToName, nullptr, 10, "DCM"},
    {kFormatToName, nullptr, 0, ""},
    {kFormatToName, nullptr, -1, ""},
    {kFormatToName, nullptr, 11, ""},
    {kFormatToExt, nullptr, 2, "ozr"},
    {kFormatToExt, nullptr, 3, "jpg"},
    {kFormatToExt, nullptr, 5, "tif"},
    {kFormatToExt, nullptr, 6, "mha"},
    {kFormatToExt, nullptr, 7, "ics"},
    {kFormatToExt, nullptr, 8, "ics"},
    {kFormatToExt, nullptr, 9, "h5"},
    {kFormatToExt, nullptr, 0, ""},
    {kFormatToExt, nullptr, 11, ""},
    {kFormatToExt, nullptr, -3, ""},
    // Dimensionality: 2 without a row.
    {kMaxDims, nullptr, 0, "2"},
    {kMaxDims, nullptr, 1, "2"},
    {kMaxDims, nullptr, 2, "3"},
    {kMaxDims, nullptr, 3, "2"},
    {kMaxDims, nullptr, 4, "2"},
    {kMaxDims, nullptr, 5, "3"},
    {kMaxDims, nullptr, 6, "3"},
    {kMaxDims, nullptr, 7, "5"},
    {kMaxDims, nullptr, 8, "5"},
    {kMaxDims, nullptr, 9, "4"},
    {kMaxDims, nullptr, 10, "3"},
    {kMaxDims, nullptr, 11, "2"},
    {kMaxDims, nullptr, -1, "2"},
};

class FormatLookup : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FormatLookup, FollowsTheTable) { EXPECT_EQ(Evaluate(GetParam()), GetParam().expected); }

// Each row becomes a test of its own, so one wrong row does not hide the results of the others.
INSTANTIATE_TEST_SUITE_P(FormatTable, FormatLookup, ::testing::ValuesIn(kFormatCases));

// Every code's own name and extension lead back to it, except ICS version 1,
// which shares both with version 2 and loses to it.
TEST(FormatTable, NamesAndExtensionsLeadBackToTheirCode) {
  // The loop needs the codes from TARGA to DCM to be consecutive, 1 to 10 in the table above. A
  // code without a row inside that range would fail here, since its name would be empty.
  for (int code = ozr::IMG_TARGA; code <= ozr::IMG_DCM; ++code) {
    SCOPED_TRACE(code);
    const FileFormat format = static_cast<FileFormat>(code);
    // Code 7 prints "ICS", and "ICS" resolves to 8, so the round trip ends one code higher.
    const FileFormat expected = format == ozr::IMG_ICS_V1 ? ozr::IMG_ICS : format;
    EXPECT_EQ(ozr::StringToFileFormat(ozr::FileFormatToString(format)), expected);
    EXPECT_EQ(ozr::ExtensionToFileFormat(ozr::FileFormatToExtension(format)), expected);
    EXPECT_EQ(ozr::GuessFileFormat(("x." + ozr::FileFormatToExtension(format)).c_str()), expected);
  }
}

// A null name is an error of the caller and must throw, unlike the empty name, which simply gives
// 0 in the table above.
TEST(FormatTable, GuessingRefusesANullName) {
  EXPECT_THROW(ozr::GuessFileFormat(nullptr), std::logic_error);
}

// ---------------------------------------------------------------------------
// UpperCase

TEST(UpperCase, ChangesOnlyTheLettersAToZ) {
  // Both fields are std::string, and the row with the zero byte passes its length 3; built from a
  // plain literal it would end after "a". Where char is signed the bytes above 127 are negative,
  // values that toupper does not accept unconverted.
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"tif", "TIF"},
      {"MiXeD 09-_.", "MIXED 09-_."},
      {std::string("a\0b", 3), std::string("A\0B", 3)},
      {"\xe9t\xe9\xff", "\xe9T\xe9\xff"},  // bytes above 127 stay
  };
  for (const auto& c : cases) EXPECT_EQ(ozr::UpperCase(c.in), c.out);
}

}  // namespace
