#include "io/imgICS.h"

#include <fcntl.h>
#include <libics_ll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/resolution.h"
#include "core/toolbox.h"

namespace ozr {

// Length units of an axis and how many microns one of them is.
static const std::vector<std::pair<std::string, double> > units = {
    {"micrometers", 1.0}, {"microns", 1.0}, {"um", 1.0},
    {"cm", 10000.0},      {"mm", 1000.0},   {"inch", 25400.0}};

namespace {

const char kIcsErrorPrefix[] = "ICS error: ";
const char kUnknownVersion[] = "ozrcore: Unknown ICS version.";
const char kLessThan1D[] = "ICSReader: Less than 1D image!?";
const char kTooManyDims[] = "ICSReader: At most 3D multi-channel images are supported.";
const char kBadIcsFile[] = "ICSReader: bad ICS file";
const char kReaderPrefix[] = "ICSReader: ";
const char kWriterPrefix[] = "ICSWriter: ";

// libics keeps file names in buffers of ICS_MAXPATHLEN and cuts longer ones
// without a word, which would make it read or write another file.
void CheckNameLength(const char* prefix, const char* name) {
  size_t length = std::strlen(name);
  if (IcsExtensionFind(name) == nullptr) length += 4;  // libics appends ".ics"
  if (length >= ICS_MAXPATHLEN)
    throw IOException(std::string(prefix) + "file name too long for libics: '" + name + "'");
}

bool MulOverflows(size_t a, size_t b, size_t& out) { return __builtin_mul_overflow(a, b, &out); }

size_t CheckedMul(size_t a, size_t b, const char* prefix) {
  size_t out = 0;
  if (MulOverflows(a, b, out)) throw IOException(std::string(prefix) + "the image is too large.");
  return out;
}

// A file descriptor that closes itself.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// ---------------------------------------------------------------------------
// Screening of a header before libics parses it.
//
// libics 1.6.6 writes or reads out of bounds on some short hostile headers:
// sensor lines without a parameter name or with a NUL byte, sensor indices
// past its tables, byte-order entries used as indices. It reads a header in
// pieces of at most ICS_LINE_LENGTH - 1 bytes, so an over-long line is seen
// as several lines: the screen cuts lines exactly the same way.

const size_t kMaxHeaderBytes = size_t(16) << 20;
const size_t kPieceLength = ICS_LINE_LENGTH - 1;

bool SameWord(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

bool AllDigits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// A decimal count fitting a size_t: surrounding blanks and a plus sign are
// what libics's own number parsing accepts too; a minus sign is not taken.
bool ParseCount(const std::string& text, size_t& value) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && IsBlank(text[begin])) ++begin;
  while (end > begin && IsBlank(text[end - 1])) --end;
  if (begin < end && text[begin] == '+') ++begin;
  const std::string s = text.substr(begin, end - begin);
  if (!AllDigits(s)) return false;
  value = 0;
  for (char c : s) {
    if (MulOverflows(value, 10, value)) return false;
    if (__builtin_add_overflow(value, static_cast<size_t>(c - '0'), &value)) return false;
  }
  return true;
}

// Whether the number that atoi would read at the start of `text` is larger
// than `limit`; a text without one reads as 0, a negative number stays below.
bool LeadingCountExceeds(const std::string& text, size_t limit) {
  size_t i = 0;
  while (i < text.size() && (IsBlank(text[i]) || text[i] == '\n')) ++i;
  if (i < text.size() && text[i] == '-') return false;
  if (i < text.size() && text[i] == '+') ++i;
  size_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + static_cast<size_t>(text[i] - '0');
    if (value > limit) return true;
  }
  return false;
}

class HeaderScreen {
 public:
  explicit HeaderScreen(std::string path) : path_(std::move(path)) {}

