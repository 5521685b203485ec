// The reader and writer factory. It keeps no state: every decision is made
// from the format code, with one table for readers and one for writers.
#include "io/ozrio.h"

#include <unistd.h>

#include <string>
#include <vector>

#include "core/basic.h"
#include "core/toolbox.h"
#include "io/imgICS.h"
#include "io/imgOZR.h"
#include "io/imgsequence.h"
#include "io/imgTIFF.h"

namespace ozr {

namespace {

const char* const kReaderPrefix = "OZR::ImageReader: ";
const char* const kWriterPrefix = "OZR::ImageWriter: ";
const char* const kUnknownFormat = "unknown image file format.";
const char* const kRecompile = "recompile 'ozrlib' with flag ";
const char* const kNullWriterName = "CreateWriter: The file name is a null pointer.";

// The build flag a format's missing back-end would need; null for formats
// that have a back-end or are not known at all.
const char* MissingBackEndFlag(FileFormat format) {
  switch (format) {
    case IMG_TARGA:
      return "WITH_TARGA";
    case IMG_JPEG:
      return "WITH_JPEG";
    case IMG_PNG:
      return "WITH_PNG";
    case IMG_RAW:
      return "WITH_METAIO";
    case IMG_HDF5:
      return "WITH_HDF5";
    case IMG_DCM:
      return "WITH_DCM";
    default:
      return nullptr;
  }
}

// The failure for a format without a back-end, or for an unknown one.
[[noreturn]] void ThrowNoBackEnd(const char* prefix, FileFormat format) {
  const char* flag = MissingBackEndFlag(format);
  if (flag != nullptr) throw IOException(std::string(prefix) + kRecompile + flag);
  throw IOException(std::string(prefix) + kUnknownFormat);
}

ImageReader* CreateFileReader(const std::string& name,
                              const VOI<T_pair<int, unsigned long> >* voi) {
  const FileFormat format = GuessFileFormat(name.c_str());
  switch (format) {
    case IMG_TIFF:
      return new TIFFReader(name.c_str(), voi);
    case IMG_ICS_V1:
    case IMG_ICS:
      return new ICSReader(name.c_str(), voi);
    case IMG_OZR:
      return new OZRReader(name.c_str(), voi);
    default:
      ThrowNoBackEnd(kReaderPrefix, format);
  }
}

}  // namespace

ImageReader* CreateReader(const char* name, const VOI<T_pair<int, unsigned long> >* voi,
                          bool is_mask) {
  std::vector<std::string> names;
  MaskExpand(name, names, is_mask);

  // Several names form one volume; the sequence checks and opens each file
  // itself. Plain names always expand to themselves, so only a mask gets here.
  if (names.size() >= 2) return new SequenceReader(names, voi);

  const std::string& first = names.front();
  if (access(first.c_str(), R_OK) != 0)
    throw IOException(std::string(kReaderPrefix) + "file '" + first +
                      "' not found or cannot be read.");
  return CreateFileReader(first, voi);
}

ImageWriter* CreateWriter(const char* name, FileFormat format, Vector3d<size_t> size,
                          const VOI<T_pair<int, unsigned long> >* /*voi*/) {
  if (name == nullptr) throw InternalException(kNullWriterName);
  if (format == IMG_UNKNOWN) format = GuessFileFormat(name);
  if (format == IMG_UNKNOWN) throw IOException(std::string(kWriterPrefix) + kUnknownFormat);

  // Sequence rule, before the table: a 3-D image in a format that stores
  // only 2-D images becomes one file per slice. Codes outside the format
  // table are refused by the table now rather than at the first slice.
  if (size.z > 1 && !FileFormatToString(format).empty() && GetMaxDimensionality(format) == 2)
    return new SequenceWriter(name, format);

  switch (format) {
    case IMG_TIFF:
      return new TIFFWriter(name);
    case IMG_ICS_V1:
      return new ICSWriter(name, 1);
    case IMG_ICS:
      return new ICSWriter(name, 2);
    case IMG_OZR:
      return new OZRWriter(name);
    default:
      ThrowNoBackEnd(kWriterPrefix, format);
  }
}

void DestroyReader(ImageReader* reader) { delete reader; }

void DestroyWriter(ImageWriter* writer) { delete writer; }

ImgVoxelType ReadImageType(const char* name, FileFormat /*format*/) {
  ReaderHandle reader(CreateReader(name, nullptr, false));
  reader->LoadImageInfo();
  return reader->GetVoxelType();
}

ImageHeader ReadImageHeader(const char* name, FileFormat /*format*/) {
  ReaderHandle reader(CreateReader(name, nullptr, false));
  reader->LoadImageInfo();
  return ImageHeader(reader->GetDim(), reader->GetVoxelType(), reader->GetOffset(),
                     reader->GetResolution());
}

}  // namespace ozr
