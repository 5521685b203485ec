// ics_probe FILE.ics DATA_OUT
//
// Reads an ICS file through libics alone (no vizoza code) and prints what
// libics makes of it as one JSON object on standard output: version, data
// type, significant bits, compression, and per axis its extent, order,
// label, origin, scale and units, and the history entries. The image data,
// as libics delivers them, go to DATA_OUT. Exit status 1 on any libics
// failure, with libics's text on standard error.
#include <libics.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

// Collects everything libics reports into one JSON string and prints it only after the image data
// have been written and closed, so a failure leaves no partial JSON on standard output. Error
// codes from libics go through Check, which ends the process through Fail. Since std::exit does
// not unwind main, IcsHandle closes the file only when main returns normally. It cannot be copied,
// so the handle is closed once.
struct IcsHandle {
  ICS* ics = nullptr;
  IcsHandle() = default;
  IcsHandle(const IcsHandle&) = delete;
  IcsHandle& operator=(const IcsHandle&) = delete;
  ~IcsHandle() {
    if (ics) IcsClose(ics);  // read-only handle: nothing left to report
  }
};

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "ics_probe: %s\n", what.c_str());
  std::exit(1);
}

void Check(Ics_Error e, const char* call) {
  if (e != IcsErr_Ok) Fail(std::string(call) + ": " + IcsGetErrorText(e));
}

std::string Json(const std::string& s) {
  std::string out = "\"";
  // Unsigned matters: as a negative char, a byte from 0x80 up would count as below 0x20 and be
  // escaped.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

const char* TypeName(Ics_DataType dt) {
  switch (dt) {
    case Ics_uint8: return "uint8";
    case Ics_sint8: return "sint8";
    case Ics_uint16: return "uint16";
    case Ics_sint16: return "sint16";
    case Ics_uint32: return "uint32";
    case Ics_sint32: return "sint32";
    case Ics_uint64: return "uint64";
    case Ics_sint64: return "sint64";
    case Ics_real32: return "real32";
    case Ics_real64: return "real64";
    case Ics_complex32: return "complex32";
    case Ics_complex64: return "complex64";
    default: return "unknown";
  }
}

// Methods without a case here are reported as "other" and are not an error.
const char* ComprName(Ics_Compression c) {
  switch (c) {
    case IcsCompr_uncompressed: return "uncompressed";
    case IcsCompr_compress: return "compress";
    case IcsCompr_gzip: return "gzip";
    default: return "other";
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) Fail("usage: ics_probe FILE.ics DATA_OUT");
  IcsHandle h;
  Check(IcsOpen(&h.ics, argv[1], "r"), "IcsOpen");

  Ics_DataType dt = Ics_unknown;
  int ndims = 0;
  size_t dims[ICS_MAXDIM] = {};
  Check(IcsGetLayout(h.ics, &dt, &ndims, dims), "IcsGetLayout");
  size_t bits = 0;
  Check(IcsGetSignificantBits(h.ics, &bits), "IcsGetSignificantBits");

  std::string out = "{";
  out += "\"version\":" + std::to_string(h.ics->version);
  out += ",\"datatype\":" + Json(TypeName(dt));
  out += ",\"significant_bits\":" + std::to_string(bits);
  out += ",\"compression\":" + Json(ComprName(h.ics->compression));
  out += ",\"axes\":[";
  for (int d = 0; d < ndims; ++d) {
    char order[ICS_STRLEN_TOKEN] = {};
    char label[ICS_STRLEN_TOKEN] = {};
    char units[ICS_STRLEN_TOKEN] = {};
    double origin = 0, scale = 0;
    Check(IcsGetOrder(h.ics, d, order, label), "IcsGetOrder");
    Check(IcsGetPosition(h.ics, d, &origin, &scale, units), "IcsGetPosition");
    char num[64];
    if (d) out += ",";
    out += "{\"size\":" + std::to_string(dims[d]);
    out += ",\"order\":" + Json(order) + ",\"label\":" + Json(label);
    // 17 significant digits are enough to read back the same double.
    std::snprintf(num, sizeof num, "%.17g", origin);
    out += ",\"origin\":" + std::string(num);
    std::snprintf(num, sizeof num, "%.17g", scale);
    out += ",\"scale\":" + std::string(num);
    out += ",\"units\":" + Json(units) + "}";
  }
  out += "],\"history\":[";
  int nhist = 0;
  Check(IcsGetNumHistoryStrings(h.ics, &nhist), "IcsGetNumHistoryStrings");
  // Without history entries no iterator is created and the array stays empty.
  if (nhist > 0) {
    Ics_HistoryIterator it;
    Check(IcsNewHistoryIterator(h.ics, &it, nullptr), "IcsNewHistoryIterator");
    for (int i = 0; i < nhist; ++i) {
      char key[ICS_STRLEN_TOKEN] = {};
      // Fresh zeroed buffers for each entry, so no text is left from the one before.
      std::vector<char> value(ICS_LINE_LENGTH, '\0');
      Check(IcsGetHistoryKeyValueI(h.ics, &it, key, value.data()), "IcsGetHistoryKeyValueI");
      if (i) out += ",";
      out += "[" + Json(key) + "," + Json(value.data()) + "]";
    }
  }
  out += "]";

  const size_t n = IcsGetDataSize(h.ics);
  out += ",\"data_bytes\":" + std::to_string(n) + "}";
  std::vector<unsigned char> data(n);
  // An empty image skips the read, as data() of an empty vector may be null.
  if (n) Check(IcsGetData(h.ics, data.data(), n), "IcsGetData");

  // Opened only after the data were read, so a libics failure neither creates nor truncates
  // DATA_OUT.
  std::unique_ptr<std::FILE, FileCloser> f(std::fopen(argv[2], "wb"));
  if (!f) Fail(std::string("cannot create ") + argv[2]);
  if (n && std::fwrite(data.data(), 1, n, f.get()) != n) Fail("short write");
  // Buffered bytes may fail to reach the file only at the close, so its result is checked.
  // release() comes first, so that FileCloser does not close the file a second time.
  if (std::fclose(f.release()) != 0) Fail("close failed");

  std::puts(out.c_str());
  // Flushing here lets a failed write of the JSON change the exit status; the flush at process
  // exit could not.
  return std::fflush(stdout) == 0 ? 0 : 1;
}
