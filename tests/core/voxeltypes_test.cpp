// The voxel-type list: codes, the dispatcher from a code to its C++ type and
// the labels the volume's type check shows.
#include <gtest/gtest.h>

#include <complex>
#include <set>
#include <string>
#include <type_traits>
#include <typeindex>
#include <typeinfo>

#include "core/voxeltypes.h"

namespace {

using ozr::ImgVoxelType;

// A row with has_type false carries size 0, the value the test's size variable keeps when the
// visitor is not called.
struct CodeCase {
  int code;
  bool has_type;     // VisitVoxelType calls the visitor
  size_t size;       // sizeof the type it calls it with
  // A type does not imply a name: codes 11 and 12 reach a type, yet their label is the plain
  // decimal number.
  const char* label;
};

// Holds both ends of the int range and the untyped codes 0, 4 and 13 beside the typed ones. The
// lowest int is written as a subtraction because 2147483648 does not fit an int.
const CodeCase kCodes[] = {
    {-1, false, 0, "-1"},
    {0, false, 0, "0"},
    {1, true, sizeof(bool), "Binary"},
    {2, true, sizeof(unsigned char), "GRAY8"},
    {3, true, sizeof(unsigned short), "GRAY16"},
    {4, false, 0, "4"},
    {5, true, sizeof(ozr::RGB_generic<unsigned char>), "RGB8"},
    {6, true, sizeof(ozr::RGB_generic<unsigned short>), "RGB16"},
    {7, true, sizeof(float), "Float"},
    {8, true, sizeof(double), "Double"},
    {9, true, sizeof(std::complex<float>), "Complex<float>"},
    {10, true, sizeof(std::complex<double>), "Complex<double>"},
    {11, true, sizeof(ozr::Vector3d<float>), "11"},
    {12, true, sizeof(ozr::Vector3d<double>), "12"},
    {13, false, 0, "13"},
    {-2147483647 - 1, false, 0, "-2147483648"},
    {2147483647, false, 0, "2147483647"},
};

TEST(VoxelTypeDispatch, EachCodeReachesTheTypeWhoseCodeItIs) {
  for (const CodeCase& c : kCodes) {
    SCOPED_TRACE(c.code);
    const ImgVoxelType code = static_cast<ImgVoxelType>(c.code);
    // These start values are what an untyped code must leave behind: no call, size 0 and UNKNOWN.
    int calls = 0;
    size_t size = 0;
    ImgVoxelType back = ozr::UNKNOWN;
    // Only the tag's type is used, not its value. The true returned by the visitor has to come
    // back as the result, while an untyped code gives false.
    const bool called = ozr::VisitVoxelType(code, [&](auto tag) {
      using T = typename decltype(tag)::type;
      ++calls;
      size = sizeof(T);
      back = ozr::VoxelCodeOf<T>::value;
      return true;
    });
    EXPECT_EQ(called, c.has_type);
    EXPECT_EQ(calls, c.has_type ? 1 : 0);
    EXPECT_EQ(size, c.size);
    // Size alone can't tell the types apart, since double and std::complex<float> usually both
    // take 8 bytes. Going from the type back to its code settles which one was reached.
    EXPECT_EQ(back, c.has_type ? code : ozr::UNKNOWN);
  }
}

TEST(VoxelTypeDispatch, AVoidVisitorIsCalledOnlyForATypedCode) {
  int calls = 0;
  ozr::VisitVoxelType(ozr::UNKNOWN, [&](auto) { ++calls; });
  ozr::VisitVoxelType(static_cast<ImgVoxelType>(4), [&](auto) { ++calls; });
  EXPECT_EQ(calls, 0);
  ozr::VisitVoxelType(ozr::GRAY16, [&](auto tag) {
    // The extra parentheses keep the comma between the template arguments from splitting the
    // macro's argument.
    EXPECT_TRUE((std::is_same_v<typename decltype(tag)::type, unsigned short>));
    ++calls;
  });
  EXPECT_EQ(calls, 1);
}

TEST(VoxelTypeDispatch, TheTypesWithoutACodeAreUnknown) {
  EXPECT_EQ(ozr::VoxelCodeOf<int>::value, ozr::UNKNOWN);
  EXPECT_EQ(ozr::VoxelCodeOf<unsigned long>::value, ozr::UNKNOWN);
}

TEST(VoxelTypeLabels, NamedCodesHaveTheirLabelAndTheOthersTheirNumber) {
  for (const CodeCase& c : kCodes) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(ozr::VoxelTypeLabel(static_cast<ImgVoxelType>(c.code)), c.label);
  }
}

// The list holds each type once: the common five and the other eight make
// the thirteen, with no type in both.
TEST(VoxelTypeList, ThirteenDistinctTypesInTwoGroups) {
  // std::type_info can't be copied into a set, std::type_index can. A type inserted twice counts
  // once, so the sizes below are numbers of distinct types.
  std::set<std::type_index> all, common, other;
// The semicolon belongs to the macro because the list is expanded without separators of its own.
#define OZR_ADD_ALL(T) all.insert(typeid(T));
#define OZR_ADD_COMMON(T) common.insert(typeid(T));
#define OZR_ADD_OTHER(T) other.insert(typeid(T));
  OZR_FOR_EACH_VOXEL_TYPE(OZR_ADD_ALL)
  OZR_FOR_EACH_COMMON_VOXEL_TYPE(OZR_ADD_COMMON)
  OZR_FOR_EACH_OTHER_VOXEL_TYPE(OZR_ADD_OTHER)
#undef OZR_ADD_ALL
#undef OZR_ADD_COMMON
#undef OZR_ADD_OTHER
  EXPECT_EQ(all.size(), 13u);
  EXPECT_EQ(common.size(), 5u);
  EXPECT_EQ(other.size(), 8u);
  for (const std::type_index& t : common) EXPECT_EQ(other.count(t), 0u);
}

}  // namespace
