// Strips encoded apart from the file they go to: a worker encodes through a
// libtiff handle of its own over memory, with the page's tags, and the
// writer appends the encoded bytes to the file in order. The bytes are
// those libtiff writes into the file itself.
#ifndef OZR_IO_TIFF_STRIPS_H
#define OZR_IO_TIFF_STRIPS_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ozr {
namespace tiff_internal {

// The tags of a page that decide how its strips are encoded.
struct StripFormat {
  uint32_t width = 0;
  uint32_t rows_per_strip = 0;
  uint16_t bits = 8;
  uint16_t samples = 1;
  uint16_t photometric = 1;
  uint16_t sample_format = 1;
  uint16_t compression = 1;
};

// Encodes `rows` rows of `row_bytes` each, starting at `data`, as strips of
// format.rows_per_strip rows (the last one may be shorter); appends each
// strip's bytes to `out`. False when libtiff fails.
bool EncodeStrips(const StripFormat& format, const unsigned char* data, size_t row_bytes, uint32_t rows,
                  std::vector<std::vector<unsigned char> >& out);

}  // namespace tiff_internal
}  // namespace ozr

#endif
