// What the reader targets share: a scratch folder for the input files, the
// load of a volume by its voxel type, and the checks that make a silently
// wrong result a finding.
//
// A target catches only the library's own exceptions: anything else that
// leaves the library (a standard exception, a crash, a sanitizer report, an
// allocation over libFuzzer's -malloc_limit_mb) is a finding.
#ifndef OZR_FUZZ_HARNESS_H
#define OZR_FUZZ_HARNESS_H

#include <sys/stat.h>
#include <unistd.h>

#include <complex>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "core/basic.h"
#include "core/vector3d.h"
#include "core/voxeltypes.h"
#include "io/imgfiles.h"
#include "io/ozrio.h"

namespace ozr_fuzz {

// Volumes up to this size are loaded; larger claims are only described
// (and, for TIFF, checked against what the file's strips can hold), which
// keeps each run within libFuzzer's time and memory limits.
constexpr size_t kMaxLoadBytes = size_t(128) << 20;
// Volumes up to this size are also loaded twice and written back.
constexpr size_t kMaxCheckBytes = size_t(1) << 20;

[[noreturn]] inline void Finding(const std::string& what) {
  std::fprintf(stderr, "FINDING: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

// One folder per process, on /dev/shm where it exists (about as fast as
// memory), removed at exit.
class Scratch {
 public:
  static Scratch& Get() {
    static Scratch scratch;
    return scratch;
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  static void Write(const std::string& path, const uint8_t* data, size_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) Finding("cannot create the scratch file " + path);
    const bool ok = (size == 0 || std::fwrite(data, 1, size, f) == size);
    if (std::fclose(f) != 0 || !ok) Finding("cannot write the scratch file " + path);
  }

  ~Scratch() {
    std::string cmd = "rm -rf '" + dir_ + "'";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", dir_.c_str());
  }

 private:
  Scratch() {
    const char* base = std::getenv("FUZZ_SCRATCH");
    struct stat st;
    std::string root = base && *base ? base : (::stat("/dev/shm", &st) == 0 ? "/dev/shm" : "/tmp");
    dir_ = root + "/vizoza-fuzz-" + std::to_string(::getpid());
    if (::mkdir(dir_.c_str(), 0700) != 0 && ::stat(dir_.c_str(), &st) != 0)
      Finding("cannot create the scratch folder " + dir_);
  }
  std::string dir_;
};

// Number of voxels, or false when the product overflows.
inline bool VoxelCount(const ozr::Vector3d<size_t>& s, size_t& n) {
  return !__builtin_mul_overflow(s.x, s.y, &n) && !__builtin_mul_overflow(n, s.z, &n);
}

// A flat array of exactly n voxels, pre-filled with one byte value, so that
// AddressSanitizer sees any write past its end and a second load with
// another filling shows voxels that the reader left alone.
template <typename T>
struct Voxels {
  Voxels(size_t n, unsigned char fill) : count(n), bytes(new unsigned char[n * sizeof(T)]) {
    std::memset(bytes.get(), fill, n * sizeof(T));
  }
  T* data() { return reinterpret_cast<T*>(bytes.get()); }
  const T* data() const { return reinterpret_cast<const T*>(bytes.get()); }
  size_t count;
  std::unique_ptr<unsigned char[]> bytes;
};

// Reads every voxel as its type, so that UndefinedBehaviorSanitizer sees a
// bool that is neither 0 nor 1.
template <typename T>
void Touch(const Voxels<T>&) {}
template <>
inline void Touch<bool>(const Voxels<bool>& v) {
  size_t set = 0;
  for (size_t i = 0; i < v.count; ++i) set += v.data()[i] ? 1 : 0;
  if (set > v.count) Finding("impossible count of set voxels");
}

// How a reader for one input is made: the file name and a region.
struct Source {
  std::string name;
  const ozr::VOI<ozr::T_pair<int, unsigned long> >* voi;
};

// A region inside `dim` chosen by `selector`: none, an inner box, the last
// voxel, or the first row of the last slice. Only regions that a caller may
// pass (inside the image, not empty) are chosen.
inline bool ChooseRegion(unsigned selector, const ozr::Vector3d<size_t>& dim,
                         ozr::VOI<ozr::T_pair<int, unsigned long> >& voi) {
  if (dim.x == 0 || dim.y == 0 || dim.z == 0) return false;
  if (dim.x > 1u << 30 || dim.y > 1u << 30 || dim.z > 1u << 30) return false;
  ozr::Vector3d<int> o(0, 0, 0);
  ozr::Vector3d<size_t> s = dim;
  switch (selector % 4) {
    case 1:
      for (int a = 0; a < 3; ++a) {
        o[a] = static_cast<int>(dim[a] / 3);
        s[a] = dim[a] - 2 * (dim[a] / 3);
      }
      break;
    case 2:
      o = ozr::Vector3d<int>(int(dim.x - 1), int(dim.y - 1), int(dim.z - 1));
      s = ozr::Vector3d<size_t>(1, 1, 1);
      break;
    case 3:
      o = ozr::Vector3d<int>(0, 0, int(dim.z - 1));
      s = ozr::Vector3d<size_t>(dim.x, 1, 1);
      break;
    default:
      return false;
  }
  voi.offset = o;
  voi.size = s;
  return true;
}

// Creates the reader through the factory and loads the header. False when
// the library refused the file with its own exception.
inline ozr::ReaderHandle OpenAndDescribe(const Source& src) {
  try {
    ozr::ReaderHandle reader(ozr::CreateReader(src.name.c_str(), src.voi, false));
    reader->ChooseChannel(-1);
    reader->LoadImageInfo();
    reader->ChooseChannel(-1);
    return reader;
  } catch (const ozr::LibException&) {
    return ozr::ReaderHandle();
  }
}

// Loads the voxels into a buffer filled with `fill`; false when the library
// refused with its own exception.
template <typename T>
bool LoadInto(const Source& src, const ozr::Vector3d<size_t>& want, Voxels<T>& out) {
  ozr::ReaderHandle reader = OpenAndDescribe(src);
  if (!reader) return false;
  const ozr::Vector3d<size_t> dim = reader->GetDim();
  if (!(dim == want)) Finding("the second reading describes another size");
  try {
    reader->LoadImageData(out.data());
  } catch (const ozr::LibException&) {
    return false;
  }
  Touch(out);
  return true;
}

// Writes the voxels in `format` and reads them back through the factory:
// a write that reports success must read back as exactly these voxels.
template <typename T>
void RoundTrip(const std::string& path, ozr::FileFormat format, ozr::ImgVoxelType type,
               const ozr::Vector3d<size_t>& size, bool compression, const Voxels<T>& voxels) {
  std::remove(path.c_str());
  try {
    ozr::WriterHandle writer(ozr::CreateWriter(path.c_str(), format, size, nullptr));
    writer->SetDim(size);
    writer->SetVoxelType(type);
    writer->SetCompression(compression);
    writer->SaveImageInfo();
    writer->SaveImageData(voxels.data());
    writer.reset();  // SaveImageData finished the file; let go of it before reading back
  } catch (const ozr::LibException&) {
    return;  // refused, and so not reported as written
  }
  Source back{path, nullptr};
  ozr::ReaderHandle reader = OpenAndDescribe(back);
  if (!reader) Finding("a file the library wrote cannot be described again: " + path);
  if (!(reader->GetDim() == size)) Finding("a written file reads back with another size");
  if (reader->GetVoxelType() != type) Finding("a written file reads back with another voxel type");
  Voxels<T> again(voxels.count, 0x5a);
  try {
    reader->LoadImageData(again.data());
  } catch (const ozr::LibException& e) {
    Finding("a written file cannot be read back: " + e.message);
  }
  if (std::memcmp(again.bytes.get(), voxels.bytes.get(), voxels.count * sizeof(T)) != 0)
    Finding("a written file reads back with other voxels");
}

// Loads the described volume as T. Small volumes are loaded a second time
// into a buffer filled differently (every voxel must be written, the same
// way both times) and then written back in `back_format`.
template <typename T>
void LoadAs(const Source& src, ozr::ReaderHandle reader, ozr::ImgVoxelType type,
            ozr::FileFormat back_format, bool compression) {
  const ozr::Vector3d<size_t> dim = reader->GetDim();
  const ozr::Vector3d<size_t> size = src.voi ? src.voi->size : dim;
  size_t n = 0;
  if (!VoxelCount(size, n) || n == 0 || n > kMaxLoadBytes / sizeof(T)) return;
  Voxels<T> first(n, 0x00);
  try {
    reader->LoadImageData(first.data());
  } catch (const ozr::LibException&) {
    return;
  }
  reader.reset();
  Touch(first);
  if (n * sizeof(T) > kMaxCheckBytes) return;

  Voxels<T> second(n, 0xff);
  if (!LoadInto(src, dim, second)) Finding("the second reading of the same file failed");
  if (std::memcmp(first.bytes.get(), second.bytes.get(), n * sizeof(T)) != 0)
    Finding("the reader left voxels unwritten or read differently twice");
  RoundTrip(Scratch::Get().Path(back_format == ozr::IMG_TIFF ? "back.tif" : "back.ics"), back_format, type, size, compression, first);
}

// Describes the file and, for a voxel type with data, loads it.
inline void DescribeAndLoad(const Source& src, ozr::FileFormat back_format, bool compression) {
  ozr::ReaderHandle reader = OpenAndDescribe(src);
  if (!reader) return;
  const ozr::ImgVoxelType type = reader->GetVoxelType();
  // No back-end reads the vector types (the base versions do nothing), so
  // they are only described.
  ozr::VisitVoxelType(type, [&](auto tag) {
    using T = typename decltype(tag)::type;
    if constexpr (!ozr::kIsOneOf<T, ozr::Vector3d<float>, ozr::Vector3d<double> >)
      LoadAs<T>(src, std::move(reader), type, back_format, compression);
  });
}

// The whole run for one input file: once without a region, and once with
// the region that `selector` picks inside the described size.
inline void Exercise(const std::string& name, unsigned selector, ozr::FileFormat back_format) {
  Source whole{name, nullptr};
  DescribeAndLoad(whole, back_format, (selector & 4) != 0);
  ozr::Vector3d<size_t> dim;
  {
    ozr::ReaderHandle reader = OpenAndDescribe(whole);
    if (!reader) return;
    dim = reader->GetDim();
  }
  ozr::VOI<ozr::T_pair<int, unsigned long> > voi(0, 0, 0, 0, 0, 0);
  if (!ChooseRegion(selector, dim, voi)) return;
  Source part{name, &voi};
  DescribeAndLoad(part, back_format, (selector & 4) != 0);
}

inline unsigned Selector(const uint8_t* data, size_t size) {
  unsigned h = static_cast<unsigned>(size);
  for (size_t i = 0; i < size && i < 64; ++i) h = h * 31 + data[size - 1 - i];
  return h;
}

}  // namespace ozr_fuzz

#endif
