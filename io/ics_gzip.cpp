#include "io/ics_gzip.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>

#include "core/basic.h"

namespace ozr {
namespace ics {

namespace {

const size_t kInputBytes = size_t(256) << 10;
const size_t kScratchBytes = size_t(64) << 10;
const uInt kMaxStep = uInt(1) << 30;  // zlib counts in 32 bits

[[noreturn]] void Fail(const std::string& what) { throw IOException("ICSReader: " + what); }

}  // namespace

GzipData::GzipData(const std::string& path, size_t offset, size_t total)
    : path_(path), fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), in_(kInputBytes), left_(total) {
  // fd_ owns the descriptor, so a failure below closes it.
  if (fd_.get() < 0) Fail("cannot open the data file '" + path_ + "'.");
  if (::lseek(fd_.get(), static_cast<off_t>(offset), SEEK_SET) < 0)
    Fail("cannot read '" + path_ + "': " + std::strerror(errno));
  // 16 + window bits: a gzip member, its header parsed and its trailer
  // checked by zlib.
  const int ret = inflateInit2(&z_, 16 + MAX_WBITS);
  if (ret == Z_MEM_ERROR) throw std::bad_alloc();
  if (ret != Z_OK) throw InternalException("ICSReader: zlib cannot start inflating.");
  z_ready_ = true;
}

GzipData::~GzipData() {
  if (z_ready_) inflateEnd(&z_);
}

bool GzipData::Refill() {
  for (;;) {
    const ssize_t got = ::read(fd_.get(), in_.data(), in_.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) Fail("cannot read '" + path_ + "': " + std::strerror(errno));
    z_.next_in = in_.data();
    z_.avail_in = static_cast<uInt>(got);
    return got > 0;
  }
}

// Exactly `n` bytes out, or an exception: a member that ends before them,
// a file cut short, or damaged data (zlib checks the CRC-32 and length in
// the trailer before it reports the end).
void GzipData::Inflate(unsigned char* out, size_t n) {
  if (n > left_) throw InternalException("ICSReader: read past the end of the image's data.");
  while (n > 0) {
    if (ended_ || (z_.avail_in == 0 && !Refill()))
      Fail("the compressed data of '" + path_ + "' end before the image does.");
    const uInt step = n < kMaxStep ? static_cast<uInt>(n) : kMaxStep;
    z_.next_out = out;
    z_.avail_out = step;
    const int ret = inflate(&z_, Z_NO_FLUSH);
    const size_t made = step - z_.avail_out;
    out += made;
    n -= made;
    left_ -= made;
    TakeResult(ret);
  }
}

// What one inflate call said: the member's end (its trailer checked), a
// step on, or damage.
void GzipData::TakeResult(int ret) {
  if (ret == Z_STREAM_END) {
    ended_ = true;
  } else if (ret == Z_MEM_ERROR) {
    throw std::bad_alloc();
  } else if (ret != Z_OK && ret != Z_BUF_ERROR) {
    Fail("the compressed data of '" + path_ + "' are damaged (" +
         (z_.msg != nullptr ? z_.msg : "zlib error " + std::to_string(ret)) + ").");
  }
}

void GzipData::Skip(size_t n) {
  unsigned char scratch[kScratchBytes];
  while (n > 0) {
    const size_t step = n < sizeof scratch ? n : sizeof scratch;
    Inflate(scratch, step);
    n -= step;
  }
}

void GzipData::Read(void* dst, size_t n) { Inflate(static_cast<unsigned char*>(dst), n); }

void GzipData::Finish() {
  Skip(left_);
  // The data are complete; the member must end here, its trailer intact.
  while (!ended_) {
    if (z_.avail_in == 0 && !Refill())
      Fail("the compressed data of '" + path_ + "' end before the image does.");
    unsigned char probe[64];
    z_.next_out = probe;
    z_.avail_out = sizeof probe;
    const int ret = inflate(&z_, Z_NO_FLUSH);
    if (z_.avail_out != sizeof probe)
      Fail("the compressed data of '" + path_ + "' hold more than the image.");
    TakeResult(ret);
  }
  CheckNothingFollows();
}

void GzipData::CheckNothingFollows() {
  if (z_.avail_in > 0 || Refill()) Fail("'" + path_ + "' goes on after the end of its compressed data.");
}

void ReadBox(GzipData& data, int ndims, const size_t* dims, const size_t* offset, const size_t* size,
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
      for (int d = ndims - 1; d >= 0; --d) start = start * dims[d] + offset[d] + (d > 0 ? index[d] : 0);
      start *= element;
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
