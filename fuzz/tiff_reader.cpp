// The TIFF reader on hostile files: the input is written to a scratch file
// and read through the factory, whole and by a region; small volumes are
// read twice and written back as TIFF. A file that passes LoadImageInfo
// while it claims more than its strips could decode to is a finding.
#include <cstddef>
#include <cstdint>

#include "fuzz/harness.h"
#include <tiffio.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "io/imgfiles.h"

namespace {

void QuietLibtiff() {
  // libtiff's warnings and errors would fill the log at thousands of runs
  // per second; FUZZ_VERBOSE keeps them.
  static bool done = false;
  if (done) return;
  done = true;
  if (std::getenv("FUZZ_VERBOSE") == nullptr) {
    TIFFSetWarningHandler(nullptr);
    TIFFSetErrorHandler(nullptr);
  }
}

// Checked through libtiff alone, with the loosest figures the reader may
// use: no codec makes more than 65536 bytes of one byte, and a fax code
// takes a bit per row at least. Uncompressed rows must be in the file.
void CheckClaimsAreBacked(const std::string& name) {
  {
    ozr::ReaderHandle reader = ozr_fuzz::OpenAndDescribe(ozr_fuzz::Source{name, nullptr});
    if (!reader) return;
  }
  TIFF* t = TIFFOpen(name.c_str(), "rm");
  if (t == nullptr) ozr_fuzz::Finding("libtiff cannot open a file that the reader described");
  const uint64_t file_bytes = TIFFGetSizeProc(t)(TIFFClientdata(t));
  do {
    uint16_t compression = COMPRESSION_NONE;
    TIFFGetField(t, TIFFTAG_COMPRESSION, &compression);
    uint32_t length = 0;
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &length);
    const double scanline = double(TIFFScanlineSize64(t));
    const double claimed = scanline * length;
    double in_file = 0;
    for (uint32_t s = 0; s < TIFFNumberOfStrips(t); ++s) {
      const uint64_t offset = TIFFGetStrileOffset(t, s);
      if (offset < file_bytes) in_file += double(std::min(TIFFGetStrileByteCount(t, s), file_bytes - offset));
    }
    const bool fax = compression == COMPRESSION_CCITTRLE || compression == COMPRESSION_CCITTRLEW ||
                     compression == COMPRESSION_CCITTFAX3 || compression == COMPRESSION_CCITTFAX4;
    const double backed = compression == COMPRESSION_NONE ? double(file_bytes)
                          : fax                           ? 8.0 * in_file * scanline
                                                          : 65536.0 * in_file;
    if (claimed > backed) {
      TIFFClose(t);
      ozr_fuzz::Finding("a page claims more rows than its strips can hold, and LoadImageInfo passed it");
    }
  } while (TIFFReadDirectory(t));
  TIFFClose(t);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  QuietLibtiff();
  const std::string name = ozr_fuzz::Scratch::Get().Path("input.tif");
  ozr_fuzz::Scratch::Write(name, data, size);
  CheckClaimsAreBacked(name);
  ozr_fuzz::Exercise(name, ozr_fuzz::Selector(data, size), ozr::IMG_TIFF);
  return 0;
}
