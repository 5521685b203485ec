// What the benchmark programs share: the two private z-axis tags that the
// volumes carry, owners for the C handles, and a failure type.
#ifndef VIZOZA_BENCH_COMMON_H
#define VIZOZA_BENCH_COMMON_H

#include <tiffio.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

namespace bench {

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

constexpr ttag_t kZPositionTag = 65000;
constexpr ttag_t kZResolutionTag = 65001;

// Registers ZPosition and ZResolution as one-valued rationals, so that they
// are read and written as the volumes of this project carry them.
inline void RegisterZTags() {
  static char zpos[] = "ZPosition";
  static char zres[] = "ZResolution";
  static const TIFFFieldInfo info[] = {
      {kZPositionTag, 1, 1, TIFF_RATIONAL, FIELD_CUSTOM, 0, 0, zpos},
      {kZResolutionTag, 1, 1, TIFF_RATIONAL, FIELD_CUSTOM, 0, 0, zres},
  };
  static TIFFExtendProc parent = nullptr;
  static bool done = false;
  if (done) return;
  done = true;
  parent = TIFFSetTagExtender([](TIFF* t) {
    (void)TIFFMergeFieldInfo(t, info, 2);
    if (parent) parent(t);
  });
}

struct TiffCloser {
  void operator()(TIFF* t) const noexcept { TIFFClose(t); }
};
using TiffPtr = std::unique_ptr<TIFF, TiffCloser>;

inline TiffPtr OpenTiff(const std::string& name, const char* mode) {
  TiffPtr t(TIFFOpen(name.c_str(), mode));
  if (!t) throw Failure("cannot open " + name);
  return t;
}

template <typename... Args>
void Set(TIFF* t, ttag_t tag, Args... args) {
  if (!TIFFSetField(t, tag, args...)) throw Failure("cannot set tag " + std::to_string(tag));
}

}  // namespace bench

#endif
