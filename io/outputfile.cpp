#include "io/outputfile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "core/basic.h"
#include "core/toolbox.h"
#include "io/output/rename_hook.h"
#include "io/output/signal_registry.h"

namespace ozr {

using namespace output_internal;

namespace {

const char* const kNoFolder = "Output: Cannot create a temporary folder for ";
const char* const kNotRegular = "Output: Not a regular file: ";
const char* const kBadName = "Output: Not a file name: ";
const char* const kCannotFinish = "Output: Cannot finish ";
const char* const kCannotReplace = "Output: Cannot replace ";
const char* const kUnfinished = ".unfinished-";

// Long base names are cut in the folder's name, which must still fit NAME_MAX.
const size_t kMaxBaseInFolderName = 128;

std::string ErrorText(int error) { return std::error_code(error, std::generic_category()).message(); }

[[noreturn]] void Fail(const char* what, const std::string& final_name, int error) {
  std::string message = what + final_name;
  if (error != 0) message += " (" + ErrorText(error) + ")";
  throw IOException(message);
}

// A writer's own message when it gave one, ours otherwise.
[[noreturn]] void Refuse(const std::string& failure, const char* what, const std::string& final_name, int error) {
  if (!failure.empty()) throw IOException(failure);
  Fail(what, final_name, error);
}

std::atomic<RenameHook> g_rename_hook{nullptr};

// ---------------------------------------------------------------------------
// Names

// The folder that `path` is renamed in ("." for none, no slash at its end)
// and the name there. The toolbox's GetPath finds the cut, but only a slash
// separates a name the system renames: a backslash is taken for a plain
// character.
void SplitPath(const std::string& path, std::string& dir, std::string& base) {
  std::string slashes_only(path);
  std::replace(slashes_only.begin(), slashes_only.end(), '\\', '_');
  std::string head;
  GetPath(slashes_only, head);
  const size_t cut = head.size();  // just past the last slash
  dir = cut == 0 ? "." : cut == 1 ? "/" : path.substr(0, cut - 1);
  base = path.substr(cut);
}

// The file that `name` finally replaces: the name itself, or for a
// symbolic link the file it leads to. Anything else than a regular file (or
// nothing yet) is refused: a rename would put our file in place of a folder,
// a device or a pipe.
std::string ResolveTarget(const std::string& name, const std::string& failure) {
  struct stat st;
  if (lstat(name.c_str(), &st) != 0) {
    if (errno == ENOENT) return name;
    Refuse(failure, kNoFolder, name, errno);
  }
  std::string target = name;
  if (S_ISLNK(st.st_mode)) {
    char* resolved = realpath(name.c_str(), nullptr);
    if (resolved == nullptr) Refuse(failure, kNotRegular, name, errno);
    target = resolved;
    std::free(resolved);
    if (stat(target.c_str(), &st) != 0) Refuse(failure, kNotRegular, name, errno);
  }
  if (!S_ISREG(st.st_mode)) Refuse(failure, kNotRegular, name, 0);
  return target;
}

char RandomLetter(unsigned value) {
  static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  return kLetters[value % (sizeof kLetters - 1)];
}

// A fresh private folder ".<base>.unfinished-XXXXXX" in `dir_fd`, made as
// mkdtemp would but relative to the folder, whatever its path's length.
int MakePrivateFolder(int dir_fd, const std::string& base, std::string& made) {
  static std::atomic<unsigned> counter{0};
  const std::string stem = "." + base.substr(0, kMaxBaseInFolderName) + kUnfinished;
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char bytes[6];
    if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
      const unsigned mix = counter.fetch_add(1) * 2654435761u ^ static_cast<unsigned>(getpid()) ^
                           static_cast<unsigned>(time(nullptr));
      for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(mix >> (i * 5));
    }
    std::string name = stem;
    for (unsigned char b : bytes) name += RandomLetter(b);
    if (mkdirat(dir_fd, name.c_str(), 0700) == 0) {
      made = std::move(name);
      return 0;
    }
    if (errno != EEXIST) return errno;
  }
  return EEXIST;
}

