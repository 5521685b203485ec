/*
 * Builds ICS test files from a description and reads them back into plain containers, with libics
 * doing both. WriteIcs hands the fixture to an open handle step by step, and the file is complete
 * once that handle is closed; ReadIcs copies everything out before it closes its own. Both keep
 * the handle in a guard until the last step, then take it out so that the close is checked too.
 * GzipMember stands apart and uses zlib alone.
 */
#include "tests/support/ics_fixtures.h"

#include <libics_ll.h>
#include <zlib.h>

#include <stdexcept>

namespace ozr_test {

namespace {

void Check(Ics_Error e, const char* call) {
  if (e != IcsErr_Ok) throw std::runtime_error(std::string(call) + ": " + IcsGetErrorText(e));
}

// Closes a handle that a failed fixture step leaves behind.
class Handle {
 public:
  // Closes only when a step threw before the handle was taken out, so the result is dropped and
  // the first error is the one reported.
  ~Handle() {
    if (ics != nullptr) IcsClose(ics);
  }
  ICS* ics = nullptr;
};

}  // namespace

// Ics_uint16 with dims {4, 3, 2} gives 2 * 24 = 48; with no dims it is the size of one element.
size_t IcsFixture::DataBytes() const {
  size_t n = IcsGetDataTypeSize(data_type);
  for (size_t d : dims) n *= d;
  return n;
}

std::vector<unsigned char> IcsFixture::Bytes() const {
  if (!data.empty()) return data;
  std::vector<unsigned char> bytes(DataBytes());
  // 251 is prime, so the pattern does not line up with rows of 64 or 256 bytes: byte 256 is 5, not
  // 0.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i % 251);
  return bytes;
}

void WriteIcs(const std::string& name, const IcsFixture& f) {
  const std::vector<unsigned char> bytes = f.Bytes();
  Handle h;
  Check(IcsOpen(&h.ics, name.c_str(), f.version == 1 ? "w1" : "w2"), "IcsOpen");
  // The layout comes first, because the calls below refer to the axes and element type it sets.
  Check(IcsSetLayout(h.ics, f.data_type, static_cast<int>(f.dims.size()), f.dims.data()),
        "IcsSetLayout");
  for (size_t d = 0; d < f.order.size(); ++d)
    if (!f.order[d].empty())
      Check(IcsSetOrder(h.ics, static_cast<int>(d), f.order[d].c_str(), nullptr), "IcsSetOrder");
  for (const IcsPosition& p : f.positions)
    Check(IcsSetPosition(h.ics, p.axis, p.origin, p.scale, p.units.empty() ? nullptr : p.units.c_str()),
          "IcsSetPosition");
  if (f.significant_bits != 0) Check(IcsSetSignificantBits(h.ics, f.significant_bits), "IcsSetSignificantBits");
  if (f.gzip) Check(IcsSetCompression(h.ics, IcsCompr_gzip, 6), "IcsSetCompression");
  // libics keeps this pointer and writes the data in IcsClose, so bytes must outlive the handle;
  // being declared before h, it also outlives a close in ~Handle.
  Check(IcsSetData(h.ics, bytes.data(), bytes.size()), "IcsSetData");
  ICS* closing = h.ics;
  // Cleared before the check, since a throw from it runs ~Handle, which would close the handle a
  // second time.
  h.ics = nullptr;
  Check(IcsClose(closing), "IcsClose");
}

IcsContents ReadIcs(const std::string& name) {
  IcsContents c;
  Handle h;
  Check(IcsOpen(&h.ics, name.c_str(), "r"), "IcsOpen");
  c.version = h.ics->version;
  int nd = 0;
  size_t dims[ICS_MAXDIM] = {};
  Check(IcsGetLayout(h.ics, &c.data_type, &nd, dims), "IcsGetLayout");
  Check(IcsGetSignificantBits(h.ics, &c.significant_bits), "IcsGetSignificantBits");
  for (int d = 0; d < nd; ++d) {
    c.dims.push_back(dims[d]);
    char order[ICS_STRLEN_TOKEN] = {};
    char label[ICS_STRLEN_TOKEN] = {};
    Check(IcsGetOrder(h.ics, d, order, label), "IcsGetOrder");
    c.order.push_back(order);
    c.label.push_back(label);
    double origin = 0, scale = 0;
    char units[ICS_STRLEN_TOKEN] = {};
    Check(IcsGetPosition(h.ics, d, &origin, &scale, units), "IcsGetPosition");
    c.origin.push_back(origin);
    c.scale.push_back(scale);
    c.units.push_back(units);
  }
  c.compression = h.ics->compression;
  int nhist = 0;
  Check(IcsGetNumHistoryStrings(h.ics, &nhist), "IcsGetNumHistoryStrings");
  for (int i = 0; i < nhist; ++i) {
    char key[ICS_STRLEN_TOKEN] = {};
    char value[ICS_LINE_LENGTH] = {};
    // The handle remembers its place in the history, so First must come once, before the Next
    // calls.
    Check(IcsGetHistoryKeyValue(h.ics, key, value, i == 0 ? IcsWhich_First : IcsWhich_Next),
          "IcsGetHistoryKeyValue");
    c.history.emplace_back(key, value);
  }
  c.data.resize(IcsGetDataSize(h.ics));
  Check(IcsGetData(h.ics, c.data.data(), c.data.size()), "IcsGetData");
  ICS* closing = h.ics;
  h.ics = nullptr;
  Check(IcsClose(closing), "IcsClose");
  return c;
}

std::string GzipMember(const std::string& data, const std::string& extra) {
  z_stream z{};
  if (deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2 failed");
  std::string field = extra;
  gz_header header{};
  if (!field.empty()) {
    header.extra = reinterpret_cast<Bytef*>(&field[0]);
    header.extra_len = static_cast<uInt>(field.size());
    if (deflateSetHeader(&z, &header) != Z_OK) {
      deflateEnd(&z);
      throw std::runtime_error("deflateSetHeader failed");
    }
  }
  // The single deflate call below has to fit its whole output here, extra field included.
  std::string out(deflateBound(&z, data.size()) + 64 + field.size(), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(&out[0]);
  z.avail_out = static_cast<uInt>(out.size());
  const int ret = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  // Released before ret is tested, so the throw does not leak zlib's state.
  deflateEnd(&z);
  if (ret != Z_STREAM_END) throw std::runtime_error("deflate did not finish");
  return out;
}

}  // namespace ozr_test
