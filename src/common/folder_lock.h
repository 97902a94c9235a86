#pragma once
// One driver per folder. Before the driver touches its event journal or its spool, it
// takes an exclusive lock on a file beside the journal, and holds it for the life of the
// process; the kernel lets it go when the process ends, however it ends. The lock is on
// a file of its own, not on the journal: the journal is replaced by a rename when it is
// compacted, and a lock on the old file would then guard nothing.
//
// The holder writes its process id into the file, so that a copy that finds the folder
// held can say who holds it. Nothing else is ever written there, and the file is never
// removed: a copy that waits holds the same file open and takes it when it is free.
//
// One thread at a time.

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/failure.h"

namespace orvelgate {

enum class FolderLockResult {
  kTaken,          // this process holds the folder now
  kHeldElsewhere,  // another process (or another lock of this one) holds it
  kUnavailable,    // the lock cannot be had at all: no such locks here, the file cannot be opened
};

struct FolderLockAttempt {
  FolderLockResult result = FolderLockResult::kUnavailable;
  std::optional<pid_t> holder;     // kHeldElsewhere: the process id the holder wrote, if readable
  std::optional<Failure> failure;  // kUnavailable: why
};

class FolderLock {
 public:
  static constexpr const char* kFileName = "orvelgate.lock";

  // The lock call, flock(2) in production: 0 when it took the lock, otherwise -1 with
  // errno set. A test gives one that refuses, as a file system without locks would.
  using LockCall = std::function<int(int fd, int operation)>;

  explicit FolderLock(std::string path, LockCall lockCall = {});
  ~FolderLock();  // lets the lock go
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

  // Tries once, without waiting. Once taken, it stays taken and says so again.
  FolderLockAttempt TryTake();
  bool Taken() const { return taken_; }
  const std::string& Path() const { return path_; }

 private:
  std::optional<Failure> OpenFile();
  void WriteHolder();
  std::optional<pid_t> ReadHolder() const;

  std::string path_;
  LockCall lockCall_;
  int fd_ = -1;
  bool taken_ = false;
};

// The lock file of the folder that holds `file` (the event journal).
std::string FolderLockPathBeside(const std::string& file);

// The process id a holder wrote ("1234\n"); nothing for an empty, partly written or
// foreign text. Pure.
std::optional<pid_t> ParseLockHolder(std::string_view text);

}  // namespace orvelgate
