// The lock that keeps one driver per folder: taken when free, refused while another
// holds it (saying who), let go by the kernel when its holder dies, and told apart from
// a lock that cannot be had at all.
#include "common/folder_lock.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace orvelgate {
namespace {

namespace fs = std::filesystem;
using testing::ReadFileText;
using testing::TempDir;
using testing::WriteFileText;

TEST(FolderLock, AFreeFolderIsTakenAndNamesItsHolder) {
  TempDir dir;
  FolderLock lock((dir / FolderLock::kFileName).string());
  const FolderLockAttempt attempt = lock.TryTake();
  EXPECT_EQ(attempt.result, FolderLockResult::kTaken);
  EXPECT_TRUE(lock.Taken());
  EXPECT_EQ(ReadFileText(dir / FolderLock::kFileName), std::to_string(getpid()) + "\n");
  EXPECT_EQ(lock.TryTake().result, FolderLockResult::kTaken) << "taken stays taken";
}

TEST(FolderLock, AHeldFolderIsRefusedWithItsHolderUntilItIsLetGo) {
  TempDir dir;
  const std::string path = (dir / FolderLock::kFileName).string();
  // What an earlier holder left: the new holder writes over it, shorter.
  WriteFileText(path, "999999999\n");
  auto first = std::make_unique<FolderLock>(path);
  ASSERT_EQ(first->TryTake().result, FolderLockResult::kTaken);

  FolderLock second(path);
  for (int i = 0; i < 2; ++i) {
    const FolderLockAttempt attempt = second.TryTake();
    EXPECT_EQ(attempt.result, FolderLockResult::kHeldElsewhere);
    EXPECT_EQ(attempt.holder, getpid());
    EXPECT_FALSE(second.Taken());
  }
  first.reset();
  EXPECT_EQ(second.TryTake().result, FolderLockResult::kTaken);
  EXPECT_EQ(ReadFileText(path), std::to_string(getpid()) + "\n");
}

// The kernel lets the lock go with its holder, whatever ends it: here a SIGKILL.
TEST(FolderLock, AHolderKilledLetsTheFolderGo) {
  TempDir dir;
  const std::string path = (dir / FolderLock::kFileName).string();
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    FolderLock held(path);
    const char taken = held.TryTake().result == FolderLockResult::kTaken ? 'y' : 'n';
    (void)!write(ready[1], &taken, 1);
    for (;;) pause();
  }
  close(ready[1]);
  char taken = 0;
  ASSERT_EQ(read(ready[0], &taken, 1), 1);
  close(ready[0]);
  ASSERT_EQ(taken, 'y');

  FolderLock waiting(path);
  const FolderLockAttempt attempt = waiting.TryTake();
  EXPECT_EQ(attempt.result, FolderLockResult::kHeldElsewhere);
  EXPECT_EQ(attempt.holder, child);
  kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(waiting.TryTake().result, FolderLockResult::kTaken);
}

TEST(FolderLock, AHolderThatCouldNotBeReadIsNotNamed) {
  TempDir dir;
  const std::string path = (dir / FolderLock::kFileName).string();
  // Another holder that has not written its id yet: the lock is taken on the side.
  const int other = open(path.c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(other, 0);
  ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
  FolderLock lock(path);
  const FolderLockAttempt attempt = lock.TryTake();
  EXPECT_EQ(attempt.result, FolderLockResult::kHeldElsewhere);
  EXPECT_FALSE(attempt.holder.has_value());
  close(other);
}

// A lock that fails for another reason than "held": the failure and its errno, and the
// file as it was.
struct UnavailableCase {
  const char* name;
  int expectedErrno;
};

class FolderLockUnavailable : public ::testing::TestWithParam<UnavailableCase> {};

TEST_P(FolderLockUnavailable, SaysWhyAndHoldsNothing) {
  TempDir dir;
  const std::string path = (dir / FolderLock::kFileName).string();
  const std::string name = GetParam().name;
  FolderLock::LockCall lockCall;
  if (name == "no locks on this file system") {
    WriteFileText(path, "");
    lockCall = [](int, int) {
      errno = ENOLCK;
      return -1;
    };
  } else if (name == "a folder in its place") {
    fs::create_directory(path);
  } else {  // a link in its place is never followed
    WriteFileText(dir / "elsewhere", "kept\n");
    fs::create_symlink(dir / "elsewhere", path);
  }
  FolderLock lock(path, lockCall);
  const FolderLockAttempt attempt = lock.TryTake();
  EXPECT_EQ(attempt.result, FolderLockResult::kUnavailable);
  ASSERT_TRUE(attempt.failure.has_value());
  EXPECT_EQ(attempt.failure->Errno(), GetParam().expectedErrno) << attempt.failure->Describe();
  EXPECT_NE(attempt.failure->Describe().find(path), std::string::npos);
  EXPECT_FALSE(lock.Taken());
  if (name == "no locks on this file system") {
    EXPECT_EQ(ReadFileText(path), "");
  }
  if (name == "a link in its place") {
    EXPECT_EQ(ReadFileText(dir / "elsewhere"), "kept\n");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Causes, FolderLockUnavailable,
    ::testing::Values(UnavailableCase{"no locks on this file system", ENOLCK},
                      UnavailableCase{"a folder in its place", EISDIR},
                      UnavailableCase{"a link in its place", ELOOP}),
    [](const auto& info) {
      std::string name = info.param.name;
      for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

TEST(FolderLock, ItsFileLiesBesideTheJournal) {
  EXPECT_EQ(FolderLockPathBeside("orvelgate.journal"), "orvelgate.lock");
  EXPECT_EQ(FolderLockPathBeside("/var/lib/orvelgate/orvelgate.journal"),
            "/var/lib/orvelgate/orvelgate.lock");
}

TEST(FolderLock, HolderTextsFromATable) {
  const struct {
    const char* text;
    std::optional<pid_t> holder;
  } cases[] = {
      {"1234\n", 1234}, {"1\n", 1},       {"", std::nullopt},          {"1234", std::nullopt},
      {"\n", std::nullopt}, {"0\n", std::nullopt}, {"-5\n", std::nullopt}, {"12a\n", std::nullopt},
      {"99999999999\n", std::nullopt}, {" 12\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseLockHolder(c.text), c.holder) << '"' << c.text << '"';
}

}  // namespace
}  // namespace orvelgate
