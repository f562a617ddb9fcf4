#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <future>
#include <memory>
#include <numeric>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>
#include <ode/ode.h>
#include "DrivenClock.h"
#include "TempDir.h"
#include "connection/TcpListener.h"
#include "connection/TcpipSocket.h"
#include "range_finder/UrgDevice.h"
#include "simulator/DeviceManager.h"
#include "simulator/ModelRegistry.h"
#include "simulator/OdeWorld.h"
#include "simulator/SimulationScheduler.h"
#include "simulator/UrgDevice_device.h"

// Each TEST runs in a process of its own, so ports, the scheduler and the registry start fresh.
// Most tests drive simulated time on the test's thread (DrivenClock) and talk to the device over
// a real loopback socket, so that every reply can be tied to the tick that sent it; the
// library-driver test runs the scheduler's worker against the real clock.

using namespace tolm;
using Clock = std::chrono::steady_clock;

namespace
{
  const char* const Path = "/dev/ttyACM0";
  const double Pi = 3.14159265358979323846;
  const int FirstPort = 9608;

  void sleepMsec(int msec)
  {
    std::this_thread::sleep_for(std::chrono::milliseconds(msec));
  }

  long long msecSince(Clock::time_point start)
  {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  }

  // The SCIP check character, worked out here independently of the code under test.
  char check(const std::string& text)
  {
    unsigned sum = 0;
    for (unsigned char c : text) {
      sum += c;
    }
    return static_cast<char>((sum & 0x3f) + 0x30);
  }

  long decode(const std::string& text)
  {
    long value = 0;
    for (unsigned char c : text) {
      value = (value << 6) | (c - 0x30);
    }
    return value;
  }

  std::vector<std::string> splitLines(const std::string& text, char terminator = '\n')
  {
    std::vector<std::string> lines;
    std::string line;
    for (char c : text) {
      if (c == terminator) {
        lines.push_back(line);
        line.clear();
      } else {
        line += c;
      }
    }
    if (!line.empty()) {
      lines.push_back(line);
    }
    return lines;
  }

  bool endsWithEmptyLine(const std::string& text, char terminator)
  {
    const size_t n = text.size();
    return n >= 2 && text[n - 1] == terminator && text[n - 2] == terminator;
  }

  // A parsed scan reply: every data line's check character verified.
  struct Scan
  {
    std::string echo;
    std::string status;
    long stamp = -1;
    std::vector<size_t> lineLengths;
    std::vector<long> values;
    bool wellFormed = false;
  };

  Scan parseScan(const std::string& reply)
  {
    Scan scan;
    const std::vector<std::string> lines = splitLines(reply);
    // echo, status, stamp, data..., empty line
    if (lines.size() < 4 || !lines.back().empty()) {
      return scan;
    }
    scan.echo = lines[0];
    scan.status = lines[1];
    if (lines[2].size() != 5 || check(lines[2].substr(0, 4)) != lines[2][4]) {
      return scan;
    }
    scan.stamp = decode(lines[2].substr(0, 4));
    std::string data;
    for (size_t i = 3; i + 1 < lines.size(); ++i) {
      const std::string& line = lines[i];
      if (line.size() < 2 || check(line.substr(0, line.size() - 1)) != line.back()) {
        return scan;
      }
      scan.lineLengths.push_back(line.size() - 1);
      data += line.substr(0, line.size() - 1);
    }
    if (data.size() % 3 != 0) {
      return scan;
    }
    for (size_t i = 0; i < data.size(); i += 3) {
      scan.values.push_back(decode(data.substr(i, 3)));
    }
    scan.wellFormed = true;
    return scan;
  }

  // The robot program's side of the link.
  class Client
  {
  public:
    bool open(int port) { return socket_.connect("localhost", port); }
    void close() { socket_.disconnect(); }

    // Sends and gives the bytes time to reach the device before the next tick.
    void send(const std::string& text)
    {
      ASSERT_EQ(socket_.send(text.data(), text.size()), static_cast<int>(text.size()));
      sleepMsec(5);
    }

    // Whatever has come, waiting up to timeout ms for the first byte and after each burst.
    std::string take(int timeout)
    {
      std::string out;
      char buffer[8192];
      const int n = socket_.receive(buffer, sizeof(buffer), timeout);
      if (n > 0) {
        out.append(buffer, static_cast<size_t>(n));
      }
      return out;
    }

  private:
    TcpipSocket socket_;
  };

  // A UTM-30LX (or the given type) fixed at the origin, scheduled, with simulated time driven
  // from the test.
  class Rig
  {
  public:
    explicit Rig(const char* type = nullptr)
    {
      device.reset(new UrgDevice_device(Path));
      if (type) {
        device->setParameter("Type", type);
      }
      device->activate();
      device->setPosition(Position<long32>(0, 0, deg(0)), nullptr, true);
      port = DeviceManager().port(Path);
      clock.scheduler().schedule(device.get());
    }

    ~Rig()
    {
      SimulationScheduler scheduler;
      scheduler.unschedule(device.get());
      scheduler.stop();
      SimulationLockGuard guard;
      device.reset();
    }

    void run(int ticks) { ASSERT_TRUE(clock.advanceTo(clock.now() + ticks)); }

    // Connects a client and runs the tick in which the device accepts it.
    std::unique_ptr<Client> connect()
    {
      std::unique_ptr<Client> client(new Client);
      EXPECT_TRUE(client->open(port));
      run(1);
      return client;
    }

    // Runs single ticks until bytes come (at most maxTicks), then collects the rest of the
    // reply. Returns the number of ticks run, so the reply went out in the last of them; -1
    // when nothing came.
    int awaitReply(Client& client, std::string& reply, int maxTicks, char terminator = '\n')
    {
      reply.clear();
      for (int k = 1; k <= maxTicks; ++k) {
        run(1);
        reply += client.take(1);
        if (!reply.empty()) {
          for (int i = 0; i < 100 && !endsWithEmptyLine(reply, terminator); ++i) {
            reply += client.take(20);
          }
          return k;
        }
      }
      return -1;
    }

    // Sends a request and returns the reply that comes within two turns (empty if none).
    std::string exchange(Client& client, const std::string& request, char terminator = '\n')
    {
      client.send(request);
      std::string reply;
      awaitReply(client, reply, 2 * period + 5, terminator);
      return reply;
    }

