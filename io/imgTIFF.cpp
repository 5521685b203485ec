#include "io/imgTIFF.h"

#include <tiffio.h>

#include <mutex>

#include "io/tiff/internal.h"

namespace ozr {
namespace tiff_internal {

namespace {

char kZPositionName[] = "ZPosition";
char kZResolutionName[] = "ZResolution";

const TIFFFieldInfo kZTagInfo[] = {
    {kZPositionTag, 1, 1, TIFF_RATIONAL, FIELD_CUSTOM, 0, 0, kZPositionName},
    {kZResolutionTag, 1, 1, TIFF_RATIONAL, FIELD_CUSTOM, 0, 0, kZResolutionName},
};

std::once_flag z_tags_registered;
TIFFExtendProc previous_extender = nullptr;

// Chains to whatever extender was installed before ours.
void ExtendWithZTags(TIFF* t) {
  // A definition that is already there is kept; nothing to report.
  (void)TIFFMergeFieldInfo(t, kZTagInfo, 2);
  if (previous_extender) previous_extender(t);
}

const Layout kLayouts[] = {
    {BINARY, 1, 1, PHOTOMETRIC_MINISBLACK, SAMPLEFORMAT_UINT, COMPRESSION_CCITTFAX4},
    {GRAY8, 8, 1, PHOTOMETRIC_MINISBLACK, SAMPLEFORMAT_UINT, COMPRESSION_LZW},
    {GRAY16, 16, 1, PHOTOMETRIC_MINISBLACK, SAMPLEFORMAT_UINT, COMPRESSION_LZW},
    {RGB, 8, 3, PHOTOMETRIC_RGB, SAMPLEFORMAT_UINT, COMPRESSION_LZW},
    {RGB16, 16, 3, PHOTOMETRIC_RGB, SAMPLEFORMAT_UINT, COMPRESSION_LZW},
    {FLOAT, 32, 1, PHOTOMETRIC_MINISBLACK, SAMPLEFORMAT_IEEEFP, COMPRESSION_LZW},
};

}  // namespace

// Once per process, also when a caller's threads make their first readers
// and writers at the same moment: registered twice, ours would become its
// own previous extender and call itself for ever.
void RegisterZTags() {
  std::call_once(z_tags_registered, [] { previous_extender = TIFFSetTagExtender(ExtendWithZTags); });
}

const Layout* FindLayout(ImgVoxelType type) {
  for (const Layout& l : kLayouts)
    if (l.type == type) return &l;
  return nullptr;
}

ImgVoxelType VoxelTypeOfLayout(uint16_t bits, uint16_t samples, uint16_t photometric, uint16_t sample_format) {
  if (photometric == PHOTOMETRIC_PALETTE)
    return bits == 8 && samples == 1 && sample_format == SAMPLEFORMAT_UINT ? RGB16 : UNKNOWN;
  if (photometric == PHOTOMETRIC_MINISWHITE) photometric = PHOTOMETRIC_MINISBLACK;
  for (const Layout& l : kLayouts)
    if (l.bits == bits && l.samples == samples && l.photometric == photometric && l.sample_format == sample_format)
      return l.type;
  return UNKNOWN;
}

}  // namespace tiff_internal


void TIFFCloser::operator()(tiff* handle) const noexcept { TIFFClose(handle); }

void PixelUnpacking(unsigned char byte, bool* out, unsigned int n) {
  unsigned int mask = 128;
  for (unsigned int i = 0; i < n; ++i, mask >>= 1) out[i] = (byte & mask) != 0;
}

void PixelPacking(const bool* in, unsigned char& out, unsigned int n) {
  unsigned int mask = 128;
  unsigned int byte = 0;
  for (unsigned int i = 0; i < n; ++i, mask >>= 1)
    if (in[i]) byte |= mask;
  out = static_cast<unsigned char>(byte);
}

}  // namespace ozr
