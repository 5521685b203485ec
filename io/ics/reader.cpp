// The ICS reader: the header and the data are read from the files first
// opened, and a file that changes meanwhile is refused.
#include "io/imgICS.h"

#include <fcntl.h>
#include <libics_ll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "core/resolution.h"
#include "core/toolbox.h"
#include "core/voxeltypes.h"
#include "io/ics/data.h"
#include "io/ics/file.h"
#include "io/ics/gzip.h"
#include "io/ics/input.h"
#include "io/ics/internal.h"
#include "io/ics/screen.h"

namespace ozr {

using ics::CheckedMul;
using ics::CheckNameLength;
using ics::FormatOf;
using ics::kReaderPrefix;
using ics::ReadFail;
using ics::VoxelTypeOf;

namespace {

// Length units of an axis and how many microns one of them is.
const std::vector<std::pair<std::string, double> > units = {
    {"micrometers", 1.0}, {"microns", 1.0}, {"um", 1.0},
    {"cm", 10000.0},      {"mm", 1000.0},   {"inch", 25400.0}};

// The canonical path of an existing file, or empty; out of memory is not
// taken for a missing file.
std::string RealPath(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr && errno == ENOMEM) throw std::bad_alloc();
  const std::string out = real != nullptr ? real : "";
  std::free(real);
  return out;
}

// A version 2 header may name any file as its data source: one outside the
// header's folder (an absolute path, "..", a symbolic link leading out)
// would turn whatever the user can read into voxels. `st` is what `source`
// named when it was looked at; the header itself may be named any way.
void CheckSourceInFolder(const ics::InputFile& header, const std::string& source, const struct stat& st) {
  if (header.Same(st)) return;
  std::string folder, base, ext;
  SplitFilename(header.path(), folder, base, ext);
  if (folder.empty()) folder = ".";
  std::string inside = RealPath(folder);
  const std::string found = RealPath(source);
  if (!inside.empty() && inside.back() != '/') inside += '/';
  if (inside.empty() || found.compare(0, inside.size(), inside) != 0)
    ReadFail("the data file '" + source + "' lies outside the folder of '" + header.path() + "'.");
  // The place checked must hold the file looked at, not one linked there since.
  struct stat there;
  if (::stat(found.c_str(), &there) != 0 || there.st_dev != st.st_dev || there.st_ino != st.st_ino)
    ics::FileChanged(source);
}

// libics parsed the header through the descriptor's name: give the handle
// the file's own name back, which its data file names derive from.
void RestoreNames(ICS* h, const std::string& by_fd, const std::string& path) {
  if (by_fd == h->srcFile) std::snprintf(h->srcFile, sizeof h->srcFile, "%s", path.c_str());
  std::snprintf(h->filename, sizeof h->filename, "%s", path.c_str());
}

}  // namespace

// ---------------------------------------------------------------------------
// ICSReader

ICSReader::ICSReader(const char* name, const VOI<T_pair<int, unsigned long> >* voi)
    : ImageReader(name, voi), ics(std::make_unique<IcsFile>()) {
  CheckNameLength(kReaderPrefix, name);
  char header_name[ICS_MAXPATHLEN];
  IcsGetIcsName(header_name, name, 0);
  OpenHeader(header_name, name);
  if (voi != nullptr) {
    roi_offset.reset(new size_t[ICS_MAXDIM]());
    roi_size.reset(new size_t[ICS_MAXDIM]());
  }
}

ICSReader::~ICSReader() = default;

void ICSReader::OpenHeader(const std::string& path, const char* name) {
  header_file_ = std::make_unique<ics::InputFile>(path);
  if (!header_file_->is_open()) {
    // libics says in its own words why the file cannot be opened; should it
    // open the file after all, the name has changed under us.
    ics->Open(name, "r");
    ics::FileChanged(path);
  }
  ics::ScreenHeader(header_file_->fd(), path);
  // libics opens files by name: given the descriptor's own name it parses
  // exactly the text screened. Without one it opens the name, checked
  // before and after.
  const std::string by_fd = header_file_->DescriptorPath();
  if (!by_fd.empty()) {
    ics->Open(by_fd.c_str(), "rf");
    RestoreNames(ics->get(), by_fd, path);
  } else {
    header_file_->CheckUnchanged();
    ics->Open(name, "r");
  }
  header_file_->CheckUnchanged();
}

