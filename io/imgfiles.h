// The file layer's vocabulary of file formats and the abstract
// reader and writer that every image file back-end implements.
//
// Readers fill, and writers take, flat arrays of voxels: x fastest, then y,
// then z. The file layer never sees an image volume.
#ifndef OZR_IO_IMGFILES_H
#define OZR_IO_IMGFILES_H

#include <complex>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/basic.h"
#include "core/resolution.h"
#include "core/vector3d.h"
#include "core/voxeltypes.h"

namespace ozr {

class OutputFiles;

// ---------------------------------------------------------------------------
// File formats (the voxel types and their names are in core/voxeltypes.h)

enum FileFormat : std::int32_t {
  IMG_UNKNOWN = 0,  // for the writer factory: take the format from the name
  IMG_TARGA = 1,
  IMG_OZR = 2,
  IMG_JPEG = 3,
  IMG_PNG = 4,
  IMG_TIFF = 5,
  IMG_RAW = 6,
  IMG_ICS_V1 = 7,
  IMG_ICS = 8,  // ICS version 2, the one that "ics" selects
  IMG_HDF5 = 9,
  IMG_DCM = 10
};

// The lookups below (defined with the format table, io/imgformats.cpp) scan
// the table from its first row and take the first match, so "ics" means ICS
// version 2 and IMG_RAW has "mha".
// Matches a format name or "IMG_" + name, case-sensitive; else IMG_UNKNOWN.
FileFormat StringToFileFormat(const std::string& name);
// Empty for codes without a row.
std::string FileFormatToString(FileFormat format);
// Without the dot; empty for codes without a row.
std::string FileFormatToExtension(FileFormat format);
// Matches the table's extension as written or in upper case only.
FileFormat ExtensionToFileFormat(const std::string& ext);
// From the extension of the name alone; the file is never opened.
// A null name throws std::logic_error.
FileFormat GuessFileFormat(const char* filename);
// 2 for codes without a row.
size_t GetMaxDimensionality(FileFormat format);
std::string UpperCase(std::string text);

// ---------------------------------------------------------------------------
// Regions

// Whether voxels offset .. offset + size - 1 lie inside 0 .. extent - 1; an
// empty span counts as inside when it starts at or before the end. A
// negative offset never does. Written without the sum, which could wrap.
bool SpanInside(long offset, unsigned long size, size_t extent);
// The same on all three axes of an image of `dim` voxels: the one test every
// reader and the volume apply to a region before reading it.
bool RegionInside(const VOI<T_pair<int, unsigned long> >& region, const Vector3d<size_t>& dim);

// ---------------------------------------------------------------------------
// Headers

// Key/value description entries; they travel in memory only.
typedef std::map<std::string, std::string> DescriptionMap;

// The header record that every reader and writer holds.
//
// `resolution` is null when the file has none. The header owns it: it is
// deleted by the header's destructor (never delete it yourself; assign a
// new'd vector only while it is null, or write through the pointer). Copies
// of a header get their own copy of the vector.
struct ImageFileHeader {
  std::string name;
  Vector3d<size_t> size;
  ImgVoxelType voxel_type;
  bool compression;
  bool top_down;
  bool left_right;
  std::int32_t bits_per_pixel;
  bool inverted;
  Vector3d<float> offset;
  Vector3d<float>* resolution;
  DescriptionMap description;

  // A null name throws std::logic_error.
  ImageFileHeader(const char* name, Vector3d<size_t> size, ImgVoxelType voxel_type,
                  bool compression, bool top_down, bool left_right);
  ImageFileHeader(const ImageFileHeader& other);
  ImageFileHeader& operator=(const ImageFileHeader& other);
  ~ImageFileHeader();
};

// A file's header as handed to callers.
struct ImageHeader {
  Vector3d<size_t> size;
  ImgVoxelType voxel_type;
  Vector3d<float> offset;
  Resolution resolution;

