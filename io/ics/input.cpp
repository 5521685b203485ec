/*
 * Opens an input once and keeps its status from that moment, against which later checks compare.
 * Same matches device and inode, while CheckUnchanged also compares size and modification time, so
 * both a replaced file and a rewritten one are noticed.
 */
#include "io/ics/input.h"

#include <cerrno>
#include <string>
#include <utility>

#include "core/basic.h"

namespace ozr {
namespace ics {

namespace {

bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

void FileChanged(const std::string& path) {
  throw IOException("ICSReader: the file '" + path + "' changed while it was read.");
}

InputFile::InputFile(std::string path)
    : path_(std::move(path)), fd_(OpenInput(path_)) {
  // Close may overwrite errno, so fstat's reason is put back after it.
  if (fd_.get() >= 0 && ::fstat(fd_.get(), &st_) != 0) {
    const int err = errno;
    fd_.Close();
    errno = err;
  }
}

bool InputFile::Same(const struct stat& st) const {
  return is_open() && st.st_dev == st_.st_dev && st.st_ino == st_.st_ino;
}

void InputFile::CheckUnchanged() const {
  struct stat named, now;
  if (::stat(path_.c_str(), &named) != 0 || !Same(named)) FileChanged(path_);
  // Rewritten in place: the same inode, other bytes.
  if (::fstat(fd_.get(), &now) != 0 || now.st_size != st_.st_size || !SameTime(now.st_mtim, st_.st_mtim))
    FileChanged(path_);
}

// The /proc path is tried before it is handed out; an empty string means there is none to use.
std::string InputFile::DescriptorPath() const {
  if (!is_open()) return std::string();
  const std::string by_fd = "/proc/self/fd/" + std::to_string(fd_.get());
  struct stat st;
  if (::stat(by_fd.c_str(), &st) != 0 || !Same(st)) return std::string();
  return by_fd;
}

}  // namespace ics
}  // namespace ozr
