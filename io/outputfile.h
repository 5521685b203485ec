// The files one save writes, and how they reach their final names.
//
// Each file is written under a temporary path inside a private folder
// beside its final name, ".<name>.unfinished-XXXXXX", which keeps the file's
// own base name: libics writes the file's name into an ICS header, and the
// bytes must be those of a direct write. Commit() syncs every file and
// renames it over its final name, so an older file of that name stays as it
// was until the whole save has succeeded. A kill that no handler can catch
// leaves at most such a private folder, never a partial file under a final
// name.
#ifndef OZR_IO_OUTPUTFILE_H
#define OZR_IO_OUTPUTFILE_H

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
  // one replaced. Throws IOException naming the final file when the folder
  // cannot be made or the name is not a regular file; a writer with its own
  // "cannot create" message throws that one instead. Adding a name twice
  // gives the same path.
  std::string Add(const std::string& final_name);

  // fsyncs every added file, renames each over its final name, fsyncs the
  // destination folders and removes the private folders. The renames run
  // from the last file added to the first, so a header added before the
  // files it names appears after them. A replaced file's permissions pass to
  // its successor. Throws IOException naming the final file on failure; what is
  // not yet renamed is then removed by the destructor.
  void Commit();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// For the command's signal handlers: unlinks every pending temporary file
// and private folder of every live OutputFiles. Async-signal-safe. The sets
// are changed only with signals blocked, and only by threads that take
// signals themselves (worker threads block them).
void RemoveUnfinishedOutputs() noexcept;

// The command's input. A save may replace it only as the file it was asked
// to write (an in-place conversion); a file it derives from that name (a
// slice of a sequence) that is the same file, by device and inode, is
// refused before anything is written. Registers the file `path` names now;
// a name that leads to no file registers nothing.
void ProtectInputFile(const std::string& path);
// Whether `path` leads to a file registered by ProtectInputFile.
bool IsProtectedInputFile(const std::string& path);

}  // namespace ozr

#endif
