// The files one save writes, and how they reach their final names.
//
// Each file is written under a temporary path inside a private folder
// beside its final name, ".<name>.unfinished-XXXXXX", which keeps the file's
// own base name: libics writes the file's name into an ICS header, and the
// bytes must be those of a direct write. Commit() syncs every file and
// renames it over its final name, so an older file of that name stays as it
// was until the whole save has succeeded. Several files commit as one set:
// a failure or a termination signal part way puts every older file back.
// The folders are reached through open descriptors, so a temporary path may
// be longer than the system allows a path to be: the final name's own limit
// is the only one. A kill that no handler can catch leaves at most such a
// private folder, never a partial file under a final name.
#ifndef OZR_IO_OUTPUTFILE_H
#define OZR_IO_OUTPUTFILE_H

#include <cstddef>
#include <memory>
#include <string>

namespace ozr {

class OutputFiles {
 public:
  OutputFiles();
  // Removes every uncommitted temporary and private folder; never throws.
  ~OutputFiles();
  OutputFiles(const OutputFiles&) = delete;
  OutputFiles& operator=(const OutputFiles&) = delete;

  // Registers `final_name` and returns the temporary path to create and
  // write (the private folder is made here, the file is not). A final name
  // that is a symbolic link stands for the file it leads to, which is the
  // one replaced. An existing file that the caller may not write is refused
  // as a plain write would refuse it, before anything is made. Failures
  // throw IOException: `failure` when given (a writer's own "cannot create"
  // message), otherwise one naming the final file; a refused existing file
  // adds the system's reason, "(Permission denied)". Adding a name twice
  // gives the same path.
  std::string Add(const std::string& final_name, const std::string& failure = std::string());

  // Creates the temporary file `temp` (a path Add returned) with the open(2)
  // `flags` (O_CREAT is added), relative to its private folder, so that
  // its length does not matter. Returns the descriptor, or -1 with errno.
  int Create(const std::string& temp, int flags) const;

  // A name that opens the temporary file `temp` and is shorter than
  // `limit` characters, for libraries that open files by name into fixed
  // buffers: `temp` itself when short enough, otherwise one through
  // /proc/self/fd with the same base name; empty when there is none.
  std::string ShortName(const std::string& temp, std::size_t limit) const;

  // Syncs every added file, gives each the owner, group and permissions of
  // the file it replaces (as far as the process may set them), then renames
  // each over its final name with the catchable termination signals held
  // back, and syncs the destination folders. The renames run from the last
  // file added to the first, so a header added before the files it names
  // appears after them. Until the whole set is in place every replaced file
  // is kept, and a failed rename, or SIGINT, SIGTERM, SIGHUP or SIGQUIT
  // arriving meanwhile, puts the older set back (and removes the new files
  // that had none) before the signal is delivered. Throws IOException naming
  // the final file on failure; what is not in place is then removed by the
  // destructor.
  void Commit();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// For signal handlers, on any thread: unlinks every pending temporary file
// and private folder of every live OutputFiles. Async-signal-safe, and safe
// while other threads change the sets. A set being committed on another
// thread is first let finish (or put back); one being committed on the
// calling thread itself is left alone.
void RemoveUnfinishedOutputs() noexcept;

// Why a save may not replace the file `final_name` leads to: the errno a
// plain write would meet (EACCES for a file the caller may not write, EPERM,
// EROFS), or 0 when it may, or when there is no file of that name yet.
int ReplaceError(const std::string& final_name);

}  // namespace ozr

#endif
