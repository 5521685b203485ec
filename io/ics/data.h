// Private to the ICS back-end: the image data of an ICS file read from a
// descriptor the reader holds, plain or gzip, so that the bytes come from
// the file whose header was read and not from whatever its name names by
// then. Not part of the library's interface.
#ifndef OZR_IO_ICS_DATA_H
#define OZR_IO_ICS_DATA_H

#include <cstddef>
#include <string>
#include <vector>

namespace ozr {
namespace ics {

// The `total` bytes of an image's data, in stored order, one pass.
class DataStream {
 public:
  virtual ~DataStream() = default;
  // The next `n` bytes, passed over or into `dst`.
  virtual void Skip(size_t n) = 0;
  virtual void Read(void* dst, size_t n) = 0;
  // Passes over what is left and checks how the data end.
  virtual void Finish() = 0;
};

// Plain data: `total` bytes from `offset` of the open file `fd`, read with
// pread so that the descriptor's position is left alone; `path` names the
// file in messages. What follows the data is not looked at, as libics
// never did. Short reads (the rows of a narrow region) go through a
// buffer, long ones straight into the caller's memory.
class PlainData : public DataStream {
 public:
  PlainData(int fd, const std::string& path, size_t offset, size_t total);

  void Skip(size_t n) override;
  void Read(void* dst, size_t n) override;
  void Finish() override;

 private:
  void Take(size_t n);
  size_t Fetch(unsigned char* dst, size_t n);

  int fd_;
  std::string path_;
  size_t at_;    // where the next byte is in the file
  size_t left_;  // data bytes still to come after the current read
  std::vector<unsigned char> buffer_;
  size_t buffer_at_ = 0;  // the file's bytes buffer_at_ .. + buffer_bytes_ are in buffer_
  size_t buffer_bytes_ = 0;
};

// Reads from `data` the box `offset` + `size` of a stored array of `ndims`
// axes `dims` (first axis fastest) with elements of `element` bytes, into
// `dst` packed in the same order; then finishes `data`.
void ReadBox(DataStream& data, int ndims, const size_t* dims, const size_t* offset, const size_t* size,
             size_t element, unsigned char* dst);

// Puts elements stored in the byte order `order` (libics's: for each stored
// byte its significance, 1 the least) into the machine's order, as libics
// does for the data it reads. All zero means the machine's order.
void ReorderBytes(unsigned char* data, size_t bytes, const int* order, size_t element);

// Reads up to `n` bytes at `at` of `fd`, retrying after a signal; 0 at the
// end of the file. A failed read throws IOException naming `path`.
size_t ReadAt(int fd, const std::string& path, void* dst, size_t n, size_t at);

}  // namespace ics
}  // namespace ozr

#endif
