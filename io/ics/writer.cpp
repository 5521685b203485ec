// The ICS writer: libics writes the header, and the data too unless the
// workers deflate them in chunks; every file goes through the save's
// output files.
#include "io/imgICS.h"

#include <fcntl.h>
#include <libics_ll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/parallel.h"
#include "core/toolbox.h"
#include "core/voxeltypes.h"
#include "io/file_descriptor.h"
#include "io/ics/deflate.h"
#include "io/ics/file.h"
#include "io/ics/internal.h"
#include "io/outputfile.h"

namespace ozr {

using ics::CheckedMul;
using ics::CheckNameLength;
using ics::FormatOf;
using ics::IcsVoxelFormat;
using ics::kWriterPrefix;
using ics::WriteFail;

namespace {

const char kUnknownVersion[] = "ozrcore: Unknown ICS version.";

[[noreturn]] void RefuseVoxels(const std::string& type) {
  WriteFail("voxel type " + type + " cannot be stored in an ICS file.");
}

// Registers a final name and returns a name of its temporary file that
// libics can hold; a failure reads as libics's failure to open the file.
std::string AddOutput(OutputFiles& set, const std::string& name, Ics_Error as) {
  std::string failure;
  try {
    IcsError2IOException(as);
  } catch (const IOException& e) {
    failure = e.message;
  }
  const std::string reachable = set.ShortName(set.Add(name, failure), ICS_MAXPATHLEN);
  if (reachable.empty()) WriteFail("no temporary name within libics's limit for '" + name + "'");
  return reachable;
}

}  // namespace

// ---------------------------------------------------------------------------
// ICSWriter

ICSWriter::ICSWriter(const char* name, unsigned version)
    : ImageWriter(name, nullptr), ics(std::make_unique<IcsFile>()) {
  if (version != 1 && version != 2) throw LibException(kUnknownVersion);
  CheckNameLength(kWriterPrefix, name);
  ics->Open(name, version == 1 ? "w1" : "w2");
}

ICSWriter::~ICSWriter() = default;

void ICSWriter::RequireOpen() const {
  if (!ics->is_open())
    throw InternalException(std::string(kWriterPrefix) + "the file has already been written.");
}

void ICSWriter::SaveImageInfo() {
  RequireOpen();
  const IcsVoxelFormat* format = FormatOf(header.voxel_type);
  if (format == nullptr) RefuseVoxels(VoxelTypeToString(header.voxel_type));
  ICS* h = ics->get();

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

// The temporary files libics is to write instead of the final ones: the
// header and, for version 1, the data file beside it. Registering them is
// the first thing that touches the disk; a failure there reads as libics's
// own failure to open the file.
ICSWriter::Temporaries ICSWriter::AddOutputs() {
  ICS* h = ics->get();
  Temporaries t;
  char final_ics[ICS_MAXPATHLEN];
  IcsGetIcsName(final_ics, header.name.c_str(), 0);
  t.ics = AddOutput(Outputs(), final_ics, IcsErr_FOpenIcs);
  if (h->version == 1) {
    char final_ids[ICS_MAXPATHLEN];
    IcsGetIdsName(final_ids, final_ics);
    t.ids = AddOutput(Outputs(), final_ids, IcsErr_FOpenIds);
  }
  // The same base name in the private folder: the header libics writes
  // holds exactly the bytes a direct write of the final name would.
  IcsGetIcsName(h->filename, t.ics.c_str(), 0);
  return t;
}

void ICSWriter::WriteFile(const void* data, size_t bytes) {
  RequireOpen();
  // A failure here leaves the handle open; destroying the writer then
  // releases it without writing anything.
  IcsError2IOException(IcsSetData(ics->get(), data, bytes));
  const bool chunked = Chunked(bytes);
  const Temporaries t = AddOutputs();
  if (chunked)
    WriteChunked(t, static_cast<const unsigned char*>(data), bytes);
  else
    WriteThroughLibics(t);
  CommitOutputs();
}

// Gzip data of more than one chunk are deflated by the workers; with one
// worker libics writes them, byte for byte as it always has.
bool ICSWriter::Chunked(size_t bytes) const {
  return ics->get()->compression == IcsCompr_gzip && bytes > ics::ChunkBytes(bytes) && WorkerCount() > 1;
}

// libics reads the data during IcsClose, which writes the whole file.
void ICSWriter::WriteThroughLibics(const Temporaries& t) {
  const Ics_Error e = ics->Close();
  if (!t.ids.empty()) {
    // libics names the data file after the header, which may differ from
    // the registered one when the final header name is a link.
    char written[ICS_MAXPATHLEN];
    IcsGetIdsName(written, t.ics.c_str());
    if (t.ids != written) {
      if (e == IcsErr_Ok && ::rename(written, t.ids.c_str()) != 0) {
        ::unlink(written);
        IcsError2IOException(IcsErr_FWriteIds);
      }
      if (e != IcsErr_Ok) ::unlink(written);
    }
  }
  IcsError2IOException(e);
}

// The header through libics, then the data as one gzip member: appended to
// a version 2 header, or the whole version 1 data file.
void ICSWriter::WriteChunked(const Temporaries& t, const unsigned char* data, size_t bytes) {
  ICS* h = ics->get();
  IcsError2IOException(IcsWriteIcs(h, nullptr));
  const int level = h->compLevel;
  ics->Discard();
  const bool v1 = !t.ids.empty();
  const int flags = v1 ? O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC : O_WRONLY | O_APPEND | O_CLOEXEC;
  FileDescriptor fd(::open((v1 ? t.ids : t.ics).c_str(), flags, 0666));
  if (fd.get() < 0) IcsError2IOException(IcsErr_FOpenIds);
  ics::WriteGzipMember(fd.get(), data, bytes, level);
  if (!fd.Close()) IcsError2IOException(IcsErr_FCloseIds);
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

void ICSWriter::SaveImageData(const int*) { RefuseVoxels("int"); }
void ICSWriter::SaveImageData(const unsigned long*) { RefuseVoxels("unsigned long"); }
void ICSWriter::SaveImageData(const Vector3d<float>*) { RefuseVoxels("vector3d<float>"); }
void ICSWriter::SaveImageData(const Vector3d<double>*) { RefuseVoxels("vector3d<double>"); }
}  // namespace ozr
