/*
 * Holds the one table of file formats and answers each format question by scanning it from the
 * top. Lookups by code go through FindFormat, while lookups by name or extension walk the rows
 * themselves and stop at the first match. Rows without a back-end still answer name, extension and
 * dimension queries; they have null makers and name a build flag instead. A new format therefore
 * needs a row here, placed with care if it shares a name or extension with another.
 */
#include "io/imgformats.h"

#include <stdexcept>

#include "core/toolbox.h"
#include "io/imgICS.h"
#include "io/imgOZR.h"
#include "io/imgTIFF.h"

namespace ozr {

namespace {

typedef VOI<T_pair<int, unsigned long> > VoxelVOI;

// Each instantiation is a plain function whose address fits FormatRow::make_reader. The caller
// owns the object returned.
template <class Reader>
ImageReader* MakeReader(const std::string& name, const VoxelVOI* voi) {
  return new Reader(name.c_str(), voi);
}

template <class Writer>
ImageWriter* MakeWriter(const std::string& name) {
  return new Writer(name.c_str());
}

// The version is a template argument because make_writer takes only a name and has no room for a
// run-time value.
template <unsigned version>
ImageWriter* MakeICSWriter(const std::string& name) {
  return new ICSWriter(name.c_str(), version);
}

// Every lookup takes the first matching row, so the order matters: ICS
// version 2 (the one "ics" selects) before version 1.
const FormatRow kFormats[] = {
    {IMG_OZR, "OZR", {"ozr", nullptr}, 3, MakeReader<OZRReader>, MakeWriter<OZRWriter>, nullptr},
    {IMG_TARGA, "TARGA", {"tga", nullptr}, 2, nullptr, nullptr, "WITH_TARGA"},
    {IMG_JPEG, "JPEG", {"jpg", nullptr}, 2, nullptr, nullptr, "WITH_JPEG"},
    {IMG_PNG, "PNG", {"png", nullptr}, 2, nullptr, nullptr, "WITH_PNG"},
    {IMG_TIFF, "TIFF", {"tif", nullptr}, 3, MakeReader<TIFFReader>, MakeWriter<TIFFWriter>, nullptr},
    {IMG_RAW, "RAW", {"mha", "mhd", nullptr}, 3, nullptr, nullptr, "WITH_METAIO"},
    {IMG_ICS, "ICS", {"ics", nullptr}, 5, MakeReader<ICSReader>, MakeICSWriter<2>, nullptr},
    {IMG_ICS_V1, "ICS", {"ics", nullptr}, 5, MakeReader<ICSReader>, MakeICSWriter<1>, nullptr},
    {IMG_HDF5, "HDF5", {"h5", nullptr}, 4, nullptr, nullptr, "WITH_HDF5"},
    {IMG_DCM, "DCM", {"dcm", nullptr}, 3, nullptr, nullptr, "WITH_DCM"}};

}  // namespace

// Points into the constant table, so the result stays valid and must not be deleted.
const FormatRow* FindFormat(FileFormat format) {
  for (const FormatRow& row : kFormats)
    if (row.format == format) return &row;
  return nullptr;
}

// ---------------------------------------------------------------------------
// The format vocabulary of io/imgfiles.h

FileFormat StringToFileFormat(const std::string& name) {
  // "TIFF" and "IMG_TIFF" both match, "tiff" does not. Both ICS rows are named "ICS", so no string
  // selects version 1; it is reached by its code alone.
  for (const FormatRow& row : kFormats)
    if (name == row.name || name == std::string("IMG_") + row.name) return row.format;
  return IMG_UNKNOWN;
}

std::string FileFormatToString(FileFormat format) {
  const FormatRow* row = FindFormat(format);
  return row ? row->name : "";
}

std::string FileFormatToExtension(FileFormat format) {
  const FormatRow* row = FindFormat(format);
  return row ? row->extensions[0] : "";
}

FileFormat ExtensionToFileFormat(const std::string& ext) {
  // The inner loop relies on the null that ends each extension list. "tif" and "TIF" match, while
  // "Tif" and "tiff" fall through to IMG_UNKNOWN.
  for (const FormatRow& row : kFormats)
    for (const char* const* e = row.extensions; *e != nullptr; ++e)
      if (ext == *e || ext == UpperCase(*e)) return row.format;
  return IMG_UNKNOWN;
}

FileFormat GuessFileFormat(const char* filename) {
  // Tested before the std::string is built, which must not be given null.
  if (filename == nullptr) throw std::logic_error("ozr: a file name must not be null");
  std::string ext;
  GetExtension(std::string(filename), ext);
  return ExtensionToFileFormat(ext);
}

size_t GetMaxDimensionality(FileFormat format) {
  const FormatRow* row = FindFormat(format);
  return row ? row->max_dims : 2;
}

}  // namespace ozr
