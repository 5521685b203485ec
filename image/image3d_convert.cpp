// Conversions of whole volumes between voxel types.
//
// Each conversion resizes its destination itself and writes every voxel of
// the image; only the geometry members named per conversion are copied.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

#include "core/basic.h"
#include "core/resolution.h"
#include "core/vector3d.h"
#include "image/image3d.h"

namespace ozr {

namespace {

// Largest grey level: 255 or 65535.
template <class G>
constexpr G GreyMax() {
  return std::numeric_limits<G>::max();
}

// A float already known to lie in [0, max of G] (or NaN) to a grey level.
// Anything else never reaches the float-to-integer conversion, whose result
// would be undefined.
template <class G, class F>
G ClampToGrey(F v) {
  if (!(v > F(0))) return G(0);  // also NaN
  if (v >= static_cast<F>(GreyMax<G>())) return GreyMax<G>();
  return static_cast<G>(v);
}

template <class A, class B>
void CopyGeometry(const Image3d<A>& src, Image3d<B>& dst) {
  dst.SetOffset(src.GetOffset());
  dst.SetResolution(src.GetResolution());
}

// Pointer to component `channel` (0 red, 1 green, 2 blue) of a colour.
template <class C>
C RGB_generic<C>::*ChannelMember(int channel) {
  static C RGB_generic<C>::*const members[3] = {
      &RGB_generic<C>::red, &RGB_generic<C>::green, &RGB_generic<C>::blue};
  return members[channel];
}

// dst takes src's extent and dst[i] = f(src[i]) for every voxel of src.
template <class A, class B, class F>
void MapVoxels(const Image3d<A>& src, Image3d<B>& dst, F f) {
  dst.MakeRoom(src.GetSize());
  const size_t n = src.GetImageSize();
  if (n == 0) return;
  const A* v = src.begin();
  B* out = dst.begin();
  for (size_t i = 0; i < n; ++i) out[i] = f(v[i]);
}

bool ValidChannel(int channel) { return channel >= 0 && channel <= 2; }

// a + 2*w, refusing a sum that does not fit in size_t.
size_t WithBorder(size_t a, size_t w) {
  const size_t top = std::numeric_limits<size_t>::max();
  if (w > (top - a) / 2) {
    throw InternalException(
        "GenerateDummyVoxels: The border makes the image too large.");
  }
  return a + 2 * w;
}

}  // namespace

template <class F, class G>
void FloatToGray(const Image3d<F>& src, Image3d<G>& dst) {
  dst.MakeRoom(src.GetSize());
  CopyGeometry(src, dst);
  const size_t n = src.GetImageSize();
  if (n == 0) return;
  const F* v = src.begin();

  F min = std::numeric_limits<F>::max();
  F max = std::numeric_limits<F>::lowest();
  for (size_t i = 0; i < n; ++i) {
    if (v[i] < min) min = v[i];
    if (v[i] > max) max = v[i];
  }

  // When the finite range is wider than F can hold, max - min overflows and
  // every voxel would come out as 0; halving both sides first is exact for
  // such large values and keeps the mapping.
  F scale = F(1);
  if (std::isinf(max - min) && std::isfinite(max) && std::isfinite(min)) {
    scale = F(0.5);
  }
  const F lo = min * scale;
  const F span = max * scale - lo;
  const F top = static_cast<F>(GreyMax<G>());
  MapVoxels(src, dst, [=](F x) {
    return ClampToGrey<G>((x * scale - lo) / span * top);
  });
}

template <class F, class G>
void FloatToGrayNoWeight(const Image3d<F>& src, Image3d<G>& dst) {
  CopyGeometry(src, dst);
  MapVoxels(src, dst, [](F x) { return ClampToGrey<G>(x); });
}

template <class V, class G>
bool CopyChannel(const Image3d<V>& src, Image3d<G>& dst, int channel) {
  if (!ValidChannel(channel)) return false;
  CopyGeometry(src, dst);
  const auto member = ChannelMember<G>(channel);
  MapVoxels(src, dst, [member](const V& c) { return c.*member; });
  return true;
}

template <class G, class V>
bool CopyChannelBack(const Image3d<G>& src, Image3d<V>& dst, int channel) {
  if (!ValidChannel(channel)) return false;
  const size_t n = src.GetImageSize();
  // Only the voxel counts must agree, not the extents.
  if (n != dst.GetImageSize()) return false;
  if (n == 0) return true;
  const auto member = ChannelMember<G>(channel);
  const G* v = src.begin();
  V* out = dst.begin();
  for (size_t i = 0; i < n; ++i) out[i].*member = v[i];
  return true;
}

template <class V, class G>
void RGBtoGray(const Image3d<V>& src, Image3d<G>& red, Image3d<G>& green,
               Image3d<G>& blue) {
  CopyChannel(src, red, 0);
  CopyChannel(src, green, 1);
  CopyChannel(src, blue, 2);
}

namespace {

// Offset, extent and resolution values agree; the defined flag is not
// compared, so an undefined resolution matches a defined (10, 10, 10).
template <class G>
bool SameParameters(const Image3d<G>& a, const Image3d<G>& b) {
  const Vector3d<float>& oa = a.GetOffset();
  const Vector3d<float>& ob = b.GetOffset();
  const Vector3d<size_t>& sa = a.GetSize();
  const Vector3d<size_t>& sb = b.GetSize();
  const Vector3d<float> ra = a.GetResolution().GetRes();
  const Vector3d<float> rb = b.GetResolution().GetRes();
  return oa.x == ob.x && oa.y == ob.y && oa.z == ob.z && sa.x == sb.x &&
         sa.y == sb.y && sa.z == sb.z && ra.x == rb.x && ra.y == rb.y &&
         ra.z == rb.z;
}

}  // namespace

template <class G, class V>
void GrayToRGB(const Image3d<G>& red, const Image3d<G>& green,
               const Image3d<G>& blue, Image3d<V>& dst) {
  if (!SameParameters(red, green) || !SameParameters(red, blue) ||
      !SameParameters(green, blue)) {
    throw InternalException("Couldn't compose images of different parameters");
  }
  CopyGeometry(red, dst);
  dst.MakeRoom(red.GetSize());
  const size_t n = red.GetImageSize();
  if (n == 0) return;
  const G* r = red.begin();
  const G* g = green.begin();
  const G* b = blue.begin();
  V* out = dst.begin();
  for (size_t i = 0; i < n; ++i) out[i] = V(r[i], g[i], b[i]);
}

template <class T>
void GenerateDummyVoxels(const Image3d<T>& src, Image3d<T>& dst, T value,
                         const Vector3d<size_t>& width) {
  // Resizing dst first would destroy the source when both are one volume.
  if (&src == &dst) {
    const Image3d<T> copy(src);
    GenerateDummyVoxels(copy, dst, value, width);
    return;
  }
  const Vector3d<size_t>& s = src.GetSize();
  // A single slice stays a single slice: no border along z.
  const Vector3d<size_t> d(WithBorder(s.x, width.x), WithBorder(s.y, width.y),
                           s.z == 1 ? size_t(1) : WithBorder(s.z, width.z));
  dst.SetResolution(src.GetResolution());
  dst.MakeRoom(d);
  dst.SetAllVoxels(value);
  if (src.IsEmpty()) return;

  const T* in = src.begin();
  T* out = dst.begin();
  const size_t firstSlice = d.z <= 1 ? 0 : width.z;
  for (size_t z = 0; z < s.z; ++z) {
    for (size_t y = 0; y < s.y; ++y) {
      const T* row = in + (y + z * s.y) * s.x;
      T* to = out + width.x + (width.y + y + (firstSlice + z) * d.y) * d.x;
      std::copy(row, row + s.x, to);
    }
  }
}

template <class G, class F>
void GrayToFloat(const Image3d<G>& src, Image3d<F>& dst) {
  CopyGeometry(src, dst);
  dst.description = src.description;
  MapVoxels(src, dst, [](G v) { return static_cast<F>(v); });
}

template <class G, class F>
void GrayToFloatNormalized(const Image3d<G>& src, Image3d<F>& dst) {
  CopyGeometry(src, dst);
  dst.description = src.description;
  dst.MakeRoom(src.GetSize());
  // GetRange leaves these alone on an empty source, which then counts as
  // constant.
  G min = G(0);
  G max = G(0);
  src.GetRange(min, max);
  if (max == min) {
    dst.SetAllVoxels(F(1));
    return;
  }
  const size_t n = src.GetImageSize();
  const G* v = src.begin();
  F* out = dst.begin();
  const F span = static_cast<F>(max - min);
  for (size_t i = 0; i < n; ++i) {
    out[i] = static_cast<F>(v[i] - min) / span;
  }
}

template <class T>
void BinaryToScalar(const Image3d<bool>& src, Image3d<T>& dst) {
  CopyGeometry(src, dst);
  dst.description = src.description;
  MapVoxels(src, dst, [](bool v) { return v ? T(1) : T(0); });
}

template <class T>
void GrayToBinary(const Image3d<T>& src, Image3d<bool>& dst) {
  CopyGeometry(src, dst);
  dst.description = src.description;
  MapVoxels(src, dst, [](T v) { return v != 0; });
}

// Exactly the pairs the library offers.
#define OZR_FLOAT_GRAY(F, G)                                          \
  template void FloatToGray<F, G>(const Image3d<F>&, Image3d<G>&);    \
  template void FloatToGrayNoWeight<F, G>(const Image3d<F>&, Image3d<G>&);
OZR_FLOAT_GRAY(float, unsigned char)
OZR_FLOAT_GRAY(float, unsigned short)
OZR_FLOAT_GRAY(double, unsigned char)
OZR_FLOAT_GRAY(double, unsigned short)
#undef OZR_FLOAT_GRAY

#define OZR_CHANNELS(G)                                                      \
  template bool CopyChannel<RGB_generic<G>, G>(const Image3d<RGB_generic<G>>&, \
                                               Image3d<G>&, int);            \
  template bool CopyChannelBack<G, RGB_generic<G>>(                          \
      const Image3d<G>&, Image3d<RGB_generic<G>>&, int);                     \
  template void RGBtoGray<RGB_generic<G>, G>(                                \
      const Image3d<RGB_generic<G>>&, Image3d<G>&, Image3d<G>&, Image3d<G>&); \
  template void GrayToRGB<G, RGB_generic<G>>(                                \
      const Image3d<G>&, const Image3d<G>&, const Image3d<G>&,               \
      Image3d<RGB_generic<G>>&);
OZR_CHANNELS(unsigned char)
OZR_CHANNELS(unsigned short)
#undef OZR_CHANNELS

#define OZR_DUMMY(T)                                                 \
  template void GenerateDummyVoxels<T>(const Image3d<T>&, Image3d<T>&, T, \
                                       const Vector3d<size_t>&);
OZR_DUMMY(unsigned char)
OZR_DUMMY(unsigned short)
OZR_DUMMY(float)
#undef OZR_DUMMY

#define OZR_GRAY_FLOAT(G, F)                                          \
  template void GrayToFloat<G, F>(const Image3d<G>&, Image3d<F>&);    \
  template void GrayToFloatNormalized<G, F>(const Image3d<G>&, Image3d<F>&);
OZR_GRAY_FLOAT(unsigned char, float)
OZR_GRAY_FLOAT(unsigned char, double)
OZR_GRAY_FLOAT(unsigned short, float)
OZR_GRAY_FLOAT(unsigned short, double)
#undef OZR_GRAY_FLOAT

#define OZR_BINARY_SCALAR(T) \
  template void BinaryToScalar<T>(const Image3d<bool>&, Image3d<T>&);
OZR_BINARY_SCALAR(unsigned char)
OZR_BINARY_SCALAR(unsigned short)
OZR_BINARY_SCALAR(float)
OZR_BINARY_SCALAR(double)
#undef OZR_BINARY_SCALAR

#define OZR_GRAY_BINARY(T) \
  template void GrayToBinary<T>(const Image3d<T>&, Image3d<bool>&);
OZR_GRAY_BINARY(unsigned char)
OZR_GRAY_BINARY(unsigned short)
#undef OZR_GRAY_BINARY

}  // namespace ozr
