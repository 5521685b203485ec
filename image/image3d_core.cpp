// Image3d core: construction, assignment, storage, fills, accessors and
// index arithmetic.
#include <algorithm>

#include "core/checked.h"
#include "core/voxeltypes.h"
#include "image/image3d.h"

namespace ozr {

namespace {

// Keeps the voxels of a volume in one contiguous valarray, x running fastest, then y, then z, with
// the extent held separately in size. MakeRoom sets the extent and reallocates only when the voxel
// count outgrows the storage, so data may hold more elements than GetImageSize reports. begin and
// end span the extent, while assignment and SetAllVoxels work on the whole storage. Index and
// voxel functions do no range checks, so a volume must be sized before its voxels are addressed.
const char* const kSizeOverflow = "Image3d::MakeRoom: Size overflow.";

// Frees the storage at once (valarray::resize would keep it until it
// allocates the new one).
template <class T>
void ReleaseStorage(std::valarray<T>& data) {
  // The temporary takes over the old buffer and frees it at the end of this statement, leaving
  // data with size 0.
  std::valarray<T>().swap(data);
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction, assignment, destruction

template <class T>
Image3d<T>::Image3d(const Vector3d<float>* o, const Resolution* res)
    : offset(0.0f, 0.0f, 0.0f),
      size(0, 0, 0),
      resolution(0.0f, 0.0f, 0.0f),
      data(),
      description() {
  // A null pointer keeps the zeros set above; the volume has no voxels until it is given room or
  // assigned to.
  if (o != nullptr) offset = *o;
  if (res != nullptr) resolution = *res;
}

template <class T>
Image3d<T>::~Image3d() = default;

template <class T>
Image3d<T>& Image3d<T>::operator=(const Image3d& src) {
  if (this == &src) return *this;
  // Storage sizes are compared, not extents: a 2x3x4 volume can be copied over a 4x3x2 one in
  // place, 24 elements each, and pointers into the destination stay valid. Spare elements beyond
  // the extent are copied too.
  if (data.size() == src.data.size()) {
    std::copy(src.begin(), src.begin() + src.data.size(), begin());
  } else {
    // Release before allocating: if the copy cannot be made the volume is
    // left empty rather than describing storage it does not have.
    size = Vector3d<size_t>(0, 0, 0);
    ReleaseStorage(data);
    std::valarray<T> copy(src.data);
    data.swap(copy);
  }
  offset = src.offset;
  size = src.size;
  resolution = src.resolution;
  return *this;
}

// ---------------------------------------------------------------------------
// Storage management

template <class T>
void Image3d<T>::MakeRoom(size_t x, size_t y, size_t z) {
  // With a zero extent the storage is kept as it is; the voxel count becomes 0 although the other
  // two extents are still recorded.
  if (x != 0 && y != 0 && z != 0) {
    // The storage's byte count must fit as well: valarray multiplies by the
    // voxel width without checking.
    size_t n = 0, bytes = 0;
    if (MulOverflows(x, y, n) || MulOverflows(n, z, n) || MulOverflows(n, sizeof(T), bytes))
      throw InternalException(kSizeOverflow);

    // The overflow exception above leaves the volume untouched, whereas a failed allocation below
    // leaves it empty.
    size = Vector3d<size_t>(0, 0, 0);
    // With 100 elements stored, a request for 5x5x2 keeps the buffer and its old values, while
    // 10x10x2 gets 200 fresh elements, all T(). Callers that need a known content must therefore
    // fill the volume themselves.
    if (n > data.size()) {
      ReleaseStorage(data);
      std::valarray<T> grown(T(), n);
      data.swap(grown);
    }
  }
  size = Vector3d<size_t>(x, y, z);
}

template <class T>
void Image3d<T>::MakeRoom(const Vector3d<size_t>& s) {
  MakeRoom(s.x, s.y, s.z);
}

template <class T>
void Image3d<T>::DisposeData() {
  size = Vector3d<size_t>(0, 0, 0);
  if (data.size() != 0) ReleaseStorage(data);
}

// ---------------------------------------------------------------------------
// Whole-image fills and iteration

template <class T>
void Image3d<T>::Clear() {
  // Stops at the extent, so spare elements keep their values.
  std::fill(begin(), end(), T());
}

template <class T>
void Image3d<T>::SetAllVoxels(T value) {
  // Assigning a scalar to a valarray fills its whole storage, spare elements included, and leaves
  // its size alone.
  data = value;
}

// Empty storage has no element 0 to take the address of.
template <class T>
T* Image3d<T>::begin() {
  return data.size() != 0 ? &data[0] : nullptr;
}

template <class T>
const T* Image3d<T>::begin() const {
  return data.size() != 0 ? &data[0] : nullptr;
}

template <class T>
T* Image3d<T>::end() {
  // Follows the extent rather than data.size(); for empty storage this is null plus 0, an empty
  // range.
  return begin() + GetImageSize();
}

template <class T>
const T* Image3d<T>::end() const {
  return begin() + GetImageSize();
}

template <class T>
std::valarray<T>& Image3d<T>::GetVoxelData() {
  // The array can be longer than GetImageSize, so loops over voxels should take their bound from
  // the extent.
  return data;
}

template <class T>
const std::valarray<T>& Image3d<T>::GetVoxelData() const {
  return data;
}

// ---------------------------------------------------------------------------
// Extents, geometry and description

template <class T>
bool Image3d<T>::IsEmpty() const {
  return GetImageSize() == 0;
}

template <class T>
size_t Image3d<T>::GetImageSize() const {
  // The product needs no overflow check here because MakeRoom has already refused extents for
  // which it would wrap.
  return size.x * size.y * size.z;
}

template <class T>
size_t Image3d<T>::GetSliceSize() const {
  return size.x * size.y;
}

template <class T>
size_t Image3d<T>::GetWidth() const {
  return size.x;
}

template <class T>
size_t Image3d<T>::GetSizeX() const {
  return size.x;
}

template <class T>
size_t Image3d<T>::GetHeight() const {
  return size.y;
}

template <class T>
size_t Image3d<T>::GetSizeY() const {
  return size.y;
}

template <class T>
size_t Image3d<T>::GetNumSlices() const {
  return size.z;
}

template <class T>
size_t Image3d<T>::GetSizeZ() const {
  return size.z;
}

template <class T>
const Vector3d<size_t>& Image3d<T>::GetSize() const {
  return size;
}

template <class T>
const Vector3d<float>& Image3d<T>::GetOffset() const {
  return offset;
}

template <class T>
void Image3d<T>::SetOffset(const Vector3d<float>& o) {
  offset = o;
}

template <class T>
const Resolution& Image3d<T>::GetResolution() const {
  return resolution;
}

template <class T>
void Image3d<T>::SetResolution(const Resolution& r) {
  resolution = r;
}

template <class T>
const DescriptionMap& Image3d<T>::GetDescription() const {
  return description;
}

// ---------------------------------------------------------------------------
// Index arithmetic

template <class T>
size_t Image3d<T>::GetX(size_t i) const {
  // Needs a non-zero width. In a 4x3x2 volume index 17 gives x = 17 % 4 = 1, y = 4 % 3 = 1 and z =
  // 4 / 3 = 1.
  return i % size.x;
}

template <class T>
size_t Image3d<T>::GetY(size_t i) const {
  return (i / size.x) % size.y;
}

template <class T>
size_t Image3d<T>::GetZ(size_t i) const {
  // Not reduced by the depth: in the same 4x3x2 volume index 24 gives z = 2, one past the last
  // slice.
  return (i / size.x) / size.y;
}

template <class T>
Vector3d<size_t> Image3d<T>::GetPos(size_t i) const {
  return Vector3d<size_t>(GetX(i), GetY(i), GetZ(i));
}

template <class T>
size_t Image3d<T>::GetIndex(size_t x, size_t y, size_t z) const {
  // Inverse of GetPos for positions inside the extent. An x equal to the width silently lands on
  // the first voxel of the next row.
  return x + (y + z * size.y) * size.x;
}

template <class T>
size_t Image3d<T>::GetIndex(Vector3d<size_t> p) const {
  return p.x + (p.y + p.z * size.y) * size.x;
}

// ---------------------------------------------------------------------------
// Voxel access

template <class T>
T Image3d<T>::GetVoxel(size_t x, size_t y, size_t z) const {
  return data[GetIndex(x, y, z)];
}

template <class T>
T Image3d<T>::GetVoxel(const Vector3d<size_t>& p) const {
  return data[GetIndex(p)];
}

template <class T>
T Image3d<T>::GetVoxel(size_t i) const {
  return data[i];
}

template <class T>
T* Image3d<T>::GetVoxelAddr(size_t x, size_t y, size_t z) {
  // The pointer is valid until the storage is replaced, as when MakeRoom has to grow it or
  // DisposeData frees it.
  return begin() + GetIndex(x, y, z);
}

template <class T>
const T* Image3d<T>::GetVoxelAddr(size_t x, size_t y, size_t z) const {
  return begin() + GetIndex(x, y, z);
}

template <class T>
T* Image3d<T>::GetVoxelAddr(size_t i) {
  return begin() + i;
}

template <class T>
const T* Image3d<T>::GetVoxelAddr(size_t i) const {
  return begin() + i;
}

template <class T>
T* Image3d<T>::GetFirstVoxelAddr() {
  return begin();
}

template <class T>
const T* Image3d<T>::GetFirstVoxelAddr() const {
  return begin();
}

template <class T>
void Image3d<T>::SetVoxel(size_t i, T v) {
  data[i] = v;
}

template <class T>
void Image3d<T>::SetVoxel(size_t x, size_t y, size_t z, T v) {
  data[GetIndex(x, y, z)] = v;
}

template <class T>
void Image3d<T>::SetVoxel(const Vector3d<size_t>& p, T v) {
  data[GetIndex(p)] = v;
}

// ---------------------------------------------------------------------------
// Vector fields

template <class T>
VectField3d<T>::VectField3d(const Vector3d<float>* o, const Resolution* res)
    : Image3d<Vector3d<T>>(o, res) {}

template <class T>
VectField3d<T>::~VectField3d() = default;

// ---------------------------------------------------------------------------
// Free index functions

size_t GetIndex(size_t x, size_t y, size_t z, const Vector3d<size_t>& size) {
  return x + (y + z * size.y) * size.x;
}

size_t GetIndex(const Vector3d<size_t>& pos, const Vector3d<size_t>& size) {
  return pos.x + (pos.y + pos.z * size.y) * size.x;
}

// The member definitions live in a source file, so each voxel type must be instantiated explicitly
// for other translation units to link against it.
#define OZR_INSTANTIATE(T) template class Image3d<T>;
OZR_FOR_EACH_VOXEL_TYPE(OZR_INSTANTIATE)
#undef OZR_INSTANTIATE

template class VectField3d<float>;
template class VectField3d<double>;

}  // namespace ozr
