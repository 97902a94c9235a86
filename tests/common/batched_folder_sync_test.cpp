#include "common/batched_folder_sync.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_clock.h"

namespace orvelgate {
namespace {

using namespace std::chrono_literals;

// Counts the flushes and can hold one until the test lets it go; answers with `error`.
class RecordingSync {
 public:
  BatchedFolderSync::Sync Function() {
    return [this](const std::string& folder) -> std::optional<Failure> {
      std::unique_lock lock(mutex_);
      folders_.push_back(folder);
      changed_.notify_all();
      changed_.wait(lock, [this] { return !holding_; });
      if (error_ != 0) return Failure::FromErrno(error_, "fsync folder " + folder);
      return std::nullopt;
    };
  }
  void Hold() {
    std::lock_guard lock(mutex_);
    holding_ = true;
  }
  void Release() {
    std::lock_guard lock(mutex_);
    holding_ = false;
    changed_.notify_all();
  }
  void AnswerWith(int error) {
    std::lock_guard lock(mutex_);
    error_ = error;
  }
  // Waits for the n-th flush to begin; a generous bound only keeps a broken build from hanging.
  bool AwaitFlushes(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 60s, [&] { return folders_.size() >= n; });
  }
  std::vector<std::string> Folders() {
    std::lock_guard lock(mutex_);
    return folders_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> folders_;
  bool holding_ = false;
  int error_ = 0;
};

TEST(BatchedFolderSync, ARemovalIsFlushedByItsThreadWithoutAStop) {
  FakeClock clock;
  RecordingSync sync;
  BatchedFolderSync removals("spool/", sync.Function(), clock, 1ms);
  removals.Note();
  ASSERT_TRUE(sync.AwaitFlushes(1));
  EXPECT_EQ(sync.Folders(), std::vector<std::string>{"spool/"});
  removals.Finish();
  EXPECT_EQ(sync.Folders().size(), 1u);  // nothing new to flush at the stop
}

TEST(BatchedFolderSync, RemovalsDuringAFlushShareTheNextOne) {
  FakeClock clock;
  RecordingSync sync;
  BatchedFolderSync removals("", sync.Function(), clock, 1ms);
  sync.Hold();
  removals.Note();
  ASSERT_TRUE(sync.AwaitFlushes(1));
  for (int i = 0; i < 500; ++i) removals.Note();  // never waits for the held flush
  sync.Release();
  ASSERT_TRUE(sync.AwaitFlushes(2));
  removals.Finish();
  EXPECT_EQ(sync.Folders(), (std::vector<std::string>{".", "."}));
}

TEST(BatchedFolderSync, TheStopFlushesWhatWaitsAndCutsTheDelayShort) {
  FakeClock clock;
  RecordingSync sync;
  BatchedFolderSync removals("spool/", sync.Function(), clock, std::chrono::hours(1));
  for (int i = 0; i < 3; ++i) removals.Note();
  EXPECT_TRUE(sync.Folders().empty());
  removals.Finish();  // returns although the hour has not passed
  EXPECT_EQ(sync.Folders().size(), 1u);
  removals.Note();  // after the stop: flushed at once
  EXPECT_EQ(sync.Folders().size(), 2u);
  removals.Finish();
  EXPECT_EQ(sync.Folders().size(), 2u);
}

TEST(BatchedFolderSync, AFailedFlushIsToldAndTriedAgain) {
  FakeClock clock;
  RecordingSync sync;
  std::vector<std::string> lines;
  std::mutex linesMutex;
  const ScopedDiagnosticsSink sink([&](Severity, std::string_view text) {
    std::lock_guard lock(linesMutex);
    lines.emplace_back(text);
  });
  BatchedFolderSync removals("spool/", sync.Function(), clock, 1ms);
  sync.AnswerWith(EIO);
  removals.Note();
  ASSERT_TRUE(sync.AwaitFlushes(2));  // the removal is not forgotten after a failure
  sync.AnswerWith(0);
  const std::size_t before = sync.Folders().size();
  ASSERT_TRUE(sync.AwaitFlushes(before + 1));
  removals.Finish();
  std::lock_guard lock(linesMutex);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find("making removals in folder spool/ durable"), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find("Input/output error"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace orvelgate
