/*
 * Copies a box of a stored image out of a forward-only byte stream and puts each element's bytes
 * into the machine's order. ReadBox turns the box into alternating skips and reads. PlainData
 * answers them with pread from its own position, while Take charges each request against the bytes
 * left.
 */
#include "io/ics/data.h"

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/basic.h"
#include "io/ics/input.h"

namespace ozr {
namespace ics {

// A short count is returned as it is, so a caller that needs all `n` bytes must loop.
size_t ReadAt(int fd, const std::string& path, void* dst, size_t n, size_t at) {
  for (;;) {
    const ssize_t got = ::pread(fd, dst, n, static_cast<off_t>(at));
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) throw IOException("ICSReader: cannot read '" + path + "': " + std::strerror(errno));
  }
}

namespace {

const size_t kBufferBytes = size_t(256) << 10;

}  // namespace

PlainData::PlainData(int fd, const std::string& path, size_t offset, size_t total)
    : fd_(fd), path_(path), at_(offset), left_(total) {}

void PlainData::Take(size_t n) {
  if (n > left_) throw InternalException("ICSReader: read past the end of the image's data.");
  left_ -= n;
}

void PlainData::Skip(size_t n) {
  Take(n);
  at_ += n;
}

// Some of the `n` bytes at at_; the length was checked before the read, so
// a file that ends early now was cut while we read it.
size_t PlainData::Fetch(unsigned char* dst, size_t n) {
  const size_t got = ReadAt(fd_, path_, dst, n, at_);
  if (got == 0) FileChanged(path_);
  return got;
}

void PlainData::Read(void* dst, size_t n) {
  Take(n);
  unsigned char* out = static_cast<unsigned char*>(dst);
  while (n > 0) {
    size_t step = 0;
    if (at_ >= buffer_at_ && at_ - buffer_at_ < buffer_bytes_) {
      step = std::min(n, buffer_bytes_ - (at_ - buffer_at_));
      std::memcpy(out, buffer_.data() + (at_ - buffer_at_), step);
    } else if (n >= kBufferBytes) {
      step = Fetch(out, n);
    } else {
      buffer_.resize(kBufferBytes);
      buffer_at_ = at_;
      // Take has already removed `n` from left_, so n + left_ is what remains of the image from
      // at_, and the buffer never reaches past it. After a short fetch the loop copies what came
      // and fetches again.
      buffer_bytes_ = Fetch(buffer_.data(), std::min(kBufferBytes, n + left_));
      continue;
    }
    out += step;
    n -= step;
    at_ += step;
  }
}

void PlainData::Finish() { Skip(left_); }

void ReadBox(DataStream& data, int ndims, const size_t* dims, const size_t* offset, const size_t* size,
             size_t element, unsigned char* dst) {
  bool empty = ndims < 1;
  for (int d = 0; d < ndims; ++d) empty = empty || size[d] == 0;
  if (!empty) {
    // Rows along the first axis, visited in stored order; `at` counts the
    // stored bytes passed so far.
    const size_t row = size[0] * element;
    std::vector<size_t> index(static_cast<size_t>(ndims), 0);
    size_t at = 0;
    for (;;) {
      size_t start = 0;
      // With dims {10, 8}, offset {2, 3}, size {4, 2} and 2-byte elements, the rows start at
      // elements 32 and 42, bytes 64 and 84; the first ends at 72, so 12 bytes are skipped between
      // them.
      for (int d = ndims - 1; d >= 0; --d) start = start * dims[d] + offset[d] + (d > 0 ? index[d] : 0);
      start *= element;
      // The box must lie inside `dims`, or `start` could fall below `at` and the unsigned
      // difference would wrap.
      data.Skip(start - at);
      data.Read(dst, row);
      dst += row;
      at = start + row;
      int d = 1;
      while (d < ndims && ++index[d] == size[d]) index[d++] = 0;
      if (d >= ndims) break;
    }
  }
  data.Finish();
}

void ReorderBytes(unsigned char* data, size_t bytes, const int* order, size_t element) {
  if (element < 2 || element > 16) return;
  const std::uint16_t probe = 1;
  unsigned char first = 0;
  std::memcpy(&first, &probe, 1);
  const bool little = first == 1;
  // Where each stored byte goes within a machine element.
  size_t to[16];
  bool same = true;
  for (size_t j = 0; j < element; ++j) {
    const int s = order[j];
    if (s < 1 || static_cast<size_t>(s) > element) return;  // no order given
    // On a little-endian machine order {2, 1} gives {1, 0} and each pair is swapped; on a
    // big-endian one it gives {0, 1} and nothing moves.
    to[j] = little ? static_cast<size_t>(s) - 1 : element - static_cast<size_t>(s);
    same = same && to[j] == j;
  }
  if (same) return;
  unsigned char stored[16];
  for (size_t at = 0; at + element <= bytes; at += element) {
    std::memcpy(stored, data + at, element);
    for (size_t j = 0; j < element; ++j) data[at + to[j]] = stored[j];
  }
}

}  // namespace ics
}  // namespace ozr
