#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/folder_lock.h"

namespace orvelgate {

FolderLock::FolderLock(std::string path, LockCall lockCall)
    : path_(std::move(path)),
      lockCall_(lockCall ? std::move(lockCall)
                         : LockCall([](int fd, int operation) { return ::flock(fd, operation); })) {}

FolderLock::~FolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

// Never through a link: the holder writes into the file it opened.
std::optional<Failure> FolderLock::OpenFile() {
  if (fd_ >= 0) return std::nullopt;
  fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd_ < 0) return Failure::FromErrno(errno, "open " + path_);
  return std::nullopt;
}

FolderLockAttempt FolderLock::TryTake() {
  if (taken_) return {FolderLockResult::kTaken, {}, {}};
  if (auto failure = OpenFile()) return {FolderLockResult::kUnavailable, {}, std::move(failure)};
  int result = 0;
  do {
    result = lockCall_(fd_, LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    if (errno == EWOULDBLOCK) return {FolderLockResult::kHeldElsewhere, ReadHolder(), {}};
    return {FolderLockResult::kUnavailable, {}, Failure::FromErrno(errno, "lock " + path_)};
  }
  taken_ = true;
  WriteHolder();
  return {FolderLockResult::kTaken, {}, {}};
}

// A holder whose id cannot be written still holds the folder; a copy that waits then
// only cannot say who holds it.
void FolderLock::WriteHolder() {
  const std::string text = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd_, 0) != 0) return;
  [[maybe_unused]] const ssize_t written = ::pwrite(fd_, text.data(), text.size(), 0);
}

std::optional<pid_t> FolderLock::ReadHolder() const {
  char buffer[32];
  const ssize_t got = ::pread(fd_, buffer, sizeof buffer, 0);
  if (got <= 0) return std::nullopt;
  return ParseLockHolder(std::string_view(buffer, static_cast<std::size_t>(got)));
}

}  // namespace orvelgate
