// Runs the command as a process under /bin/sh, after shell limits such as
// `ulimit -v`, for the suites that check its status and messages.
#ifndef OZR_TESTS_SUPPORT_VOXMORPH_RUN_H
#define OZR_TESTS_SUPPORT_VOXMORPH_RUN_H

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/support/tempdir.h"

namespace ozr_test {

struct Command {
  int status = -1;  // the exit status; -1 when the process did not exit
  std::vector<std::string> err_lines;
};

// voxmorph IN DIR/out.ics under /bin/sh, after `limits` ran there; standard
// error is kept in DIR/stderr.
inline Command RunVoxmorph(const TempDir& dir, const std::string& in, const std::string& limits) {
  const std::string script = limits + "; exec \"$VOX\" \"$IN\" \"$OUT\" >/dev/null 2>\"$ERR\"";
  const pid_t pid = fork();
  if (pid < 0) return Command();
  if (pid == 0) {
    setenv("VOX", VOXMORPH_PATH, 1);
    setenv("IN", in.c_str(), 1);
    setenv("OUT", dir.file("out.ics").c_str(), 1);
    setenv("ERR", dir.file("stderr").c_str(), 1);
    execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  Command c;
  if (waitpid(pid, &status, 0) != pid) return c;
  c.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::istringstream err(ReadFileBytes(dir.file("stderr")));
  for (std::string line; std::getline(err, line);) c.err_lines.push_back(line);
  return c;
}

}  // namespace ozr_test

#endif
