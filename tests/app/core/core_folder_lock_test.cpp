// One driver per folder: a second core started in the folder of a running one comes up
// stopped and leaves the folder alone, says so once, and takes over (journal first,
// then the port) when the first one ends; a lock that cannot be had at all leaves the
// driver running without it.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/core/driver_core.h"
#include "app/qt_core_app.h"
#include "app/recording_view.h"
#include "common/diagnostics.h"
#include "common/folder_lock.h"
#include "events/event_journal.h"
#include "events/journaled_event.h"
#include "framecodec/frame_codec.h"
#include "station_line.h"
#include "support/fake_clock.h"
#include "support/sample_frames.h"
#include "support/scripted_random.h"
#include "support/temp_dir.h"

namespace orvelgate {
namespace {

namespace fs = std::filesystem;
using testing::PumpFor;
using testing::PumpUntil;

constexpr auto kRetry = std::chrono::milliseconds(10);

// Every file of the folder with its inode and bytes.
std::map<std::string, std::pair<ino_t, std::string>> Snapshot(const fs::path& folder) {
  std::map<std::string, std::pair<ino_t, std::string>> files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    struct stat about {};
    stat(entry.path().c_str(), &about);
    files[entry.path().filename().string()] = {
        about.st_ino, entry.is_regular_file() ? testing::ReadFileText(entry.path()) : ""};
  }
  return files;
}

class CoreFolderLockTest : public ::testing::Test {
 protected:
  CoreFolderLockTest() : cwd_(dir_.path()) {
    testing::CoreApp();
    // SendT8 with nobody listening: routed events go to spool files.
    testing::WriteFileText(dir_ / "orvelgate.ini",
                           "[main]\nComPort=COM3\nSendT8=1\n" + line_.PortsSection() +
                               "[ServerHost]\nPort=" + std::to_string(testing::UnusedPort()) +
                               "\n");
  }

