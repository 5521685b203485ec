// Private to the output files, never installed: what they do about
// termination signals. The registry of pending temporary files and private
// folders that RemoveUnfinishedOutputs walks from a signal handler, and the
// signals held back while a set is renamed into place.
//
// Readers take no lock: a node is complete before it is linked, the links
// are atomic, and an unlinked node keeps its own link, so a walk that is on
// it goes on to the rest of the list. Unlinked nodes (and the descriptors of
// folder nodes) are freed only when no walk is under way, so nothing a
// handler can reach is freed under it. Writers take a mutex among
// themselves; a handler never does.
#ifndef OZR_IO_OUTPUT_SIGNAL_REGISTRY_H
#define OZR_IO_OUTPUT_SIGNAL_REGISTRY_H

#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <string>

namespace ozr {
namespace output_internal {

// The calling thread's system id, which a handler compares with a
// committer's.
long ThreadId() noexcept;

// The asynchronous signals whose default ends the process, held back on
// the calling thread for the object's lifetime, so that none stops a set
// half way renamed into place.
class HeldSignals {
 public:
  HeldSignals();
  ~HeldSignals();
  HeldSignals(const HeldSignals&) = delete;
  HeldSignals& operator=(const HeldSignals&) = delete;

  // A stop signal waiting because we hold it back: one the caller blocks
  // itself (to take it with sigwait) or ignores is not ours to act on.
  bool StopPending() const noexcept;

 private:
  sigset_t saved_;
};

enum FolderState : int {
  kIdle,        // being written
  kCommitting,  // being renamed into place by the thread `committer`
  kCancel,      // a handler on another thread waits for the commit to undo
  kDead,        // a handler removed its files: the process is ending
  kDone         // in place
};

struct Node {
  bool folder = false;
  std::string name;        // a file's base name in its private folder; a folder's name in its destination
  Node* parent = nullptr;  // a file's private folder
  int dir_fd = -1;         // a folder's destination, owned
  int own_fd = -1;         // a folder's own descriptor, owned
  pid_t process = 0;       // a folder's maker: a child forked meanwhile leaves it alone
  std::atomic<int> state{kIdle};
  std::atomic<long> committer{0};
  std::atomic<Node*> next{nullptr};
  Node* prev = nullptr;          // the writers' own
  Node* retired_next = nullptr;  // the writers' own
};

// Puts a complete node where the handlers see it; the registry owns it
// from now on.
void Link(Node* node) noexcept;

// Takes the node out of the handlers' sight. It is freed later, with its
// descriptors.
void Retire(Node* node) noexcept;

}  // namespace output_internal
}  // namespace ozr

#endif
