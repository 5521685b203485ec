#include "io/outputfile.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "core/basic.h"
#include "core/parallel.h"

namespace ozr {

namespace {

const char* const kNoFolder = "Output: Cannot create a temporary folder for ";
const char* const kNotRegular = "Output: Not a regular file: ";
const char* const kBadName = "Output: Not a file name: ";
const char* const kCannotFinish = "Output: Cannot finish ";
const char* const kUnfinished = ".unfinished-XXXXXX";

// Long base names are cut in the folder's name, which must still fit NAME_MAX.
const size_t kMaxBaseInFolderName = 128;

// ---------------------------------------------------------------------------
// The registry the signal handlers walk. Nodes are made before they are
// linked and freed after they are unlinked; the list is changed only with
// signals blocked, so a handler never sees it half changed.

struct PendingNode {
  std::string path;  // never changed while linked
  bool folder = false;
  std::atomic<PendingNode*> next{nullptr};
  PendingNode* prev = nullptr;
};

std::atomic<PendingNode*> g_pending{nullptr};
std::mutex g_pending_mutex;

void Link(PendingNode* node) noexcept {
  SignalsBlocked blocked;
  std::lock_guard<std::mutex> lock(g_pending_mutex);
  PendingNode* head = g_pending.load();
  node->next.store(head);
  node->prev = nullptr;
  if (head != nullptr) head->prev = node;
  g_pending.store(node);
}

void Unlink(PendingNode* node) noexcept {
  SignalsBlocked blocked;
  std::lock_guard<std::mutex> lock(g_pending_mutex);
  PendingNode* next = node->next.load();
  if (next != nullptr) next->prev = node->prev;
  if (node->prev != nullptr) node->prev->next.store(next);
  else g_pending.store(next);
  node->next.store(nullptr);
  node->prev = nullptr;
}

// A node that is in the registry exactly as long as it lives.
class Pending {
 public:
  Pending(std::string path, bool folder) : node_(new PendingNode) {
    node_->path = std::move(path);
    node_->folder = folder;
    Link(node_.get());
  }
  ~Pending() { Unlink(node_.get()); }
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;
  const std::string& path() const { return node_->path; }

 private:
  std::unique_ptr<PendingNode> node_;
};

std::string ErrorText(int error) { return std::error_code(error, std::generic_category()).message(); }

[[noreturn]] void Fail(const char* what, const std::string& final_name, int error) {
  std::string message = what + final_name;
  if (error != 0) message += " (" + ErrorText(error) + ")";
  throw IOException(message);
}

// fsync through a descriptor of its own; EINVAL means the file system has
// nothing to sync, which is not a failure.
int SyncPath(const std::string& path, int flags) {
  const int fd = open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return errno;
  int error = 0;
  if (fsync(fd) != 0 && errno != EINVAL) error = errno;
  if (close(fd) != 0 && error == 0 && errno != EINTR) error = errno;
  return error;
}

void SplitPath(const std::string& path, std::string& dir, std::string& base) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    dir = ".";
    base = path;
  } else {
    dir = slash == 0 ? "/" : path.substr(0, slash);
    base = path.substr(slash + 1);
  }
}

// The file that `name` finally replaces: the name itself, or for a
// symbolic link the file it leads to. Anything else than a regular file (or
// nothing yet) is refused: a rename would put our file in place of a folder,
// a device or a pipe.
std::string ResolveTarget(const std::string& name) {
  struct stat st;
  if (lstat(name.c_str(), &st) != 0) {
    if (errno == ENOENT) return name;
    Fail(kNoFolder, name, errno);
  }
  std::string target = name;
  if (S_ISLNK(st.st_mode)) {
    char resolved[PATH_MAX];
    if (realpath(name.c_str(), resolved) == nullptr) Fail(kNotRegular, name, errno);
    target = resolved;
    if (stat(target.c_str(), &st) != 0) Fail(kNotRegular, name, errno);
  }
  if (!S_ISREG(st.st_mode)) Fail(kNotRegular, name, 0);
  return target;
}

// Exclusive locks on the destination folders while a set is renamed into
// place, so that two saves of several files to one name (OZR, ICS version 1)
// do not interleave: the last to commit wins whole. Taken in the order of
// device and inode, so two sets never wait on each other. Best effort: a
// folder that cannot be locked is renamed into unlocked.
class FolderLocks {
 public:
  explicit FolderLocks(const std::vector<std::string>& folders) {
    std::vector<std::pair<std::pair<dev_t, ino_t>, int> > found;
    for (const std::string& f : folders) {
      const int fd = open(f.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      struct stat st;
      if (fd < 0) continue;
      if (fstat(fd, &st) != 0) {
        close(fd);
        continue;
      }
      found.push_back({{st.st_dev, st.st_ino}, fd});
    }
    std::sort(found.begin(), found.end());
    for (size_t i = 0; i < found.size(); ++i) {
      if (i > 0 && found[i].first == found[i - 1].first) {
        close(found[i].second);
        continue;
      }
      while (flock(found[i].second, LOCK_EX) != 0 && errno == EINTR) {
      }
      fds_.push_back(found[i].second);
    }
  }
  ~FolderLocks() {
    for (int fd : fds_) close(fd);  // releases the lock
  }
  FolderLocks(const FolderLocks&) = delete;
  FolderLocks& operator=(const FolderLocks&) = delete;

 private:
  std::vector<int> fds_;
};

// The files ProtectInputFile registered, by device and inode.
std::mutex g_inputs_mutex;
std::vector<std::pair<dev_t, ino_t> > g_inputs;

}  // namespace

