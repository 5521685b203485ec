#include "io/output/background_sync.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "core/parallel.h"
#include "io/file_descriptor.h"

namespace ozr {

BackgroundSync::BackgroundSync(int fd, std::size_t every) : fd_(fd), every_(every > 0 ? every : 1) {}

BackgroundSync::~BackgroundSync() { (void)Wait(); }

void BackgroundSync::Written(std::size_t n) {
  unsynced_ += n;
  if (unsynced_ < every_) return;
  unsynced_ = 0;
  StartWriteback(fd_);
  if (refused_) return;
  if (!started_) {
    // The thread takes the workers' mask, so that no handler runs on it.
    SignalsBlocked blocked;
    if (pthread_create(&thread_, nullptr, &BackgroundSync::Run, this) != 0) {
      refused_ = true;
      return;
    }
    started_ = true;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  ++asked_;
  changed_.notify_one();
}

int BackgroundSync::Wait() {
  if (started_) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
      changed_.notify_one();
    }
    pthread_join(thread_, nullptr);
    started_ = false;
  }
  return error_;
}

void* BackgroundSync::Run(void* self) {
  static_cast<BackgroundSync*>(self)->Loop();
  return nullptr;
}

void BackgroundSync::Loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stop_ || done_ != asked_; });
    if (done_ == asked_) return;  // stopped with nothing left to do
    const unsigned long target = asked_;
    lock.unlock();
    // EINVAL: the file system has nothing to sync, which is no failure.
    const int error = ::fdatasync(fd_) == 0 || errno == EINVAL ? 0 : errno;
    lock.lock();
    if (error_ == 0) error_ = error;
    done_ = target;
  }
}

}  // namespace ozr