  std::unique_ptr<DriverCore> MakeCore(testing::RecordingView& view) {
    CoreEnvironment environment;
    environment.clock = &clock_;
    environment.random = &random_;
    environment.t7Port = testing::UnusedPort();
    environment.folderRetryInterval = kRetry;
    auto core = std::make_unique<DriverCore>(view, environment);
    core->Start();
    return core;
  }
  // Entries a holder committed and never retired, as a SIGKILL leaves them.
  void LeaveEntries(const std::vector<int32_t>& accounts) {
    auto opening = EventJournal::OpenFile((dir_ / kEventJournalName).string());
    ASSERT_TRUE(opening.journal);
    for (int32_t account : accounts) {
      EventRecord event;
      event.Account = account;
      event.Group = 1;
      event.Code = "E1";
      event.EventTime = 45000.5;
      opening.journal->Add(EncodeJournaledEvent(JournaledKind::T8Event, event.Serialize()));
    }
    ASSERT_FALSE(opening.journal->Commit().status);
  }
  std::vector<int32_t> SpooledAccounts() const {
    std::vector<int32_t> accounts;
    for (const auto& e : fs::directory_iterator(dir_.path())) {
      if (e.path().extension() != ".dd8") continue;
      const std::string bytes = testing::ReadFileText(e.path());
      const auto record = EventRecord::Parse(
          std::span(reinterpret_cast<const uint8_t*>(bytes.data()) + 4, EventRecord::kSize));
      if (record) accounts.push_back(record->Account);
    }
    std::sort(accounts.begin(), accounts.end());
    return accounts;
  }
  std::size_t Logged(const std::string& part) const {
    return std::count_if(lines_.begin(), lines_.end(),
                         [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }
  bool Acknowledged(int ms) {
    std::vector<uint8_t> got;
    PumpUntil([&] {
      const auto bytes = line_.Line().ReadFor(std::chrono::milliseconds(0));
      got.insert(got.end(), bytes.begin(), bytes.end());
      return !got.empty();
    }, ms);
    return !got.empty();
  }

  testing::TempDir dir_;
  testing::ScopedCwd cwd_;
  std::vector<std::string> lines_;
  ScopedDiagnosticsSink sink_{[this](Severity, std::string_view text) { lines_.emplace_back(text); }};
  FakeClock clock_{45000.25};
  ScriptedRandom random_{{12345, 54321}};
  testing::StationLine line_{dir_.path()};
  testing::RecordingView firstView_, secondView_;
};

TEST_F(CoreFolderLockTest, ASecondCopyComesUpStoppedSaysWhoHoldsTheFolderAndTouchesNothing) {
  auto first = MakeCore(firstView_);
  ASSERT_TRUE(first->Working());
  ASSERT_TRUE(first->PortKeeper().IsOpen());
  const auto before = Snapshot(dir_.path());
  ASSERT_TRUE(before.count(kEventJournalName));
  ASSERT_TRUE(before.count(FolderLock::kFileName));

  bool startedWork = false;
  auto second = MakeCore(secondView_);
  second->WhenWorking([&] { startedWork = true; });
  PumpFor(static_cast<int>(20 * kRetry.count()));  // it has tried again many times

  EXPECT_FALSE(second->Working());
  EXPECT_FALSE(startedWork);
  EXPECT_FALSE(second->PortKeeper().IsOpen());
  EXPECT_EQ(second->T7(), nullptr) << "no T7 link";
  EXPECT_FALSE(second->Status().t8Used) << "no T8 link";
  EXPECT_EQ(secondView_.CallsStartingWith("SetPortControlsRunning"),
            std::vector<std::string>{"SetPortControlsRunning 0"});
  EXPECT_TRUE(secondView_.CallsStartingWith("DrawT8Indicator").empty());
  EXPECT_FALSE(secondView_.startTime.empty());
  EXPECT_EQ(secondView_.CallsStartingWith("LogLine Папка драйвера занята").size(), 1u);
  // Said once, with the folder and the holder.
  EXPECT_EQ(Logged("is held by another copy of the driver (pid " + std::to_string(getpid()) +
                   ")"), 1u);
  EXPECT_EQ(Logged("the folder " + fs::current_path().string() + " is held"), 1u);
  EXPECT_EQ(Snapshot(dir_.path()), before) << "no file of the folder changed";
  EXPECT_TRUE(first->PortKeeper().IsOpen());
}

// The holder ends and leaves unretired entries (as a SIGKILL would): the waiting copy
// takes the folder, spools them from the journal before its port opens, and then runs.
TEST_F(CoreFolderLockTest, TheWaitingCopyTakesOverWhenTheHolderEndsJournalFirst) {
  auto first = MakeCore(firstView_);
  auto second = MakeCore(secondView_);
  ASSERT_FALSE(second->Working());
  std::vector<int32_t> spooledWhenWorking;
  int startedWork = 0;
  second->WhenWorking([&] {
    ++startedWork;
    spooledWhenWorking = SpooledAccounts();
  });
  first.reset();
  LeaveEntries({40001, 40002});

  ASSERT_TRUE(PumpUntil([&] { return second->Working(); }));
  EXPECT_EQ(startedWork, 1);
  EXPECT_EQ(spooledWhenWorking, (std::vector<int32_t>{40001, 40002}));
  EXPECT_TRUE(second->PortKeeper().IsOpen());
  EXPECT_EQ(secondView_.CallsStartingWith("SetPortControlsRunning").back(),
            "SetPortControlsRunning 1");
  EXPECT_EQ(Logged("is free: this copy takes over"), 1u);
  EXPECT_EQ(testing::ReadFileText(dir_ / FolderLock::kFileName),
            std::to_string(getpid()) + "\n");
  // And it works: a frame is journaled and acknowledged.
  ASSERT_TRUE(line_.Send(EncodeGbFrame(testing::SampleGbFields(), 0x5A)));
  EXPECT_TRUE(Acknowledged(5000));
}

TEST_F(CoreFolderLockTest, ACopyEndedWhileItWaitsNeverTakesOver) {
  auto first = MakeCore(firstView_);
  auto second = MakeCore(secondView_);
  second->EndBySignal(15);
  second->Shutdown();
  first.reset();
  const auto after = Snapshot(dir_.path());
  PumpFor(static_cast<int>(20 * kRetry.count()));
  EXPECT_FALSE(second->Working());
  EXPECT_FALSE(second->PortKeeper().IsOpen());
  EXPECT_EQ(Logged("is free: this copy takes over"), 0u);
  EXPECT_EQ(Snapshot(dir_.path()), after);
}

// No locks to be had (here: a folder stands where the lock file would be): said once,
// and the driver runs as it would without the lock, never deaf.
TEST_F(CoreFolderLockTest, ALockThatCannotBeHadLeavesTheDriverRunningWithoutIt) {
  fs::create_directory(dir_ / FolderLock::kFileName);
  auto core = MakeCore(firstView_);
  EXPECT_TRUE(core->Working());
  EXPECT_TRUE(core->PortKeeper().IsOpen());
  EXPECT_EQ(Logged("cannot be locked: open orvelgate.lock: Is a directory (errno 21); running "
                   "without the lock"), 1u);
  ASSERT_TRUE(line_.Send(EncodeGbFrame(testing::SampleGbFields(), 0x5A)));
  EXPECT_TRUE(Acknowledged(5000));
}

}  // namespace
}  // namespace orvelgate
