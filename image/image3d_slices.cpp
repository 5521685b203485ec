// Slices: one-slice copies of the axis-aligned planes of a volume, writing
// them back, and changing the number of slices.
#include <algorithm>

#include "core/basic.h"
#include "core/resolution.h"
#include "core/vector3d.h"
#include "core/voxeltypes.h"
#include "image/image3d.h"

namespace ozr {

// The plane x = i becomes a one-slice image whose x axis is the volume's y and whose y axis is the
// volume's z. The bounds check comes before any write, so a bad index leaves the slice as it was.
template <class T>
void Image3d<T>::GetSliceX(Image3d& slice, size_t i) const {
  if (i >= size.x)
    throw InternalException(
        "GetSliceX(): Selected slice position is out of bounds!");
  if (&slice == this) {
    // The output is resized while the plane is read: read from a copy.
    const Image3d copy(*this);
    // Here the output is no longer the volume being read, so the nested call takes the ordinary
    // path and the recursion is one level deep.
    copy.GetSliceX(slice, i);
    return;
  }
  const Vector3d<float> r = resolution.GetRes();
  // Resolution follows the same axis change: in-plane y and z first, the axis cut through last.
  slice.resolution = Resolution(r.y, r.z, r.x);
  slice.offset = Vector3d<float>(offset.y, offset.z,
                                 offset.x + static_cast<float>(i));
  slice.MakeRoom(size.y, size.z, 1);
  const size_t n = size.y * size.z;
  // The slice has already been given its size and position, so a volume with no rows or no slices
  // still yields a consistent empty result.
  if (n == 0) return;
  const T* from = GetVoxelAddr(i);
  T* to = slice.GetFirstVoxelAddr();
  // Neighbours in an X-plane lie size.x voxels apart, and k = y + z * size.y. In a 4 x 3 x 2
  // volume with i = 1, k = 4 is y = 1, z = 1 and reads voxel 1 + 4 * 4 = 17.
  for (size_t k = 0; k < n; ++k) to[k] = from[k * size.x];
}

// Volume x stays x and volume z becomes the slice's y, so the plane is copied one x row per z.
template <class T>
void Image3d<T>::GetSliceY(Image3d& slice, size_t i) const {
  if (i >= size.y)
    throw InternalException(
        "GetSliceY(): Selected slice position is out of bounds!");
  if (&slice == this) {
    const Image3d copy(*this);
    copy.GetSliceY(slice, i);
    return;
  }
  const Vector3d<float> r = resolution.GetRes();
  slice.resolution = Resolution(r.x, r.z, r.y);
  slice.offset = Vector3d<float>(offset.x, offset.z,
                                 offset.y + static_cast<float>(i));
  slice.MakeRoom(size.x, size.z, 1);
  if (size.x == 0) return;
  for (size_t z = 0; z < size.z; ++z) {
    const T* from = GetVoxelAddr(0, i, z);
    std::copy(from, from + size.x, slice.GetVoxelAddr(0, z, 0));
  }
}

// A Z-plane is contiguous in storage and keeps its axis order, so the resolution carries over
// unchanged and one block copy is enough.
template <class T>
void Image3d<T>::GetSliceZ(Image3d& slice, size_t i) const {
  if (i >= size.z)
    throw InternalException(
        "GetSliceZ(): Selected slice position is out of bounds!");
  if (&slice == this) {
    const Image3d copy(*this);
    copy.GetSliceZ(slice, i);
    return;
  }
  slice.resolution = resolution;
  slice.offset = Vector3d<float>(offset.x, offset.y,
                                 offset.z + static_cast<float>(i));
  slice.MakeRoom(size.x, size.y, 1);
  const size_t n = size.x * size.y;
  if (n == 0) return;
  const T* from = GetVoxelAddr(0, 0, i);
  std::copy(from, from + n, slice.GetFirstVoxelAddr());
}

// Inverse of the GetSliceX layout: slice x runs along the volume's y, slice y along its z. Only
// voxels are written; the slice's resolution and offset are ignored.
template <class T>
void Image3d<T>::SetSliceX(const Image3d& slice, size_t i) {
  if (slice.size.z != 1 || slice.size.x != size.y || slice.size.y != size.z)
    throw InternalException("SetSizeX(): Incompatible image size!");
  if (i >= size.x)
    throw InternalException("SetSliceX(): Selected position is out of bounds!");
  // A volume that is its own X-plane is 1 x 1 x 1: nothing would change.
  if (&slice == this) return;
  const size_t n = size.y * size.z;
  if (n == 0) return;
  const T* from = slice.GetFirstVoxelAddr();
  T* to = GetVoxelAddr(i);
  for (size_t k = 0; k < n; ++k) to[k * size.x] = from[k];
}

template <class T>
void Image3d<T>::SetSliceY(const Image3d& slice, size_t i) {
  if (slice.size.z != 1 || slice.size.x != size.x || slice.size.y != size.z)
    throw InternalException("SetSizeY(): Incompatible image size!");
  if (i >= size.y)
    throw InternalException("SetSliceY(): Selected position is out of bounds!");
  // Its own Y-plane is a single row written onto itself.
  if (&slice == this) return;
  if (size.x == 0) return;
  // Row z of the slice lands in row i of volume slice z, the reverse of the copy in GetSliceY.
  for (size_t z = 0; z < size.z; ++z) {
    const T* from = slice.GetVoxelAddr(0, z, 0);
    std::copy(from, from + size.x, GetVoxelAddr(0, i, z));
  }
}

template <class T>
void Image3d<T>::SetSliceZ(const Image3d& slice, size_t i) {
  if (slice.size.z != 1 || slice.size.x != size.x || slice.size.y != size.y)
    throw InternalException("SetSizeZ(): Incompatible image size!");
  if (i >= size.z)
    throw InternalException("SetSliceZ(): Selected position is out of bounds!");
  // Its own Z-plane is its only slice written onto itself.
  if (&slice == this) return;
  const size_t n = size.x * size.y;
  if (n == 0) return;
  const T* from = slice.GetFirstVoxelAddr();
  std::copy(from, from + n, GetVoxelAddr(0, 0, i));
}

// Keeps the leading slices in place and reallocates only when the storage is too small. With 60
// stored voxels and 4 x 3 slices the capacity is 5: up to 5 only size.z changes, while 6 takes new
// storage.
template <class T>
void Image3d<T>::ChangeNumberOfSlices(size_t n) {
  if (n == size.z) return;
  if (n == 0) {
    DisposeData();
    return;
  }
  // Zero extents must be refused before the capacity divisions below.
  if (size.x == 0 || size.y == 0)
    throw InternalException(
        "SetSliceCount(): The lateral (X and Y) dimensions have to be set.");
  // Slices the storage can hold; dividing twice cannot overflow the way
  // sx * sy can, and gives the same quotient when it does not.
  const size_t capacity = data.size() / size.x / size.y;
  if (n > capacity) {
    // The old voxels wait in a copy while MakeRoom resizes, then return to the front. As z varies
    // slowest, each keeps its coordinates. Added slices are not filled here.
    const Image3d copy(*this);
    MakeRoom(size.x, size.y, n);
    const size_t old = copy.GetImageSize();
    if (old != 0) std::copy(copy.begin(), copy.begin() + old, begin());
  } else {
    // Dropped slices stay in storage, so growing again exposes their old values, and whole-storage
    // statistics such as GetKPercentileValue still count them.
    size.z = n;
  }
}

#define OZR_INSTANTIATE_SLICES(T)                                        \
  template void Image3d<T>::GetSliceX(Image3d<T>&, size_t) const;        \
  template void Image3d<T>::GetSliceY(Image3d<T>&, size_t) const;        \
  template void Image3d<T>::GetSliceZ(Image3d<T>&, size_t) const;        \
  template void Image3d<T>::SetSliceX(const Image3d<T>&, size_t);        \
  template void Image3d<T>::SetSliceY(const Image3d<T>&, size_t);        \
  template void Image3d<T>::SetSliceZ(const Image3d<T>&, size_t);        \
  template void Image3d<T>::ChangeNumberOfSlices(size_t);
// The member templates are defined in a source file, so other sources can link only against the
// voxel types instantiated here.
OZR_FOR_EACH_VOXEL_TYPE(OZR_INSTANTIATE_SLICES)
#undef OZR_INSTANTIATE_SLICES

}  // namespace ozr
