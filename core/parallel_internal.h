// Private to core/parallel.cpp and its tests: how the worker count reads a
// cgroup's CPU quota, a way to make a pool thread fail to start, and one to
// start the pool afresh. Not installed, not part of the library's
// interface.
#ifndef OZR_CORE_PARALLEL_INTERNAL_H
#define OZR_CORE_PARALLEL_INTERNAL_H

#include <cstddef>
#include <string>

namespace ozr {
namespace parallel_internal {

// CPUs that a cgroup v2 cpu.max text ("quota period") allows:
// ceil(quota / period), at most MaxWorkerCount; 0 for "max" (no quota) and
// for anything that is not two whole numbers.
unsigned CpusOfQuota(const std::string& cpu_max);

// The smallest quota on the way from this process's cgroup up to the root:
// `proc_cgroup` is the text of /proc/self/cgroup, `root` where the cgroup v2
// hierarchy is mounted. 0 when no quota is set or nothing can be read.
unsigned CgroupCpuLimit(const std::string& proc_cgroup, const std::string& root);

// Called on the calling thread before each pool thread is started, with
// the thread's place in the pool; what it throws stands for what starting
// the thread threw. Null by default.
typedef void (*ThreadStartHook)(std::size_t thread);
void SetThreadStartHook(ThreadStartHook hook);

// Joins every pool thread, as at exit; the next parallel call starts the
// pool again. Runs still going finish on their callers' threads.
void StopPool();

}  // namespace parallel_internal
}  // namespace ozr

#endif