  // Returns true once the header's "end" line has been seen.
  bool Piece(const std::string& piece, char field_sep, char line_sep) {
    std::string text = piece;
    if (!text.empty() && text.back() == line_sep) text.pop_back();
    if (!text.empty() && text.back() == '\r') text.pop_back();  // headers written with CRLF
    std::vector<std::string> tokens;
    std::string token;
    for (char c : text) {
      if (c == field_sep) {
        if (!token.empty()) tokens.push_back(token);
        token.clear();
      } else {
        token += c;
      }
    }
    if (!token.empty()) tokens.push_back(token);
    if (tokens.empty()) return false;
    const std::string& category = tokens[0];
    if (SameWord(category, "end")) return true;
    if (SameWord(category, "layout") && tokens.size() > 1) Layout(tokens);
    if (SameWord(category, "representation") && tokens.size() > 1 &&
        SameWord(tokens[1], "byte_order"))
      ByteOrder(tokens);
    // libics takes the sensor keywords under each of these categories, and
    // one without a parameter crashes it there too.
    const bool sensor_keyword_category = SameWord(category, "sensor") || SameWord(category, "layout") ||
                                         SameWord(category, "representation") ||
                                         SameWord(category, "parameter") || SameWord(category, "source");
    if (sensor_keyword_category && tokens.size() > 1 &&
        (SameWord(tokens[1], "s_params") || SameWord(tokens[1], "s_states")))
      Sensor(tokens, text);
    if (SameWord(category, "source") && tokens.size() > 1 && SameWord(tokens[1], "file")) {
      const size_t at = text.find(tokens[1]) + tokens[1].size();
      if (text.size() - at >= ICS_MAXPATHLEN) Refuse("the data file name is too long for libics");
    }
    return false;
  }

 private:
  [[noreturn]] void Refuse(const std::string& why) const {
    throw IOException(std::string(kReaderPrefix) + "bad ICS header '" + path_ + "': " + why + ".");
  }

  void Layout(const std::vector<std::string>& tokens) const {
    size_t value = 0;
    if (SameWord(tokens[1], "parameters")) {
      if (tokens.size() < 3 || !ParseCount(tokens[2], value) || value < 1 ||
          value > ICS_MAXDIM + 1)
        Refuse("bad number of layout parameters");
    } else if (SameWord(tokens[1], "significant_bits")) {
      if (tokens.size() < 3 || !ParseCount(tokens[2], value))
        Refuse("bad number of significant bits");
    } else if (SameWord(tokens[1], "sizes")) {
      if (tokens.size() > ICS_MAXDIM + 3) Refuse("too many layout sizes");
      // The first size is the bits per element, the others the extents;
      // the data size must not wrap around.
      size_t total = 1;
      for (size_t i = 2; i < tokens.size(); ++i) {
        if (!ParseCount(tokens[i], value)) Refuse("a layout size is not a plain number");
        if (value < 1) Refuse("a layout size is 0");
        if (MulOverflows(total, value, total)) Refuse("the layout sizes overflow");
      }
    }
  }

  void ByteOrder(const std::vector<std::string>& tokens) const {
    // libics uses each entry as a byte position within an element.
    for (size_t i = 2; i < tokens.size(); ++i) {
      size_t value = 0;
      if (!ParseCount(tokens[i], value) || value < 1 || value > ICS_MAX_IMEL_SIZE)
        Refuse("bad byte order");
    }
  }

  void Sensor(const std::vector<std::string>& tokens, const std::string& text) const {
    if (text.find('\0') != std::string::npos) Refuse("NUL byte in a sensor line");
    if (tokens.size() < 3) Refuse("sensor line without a parameter");
    // Indices such as DetectorOffset[1][X]: numbers must fit libics's tables.
    const std::string& name = tokens[2];
    size_t open = name.find('[');
    while (open != std::string::npos) {
      const size_t close = name.find(']', open);
      if (close == std::string::npos) Refuse("unclosed sensor index");
      const std::string index = name.substr(open + 1, close - open - 1);
      const bool axis = index.size() == 1 && std::isalpha(static_cast<unsigned char>(index[0]));
      size_t value = 0;
      if (!axis && (!ParseCount(index, value) || value >= ICS_MAX_DETECT))
        Refuse("sensor index out of range");
      open = name.find('[', close);
    }
    // libics takes the channel count as atoi does and, given a large one,
    // crashes instead of reporting too many channels.
    if (SameWord(tokens[1], "s_params") && SameWord(name, "Channels") && tokens.size() > 3 &&
        LeadingCountExceeds(tokens[3], ICS_MAX_LAMBDA))
      Refuse("too many sensor channels");
  }

