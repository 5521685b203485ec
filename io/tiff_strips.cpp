/*
 * Encodes rows of pixels into separate TIFF strips by running libtiff over a growable byte buffer
 * instead of a file. EncodeStrips opens a write handle whose client procedures all share one
 * MemoryFile, sets the tags, then hands over the rows strip by strip. After each write it asks
 * libtiff where the strip landed and copies those bytes out of the buffer.
 */
#include "io/tiff_strips.h"

#include <tiffio.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace ozr {
namespace tiff_internal {

namespace {

// A file in memory for libtiff's client procedures.
struct MemoryFile {
  std::vector<unsigned char> bytes;
  uint64_t pos = 0;
};

tmsize_t MemoryRead(thandle_t h, void* buf, tmsize_t n) {
  MemoryFile& f = *static_cast<MemoryFile*>(h);
  if (n < 0 || f.pos >= f.bytes.size()) return 0;
  const size_t got = std::min<uint64_t>(uint64_t(n), f.bytes.size() - f.pos);
  std::memcpy(buf, f.bytes.data() + f.pos, got);
  f.pos += got;
  return tmsize_t(got);
}

tmsize_t MemoryWrite(thandle_t h, void* buf, tmsize_t n) {
  MemoryFile& f = *static_cast<MemoryFile*>(h);
  if (n < 0) return -1;
  // The position may lie past the end after a seek; resize then fills the gap with zeros. With 8
  // bytes held and pos 10, writing 4 grows the buffer to 14 and bytes 8 and 9 are 0.
  const uint64_t end = f.pos + uint64_t(n);
  // An exception must not unwind through libtiff's C frames, so a failed allocation becomes an
  // error return.
  try {
    if (end > f.bytes.size()) f.bytes.resize(end);
  } catch (...) {
    return -1;  // libtiff reports the short write
  }
  std::memcpy(f.bytes.data() + f.pos, buf, size_t(n));
  f.pos = end;
  return n;
}

toff_t MemorySeek(thandle_t h, toff_t off, int whence) {
  MemoryFile& f = *static_cast<MemoryFile*>(h);
  const uint64_t base = whence == SEEK_CUR ? f.pos : whence == SEEK_END ? f.bytes.size() : 0;
  // The offset is unsigned, so a negative one arrives wrapped and the sum wraps back to the lower
  // position.
  f.pos = base + off;
  return f.pos;
}

int MemoryClose(thandle_t) { return 0; }
toff_t MemorySize(thandle_t h) { return static_cast<MemoryFile*>(h)->bytes.size(); }
int MemoryMap(thandle_t, void**, toff_t*) { return 0; }
void MemoryUnmap(thandle_t, void*, toff_t) {}

struct Closer {
  void operator()(TIFF* t) const noexcept { TIFFClose(t); }
};

}  // namespace

bool EncodeStrips(const StripFormat& format, const unsigned char* data, size_t row_bytes, uint32_t rows,
                  std::vector<std::vector<unsigned char> >& out) {
  // Declared before the handle so that it is destroyed after it: TIFFClose can still write through
  // these procedures.
  MemoryFile file;
  file.bytes.reserve(size_t(row_bytes) * rows / 2 + 4096);
  // "m": libtiff must not map what it writes.
  std::unique_ptr<TIFF, Closer> t(TIFFClientOpen("strip", "wm", &file, MemoryRead, MemoryWrite, MemorySeek,
                                                 MemoryClose, MemorySize, MemoryMap, MemoryUnmap));
  if (!t) return false;
  TIFF* m = t.get();
  const bool tagged = TIFFSetField(m, TIFFTAG_IMAGEWIDTH, format.width) &&
                      TIFFSetField(m, TIFFTAG_IMAGELENGTH, rows) &&
                      TIFFSetField(m, TIFFTAG_BITSPERSAMPLE, format.bits) &&
                      TIFFSetField(m, TIFFTAG_SAMPLESPERPIXEL, format.samples) &&
                      TIFFSetField(m, TIFFTAG_PHOTOMETRIC, format.photometric) &&
                      TIFFSetField(m, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB) &&
                      TIFFSetField(m, TIFFTAG_SAMPLEFORMAT, format.sample_format) &&
                      TIFFSetField(m, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
                      TIFFSetField(m, TIFFTAG_COMPRESSION, format.compression) &&
                      TIFFSetField(m, TIFFTAG_ROWSPERSTRIP, format.rows_per_strip);
  // The strip addresses below step by row_bytes, so it must equal libtiff's own row size: 10
  // one-bit samples take 2 bytes.
  if (!tagged || TIFFScanlineSize(m) != tmsize_t(row_bytes)) return false;
  const uint32_t strips = TIFFNumberOfStrips(m);
  for (uint32_t s = 0; s < strips; ++s) {
    const uint32_t first = s * format.rows_per_strip;
    // With 10 rows and 4 per strip, the strips start at rows 0, 4 and 8 and hold 4, 4 and 2.
    const uint32_t n = std::min(format.rows_per_strip, rows - first);
    // Without a predictor and in the machine's byte order libtiff only
    // reads the rows, hence the const_cast.
    void* in = const_cast<unsigned char*>(data + size_t(first) * row_bytes);
    if (TIFFWriteEncodedStrip(m, s, in, tmsize_t(n * row_bytes)) < 0) return false;
    const uint64_t at = TIFFGetStrileOffset(m, s), size = TIFFGetStrileByteCount(m, s);
    // Subtracting after the first test keeps the range check from overflowing, as at + size could.
    if (at > file.bytes.size() || size > file.bytes.size() - at) return false;
    // A copy, because later writes may reallocate the buffer. Strips appended before a failure
    // stay in out.
    out.emplace_back(file.bytes.begin() + long(at), file.bytes.begin() + long(at + size));
  }
  return true;
}

}  // namespace tiff_internal
}  // namespace ozr
