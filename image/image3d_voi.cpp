// Volumes of interest: cutting boxes out of volumes, the copy constructors,
// and boxes as strided index sets.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <valarray>

#include "core/basic.h"
#include "core/resolution.h"
#include "core/vector3d.h"
#include "core/voxeltypes.h"
#include "image/image3d.h"

namespace ozr {

namespace {

const char* const kNotInside = "CopyFromVOI: VOI is not inside source image.";
const char* const kFromItself =
    "Image3d: a volume cannot be constructed from itself.";

// The part [begin, end) of one source axis of extent e that the box [o, o+s)
// covers, in exact arithmetic so that no extent or box end can wrap.
// False when they do not overlap.
bool ClipAxis(int o, size_t s, size_t e, size_t& begin, size_t& end) {
  if (o >= 0) {
    const size_t uo = static_cast<size_t>(o);
    if (uo >= e || s == 0) return false;
    begin = uo;
    end = (s > e - uo) ? e : uo + s;
    return true;
  }
  const size_t before = static_cast<size_t>(-static_cast<int64_t>(o));
  if (s <= before || e == 0) return false;
  begin = 0;
  end = std::min(s - before, e);
  return true;
}

// Truncation toward zero to int, saturating instead of overflowing (a float
// outside the int range has no defined conversion); NaN gives 0.
int TruncToInt(float v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483648.0f) return std::numeric_limits<int>::max();
  if (v <= -2147483648.0f) return std::numeric_limits<int>::min();
  return static_cast<int>(v);
}

Vector3d<float> ToFloat(const Vector3d<size_t>& v) {
  return Vector3d<float>(static_cast<float>(v.x), static_cast<float>(v.y),
                         static_cast<float>(v.z));
}

}  // namespace

template <class T>
void Image3d<T>::CopyFromVOI(const Image3d& src,
                             const VOI<T_pair<int, unsigned long>>& voi,
                             bool padding, T padding_value) {
  if (&src == this) {
    // Reading and resizing the same storage would overlap: work from a copy.
    const Image3d copy(*this);
    CopyFromVOI(copy, voi, padding, padding_value);
    return;
  }
  if (!padding) {
    // Only the end is tested; a negative end wraps to a huge value and fails.
    for (int a = 0; a < 3; ++a) {
      const uint64_t end =
          static_cast<uint64_t>(static_cast<int64_t>(voi.offset[a])) +
          static_cast<uint64_t>(voi.size[a]);
      if (end > src.size[a]) throw InternalException(kNotInside);
    }
    MakeRoom(voi.size);
  } else {
    MakeRoom(voi.size);
    std::fill(begin(), end(), padding_value);
  }
  resolution = src.resolution;
  Vector3d<float> shift(static_cast<float>(voi.offset.x),
                        static_cast<float>(voi.offset.y),
                        static_cast<float>(voi.offset.z));
  shift /= resolution.GetRes();
  offset = src.offset;
  offset += shift;

  size_t b[3], e[3];
  for (int a = 0; a < 3; ++a)
    if (!ClipAxis(voi.offset[a], voi.size[a], src.size[a], b[a], e[a])) return;
  // Destination coordinate = source coordinate - box offset; the clipped
  // begin is never below the offset, so the difference is non-negative.
  size_t d[3];
  for (int a = 0; a < 3; ++a)
    d[a] = static_cast<size_t>(static_cast<int64_t>(b[a]) -
                               static_cast<int64_t>(voi.offset[a]));
  const size_t run = e[0] - b[0];
  for (size_t z = b[2]; z < e[2]; ++z) {
    for (size_t y = b[1]; y < e[1]; ++y) {
      const T* from = src.GetVoxelAddr(b[0], y, z);
      T* to = GetVoxelAddr(d[0], d[1] + (y - b[1]), d[2] + (z - b[2]));
      std::copy(from, from + run, to);
    }
  }
}

template <class T>
VOI<T_pair<float, float>> Image3d<T>::GetVOI() const {
  Vector3d<float> extent = ToFloat(size);
  extent /= resolution.GetRes();
  return VOI<T_pair<float, float>>(offset, extent);
}

template <class T>
Image3d<T>::Image3d(const Image3d& src,
                    const VOI<T_pair<int, unsigned long>>* voi)
    : offset(0.0f, 0.0f, 0.0f),
      size(0, 0, 0),
      resolution(0.0f, 0.0f, 0.0f) {
  // Members release themselves if a step below throws.
  if (&src == this) throw InternalException(kFromItself);
  if (voi != nullptr)
    CopyFromVOI(src, *voi, false, T());
  else
    *this = src;
}