  std::string path_;
};

// Reads the header at `path` piece by piece, as libics will, and refuses what
// would crash libics. A file that cannot be opened is left to libics to
// report; anything but a regular file (a FIFO would hang us) is refused.
void ScreenHeaderFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    throw IOException(std::string(kReaderPrefix) + "'" + path + "' is not a regular file.");

  HeaderScreen screen(path);
  std::vector<char> buffer(64 * 1024);
  size_t total = 0;
  bool have_seps = false;
  char field_sep = '\t';
  char line_sep = '\n';
  std::string piece;
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      throw IOException(std::string(kReaderPrefix) + "cannot read '" + path + "': " +
                        std::strerror(errno));
    }
    if (got == 0) break;
    for (ssize_t i = 0; i < got; ++i) {
      const char c = buffer[static_cast<size_t>(i)];
      if (!have_seps) {
        // The first two bytes name the field and the line separator.
        piece += c;
        if (piece.size() == 2) {
          field_sep = piece[0];
          line_sep = piece[1];
          have_seps = true;
          piece.clear();
        }
        continue;
      }
      piece += c;
      if (c == line_sep || piece.size() == kPieceLength) {
        if (screen.Piece(piece, field_sep, line_sep)) return;
        piece.clear();
      }
    }
    total += static_cast<size_t>(got);
    if (total > kMaxHeaderBytes)
      throw IOException(std::string(kReaderPrefix) + "the header of '" + path + "' is too long.");
  }
  if (have_seps && !piece.empty()) screen.Piece(piece, field_sep, line_sep);
}

// ---------------------------------------------------------------------------
// Voxel types as libics stores them.

struct IcsVoxelFormat {
  Ics_DataType data_type;
  bool colour;
  size_t bits;
};

// Null for the voxel types that ICS cannot store.
const IcsVoxelFormat* FormatOf(ImgVoxelType type) {
  static const IcsVoxelFormat kBinary = {Ics_uint8, false, 1};
  static const IcsVoxelFormat kGray8 = {Ics_uint8, false, 8};
  static const IcsVoxelFormat kGray16 = {Ics_uint16, false, 16};
  static const IcsVoxelFormat kRgb = {Ics_uint8, true, 8};
  static const IcsVoxelFormat kRgb16 = {Ics_uint16, true, 16};
  static const IcsVoxelFormat kFloat = {Ics_real32, false, 32};
  static const IcsVoxelFormat kDouble = {Ics_real64, false, 64};
  static const IcsVoxelFormat kComplexFloat = {Ics_complex32, false, 32};
  static const IcsVoxelFormat kComplexDouble = {Ics_complex64, false, 64};
  switch (type) {
    case BINARY: return &kBinary;
    case GRAY8: return &kGray8;
    case GRAY16: return &kGray16;
    case RGB: return &kRgb;
    case RGB16: return &kRgb16;
    case FLOAT: return &kFloat;
    case DOUBLE: return &kDouble;
    case COMPLEX_FLOAT: return &kComplexFloat;
    case COMPLEX_DOUBLE: return &kComplexDouble;
    default: return nullptr;
  }
}

ImgVoxelType VoxelTypeOf(Ics_DataType dt, size_t significant_bits, bool colour) {
  switch (dt) {
    case Ics_uint8:
    case Ics_sint8:
      if (significant_bits == 1) return BINARY;
      return colour ? RGB : GRAY8;
    case Ics_uint16:
    case Ics_sint16: return colour ? RGB16 : GRAY16;
    case Ics_real32: return FLOAT;
    case Ics_real64: return DOUBLE;
    case Ics_complex32: return COMPLEX_FLOAT;
    case Ics_complex64: return COMPLEX_DOUBLE;
    default: return UNKNOWN;
  }
}

// ---------------------------------------------------------------------------
// Files that a write may leave behind when IcsClose fails half-way.

