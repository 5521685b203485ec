// Strips encoded and decoded by several workers: the same file, byte for
// byte, and the same voxels as with one.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/voxeltypes.h"
#include "io/imgTIFF.h"
#include "tests/support/tempdir.h"
#include "tests/support/tiff_fixtures.h"

namespace {

using ozr_test::ReadFileBytes;
using ozr_test::TempDir;

class ThreadsSetting {
 public:
  explicit ThreadsSetting(const char* value) { setenv("VIZOZA_THREADS", value, 1); }
  ~ThreadsSetting() { unsetenv("VIZOZA_THREADS"); }
};

struct Case {
  ozr::ImgVoxelType type;
  size_t bytes_per_voxel;  // 0 for BINARY (bool in memory)
  ozr::Vector3d<size_t> size;
  bool compression;
};

std::string Name(const Case& c) {
  std::ostringstream s;
  s << ozr::VoxelTypeToString(c.type) << "_" << c.size.x << "x" << c.size.y << "x" << c.size.z
    << (c.compression ? "_compressed" : "_plain");
  return s.str();
}

// Voxels that compress somewhat, with runs and noise, the same every time.
std::vector<unsigned char> Voxels(const Case& c) {
  const size_t n = c.size.x * c.size.y * c.size.z;
  std::vector<unsigned char> v(c.bytes_per_voxel ? n * c.bytes_per_voxel : n);
  uint32_t state = 12345;
  for (size_t i = 0; i < v.size(); ++i) {
    state = state * 1103515245u + 12345u;
    const unsigned char noise = static_cast<unsigned char>(state >> 24);
    v[i] = (i / 97) % 3 == 0 ? noise : static_cast<unsigned char>(i / 13);
  }
  if (c.type == ozr::BINARY)
    for (unsigned char& b : v) b = (b >> 3) & 1;
  if (c.type == ozr::FLOAT)  // finite floats only
    for (size_t i = 3; i < v.size(); i += 4) v[i] &= 0x3f;
  return v;
}

// The voxel types of the cases.
template <class T>
constexpr bool kCaseType = ozr::kIsOneOf<T, bool, unsigned char, unsigned short, ozr::RGB_generic<unsigned char>,
                                         ozr::RGB_generic<unsigned short>, float>;

void Save(const std::string& path, const Case& c, const std::vector<unsigned char>& v) {
  ozr::TIFFWriter w(path.c_str());
  w.SetDim(c.size);
  w.SetVoxelType(c.type);
  w.SetCompression(c.compression);
  w.SetResolution(ozr::Vector3d<float>(2, 2, 0.5f));
  w.SaveImageInfo();
  const void* p = v.data();
  const bool saved = ozr::VisitVoxelType(c.type, [&](auto tag) {
    using T = typename decltype(tag)::type;
    if constexpr (kCaseType<T>) {
      w.SaveImageData(static_cast<const T*>(p));
      return true;
    } else {
      return false;
    }
  });
  if (!saved) FAIL() << "no such case";
}

std::vector<unsigned char> Load(const std::string& path, const Case& c) {
  ozr::TIFFReader r(path.c_str(), nullptr);
  r.LoadImageInfo();
  EXPECT_EQ(r.GetDim(), c.size);
  const size_t n = c.size.x * c.size.y * c.size.z;
  std::vector<unsigned char> v((c.bytes_per_voxel ? n * c.bytes_per_voxel : n) + 1, 0xA5);
  void* p = v.data();
  const bool loaded = ozr::VisitVoxelType(c.type, [&](auto tag) {
    using T = typename decltype(tag)::type;
    if constexpr (kCaseType<T>) {
      r.LoadImageData(static_cast<T*>(p));
      return true;
    } else {
      return false;
    }
  });
  if (!loaded) ADD_FAILURE() << "no such case";
  EXPECT_EQ(v.back(), 0xA5);  // nothing past the end
  v.pop_back();
  return v;
}

class TiffParallel : public ::testing::TestWithParam<Case> {};

// One worker takes today's single-thread path, row by row; several encode
// strips apart and append them. The files must not differ in one byte, and
// read back (by one worker or several) as the voxels saved.
TEST_P(TiffParallel, SameBytesAndVoxelsForEveryWorkerCount) {
  const Case& c = GetParam();
  TempDir dir;
  const std::vector<unsigned char> voxels = Voxels(c);
  const char* counts[] = {"1", "2", "3", "16"};
  std::string first;
  for (const char* n : counts) {
    ThreadsSetting threads(n);
    const std::string path = dir.file(std::string("w") + n + ".tif");
    Save(path, c, voxels);
    const std::string bytes = ReadFileBytes(path);
    if (first.empty())
      first = bytes;
    else
      EXPECT_TRUE(bytes == first) << n << " workers wrote other bytes";
  }
  {
    ozr_test::TiffFile f(dir.file("w1.tif"), "r");
    EXPECT_EQ(TIFFNumberOfDirectories(f), c.size.z);
  }
  for (const char* n : counts) {
    ThreadsSetting threads(n);
    EXPECT_TRUE(Load(dir.file("w1.tif"), c) == voxels) << n << " workers read other voxels";
  }
}

std::vector<Case> Cases() {
  struct Type {
    ozr::ImgVoxelType type;
    size_t bytes;
  } types[] = {{ozr::GRAY8, 1}, {ozr::GRAY16, 2}, {ozr::RGB, 3}, {ozr::RGB16, 6}, {ozr::FLOAT, 4}, {ozr::BINARY, 0}};
  // One strip; several strips with a short last one over a few pages; and
  // pages of more strips than one worker takes at a time.
  const ozr::Vector3d<size_t> sizes[] = {{5, 3, 1}, {301, 203, 3}, {1500, 1100, 2}};
  std::vector<Case> cases;
  for (const Type& t : types)
    for (const auto& s : sizes)
      for (const bool compression : {true, false}) cases.push_back({t.type, t.bytes, s, compression});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, TiffParallel, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& i) { return Name(i.param); });

}  // namespace