    // Runs ticks for a turn and a bit and returns what came meanwhile.
    std::string silence(Client& client, int ticks = 30)
    {
      run(ticks);
      return client.take(5);
    }

    tolm_test::TempDir dir;
    tolm_test::DrivenClock clock;
    std::unique_ptr<UrgDevice_device> device;
    int port = 0;
    int period = 25;
  };
}

TEST(UrgDeviceDevice, TakesTheNextFreePortAndRegistersItsPath)
{
  tolm_test::TempDir dir;
  // The first number is taken by someone else: it is skipped for good.
  TcpListener blocker;
  blocker.listen(FirstPort);
  UrgDevice_device first(Path);
  const int port = DeviceManager().port(Path);
  EXPECT_GT(port, FirstPort);

  // The numbers come from the manager's counter, which has moved just past the port taken.
  UrgDevice_device second("/dev/ttyACM1");
  const int secondPort = DeviceManager().port("/dev/ttyACM1");
  EXPECT_GT(secondPort, port);
  EXPECT_EQ(DeviceManager().nextPort(), secondPort + 1);
  EXPECT_EQ(DeviceManager().port(Path), port);

  // The device listens there on the loopback host.
  Client client;
  EXPECT_TRUE(client.open(port));
  EXPECT_TRUE(Client().open(secondPort));
  // No port-assignment message for a device that got one.
  std::ifstream log("error_log.txt");
  std::stringstream text;
  text << log.rdbuf();
  EXPECT_EQ(text.str().find("fail assign port"), std::string::npos);
}

TEST(UrgDeviceDevice, FailsWithAMessageAfterTenPortsThatCannotBeListenedOn)
{
  tolm_test::TempDir dir;
  std::vector<std::unique_ptr<TcpListener>> blockers;
  for (int i = 0; i < 10; ++i) {
    blockers.emplace_back(new TcpListener);
    // A port someone else holds is just as unavailable.
    blockers.back()->listen(static_cast<unsigned short>(FirstPort + i));
  }
  testing::internal::CaptureStderr();
  EXPECT_THROW(UrgDevice_device device(Path), std::runtime_error);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("UrgDevice_device(): fail assign port.\n"), std::string::npos) << err;
  std::ifstream log("error_log.txt");
  std::stringstream text;
  text << log.rdbuf();
  EXPECT_EQ(text.str(), "UrgDevice_device(): fail assign port.\n");
  EXPECT_EQ(DeviceManager().port(Path), 0);

  // The ten numbers are used up; the next device goes on from there.
  blockers.clear();
  UrgDevice_device device(Path);
  EXPECT_GE(DeviceManager().port(Path), FirstPort + 10);
}

TEST(UrgDeviceDevice, QtIsAnsweredWithinATurn)
{
  Rig rig;
  std::unique_ptr<Client> client = rig.connect();
  client->send("QT\n");
  std::string reply;
  const int ticks = rig.awaitReply(*client, reply, 60);
  EXPECT_EQ(reply, std::string("\x51\x54\x0A\x30\x30\x50\x0A\x0A"));
  EXPECT_GE(ticks, 1);
  EXPECT_LE(ticks, 25);
}

TEST(UrgDeviceDevice, BmSwitchesTheLaserOnAndQtDoesNotSwitchItOff)
{
  Rig rig;
  std::unique_ptr<Client> client = rig.connect();
  EXPECT_EQ(rig.exchange(*client, "BM\n"), "BM\n00P\n\n");
  EXPECT_EQ(rig.exchange(*client, "BM\n"), "BM\n02R\n\n");
  EXPECT_EQ(rig.exchange(*client, "QT\n"), "QT\n00P\n\n");
  EXPECT_EQ(rig.exchange(*client, "BM\n"), "BM\n02R\n\n");
}

TEST(UrgDeviceDevice, SsAnswersTheProfilesStatusAndWarnsOfOtherRates)
{
  struct Case
  {
    const char* request;
    const char* warning;   // nullptr: none
  };
  const Case cases[] = {
      {"SS019200", nullptr},
      {"SS038400", nullptr},
      {"SS057600", nullptr},
      {"SS115200", nullptr},
      {"SS009600", "responseSS: 9600\n"},
      {"SS009608", "responseSS: 9608\n"},
      {"SS", "responseSS: 0\n"},
      // Out of 32-bit range the rate saturates; wrapped, the first would read as 19200.
      {"SS4294986496", "responseSS: 2147483647\n"},
      {"SS9999999999", "responseSS: 2147483647\n"},
      {"SS99999999999999999999999", "responseSS: 2147483647\n"},
      {"SS-9999999999", "responseSS: -2147483648\n"},
  };
  Rig rig;
  std::unique_ptr<Client> client = rig.connect();
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    const std::string reply = rig.exchange(*client, std::string(c.request) + "\n");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(reply, std::string(c.request) + "\n04T\n\n") << c.request;
    if (c.warning) {
      EXPECT_NE(err.find(c.warning), std::string::npos) << c.request << ": " << err;
    } else {
      EXPECT_EQ(err.find("responseSS"), std::string::npos) << c.request << ": " << err;
    }
  }
  // The warning does not go to the diagnostic log.
  std::ifstream log("error_log.txt");
  std::stringstream text;
  text << log.rdbuf();
  EXPECT_EQ(text.str().find("responseSS"), std::string::npos);
}

TEST(UrgDeviceDevice, PpGivesTheUtm30lxParameterLines)
{
  Rig rig;
  std::unique_ptr<Client> client = rig.connect();
  EXPECT_EQ(rig.exchange(*client, "PP\n"),
            "PP\n00P\n"
            "MODL:UTM-30LX(Hokuyo Automatic Co.,Ltd.);P\n"
            "DMIN:23;7\n"
            "DMAX:60000;J\n"
            "ARES:1440;^\n"
            "AMIN:0;?\n"
            "AMAX:1080;Z\n"
            "AFRT:540;0\n"
            "SCAN:2400;U\n"
            "\n");
}