template <class T>
Image3d<T>::Image3d(const Image3d& src, const VOI<T_pair<float, float>>& voi)
    : offset(0.0f, 0.0f, 0.0f),
      size(0, 0, 0),
      resolution(0.0f, 0.0f, 0.0f) {
  if (&src == this) throw InternalException(kFromItself);
  const Vector3d<float> res = src.resolution.GetRes();
  Vector3d<float> extent = ToFloat(src.size);
  extent /= res;
  const VOI<T_pair<float, float>> whole(src.offset, extent);

  VOI<T_pair<float, float>> clipped(voi);
  clipped *= whole;

  Vector3d<float> first = clipped.offset;
  first -= src.offset;
  first *= res;
  Vector3d<float> count = clipped.size;
  count *= res;

  const VOI<T_pair<int, unsigned long>> box(
      TruncToInt(first.x), TruncToInt(first.y), TruncToInt(first.z),
      static_cast<unsigned long>(static_cast<long>(TruncToInt(count.x))),
      static_cast<unsigned long>(static_cast<long>(TruncToInt(count.y))),
      static_cast<unsigned long>(static_cast<long>(TruncToInt(count.z))));
  if (box.size.x != 0 && box.size.y != 0 && box.size.z != 0)
    CopyFromVOI(src, box, false, T());
}

template <class T>
VectField3d<T>::VectField3d(const VectField3d& src,
                            const VOI<T_pair<int, unsigned long>>* voi)
    : Image3d<Vector3d<T>>(src, voi) {}

template <class T>
VectField3d<T>::VectField3d(const VectField3d& src,
                            const VOI<T_pair<float, float>>& voi)
    : Image3d<Vector3d<T>>(src, voi) {}

std::gslice VOItoGslice(const VOI<T_pair<unsigned long, unsigned long>>& voi,
                        const Vector3d<unsigned long>& size) {
  const Vector3d<unsigned long>& o = voi.offset;
  const Vector3d<unsigned long>& s = voi.size;
  const size_t dx = size.x, dy = size.y;
  const size_t start = o.x + dx * (o.y + dy * o.z);

  size_t len[3], str[3];
  size_t n = 0;
  if (o.x == 0 && s.x == dx) {
    if (o.y == 0 && s.y == dy) {
      // Whole slices: one contiguous run.
      const size_t l[1] = {s.z * dx * dy}, st[1] = {1};
      return std::gslice(start, std::valarray<size_t>(l, 1),
                         std::valarray<size_t>(st, 1));
    }
    // Whole rows: x and y form one run.
    len[n] = s.x * s.y;
    str[n++] = 1;
  } else {
    len[n] = s.x;
    str[n++] = 1;
    len[n] = s.y;
    str[n++] = dx;
  }
  len[n] = s.z;
  str[n++] = dx * dy;

  // Dimensions of length 1 select nothing extra; keep one if all are.
  size_t keptLen[3], keptStr[3];
  size_t m = 0;
  for (size_t i = 0; i < n; ++i) {
    if (len[i] == 1) continue;
    keptLen[m] = len[i];
    keptStr[m++] = str[i];
  }
  if (m == 0) {
    keptLen[0] = len[0];
    keptStr[0] = str[0];
    m = 1;
  }
  return std::gslice(start, std::valarray<size_t>(keptLen, m),
                     std::valarray<size_t>(keptStr, m));
}

#define OZR_INSTANTIATE_VOI(T)                                              \
  template void Image3d<T>::CopyFromVOI(                                    \
      const Image3d<T>&, const VOI<T_pair<int, unsigned long>>&, bool, T);  \
  template VOI<T_pair<float, float>> Image3d<T>::GetVOI() const;            \
  template Image3d<T>::Image3d(const Image3d<T>&,                           \
                               const VOI<T_pair<int, unsigned long>>*);     \
  template Image3d<T>::Image3d(const Image3d<T>&,                           \
                               const VOI<T_pair<float, float>>&);
OZR_FOR_EACH_VOXEL_TYPE(OZR_INSTANTIATE_VOI)
#undef OZR_INSTANTIATE_VOI

template VectField3d<float>::VectField3d(
    const VectField3d<float>&, const VOI<T_pair<int, unsigned long>>*);
template VectField3d<float>::VectField3d(const VectField3d<float>&,
                                         const VOI<T_pair<float, float>>&);
template VectField3d<double>::VectField3d(
    const VectField3d<double>&, const VOI<T_pair<int, unsigned long>>*);
template VectField3d<double>::VectField3d(const VectField3d<double>&,
                                          const VOI<T_pair<float, float>>&);

}  // namespace ozr
