// A file descriptor that closes itself, for the back-ends' own reads and
// checks beside libtiff and libics.
#ifndef OZR_IO_FILE_DESCRIPTOR_H
#define OZR_IO_FILE_DESCRIPTOR_H

#include <fcntl.h>
#include <unistd.h>

namespace ozr {

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const { return fd_; }
  // Closes now and says whether the close succeeded: for a written file it
  // reports what a failed write-back would.
  bool Close() {
    const int fd = fd_;
    fd_ = -1;
    return fd < 0 || ::close(fd) == 0;
  }

 private:
  int fd_;
};

// Starts writing the file's dirty pages to disk without waiting for them,
// so that the disk works while the save goes on and the fsync before the
// rename finds little left. Only a hint: the fsync reports any failure.
inline void StartWriteback(int fd) { (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE); }

}  // namespace ozr

#endif