size_t ICSReader::GetFileNames(std::vector<std::string>& names) {
  names.clear();
  names.push_back(header.name);
  const ICS* h = ics->get();
  if (h == nullptr || h->version == 0) ReadFail("bad ICS file");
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
  static_assert(kMaxDims == ICS_MAXDIM, "the reader's axis table must fit libics's");
  Ics_DataType dt = Ics_unknown;
  int nd = 0;
  size_t dims[ICS_MAXDIM] = {};
  IcsError2IOException(IcsGetLayout(ics->get(), &dt, &nd, dims));
  size_t nbits = 0;
  IcsError2IOException(IcsGetSignificantBits(ics->get(), &nbits));
  ndims = nd;
  if (ndims < 1) ReadFail("Less than 1D image!?");
  if (ndims > 4) ReadFail("At most 3D multi-channel images are supported.");

  file_dims_ = ndims;
  imel_size_ = IcsGetDataTypeSize(dt);
  CheckByteOrder();
  size_t total = imel_size_;
  for (int i = 0; i < file_dims_; ++i) {
    if (dims[i] < 1)
      ReadFail("axis " + itos(i) + " has extent 0.");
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
  IcsError2IOException(IcsGetOrder(ics->get(), ndims - 1, order, label));
  const bool colour = IsRGB(order);
  // Three planes are what the colour axis means; any other number of them
  // cannot be read as red, green and blue.
  if (colour && dims[ndims - 1] != 3)
    ReadFail("the colour axis has " + std::to_string(dims[ndims - 1]) + " components instead of 3.");
  header.voxel_type = VoxelTypeOf(dt, nbits, colour);
  if (colour) --ndims;

  for (int d = 0; d < ndims; ++d) {
    double origin = 0.0;
    double scale = 1.0;
    char unit[ICS_STRLEN_TOKEN] = {};
    IcsError2IOException(IcsGetPosition(ics->get(), d, &origin, &scale, unit));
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
  const int* order = ics->get()->byteOrder;
  const size_t n = imel_size_ < ICS_MAX_IMEL_SIZE ? imel_size_ : ICS_MAX_IMEL_SIZE;
  bool given = false;
  for (size_t i = 0; i < ICS_MAX_IMEL_SIZE; ++i) given = given || order[i] != 0;
  if (!given) return;
  bool seen[ICS_MAX_IMEL_SIZE] = {};
  for (size_t i = 0; i < n; ++i) {
    const int at = order[i];
    if (at < 1 || static_cast<size_t>(at) > n || seen[at - 1])
      ReadFail("bad byte order for elements of " + itos(int(n)) + " bytes.");
    seen[at - 1] = true;
  }
}

// The data must come from a regular file (a FIFO or a device would hang
// us) that is long enough for the layout, checked before the caller
// allocates room for it.
void ICSReader::CheckDataFile() {
  const ICS* h = ics->get();
  std::string source;
  size_t offset = 0;
  bool gzip = h->compression == IcsCompr_gzip;
  if (h->version == 1) {
    char ids[ICS_MAXPATHLEN];
    IcsGetIdsName(ids, header_file_->path().c_str());
    source = ids;
    struct stat st;
    // libics falls back to a compressed data file of the same name, and
    // reads it as gzip whatever the header says.
    if (::stat(source.c_str(), &st) != 0 && ::stat((source + ".gz").c_str(), &st) == 0) {
      source += ".gz";
      gzip = true;
    }
  } else {
    source = h->srcFile;
    offset = h->srcOffset;
  }
  if (source.empty()) ReadFail("the file names no data.");
  OpenDataFile(source);
  const size_t length = static_cast<size_t>(Data().status().st_size);
  const size_t available = offset < length ? length - offset : 0;
  // Deflate expands at most 1032-fold; anything beyond that is not there.
  // The bound follows how the data will be read: a gzip fallback is gzip
  // whatever the header says.
  const bool compressed = gzip || h->compression != IcsCompr_uncompressed;
  const size_t needed = compressed ? data_bytes_ / 1032 : data_bytes_;
  if (available < needed)
    ReadFail("the data file '" + source + "' is too short for the image.");
  data_offset_ = offset;
  gzip_ = gzip;
  by_libics_ = !gzip && h->compression != IcsCompr_uncompressed;
}

// Looks at the data file by its name first, so that nothing but a regular
// file is ever opened, then opens it and holds it; the header must still
// be in place beside it.
void ICSReader::OpenDataFile(const std::string& source) {
  data_file_.reset();
  if (source == header_file_->path()) return;
  struct stat st;
  if (::stat(source.c_str(), &st) != 0)
    ReadFail("cannot find the data file '" + source + "'.");
  if (ics->get()->version != 1) CheckSourceInFolder(*header_file_, source, st);
  if (!S_ISREG(st.st_mode))
    ReadFail("the data file '" + source + "' is not a regular file.");
  if (header_file_->Same(st)) return;
  auto file = std::make_unique<ics::InputFile>(source);
  if (!file->is_open()) ReadFail("cannot open the data file '" + source + "'.");
  if (!file->Same(st)) ics::FileChanged(source);
  data_file_ = std::move(file);
  header_file_->CheckUnchanged();
}

const ics::InputFile& ICSReader::Data() const { return data_file_ ? *data_file_ : *header_file_; }

std::unique_ptr<ics::DataStream> ICSReader::OpenData() const {
  const ics::InputFile& data = Data();
  if (gzip_) return std::make_unique<ics::GzipData>(data.fd(), data.path(), data_offset_, data_bytes_);
  return std::make_unique<ics::PlainData>(data.fd(), data.path(), data_offset_, data_bytes_);
}

// A read ends with every file it used still the one first opened, under
// its name and unchanged: a file replaced or rewritten meanwhile is
// refused rather than mixed with what was read before.
void ICSReader::CheckFilesUnchanged() const {
  header_file_->CheckUnchanged();
  if (data_file_) data_file_->CheckUnchanged();
}

// A read, then the check that its files did not change; a read that fails
// on a file that changed meanwhile says so rather than what it tripped on.
template <typename F>
void ICSReader::Checked(F read) {
  try {
    read();
  } catch (const IOException&) {
    CheckFilesUnchanged();
    throw;
  }
  CheckFilesUnchanged();
}

// libics opens the data by name; the name must name the file held before
// and after, and while it is held no other file can take its inode.
template <typename F>
void ICSReader::ThroughLibics(F read) {
  CheckFilesUnchanged();
  Checked(read);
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
    ReadFail("the requested voxel type does not match the file's data.");
}

// The VOI's box on the spatial axes; the colour axis keeps all three planes.
void ICSReader::SetRegion() {
  Vector3d<size_t> extent(1, 1, 1);
  for (int d = 0; d < ndims && d < 3; ++d) extent[static_cast<unsigned long>(d)] = dims_[d];
  if (!RegionInside(*voi, extent)) ReadFail("the region lies outside the image.");
  for (int d = 0; d < ndims && d < 3; ++d) {
    const unsigned long axis = static_cast<unsigned long>(d);
    roi_offset[d] = static_cast<size_t>(voi->offset[axis]);
    roi_size[d] = voi->size[axis];
  }
}

size_t ICSReader::RegionBytes() const {
  size_t bytes = imel_size_;
  for (int i = 0; i < file_dims_; ++i) bytes = CheckedMul(bytes, roi_size[i], kReaderPrefix);
  return bytes;
}

// The whole data, the box of the VOI, or `bytes` after `skip` of them.
void ICSReader::ReadWhole(void* dst, size_t bytes) {
  // libics fills a smaller buffer with part of the data without a word.
  if (bytes != data_bytes_) ReadFail("the image does not match the file's data.");
  if (by_libics_) {
    ThroughLibics([&] { IcsError2IOException(IcsGetData(ics->get(), dst, bytes)); });
    return;
  }
  Checked([&] {
    const std::unique_ptr<ics::DataStream> data = OpenData();
    data->Read(dst, bytes);
    data->Finish();
  });
  ics::ReorderBytes(static_cast<unsigned char*>(dst), bytes, ics->get()->byteOrder, imel_size_);
}

void ICSReader::ReadRegion(void* dst, size_t bytes) {
  SetRegion();
  if (RegionBytes() != bytes) ReadFail("the region does not match the file's data.");
  if (by_libics_) {
    ThroughLibics([&] {
      IcsError2IOException(IcsGetROIData(ics->get(), roi_offset.get(), roi_size.get(), nullptr, dst, bytes));
    });
    return;
  }
  Checked([&] {
    const std::unique_ptr<ics::DataStream> data = OpenData();
    ics::ReadBox(*data, file_dims_, dims_, roi_offset.get(), roi_size.get(), imel_size_,
                 static_cast<unsigned char*>(dst));
  });
  ics::ReorderBytes(static_cast<unsigned char*>(dst), bytes, ics->get()->byteOrder, imel_size_);
}

void ICSReader::ReadBlock(void* dst, size_t skip, size_t bytes) {
  if (by_libics_) {
    ThroughLibics([&] {
      if (skip > 0) IcsError2IOException(IcsSkipDataBlock(ics->get(), skip));
      IcsError2IOException(IcsGetDataBlock(ics->get(), dst, bytes));
      // Close the stream, or a further read would skip on from where this ended.
      IcsError2IOException(IcsCloseIds(ics->get()));
    });
    return;
  }
  Checked([&] {
    const std::unique_ptr<ics::DataStream> data = OpenData();
    data->Skip(skip);
    data->Read(dst, bytes);
    data->Finish();
  });
  ics::ReorderBytes(static_cast<unsigned char*>(dst), bytes, ics->get()->byteOrder, imel_size_);
}

template <typename T>
void ICSReader::LoadData(T* dst) {
  RequireInfo();
  CheckElementSize(sizeof(T));
  const size_t bytes = CheckedMul(VoxelsToRead(), sizeof(T), kReaderPrefix);
  if (channel < -1) ReadFail("invalid channel " + itos(channel) + ".");

  if (voi != nullptr) {
    // libics reopens the data for a region and would ignore a skip.
    if (channel > 0) ReadFail("a channel cannot be read by region.");
    ReadRegion(dst, bytes);
    return;
  }
  if (channel == -1) {
    ReadWhole(dst, bytes);
    return;
  }
  // Blocks of this read's size; `channel` picks one. IcsGetData would start
  // again from the beginning, so the block is read from the skipped stream.
  const size_t skip = CheckedMul(static_cast<size_t>(channel), bytes, kReaderPrefix);
  if (skip > data_bytes_ || bytes > data_bytes_ - skip)
    ReadFail("channel " + itos(channel) + " lies beyond the file's data.");
  ReadBlock(dst, skip, bytes);
}

template <typename T>
void ICSReader::LoadRGBData(RGB_generic<T>* dst) {
  RequireInfo();
  CheckElementSize(sizeof(T));
  const size_t n = VoxelsToRead();
  const size_t components = CheckedMul(n, 3, kReaderPrefix);
  const size_t bytes = CheckedMul(components, sizeof(T), kReaderPrefix);
  std::vector<T> planes(components);
  if (voi != nullptr)
    ReadRegion(planes.data(), bytes);
  else
    ReadWhole(planes.data(), bytes);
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
}  // namespace ozr
