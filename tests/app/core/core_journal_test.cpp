// The core and its event journal across starts: what an earlier run left is spooled
// before the port opens, a broken tail is dropped with a journal line, and frames are
// acknowledged only while the journal can be written. One driver per folder: a second
// core started in the folder of a running one comes up stopped and leaves the folder
// alone, says so once, and takes over (journal first, then the port) when the first one
// ends; a lock that cannot be had at all leaves the driver running without it.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "app/core/driver_core.h"
#include "common/diagnostics.h"
#include "common/folder_lock.h"
#include "events/event_journal.h"
#include "events/journaled_event.h"
#include "framecodec/frame_codec.h"
#include "app/qt_core_app.h"
#include "app/recording_view.h"
#include "station_line.h"
#include "support/fake_clock.h"
#include "support/sample_frames.h"
#include "support/scripted_random.h"
#include "support/temp_dir.h"

namespace orvelgate {
namespace {

namespace fs = std::filesystem;
using testing::PumpUntil;

EventRecord Event(int32_t account) {
  EventRecord e;
  e.Account = account;
  e.Group = 1;
  e.Code = "E1";
  e.EventTime = 45000.5;
  return e;
}

constexpr std::chrono::milliseconds kFolderRetry{10};

class CoreJournalTest : public ::testing::Test {
 protected:
  CoreJournalTest() : cwd_(dir_.path()) { testing::CoreApp(); }

  // Entries an earlier run committed and never retired, in this order.
  void LeaveEntries(const std::vector<int32_t>& accounts) {
    auto opening = EventJournal::OpenFile(Journal().string());
    ASSERT_TRUE(opening.journal);
    for (int32_t account : accounts) {
      const auto bytes = Event(account).Serialize();
      opening.journal->Add(EncodeJournaledEvent(JournaledKind::T8Event, bytes));
    }
    ASSERT_FALSE(opening.journal->Commit().status);
  }
  fs::path Journal() const { return dir_.path() / "orvelgate.journal"; }

