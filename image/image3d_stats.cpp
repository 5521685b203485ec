// Statistics of the voxel values: range, minimum, maximum and percentiles.
//
// The members are one template for every voxel type; what differs per type
// (how voxels compare, where a search starts, what complex voxels support)
// lives in the small VoxelStats traits below.
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <limits>
#include <type_traits>
#include <valarray>

#include "core/basic.h"
#include "core/vector3d.h"
#include "core/voxeltypes.h"
#include "image/image3d.h"

namespace ozr {

void NOTIMPLFORCOMPLEX() {
  throw InternalException("Function not implemented for complex voxels.");
}

namespace {

// NaN sorts after every number, and all NaNs are equivalent, so the sort
// of the percentile gets a strict weak ordering even with NaN voxels.
template <class F>
bool NanLastLess(F a, F b) {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a < b;
}

// Scalars: int, unsigned long, unsigned char, unsigned short, bool, float,
// double. A minimum search starts at the largest value and a maximum search
// at the lowest; empty storage gives numeric_limits' min() and max() (for the
// floating types min() is the smallest positive normal number).
template <class T>
struct VoxelStats {
  static constexpr bool kComplex = false;
  static T MinStart() { return std::numeric_limits<T>::max(); }
  static T MaxStart() { return std::numeric_limits<T>::lowest(); }
  static T EmptyMin() { return std::numeric_limits<T>::min(); }
  static T EmptyMax() { return std::numeric_limits<T>::max(); }
  static bool SortLess(const T& a, const T& b) {
    if constexpr (std::is_floating_point<T>::value) {
      return NanLastLess(a, b);
    } else {
      return a < b;
    }
  }
};

// Three-component voxels: searches start at zero, and empty storage gives
// zero too.
template <class T>
struct ZeroBasedStats {
  static constexpr bool kComplex = false;
  static T MinStart() { return T(0, 0, 0); }
  static T MaxStart() { return T(0, 0, 0); }
  static T EmptyMin() { return T(0, 0, 0); }
  static T EmptyMax() { return T(0, 0, 0); }
};

// Vectors compare lexicographically.
template <class F>
struct VoxelStats<Vector3d<F>> : ZeroBasedStats<Vector3d<F>> {
  using T = Vector3d<F>;
  // Lexicographic, with the NaN-last order per component: the plain
  // lexicographic order is not strict weak once a component is NaN.
  static bool SortLess(const T& a, const T& b) {
    if (NanLastLess(a.x, b.x)) return true;
    if (NanLastLess(b.x, a.x)) return false;
    if (NanLastLess(a.y, b.y)) return true;
    if (NanLastLess(b.y, a.y)) return false;
    return NanLastLess(a.z, b.z);
  }
};

// Colours: the searches use the any-channel relation of RGB_generic, which is
// no ordering at all, so the sort uses lexicographic (red, green, blue).
template <class C>
struct VoxelStats<RGB_generic<C>> : ZeroBasedStats<RGB_generic<C>> {
  using T = RGB_generic<C>;
  static bool SortLess(const T& a, const T& b) {
    if (a.red != b.red) return a.red < b.red;
    if (a.green != b.green) return a.green < b.green;
    return a.blue < b.blue;
  }
};

// Complex voxels have only the range.
template <class F>
struct VoxelStats<std::complex<F>> {
  static constexpr bool kComplex = true;
};

// Range in storage order: one test or the other per voxel, never both.
template <class T>
void OrderedRange(const T* v, size_t n, T& min, T& max) {
  if (n == 0) return;
  min = v[0];
  max = v[0];
  for (size_t i = 1; i < n; ++i) {
    if (v[i] < min) {
      min = v[i];
    } else if (v[i] > max) {
      max = v[i];
    }
  }
}

// Colours: channel by channel; min and max need not occur in the image.
template <class C>
void ChannelRange(const RGB_generic<C>* v, size_t n, RGB_generic<C>& min,
                  RGB_generic<C>& max) {
  const C top = std::numeric_limits<C>::max();
  min = RGB_generic<C>(top, top, top);
  max = RGB_generic<C>(0, 0, 0);
  for (size_t i = 0; i < n; ++i) {
    if (v[i].red < min.red) min.red = v[i].red;
    if (v[i].red > max.red) max.red = v[i].red;
    if (v[i].green < min.green) min.green = v[i].green;
    if (v[i].green > max.green) max.green = v[i].green;
    if (v[i].blue < min.blue) min.blue = v[i].blue;
    if (v[i].blue > max.blue) max.blue = v[i].blue;
  }
}

// Complex: by magnitude. The start minimum's magnitude overflows to
// infinity, so every voxel of finite magnitude replaces it; a NaN magnitude
// replaces nothing, and ties keep the earlier voxel.
template <class F>
void MagnitudeRange(const std::complex<F>* v, size_t n, std::complex<F>& min,
                    std::complex<F>& max) {
  const F big = std::numeric_limits<F>::max();
  min = std::complex<F>(big, big);
  max = std::complex<F>(0, 0);
  F minAbs = std::abs(min);
  F maxAbs = F(0);
  for (size_t i = 0; i < n; ++i) {
    const F a = std::abs(v[i]);
    if (a < minAbs) {
      min = v[i];
      minAbs = a;
    }
    if (a > maxAbs) {
      max = v[i];
      maxAbs = a;
    }
  }
}

// The running value `best` is replaced by every element of v[0, n) that
// beats it; returns the position of the last replacement (0 if none), so the
// first of several equal extremes wins.
template <class T, class Beats>
size_t Search(const T* v, size_t n, T& best, Beats beats) {
  size_t at = 0;
  for (size_t i = 0; i < n; ++i) {
    if (beats(v[i], best)) {
      best = v[i];
      at = i;
    }
  }
  return at;
}

// The type's own relations; for colours these are the any-channel ones.
struct Smaller {
  template <class T>
  bool operator()(const T& a, const T& b) const {
    return a < b;
  }
};
struct Greater {
  template <class T>
  bool operator()(const T& a, const T& b) const {
    return a > b;
  }
};

template <class T>
void RangeOf(const T* v, size_t n, T& min, T& max) {
  OrderedRange(v, n, min, max);
}
template <class C>
void RangeOf(const RGB_generic<C>* v, size_t n, RGB_generic<C>& min,
             RGB_generic<C>& max) {
  ChannelRange(v, n, min, max);
}
template <class F>
void RangeOf(const std::complex<F>* v, size_t n, std::complex<F>& min,
             std::complex<F>& max) {
  MagnitudeRange(v, n, min, max);
}

// The minimum (kMin) or maximum. With `index`, the search covers the
// image's voxels from the type's start value and sets *index; without, it
// covers the whole storage from its first element.
template <bool kMin, class T>
T Extreme(const Image3d<T>& image, size_t* index) {
  using S = VoxelStats<T>;
  using Beats = std::conditional_t<kMin, Smaller, Greater>;
  if constexpr (S::kComplex) {
    NOTIMPLFORCOMPLEX();
  } else if (index != nullptr) {
    T best = kMin ? S::MinStart() : S::MaxStart();
    *index = Search(image.begin(), image.GetImageSize(), best, Beats());
    return best;
  } else {
    const size_t storage = image.GetVoxelData().size();
    if (storage == 0) return kMin ? S::EmptyMin() : S::EmptyMax();
    T best = *image.begin();
    Search(image.begin(), storage, best, Beats());
    return best;
  }
}

}  // namespace

template <class T>
void Image3d<T>::GetRange(T& min, T& max) const {
  RangeOf(begin(), GetImageSize(), min, max);
}

template <class T>
T Image3d<T>::GetMinValue(size_t& index) const {
  return Extreme<true>(*this, &index);
}

template <class T>
T Image3d<T>::GetMaxValue(size_t& index) const {
  return Extreme<false>(*this, &index);
}

template <class T>
T Image3d<T>::GetMinValue() const {
  return Extreme<true>(*this, nullptr);
}

template <class T>
T Image3d<T>::GetMaxValue() const {
  return Extreme<false>(*this, nullptr);
}

template <class T>
T Image3d<T>::GetKPercentileValue(float k) const {
  using S = VoxelStats<T>;
  if constexpr (S::kComplex) {
    (void)k;
    NOTIMPLFORCOMPLEX();
  } else {
    // Written so that a NaN k is rejected as well.
    if (!(k >= 0.0f && k < 100.0f)) {
      throw InternalException(
          "Image3d::GetKPercentileValue: k must lie in 0 <= k < 100.");
    }
    const size_t n = data.size();
    if (n == 0) {
      throw InternalException(
          "Image3d::GetKPercentileValue: The image has no voxels.");
    }
    // A valarray, not a vector: vector<bool> would sort through proxies.
    std::valarray<T> sorted(data);
    std::sort(&sorted[0], &sorted[0] + n, S::SortLess);
    size_t at = static_cast<size_t>(k / 100.0f * static_cast<float>(n));
    // Single precision can round the product up to n for large storage.
    if (at >= n) at = n - 1;
    return sorted[at];
  }
}

#define OZR_INSTANTIATE_STATS(T)                                  \
  template void Image3d<T>::GetRange(T&, T&) const;               \
  template T Image3d<T>::GetMinValue(size_t&) const;              \
  template T Image3d<T>::GetMaxValue(size_t&) const;              \
  template T Image3d<T>::GetMinValue() const;                     \
  template T Image3d<T>::GetMaxValue() const;                     \
  template T Image3d<T>::GetKPercentileValue(float) const;
OZR_FOR_EACH_VOXEL_TYPE(OZR_INSTANTIATE_STATS)
#undef OZR_INSTANTIATE_STATS

}  // namespace ozr
