#include "common/folder_sync.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <set>

#include "common/diagnostics.h"

namespace orvelgate {
namespace {

int RealFolderFsync(int fd) { return ::fsync(fd) == 0 ? 0 : errno; }

std::atomic<FolderFsync> folderFsync{&RealFolderFsync};

// The folder's full name, so that "." and "./" and its absolute name count as one.
std::string FullName(const std::string& folder) {
  char resolved[PATH_MAX];
  return ::realpath(folder.c_str(), resolved) ? std::string(resolved) : folder;
}

// The folders whose flush was refused, by full name.
std::mutex refusedMutex;
std::set<std::string> refusedFolders;

// Says once per folder that its file system cannot make names durable.
void TellRefusedOnce(const std::string& folder, int error) {
  const std::string name = FullName(folder);
  {
    std::lock_guard lock(refusedMutex);
    if (!refusedFolders.insert(name).second) return;
  }
  Diagnose(Severity::kWarning,
           "folder " + name + ": names on this file system are not power-cut safe (fsync of the"
           " folder: " + ErrnoText(error) + "); files are written there all the same");
}

}  // namespace

bool FolderSyncRefused(int error) {
  return error == EINVAL || error == ENOTSUP || error == EOPNOTSUPP;
}

bool FolderRefusedSync(const std::string& folder) {
  const std::string name = FullName(folder.empty() ? "." : folder);
  std::lock_guard lock(refusedMutex);
  return refusedFolders.contains(name);
}

FolderFsync ReplaceFolderFsync(FolderFsync fsync) {
  return folderFsync.exchange(fsync ? fsync : &RealFolderFsync);
}

FolderSyncResult FlushFolder(const std::string& folder) {
  const std::string name = folder.empty() ? "." : folder;
  const int fd = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return {FolderSyncOutcome::Failed, Failure::FromErrno(errno, "open folder " + name)};
  }
  const int error = folderFsync.load()(fd);
  ::close(fd);
  if (error == 0) return {};
  if (FolderSyncRefused(error)) {
    TellRefusedOnce(name, error);
    return {FolderSyncOutcome::Refused, std::nullopt};
  }
  return {FolderSyncOutcome::Failed, Failure::FromErrno(error, "fsync folder " + name)};
}

std::optional<Failure> SyncFolder(const std::string& folder) {
  return FlushFolder(folder).failure;
}

}  // namespace orvelgate