TEST(UrgDeviceDevice, Urg04lxProfileAnswersItsOwnParametersAndTurnsEvery100ms)
{
  Rig rig("URG-04LX");
  rig.period = 100;
  std::unique_ptr<Client> client = rig.connect();
  const std::string model = "MODL:URG-04LX(Hokuyo Automatic Co. Ltd.);";
  std::string expected = "PP\n00P\n" + model + check(model) + "\n";
  for (const char* line : {"DMIN:20", "DMAX:5600", "ARES:1024", "AMIN:44", "AMAX:725",
                           "AFRT:384", "SCAN:600"}) {
    expected += std::string(line) + ";" + check(line) + "\n";
  }
  expected += "\n";
  EXPECT_EQ(rig.exchange(*client, "PP\n"), expected);
  EXPECT_EQ(rig.exchange(*client, "SS115200\n"), "SS115200\n00P\n\n");

  // A GD goes out one full turn after it is read: 100 to 199 ticks after it arrives.
  for (int offset : {0, 37, 99}) {
    rig.run(offset);
    client->send("GD0044072501\n");
    std::string reply;
    const int ticks = rig.awaitReply(*client, reply, 250);
    ASSERT_GT(ticks, 0) << offset;
    EXPECT_GE(ticks - 1, 100) << offset;
    EXPECT_LE(ticks - 1, 199) << offset;
    const Scan scan = parseScan(reply);
    ASSERT_TRUE(scan.wellFormed) << reply;
    EXPECT_EQ(scan.values.size(), 682u);
    // The sweep starts at phase 17 of a turn.
    EXPECT_EQ(scan.stamp % 100, 17);
  }
}

TEST(UrgDeviceDevice, OtherRequestsGetNoReply)
{
  Rig rig;
  std::unique_ptr<Client> client = rig.connect();
  for (const char* request : {"VV\n", "TM0\n", "TM1\n", "TM2\n", "MD0000108001000\n",
                              "MS0000108001000\n", "ME0000108001000\n", "GS0000108001\n",
                              "SCIP2.0\n", "\n", "QTX\n", "PP0\n", "BM \n", "qt\n", "XX\n"}) {
    client->send(request);
    EXPECT_EQ(rig.silence(*client), "") << request;
  }
  // Still serving.
  EXPECT_EQ(rig.exchange(*client, "QT\n"), "QT\n00P\n\n");
}

TEST(UrgDeviceDevice, CrLfRequestsAreAnsweredWithCrUntilALfRequest)
{
  Rig rig;
  std::unique_ptr<Client> client = rig.connect();
  EXPECT_EQ(rig.exchange(*client, "QT\r\n", '\r'), "QT\r00P\r\r");
  EXPECT_EQ(rig.exchange(*client, "BM\r\n", '\r'), "BM\r00P\r\r");
  const std::string pp = rig.exchange(*client, "PP\r\n", '\r');
  EXPECT_EQ(pp.find('\n'), std::string::npos);
  EXPECT_EQ(std::count(pp.begin(), pp.end(), '\r'), 11);
  // A GD request keeps the terminator of the line that brought it, data lines included.
  const std::string gd = rig.exchange(*client, "GD0000108001\r\n", '\r');
  EXPECT_EQ(gd.find('\n'), std::string::npos);
  EXPECT_EQ(std::count(gd.begin(), gd.end(), '\r'), 3 + 51 + 1);
  EXPECT_EQ(rig.exchange(*client, "QT\n"), "QT\n00P\n\n");
}

TEST(UrgDeviceDevice, RequestInPiecesIsServedInTheTurnOfItsLastPiece)
{
  Rig rig;
  std::unique_ptr<Client> client = rig.connect();
  client->send("Q");
  EXPECT_EQ(rig.silence(*client, 60), "");
  client->send("T\n");
  std::string reply;
  const int ticks = rig.awaitReply(*client, reply, 60);
  EXPECT_EQ(reply, "QT\n00P\n\n");
  EXPECT_LE(ticks, 25);

  client->send("G");
  EXPECT_EQ(rig.silence(*client, 26), "");
  client->send("D004400");
  EXPECT_EQ(rig.silence(*client, 26), "");
  client->send("4601\n");
  EXPECT_TRUE(parseScan(rig.exchange(*client, "")).wellFormed);
}

TEST(UrgDeviceDevice, RequestsSentTogetherAreServedOnePerTurn)
{
  Rig rig;
  std::unique_ptr<Client> client = rig.connect();
  // The second line is held, not stranded, though nothing new arrives behind it; its own
  // line end picks the terminator.
  client->send("BM\nQT\r\n");
  std::string first;
  std::string second;
  ASSERT_GT(rig.awaitReply(*client, first, 30), 0);
  const int ticks = rig.awaitReply(*client, second, 30, '\r');
  EXPECT_EQ(first, "BM\n00P\n\n");
  EXPECT_EQ(second, "QT\r00P\r\r");
  EXPECT_EQ(ticks, 25);
}

