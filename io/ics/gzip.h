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

#include "io/ics/data.h"

namespace ozr {
namespace ics {

// Gzip data from `offset` of the open file `fd` (read with pread; `path`
// names it in messages): one member or several one after another, which
// together inflate to exactly `total` bytes. After the member that ends
// with the image only members that hold nothing may follow (bgzip ends
// with one), up to the end of the file. Every failure throws IOException
// "ICSReader: ..." naming the file.
class GzipData : public DataStream {
 public:
  GzipData(int fd, const std::string& path, size_t offset, size_t total);
  ~GzipData() override;
  GzipData(const GzipData&) = delete;
  GzipData& operator=(const GzipData&) = delete;

  void Skip(size_t n) override;
  void Read(void* dst, size_t n) override;
  // Passes over what is left, then checks that a member ends there with
  // its CRC-32 and length matching, and that only empty members follow.
  void Finish() override;

 private:
  void Inflate(unsigned char* out, size_t n);
  void TakeResult(int ret);
  void StartNextMember();
  void EndMember();
  bool EmptyMemberFollows();
  bool Gather(size_t n);

  int fd_;
  std::string path_;
  size_t at_;  // where the next input byte is in the file
  z_stream z_{};
  bool z_ready_ = false;
  std::vector<unsigned char> in_;
  size_t left_;         // data bytes still to come
  bool ended_ = false;  // zlib has seen a member's end and checked its trailer
};

}  // namespace ics
}  // namespace ozr

#endif
