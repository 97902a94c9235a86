#pragma once
// Making a folder's entries durable: a created, renamed or removed name survives a power
// cut only once its folder has been flushed (a file's own fsync does not do it).
//
// Some file systems (network ones, some FUSE ones) refuse to flush a folder at all: fsync
// on it answers EINVAL, ENOTSUP or EOPNOTSUPP. Such a file system cannot promise names,
// whatever the program does, so the refusal is no failure of the write that asked for the
// flush: it is said once per folder in the systemd journal ("names on this file system are
// not power-cut safe") and the flush counts as Refused. EIO and every other errno fail.

#include <optional>
#include <string>

#include "common/failure.h"

namespace orvelgate {

enum class FolderSyncOutcome {
  Synced,   // the folder's names are durable
  Refused,  // the file system does not flush folders: names are as safe as it makes them
  Failed,   // a real error: the names in it may not be durable
};

struct FolderSyncResult {
  FolderSyncOutcome outcome = FolderSyncOutcome::Synced;
  std::optional<Failure> failure;  // set when Failed
};

// Flushes the folder's entries, so that a create, rename or unlink survives a power cut.
FolderSyncResult FlushFolder(const std::string& folder);

// The same, for callers that only need to know whether it failed: nullopt when the
// folder was flushed or the file system refuses to flush folders.
std::optional<Failure> SyncFolder(const std::string& folder);

// Whether fsync's errno on a folder says that the file system does not flush folders.
bool FolderSyncRefused(int error);
// Whether a flush of this folder has been refused so far in this process.
bool FolderRefusedSync(const std::string& folder);

// The call that flushes an open folder: 0 when done, else its errno. Tests put one in
// its place to make the file system refuse or fail.
using FolderFsync = int (*)(int fd);
// Puts `fsync` in place of the real call for the whole process (nullptr: the real one
// again) and returns the one it replaced.
FolderFsync ReplaceFolderFsync(FolderFsync fsync);

}  // namespace orvelgate
