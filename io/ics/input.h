// Private to the ICS back-end: an input file opened once and held open, so
// that every later look at its name is checked against the file seen at
// that first open. Not part of the library's interface.
#ifndef OZR_IO_ICS_INPUT_H
#define OZR_IO_ICS_INPUT_H

#include <sys/stat.h>

#include <string>

#include "io/file_descriptor.h"

namespace ozr {
namespace ics {

// Throws IOException "ICSReader: the file '<path>' changed while it was
// read."
[[noreturn]] void FileChanged(const std::string& path);

class InputFile {
 public:
  // Opens `path` for reading without blocking (a FIFO must not hang us)
  // and records its device, inode, size and modification time. A file
  // that cannot be opened leaves is_open() false and errno set.
  explicit InputFile(std::string path);
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  bool is_open() const { return fd_.get() >= 0; }
  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  const struct stat& status() const { return st_; }

  // Whether `st` describes this very file. While the file is held open
  // its inode number cannot pass to another file.
  bool Same(const struct stat& st) const;
  // Throws FileChanged unless the path still names this file and the file
  // still has the size and modification time first seen.
  void CheckUnchanged() const;
  // A name by which another library opens this very file, whatever its
  // path names meanwhile ("/proc/self/fd/N"); empty where the system has
  // no such name.
  std::string DescriptorPath() const;

 private:
  std::string path_;
  FileDescriptor fd_;
  struct stat st_ {};
};

}  // namespace ics
}  // namespace ozr

#endif
