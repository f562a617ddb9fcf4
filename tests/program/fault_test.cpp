// Faults from outside the program: a recording killed in the middle, and clients that
// misbehave at the simulated devices while the robot program (or a library driver) uses them.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>
#include "DriveEmulator.h"
#include "EmulatorLink.h"
#include "ExecutableRun.h"
#include "FreePorts.h"
#include "OutputCapture.h"
#include "ScipEmulator.h"
#include "SimulatedTime.h"
#include "TempDir.h"
#include "connection/TcpipSocket.h"
#include "drive/TuvakDrive.h"
#include "monitor/MonitorModeManager.h"
#include "program/robotMain.h"
#include "range_finder/UrgDevice.h"
#include "simulator/DeviceManager.h"
#include "simulator/SimulationScheduler.h"
#include "simulator/TuvakDrive_device.h"
#include "simulator/UrgDevice_device.h"

using Clock = std::chrono::steady_clock;

namespace
{
  void writeText(const std::string& path, const std::string& text)
  {
    std::ofstream out(path, std::ios::binary);
    out << text;
  }

  long long msecSince(Clock::time_point start)
  {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  }

  // ---- log records, checked strictly: "<ms>,<size>[ # comment]\n", size bytes, "\n" ----

  struct LogCheck
  {
    int records = 0;
    bool cutAtEnd = false;  // the last record is incomplete
    std::string fault;      // a malformed record before the end
  };

  LogCheck checkLog(const std::string& path)
  {
    static const std::regex header(R"((\d+),(-?\d+)( # [^\n]*)?)");
    const std::string text = tolm_test::fileText(path);
    LogCheck check;
    size_t pos = 0;
    while (pos < text.size()) {
      const size_t end = text.find('\n', pos);
      if (end == std::string::npos) {
        // A header cut by the kill: it must still look like the start of one.
        const std::string rest = text.substr(pos);
        if (!std::regex_match(rest, std::regex(R"(\d*(,-?\d*( (# ?[^\n]*)?)?)?)"))) {
          check.fault = "cut header \"" + rest + "\" at " + std::to_string(pos);
        }
        check.cutAtEnd = true;
        return check;
      }
      const std::string line = text.substr(pos, end - pos);
      std::smatch m;
      if (!std::regex_match(line, m, header)) {
        check.fault = "bad header \"" + line.substr(0, 80) + "\" at " + std::to_string(pos);
        return check;
      }
      pos = end + 1;
      const long size = std::atol(m[2].str().c_str());
      const size_t value = size > 0 ? static_cast<size_t>(size) : 0;
      if (pos + value + 1 > text.size()) {
        check.cutAtEnd = true;
        return check;
      }
      if (text[pos + value] != '\n') {
        check.fault = "record at " + std::to_string(pos) + " of size " + std::to_string(size) +
                      " not followed by a line end";
        return check;
      }
      pos += value + 1;
      ++check.records;
    }
    return check;
  }

  // ---- 1: a recording killed mid-run ----

  // Records the robot program against stand-ins on pseudo-terminals in a child; the child is
  // killed by SIGKILL once the log `watched` has grown past min_log_bytes. False when it ended
  // (or never got that far) before the kill.
  bool recordAndKill(const char* watched, size_t min_log_bytes, int timeout_msec, std::string& why)
  {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
      why = "fork failed";
      return false;
    }
    if (pid == 0) {
      tolm::MonitorModeManager::object()->setMode(tolm::Recording);
      tolm_test::DriveEmulator controller;
      tolm_test::ScipEmulator sensor;
      tolm_test::EmulatorLink drive_link(controller, tolm_test::EmulatorLink::Pty);
      tolm_test::EmulatorLink sensor_link(sensor, tolm_test::EmulatorLink::Pty);
      if (!drive_link.ok() || !sensor_link.ok()) {
        ::_exit(20);
      }
      int result;
      {
        tolm_test::OutputCapture err(2, "recorded_stderr.txt");
        result = tolm::runRobotProgram(drive_link.path().c_str(), sensor_link.path().c_str());
      }
      std::fflush(nullptr);
      ::_exit(result);
    }
    const Clock::time_point start = Clock::now();
    int status = 0;
    for (;;) {
      std::error_code ec;
      const auto size = std::filesystem::file_size(watched, ec);
      if (!ec && size >= min_log_bytes) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
      }
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        why = "the recording ended before the kill, status " + std::to_string(status);
        return false;
      }
      if (msecSince(start) > timeout_msec) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        why = std::string(watched) + " never reached " + std::to_string(min_log_bytes) + " bytes";
        return false;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  }

  // Long enough that the kill lands mid-route: each lap is a few thousand millimetres.
  const char* const LongRoute = "0 0\n3000 0\n3000 3000\n0 3000\n0 0\n";
}

