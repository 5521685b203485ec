// voxmorph run as a child process for the tests of how it writes: started,
// waited for (or interrupted), its standard error kept; and the folders and
// noise volumes those tests look at.
#ifndef OZR_TESTS_TOOLS_VOXMORPH_PROCESS_H
#define OZR_TESTS_TOOLS_VOXMORPH_PROCESS_H

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/ics_fixtures.h"
#include "tests/support/tempdir.h"
#include "tests/support/tiff_fixtures.h"

namespace ozr_test {

// ---------------------------------------------------------------------------
// Running the command

struct Outcome {
  int status = -1;  // exit status, -1 when it did not exit
  int signal = 0;   // the signal that ended it, 0 when it exited
  std::string err;
  std::string last_line;  // of standard error
};

struct Started {
  pid_t pid = -1;
  std::string err_path;
};

// The user a test runs the command as when root's powers would hide what
// it checks (root may write every file): nobody.
constexpr uid_t kOrdinaryUser = 65534;
constexpr gid_t kOrdinaryGroup = 65534;

// voxmorph in out, standard error to err_path; `max_files` > 0 limits the
// open files (RLIMIT_NOFILE) of the child only. With `as_ordinary_user`,
// root runs it as kOrdinaryUser (anyone else as themselves).
inline Started Start(const std::string& in, const std::string& out, const std::string& err_path,
              rlim_t max_files = 0, bool as_ordinary_user = false) {
  Started s;
  s.err_path = err_path;
  s.pid = fork();
  if (s.pid == 0) {
    const int devnull = open("/dev/null", O_WRONLY);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (devnull < 0 || err < 0 || dup2(devnull, 1) < 0 || dup2(err, 2) < 0) _exit(126);
    close(devnull);
    close(err);
    if (max_files > 0) {
      const rlimit limit{max_files, max_files};
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(125);
    }
    if (as_ordinary_user && geteuid() == 0 &&
        (setgroups(0, nullptr) != 0 || setresgid(kOrdinaryGroup, kOrdinaryGroup, kOrdinaryGroup) != 0 ||
         setresuid(kOrdinaryUser, kOrdinaryUser, kOrdinaryUser) != 0))
      _exit(124);
    execl(VOXMORPH_PATH, "voxmorph", in.c_str(), out.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return s;
}

inline Outcome Wait(const Started& s) {
  Outcome r;
  int status = 0;
  if (s.pid < 0 || waitpid(s.pid, &status, 0) != s.pid) {
    ADD_FAILURE() << "voxmorph did not start";
    return r;
  }
  if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  r.err = ReadFileBytes(s.err_path);
  std::istringstream lines(r.err);
  for (std::string line; std::getline(lines, line);) r.last_line = line;
  return r;
}

inline Outcome Voxmorph(const TempDir& capture, const std::string& in, const std::string& out, rlim_t max_files = 0) {
  return Wait(Start(in, out, capture.file("stderr"), max_files));
}

// ---------------------------------------------------------------------------
// Files

// Every name in a folder, hidden ones too.
inline std::set<std::string> Entries(const std::string& dir) {
  std::set<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (const dirent* e = readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") names.insert(n);
  }
  closedir(d);
  return names;
}

// The private folder a save writes in before its files reach their names.
inline bool IsUnfinishedFolder(const std::string& name) {
  return name.size() > 1 && name[0] == '.' && name.find(".unfinished-") != std::string::npos;
}

// Incompressible voxels, so that no codec makes a volume small or fast.
inline std::vector<uint8_t> Noise(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  uint32_t s = seed;
  for (uint8_t& b : v) {
    s = s * 1103515245u + 12345u;
    b = static_cast<uint8_t>(s >> 23);
  }
  return v;
}

// A GRAY8 TIFF of `pages` pages of w x h voxels; returns the voxels.
inline std::vector<uint8_t> WriteVolume(const std::string& path, uint32_t w, uint32_t h, size_t pages,
                                 uint32_t seed = 12345) {
  const size_t n = size_t(w) * h;
  const std::vector<uint8_t> voxels = Noise(n * pages, seed);
  std::vector<TiffPage> all(pages);
  for (size_t z = 0; z < pages; ++z) {
    all[z].width = w;
    all[z].height = h;
    all[z].data.assign(voxels.begin() + z * n, voxels.begin() + (z + 1) * n);
  }
  WriteTiff(path, all);
  return voxels;
}

// Every page of a TIFF file as libtiff reads it, one after the other.
inline std::vector<uint8_t> TiffVoxels(const std::string& path) {
  TiffFile f(path, "r");
  std::vector<uint8_t> all;
  do {
    const std::vector<uint8_t> page = ReadScanlines(f);
    all.insert(all.end(), page.begin(), page.end());
  } while (TIFFReadDirectory(f));
  return all;
}

inline std::vector<uint8_t> IcsVoxels(const std::string& path) { return ReadIcs(path).data; }

}  // namespace ozr_test

#endif