// ---------------------------------------------------------------------------

struct OutputFiles::Impl {
  struct Folder {
    std::string dest;  // the destination folder, as the names give it
    std::unique_ptr<Pending> pending;
  };
  struct File {
    std::string final_name;  // as the caller gave it, for messages
    std::string target;      // what the rename replaces
    std::string dest;
    std::unique_ptr<Pending> pending;  // null once renamed
  };
  std::vector<Folder> folders;
  std::vector<File> files;

  const std::string& FolderFor(const std::string& dest, const std::string& base,
                               const std::string& final_name);
  void RemoveAll() noexcept;
};

const std::string& OutputFiles::Impl::FolderFor(const std::string& dest, const std::string& base,
                                                const std::string& final_name) {
  for (const Folder& f : folders)
    if (f.dest == dest) return f.pending->path();
  std::string pattern = dest + "/." + base.substr(0, kMaxBaseInFolderName) + kUnfinished;
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  // Signals stay blocked from the making of the folder to its registration,
  // so that no handler can miss it.
  std::unique_ptr<Pending> pending;
  {
    SignalsBlocked blocked;
    if (mkdtemp(buffer.data()) == nullptr) Fail(kNoFolder, final_name, errno);
    try {
      pending.reset(new Pending(buffer.data(), true));
    } catch (...) {
      rmdir(buffer.data());
      throw;
    }
  }
  folders.push_back(Folder{dest, std::move(pending)});
  return folders.back().pending->path();
}

void OutputFiles::Impl::RemoveAll() noexcept {
  for (File& f : files) {
    if (f.pending) unlink(f.pending->path().c_str());
    f.pending.reset();
  }
  for (Folder& f : folders) {
    if (f.pending) rmdir(f.pending->path().c_str());
    f.pending.reset();
  }
  files.clear();
  folders.clear();
}

OutputFiles::OutputFiles() : impl_(new Impl) {}

OutputFiles::~OutputFiles() { impl_->RemoveAll(); }

std::string OutputFiles::Add(const std::string& final_name) {
  for (const Impl::File& f : impl_->files)
    if (f.final_name == final_name && f.pending) return f.pending->path();
  const std::string target = ResolveTarget(final_name);
  std::string dest, base;
  SplitPath(target, dest, base);
  if (base.empty() || base == "." || base == "..") Fail(kBadName, final_name, 0);
  const std::string temp = impl_->FolderFor(dest, base, final_name) + "/" + base;
  impl_->files.push_back(Impl::File{final_name, target, dest, nullptr});
  impl_->files.back().pending.reset(new Pending(temp, false));
  return temp;
}

void OutputFiles::Commit() {
  for (const Impl::File& f : impl_->files) {
    if (!f.pending) continue;
    const int error = SyncPath(f.pending->path(), O_RDONLY);
    if (error != 0) Fail(kCannotFinish, f.final_name, error);
    // An in-place save must not widen who may read the file it replaces.
    struct stat old;
    if (stat(f.target.c_str(), &old) == 0 && S_ISREG(old.st_mode) &&
        chmod(f.pending->path().c_str(), old.st_mode & 07777) != 0)
      Fail(kCannotFinish, f.final_name, errno);
  }
  std::vector<std::string> dests;
  for (const Impl::Folder& folder : impl_->folders) dests.push_back(folder.dest);
  {
    const FolderLocks locks(dests);
    for (auto it = impl_->files.rbegin(); it != impl_->files.rend(); ++it) {
      Impl::File& f = *it;
      if (!f.pending) continue;
      if (rename(f.pending->path().c_str(), f.target.c_str()) != 0) Fail(kCannotFinish, f.final_name, errno);
      f.pending.reset();
    }
  }
  for (Impl::Folder& folder : impl_->folders) {
    if (!folder.pending) continue;
    rmdir(folder.pending->path().c_str());
    folder.pending.reset();
    const int error = SyncPath(folder.dest, O_RDONLY | O_DIRECTORY);
    if (error == 0) continue;
    for (const Impl::File& f : impl_->files)
      if (f.dest == folder.dest) Fail(kCannotFinish, f.final_name, error);
  }
  impl_->files.clear();
  impl_->folders.clear();
}

void RemoveUnfinishedOutputs() noexcept {
  // Files first: a folder goes only once it is empty.
  for (PendingNode* n = g_pending.load(); n != nullptr; n = n->next.load())
    if (!n->folder) unlink(n->path.c_str());
  for (PendingNode* n = g_pending.load(); n != nullptr; n = n->next.load())
    if (n->folder) rmdir(n->path.c_str());
}

void ProtectInputFile(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return;
  std::lock_guard<std::mutex> lock(g_inputs_mutex);
  g_inputs.emplace_back(st.st_dev, st.st_ino);
}

bool IsProtectedInputFile(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  std::lock_guard<std::mutex> lock(g_inputs_mutex);
  for (const std::pair<dev_t, ino_t>& file : g_inputs)
    if (file.first == st.st_dev && file.second == st.st_ino) return true;
  return false;
}

}  // namespace ozr
