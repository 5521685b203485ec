// Private to the ICS back-end: gzip data read with zlib itself. libics
// stops inflating once its buffer is full and checks neither the end of
// the stream nor its CRC-32 and length; this reader checks all three while
// it inflates straight into the caller's buffer. Not part of the library's
// interface.
#ifndef OZR_IO_ICS_GZIP_H
#define OZR_IO_ICS_GZIP_H

#include <zlib.h>

#include <cstddef>
#include <string>
#include <vector>

#include "io/file_descriptor.h"

namespace ozr {
namespace ics {

// One gzip member that starts at `offset` in the file at `path` and must
// inflate to exactly `total` bytes; nothing may follow it in the file.
// Every failure throws IOException "ICSReader: ..." naming the file.
class GzipData {
 public:
  GzipData(const std::string& path, size_t offset, size_t total);
  ~GzipData();
  GzipData(const GzipData&) = delete;
  GzipData& operator=(const GzipData&) = delete;

  // The next `n` bytes of the data, passed over or into `dst`.
  void Skip(size_t n);
  void Read(void* dst, size_t n);
  // Passes over what is left, then checks that the member ends there, that
  // its CRC-32 and length match, and that the file ends with it.
  void Finish();

 private:
  void Inflate(unsigned char* out, size_t n);
  void TakeResult(int ret);
  bool Refill();
  void CheckNothingFollows();

  std::string path_;
  FileDescriptor fd_;
  z_stream z_{};
  bool z_ready_ = false;
  std::vector<unsigned char> in_;
  size_t left_;         // data bytes still to come
  bool ended_ = false;  // zlib has seen the member's end and checked its trailer
};

// Reads from `data` the box `offset` + `size` of a stored array of `ndims`
// axes `dims` (first axis fastest) with elements of `element` bytes, into
// `dst` packed in the same order; then finishes `data`.
void ReadBox(GzipData& data, int ndims, const size_t* dims, const size_t* offset, const size_t* size,
             size_t element, unsigned char* dst);

// Puts elements stored in the byte order `order` (libics's: for each stored
// byte its significance, 1 the least) into the machine's order, as libics
// does for the data it reads. All zero means the machine's order.
void ReorderBytes(unsigned char* data, size_t bytes, const int* order, size_t element);

}  // namespace ics
}  // namespace ozr

#endif