  // A null resolution gives an undefined one.
  ImageHeader(const Vector3d<size_t>& size, ImgVoxelType voxel_type,
              const Vector3d<float>& offset, const Vector3d<float>* resolution);
};

// ---------------------------------------------------------------------------
// Reader and writer interfaces
//
// Created only by the factory and released only through its destroy
// functions. A back-end that overrides some LoadImageData/SaveImageData
// overloads should add `using ImageReader::LoadImageData;` (or the writer's
// equivalent) so that the others stay visible on the derived class. It
// declares its overrides from the voxel-type lists, e.g.
//   OZR_FOR_EACH_COMMON_VOXEL_TYPE(OZR_LOAD_OVERRIDE)
//   OZR_LOAD_OVERRIDE(float)
//
// Reading a volume: ChooseChannel, LoadImageInfo, GetDim, ChooseChannel
// again, the accessors, LoadImageData(T*) for the volume's T, destroy.
// Writing: the setters, SaveImageInfo, SaveImageData(const T*), destroy.
// A writer's files reach their final names only when SaveImageData has
// finished them; destroying a writer that has not removes what it wrote.

#define OZR_LOAD_OVERRIDE(T) void LoadImageData(T* dst) override;
#define OZR_SAVE_OVERRIDE(T) void SaveImageData(const T* src) override;

class ImageReader {
 public:
  ImageFileHeader header;
  std::int32_t channel;  // -1: none chosen
  const VOI<T_pair<int, unsigned long> >* voi;  // borrowed; null means the whole image

  virtual ~ImageReader();

  // Replaces `names` by every file this reader reads; returns their number.
  virtual size_t GetFileNames(std::vector<std::string>& names);
  virtual int GetNumChannels();
  virtual void ChooseChannel(int channel);
  virtual void LoadImageInfo() = 0;

  // Fill dst with all voxels, or exactly those of `voi` when it is set.
  // Every back-end reads the common voxel types.
#define OZR_PURE_LOAD(T) virtual void LoadImageData(T* dst) = 0;
  OZR_FOR_EACH_COMMON_VOXEL_TYPE(OZR_PURE_LOAD)
#undef OZR_PURE_LOAD
  // Types a back-end may not support: the base versions do nothing.
#define OZR_OPTIONAL_LOAD(T) virtual void LoadImageData(T* dst);
  OZR_FOR_EACH_OTHER_VOXEL_TYPE(OZR_OPTIONAL_LOAD)
#undef OZR_OPTIONAL_LOAD

  Vector3d<size_t> GetDim() const { return header.size; }
  ImgVoxelType GetVoxelType() const { return header.voxel_type; }
  Vector3d<float> GetOffset() const { return header.offset; }
  // Null when the file has no resolution; the reader keeps ownership.
  const Vector3d<float>* GetResolution() const { return header.resolution; }
  const DescriptionMap& GetDescription() const { return header.description; }

  ImageReader(const ImageReader&) = delete;
  ImageReader& operator=(const ImageReader&) = delete;

 protected:
  ImageReader();
  ImageReader(const char* name, const VOI<T_pair<int, unsigned long> >* voi);
};

class ImageWriter {
 public:
  ImageFileHeader header;
  const VOI<T_pair<int, unsigned long> >* voi;  // stored, read by no writer

  virtual ~ImageWriter();

  virtual void SaveImageInfo();
  // Every back-end writes the common voxel types.
#define OZR_PURE_SAVE(T) virtual void SaveImageData(const T* src) = 0;
  OZR_FOR_EACH_COMMON_VOXEL_TYPE(OZR_PURE_SAVE)
#undef OZR_PURE_SAVE
  // Types a back-end may not support: the base versions do nothing.
#define OZR_OPTIONAL_SAVE(T) virtual void SaveImageData(const T* src);
  OZR_FOR_EACH_OTHER_VOXEL_TYPE(OZR_OPTIONAL_SAVE)
#undef OZR_OPTIONAL_SAVE

  void SetDim(size_t x, size_t y, size_t z);
  void SetDim(Vector3d<size_t> size);
  void SetVoxelType(ImgVoxelType type);
  void SetCompression(bool compression);
  void SetOffset(Vector3d<float> offset);
  // Allocates the vector on the first call, overwrites it afterwards.
  void SetResolution(Vector3d<float> resolution);
  void SetDescription(const DescriptionMap& description);

  // A sequence hands its set to its slice writers, which then add their
  // files to it and leave the commit to the sequence.
  void ShareOutputs(std::shared_ptr<OutputFiles> set);

  ImageWriter(const ImageWriter&) = delete;
  ImageWriter& operator=(const ImageWriter&) = delete;

 protected:
  ImageWriter(const char* name, const VOI<T_pair<int, unsigned long> >* voi);

  // The set this writer adds its files to: its own, unless shared.
  OutputFiles& Outputs();
  // Commits the writer's own set; does nothing for a shared one.
  void CommitOutputs();

 private:
  std::shared_ptr<OutputFiles> outputs_;
  bool shared_outputs_ = false;
};

}  // namespace ozr

#endif
