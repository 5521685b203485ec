// The file formats, each written down once: code, name, extensions,
// greatest dimensionality, how its reader and writer are made, and the build
// flag that a format without a back-end would need. The format vocabulary of
// io/imgfiles.h (defined beside the table), the factory and the sequence
// writer's slice extension all read it. Private to the file layer and not
// installed: users reach the formats through that vocabulary and the
// factory (io/ozrio.h), never through the table's makers.
#ifndef OZR_IO_IMGFORMATS_H
#define OZR_IO_IMGFORMATS_H

#include <cstddef>
#include <string>

#include "io/imgfiles.h"

namespace ozr {

struct FormatRow {
  FileFormat format;
  const char* name;
  const char* extensions[3];  // the first is the one written; ends with null
  size_t max_dims;
  // Null for a format without a back-end.
  ImageReader* (*make_reader)(const std::string& name, const VOI<T_pair<int, unsigned long> >* voi);
  ImageWriter* (*make_writer)(const std::string& name);
  const char* missing_flag;  // the build flag its back-end needs; null when it has one
};

// The row of a format code; null for codes without one (IMG_UNKNOWN among them).
const FormatRow* FindFormat(FileFormat format);

}  // namespace ozr

#endif