class WrittenFiles {
 public:
  explicit WrittenFiles(const ICS* ics) {
    Add(ics->filename);
    if (ics->version == 1) {
      char ids[ICS_MAXPATHLEN];
      IcsGetIdsName(ids, ics->filename);
      Add(ids);
    }
  }

  // Removes every file that the failed close created or changed.
  void RemoveChanged() const noexcept {
    for (const Entry& e : entries_) {
      struct stat now;
      if (::stat(e.path.c_str(), &now) != 0 || !S_ISREG(now.st_mode)) continue;
      const bool changed = !e.existed || now.st_ino != e.before.st_ino ||
                           now.st_size != e.before.st_size ||
                           now.st_mtim.tv_sec != e.before.st_mtim.tv_sec ||
                           now.st_mtim.tv_nsec != e.before.st_mtim.tv_nsec;
      if (changed) ::unlink(e.path.c_str());
    }
  }

 private:
  struct Entry {
    std::string path;
    bool existed;
    struct stat before;
  };

  void Add(const char* path) {
    Entry e;
    e.path = path;
    e.existed = ::stat(path, &e.before) == 0;
    entries_.push_back(e);
  }

  std::vector<Entry> entries_;
};

}  // namespace

// ---------------------------------------------------------------------------

void IcsError2IOException(Ics_Error e) {
  if (e == IcsErr_Ok) return;
  throw IOException(std::string(kIcsErrorPrefix) + IcsGetErrorText(e));
}

bool IsRGB(const char* text) { return std::strcmp(text, "rgb") == 0 || std::strcmp(text, "RGB") == 0; }

IcsFile::~IcsFile() { Release(); }

void IcsFile::Open(const char* name, const char* mode) {
  Release();
  ICS* opened = nullptr;
  const Ics_Error e = IcsOpen(&opened, name, mode);
  if (e != IcsErr_Ok) {
    // libics clears the pointer on failure; close whatever it may have left.
    if (opened != nullptr) {
      ics_ = opened;
      Release();
    }
    IcsError2IOException(e);
  }
  ics_ = opened;
}

Ics_Error IcsFile::Close() {
  ICS* closing = ics_;
  ics_ = nullptr;
  if (closing == nullptr) return IcsErr_NotValidAction;
  return IcsClose(closing);
}

void IcsFile::Release() noexcept {
  ICS* releasing = ics_;
  ics_ = nullptr;
  if (releasing == nullptr) return;
  // In read mode IcsClose only closes the data stream and frees the handle,
  // so a write handle passed through it that way leaves nothing on disk.
  if (releasing->fileMode == IcsFileMode_write) releasing->fileMode = IcsFileMode_read;
  (void)IcsClose(releasing);
}

// ---------------------------------------------------------------------------
// ICSReader

ICSReader::ICSReader(const char* name, const VOI<T_pair<int, unsigned long> >* voi)
    : ImageReader(name, voi) {
  CheckNameLength(kReaderPrefix, name);
  char header_name[ICS_MAXPATHLEN];
  IcsGetIcsName(header_name, name, 0);
  ScreenHeaderFile(header_name);
  ics.Open(name, "r");
  if (voi != nullptr) {
    roi_offset.reset(new size_t[ICS_MAXDIM]());
    roi_size.reset(new size_t[ICS_MAXDIM]());
  }
}

ICSReader::~ICSReader() = default;

size_t ICSReader::GetFileNames(std::vector<std::string>& names) {
  names.clear();
  names.push_back(header.name);
  const ICS* h = ics.get();
  if (h == nullptr || h->version == 0) throw IOException(kBadIcsFile);
  if (h->version == 1) {
    std::string path, base, ext;
    SplitFilename(header.name, path, base, ext);
    names.push_back(path + base + ".ids");
  } else if (header.name != h->srcFile) {
    names.push_back(h->srcFile);
  }
  return names.size();
}

