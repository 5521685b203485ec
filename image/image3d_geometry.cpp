// Geometry edits in place: padding and its removal, cycling slices, flips.
#include <algorithm>
#include <limits>
#include <valarray>

#include "core/basic.h"
#include "core/checked.h"
#include "core/resolution.h"
#include "core/toolbox.h"
#include "core/vector3d.h"
#include "core/voxeltypes.h"
#include "image/image3d.h"

namespace ozr {

namespace {

const size_t kMaxSize = std::numeric_limits<size_t>::max();

// extent + 2 * pad, or false when it does not fit in size_t.
bool GrownExtent(size_t extent, size_t pad, size_t& grown) {
  if (pad > (kMaxSize - extent) / 2) return false;
  grown = extent + 2 * pad;
  return true;
}

// The margin in microns at the given resolution, in single precision.
Vector3d<float> MarginInMicrons(const Vector3d<size_t>& pad,
                                const Resolution& res) {
  Vector3d<float> m(static_cast<float>(pad.x), static_cast<float>(pad.y),
                    static_cast<float>(pad.z));
  m /= res.GetRes();
  return m;
}

}  // namespace

template <class T>
void Image3d<T>::PadImage(Vector3d<size_t> padding, T value) {
  // The new storage must be countable in voxels and in bytes, or the
  // allocation would be smaller than what is written into it.
  Vector3d<size_t> n(0, 0, 0);
  const bool fits = GrownExtent(size.x, padding.x, n.x) &&
                    GrownExtent(size.y, padding.y, n.y) &&
                    GrownExtent(size.z, padding.z, n.z);
  // An extent of 0 leaves nothing to count, whatever the other two are.
  size_t count = 0, bytes = 0;
  const bool countable = n.x == 0 || n.y == 0 || n.z == 0 ||
                         (!MulOverflows(n.x, n.y, count) && !MulOverflows(count, n.z, count) &&
                          !MulOverflows(count, sizeof(T), bytes));
  if (!fits || !countable) throw InternalException("PadImage: Size overflow.");

  std::valarray<T> padded(value, n.x * n.y * n.z);
  if (!IsEmpty()) {
    for (size_t z = 0; z < size.z; ++z) {
      for (size_t y = 0; y < size.y; ++y) {
        const T* from = GetVoxelAddr(0, y, z);
        const size_t to =
            padding.x + (y + padding.y + (z + padding.z) * n.y) * n.x;
        std::copy(from, from + size.x, &padded[to]);
      }
    }
  }
  data.swap(padded);
  offset -= MarginInMicrons(padding, resolution);
  size = n;
}

template <class T>
void Image3d<T>::RemovePadding(Vector3d<size_t> padding) {
  // 2 * pad < extent, written so that it cannot overflow.
  for (int a = 0; a < 3; ++a)
    if (!(padding[a] < size[a] && padding[a] < size[a] - padding[a]))
      throw InternalException("RemovePadding: Invalid size argument.");

  const Vector3d<size_t> n(size.x - 2 * padding.x, size.y - 2 * padding.y,
                           size.z - 2 * padding.z);
  std::valarray<T> cut(n.x * n.y * n.z);
  for (size_t z = 0; z < n.z; ++z) {
    for (size_t y = 0; y < n.y; ++y) {
      const T* from = GetVoxelAddr(padding.x, y + padding.y, z + padding.z);
      std::copy(from, from + n.x, &cut[(y + z * n.y) * n.x]);
    }
  }
  data.swap(cut);
  offset += MarginInMicrons(padding, resolution);
  size = n;
}

template <class T>
void Image3d<T>::CycleSlices(size_t first, size_t last, size_t middle) {
  if (!(first < size.z && last <= size.z && first <= last &&
        first <= middle && middle < last))
    throw InternalException("CycleSlices: Invalid parameters supplied.");
  if (middle == first) return;

  const size_t n = last - first;
  const size_t k = middle - first;
  const size_t slice = size.x * size.y;
  if (slice == 0) return;  // slices without voxels: nothing moves
  std::valarray<T> buffer(slice);
  T* const base = GetVoxelAddr(0, 0, first);
  T* const buf = &buffer[0];
  auto at = [base, slice](size_t p) { return base + p * slice; };

  // New slice p is old slice (p + k) mod n; follow each cycle of that
  // permutation with one slice parked in the buffer.
  size_t placed = 0;
  for (size_t j = 0; placed < n; ++j) {
    std::copy(at(j), at(j) + slice, buf);
    ++placed;
    size_t q = j;
    size_t s = j + k;
    for (;;) {
      std::copy(at(s), at(s) + slice, at(q));
      ++placed;
      size_t t = s + k;
      if (t >= n) t -= n;
      if (t == j) break;
      q = s;
      s = t;
    }
    std::copy(buf, buf + slice, at(s));
  }
}

template <class T>
void Image3d<T>::Flip(bool x, bool y, bool z) {
  if (IsEmpty()) return;
  const size_t slice = size.x * size.y;
  if (x)
    for (size_t i = 0; i < size.z; ++i)
      SwapHoriz<T>(size.x, size.y, GetVoxelAddr(i * slice));
  if (y)
    for (size_t i = 0; i < size.z; ++i)
      SwapVert<T>(size.x, size.y, GetVoxelAddr(i * slice));
  if (z)
    for (size_t i = 0; i < size.z / 2; ++i) {
      T* a = GetVoxelAddr(i * slice);
      std::swap_ranges(a, a + slice, GetVoxelAddr((size.z - 1 - i) * slice));
    }
}

#define OZR_INSTANTIATE_GEOMETRY(T)                                \
  template void Image3d<T>::PadImage(Vector3d<size_t>, T);         \
  template void Image3d<T>::RemovePadding(Vector3d<size_t>);       \
  template void Image3d<T>::CycleSlices(size_t, size_t, size_t);   \
  template void Image3d<T>::Flip(bool, bool, bool);
OZR_FOR_EACH_VOXEL_TYPE(OZR_INSTANTIATE_GEOMETRY)
#undef OZR_INSTANTIATE_GEOMETRY

}  // namespace ozr
