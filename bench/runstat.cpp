// Runs one command and prints its wall time, its peak resident set, its exit
// status and its processor time (user + system) on one line:
// "SECONDS KIB STATUS CPU_SECONDS". The command's own output
// goes to LOG (or is dropped), so that it cannot mix with the figures.
//
//   bench_runstat [--log LOG] -- COMMAND [ARGS...]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

int main(int argc, char** argv) {
  const char* log = "/dev/null";
  int i = 1;
  for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    if (std::strcmp(argv[i], "--log") == 0 && i + 1 < argc) {
      log = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--log LOG] -- COMMAND [ARGS...]\n", argv[0]);
      return 2;
    }
  }
  if (i + 1 >= argc) {
    std::fprintf(stderr, "usage: %s [--log LOG] -- COMMAND [ARGS...]\n", argv[0]);
    return 2;
  }
  char** command = argv + i + 1;
  const int out = open(log, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    std::fprintf(stderr, "%s: cannot open %s: %s\n", argv[0], log, std::strerror(errno));
    return 2;
  }
  timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  const pid_t child = fork();
  if (child < 0) {
    std::fprintf(stderr, "%s: fork: %s\n", argv[0], std::strerror(errno));
    return 2;
  }
  if (child == 0) {
    dup2(out, STDOUT_FILENO);
    dup2(out, STDERR_FILENO);
    execvp(command[0], command);
    std::fprintf(stderr, "cannot run %s: %s\n", command[0], std::strerror(errno));
    _exit(127);
  }
  close(out);
  int status = 0;
  rusage usage{};
  pid_t got;
  while ((got = wait4(child, &status, 0, &usage)) < 0 && errno == EINTR) {
  }
  clock_gettime(CLOCK_MONOTONIC, &end);
  if (got < 0) {
    std::fprintf(stderr, "%s: wait4: %s\n", argv[0], std::strerror(errno));
    return 2;
  }
  const double seconds = double(end.tv_sec - start.tv_sec) + double(end.tv_nsec - start.tv_nsec) * 1e-9;
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  const double cpu = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
  std::printf("%.6f %ld %d %.6f\n", seconds, long(usage.ru_maxrss), code, cpu);
  return 0;
}
