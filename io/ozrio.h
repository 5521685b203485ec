// The reader and writer factory: the only place where a file back-end is
// chosen and created, from a file name (and, for writers, a format code).
//
// Readers and writers made here are released only through DestroyReader and
// DestroyWriter; ReaderHandle and WriterHandle do that on every path.
#ifndef OZR_IO_OZRIO_H
#define OZR_IO_OZRIO_H

#include <cstddef>
#include <memory>

#include "core/vector3d.h"
#include "io/imgfiles.h"

namespace ozr {

// Expands the name (is_mask: a regular-expression mask), checks that the
// file can be read, guesses the format from the extension alone and
// constructs the back-end's reader. Nothing is read from the file yet.
// `voi` (null: the whole image) is borrowed for the reader's lifetime.
ImageReader* CreateReader(const char* name,
                          const VOI<T_pair<int, unsigned long> >* voi = nullptr,
                          bool is_mask = false);

// Constructs the writer for `format`, or for the format guessed from the
// name when it is IMG_UNKNOWN. `size` only decides whether a 3-D image goes
// to a sequence of 2-D files; `voi` is not used.
ImageWriter* CreateWriter(const char* name, FileFormat format,
                          Vector3d<size_t> size,
                          const VOI<T_pair<int, unsigned long> >* voi = nullptr);

// Null does nothing. A writer's files are finished by its SaveImageData;
// destroying a writer that has not finished them removes what it began.
void DestroyReader(ImageReader* reader);
void DestroyWriter(ImageWriter* writer);

struct ReaderDestroyer {
  void operator()(ImageReader* reader) const noexcept { DestroyReader(reader); }
};
struct WriterDestroyer {
  void operator()(ImageWriter* writer) const noexcept { DestroyWriter(writer); }
};
typedef std::unique_ptr<ImageReader, ReaderDestroyer> ReaderHandle;
typedef std::unique_ptr<ImageWriter, WriterDestroyer> WriterHandle;

// The voxel type of the named file, from its header only. `format` is not
// used: the name's extension decides.
ImgVoxelType ReadImageType(const char* name, FileFormat format = IMG_UNKNOWN);

// Size, voxel type, offset and resolution of the named file. `format` is not
// used.
ImageHeader ReadImageHeader(const char* name, FileFormat format = IMG_UNKNOWN);

}  // namespace ozr

#endif