TEST(UrgDeviceDevice, GdRepliesCarryTheSweepsValuesInLinesOf64)
{
  struct Case
  {
    const char* request;
    int values;                         // -1: ignored, no reply
    std::vector<size_t> lineLengths;    // data characters per line
  };
  const Case cases[] = {
      // The worked example's layout: 13 + 4 + 6 + 11 + 1 bytes.
      {"GD0044004601", 3, {9}},
      {"GD0000108001", 1081, {}},         // 50 lines of 64 and one of 43, checked below
      {"GD0000001003", 4, {12}},          // steps 0, 3, 6, 9
      {"GD0000001000", 11, {33}},         // a cluster of 0 counts as 1
      {"GD00000010-1", 11, {33}},         // so does a negative one
      {"GD0000029902", 150, {}},
      {"GD0010000501", 0, {}},            // last before first: no ray, no data line
      {"GD  44  4601", 3, {9}},           // leading blanks in the fields
      {"GD00440046", 3, {9}},             // the cluster field cut off
      {"GD004400", -1, {}},               // the step fields incomplete: ignored
      {"GD", -1, {}},
  };
  Rig rig;
  std::unique_ptr<Client> client = rig.connect();
  for (const Case& c : cases) {
    client->send(std::string(c.request) + "\n");
    std::string reply;
    const int ticks = rig.awaitReply(*client, reply, 60);
    if (c.values < 0) {
      EXPECT_EQ(ticks, -1) << c.request;
      EXPECT_EQ(reply, "") << c.request;
      continue;
    }
    ASSERT_GT(ticks, 0) << c.request;
    const Scan scan = parseScan(reply);
    ASSERT_TRUE(scan.wellFormed) << c.request << ": " << reply;
    EXPECT_EQ(scan.echo, c.request);
    EXPECT_EQ(scan.status, "00P");
    ASSERT_EQ(scan.values.size(), static_cast<size_t>(c.values)) << c.request;
    // Nothing in the world but the ground: every ray misses.
    for (long value : scan.values) {
      EXPECT_EQ(value, 1) << c.request;
    }
    if (!c.lineLengths.empty()) {
      EXPECT_EQ(scan.lineLengths, c.lineLengths) << c.request;
    }
    if (c.values == 3) {
      // 13 + 4 + 6 + 11 + 1 bytes for a full-length request.
      EXPECT_EQ(reply.size(), std::string(c.request).size() + 1 + 4 + 6 + 11 + 1) << c.request;
    }
    if (c.values == 1081) {
      std::vector<size_t> lengths(50, 64);
      lengths.push_back(43);
      EXPECT_EQ(scan.lineLengths, lengths);
    }
    if (c.values == 150) {
      // 450 characters: 7 lines of 64 and one of 2.
      std::vector<size_t> lengths(7, 64);
      lengths.push_back(2);
      EXPECT_EQ(scan.lineLengths, lengths);
    }
    if (c.values == 0) {
      EXPECT_EQ(splitLines(reply).size(), 4u);
    }
  }
  // A short GD did not become pending: the next reply is the QT's own.
  EXPECT_EQ(rig.exchange(*client, "QT\n"), "QT\n00P\n\n");
}

TEST(UrgDeviceDevice, GdIsAnsweredOneFullTurnAfterItIsRead)
{
  Rig rig;
  std::unique_ptr<Client> client = rig.connect();
  // A reply ties the test to the turn: it goes out in a replying tick.
  ASSERT_EQ(rig.exchange(*client, "BM\n"), "BM\n00P\n\n");
  std::vector<int> delays;
  for (int offset = 0; offset < 25; ++offset) {
    rig.run(offset);
    client->send("GD0000108001\n");
    std::string reply;
    const int ticks = rig.awaitReply(*client, reply, 80);
    ASSERT_GT(ticks, 0) << offset;
    // The reply went out in the last tick run: ticks - 1 ticks after the request arrived.
    delays.push_back(ticks - 1);
    const Scan scan = parseScan(reply);
    ASSERT_TRUE(scan.wellFormed) << offset;
    EXPECT_EQ(scan.values.size(), 1081u);
    // The sweep starts at phase 4 of a turn.
    EXPECT_EQ(scan.stamp % 25, 4) << offset;
  }
  std::sort(delays.begin(), delays.end());
  std::vector<int> every(25);
  std::iota(every.begin(), every.end(), 25);
  EXPECT_EQ(delays, every);
}

TEST(UrgDeviceDevice, TicksWithoutAClientDoNotCountForTheTimeStamp)
{
  Rig rig;
  rig.run(1000);
  Client client;
  ASSERT_TRUE(client.open(rig.port));
  client.send("GD0044004601\n");
  std::string reply;
  ASSERT_GT(rig.awaitReply(client, reply, 100), 0);
  const Scan scan = parseScan(reply);
  ASSERT_TRUE(scan.wellFormed) << reply;
  // Accepted in the counter's first tick, read at tick 24, swept from tick 29.
  EXPECT_EQ(scan.stamp, 29);
}

TEST(UrgDeviceDevice, HeldBytesWithoutALineEndAreDroppedAtTheBufferLimit)
{
  Rig rig;
  std::unique_ptr<Client> client = rig.connect();
  // Exactly a full buffer: dropped, and the next request is read clean.
  client->send(std::string(127, 'x'));
  EXPECT_EQ(rig.silence(*client, 60), "");
  EXPECT_EQ(rig.exchange(*client, "QT\n"), "QT\n00P\n\n");

  // One byte short of the limit, then a line end: a line of junk, ignored.
  client->send(std::string(126, 'x') + "\n");
  EXPECT_EQ(rig.silence(*client, 60), "");
  EXPECT_EQ(rig.exchange(*client, "BM\n"), "BM\n00P\n\n");

  // A long run of junk glued to nothing: the request behind it is still served.
  client->send(std::string(500, 'y') + "\nQT\n");
  std::string reply;
  ASSERT_GT(rig.awaitReply(*client, reply, 8 * 25), 0);
  EXPECT_EQ(reply, "QT\n00P\n\n");
}

TEST(UrgDeviceDevice, ClientThatClosesIsDroppedAndTheNextOneIsServedClean)
{
  Rig rig;
  {
    std::unique_ptr<Client> first = rig.connect();
    EXPECT_EQ(rig.exchange(*first, "QT\n"), "QT\n00P\n\n");
    // Half a request goes with its client.
    first->send("GD00");
    rig.run(30);
    first->close();
  }
  Client second;
  ASSERT_TRUE(second.open(rig.port));
  second.send("QT\n");
  std::string reply;
  ASSERT_GT(rig.awaitReply(second, reply, 4 * 25), 0);
  EXPECT_EQ(reply, "QT\n00P\n\n");
  EXPECT_EQ(rig.exchange(second, "PP\n").substr(0, 7), "PP\n00P\n");
}

TEST(UrgDeviceDevice, ClientThatVanishesAroundAReplyDoesNotStopTheDevice)
{
  Rig rig;
  {
    // Gone before its scan goes out: the reply is written into a dead socket.
    std::unique_ptr<Client> client = rig.connect();
    client->send("GD0000108001\n");
    rig.run(10);
  }
  rig.run(100);
  {
    // Gone after reading the first bytes of its scan.
    Client client;
    ASSERT_TRUE(client.open(rig.port));
    client.send("GD0000108001\n");
    std::string part;
    for (int i = 0; i < 150 && part.empty(); ++i) {
      rig.run(1);
      part = client.take(1);
    }
    EXPECT_FALSE(part.empty());
  }
  rig.run(100);
  Client last;
  ASSERT_TRUE(last.open(rig.port));
  last.send("QT\n");
  std::string reply;
  ASSERT_GT(rig.awaitReply(last, reply, 4 * 25), 0);
  EXPECT_EQ(reply, "QT\n00P\n\n");
}

