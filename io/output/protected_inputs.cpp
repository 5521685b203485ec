/*
 * Keeps one process-wide list of file identities, appended to by one function and searched by the
 * other, both under the same mutex.
 */
#include "io/output/protected_inputs.h"

#include <sys/stat.h>

#include <mutex>
#include <utility>
#include <vector>

namespace ozr {

namespace {

// The files ProtectInputFile registered, by device and inode.
std::mutex g_inputs_mutex;
std::vector<std::pair<dev_t, ino_t> > g_inputs;

}  // namespace

void ProtectInputFile(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return;
  std::lock_guard<std::mutex> lock(g_inputs_mutex);
  g_inputs.emplace_back(st.st_dev, st.st_ino);
}

bool IsProtectedInputFile(const std::string& path) {
  struct stat st;
  // stat follows symbolic links, so a link to an input matches as well as a hard link; a name not
  // yet in use gives false.
  if (stat(path.c_str(), &st) != 0) return false;
  std::lock_guard<std::mutex> lock(g_inputs_mutex);
  for (const std::pair<dev_t, ino_t>& file : g_inputs)
    if (file.first == st.st_dev && file.second == st.st_ino) return true;
  return false;
}

}  // namespace ozr
