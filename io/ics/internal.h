// What the ICS reader and writer share: their message prefixes, the libics
// limit on file names, and how voxel types map to libics's data types.
#ifndef OZR_IO_ICS_INTERNAL_H
#define OZR_IO_ICS_INTERNAL_H

#include <libics.h>

#include <cstddef>
#include <string>

#include "core/voxeltypes.h"

namespace ozr {
namespace ics {

extern const char kReaderPrefix[];
extern const char kWriterPrefix[];

[[noreturn]] void Fail(const char* prefix, const std::string& what);
[[noreturn]] void ReadFail(const std::string& what);
[[noreturn]] void WriteFail(const std::string& what);

// libics keeps file names in buffers of ICS_MAXPATHLEN and cuts longer ones
// without a word, which would make it read or write another file.
void CheckNameLength(const char* prefix, const char* name);

// a * b, or "<prefix>the image is too large." when it does not fit.
size_t CheckedMul(size_t a, size_t b, const char* prefix);

struct IcsVoxelFormat {
  ImgVoxelType code;
  Ics_DataType data_type;
  bool colour;  // three planes on a last axis "RGB"
  size_t bits;  // significant bits
};

// Null for the voxel types that ICS cannot store.
const IcsVoxelFormat* FormatOf(ImgVoxelType type);

// The voxel type of a file's data: one significant bit of 8 is binary, a
// colour axis picks the colour type where there is one, signed integers
// read as their unsigned kind.
ImgVoxelType VoxelTypeOf(Ics_DataType dt, size_t significant_bits, bool colour);

}  // namespace ics
}  // namespace ozr

#endif
