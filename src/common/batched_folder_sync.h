#pragma once
// Makes a folder's removed names durable in batches, off the threads that remove them.
// A removal is a name operation too: until its folder is flushed, a power cut can bring
// the file back (for the spool: an alarm already delivered goes out again at the next
// start). Flushing the folder after every removal would hold up whoever removes (the T8
// worker, between an EventAck and its next send), so Note() only marks the folder; a
// thread of its own flushes it once for everything noted within `delay`, and again when
// more was noted meanwhile. A failed flush is told (as a repeated failure) and tried
// again after the next delay. Finish() cuts a pending delay short, flushes once more and
// joins the thread: at every orderly stop the removals so far are durable.
//
// The thread starts with the first Note, so a folder nothing is removed from costs none.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/clock.h"
#include "common/diagnostics.h"
#include "common/failure.h"

namespace orvelgate {

class BatchedFolderSync {
 public:
  using Sync = std::function<std::optional<Failure>(const std::string& folder)>;
  static constexpr std::chrono::milliseconds kDefaultDelay{500};

  // `sync` flushes the folder (SyncFolder in production); it runs on the thread, and at
  // Finish on the caller's. `clock` paces the failure lines; it must outlive this.
  BatchedFolderSync(std::string folder, Sync sync, const Clock& clock,
                    std::chrono::milliseconds delay = kDefaultDelay);
  ~BatchedFolderSync();  // Finish
  BatchedFolderSync(const BatchedFolderSync&) = delete;
  BatchedFolderSync& operator=(const BatchedFolderSync&) = delete;

  // Any thread, after a name left the folder; never waits for the disk. After Finish
  // the folder is flushed at once, on the caller's thread.
  void Note();
  // Ends the thread (a pending delay cut short) and flushes the folder when anything was
  // noted since the last flush that succeeded. Idempotent.
  void Finish();

 private:
  bool StartThread();
  void Run();
  void Flush();

  const std::string folder_;
  const Sync sync_;
  const std::chrono::milliseconds delay_;
  std::mutex flushMutex_;     // one flush at a time
  RepeatedFailure failures_;  // under flushMutex_
  std::mutex mutex_;
  std::condition_variable wake_;
  bool noted_ = false;     // a removal not yet flushed
  bool finishing_ = false;
  std::thread thread_;
};

}  // namespace orvelgate
