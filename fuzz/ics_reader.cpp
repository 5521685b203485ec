// The ICS reader on hostile version 2 files (header and data in one file):
// read through the factory, whole and by a region; small volumes are read
// twice and written back as ICS.
#include <cstddef>
#include <cstdint>

#include "fuzz/harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string name = ozr_fuzz::Scratch::Get().Path("input.ics");
  ozr_fuzz::Scratch::Write(name, data, size);
  ozr_fuzz::Exercise(name, ozr_fuzz::Selector(data, size), ozr::IMG_ICS);
  return 0;
}
