// TIFF fixture files written through libtiff directly, with exactly the tags
// a case needs, and small helpers to read files back through libtiff.
// Every libtiff call is checked; a failure throws std::runtime_error.
#ifndef OZR_TESTS_SUPPORT_TIFF_FIXTURES_H
#define OZR_TESTS_SUPPORT_TIFF_FIXTURES_H

#include <tiffio.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/basic.h"

namespace ozr_test {

// Makes 65000 "ZPosition" and 65001 "ZResolution" known to libtiff (RATIONAL,
// one value) through an extender of our own that chains to the previous
// one, as any program reading these files would. Idempotent.
void RegisterZTags();

// An open libtiff handle, closed on destruction.
class TiffFile {
 public:
  // Registers the z tags first. Throws when libtiff cannot open the file.
  TiffFile(const std::string& path, const char* mode);
  ~TiffFile();
  TiffFile(const TiffFile&) = delete;
  TiffFile& operator=(const TiffFile&) = delete;

  TIFF* get() const { return tif_; }
  operator TIFF*() const { return tif_; }

 private:
  TIFF* tif_;
};

// One directory of a fixture. Tags left unset are not written at all.
struct TiffPage {
  uint32_t width = 4;
  uint32_t height = 3;
  uint16_t bits = 8;
  uint16_t samples = 1;
  std::optional<uint16_t> photometric = uint16_t(PHOTOMETRIC_MINISBLACK);
  std::optional<uint16_t> sample_format;
  std::optional<uint16_t> planar;
  std::optional<uint16_t> orientation;
  std::optional<uint16_t> fill_order;
  std::optional<uint16_t> res_unit;
  std::optional<float> xres, yres, zres;
  std::optional<float> xpos, ypos, zpos;
  std::optional<uint32_t> rows_per_strip;
  uint16_t compression = COMPRESSION_NONE;
  std::vector<uint16_t> extra_samples;  // ExtraSamples values, one per extra sample
  std::vector<uint16_t> colormap;       // red, then green, then blue; 1 << bits each
  uint32_t tile = 0;                    // tile width and length when not 0
  // Stored bytes, row after row (per sample plane when planar is 2). Empty
  // means zeros. For tiled pages the tiles are always zeros.
  std::vector<uint8_t> data;
};

// Writes the pages as one file, in order. `bigtiff` writes the BigTIFF form.
void WriteTiff(const std::string& path, const std::vector<TiffPage>& pages, bool bigtiff = false);

// The same page repeated.
std::vector<TiffPage> Pages(const TiffPage& page, size_t count);

template <typename T>
std::vector<uint8_t> Bytes(const std::vector<T>& values) {
  std::vector<uint8_t> out(values.size() * sizeof(T));
  if (!out.empty()) std::memcpy(out.data(), values.data(), out.size());
  return out;
}

// All scanlines of the current directory (planar configuration 1).
std::vector<uint8_t> ReadScanlines(TIFF* tif);

// Tag values of the current directory; std::nullopt when the tag is absent.
std::optional<uint16_t> GetU16(TIFF* tif, ttag_t tag);
std::optional<uint32_t> GetU32(TIFF* tif, ttag_t tag);
std::optional<float> GetFloat(TIFF* tif, ttag_t tag);

}  // namespace ozr_test

#endif