TEST(UrgDeviceDevice, FloodingClientDoesNotStallTheScheduler)
{
  Rig rig;
  // Junk with line ends but no 'G', so that nothing can become a pending scan; sent from a
  // thread of its own for as long as the ticks run, 8 MB at most.
  std::atomic<bool> stop{false};
  std::atomic<int> chunks{0};
  std::promise<bool> connected;
  std::future<bool> isConnected = connected.get_future();
  std::thread flooder([&] {
    TcpipSocket socket;
    connected.set_value(socket.connect("localhost", rig.port));
    std::mt19937 random(7);
    std::string junk(64 * 1024, ' ');
    for (; !stop && chunks < 128; ++chunks) {
      for (char& c : junk) {
        c = static_cast<char>(random() % 256);
        if (c == 'G') {
          c = 'g';
        }
      }
      socket.send(junk.data(), junk.size());
      sleepMsec(1);
    }
    while (!stop) {
      sleepMsec(1);
    }
    // Goes with its junk still on the way: the socket is reset, not closed.
  });
  ASSERT_EQ(isConnected.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  ASSERT_TRUE(isConnected.get());
  // Every batch of ticks comes back promptly while the junk pours in.
  const Clock::time_point start = Clock::now();
  long long slowest = 0;
  while (chunks < 128 && msecSince(start) < 10000) {
    const Clock::time_point batch = Clock::now();
    rig.run(25);
    slowest = std::max(slowest, msecSince(batch));
  }
  EXPECT_EQ(chunks, 128);
  EXPECT_LT(slowest, 1000);
  stop = true;
  flooder.join();

  // The flooder is gone; the next client is served from its first request on.
  Client next;
  ASSERT_TRUE(next.open(rig.port));
  next.send("QT\n");
  std::string reply;
  const int ticks = rig.awaitReply(next, reply, 200 * 25);
  EXPECT_GT(ticks, 0);
  EXPECT_EQ(reply, "QT\n00P\n\n");
}

TEST(UrgDeviceDevice, PlacingBuildsTheBodyAndActivateKeepsIt)
{
  tolm_test::TempDir dir;
  ModelRegistry registry;
  {
    UrgDevice_device device(Path);
    EXPECT_EQ(device.body(), nullptr);
    device.setPosition(Position<long32>(1000, 2000, deg(30)));
    dBodyID body = device.body();
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(registry.entries().size(), 2u);
    device.activate();
    EXPECT_EQ(device.body(), body);
    EXPECT_EQ(registry.entries().size(), 2u);
    const Position<long32> at = device.position();
    EXPECT_EQ(at.x, 1000);
    EXPECT_EQ(at.y, 2000);
    EXPECT_EQ(at.angle.toRad(), 0.0);

    long32 x = 7, y = 8, z = 9;
    double ax = 0.5, ay = 0.25, az = 0.125;
    device.position3d(x, y, z, ax, ay, az);
    EXPECT_EQ(x, 7);
    EXPECT_EQ(y, 8);
    EXPECT_EQ(z, 9);
    EXPECT_EQ(ax, 0.5);
    EXPECT_EQ(ay, 0.25);
    EXPECT_EQ(az, 0.125);

    device.setPosition3d(Point3d<long32>(-500, 250, 100), 0, 0, 1, deg(0));
    EXPECT_EQ(device.position().x, -500);
    EXPECT_EQ(device.position().y, 250);
    EXPECT_EQ(device.interval(), 1);
    // The destructor runs with the lock held by the device manager.
    SimulationScheduler().lock();
  }
  SimulationScheduler().unlock();
  EXPECT_TRUE(registry.isEmpty());
}

TEST(UrgDeviceDevice, ActivateAndPlacingTakeTheLockOnlyWhenNotHeld)
{
  tolm_test::TempDir dir;
  UrgDevice_device device(Path);
  {
    // As on the worker while an event's Lua function runs: the lock is already held here.
    SimulationLockGuard held;
    device.activate();
    device.setPosition(Position<long32>(100, 0, deg(0)), nullptr, true);
    EXPECT_EQ(device.position().x, 100);
  }
  // Held by another thread: placing waits for it.
  SimulationScheduler scheduler;
  scheduler.lock();
  std::future<void> placed = std::async(std::launch::async, [&device] {
    device.setPosition(Position<long32>(300, 0, deg(0)));
  });
  EXPECT_EQ(placed.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  scheduler.unlock();
  EXPECT_EQ(placed.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(device.position().x, 300);
}

namespace
{
  // Runs the device's ticks by hand, without the scheduler, and notes the step of every ray
  // each tick casts (the body is not placed, so its x axis is the world's).
  class ManualBench
  {
  public:
    ManualBench()
    {
      device.reset(new UrgDevice_device(Path));
      device->activate();
      EXPECT_TRUE(client.open(DeviceManager().port(Path)));
    }

    ~ManualBench()
    {
      SimulationLockGuard guard;
      SimulationScheduler().destroyRays();
      device.reset();
    }

    // One tick (the device's tick counter then equals ticks); the steps cast, ascending.
    std::vector<int> tick()
    {
      SimulationLockGuard guard;
      device->execute();
      ++ticks;
      std::vector<int> steps;
      dSpaceID space = OdeWorld().raySpace();
      for (int i = 0; i < dSpaceGetNumGeoms(space); ++i) {
        dGeomID geom = dSpaceGetGeom(space, i);
        if (dGeomGetClass(geom) != dRayClass) {
          continue;
        }
        dVector3 start;
        dVector3 direction;
        dGeomRayGet(geom, start, direction);
        const double angle = std::atan2(direction[1], direction[0]);
        steps.push_back(static_cast<int>(std::lround(angle * 1440 / (2 * Pi))) + 540);
        EXPECT_NEAR(dGeomRayGetLength(geom), 30.0, 1e-9);
      }
      std::sort(steps.begin(), steps.end());
      SimulationScheduler().destroyRays();
      return steps;
    }

    // Ticks until a reply comes, keeping the rays of each tick by tick number; the tick of
    // the reply, or -1.
    int runUntilReply(std::map<int, std::vector<int>>& cast, std::string& reply, int maxTicks)
    {
      for (int i = 0; i < maxTicks; ++i) {
        std::vector<int> steps = tick();
        if (!steps.empty()) {
          cast[ticks] = steps;
        }
        reply = client.take(1);
        if (!reply.empty()) {
          for (int k = 0; k < 100 && !endsWithEmptyLine(reply, '\n'); ++k) {
            reply += client.take(20);
          }
          return ticks;
        }
      }
      return -1;
    }

    tolm_test::TempDir dir;
    std::unique_ptr<UrgDevice_device> device;
    Client client;
    int ticks = 0;
  };

  std::vector<int> stepsOf(const std::map<int, std::vector<int>>& cast)
  {
    std::vector<int> all;
    for (const auto& tick : cast) {
      all.insert(all.end(), tick.second.begin(), tick.second.end());
    }
    return all;
  }

  std::vector<int> sequence(int first, int last, int step)
  {
    std::vector<int> steps;
    for (int s = first; s <= last; s += step) {
      steps.push_back(s);
    }
    return steps;
  }
}

TEST(UrgDeviceDevice, SweepCastsOneRayPerStepAsTheBeamPasses)
{
  // The first tick accepts the client, so the device's counter equals the ticks run: a
  // request sent before it is read at tick 24, swept at ticks 30 to 48 and answered at 49.
  {
    // The laser on: BM is read at tick 24, the GD at 49, swept in ticks 55 to 72, answered at 74.
    ManualBench bench;
    bench.client.send("BM\n");
    std::map<int, std::vector<int>> cast;
    std::string reply;
    ASSERT_EQ(bench.runUntilReply(cast, reply, 60), 24);
    bench.client.send("GD0000108001\n");
    cast.clear();
    ASSERT_EQ(bench.runUntilReply(cast, reply, 60), 74);
    EXPECT_EQ(parseScan(reply).values.size(), 1081u);
    // Every step once, in order, tick by tick behind the beam: 115 at phase 5, 172 at 6, ...
    EXPECT_EQ(stepsOf(cast), sequence(0, 1080, 1));
    ASSERT_FALSE(cast.empty());
    EXPECT_EQ(cast.begin()->first, 55);
    EXPECT_EQ(cast.begin()->second, sequence(0, 114, 1));
    ASSERT_EQ(cast.count(56), 1u);
    EXPECT_EQ(cast[56], sequence(115, 171, 1));
    // The beam passes the last step at phase 22 (beam 1094; 1036 at phase 21).
    EXPECT_EQ(cast.rbegin()->first, 72);
    EXPECT_EQ(cast.rbegin()->second, sequence(1036, 1080, 1));
    EXPECT_EQ(cast.size(), 18u);
  }
  {
    // Cluster 2 over steps 0 to 299: even steps only, the second tick going on at 116.
    ManualBench bench;
    bench.client.send("BM\n");
    std::map<int, std::vector<int>> cast;
    std::string reply;
    ASSERT_EQ(bench.runUntilReply(cast, reply, 60), 24);
    bench.client.send("GD0000029902\n");
    cast.clear();
    ASSERT_EQ(bench.runUntilReply(cast, reply, 60), 74);
    EXPECT_EQ(parseScan(reply).values.size(), 150u);
    EXPECT_EQ(stepsOf(cast), sequence(0, 298, 2));
    ASSERT_FALSE(cast.empty());
    EXPECT_EQ(cast.begin()->second, sequence(0, 114, 2));
    ASSERT_EQ(cast.count(56), 1u);
    EXPECT_EQ(cast[56].front(), 116);
  }
  {
    // Cluster 3 over steps 0 to 10, laser on: rays for 0, 3, 6 and 9 only.
    ManualBench bench;
    bench.client.send("BM\n");
    std::map<int, std::vector<int>> cast;
    std::string reply;
    ASSERT_EQ(bench.runUntilReply(cast, reply, 60), 24);
    bench.client.send("GD0000001003\n");
    cast.clear();
    ASSERT_EQ(bench.runUntilReply(cast, reply, 60), 74);
    EXPECT_EQ(stepsOf(cast), (std::vector<int>{0, 3, 6, 9}));
    EXPECT_EQ(parseScan(reply).values.size(), 4u);
  }
  {
    // The laser off: no ray during the sweep, all of them in the tick after the window end.
    ManualBench bench;
    bench.client.send("GD0000108001\n");
    std::map<int, std::vector<int>> cast;
    std::string reply;
    ASSERT_EQ(bench.runUntilReply(cast, reply, 60), 24 + 25);
    ASSERT_EQ(cast.size(), 1u);
    EXPECT_EQ(cast.begin()->first, 48);
    EXPECT_EQ(cast.begin()->second, sequence(0, 1080, 1));
    const Scan scan = parseScan(reply);
    EXPECT_EQ(scan.values.size(), 1081u);
    EXPECT_EQ(scan.stamp, 29);
  }
}

TEST(UrgDeviceDevice, BeforeActivateItAcceptsButAnswersNothing)
{
  tolm_test::TempDir dir;
  tolm_test::DrivenClock clock;
  std::unique_ptr<UrgDevice_device> device(new UrgDevice_device(Path));
  device->setParameter("Type", "URG-04LX");
  clock.scheduler().schedule(device.get());
  Client client;
  ASSERT_TRUE(client.open(DeviceManager().port(Path)));
  client.send("QT\n");
  ASSERT_TRUE(clock.advanceTo(300));
  EXPECT_EQ(client.take(5), "");
  SimulationScheduler scheduler;
  scheduler.unschedule(device.get());
  scheduler.stop();
  SimulationLockGuard guard;
  device.reset();
}

namespace
{
  int raysInSpace()
  {
    dSpaceID space = OdeWorld().raySpace();
    int rays = 0;
    for (int i = 0; i < dSpaceGetNumGeoms(space); ++i) {
      if (dGeomGetClass(dSpaceGetGeom(space, i)) == dRayClass) {
        ++rays;
      }
    }
    return rays;
  }

  // A device that runs a piece of the test in each of its ticks, as an event's Lua function.
  class TickHook : public Device
  {
  public:
    void setParameter(const char*, const char*) override {}
    void activate() override {}
    void execute() override
    {
      if (hook) {
        hook();
      }
    }
    int interval() override { return 1; }

    std::function<void()> hook;
  };
}

TEST(UrgDeviceDevice, DeletedInsideTheTickOfItsRaysLeavesNoRayBehind)
{
  tolm_test::TempDir dir;
  tolm_test::DrivenClock clock;
  ModelRegistry registry;
  UrgDevice_device* device = new UrgDevice_device(Path);
  device->activate();
  clock.scheduler().schedule(device);
  // Runs after the range finder in every tick: once rays are out, deletes it there and then,
  // which also leaves the registry empty, so no collision pass would end the rays.
  TickHook killer;
  bool killed = false;
  killer.hook = [&] {
    if (!killed && raysInSpace() > 0) {
      SimulationScheduler().unschedule(device);
      delete device;
      killed = true;
      EXPECT_TRUE(registry.isEmpty());
    }
  };
  clock.scheduler().schedule(&killer);

  Client client;
  ASSERT_TRUE(client.open(DeviceManager().port(Path)));
  client.send("GD0000108001\n");
  for (int i = 0; i < 100 && !killed; ++i) {
    ASSERT_TRUE(clock.advanceTo(clock.now() + 1));
  }
  ASSERT_TRUE(killed);
  {
    SimulationLockGuard guard;
    EXPECT_EQ(raysInSpace(), 0);
  }
  // Something to step again: no collision pass may reach the freed slots.
  ModelEntry entry = {};
  {
    SimulationLockGuard guard;
    entry.shape = BoxShape;
    entry.body = dBodyCreate(OdeWorld().world());
    const float size[3] = {0.1f, 0.1f, 0.1f};
    registry.addBox(&entry, size);
  }
  ASSERT_TRUE(clock.advanceTo(clock.now() + 5));
  SimulationScheduler scheduler;
  scheduler.unschedule(&killer);
  scheduler.stop();
  SimulationLockGuard guard;
  registry.remove(&entry);
}

namespace
{
  // Ray from the origin along angle to the near face x = face of a wall; metres.
  double toWall(double angle, double face)
  {
    return face / std::cos(angle);
  }

  // Ray from the origin along angle to a circle of radius r about (cx, cy); -1 on a miss.
  double toCircle(double angle, double cx, double cy, double r)
  {
    const double dx = std::cos(angle);
    const double dy = std::sin(angle);
    const double along = dx * cx + dy * cy;
    const double off2 = cx * cx + cy * cy - along * along;
    if (along <= 0 || off2 > r * r) {
      return -1;
    }
    return along - std::sqrt(r * r - off2);
  }
}

namespace
{
  // The device at the origin, scheduled, with the worker running against the real clock.
  void startAtOrigin(SimulationScheduler& scheduler, UrgDevice_device& device)
  {
    device.activate();
    device.setPosition(Position<long32>(0, 0, deg(0)), nullptr, true);
    scheduler.schedule(&device);
    scheduler.start();
  }

  // Stops the worker, then deletes the device under the lock, as the window's close does.
  void stopAndDelete(SimulationScheduler& scheduler, std::unique_ptr<UrgDevice_device>& device)
  {
    scheduler.stop();
    scheduler.wait();
    scheduler.unschedule(device.get());
    SimulationLockGuard guard;
    device.reset();
  }
}

TEST(UrgDeviceDevice, LibraryDriverReadsScansOfKnownObstacles)
{
  tolm_test::TempDir dir;
  SimulationScheduler scheduler;
  std::unique_ptr<UrgDevice_device> device(new UrgDevice_device(Path));
  const int port = DeviceManager().port(Path);
  {
    SimulationLockGuard guard;
    dSpaceID space = OdeWorld().space();
    // A wall ahead whose near face is 1 m away, 0.6 m wide, and a post of radius 0.1 m at
    // (0, 1.5) m. Neither has a body: they stay put.
    dGeomID wall = dCreateBox(space, 0.2, 0.6, 1.0);
    dGeomSetPosition(wall, 1.1, 0.0, 0.5);
    dGeomID post = dCreateCylinder(space, 0.1, 1.0);
    dGeomSetPosition(post, 0.0, 1.5, 0.5);
  }
  startAtOrigin(scheduler, *device);

  UrgDevice urg;
  TcpipSocket link;
  urg.setConnection(&link);
  // The port stands in for the bit rate, as the monitored driver passes it in simulation.
  const Clock::time_point start = Clock::now();
  const bool connected = urg.connect("localhost", port);
  EXPECT_TRUE(connected) << urg.what();
  EXPECT_LT(msecSince(start), 3000);
  if (connected) {
    EXPECT_EQ(link.baudrate(), port);
    EXPECT_EQ(urg.minDistance(), 23);
    EXPECT_EQ(urg.maxDistance(), 60000);
    EXPECT_EQ(urg.scanMsec(), 25);
    EXPECT_EQ(urg.maxScanLines(), 1080);

    long32 previous = -1;
    for (int scanNo = 0; scanNo < 3; ++scanNo) {
      urg.requestData();
      std::vector<long32> distances;
      long32 stamp = 0;
      ASSERT_TRUE(urg.receiveData(distances, &stamp)) << urg.what();
      ASSERT_EQ(distances.size(), 1081u);
      EXPECT_GT(stamp, previous);
      previous = stamp;
      int wallHits = 0;
      int postHits = 0;
      for (int step = 0; step <= 1080; ++step) {
        const double angle = urg.index2rad(step);
        const double wallAt = std::fabs(std::tan(angle)) * 1.0 <= 0.3 && std::cos(angle) > 0
                                  ? toWall(angle, 1.0)
                                  : -1;
        const double postAt = toCircle(angle, 0.0, 1.5, 0.1);
        // Skip the rays that graze an edge: a hair's difference decides hit or miss there.
        const bool wallEdge = std::fabs(std::fabs(std::tan(angle)) - 0.3) < 0.01;
        const bool postEdge =
            std::fabs(std::fabs(angle - Pi / 2) - std::asin(0.1 / 1.5)) < 0.005;
        if (wallEdge || postEdge) {
          continue;
        }
        if (wallAt > 0) {
          ++wallHits;
          EXPECT_NEAR(distances[step], 1000.0 * wallAt, 11.0) << "step " << step;
        } else if (postAt > 0) {
          ++postHits;
          EXPECT_NEAR(distances[step], 1000.0 * postAt, 11.0) << "step " << step;
        } else {
          EXPECT_EQ(distances[step], 1) << "step " << step;
        }
      }
      // About 0.58 rad of wall and 0.13 rad of post at a quarter degree per step.
      EXPECT_GT(wallHits, 120);
      EXPECT_GT(postHits, 25);
    }
    urg.disconnect();
  }
  stopAndDelete(scheduler, device);
}

namespace
{
  // The driver's link, noting every byte that came in, so that each GD reply in the stream can be
  // paired with the GD request it answers: the device answers in order.
  class NotingLink : public Connection
  {
  public:
    std::string received;
    int gd_sent = 0;

    const char* what() override { return socket_.what(); }
    bool connect(const char* device, long32 port) override { return socket_.connect(device, port); }
    void disconnect() override { socket_.disconnect(); }
    bool setBaudrate(long32 rate) override { return socket_.setBaudrate(rate); }
    long32 baudrate() override { return socket_.baudrate(); }
    bool isConnected() override { return socket_.isConnected(); }
    int send(const char* data, size_t count) override
    {
      if (count > 2 && data[0] == 'G' && data[1] == 'D') {
        ++gd_sent;
      }
      return socket_.send(data, count);
    }
    int receive(char* data, size_t count, int timeout) override
    {
      const int n = socket_.receive(data, count, timeout);
      if (n > 0) {
        received.append(data, static_cast<size_t>(n));
      }
      return n;
    }
    size_t size() override { return socket_.size(); }
    void flush() override { socket_.flush(); }
    void clear() override { socket_.clear(); }
    void ungetc(char ch) override
    {
      received.pop_back();
      socket_.ungetc(ch);
    }

    // The time stamps of the GD replies in the order they came.
    std::vector<long> replyStamps() const
    {
      std::vector<long> stamps;
      const std::vector<std::string> lines = splitLines(received);
      for (size_t i = 0; i + 2 < lines.size(); ++i) {
        if (lines[i].size() == 12 && lines[i].compare(0, 2, "GD") == 0 && lines[i + 2].size() == 5) {
          stamps.push_back(decode(lines[i + 2].substr(0, 4)));
        }
      }
      return stamps;
    }

  private:
    TcpipSocket socket_;
  };

  struct SimulatedCycle
  {
    int request = 0;  // the GD sent, counted from 1; 0 for none
    bool ok = false;
    long32 stamp = -1;
  };
}

// The driver's time-outs count real time, the device answers in simulated time: pausing the
// simulation for longer than the echo wait, before the first request or while a GD reply is
// awaited, costs a few cycles, and every scan is still the reply to its own request.
TEST(UrgDeviceDevice, PausingTheSimulationNeverGivesTheDriverAStaleScan)
{
  tolm_test::TempDir dir;
  SimulationScheduler scheduler;
  std::unique_ptr<UrgDevice_device> device(new UrgDevice_device(Path));
  const int port = DeviceManager().port(Path);
  startAtOrigin(scheduler, *device);

  UrgDevice urg;
  NotingLink link;
  urg.setConnection(&link);
  ASSERT_TRUE(urg.connect("localhost", port)) << urg.what();
  urg.setCaptureRange(0, 100);

  auto pauseFor = [&scheduler](int msec) {
    scheduler.pause();
    return std::async(std::launch::async, [&scheduler, msec] {
      sleepMsec(msec);
      scheduler.play();
    });
  };
  auto cycle = [&]() {
    SimulatedCycle c;
    const int before = link.gd_sent;
    urg.requestData();
    c.request = link.gd_sent != before ? link.gd_sent : 0;
    std::vector<long32> scan;
    c.ok = urg.receiveData(scan, &c.stamp);
    return c;
  };

  std::vector<SimulatedCycle> cycles;
  {
    // Before the first request: its BM goes unanswered for longer than the echo wait.
    auto resumed = pauseFor(1500);
    for (int i = 0; i < 6; ++i) {
      cycles.push_back(cycle());
    }
    resumed.wait();
  }
  {
    // While a GD reply is awaited.
    const int before = link.gd_sent;
    urg.requestData();
    ASSERT_EQ(link.gd_sent, before + 1);
    auto resumed = pauseFor(1500);
    SimulatedCycle c;
    c.request = link.gd_sent;
    std::vector<long32> scan;
    c.ok = urg.receiveData(scan, &c.stamp);
    cycles.push_back(c);
    resumed.wait();
    for (int i = 0; i < 6; ++i) {
      cycles.push_back(cycle());
    }
  }
  urg.disconnect();
  stopAndDelete(scheduler, device);

  const std::vector<long> stamps = link.replyStamps();
  std::ostringstream trace;
  for (const SimulatedCycle& c : cycles) {
    trace << c.request << ": " << c.ok << " " << c.stamp << "\n";
  }
  for (const SimulatedCycle& c : cycles) {
    if (!c.ok) {
      continue;
    }
    ASSERT_GT(c.request, 0) << trace.str();
    ASSERT_LE(static_cast<size_t>(c.request), stamps.size()) << trace.str();
    EXPECT_EQ(c.stamp, stamps[static_cast<size_t>(c.request) - 1]) << "request " << c.request << "\n" << trace.str();
  }
  // A few cycles after each pause are lost, never more.
  const auto succeeded = [&](size_t from, size_t to) {
    int ok = 0;
    for (size_t i = from; i < to; ++i) {
      ok += cycles[i].ok ? 1 : 0;
    }
    return ok;
  };
  EXPECT_GE(succeeded(0, 6), 4) << trace.str();
  EXPECT_TRUE(cycles[4].ok && cycles[5].ok) << trace.str();
  EXPECT_FALSE(cycles[6].ok) << trace.str();
  EXPECT_GE(succeeded(7, 13), 5) << trace.str();
  EXPECT_TRUE(cycles[11].ok && cycles[12].ok) << trace.str();
}
