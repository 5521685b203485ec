// The ICS reader on hostile version 1 files: the input is a header, the
// marker line "--ids--" and the bytes of its data file. Without the marker
// the whole input is the header and the data file is empty.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz/harness.h"

namespace {
const char kMarker[] = "\n--ids--\n";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint8_t* end = data + size;
  const uint8_t* marker = std::search(data, end, kMarker, kMarker + std::strlen(kMarker));
  const uint8_t* ids = marker == end ? end : marker + std::strlen(kMarker);
  ozr_fuzz::Scratch& scratch = ozr_fuzz::Scratch::Get();
  const std::string name = scratch.Path("input.ics");
  // The header keeps the line end before the marker.
  ozr_fuzz::Scratch::Write(name, data, size_t(marker - data) + (marker == end ? 0 : 1));
  ozr_fuzz::Scratch::Write(scratch.Path("input.ids"), ids, size_t(end - ids));
  // Written back as version 1, so that the pair is what comes back.
  ozr_fuzz::Exercise(name, ozr_fuzz::Selector(data, size), ozr::IMG_ICS_V1);
  return 0;
}
