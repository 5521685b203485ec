// A file descriptor that closes itself, for the back-ends' own reads and
// checks beside libtiff and libics, and the one way an input is opened.
#ifndef OZR_IO_FILE_DESCRIPTOR_H
#define OZR_IO_FILE_DESCRIPTOR_H

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <string>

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
  // Gives the descriptor up, unclosed, to a new owner (TIFFFdOpen's handle
  // closes the descriptor it was opened on).
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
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

// Opens `path` for reading as every input is opened: without blocking (a
// FIFO must not hang us) and closed across exec. -1 with errno set when it
// cannot be opened.
inline FileDescriptor OpenInput(const std::string& path) {
  return FileDescriptor(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
}

// Whether `fd` is open on a regular file, `st` then its status. Anything
// else (a FIFO would block a reader for ever, a folder or device holds no
// image) is refused by the caller before a library reads from it.
inline bool IsRegularFile(int fd, struct stat& st) { return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode); }

// Writes all `n` bytes to `fd`, retrying after a signal; false when the
// system takes no more (errno tells why when it said).
inline bool WriteAll(int fd, const void* bytes, size_t n) {
  const char* at = static_cast<const char*>(bytes);
  while (n > 0) {
    const ssize_t put = ::write(fd, at, n);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    at += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}

// Starts writing the file's dirty pages to disk without waiting for them,
// so that the disk works while the save goes on and the fsync before the
// rename finds little left. Only a hint: the fsync reports any failure.
inline void StartWriteback(int fd) { (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE); }

}  // namespace ozr

#endif
