// The ICS reader on hostile version 1 files: the input is a header, a
// marker line and the bytes of its data file. The marker says where those
// bytes go:
//   --ids--          as they are, into the ".ids" file;
//   --ids.gz--       as they are, into an ".ids.gz" with no ".ids" beside it
//                    (the reader's fallback, read as gzip whatever the
//                    header says);
//   --ids-members--  one layout byte, then bytes that the target deflates
//                    into several gzip members, cut where the layout byte
//                    says, written as ".ids" or ".ids.gz".
// Without a marker the whole input is the header and the ".ids" is empty.
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "fuzz/harness.h"

namespace {

enum class Layout { kIds, kIdsGz, kMembers };

struct Marker {
  const char* text;
  Layout layout;
};
const Marker kMarkers[] = {{"\n--ids--\n", Layout::kIds},
                           {"\n--ids.gz--\n", Layout::kIdsGz},
                           {"\n--ids-members--\n", Layout::kMembers}};

// One gzip member of `n` bytes at `data`, appended to `out`.
void AppendMember(const uint8_t* data, size_t n, std::string& out) {
  z_stream z{};
  if (deflateInit2(&z, 1, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    ozr_fuzz::Finding("zlib cannot start deflating");
  const size_t at = out.size();
  out.resize(at + deflateBound(&z, n) + 32);
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = static_cast<uInt>(n);
  z.next_out = reinterpret_cast<Bytef*>(&out[at]);
  z.avail_out = static_cast<uInt>(out.size() - at);
  const int ret = deflate(&z, Z_FINISH);
  out.resize(at + z.total_out);
  deflateEnd(&z);
  if (ret != Z_STREAM_END) ozr_fuzz::Finding("zlib did not finish a member");
}

// The bytes cut into 2 to 5 members at places the layout byte shifts (so
// some members may be empty); bit 6 adds an empty member at the end, as
// bgzip does.
std::string Members(uint8_t layout, const uint8_t* data, size_t n) {
  const size_t count = 2 + (layout & 3);
  const size_t shift = (layout >> 2) & 15;
  std::string out;
  size_t from = 0;
  for (size_t i = 1; i <= count; ++i) {
    const size_t to = i == count ? n : std::min(n, n * i / count + shift);
    AppendMember(data + from, to - from, out);
    from = to;
  }
  if (layout & 0x40) AppendMember(data, 0, out);
  return out;
}

void WriteBytes(const std::string& path, const std::string& bytes) {
  ozr_fuzz::Scratch::Write(path, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint8_t* end = data + size;
  // The first marker in the input decides.
  const uint8_t* marker = end;
  const Marker* found = nullptr;
  for (const Marker& m : kMarkers) {
    const uint8_t* at = std::search(data, end, m.text, m.text + std::strlen(m.text));
    if (at < marker) {
      marker = at;
      found = &m;
    }
  }
  const uint8_t* rest = found == nullptr ? end : marker + std::strlen(found->text);
  const Layout layout = found == nullptr ? Layout::kIds : found->layout;

  ozr_fuzz::Scratch& scratch = ozr_fuzz::Scratch::Get();
  const std::string name = scratch.Path("input.ics");
  const std::string ids = scratch.Path("input.ids");
  const std::string ids_gz = ids + ".gz";
  // The header keeps the line end before the marker.
  ozr_fuzz::Scratch::Write(name, data, size_t(marker - data) + (found == nullptr ? 0 : 1));
  std::remove(ids.c_str());
  std::remove(ids_gz.c_str());
  std::string bytes(reinterpret_cast<const char*>(rest), size_t(end - rest));
  bool gz = layout == Layout::kIdsGz;
  if (layout == Layout::kMembers && !bytes.empty()) {
    const uint8_t layout_byte = static_cast<uint8_t>(bytes[0]);
    gz = (layout_byte & 0x80) != 0;
    bytes = Members(layout_byte, rest + 1, bytes.size() - 1);
  }
  WriteBytes(gz ? ids_gz : ids, bytes);
  // Written back as version 1, so that the pair is what comes back.
  ozr_fuzz::Exercise(name, ozr_fuzz::Selector(data, size), ozr::IMG_ICS_V1);
  return 0;
}