namespace
{
  struct KillPoint
  {
    const char* log;
    size_t bytes;
    bool cycled;  // whether some cycle has been done by then
  };

  // A stable name in the test listing instead of the parameter's raw bytes.
  void PrintTo(const KillPoint& kill, std::ostream* out)
  {
    *out << kill.log << " at " << kill.bytes << " bytes";
  }

  class FaultKilledRecording : public ::testing::TestWithParam<KillPoint>
  {
  };

  // The whole run writes about 4.5 KB to the drive's log and 850 KB to the range finder's, some
  // 20 KB per cycle: kills around the first cycle, a few cycles in, and near the end.
  INSTANTIATE_TEST_SUITE_P(KillPoints, FaultKilledRecording,
                           ::testing::Values(KillPoint{"mConnection_0.log", 200, false},
                                             KillPoint{"mConnection_1.log", 150000, true},
                                             KillPoint{"mConnection_1.log", 700000, true}),
                           [](const ::testing::TestParamInfo<KillPoint>& info) {
                             const bool drive = std::string(info.param.log) == "mConnection_0.log";
                             return (drive ? "DriveLogAt" : "SensorLogAt") + std::to_string(info.param.bytes);
                           });
}

// Whatever was written before the kill is intact, and a replay of those logs ends by itself.
TEST_P(FaultKilledRecording, LogsStayIntactAndTheirReplayEnds)
{
  const KillPoint kill = GetParam();
  tolm_test::TempDir dir;
  writeText("run_path.txt", LongRoute);
  writeText("poles.txt", "4100 2500\n4100 4000\n");
  std::string why;
  ASSERT_TRUE(recordAndKill(kill.log, kill.bytes, 40000, why)) << why;

  std::vector<std::string> logs;
  for (const auto& entry : std::filesystem::directory_iterator(".")) {
    if (entry.path().extension() == ".log") {
      logs.push_back(entry.path().filename().string());
    }
  }
  ASSERT_FALSE(logs.empty());
  int cut = 0;
  for (const std::string& log : logs) {
    const LogCheck check = checkLog(log);
    EXPECT_EQ(check.fault, "") << log;
    cut += check.cutAtEnd ? 1 : 0;
    std::printf("%s: %d whole records%s\n", log.c_str(), check.records,
                check.cutAtEnd ? ", last one cut" : "");
  }
  EXPECT_GT(checkLog(kill.log).records, 3);
  const std::string recorded = tolm_test::fileText("recorded_stderr.txt");
  if (kill.cycled) {
    EXPECT_NE(recorded.find('.'), std::string::npos) << recorded;
  }

  // The replay, bounded here; a hang ends the whole test process.
  tolm::MonitorModeManager::object()->setMode(tolm::Playback);
  std::promise<int> done;
  std::future<int> result = done.get_future();
  std::string replayed;
  std::thread replay([&done, &replayed] {
    tolm_test::SimulatedTime time(true);
    tolm_test::OutputCapture err(2, "replayed_stderr.txt");
    const int r = tolm::runRobotProgram("/dev/never-opened-0", "/dev/never-opened-1");
    replayed = err.text();
    done.set_value(r);
  });
  if (result.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    std::fprintf(stderr, "the replay of a killed recording did not end within 60 s\n");
    std::fflush(nullptr);
    ::_exit(3);
  }
  replay.join();
  const int r = result.get();
  EXPECT_TRUE(r == 0 || r == 1) << r;
  // What the replay shows is what the recording showed, up to where its logs end.
  const size_t common = std::min(recorded.size(), replayed.size()) / 2;
  EXPECT_EQ(replayed.substr(0, common), recorded.substr(0, common))
      << "recorded:\n" << recorded << "\nreplayed:\n" << replayed;
}