void ICSReader::LoadImageInfo() {
  Ics_DataType dt = Ics_unknown;
  int nd = 0;
  size_t dims[ICS_MAXDIM] = {};
  IcsError2IOException(IcsGetLayout(ics.get(), &dt, &nd, dims));
  size_t nbits = 0;
  IcsError2IOException(IcsGetSignificantBits(ics.get(), &nbits));
  ndims = nd;
  if (ndims < 1) throw IOException(kLessThan1D);
  if (ndims > 4) throw IOException(kTooManyDims);

  file_dims_ = ndims;
  imel_size_ = IcsGetDataTypeSize(dt);
  CheckByteOrder();
  size_t total = imel_size_;
  for (int i = 0; i < file_dims_; ++i) {
    if (dims[i] < 1)
      throw IOException(std::string(kReaderPrefix) + "axis " + itos(i) + " has extent 0.");
    total = CheckedMul(total, dims[i], kReaderPrefix);
    dims_[i] = dims[i];
    if (roi_offset) {
      roi_offset[i] = 0;
      roi_size[i] = dims[i];
    }
  }
  data_bytes_ = total;

  char order[ICS_STRLEN_TOKEN] = {};
  char label[ICS_STRLEN_TOKEN] = {};
  IcsError2IOException(IcsGetOrder(ics.get(), ndims - 1, order, label));
  const bool colour = IsRGB(order);
  // Three planes are what the colour axis means; any other number of them
  // cannot be read as red, green and blue.
  if (colour && dims[ndims - 1] != 3)
    throw IOException(std::string(kReaderPrefix) + "the colour axis has " +
                      std::to_string(dims[ndims - 1]) + " components instead of 3.");
  header.voxel_type = VoxelTypeOf(dt, nbits, colour);
  if (colour) --ndims;

  for (int d = 0; d < ndims; ++d) {
    double origin = 0.0;
    double scale = 1.0;
    char unit[ICS_STRLEN_TOKEN] = {};
    IcsError2IOException(IcsGetPosition(ics.get(), d, &origin, &scale, unit));
    const unsigned long axis = static_cast<unsigned long>(d);
    header.size[axis] = dims[d];  // a fourth spatial axis throws here
    header.offset[axis] = static_cast<float>(origin);
    for (const auto& row : units) {
      if (row.first != unit) continue;
      if (header.resolution == nullptr) header.resolution = new Vector3d<float>(1.0f, 1.0f, 1.0f);
      (*header.resolution)[axis] = static_cast<float>(1.0 / (row.second * scale));
      break;
    }
  }
  // A refused data source stays refused: no read may follow.
  CheckDataFile();
  info_loaded_ = true;
}

// libics takes a byte order whose entries cover the element as the source
// position of each byte: a repeated position leaves bytes undefined and one
// past the element reads outside it. No byte order (all zero) is native.
void ICSReader::CheckByteOrder() const {
  const int* order = ics.get()->byteOrder;
  const size_t n = imel_size_ < ICS_MAX_IMEL_SIZE ? imel_size_ : ICS_MAX_IMEL_SIZE;
  bool given = false;
  for (size_t i = 0; i < ICS_MAX_IMEL_SIZE; ++i) given = given || order[i] != 0;
  if (!given) return;
  bool seen[ICS_MAX_IMEL_SIZE] = {};
  for (size_t i = 0; i < n; ++i) {
    const int at = order[i];
    if (at < 1 || static_cast<size_t>(at) > n || seen[at - 1])
      throw IOException(std::string(kReaderPrefix) + "bad byte order for elements of " + itos(int(n)) +
                        " bytes.");
    seen[at - 1] = true;
  }
}

