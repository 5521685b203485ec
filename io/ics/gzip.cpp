#include "io/ics/gzip.h"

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

GzipData::GzipData(int fd, const std::string& path, size_t offset, size_t total)
    : fd_(fd), path_(path), at_(offset), in_(kInputBytes), left_(total) {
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

// At least `n` bytes of input at hand, unless the file ends before them.
bool GzipData::Gather(size_t n) {
  while (z_.avail_in < n) {
    if (z_.avail_in > 0 && z_.next_in != in_.data()) std::memmove(in_.data(), z_.next_in, z_.avail_in);
    z_.next_in = in_.data();
    const size_t got = ReadAt(fd_, path_, in_.data() + z_.avail_in, in_.size() - z_.avail_in, at_);
    if (got == 0) return false;
    at_ += got;
    z_.avail_in += static_cast<uInt>(got);
  }
  return true;
}

// Exactly `n` bytes out, or an exception: data that end before them, a
// file cut short, or damaged data (zlib checks the CRC-32 and length in
// each member's trailer before it reports the member's end).
void GzipData::Inflate(unsigned char* out, size_t n) {
  if (n > left_) throw InternalException("ICSReader: read past the end of the image's data.");
  while (n > 0) {
    if (ended_) StartNextMember();
    if (!Gather(1)) Fail("the compressed data of '" + path_ + "' end before the image does.");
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

// A member ended before the image did: the data go on in the next one
// (several members one after another are still one gzip file).
void GzipData::StartNextMember() {
  if (!Gather(1)) Fail("the compressed data of '" + path_ + "' end before the image does.");
  if (inflateReset(&z_) != Z_OK) throw InternalException("ICSReader: zlib cannot start the next member.");
  ended_ = false;
}

// What one inflate call said: a member's end (its trailer checked), a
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

// The current member must end without another byte of data, its trailer
// intact.
void GzipData::EndMember() {
  while (!ended_) {
    if (!Gather(1)) Fail("the compressed data of '" + path_ + "' end before the image does.");
    unsigned char probe[64];
    z_.next_out = probe;
    z_.avail_out = sizeof probe;
    const int ret = inflate(&z_, Z_NO_FLUSH);
    if (z_.avail_out != sizeof probe) Fail("the compressed data of '" + path_ + "' hold more than the image.");
    TakeResult(ret);
  }
}

// After the image's last member: the end of the file, or another member
// (which must then hold nothing). Other bytes are refused.
bool GzipData::EmptyMemberFollows() {
  if (!Gather(2)) {
    if (z_.avail_in == 0) return false;
  } else if (z_.next_in[0] == 0x1f && z_.next_in[1] == 0x8b) {
    return true;
  }
  Fail("'" + path_ + "' goes on after the end of its compressed data.");
}

void GzipData::Finish() {
  Skip(left_);
  EndMember();
  while (EmptyMemberFollows()) {
    StartNextMember();
    EndMember();
  }
}

}  // namespace ics
}  // namespace ozr