  void StartCore(const std::string& journalFile = kEventJournalName) {
    WriteIni();
    core_ = MakeCore(view_, journalFile);
  }
  void WriteIni() {
    // SendT8 with nobody listening: routed events go to spool files.
    testing::WriteFileText(dir_ / "orvelgate.ini",
                           "[main]\nComPort=COM3\nSendT8=1\n" + line_.PortsSection() +
                               "[ServerHost]\nPort=" + std::to_string(testing::UnusedPort()) + "\n");
  }
  // A started core in the folder; a second one waits for the first (every 10 ms).
  std::unique_ptr<DriverCore> MakeCore(testing::RecordingView& view,
                                       const std::string& journalFile = kEventJournalName) {
    CoreEnvironment environment;
    environment.clock = &clock_;
    environment.random = &random_;
    environment.t7Port = testing::UnusedPort();
    environment.journalFile = journalFile;
    environment.folderRetryInterval = kFolderRetry;
    auto core = std::make_unique<DriverCore>(view, environment);
    core->Start();
    return core;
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
  bool Logged(const std::string& part) const { return LoggedTimes(part) > 0; }
  std::size_t LoggedTimes(const std::string& part) const {
    return std::count_if(lines_.begin(), lines_.end(),
                         [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }
  // An acknowledgement (any bytes) back on the station's end within `ms`.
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
  ScriptedRandom random_{{12345}};
  testing::RecordingView view_;
  testing::StationLine line_{dir_.path()};
  std::unique_ptr<DriverCore> core_;
};

TEST_F(CoreJournalTest, WhatAnEarlierRunLeftIsSpooledOnceBeforeThePortOpens) {
  LeaveEntries({40001, 40002, 40003});
  testing::WriteFileText(dir_ / ".orvelgate-spool-Xy12Ab", "cut short by the crash");
  StartCore();
  EXPECT_EQ(SpooledAccounts(), (std::vector<int32_t>{40001, 40002, 40003}));
  EXPECT_FALSE(fs::exists(dir_ / ".orvelgate-spool-Xy12Ab"));
  EXPECT_TRUE(Logged("3 events recovered into spool files, 1 temporary spool files removed"));

  core_.reset();  // a second start spools nothing twice
  lines_.clear();
  StartCore();
  EXPECT_EQ(SpooledAccounts().size(), 3u);
  EXPECT_TRUE(Logged("0 events recovered"));
}

// A power cut in the middle of the last write, or a damaged byte in it.
struct Damage {
  const char* name;
  int cutBytes;    // taken off the end
  int flipFromEnd;  // a byte changed, counted from the end (0: none)
};

class CoreJournalDamageTest : public CoreJournalTest, public ::testing::WithParamInterface<Damage> {};

TEST_P(CoreJournalDamageTest, EveryCompleteRecordIsRecoveredAndTheBrokenTailDropped) {
  LeaveEntries({40001, 40002, 40003});
  const auto size = fs::file_size(Journal());
  std::string bytes = testing::ReadFileText(Journal());
  if (GetParam().flipFromEnd > 0) bytes[size - GetParam().flipFromEnd] ^= 0x40;
  bytes.resize(size - GetParam().cutBytes);
  testing::WriteFileText(Journal(), bytes);

  StartCore();
  EXPECT_EQ(SpooledAccounts(), (std::vector<int32_t>{40001, 40002}));
  EXPECT_TRUE(Logged("a broken last record")) << GetParam().name;
  EXPECT_TRUE(Logged("2 events recovered"));
  // And it goes on: a frame is journaled and acknowledged.
  ASSERT_TRUE(line_.Send(EncodeGbFrame(testing::SampleGbFields(), 0x5A)));
  EXPECT_TRUE(Acknowledged(5000));
}

INSTANTIATE_TEST_SUITE_P(Tails, CoreJournalDamageTest,
                         ::testing::Values(Damage{"torn_in_the_checksum", 2, 0},
                                           Damage{"torn_in_the_payload", 12, 0},
                                           Damage{"torn_in_the_header", 30, 0},
                                           Damage{"flipped_payload_byte", 0, 8},
                                           Damage{"flipped_checksum_byte", 0, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CoreJournalTest, NoAcknowledgementWhileTheJournalCannotBeWrittenAndThenAgain) {
  // A journal that cannot be opened: its folder is not there (a folder under its own name
  // would be set aside and a fresh journal made).
  StartCore("absent/orvelgate.journal");
  EXPECT_TRUE(Logged("event journal absent/orvelgate.journal"));
  const GbFrame frame = EncodeGbFrame(testing::SampleGbFields(), 0x5A);
  ASSERT_TRUE(line_.Send(frame));
  EXPECT_FALSE(Acknowledged(300));
  EXPECT_TRUE(SpooledAccounts().empty());
  EXPECT_TRUE(Logged("frames are not acknowledged until it can be written"));

  fs::create_directory(dir_.path() / "absent");
  ASSERT_TRUE(PumpUntil([&] { return Logged("written again"); }));  // the next tick opens it
  ASSERT_TRUE(line_.Send(frame));  // the station sends it again
  EXPECT_TRUE(Acknowledged(5000));
  ASSERT_TRUE(PumpUntil([&] { return SpooledAccounts().size() == 1; }));
}

// What the service manager and the metrics are told: the port, the links as configured,
// what waits in spool files and in the journal, and when the last event came.
TEST_F(CoreJournalTest, StatusTellsThePortTheBacklogAndTheLastEvent) {
  LeaveEntries({40001});
  StartCore();
  DriverStatus status = core_->Status();
  EXPECT_EQ(status.portName, "COM3");
  EXPECT_TRUE(status.portOpen);
  EXPECT_TRUE(status.t8Used);
  EXPECT_FALSE(status.t8Up) << "nobody listens";
  EXPECT_FALSE(status.t7Used);
  EXPECT_EQ(status.t8Spool.Files, 1u) << "the event an earlier run left";
  EXPECT_GT(status.t8Spool.OldestModifiedNs, 0);
  EXPECT_EQ(status.t7Spool.Files, 0u);
  EXPECT_FALSE(status.lastEvent.has_value());
  EXPECT_GT(status.takenNs, 0);

  clock_.Advance(60000);
  ASSERT_TRUE(line_.Send(EncodeGbFrame(testing::SampleGbFields(), 0x5A)));
  ASSERT_TRUE(Acknowledged(5000));
  ASSERT_TRUE(PumpUntil([&] { return core_->Status().t8Spool.Files == 2; }));
  status = core_->Status();
  ASSERT_TRUE(status.lastEvent.has_value());
  EXPECT_EQ(*status.lastEvent, clock_.LocalNow());
  EXPECT_EQ(status.journalLive, 0u) << "a spool file keeps an event: its entry is retired";
}

// --- one driver per folder ----------------------------------------------------------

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

using CoreFolderLockTest = CoreJournalTest;

TEST_F(CoreFolderLockTest, ASecondCopyComesUpStoppedSaysWhoHoldsTheFolderAndTouchesNothing) {
  StartCore();
  ASSERT_TRUE(core_->Working());
  ASSERT_TRUE(core_->PortKeeper().IsOpen());
  const auto before = Snapshot(dir_.path());
  ASSERT_TRUE(before.count(kEventJournalName));
  ASSERT_TRUE(before.count(FolderLock::kFileName));

  testing::RecordingView secondView;
  bool startedWork = false;
  auto second = MakeCore(secondView);
  second->WhenWorking([&] { startedWork = true; });
  testing::PumpFor(static_cast<int>(20 * kFolderRetry.count()));  // tried again many times

  EXPECT_FALSE(second->Working());
  EXPECT_FALSE(startedWork);
  EXPECT_FALSE(second->PortKeeper().IsOpen());
  EXPECT_EQ(second->T7(), nullptr) << "no T7 link";
  EXPECT_FALSE(second->Status().t8Used) << "no T8 link";
  EXPECT_EQ(secondView.CallsStartingWith("SetPortControlsRunning"),
            std::vector<std::string>{"SetPortControlsRunning 0"});
  EXPECT_TRUE(secondView.CallsStartingWith("DrawT8Indicator").empty());
  EXPECT_FALSE(secondView.startTime.empty());
  EXPECT_EQ(secondView.CallsStartingWith("LogLine Папка драйвера занята").size(), 1u);
  // Said once, with the folder and the holder.
  EXPECT_EQ(LoggedTimes("is held by another copy of the driver (pid " +
                        std::to_string(getpid()) + ")"), 1u);
  EXPECT_EQ(LoggedTimes("the folder " + fs::current_path().string() + " is held"), 1u);
  EXPECT_EQ(Snapshot(dir_.path()), before) << "no file of the folder changed";
  EXPECT_TRUE(core_->PortKeeper().IsOpen());
}

// The holder ends and leaves unretired entries (as a SIGKILL would): the waiting copy
// takes the folder, spools them from the journal before its port opens, and then runs.
TEST_F(CoreFolderLockTest, TheWaitingCopyTakesOverWhenTheHolderEndsJournalFirst) {
  StartCore();
  testing::RecordingView secondView;
  auto second = MakeCore(secondView);
  ASSERT_FALSE(second->Working());
  std::vector<int32_t> spooledWhenWorking;
  int startedWork = 0;
  second->WhenWorking([&] {
    ++startedWork;
    spooledWhenWorking = SpooledAccounts();
  });
  core_.reset();
  LeaveEntries({40001, 40002});

  ASSERT_TRUE(PumpUntil([&] { return second->Working(); }));
  EXPECT_EQ(startedWork, 1);
  EXPECT_EQ(spooledWhenWorking, (std::vector<int32_t>{40001, 40002}));
  EXPECT_TRUE(second->PortKeeper().IsOpen());
  EXPECT_EQ(secondView.CallsStartingWith("SetPortControlsRunning").back(),
            "SetPortControlsRunning 1");
  EXPECT_EQ(LoggedTimes("is free: this copy takes over"), 1u);
  EXPECT_EQ(testing::ReadFileText(dir_ / FolderLock::kFileName),
            std::to_string(getpid()) + "\n");
  // And it works: a frame is journaled and acknowledged.
  ASSERT_TRUE(line_.Send(EncodeGbFrame(testing::SampleGbFields(), 0x5A)));
  EXPECT_TRUE(Acknowledged(5000));
}

TEST_F(CoreFolderLockTest, ACopyEndedWhileItWaitsNeverTakesOver) {
  StartCore();
  testing::RecordingView secondView;
  auto second = MakeCore(secondView);
  second->EndBySignal(15);
  second->Shutdown();
  core_.reset();
  const auto after = Snapshot(dir_.path());
  testing::PumpFor(static_cast<int>(20 * kFolderRetry.count()));
  EXPECT_FALSE(second->Working());
  EXPECT_FALSE(second->PortKeeper().IsOpen());
  EXPECT_EQ(LoggedTimes("is free: this copy takes over"), 0u);
  EXPECT_EQ(Snapshot(dir_.path()), after);
}

// No locks to be had (here: a folder stands where the lock file would be): said once,
// and the driver runs as it would without the lock, never deaf.
TEST_F(CoreFolderLockTest, ALockThatCannotBeHadLeavesTheDriverRunningWithoutIt) {
  fs::create_directory(dir_ / FolderLock::kFileName);
  StartCore();
  EXPECT_TRUE(core_->Working());
  EXPECT_TRUE(core_->PortKeeper().IsOpen());
  EXPECT_EQ(LoggedTimes("cannot be locked: open orvelgate.lock: Is a directory (errno 21); "
                        "running without the lock"), 1u);
  ASSERT_TRUE(line_.Send(EncodeGbFrame(testing::SampleGbFields(), 0x5A)));
  EXPECT_TRUE(Acknowledged(5000));
}

}  // namespace
}  // namespace orvelgate
