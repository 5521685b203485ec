// A fresh temporary folder per test, removed with everything in it afterwards.
#ifndef OZR_TESTS_SUPPORT_TEMPDIR_H
#define OZR_TESTS_SUPPORT_TEMPDIR_H

#include <string>

namespace ozr_test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // Removes the folder now. For a child process that ends with exit() or
  // _exit() and so never runs the destructor: a death-test child re-run in
  // a fresh process made a folder of its own. Not for a forked child, whose
  // folder is its parent's.
  void Remove();
  // path() + "/" + name
  std::string file(const std::string& name) const;

 private:
  std::string path_;
};

// Whole contents of a file as bytes; throws std::runtime_error if unreadable.
std::string ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const std::string& bytes);
bool FileExists(const std::string& path);
// Whether another user could reach `path` (absolute): every folder above
// it searchable by others. Tests that drop root's powers need that.
bool OthersCanReach(const std::string& path);

}  // namespace ozr_test

#endif
