// The Image Cytometry Standard back-end: reader and writer over libics.
//
// Version 1 files are a ".ics" header with an ".ids" data file, version 2
// files hold header and data in one ".ics" file. Colour voxels are stored as
// a last axis of extent 3 with the order "RGB": three planes, red first.
#ifndef OZR_IO_IMGICS_H
#define OZR_IO_IMGICS_H

#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/basic.h"
#include "core/vector3d.h"
#include "io/imgfiles.h"

// The voxel types ICS reads beyond the common ones.
#define OZR_ICS_OTHER_VOXEL_TYPES(X) \
  X(float)                           \
  X(double)                          \
  X(std::complex<float>)             \
  X(std::complex<double>)

namespace ozr {

// True when the text is exactly "rgb" or exactly "RGB".
bool IsRGB(const char* text);

// Owner of a libics handle, private to the back-end (libics stays out of
// this header), and the back-end's own input files and data readers.
class IcsFile;
namespace ics {
class InputFile;
class DataStream;
}  // namespace ics

class ICSReader : public ImageReader {
 public:
  // Opens the header, checks its text before libics parses it, then has
  // libics parse that very file. Every file is read from the descriptor
  // opened first; one whose name names another file by the end of a read,
  // or that changed in place, is refused.
  ICSReader(const char* name, const VOI<T_pair<int, unsigned long> >* voi);
  ~ICSReader() override;

  size_t GetFileNames(std::vector<std::string>& names) override;
  void LoadImageInfo() override;

  using ImageReader::LoadImageData;
  OZR_FOR_EACH_COMMON_VOXEL_TYPE(OZR_LOAD_OVERRIDE)
  OZR_ICS_OTHER_VOXEL_TYPES(OZR_LOAD_OVERRIDE)

 private:
  template <typename T>
  void LoadData(T* dst);
  template <typename T>
  void LoadRGBData(RGB_generic<T>* dst);

  void RequireInfo() const;
  size_t VoxelsToRead() const;
  void CheckElementSize(size_t element) const;
  void SetRegion();
  size_t RegionBytes() const;
  void OpenHeader(const std::string& path, const char* name);
  void CheckDataFile();
  void OpenDataFile(const std::string& source);
  const ics::InputFile& Data() const;
  std::unique_ptr<ics::DataStream> OpenData() const;
  void CheckFilesUnchanged() const;
  template <typename F>
  void Checked(F read);
  template <typename F>
  void ThroughLibics(F read);
  void ReadWhole(void* dst, size_t bytes);
  void ReadRegion(void* dst, size_t bytes);
  void ReadBlock(void* dst, size_t skip, size_t bytes);
  void CheckByteOrder() const;

  // Axes libics handles at most (its ICS_MAXDIM).
  static const int kMaxDims = 10;

  std::unique_ptr<IcsFile> ics;
  // Region to read, one entry per file axis; only allocated with a VOI.
  std::unique_ptr<size_t[]> roi_offset;
  std::unique_ptr<size_t[]> roi_size;
  // The file's axes; after LoadImageInfo the spatial ones only.
  std::int32_t ndims = 0;

  bool info_loaded_ = false;
  int file_dims_ = 0;               // all axes, the colour axis included
  size_t dims_[kMaxDims] = {};      // extents of all axes
  size_t imel_size_ = 0;            // bytes per element of the file
  size_t data_bytes_ = 0;           // bytes of the whole layout
  // The header's file, held open from the start, and the data's when they
  // are in another file (null: in the header's).
  std::unique_ptr<ics::InputFile> header_file_;
  std::unique_ptr<ics::InputFile> data_file_;
  size_t data_offset_ = 0;
  // Plain and gzip data are read here; only "compress" data through libics.
  bool gzip_ = false;
  bool by_libics_ = false;
};

class ICSWriter : public ImageWriter {
 public:
  // version 1 or 2; any other throws a plain LibException.
  ICSWriter(const char* name, unsigned version);
  ~ICSWriter() override;

  void SaveImageInfo() override;

  using ImageWriter::SaveImageData;
  // Every voxel type; those ICS has no data type for (int, unsigned long
  // and the vectors) throw instead of writing nothing.
  OZR_FOR_EACH_VOXEL_TYPE(OZR_SAVE_OVERRIDE)

 private:
  template <typename T>
  void SaveData(const T* src);
  template <typename T>
  void SaveRGBData(const RGB_generic<T>* src);

  // Where libics writes: names of the final files' temporaries, each short
  // enough for libics's buffers.
  struct Temporaries {
    std::string ics;
    std::string ids;  // version 1 only
  };

  void RequireOpen() const;
  size_t VoxelCount() const;
  Temporaries AddOutputs();
  void WriteFile(const void* data, size_t bytes);
  bool Chunked(size_t bytes) const;
  void WriteThroughLibics(const Temporaries& t);
  void WriteChunked(const Temporaries& t, const unsigned char* data, size_t bytes);

  std::unique_ptr<IcsFile> ics;
  std::int32_t spatial_dims = 0;
};

}  // namespace ozr

#endif
