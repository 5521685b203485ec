// Borders: filling the outermost voxels and testing positions against the
// border or the extent of a volume.
#include <algorithm>
#include <cstdint>

#include "core/basic.h"
#include "core/vector3d.h"
#include "core/voxeltypes.h"
#include "image/image3d.h"

namespace ozr {

namespace {

// One axis of OnBorder: an axis of extent 1 has no border.
bool OnAxisBorder(size_t c, size_t e) { return e != 1 && (c == 0 || c == e - 1); }

// One axis of OnWideBorder: only an axis longer than the width counts.
bool OnAxisWideBorder(size_t c, size_t e, size_t w) {
  return w < e && (c < w || (e - w <= c && c < e));
}

// The low 32 bits of an extent read as a signed number.
int32_t Low32(size_t e) {
  return static_cast<int32_t>(static_cast<uint32_t>(e));
}

}  // namespace

template <class T>
void Image3d<T>::SetBorderVoxels(T value) {
  // Without voxels there is no border to write.
  if (IsEmpty()) return;
  const size_t sx = size.x, sy = size.y, sz = size.z;
  // Outline of one slice: its first and last row, then the two ends of
  // every row between them.
  auto outline = [&](size_t z) {
    for (size_t x = 0; x < sx; ++x) {
      SetVoxel(x, 0, z, value);
      SetVoxel(x, sy - 1, z, value);
    }
    for (size_t y = 1; y + 1 < sy; ++y) {
      SetVoxel(0, y, z, value);
      SetVoxel(sx - 1, y, z, value);
    }
  };
  if (sz == 1) {
    outline(0);
    return;
  }
  const size_t slice = sx * sy;
  T* first = GetVoxelAddr(0);
  T* last = GetVoxelAddr((sz - 1) * slice);
  std::fill(first, first + slice, value);
  std::fill(last, last + slice, value);
  for (size_t z = 1; z + 1 < sz; ++z) outline(z);
}

template <class T>
bool Image3d<T>::OnBorder(size_t x, size_t y, size_t z) const {
  return OnAxisBorder(x, size.x) || OnAxisBorder(y, size.y) ||
         OnAxisBorder(z, size.z);
}

template <class T>
bool Image3d<T>::OnBorder(Vector3d<size_t> p) const {
  return OnBorder(p.x, p.y, p.z);
}

template <class T>
bool Image3d<T>::OnBorder(size_t i) const {
  // A volume without width or height has no voxel index to split.
  if (size.x == 0 || size.y == 0) return false;
  return OnBorder(GetX(i), GetY(i), GetZ(i));
}

template <class T>
bool Image3d<T>::OnWideBorder(size_t x, size_t y, size_t z,
                              size_t width) const {
  return OnAxisWideBorder(x, size.x, width) ||
         OnAxisWideBorder(y, size.y, width) ||
         OnAxisWideBorder(z, size.z, width);
}

template <class T>
bool Image3d<T>::OnWideBorder(size_t i, size_t width) const {
  if (size.x == 0 || size.y == 0) return false;
  return OnWideBorder(GetX(i), GetY(i), GetZ(i), width);
}

template <class T>
bool Image3d<T>::Include(int x, int y, int z) const {
  return x >= 0 && y >= 0 && z >= 0 && x < Low32(size.x) &&
         y < Low32(size.y) && z < Low32(size.z);
}

template <class T>
bool Image3d<T>::Include(const Vector3d<int>& p) const {
  return Include(p.x, p.y, p.z);
}

#define OZR_INSTANTIATE_BORDERS(T)                                          \
  template void Image3d<T>::SetBorderVoxels(T);                            \
  template bool Image3d<T>::OnBorder(size_t) const;                        \
  template bool Image3d<T>::OnBorder(Vector3d<size_t>) const;              \
  template bool Image3d<T>::OnBorder(size_t, size_t, size_t) const;        \
  template bool Image3d<T>::OnWideBorder(size_t, size_t) const;            \
  template bool Image3d<T>::OnWideBorder(size_t, size_t, size_t, size_t)   \
      const;                                                               \
  template bool Image3d<T>::Include(int, int, int) const;                  \
  template bool Image3d<T>::Include(const Vector3d<int>&) const;
OZR_FOR_EACH_VOXEL_TYPE(OZR_INSTANTIATE_BORDERS)
#undef OZR_INSTANTIATE_BORDERS

}  // namespace ozr
