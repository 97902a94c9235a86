// Two real drivers in one folder: the second comes up stopped while the first runs,
// leaves the folder, the port, the servers and the metrics port alone, and takes over
// when the first ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "driver_run.h"
#include "support/scrape_client.h"

namespace orvelgate::testing {
namespace {

namespace fs = std::filesystem;
using SecondCopy = DriverRun;

// Every file of the driver's folder (not the runtime folder) with its inode and bytes.
std::map<std::string, std::pair<ino_t, std::string>> Snapshot(const fs::path& folder) {
  std::map<std::string, std::pair<ino_t, std::string>> files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    struct stat about {};
    stat(entry.path().c_str(), &about);
    files[entry.path().filename().string()] = {about.st_ino, ReadFileText(entry.path())};
  }
  return files;
}

// What the process's descriptors lead to ("socket:[123]", "/dev/pts/4", ...).
std::vector<std::string> OpenFiles(pid_t pid) {
  std::vector<std::string> targets;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    targets.push_back(fs::read_symlink(entry.path(), error).string());
  }
  return targets;
}

std::vector<std::string> Lines(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::size_t Containing(const std::vector<std::string>& lines, const std::string& part) {
  std::size_t n = 0;
  for (const auto& line : lines) n += line.find(part) != std::string::npos;
  return n;
}

TEST_F(SecondCopy, ComesUpStoppedTouchesNothingAndTakesOverWhenTheFirstEnds) {
  const int t8Port = StartT8Server();
  const uint16_t metricsPort = UnusedPort();
  // The station sends a GB frame every 100 ms for as long as the test runs.
  const std::string pty = StartStation({"gb"}, {"--repeat", "0", "--rate", "10"});
  WriteIni("[main]\nComPort=COM3\nComBaudRate=57600\nSendT8=1\n[ServerHost]\nAddress=127.0.0.1\n"
           "Port=" + std::to_string(t8Port) + "\n[ports]\nCOM3=" + pty + "\n[metrics]\nPort=" +
           std::to_string(metricsPort) + "\n");
  ChildProcess& first = StartDriver();
  ASSERT_TRUE(Station().WaitForPrefix("OPEN", 20s));
  ASSERT_TRUE(T8().WaitForPrefix("EVENT ", 20s)) << "the first copy delivers";

  // The first copy is frozen: whatever changes in the folder from now on, the second did.
  ASSERT_TRUE(first.Signal(SIGSTOP));
  const auto before = Snapshot(Folder());
  ASSERT_TRUE(before.count("orvelgate.journal"));
  const std::size_t connections = T8().CountLinesStartingWith("CONNECT ");
  ChildOptions options = DriverOptions();
  const fs::path secondErr = Folder() / ".runtime" / "second.err";
  options.stderrFile = secondErr.string();
  auto second = LaunchDriver(options);
  ASSERT_TRUE(second->WaitReady(20s));
  EXPECT_TRUE(second->WaitForLine([](const std::string& l) { return l == "PORT stopped"; }));
  std::this_thread::sleep_for(2500ms);  // it tries the folder again every second

  EXPECT_EQ(Snapshot(Folder()), before) << "the second copy changed a file of the folder";
  for (const std::string& target : OpenFiles(second->Pid())) {
    EXPECT_NE(target.rfind("socket:", 0), 0u) << "no T8 or T7 link, no metrics endpoint";
    EXPECT_NE(target, pty) << "the port is not opened";
  }
  EXPECT_EQ(T8().CountLinesStartingWith("CONNECT "), connections);
  const auto said = Lines(secondErr);
  EXPECT_EQ(Containing(said, "is held by another copy of the driver (pid " +
                                 std::to_string(first.Pid()) + ")"), 1u);
  EXPECT_EQ(Containing(said, "recovered"), 0u) << "the event journal was not opened";
  EXPECT_TRUE(second->FindLine([](const std::string& l) {
    return l.rfind("LOG Папка драйвера занята другой его копией", 0) == 0;
  }));
  EXPECT_FALSE(second->FindLine([](const std::string& l) { return l.rfind("T8 ", 0) == 0; }));

  // The first ends in order; the second takes the folder, then the port.
  ASSERT_TRUE(first.Signal(SIGCONT));
  EXPECT_EQ(TerminateDriver(), 0);
  const std::size_t stationLines = Station().LineCount();
  EXPECT_TRUE(second->WaitForLine([](const std::string& l) { return l == "PORT running"; }, 10s));
  EXPECT_TRUE(Station().WaitForLine(
      [](const std::string& l) { return l.find(" ok ack ") != std::string::npos; }, 10s,
      stationLines))
      << "the second copy acknowledges";
  EXPECT_TRUE(Eventually([&] { return Ask(metricsPort, "GET /metrics HTTP/1.0\r\n\r\n")
                                          .statusLine.find(" 200 ") != std::string::npos; }));
  EXPECT_TRUE(T8().WaitForCount("CONNECT ", connections + 1, 10s));
  EXPECT_EQ(Containing(Lines(secondErr), "is free: this copy takes over"), 1u);
  EXPECT_TRUE(second->Signal(SIGTERM));
  EXPECT_EQ(second->WaitExit(20s), 0);
}

}  // namespace
}  // namespace orvelgate::testing