// The data must come from a regular file (a FIFO or a device would hang
// libics) that is long enough for the layout, checked before the caller
// allocates room for it.
void ICSReader::CheckDataFile() const {
  const ICS* h = ics.get();
  std::string source;
  size_t offset = 0;
  if (h->version == 1) {
    char ids[ICS_MAXPATHLEN];
    IcsGetIdsName(ids, h->filename);
    source = ids;
    struct stat st;
    // libics falls back to a compressed data file of the same name.
    if (::stat(source.c_str(), &st) != 0 && ::stat((source + ".gz").c_str(), &st) == 0)
      source += ".gz";
  } else {
    source = h->srcFile;
    offset = h->srcOffset;
  }
  if (source.empty()) throw IOException(std::string(kReaderPrefix) + "the file names no data.");
  struct stat st;
  if (::stat(source.c_str(), &st) != 0)
    throw IOException(std::string(kReaderPrefix) + "cannot find the data file '" + source + "'.");
  if (!S_ISREG(st.st_mode))
    throw IOException(std::string(kReaderPrefix) + "the data file '" + source +
                      "' is not a regular file.");
  const size_t length = static_cast<size_t>(st.st_size);
  const size_t available = offset < length ? length - offset : 0;
  // Deflate expands at most 1032-fold; anything beyond that is not there.
  const bool compressed = h->compression != IcsCompr_uncompressed;
  const size_t needed = compressed ? data_bytes_ / 1032 : data_bytes_;
  if (available < needed)
    throw IOException(std::string(kReaderPrefix) + "the data file '" + source +
                      "' is too short for the image.");
}

void ICSReader::RequireInfo() const {
  if (!info_loaded_)
    throw InternalException(std::string(kReaderPrefix) + "LoadImageInfo must run before LoadImageData.");
}

size_t ICSReader::VoxelsToRead() const {
  const Vector3d<size_t>& s = voi != nullptr ? voi->size : header.size;
  return CheckedMul(CheckedMul(s.x, s.y, kReaderPrefix), s.z, kReaderPrefix);
}

void ICSReader::CheckElementSize(size_t element) const {
  if (element != imel_size_)
    throw IOException(std::string(kReaderPrefix) +
                      "the requested voxel type does not match the file's data.");
}

// The VOI's box on the spatial axes; the colour axis keeps all three planes.
void ICSReader::SetRegion() {
  for (int d = 0; d < 3; ++d) {
    const unsigned long axis = static_cast<unsigned long>(d);
    const long offset = voi->offset[axis];
    const size_t size = voi->size[axis];
    const size_t extent = d < ndims ? dims_[d] : 1;
    if (offset < 0 || static_cast<size_t>(offset) > extent || size > extent - static_cast<size_t>(offset))
      throw IOException(std::string(kReaderPrefix) + "the region lies outside the image.");
    if (d < ndims) {
      roi_offset[d] = static_cast<size_t>(offset);
      roi_size[d] = size;
    }
  }
}

size_t ICSReader::RegionBytes() const {
  size_t bytes = imel_size_;
  for (int i = 0; i < file_dims_; ++i) bytes = CheckedMul(bytes, roi_size[i], kReaderPrefix);
  return bytes;
}

template <typename T>
void ICSReader::LoadData(T* dst) {
  RequireInfo();
  CheckElementSize(sizeof(T));
  const size_t bytes = CheckedMul(VoxelsToRead(), sizeof(T), kReaderPrefix);
  if (channel < -1)
    throw IOException(std::string(kReaderPrefix) + "invalid channel " + itos(channel) + ".");

  if (voi != nullptr) {
    // libics reopens the data for a region and would ignore a skip.
    if (channel > 0)
      throw IOException(std::string(kReaderPrefix) + "a channel cannot be read by region.");
    SetRegion();
    if (RegionBytes() != bytes)
      throw IOException(std::string(kReaderPrefix) + "the region does not match the file's data.");
    IcsError2IOException(IcsGetROIData(ics.get(), roi_offset.get(), roi_size.get(), nullptr, dst, bytes));
    return;
  }
  if (channel == -1) {
    // libics fills a smaller buffer with part of the data without a word.
    if (bytes != data_bytes_)
      throw IOException(std::string(kReaderPrefix) + "the image does not match the file's data.");
    IcsError2IOException(IcsGetData(ics.get(), dst, bytes));
    return;
  }
  // Blocks of this read's size; `channel` picks one. IcsGetData would start
  // again from the beginning, so the block is read from the skipped stream.
  const size_t skip = CheckedMul(static_cast<size_t>(channel), bytes, kReaderPrefix);
  if (skip > data_bytes_ || bytes > data_bytes_ - skip)
    throw IOException(std::string(kReaderPrefix) + "channel " + itos(channel) +
                      " lies beyond the file's data.");
  if (skip > 0) IcsError2IOException(IcsSkipDataBlock(ics.get(), skip));
  IcsError2IOException(IcsGetDataBlock(ics.get(), dst, bytes));
  // Close the stream, or a further read would skip on from where this ended.
  IcsError2IOException(IcsCloseIds(ics.get()));
}