// An older file's owner, group and permissions on its successor `fd`, as
// far as the process may set them. Where the group cannot be kept, its
// members may do no more than anyone; set-ID bits go with an owner or group
// that is not kept.
int KeepOwnerAndMode(int fd, const struct stat& old) {
  struct stat now;
  if (fstat(fd, &now) != 0) return errno;
  bool owner = now.st_uid == old.st_uid, group = now.st_gid == old.st_gid;
  if (!owner || !group) {
    if (fchown(fd, old.st_uid, old.st_gid) == 0) {
      owner = group = true;
    } else {
      if (errno != EPERM && errno != EINVAL) return errno;
      if (!group) {
        if (fchown(fd, static_cast<uid_t>(-1), old.st_gid) == 0)
          group = true;
        else if (errno != EPERM && errno != EINVAL)
          return errno;
      }
    }
  }
  mode_t mode = old.st_mode & 07777;
  if (!owner) mode &= ~static_cast<mode_t>(S_ISUID);
  if (!group) mode = (mode & ~static_cast<mode_t>(S_ISGID | 070)) | ((mode & 07) << 3);
  if (fchmod(fd, mode) != 0) return errno;
  return 0;
}

}  // namespace

namespace output_internal {
void SetRenameHook(RenameHook hook) { g_rename_hook.store(hook); }
}  // namespace output_internal

// ---------------------------------------------------------------------------

struct OutputFiles::Impl {
  struct Folder {
    std::string dest;  // the destination folder, as the names give it
    Node* node;        // registered until the set ends; owns the descriptors
    bool can_sync;     // the destination could be opened for reading
  };
  struct File {
    std::string final_name;   // as the caller gave it, for messages
    std::string target;       // what the rename replaces
    std::string temp;         // as Add returned it
    size_t folder = 0;
    Node* node = nullptr;     // registered while pending: the base name in the private folder
    std::string backup;       // where the older file is kept during a commit
    bool had_old = false;     // there was a file to replace
    bool aside = false;       // it cannot be linked, so it is moved aside before its replacement
    bool kept = false;        // the older file is at `backup`
    bool renamed = false;     // the new file is in place
  };
  std::vector<Folder> folders;
  std::vector<File> files;

  size_t FolderFor(const std::string& dest, const std::string& base, const std::string& final_name,
                   const std::string& failure);
  const File* Find(const std::string& temp) const;
  int Prepare(File& f);
  void NameBackups();
  int Install(const HeldSignals& held, size_t& failed) noexcept;
  bool BeginCommit(long me) noexcept;
  void EndCommit(bool done) noexcept;
  bool Cancelled() const noexcept;
  int SyncKept(size_t& failed) noexcept;
  int SyncFolders(size_t& failed) noexcept;
  void RollBack() noexcept;
  void DropBackups() noexcept;
  int Finish(size_t& failed) noexcept;
  void RemoveAll() noexcept;

  int dir_fd(const File& f) const { return folders[f.folder].node->dir_fd; }
  int own_fd(const File& f) const { return folders[f.folder].node->own_fd; }
  const char* base(const File& f) const { return f.node->name.c_str(); }
};

size_t OutputFiles::Impl::FolderFor(const std::string& dest, const std::string& base, const std::string& final_name,
                                    const std::string& failure) {
  for (size_t i = 0; i < folders.size(); ++i)
    if (folders[i].dest == dest) return i;
  folders.reserve(folders.size() + 1);
  Folder entry{dest, nullptr, true};
  std::unique_ptr<Node> node(new Node);
  std::string name;
  node->folder = true;
  node->process = getpid();
  node->dir_fd = open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (node->dir_fd < 0 && errno == EACCES) {
    // A folder we may write but not list: reached, locked and synced no further.
    node->dir_fd = open(dest.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    entry.can_sync = false;
  }
  if (node->dir_fd < 0) Refuse(failure, kNoFolder, final_name, errno);
  const int dir_fd = node->dir_fd;
  int error = 0;
  try {
    // Held from the making of the folder to its registration, so that no
    // handler can miss it.
    HeldSignals held;
    error = MakePrivateFolder(dir_fd, base, name);
    if (error == 0) {
      node->own_fd = openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (node->own_fd < 0) {
        error = errno;
        unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR);
      } else {
        node->name.swap(name);
        Link(node.get());
      }
    }
  } catch (...) {
    close(dir_fd);
    throw;
  }
  if (error != 0) {
    close(dir_fd);
    Refuse(failure, kNoFolder, final_name, error);
  }
  entry.node = node.release();
  folders.push_back(std::move(entry));
  return folders.size() - 1;
}

