#include "common/folder_sync.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "common/diagnostics.h"
#include "common/ini_file.h"
#include "common/whole_file.h"
#include "support/scoped_folder_fsync.h"
#include "support/temp_dir.h"

namespace orvelgate {
namespace {

namespace fs = std::filesystem;
using testing::ScopedFolderFsync;
using testing::TempDir;

// What the file system answers to a folder flush, and what that means for the write.
struct FlushCase {
  int error;
  FolderSyncOutcome outcome;
};

const FlushCase kFlushCases[] = {
    {0, FolderSyncOutcome::Synced},
    {EINVAL, FolderSyncOutcome::Refused},
    {ENOTSUP, FolderSyncOutcome::Refused},
    {EOPNOTSUPP, FolderSyncOutcome::Refused},
    {EIO, FolderSyncOutcome::Failed},
    {ENOSPC, FolderSyncOutcome::Failed},
};

class FolderSyncTest : public ::testing::TestWithParam<FlushCase> {
 protected:
  std::vector<std::string> Lines() const { return lines_; }

  ScopedFolderFsync fsync_{GetParam().error};
  std::vector<std::string> lines_;
  ScopedDiagnosticsSink sink_{
      [this](Severity, std::string_view text) { lines_.emplace_back(text); }};
};

TEST_P(FolderSyncTest, ARefusalIsSaidOncePerFolderAndIsNoFailure) {
  TempDir first;
  TempDir second;
  const FlushCase c = GetParam();
  for (const TempDir* dir : {&first, &first, &second}) {
    const FolderSyncResult result = FlushFolder(dir->path().string());
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ(result.failure.has_value(), c.outcome == FolderSyncOutcome::Failed);
    if (result.failure) {
      EXPECT_EQ(result.failure->Errno(), c.error);
    }
    EXPECT_EQ(SyncFolder(dir->path().string()).has_value(), c.outcome == FolderSyncOutcome::Failed);
  }
  EXPECT_EQ(fsync_.Calls(), 6);
  if (c.outcome != FolderSyncOutcome::Refused) {
    EXPECT_TRUE(Lines().empty());
    return;
  }
  // "x/" and "x" are one folder: still one line each.
  FlushFolder(first.path().string() + "/");
  ASSERT_EQ(Lines().size(), 2u);
  const std::string firstName = fs::canonical(first.path()).string();
  EXPECT_NE(Lines()[0].find("folder " + firstName + ": names on this file system are not"
                            " power-cut safe"),
            std::string::npos)
      << Lines()[0];
  EXPECT_NE(Lines()[1].find(fs::canonical(second.path()).string()), std::string::npos);
}

// A replaced file, and so an INI write, tells what the file holds whatever the flush says.
TEST_P(FolderSyncTest, AReplacementSaysWhetherTheFileHoldsTheNewContents) {
  TempDir dir;
  const std::string ini = (dir / "orvelgate.ini").string();
  const FlushCase c = GetParam();
  bool changed = false;
  const auto failure = WriteIniString(ini, "main", "ComPort", "COM7", &changed);
  EXPECT_EQ(failure.has_value(), c.outcome == FolderSyncOutcome::Failed);
  if (failure) {
    EXPECT_EQ(failure->Errno(), c.error) << failure->Describe();
  }
  EXPECT_TRUE(changed);
  int error = 0;
  EXPECT_EQ(ReadWholeFile(ini, error), "[main]\nComPort=COM7\n");

  bool inPlace = true;
  EXPECT_TRUE(ReplaceWholeFile((dir / "missing" / "f").string(), "x", &inPlace));
  EXPECT_FALSE(inPlace);  // nothing was written: a failure of its own, whatever the flush
}

INSTANTIATE_TEST_SUITE_P(Answers, FolderSyncTest, ::testing::ValuesIn(kFlushCases));

}  // namespace
}  // namespace orvelgate
