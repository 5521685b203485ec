#include "io/output/signal_registry.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "io/outputfile.h"

namespace ozr {
namespace output_internal {

namespace {

// The asynchronous signals whose default ends the process. They are held
// back while a set is renamed into place, so that none stops it half way.
const int kHeldSignals[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGTERM,   SIGPIPE, SIGALRM, SIGUSR1,
                            SIGUSR2, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR};
// Those that ask the process to stop: one that arrives during a commit
// cancels it, and the older set is back before the signal is delivered.
const int kStopSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};

std::atomic<Node*> g_head{nullptr};
std::atomic<int> g_walkers{0};

// Never destroyed: an OutputFiles with static storage may outlive them.
std::mutex& RegistryMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}
Node* g_retired = nullptr;  // under the mutex

// The unlink stored before this load, and a walker counts itself before it
// loads the head (both sequentially consistent): with no walker counted, no
// walk can still reach a retired node.
void ReclaimLocked() noexcept {
  if (g_retired == nullptr || g_walkers.load() != 0) return;
  while (Node* n = g_retired) {
    g_retired = n->retired_next;
    if (n->dir_fd >= 0) close(n->dir_fd);
    if (n->own_fd >= 0) close(n->own_fd);
    delete n;
  }
}

// Takes a folder from its writer for removal. A commit on another thread is
// asked to undo itself and waited for: renames with the signals held back
// end soon. One on this thread is under this handler and is left alone.
void Claim(Node& f, long me) noexcept {
  for (;;) {
    int s = f.state.load();
    if (s == kIdle) {
      if (f.state.compare_exchange_strong(s, kDead)) return;
      continue;
    }
    if (s != kCommitting && s != kCancel) return;
    if (f.committer.load() == me) return;
    if (s == kCommitting) {
      f.state.compare_exchange_strong(s, kCancel);
      continue;
    }
    const timespec pause{0, 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
}

}  // namespace

long ThreadId() noexcept { return static_cast<long>(syscall(SYS_gettid)); }

HeldSignals::HeldSignals() {
  sigset_t held;
  sigemptyset(&held);
  for (int s : kHeldSignals) sigaddset(&held, s);
  pthread_sigmask(SIG_BLOCK, &held, &saved_);
}

HeldSignals::~HeldSignals() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

bool HeldSignals::StopPending() const noexcept {
  sigset_t pending;
  if (sigpending(&pending) != 0) return false;
  for (int s : kStopSignals) {
    if (sigismember(&pending, s) != 1 || sigismember(&saved_, s) == 1) continue;
    struct sigaction action;
    if (sigaction(s, nullptr, &action) == 0 && (action.sa_flags & SA_SIGINFO) == 0 &&
        action.sa_handler == SIG_IGN)
      continue;
    return true;
  }
  return false;
}

void Link(Node* node) noexcept {
  std::lock_guard<std::mutex> lock(RegistryMutex());
  ReclaimLocked();
  Node* head = g_head.load();
  node->prev = nullptr;
  node->next.store(head);
  if (head != nullptr) head->prev = node;
  g_head.store(node);
}

void Retire(Node* node) noexcept {
  std::lock_guard<std::mutex> lock(RegistryMutex());
  Node* next = node->next.load();
  if (next != nullptr) next->prev = node->prev;
  if (node->prev != nullptr)
    node->prev->next.store(next);
  else
    g_head.store(next);
  node->retired_next = g_retired;
  g_retired = node;
  ReclaimLocked();
}

}  // namespace output_internal

void RemoveUnfinishedOutputs() noexcept {
  using namespace output_internal;
  const int saved_errno = errno;
  g_walkers.fetch_add(1);
  const long me = ThreadId();
  const pid_t process = getpid();
  for (Node* n = g_head.load(); n != nullptr; n = n->next.load())
    if (n->folder && n->process == process) Claim(*n, me);
  // Files first: a folder goes only once it is empty.
  for (Node* n = g_head.load(); n != nullptr; n = n->next.load())
    if (!n->folder && n->parent->process == process && n->parent->state.load() == kDead)
      unlinkat(n->parent->own_fd, n->name.c_str(), 0);
  for (Node* n = g_head.load(); n != nullptr; n = n->next.load()) {
    if (!n->folder || n->process != process) continue;
    const int s = n->state.load();
    if (s == kDead || s == kDone) unlinkat(n->dir_fd, n->name.c_str(), AT_REMOVEDIR);
  }
  g_walkers.fetch_sub(1);
  errno = saved_errno;
}

}  // namespace ozr
