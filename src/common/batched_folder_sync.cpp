#include "common/batched_folder_sync.h"

#include <system_error>
#include <utility>

namespace orvelgate {

BatchedFolderSync::BatchedFolderSync(std::string folder, Sync sync, const Clock& clock,
                                     std::chrono::milliseconds delay)
    : folder_(folder.empty() ? "." : std::move(folder)),
      sync_(std::move(sync)),
      delay_(delay),
      failures_("making removals in folder " + folder_ + " durable", clock) {}

BatchedFolderSync::~BatchedFolderSync() { Finish(); }

void BatchedFolderSync::Note() {
  {
    std::lock_guard lock(mutex_);
    noted_ = true;
    if (!finishing_ && StartThread()) {
      wake_.notify_one();
      return;
    }
  }
  Flush();  // finished, or no thread to be had: nobody else will
}

void BatchedFolderSync::Finish() {
  {
    std::lock_guard lock(mutex_);
    if (finishing_) return;
    finishing_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
  Flush();
}

// Under mutex_. False when no thread could be made.
bool BatchedFolderSync::StartThread() {
  if (thread_.joinable()) return true;
  try {
    thread_ = std::thread([this] { Run(); });
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

void BatchedFolderSync::Run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return noted_ || finishing_; });
    if (finishing_) return;  // Finish flushes
    // Whatever is removed meanwhile joins this flush.
    wake_.wait_for(lock, delay_, [this] { return finishing_; });
    if (finishing_) return;
    lock.unlock();
    Flush();  // what is noted meanwhile, or a failed flush, waits for the next delay
    lock.lock();
  }
}

// One flush for everything noted up to now; what is noted while it runs waits for the
// next one.
void BatchedFolderSync::Flush() {
  std::lock_guard flushing(flushMutex_);
  {
    std::lock_guard lock(mutex_);
    if (!noted_) return;
    noted_ = false;
  }
  const std::optional<Failure> failure = sync_(folder_);
  if (!failure) {
    failures_.Succeed();
    return;
  }
  {
    std::lock_guard lock(mutex_);
    noted_ = true;  // tried again
  }
  failures_.Fail(*failure);
}

}  // namespace orvelgate
