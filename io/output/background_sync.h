// Private to the writers, never installed: a file being written made
// durable piece by piece on a thread of its own while the save goes on.
// A disk's cache flush takes about as long as the data written since the
// last one, so the sync before the rename would otherwise wait for the
// whole file; this way it finds only the last piece.
#ifndef OZR_IO_OUTPUT_BACKGROUND_SYNC_H
#define OZR_IO_OUTPUT_BACKGROUND_SYNC_H

#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace ozr {

class BackgroundSync {
 public:
  // Syncs every `every` bytes of what is written to `fd`, which must stay
  // open until Wait() has returned or the object is gone.
  explicit BackgroundSync(int fd, std::size_t every = kDefaultBytes);
  // Waits for a sync under way; never throws.
  ~BackgroundSync();
  BackgroundSync(const BackgroundSync&) = delete;
  BackgroundSync& operator=(const BackgroundSync&) = delete;

  // `n` more bytes have been written. Past each `every` bytes their
  // writeback is started and a sync asked for; the thread starts with the
  // first. When the system refuses a thread, the writeback alone is started
  // and the sync before the rename does the rest.
  void Written(std::size_t n);

  // Waits for the syncs asked for so far and returns the errno of the first
  // that failed, 0 when none did. A failed sync must fail the save: the
  // error is reported once, so a later sync of the file may not see it.
  int Wait();

  static constexpr std::size_t kDefaultBytes = std::size_t(8) << 20;

 private:
  static void* Run(void* self);
  void Loop();

  const int fd_;
  const std::size_t every_;
  std::size_t unsynced_ = 0;  // bytes written since the last request
  std::mutex mutex_;
  std::condition_variable changed_;
  unsigned long asked_ = 0;  // requests made
  unsigned long done_ = 0;   // requests the thread has answered
  bool stop_ = false;
  int error_ = 0;
  bool started_ = false;
  bool refused_ = false;  // no thread could be started
  pthread_t thread_{};
};

}  // namespace ozr

#endif
