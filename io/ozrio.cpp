// The reader and writer factory. It keeps no state: every decision is made
// from the format code, through the format table.
#include "io/ozrio.h"

#include <unistd.h>

#include <string>
#include <vector>

#include "core/basic.h"
#include "core/toolbox.h"
#include "io/imgformats.h"
#include "io/imgsequence.h"

namespace ozr {

namespace {

const char* const kReaderPrefix = "OZR::ImageReader: ";
const char* const kWriterPrefix = "OZR::ImageWriter: ";
const char* const kUnknownFormat = "unknown image file format.";
const char* const kRecompile = "recompile 'ozrlib' with flag ";
const char* const kNullWriterName = "CreateWriter: The file name is a null pointer.";

// The failure for a format without a back-end (its build flag), or for one
// the table does not know.
[[noreturn]] void ThrowNoBackEnd(const char* prefix, const FormatRow* row) {
  if (row != nullptr && row->missing_flag != nullptr)
    throw IOException(std::string(prefix) + kRecompile + row->missing_flag);
  throw IOException(std::string(prefix) + kUnknownFormat);
}

ImageReader* CreateFileReader(const std::string& name,
                              const VOI<T_pair<int, unsigned long> >* voi) {
  const FormatRow* row = FindFormat(GuessFileFormat(name.c_str()));
  if (row == nullptr || row->make_reader == nullptr) ThrowNoBackEnd(kReaderPrefix, row);
  return row->make_reader(name, voi);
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

  // Sequence rule, before the back-ends: a 3-D image in a format that
  // stores only 2-D images becomes one file per slice. Codes outside the
  // format table are refused by the table now rather than at the first slice.
  const FormatRow* row = FindFormat(format);
  if (size.z > 1 && row != nullptr && row->max_dims == 2) return new SequenceWriter(name, format);

  if (row == nullptr || row->make_writer == nullptr) ThrowNoBackEnd(kWriterPrefix, row);
  return row->make_writer(name);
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
