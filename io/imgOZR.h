// The library's own format: a short text header (".ozr") naming the
// volume's size, resolution, offset and voxel type and a mask of its slice
// files, one TIFF file per slice beside it. Also the key-value files that
// such a header is.
#ifndef OZR_IO_IMGOZR_H
#define OZR_IO_IMGOZR_H

#include <cstddef>
#include <string>
#include <vector>

#include "core/vector3d.h"
#include "io/imgfiles.h"
#include "io/imgsequence.h"

namespace ozr {

// Reads lines "key<separator>value" into map: the first separator splits,
// key and value are trimmed, a line without separator is a key with an
// empty value, blank lines carry nothing, later lines win. Entries already in
// map stay unless a line replaces them. A value without a key throws
// IOException naming the line (counted from 1). Returns 1.
int ReadConfig(const char* file, DescriptionMap& map, char separator);

// Creates or truncates file and writes one "key<separator>value" line per
// entry, in key order, nothing escaped. Returns 1.
int SaveConfig(const char* file, const DescriptionMap& map, char separator);

// Reading needs the header's mask expanded as a regular expression, which
// this build cannot do: the constructor always throws IOException.
class OZRReader : public SequenceReader {
 public:
  OZRReader(const char* name, const VOI<T_pair<int, unsigned long> >* voi);
  ~OZRReader() override;

  // The slice files in slice order, then the header file.
  size_t GetFileNames(std::vector<std::string>& list) override;
  // The header, then the slice files through the sequence.
  void LoadImageInfo() override;
};

// Writes the header dir + base name + ".ozr" (always in lower case) and the
// slices as TIFF files named after it. Header and slices reach their names
// together, once the last slice is complete; a failure leaves none of them.
class OZRWriter : public SequenceWriter {
 public:
  explicit OZRWriter(const char* name);
  ~OZRWriter() override;

  void SaveImageInfo() override;

 private:
  std::string HeaderName() const;
  // Where the header name is a symbolic link, dir and base_name become
  // those of the file it leads to.
  void FollowHeaderLink(const std::string& file);
  // Writes the header to `temp`; messages name the final `file`.
  void WriteHeader(const std::string& temp, const std::string& file);
  std::string Mask() const;
};

}  // namespace ozr

#endif
