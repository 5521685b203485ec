// Volumes kept as one 2-D file per slice: the sequence reader and writer.
#ifndef OZR_IO_IMGSEQUENCE_H
#define OZR_IO_IMGSEQUENCE_H

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "io/imgfiles.h"

namespace ozr {

// ---------------------------------------------------------------------------
// Sequences of slice files
//
// A volume kept as one 2-D file per slice. The per-file readers and the
// slice writers come from the factory and go back through its destroy
// functions; each file is reached only through the interface above, so a
// sequence works with every format that has a back-end. Every voxel type is
// passed on to the per-file objects, so a sequence holds whatever its slice
// format holds.

class SequenceReader : public ImageReader {
 public:
  std::vector<std::string> names;     // slice i is the file names[i]
  std::vector<ImageReader*> readers;  // one per file, from LoadImageInfo; null if never made

  // The factory's constructor: the files of the volume, in slice order.
  SequenceReader(const std::vector<std::string>& names,
                 const VOI<T_pair<int, unsigned long> >* voi);
  // Expands the mask as a regular expression. This build has no such
  // expansion, so it always throws MaskExpand's IOException.
  SequenceReader(const char* mask, const VOI<T_pair<int, unsigned long> >* voi);
  SequenceReader();
  ~SequenceReader() override;

  size_t GetFileNames(std::vector<std::string>& list) override;
  // Passed on to the per-file readers; before LoadImageInfo there are none.
  void ChooseChannel(int channel) override;
  // Opens every file; all must hold one slice of the same size and type.
  void LoadImageInfo() override;

#define OZR_SEQUENCE_LOAD(T) void LoadImageData(T* dst) override;
  OZR_FOR_EACH_VOXEL_TYPE(OZR_SEQUENCE_LOAD)
#undef OZR_SEQUENCE_LOAD

 private:
  template <typename T>
  void LoadData(T* dst);

  bool info_loaded_ = false;
};

// The slices are written one at a time, each slice writer released before
// the next is made (so a volume of any depth needs one open file), and all
// into one set of output files: the slices appear under their names together,
// only once every one of them is complete.
class SequenceWriter : public ImageWriter {
 public:
  // One entry per slice from SaveImageInfo; only the slice being written
  // has its writer, the others are null.
  std::vector<ImageWriter*> writers;
  std::string dir;                    // of the output name, separator included
  std::string base_name;              // the output name without directory and extension
  std::string extension;              // "." and the slice format's extension
  FileFormat slice_format;

  // Nothing is created yet. slice_format IMG_UNKNOWN keeps the name's own
  // extension for the slices.
  SequenceWriter(const char* name, FileFormat slice_format);
  // Removes every slice of a save that did not complete.
  ~SequenceWriter() override;

  // Refuses what the slices cannot be, before anything is written: a slice
  // that is the input being converted, and (through a first slice writer,
  // released at once) what the slice format cannot hold.
  void SaveImageInfo() override;

#define OZR_SEQUENCE_SAVE(T) void SaveImageData(const T* src) override;
  OZR_FOR_EACH_VOXEL_TYPE(OZR_SEQUENCE_SAVE)
#undef OZR_SEQUENCE_SAVE

 protected:
  // dir + base_name, "_" and i zero-padded to the digits of the slice
  // count (only for more than one slice), then the extension.
  std::string SliceName(size_t i) const;
  // Slice writer i from the factory, described as the sequence hands on:
  // size (x, y, 1), voxel type, compression and description; no resolution
  // and offset (0, 0, 0), the geometry stays with the sequence.
  ImageWriter* MakeSliceWriter(size_t i) const;

  // The two steps of SaveImageInfo, for a derived writer that adds files of
  // its own between them: a fresh set of output files (refusing slices that
  // are the input), then `writers` sized to the slices and the first slice
  // writer's checks.
  void StartSet();
  void CheckSliceFormat();
  // The set every slice goes to; valid from StartSet until the save ends.
  OutputFiles& SliceOutputs();

 private:
  template <typename T>
  void SaveData(const T* src);
  void ReleaseWriters() noexcept;

  std::shared_ptr<OutputFiles> set_;
};

}  // namespace ozr

#endif