// ---- misbehaving clients ----

namespace
{
  enum Misbehaviour { Vanish, Flood, NoiseThenVanish, NoiseThenReset };

  // Non-blocking connect to the loopback port, bounded; -1 when it does not get through.
  int connectTo(int port, int timeout_msec)
  {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
      return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      if (errno != EINPROGRESS) {
        ::close(fd);
        return -1;
      }
      pollfd p = {fd, POLLOUT, 0};
      int error = 0;
      socklen_t length = sizeof(error);
      if (::poll(&p, 1, timeout_msec) <= 0 ||
          ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
        ::close(fd);
        return -1;
      }
    }
    return fd;
  }

  // Sends random bytes for at most msec, never blocking; gives up when nothing more fits.
  void sendNoise(int fd, std::mt19937& random, size_t bytes, int msec)
  {
    std::uniform_int_distribution<int> byte(0, 255);
    std::vector<char> chunk(1024);
    const Clock::time_point start = Clock::now();
    size_t sent = 0;
    while (sent < bytes && msecSince(start) < msec) {
      for (char& c : chunk) {
        c = static_cast<char>(byte(random));
      }
      const size_t n = std::min(chunk.size(), bytes - sent);
      const ssize_t done = ::send(fd, chunk.data(), n, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (done > 0) {
        sent += static_cast<size_t>(done);
        continue;
      }
      if (done < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        return;
      }
      pollfd p = {fd, POLLOUT, 0};
      if (::poll(&p, 1, 20) <= 0) {
        return;
      }
    }
  }

  // One client of the given kind; returns whether it got connected at all.
  bool misbehave(int port, Misbehaviour kind, std::mt19937& random)
  {
    const int fd = connectTo(port, 300);
    if (fd < 0) {
      return false;
    }
    switch (kind) {
      case Vanish:
        break;
      case Flood:
        sendNoise(fd, random, 256 * 1024, 300);
        break;
      case NoiseThenVanish:
        sendNoise(fd, random, 1 + random() % 200, 50);
        break;
      case NoiseThenReset: {
        sendNoise(fd, random, 1 + random() % 200, 50);
        // Closed with a reset instead of an orderly end.
        linger hard = {1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
        break;
      }
    }
    ::close(fd);
    return true;
  }

  // Rounds of every kind of client against each port until stop, time_msec or rounds run out.
  int misbehaveAt(const std::vector<int>& ports, int rounds, int time_msec,
                  const std::atomic<bool>& stop, unsigned seed)
  {
    std::mt19937 random(seed);
    const Clock::time_point start = Clock::now();
    int connected = 0;
    for (int round = 0; round < rounds && !stop && msecSince(start) < time_msec; ++round) {
      for (int port : ports) {
        for (Misbehaviour kind : {Vanish, Flood, NoiseThenVanish, NoiseThenReset}) {
          connected += misbehave(port, kind, random) ? 1 : 0;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return connected;
  }
}

// The executable in the simulator with bad clients knocking at both devices while the robot
// program uses them: the run still ends normally.
TEST(FaultMisbehavingClients, TheRobotRunEndsNormallyWhileBadClientsKnockAtTheDevices)
{
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) {
    GTEST_SKIP() << "no DISPLAY: the window run needs an X server (e.g. Xvfb)";
  }
  tolm_test::TempDir dir;
  for (const char* name : {"simulation_settings.lua", "poles.txt", "run_path.txt"}) {
    std::filesystem::copy_file(std::string(TOLM_EXAMPLE_DIR) + "/" + name, name);
  }
  // The ports the two devices will take.
  const int first = tolm_test::firstFreePortFrom(9608);
  const int second = tolm_test::firstFreePortFrom(first + 1);

  std::map<std::string, std::string> env = tolm_test::windowRunEnvironment(dir.path());
  env["TOLM_TEST_FASTER"] = "1";
  env["TOLM_TEST_CLOSE_AT_END"] = "1";
  std::promise<tolm_test::ExecutableResult> done;
  std::future<tolm_test::ExecutableResult> result = done.get_future();
  std::atomic<bool> stop{false};
  std::thread run([&done, &env, &stop] {
    done.set_value(tolm_test::runExecutable(TOLM_EXECUTABLE, {"-s"}, env, 60));
    stop = true;
  });

  // Once the program has connected both devices (its first cycle's mark), the bad clients come.
  const Clock::time_point start = Clock::now();
  bool cycling = false;
  while (!cycling && msecSince(start) < 30000 &&
         result.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
    const std::string err = tolm_test::fileText("child_stderr.txt");
    cycling = err.size() > std::string("simulation.\n").size() && err.find('.', 12) != std::string::npos;
  }
  int connected = 0;
  if (cycling) {
    connected = misbehaveAt({first, second}, 100, 30000, stop, 4711);
  }
  run.join();
  const tolm_test::ExecutableResult r = result.get();
  std::printf("%d bad clients got connected; the run took %.1f s\n", connected, r.seconds);
  ASSERT_TRUE(r.started);
  EXPECT_TRUE(cycling) << "no cycle before the run ended: " << r.err;
  ASSERT_FALSE(r.timedOut) << r.err.substr(r.err.size() > 2000 ? r.err.size() - 2000 : 0);
  ASSERT_EQ(r.signal, 0) << r.err.substr(r.err.size() > 2000 ? r.err.size() - 2000 : 0);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("simulation end.\n"), std::string::npos) << r.err;
  // The route was driven to its end: three laps of four sides, one pass per side.
  const std::regex pass(R"(\((-?\d+), (-?\d+), (-?\d+)\), )");
  EXPECT_EQ(std::distance(std::sregex_iterator(r.err.begin(), r.err.end(), pass), std::sregex_iterator()), 12)
      << r.err;
  EXPECT_GT(connected, 0);
}

namespace
{
  const char* const DrivePath = "/dev/ttyUSB0";
  const char* const SensorPath = "/dev/ttyACM0";

  // Both simulated devices, run by the scheduler's worker against the real clock.
  class FaultDevices : public ::testing::TestWithParam<Misbehaviour>
  {
  protected:
    void SetUp() override
    {
      tolm::MonitorModeManager::object()->setMode(tolm::Simulation);
      drive_device.reset(new tolm::TuvakDrive_device(DrivePath));
      sensor_device.reset(new tolm::UrgDevice_device(SensorPath));
      drive_device->activate();
      sensor_device->activate();
      drive_device->setPosition(tolm::Position<tolm::long32>(0, 0, tolm::deg(0)));
      // Apart from the drive body, so that the two never collide.
      sensor_device->setPosition(tolm::Position<tolm::long32>(5000, 5000, tolm::deg(0)), nullptr, true);
      scheduler.schedule(drive_device.get());
      scheduler.schedule(sensor_device.get());
      scheduler.start();
      drive_port = tolm::DeviceManager().port(DrivePath);
      sensor_port = tolm::DeviceManager().port(SensorPath);
    }

    void TearDown() override
    {
      scheduler.stop();
      scheduler.wait();
      scheduler.unschedule(drive_device.get());
      scheduler.unschedule(sensor_device.get());
      tolm::SimulationLockGuard guard;
      drive_device.reset();
      sensor_device.reset();
    }

    // The attempts a good drive client needs to connect and read the pose, trying again until
    // deadline_msec (0: never worked). Every attempt must end within its own bound.
    int driveAttempts(int deadline_msec)
    {
      const Clock::time_point start = Clock::now();
      for (int n = 1; msecSince(start) < deadline_msec; ++n) {
        tolm::TcpipSocket link;
        tolm::TuvakDrive drive;
        drive.setConnection(&link);
        const Clock::time_point attempt = Clock::now();
        bool worked = drive.connect("localhost", drive_port);
        if (worked) {
          const tolm::Position<tolm::long32> pose = drive.position();
          worked = std::string(drive.what()) != "no response from controller.";
          if (worked) {
            EXPECT_NEAR(pose.x, 0, 5);
            EXPECT_NEAR(pose.y, 0, 5);
          }
          drive.disconnect();
        }
        EXPECT_LT(msecSince(attempt), 5000);
        if (worked) {
          return n;
        }
      }
      return 0;
    }

    // The same for a good range finder client reading one scan.
    int rangeFinderAttempts(int deadline_msec)
    {
      const Clock::time_point start = Clock::now();
      for (int n = 1; msecSince(start) < deadline_msec; ++n) {
        tolm::TcpipSocket link;
        tolm::UrgDevice urg;
        urg.setConnection(&link);
        const Clock::time_point attempt = Clock::now();
        bool worked = urg.connect("localhost", sensor_port);
        if (worked) {
          urg.requestData();
          std::vector<tolm::long32> distances;
          worked = urg.receiveData(distances);
          if (worked) {
            EXPECT_EQ(distances.size(), 1081u);
          }
          urg.disconnect();
        }
        EXPECT_LT(msecSince(attempt), 5000);
        if (worked) {
          return n;
        }
      }
      return 0;
    }

    tolm_test::TempDir dir;
    tolm::SimulationScheduler scheduler;
    std::unique_ptr<tolm::TuvakDrive_device> drive_device;
    std::unique_ptr<tolm::UrgDevice_device> sensor_device;
    int drive_port = 0;
    int sensor_port = 0;
  };
}

namespace
{
  std::string kindName(const ::testing::TestParamInfo<Misbehaviour>& info)
  {
    static const char* const names[] = {"Vanish", "Flood", "NoiseThenVanish", "NoiseThenReset"};
    return names[info.param];
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, FaultDevices,
                         ::testing::Values(Vanish, Flood, NoiseThenVanish, NoiseThenReset),
                         kindName);

// With no robot client holding them, the devices accept each bad client in turn: they keep
// running, and afterwards a good client of the library is served again.
TEST_P(FaultDevices, GoodClientsAreServedAfterBadClientsLeft)
{
  const Misbehaviour kind = GetParam();
  EXPECT_EQ(driveAttempts(5000), 1);
  EXPECT_EQ(rangeFinderAttempts(5000), 1);

  std::mt19937 random(1234 + kind);
  const Clock::time_point start = Clock::now();
  int connected = 0;
  for (int round = 0; round < 10; ++round) {
    for (int port : {drive_port, sensor_port}) {
      connected += misbehave(port, kind, random) ? 1 : 0;
    }
  }
  EXPECT_EQ(connected, 20);
  // Simulated time goes on.
  const int before = scheduler.now();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_GT(scheduler.now(), before + 100);

  // A flood must be read to its end before the device sees that client go; a good client
  // that connects meanwhile waits in the backlog, its driver gives up and tries again.
  const int sensor = rangeFinderAttempts(8000);
  EXPECT_GE(sensor, 1) << "the range finder never served a good client again";
  // The controller drops a packet half sent by a client that went away, so noise from one
  // client never puts it out of step with the next.
  EXPECT_GE(driveAttempts(8000), 1) << "the drive never served a good client again";
  std::printf("bad clients and recovery took %lld ms; the range finder needed %d attempts\n",
              msecSince(start), sensor);
}