const OutputFiles::Impl::File* OutputFiles::Impl::Find(const std::string& temp) const {
  // The file a writer asks for is nearly always the last one added.
  for (auto it = files.rbegin(); it != files.rend(); ++it)
    if (it->node != nullptr && it->temp == temp) return &*it;
  return nullptr;
}

// Synced with the older file's owner, group and permissions, before the
// sync so that they are as durable as the data.
int OutputFiles::Impl::Prepare(File& f) {
  const int fd = openat(own_fd(f), base(f), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  int error = 0;
  struct stat old;
  f.had_old = false;
  if (fstatat(dir_fd(f), base(f), &old, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISREG(old.st_mode)) {
      error = EISDIR;  // something else took the name since it was added
    } else {
      f.had_old = true;
      error = KeepOwnerAndMode(fd, old);
    }
  } else if (errno != ENOENT) {
    error = errno;
  }
  // EINVAL: the file system has nothing to sync, which is not a failure.
  if (error == 0 && fsync(fd) != 0 && errno != EINVAL) error = errno;
  if (close(fd) != 0 && error == 0 && errno != EINTR) error = errno;
  return error;
}

// Names in the private folders that no temporary file there has:
// ".older-<name>", so that what a kill leaves there is plain to see.
void OutputFiles::Impl::NameBackups() {
  std::vector<std::set<std::string> > taken(folders.size());
  for (const File& f : files)
    if (f.node != nullptr) taken[f.folder].insert(f.node->name);
  for (size_t i = 0; i < files.size(); ++i) {
    File& f = files[i];
    if (f.node == nullptr || !f.had_old) continue;
    std::string name = ".older-" + f.node->name;
    for (unsigned k = 0; name.size() > NAME_MAX || !taken[f.folder].insert(name).second; ++k)
      name = ".older-" + std::to_string(i) + "-" + std::to_string(k);
    f.backup = std::move(name);
  }
}

bool OutputFiles::Impl::BeginCommit(long me) noexcept {
  for (size_t i = 0; i < folders.size(); ++i) {
    folders[i].node->committer.store(me);
    int idle = kIdle;
    if (!folders[i].node->state.compare_exchange_strong(idle, kCommitting)) {
      for (size_t j = 0; j < i; ++j) folders[j].node->state.store(kIdle);
      return false;  // a handler has taken it: the process is ending
    }
  }
  return true;
}

void OutputFiles::Impl::EndCommit(bool done) noexcept {
  for (Folder& d : folders) d.node->state.store(done ? kDone : kIdle);
}

bool OutputFiles::Impl::Cancelled() const noexcept {
  for (const Folder& d : folders)
    if (d.node->state.load() == kCancel) return true;
  return false;
}

int OutputFiles::Impl::SyncKept(size_t& failed) noexcept {
  for (size_t i = 0; i < folders.size(); ++i) {
    bool linked = false;
    for (const File& f : files) linked = linked || (f.folder == i && f.kept);
    if (!linked || fsync(folders[i].node->own_fd) == 0 || errno == EINVAL) continue;
    const int error = errno;
    for (size_t k = 0; k < files.size(); ++k)
      if (files[k].folder == i) failed = k;
    return error;
  }
  return 0;
}

int OutputFiles::Impl::SyncFolders(size_t& failed) noexcept {
  for (size_t i = 0; i < folders.size(); ++i) {
    if (!folders[i].can_sync || fsync(folders[i].node->dir_fd) == 0 || errno == EINVAL) continue;
    const int error = errno;
    for (size_t k = 0; k < files.size(); ++k)
      if (files[k].folder == i) failed = k;
    return error;
  }
  return 0;
}

// Every older file back under its name, every new one that had none gone.
void OutputFiles::Impl::RollBack() noexcept {
  for (File& f : files) {
    if (f.node == nullptr) continue;
    if (f.kept && (f.renamed || f.aside)) {
      // A restore that fails leaves the older file in the private folder,
      // which is then kept.
      if (renameat(own_fd(f), f.backup.c_str(), dir_fd(f), base(f)) == 0) f.kept = false;
    } else if (f.kept) {
      if (unlinkat(own_fd(f), f.backup.c_str(), 0) == 0) f.kept = false;
    } else if (f.renamed && !f.had_old) {
      unlinkat(dir_fd(f), base(f), 0);
    }
    f.renamed = false;
  }
}

void OutputFiles::Impl::DropBackups() noexcept {
  for (File& f : files)
    if (f.kept && unlinkat(own_fd(f), f.backup.c_str(), 0) == 0) f.kept = false;
}

// The renames, with the signals held back and without allocating (a
// handler on another thread may wait for this while it holds a lock).
int OutputFiles::Impl::Install(const HeldSignals& held, size_t& failed) noexcept {
  size_t pending = 0;
  for (size_t i = 0; i < files.size(); ++i)
    if (files[i].node != nullptr) {
      if (pending++ == 0) failed = i;
    }
  if (pending == 0) return 0;
  if (held.StopPending() || !BeginCommit(ThreadId())) return EINTR;
  // In a set of several files every older file is kept by a second link;
  // one that cannot be linked is moved aside just before it is replaced. A
  // set of one needs neither: its one rename is all or nothing.
  for (File& f : files) {
    f.aside = false;
    if (f.node == nullptr || !f.had_old || pending < 2) continue;
    if (linkat(dir_fd(f), base(f), own_fd(f), f.backup.c_str(), 0) == 0)
      f.kept = true;
    else
      f.aside = true;
  }
  // The links are on disk before any name changes, so that a power cut
  // cannot lose both the older file and its link.
  int error = SyncKept(failed);
  if (error != 0) {
    RollBack();
    EndCommit(false);
    return error;
  }
  size_t renamed = 0;
  for (size_t k = files.size(); k-- > 0;) {
    File& f = files[k];
    if (f.node == nullptr) continue;
    failed = k;
    if (held.StopPending() || Cancelled()) {
      error = EINTR;
      break;
    }
    if (f.aside) {
      if (renameat(dir_fd(f), base(f), own_fd(f), f.backup.c_str()) != 0) {
        error = errno;
        break;
      }
      f.kept = true;
    }
    if (renameat(own_fd(f), base(f), dir_fd(f), base(f)) != 0) {
      error = errno;
      break;
    }
    f.renamed = true;
    if (output_internal::RenameHook hook = g_rename_hook.load()) hook(++renamed);
  }
  // The new names are on disk before the older files' links go.
  bool kept = false;
  for (const File& f : files) kept = kept || f.kept;
  if (error == 0 && kept) error = SyncFolders(failed);
  if (error != 0) {
    RollBack();
    EndCommit(false);
    return error;
  }
  DropBackups();
  EndCommit(true);
  return 0;
}

// The private folders go, then the destinations are synced, so that
// neither the new names nor a private folder come back after a power cut.
// Returns the first failed sync's error, with the file it concerns.
int OutputFiles::Impl::Finish(size_t& failed) noexcept {
  for (File& f : files) {
    if (f.node != nullptr) Retire(f.node);
    f.node = nullptr;
  }
  for (Folder& d : folders) unlinkat(d.node->dir_fd, d.node->name.c_str(), AT_REMOVEDIR);
  const int error = SyncFolders(failed);
  for (Folder& d : folders) Retire(d.node);
  folders.clear();
  return error;
}

void OutputFiles::Impl::RemoveAll() noexcept {
  for (File& f : files) {
    if (f.node == nullptr) continue;
    unlinkat(own_fd(f), base(f), 0);
    Retire(f.node);
    f.node = nullptr;
  }
  for (Folder& d : folders) {
    unlinkat(d.node->dir_fd, d.node->name.c_str(), AT_REMOVEDIR);
    Retire(d.node);
  }
  files.clear();
  folders.clear();
}

// Exclusive locks on the destination folders while a set is renamed into
// place, so that two saves of several files to one name (OZR, ICS version 1)
// do not interleave: the last to commit wins whole. Taken in the order of
// device and inode, so two sets never wait on each other. Best effort: a
// folder that cannot be locked is renamed into unlocked.
class FolderLocks {
 public:
  explicit FolderLocks(const std::vector<int>& fds) {
    std::vector<std::pair<std::pair<dev_t, ino_t>, int> > found;
    for (int fd : fds) {
      struct stat st;
      if (fstat(fd, &st) == 0) found.push_back({{st.st_dev, st.st_ino}, fd});
    }
    std::sort(found.begin(), found.end());
    for (size_t i = 0; i < found.size(); ++i) {
      if (i > 0 && found[i].first == found[i - 1].first) continue;
      int result;
      while ((result = flock(found[i].second, LOCK_EX)) != 0 && errno == EINTR) {
      }
      if (result == 0) locked_.push_back(found[i].second);
    }
  }
  ~FolderLocks() {
    for (int fd : locked_) flock(fd, LOCK_UN);
  }
  FolderLocks(const FolderLocks&) = delete;
  FolderLocks& operator=(const FolderLocks&) = delete;

 private:
  std::vector<int> locked_;
};

OutputFiles::OutputFiles() : impl_(new Impl) {}

OutputFiles::~OutputFiles() { impl_->RemoveAll(); }

std::string OutputFiles::Add(const std::string& final_name, const std::string& failure) {
  Impl& m = *impl_;
  for (const Impl::File& f : m.files)
    if (f.final_name == final_name && f.node != nullptr) return f.temp;
  const std::string target = ResolveTarget(final_name, failure);
  for (const Impl::File& f : m.files)
    if (f.target == target && f.node != nullptr) return f.temp;  // one file under two names
  std::string dest, base;
  SplitPath(target, dest, base);
  if (base.empty() || base == "." || base == "..") Refuse(failure, kBadName, final_name, 0);
  if (const int error = ReplaceError(target))
    throw IOException((failure.empty() ? kCannotReplace + final_name : failure) + " (" + ErrorText(error) + ")");
  const size_t folder = m.FolderFor(dest, base, final_name, failure);
  Impl::File file;
  file.final_name = final_name;
  file.target = target;
  file.temp = dest + "/" + m.folders[folder].node->name + "/" + base;
  file.folder = folder;
  std::unique_ptr<Node> node(new Node);
  node->name = base;
  node->parent = m.folders[folder].node;
  m.files.push_back(std::move(file));
  m.files.back().node = node.get();
  Link(node.release());
  return m.files.back().temp;
}

int OutputFiles::Create(const std::string& temp, int flags) const {
  const Impl::File* f = impl_->Find(temp);
  if (f == nullptr) {
    errno = ENOENT;
    return -1;
  }
  return openat(impl_->own_fd(*f), impl_->base(*f), flags | O_CREAT | O_CLOEXEC, 0666);
}

std::string OutputFiles::ShortName(const std::string& temp, size_t limit) const {
  if (temp.size() < limit) return temp;
  const Impl::File* f = impl_->Find(temp);
  if (f == nullptr) return std::string();
  const int fd = impl_->own_fd(*f);
  const std::string folder = "/proc/self/fd/" + std::to_string(fd);
  const std::string name = folder + "/" + impl_->base(*f);
  // Only where /proc shows this very folder there.
  struct stat through_proc, own;
  if (name.size() >= limit || stat(folder.c_str(), &through_proc) != 0 || fstat(fd, &own) != 0 ||
      through_proc.st_dev != own.st_dev || through_proc.st_ino != own.st_ino)
    return std::string();
  return name;
}

void OutputFiles::Commit() {
  Impl& m = *impl_;
  for (Impl::File& f : m.files) {
    if (f.node == nullptr) continue;
    const int error = m.Prepare(f);
    if (error != 0) Fail(kCannotFinish, f.final_name, error);
  }
  m.NameBackups();
  size_t failed = 0;
  int error = 0;
  {
    std::vector<int> dests;
    for (const Impl::Folder& d : m.folders)
      if (d.can_sync) dests.push_back(d.node->dir_fd);
    const FolderLocks locks(dests);
    // A stop signal that came meanwhile is delivered when this ends: after
    // the set is whole, or after it is undone.
    const HeldSignals held;
    error = m.Install(held, failed);
  }
  if (error != 0) Fail(kCannotFinish, m.files[failed].final_name, error);
  error = m.Finish(failed);
  const std::string name = error != 0 ? m.files[failed].final_name : std::string();
  m.files.clear();
  if (error != 0) Fail(kCannotFinish, name, error);
}

int ReplaceError(const std::string& final_name) {
  struct stat st;
  if (stat(final_name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  if (faccessat(AT_FDCWD, final_name.c_str(), W_OK, AT_EACCESS) == 0) return 0;
  return errno == ENOENT ? 0 : errno;
}

}  // namespace ozr