template <typename T>
void ICSReader::LoadRGBData(RGB_generic<T>* dst) {
  RequireInfo();
  CheckElementSize(sizeof(T));
  const size_t n = VoxelsToRead();
  const size_t components = CheckedMul(n, 3, kReaderPrefix);
  const size_t bytes = CheckedMul(components, sizeof(T), kReaderPrefix);
  std::vector<T> planes(components);
  if (voi != nullptr) {
    SetRegion();
    if (RegionBytes() != bytes)
      throw IOException(std::string(kReaderPrefix) + "the region does not match the file's data.");
    IcsError2IOException(
        IcsGetROIData(ics.get(), roi_offset.get(), roi_size.get(), nullptr, planes.data(), bytes));
  } else {
    if (bytes != data_bytes_)
      throw IOException(std::string(kReaderPrefix) + "the image does not match the file's data.");
    IcsError2IOException(IcsGetData(ics.get(), planes.data(), bytes));
  }
  for (size_t i = 0; i < n; ++i) {
    dst[i].red = planes[i];
    dst[i].green = planes[n + i];
    dst[i].blue = planes[2 * n + i];
  }
}

void ICSReader::LoadImageData(unsigned char* dst) { LoadData(dst); }

void ICSReader::LoadImageData(bool* dst) {
  LoadData(dst);
  // Only 0 and 1 are valid bools: bring any other byte of the file to 1.
  unsigned char* bytes = reinterpret_cast<unsigned char*>(dst);
  const size_t n = VoxelsToRead();
  for (size_t i = 0; i < n; ++i) bytes[i] = bytes[i] != 0 ? 1 : 0;
}

void ICSReader::LoadImageData(RGB_generic<unsigned char>* dst) { LoadRGBData(dst); }
void ICSReader::LoadImageData(unsigned short* dst) { LoadData(dst); }
void ICSReader::LoadImageData(RGB_generic<unsigned short>* dst) { LoadRGBData(dst); }
void ICSReader::LoadImageData(float* dst) { LoadData(dst); }
void ICSReader::LoadImageData(double* dst) { LoadData(dst); }
void ICSReader::LoadImageData(std::complex<float>* dst) { LoadData(dst); }
void ICSReader::LoadImageData(std::complex<double>* dst) { LoadData(dst); }

// ---------------------------------------------------------------------------
// ICSWriter

ICSWriter::ICSWriter(const char* name, unsigned version) : ImageWriter(name, nullptr) {
  if (version != 1 && version != 2) throw LibException(kUnknownVersion);
  CheckNameLength(kWriterPrefix, name);
  ics.Open(name, version == 1 ? "w1" : "w2");
}

ICSWriter::~ICSWriter() = default;

void ICSWriter::RequireOpen() const {
  if (!ics.is_open())
    throw InternalException(std::string(kWriterPrefix) + "the file has already been written.");
}

