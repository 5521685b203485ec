// Helpers shared by the volume editing tests: distinct voxel values per
// type, volumes whose every voxel tells where it came from, and the voxel
// types the typed tests run over (an integer, a colour, a complex number).
#ifndef OZR_TESTS_IMAGE_EDITING_TEST_UTIL_H
#define OZR_TESTS_IMAGE_EDITING_TEST_UTIL_H

#include <gtest/gtest.h>

#include <complex>
#include <cstddef>
#include <string>

#include "core/basic.h"
#include "core/vector3d.h"
#include "image/image3d.h"
#include "tests/support/exceptions.h"

namespace ozr_test {

using EditingVoxelTypes =
    ::testing::Types<int, ozr::RGB_generic<unsigned char>, std::complex<float>>;

// A value that differs for every k that the tests use (k below 2^16) and
// never equals T() for k != 0.
template <class T>
struct VoxelValue;
template <>
struct VoxelValue<int> {
  static int Make(int k) { return k; }
};
template <>
struct VoxelValue<unsigned char> {
  static unsigned char Make(int k) { return static_cast<unsigned char>(k); }
};
template <>
struct VoxelValue<ozr::RGB_generic<unsigned char>> {
  static ozr::RGB_generic<unsigned char> Make(int k) {
    return ozr::RGB_generic<unsigned char>(static_cast<unsigned char>(k),
                                           static_cast<unsigned char>(k >> 8),
                                           static_cast<unsigned char>(k * 3));
  }
};
template <>
struct VoxelValue<std::complex<float>> {
  static std::complex<float> Make(int k) {
    return std::complex<float>(static_cast<float>(k), -0.5f * k);
  }
};

template <class T>
T V(int k) {
  return VoxelValue<T>::Make(k);
}

// A volume of the given size whose voxel at index i holds V<T>(i + first).
template <class T>
void MakeIndexed(ozr::Image3d<T>& im, size_t x, size_t y, size_t z,
                 int first = 1) {
  im.MakeRoom(x, y, z);
  for (size_t i = 0; i < x * y * z; ++i)
    im.SetVoxel(i, V<T>(static_cast<int>(i) + first));
}

// A volume whose description a test can set directly, without the file
// layer's SetDescription.
template <class T>
class Described : public ozr::Image3d<T> {
 public:
  void Describe(const ozr::DescriptionMap& d) { this->description = d; }
};

}  // namespace ozr_test

// Runs stmt and checks that it throws ExcType with exactly the message msg.
#define EXPECT_THROW_MSG(stmt, ExcType, msg) \
  EXPECT_EQ(ozr_test::ThrownMessage<ExcType>([&] { stmt; }), std::string(msg)) << #stmt

#endif
