// The TIFF reader on hostile files: the input is written to a scratch file
// and read through the factory, whole and by a region; small volumes are
// read twice and written back as TIFF.
#include <cstddef>
#include <cstdint>

#include "fuzz/harness.h"
#include <tiffio.h>

#include <cstdlib>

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  QuietLibtiff();
  const std::string name = ozr_fuzz::Scratch::Get().Path("input.tif");
  ozr_fuzz::Scratch::Write(name, data, size);
  ozr_fuzz::Exercise(name, ozr_fuzz::Selector(data, size), ozr::IMG_TIFF);
  return 0;
}