void ICSWriter::SaveImageInfo() {
  RequireOpen();
  const IcsVoxelFormat* format = FormatOf(header.voxel_type);
  if (format == nullptr)
    throw IOException(std::string(kWriterPrefix) + "voxel type " + VoxelTypeToString(header.voxel_type) +
                      " cannot be stored in an ICS file.");
  ICS* h = ics.get();

  spatial_dims = 3;
  if (header.size.z == 1) {
    spatial_dims = 2;
    if (header.size.y == 1) spatial_dims = 1;
  }
  size_t dims[ICS_MAXDIM] = {};
  dims[0] = header.size.x;
  if (spatial_dims >= 2) dims[1] = header.size.y;
  if (spatial_dims == 3) dims[2] = header.size.z;

  if (format->colour) {
    dims[spatial_dims] = 3;
    IcsError2IOException(IcsSetLayout(h, format->data_type, spatial_dims + 1, dims));
    IcsError2IOException(IcsSetPosition(h, spatial_dims, 0.0, 1.0, "undefined"));
    IcsError2IOException(IcsSetOrder(h, spatial_dims, "RGB", "RGB"));
  } else {
    IcsError2IOException(IcsSetLayout(h, format->data_type, spatial_dims, dims));
  }
  IcsError2IOException(IcsSetSignificantBits(h, format->bits));

  for (int d = 0; d < spatial_dims; ++d) {
    const unsigned long axis = static_cast<unsigned long>(d);
    const double origin = header.offset[axis];
    double scale = 1.0;
    const char* unit = nullptr;
    if (header.resolution != nullptr) {
      scale = 1.0 / static_cast<double>((*header.resolution)[axis]);
      unit = "micrometers";
    }
    IcsError2IOException(IcsSetPosition(h, d, origin, scale, unit));
  }
  if (header.compression) IcsError2IOException(IcsSetCompression(h, IcsCompr_gzip, 6));
  IcsError2IOException(IcsAddHistoryString(h, "software", "vizoza"));
}

size_t ICSWriter::VoxelCount() const {
  const Vector3d<size_t>& s = header.size;
  return CheckedMul(CheckedMul(s.x, s.y, kWriterPrefix), s.z, kWriterPrefix);
}

// libics reads `data` during IcsClose, which writes the whole file.
void ICSWriter::WriteFile(const void* data, size_t bytes) {
  RequireOpen();
  // A failure here leaves the handle open; destroying the writer then
  // releases it without writing anything.
  IcsError2IOException(IcsSetData(ics.get(), data, bytes));
  const WrittenFiles files(ics.get());
  const Ics_Error e = ics.Close();
  if (e != IcsErr_Ok) {
    files.RemoveChanged();
    IcsError2IOException(e);
  }
}

template <typename T>
void ICSWriter::SaveData(const T* src) {
  WriteFile(src, CheckedMul(VoxelCount(), sizeof(T), kWriterPrefix));
}

template <typename T>
void ICSWriter::SaveRGBData(const RGB_generic<T>* src) {
  RequireOpen();
  const size_t n = VoxelCount();
  std::vector<T> planes(CheckedMul(n, 3, kWriterPrefix));
  for (size_t i = 0; i < n; ++i) {
    planes[i] = src[i].red;
    planes[n + i] = src[i].green;
    planes[2 * n + i] = src[i].blue;
  }
  WriteFile(planes.data(), CheckedMul(planes.size(), sizeof(T), kWriterPrefix));
}

void ICSWriter::SaveImageData(const unsigned char* src) { SaveData(src); }
void ICSWriter::SaveImageData(const bool* src) { SaveData(src); }
void ICSWriter::SaveImageData(const RGB_generic<unsigned char>* src) { SaveRGBData(src); }
void ICSWriter::SaveImageData(const unsigned short* src) { SaveData(src); }
void ICSWriter::SaveImageData(const RGB_generic<unsigned short>* src) { SaveRGBData(src); }
void ICSWriter::SaveImageData(const float* src) { SaveData(src); }
void ICSWriter::SaveImageData(const double* src) { SaveData(src); }
void ICSWriter::SaveImageData(const std::complex<float>* src) { SaveData(src); }
void ICSWriter::SaveImageData(const std::complex<double>* src) { SaveData(src); }

namespace {
[[noreturn]] void RefuseVoxels(const char* type) {
  throw IOException(std::string(kWriterPrefix) + "voxel type " + type +
                    " cannot be stored in an ICS file.");
}
}  // namespace

void ICSWriter::SaveImageData(const int*) { RefuseVoxels("int"); }
void ICSWriter::SaveImageData(const unsigned long*) { RefuseVoxels("unsigned long"); }
void ICSWriter::SaveImageData(const Vector3d<float>*) { RefuseVoxels("vector3d<float>"); }
void ICSWriter::SaveImageData(const Vector3d<double>*) { RefuseVoxels("vector3d<double>"); }

}  // namespace ozr
