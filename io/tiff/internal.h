// What the TIFF units share: messages, the z tags, the sample layout per
// voxel type and a few helpers. Private to io/imgTIFF.cpp, io/tiff/*.cpp.
#ifndef OZR_IO_TIFF_INTERNAL_H
#define OZR_IO_TIFF_INTERNAL_H

#include <tiffio.h>

#include <cstdint>
#include <string>

#include "core/basic.h"
#include "core/checked.h"
#include "core/voxeltypes.h"
#include "io/imgfiles.h"

namespace ozr {
namespace tiff_internal {

// ---------------------------------------------------------------------------
// Messages

inline constexpr char kOpenFailed[] = "TIFF: Unable to open ";
inline constexpr char kCreateFailed[] = "TIFF: Unable to create ";
inline constexpr char kPagesDiffer[] = "TIFF: 3D image doesn't have same header information in each page.";
inline constexpr char kBadPlanar[] = "TIFF: unsupported organization of colors.";
inline constexpr char kBadOrientation[] =
    "TIFFReader: unsupported orientation of image,size.y and size.x are exchanged.";
inline constexpr char kTransparent[] = "OZR::TIFFReader: transparent images not supported.";
inline constexpr char kBadSampleFormat[] = "OZR::TIFFReader: unsupported sample format.";
inline constexpr char kBadColorType[] = "OZR::TIFFReader: unsupported color type.";
inline constexpr char kBadBitsOrder[] = "OZR::TIFFReader: unsupported bits order.";
inline constexpr char kComplex[] = "vizoza: TIFF format does not support handling complex data";
inline constexpr char kIncompatibleType[] = "TIFF::SaveImageInfo: Incompatible output file type";

// Our own failures all name the file and begin with "TIFF: ".
[[noreturn]] inline void Fail(const std::string& what) { throw IOException("TIFF: " + what); }

inline std::string Quoted(const std::string& name) { return "'" + name + "'"; }

// ---------------------------------------------------------------------------
// The z axis in private tags, which libtiff must know before a file opens.

inline constexpr ttag_t kZPositionTag = 65000;
inline constexpr ttag_t kZResolutionTag = 65001;

// Registers both tags for every handle opened from now on: once per
// process, safe from any thread.
void RegisterZTags();

// ---------------------------------------------------------------------------
// Sample layout per voxel type, shared by the writer (what to write) and
// the reader (which layouts it accepts).

struct Layout {
  ImgVoxelType type;
  uint16_t bits;
  uint16_t samples;
  uint16_t photometric;
  uint16_t sample_format;
  uint16_t codec;  // when compressing
};

const Layout* FindLayout(ImgVoxelType type);

// The voxel type follows the whole sample layout, so that no file is read
// as something it is not (8-bit RGBA as float, grey plus alpha as GRAY16).
ImgVoxelType VoxelTypeOfLayout(uint16_t bits, uint16_t samples, uint16_t photometric, uint16_t sample_format);

inline uint64_t SaturatingAdd(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

inline uint64_t SaturatingMul(uint64_t a, uint64_t b) {
  uint64_t p = 0;
  return MulOverflows(a, b, p) ? UINT64_MAX : p;
}

}  // namespace tiff_internal
}  // namespace ozr

#endif
