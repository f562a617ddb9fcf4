#include "range_finder/ScipChannel.h"

#include <gtest/gtest.h>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include "range_finder/RequestsInFlight.h"
#include "ScriptedConnection.h"
#include "TempDir.h"

using tolm::long32;
using tolm::ScipChannel;
using tolm::ScipParameters;
using namespace tolm_test;

namespace
{
  const signed char AcceptOk[] = {0, -1};
  const signed char AcceptSs[] = {0, 3, 4, -1};
  const signed char AcceptNothing[] = {-1};

  std::string fromHex(const char* hex)
  {
    std::string out;
    std::istringstream in(hex);
    unsigned byte;
    while (in >> std::hex >> byte) {
      out += static_cast<char>(byte);
    }
    return out;
  }

  std::string readFile(const std::string& path)
  {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // The worked GD exchange for steps 44 to 46, byte for byte.
  const char* WorkedRequest = "47 44 30 30 34 34 30 30 34 36 30 31 0A";
  const char* WorkedReply =
      "47 44 30 30 34 34 30 30 34 36 30 31 0A "
      "30 30 50 0A "
      "30 30 43 42 55 0A "
      "30 3F 58 30 47 4C 30 4F 4A 43 0A "
      "0A";

  class ChannelTest : public ::testing::Test
  {
  protected:
    ChannelTest() { channel.setConnection(&link); }

    // Status of one exchange of "QT\n" answered by the given bytes.
    bool exchange(const std::string& answer, int& status, const signed char* accepted = AcceptOk,
                  std::vector<std::string>* lines = nullptr, const char* command = "QT\n")
    {
      link.replies.push_back(answer);
      return channel.exchangeCommand(status, command, accepted, lines);
    }

    TempDir dir;  // checksum diagnostics write "error_log.txt"
    ScriptedConnection link;
    ScipChannel channel;
  };
}

TEST(ScipCodec, DecodesValuesOfEveryWidth)
{
  struct Case { const char* text; int size; long32 value; };
  const Case cases[] = {
      {"0?X", 3, 1000}, {"0GL", 3, 1500}, {"0OJ", 3, 2010}, {"00CB", 4, 1234},
      {"oooo", 4, 16777215}, {"1", 1, 1}, {"10", 2, 64}, {"", 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tolm::decodeScip(c.text, c.size), c.value) << c.text;
  }
  // Characters outside the alphabet contribute their low six bits only; no sign creeps in.
  EXPECT_GE(tolm::decodeScip("\x01\xff\x80", 3), 0);
  EXPECT_LT(tolm::decodeScip("\x01\xff\x80", 3), 262144);
}

TEST(ScipCodec, CheckCharactersOfStatusAndDataLines)
{
  struct Case { const char* text; char check; };
  const Case cases[] = {
      {"00", 'P'}, {"02", 'R'}, {"03", 'S'}, {"04", 'T'}, {"00CB", 'U'}, {"0?X0GL0OJ", 'C'},
      {"MODL:UTM-30LX(Hokuyo Automatic Co.,Ltd.);", 'P'}, {"DMIN:23", '7'}, {"DMAX:60000", 'J'},
      {"ARES:1440", '^'}, {"AMIN:0", '?'}, {"AMAX:1080", 'Z'}, {"AFRT:540", '0'}, {"SCAN:2400", 'U'},
  };
  for (const Case& c : cases) {
    const int size = static_cast<int>(std::strlen(c.text));
    EXPECT_EQ(tolm::scipCheckCharacter(c.text, size), c.check) << c.text;
    EXPECT_TRUE(tolm::scipChecksumOk(c.text, size, c.check, false)) << c.text;
    EXPECT_FALSE(tolm::scipChecksumOk(c.text, size, c.check + 1, false)) << c.text;
  }
}

TEST(ScipCodec, ReportsAMismatchInTheLog)
{
  TempDir dir;
  EXPECT_TRUE(tolm::scipChecksumOk("00", 2, 'P', true));
  EXPECT_FALSE(tolm::scipChecksumOk("00", 2, 'Q', false));
  EXPECT_FALSE(std::ifstream("error_log.txt").good()) << "nothing is logged without a mismatch reported";
  EXPECT_FALSE(tolm::scipChecksumOk("00", 2, 'Q', true));
  EXPECT_EQ(readFile("error_log.txt"), "checksum error!\n00, 2\n");
}

// --- command exchanges ---

TEST_F(ChannelTest, StatusLinesAreReadAsHexadecimal)
{
  struct Case { std::string status_line; int status; bool accepted_by_ss; };
  const Case cases[] = {
      {"00P", 0, true}, {"02R", 2, false}, {"03S", 3, true}, {"04T", 4, true},
      {withCheck("0E"), 14, false}, {"E", -14, false}, {"0", 0, true},
      {withCheck("0G"), -1, false},  // not a hexadecimal number: no status, not success
      {"0000", -1, false},           // unusual length
  };
  for (const Case& c : cases) {
    int status = 99;
    const bool ok = exchange("QT\n" + c.status_line + "\n\n", status, AcceptSs);
    EXPECT_EQ(status, c.status) << c.status_line;
    EXPECT_EQ(ok, c.accepted_by_ss) << c.status_line;
    EXPECT_TRUE(link.input.empty()) << c.status_line;
  }
  int status;
  EXPECT_FALSE(exchange("QT\n00P\n\n", status, AcceptNothing)) << "an empty list accepts nothing";
  EXPECT_EQ(status, 0);
}

TEST_F(ChannelTest, CollectsDataLinesAsTheyCame)
{
  std::vector<std::string> lines{"kept"};
  int status;
  ASSERT_TRUE(exchange("VV\n00P\nVEND:Hokuyo;[\nPROD:X;x\n\n", status, AcceptOk, &lines, "VV\n"));
  EXPECT_EQ(lines, (std::vector<std::string>{"kept", "VEND:Hokuyo;[", "PROD:X;x"}));
  EXPECT_EQ(link.sent, std::vector<std::string>{"VV\n"});
  EXPECT_EQ(link.waited_msec, 0) << "the empty line ends the reply without waiting";
}

TEST_F(ChannelTest, AReplyWithoutItsEmptyLineSucceedsAfterOneShortWait)
{
  int status;
  EXPECT_TRUE(exchange("QT\n00P\n", status));
  EXPECT_EQ(link.waited_msec, 100);
}

TEST_F(ChannelTest, AnEchoOfOneZeroByteIsAccepted)
{
  int status;
  EXPECT_TRUE(exchange(std::string(1, '\0') + "\n00P\n\n", status));
}

TEST_F(ChannelTest, FailuresGiveTheirStatusAndText)
{
  // "not connected." is the text of a fresh channel: the paths that leave the text keep it.
  struct Case { const char* name; std::string answer; int status; std::string text; long waited; };
  const Case cases[] = {
      {"silence", "", -1, "response timeout: QT", 1000},
      {"foreign echo", "MD0000108001000\n99b\n", -2, "mismatch response: MD0000108001000", 0},
      {"echo of a longer command", "QTX\n00P\n\n", -2, "mismatch response: QTX", 0},
      {"echo and silence", "QT\n", -1, "response timeout.", 100},
      {"reply cut in the status line", "QT\n00", -1, "not connected.", 200},
      {"binary garbage", std::string("\x00\xff\x13\x37\x80\x01", 6), -2, "mismatch response: ", 1000},
  };
  for (const Case& c : cases) {
    ScriptedConnection fresh_link;
    ScipChannel fresh;
    fresh.setConnection(&fresh_link);
    fresh_link.replies.push_back(c.answer);
    int status;
    EXPECT_FALSE(fresh.exchangeCommand(status, "QT\n", AcceptOk, nullptr)) << c.name;
    EXPECT_EQ(status, c.status) << c.name;
    EXPECT_EQ(fresh.what(), c.text) << c.name;
    EXPECT_EQ(fresh_link.waited_msec, c.waited) << c.name;
  }
}

TEST_F(ChannelTest, AWrongStatusCheckStopsBeforeTheRestOfTheReply)
{
  int status;
  EXPECT_FALSE(exchange("QT\n00Q\nDATA\n\n", status));
  EXPECT_EQ(status, -4);
  EXPECT_EQ(channel.what(), std::string("not connected."));
  EXPECT_EQ(link.input, "DATA\n\n");
  EXPECT_EQ(readFile("error_log.txt"), "checksum error!\n00, 2\n");
}

TEST_F(ChannelTest, AShortSendAndAMissingLinkFailAtOnce)
{
  link.send_limit = 2;
  int status;
  EXPECT_FALSE(exchange("QT\n00P\n\n", status));
  EXPECT_EQ(status, -3);
  EXPECT_STREQ(channel.what(), "not connected.");

  ScipChannel unlinked;
  EXPECT_FALSE(unlinked.exchangeCommand(status, "QT\n", AcceptOk, nullptr));
  EXPECT_EQ(status, -1);
  EXPECT_STREQ(unlinked.what(), "no connection.");
}

TEST_F(ChannelTest, OverlongLinesAreCutAndNeverOverrun)
{
  // 200 characters in one "line": read in pieces of 81, each stored within the buffer.
  const std::string longline(200, 'A');
  std::vector<std::string> lines;
  int status;
  EXPECT_TRUE(exchange("QT\n00P\n" + longline + "\n\n", status, AcceptOk, &lines));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].size(), 81u);
  EXPECT_EQ(lines[1].size(), 81u);
  EXPECT_EQ(lines[2].size(), 38u);

  EXPECT_FALSE(exchange(longline + "\n00P\n\n", status));
  EXPECT_EQ(status, -2);
  EXPECT_EQ(channel.what(), "mismatch response: " + std::string(81, 'A'));
}

// --- laser ---

TEST_F(ChannelTest, TwoLaserOffsSendOneQt)
{
  FakeSensor sensor;
  link.responder = std::ref(sensor);
  channel.laserOff();
  channel.laserOff();
  EXPECT_EQ(link.sent, std::vector<std::string>{"QT\n"});
}

TEST_F(ChannelTest, AQtThatFailedIsSentAgain)
{
  channel.laserOff();  // nobody answers
  FakeSensor sensor;
  link.responder = std::ref(sensor);
  // Its reply may still come: a request that no other in flight can echo goes first.
  sensor.scans.push_back(reply("GD0000000001", "00"));
  channel.laserOff();
  channel.laserOff();
  EXPECT_EQ(link.sent, (std::vector<std::string>{"QT\n", "GD0000000001\n", "QT\n"}));
}

TEST_F(ChannelTest, LaserOnSendsBmOnceAndAnotherCommandAllowsANewQt)
{
  FakeSensor sensor;
  link.responder = std::ref(sensor);
  channel.laserOff();
  channel.laserOn();
  channel.laserOn();
  channel.laserOff();
  EXPECT_EQ(link.sent, (std::vector<std::string>{"QT\n", "BM\n", "QT\n"}));
}

TEST_F(ChannelTest, BmSwitchesTheLaserOnUnlessRefused)
{
  // 02: the laser was on already, as after a BM whose reply came too late.
  // The second laserOn shows what the first left: a laser known to be on gets no BM, and after a
  // BM without reply the stream is brought back in step with a QT first.
  struct Case { const char* name; std::string answer; bool on; std::vector<std::string> sent; };
  const Case cases[] = {
      {"switched on", reply("BM", "00"), true, {"BM\n"}},
      {"on already", reply("BM", "02"), true, {"BM\n"}},
      {"refused", reply("BM", "01"), false, {"BM\n", "BM\n"}},
      {"no answer", "", false, {"BM\n", "QT\n", "BM\n"}},
  };
  for (const Case& c : cases) {
    ScriptedConnection fresh_link;
    ScipChannel fresh;
    fresh.setConnection(&fresh_link);
    fresh_link.replies = {c.answer, reply("QT", "00"), reply("BM", "00")};
    fresh.laserOn();
    EXPECT_STREQ(fresh.what(), c.on ? "not connected." : "BM fail.") << c.name;
    if (c.on) {
      fresh_link.replies.clear();
    } else if (!c.answer.empty()) {
      fresh_link.replies.pop_front();
    }
    fresh.laserOn();
    EXPECT_EQ(fresh_link.sent, c.sent) << c.name;
  }
}

TEST_F(ChannelTest, QtDuringAContinuousCaptureIsSentWithoutWaitingAndReadWithTheScans)
{
  const std::string md = "MD0000000201000";
  ASSERT_EQ(channel.sendRaw((md + "\n").c_str(), md.size() + 1), 16);
  link.input = reply(md, "00") + scanReply(md, 1, {5, 6, 7}, 3, "99") + reply("QT", "00");

  channel.laserOff();
  channel.laserOff();
  EXPECT_EQ(link.sent, (std::vector<std::string>{md + "\n", "QT\n"}));
  EXPECT_EQ(link.waited_msec, 0);

  std::vector<long32> values;
  EXPECT_FALSE(channel.readScanReply(values, nullptr)) << "the acknowledgement holds no scan";
  EXPECT_TRUE(channel.readScanReply(values, nullptr));
  EXPECT_EQ(values, (std::vector<long32>{5, 6, 7}));
  EXPECT_FALSE(channel.readScanReply(values, nullptr)) << "the QT reply has no step range";
  EXPECT_STREQ(channel.what(), "capture fail.");

  // The QT echo told the laser is off: nothing more to send.
  channel.laserOff();
  EXPECT_EQ(link.sent.size(), 2u);
}

// The QT that stops a capture is in flight until its echo comes among the scans, so a fence
// meanwhile is no QT. Out of step (a command met the capture's scans), laserOff's QT is the fence
// itself: it reads past the scans up to its reply, and the laser is then known to be off.
TEST_F(ChannelTest, AQtThatStopsACaptureIsTrackedAndOutOfStepIsTheFence)
{
  const std::string md = "MD0000000201000";
  const std::string scan = scanReply(md, 1, {5, 6, 7}, 3, "99");
  struct Case
  {
    const char* name;
    std::function<void(ScipChannel&, ScriptedConnection&)> run;
    std::vector<std::string> sent;  // after the MD
    bool in_step;
  };
  // A BM left unanswered, then the fence that follows it.
  const auto next_fence = [](ScipChannel& c) {
    int status;
    EXPECT_FALSE(c.exchangeCommand(status, "BM\n", AcceptOk, nullptr));
    c.resynchronise();
  };
  const Case cases[] = {
      {"its reply not come yet",
       [&](ScipChannel& c, ScriptedConnection&) {
         c.laserOff();
         next_fence(c);
       },
       {"QT\n", "BM\n", "GD0000000001\n"}, false},
      {"its reply read among the scans",
       [&](ScipChannel& c, ScriptedConnection& l) {
         c.laserOff();
         l.input = scan + reply("QT", "00");
         std::vector<long32> values;
         EXPECT_TRUE(c.readScanReply(values, nullptr));
         EXPECT_FALSE(c.readScanReply(values, nullptr));
         next_fence(c);
       },
       {"QT\n", "BM\n", "QT\n"}, false},
      {"out of step",
       [&](ScipChannel& c, ScriptedConnection& l) {
         l.input = reply(md, "00") + scan;
         int status;
         EXPECT_FALSE(c.exchangeCommand(status, "VV\n", AcceptOk, nullptr));
         EXPECT_EQ(status, -2);
         l.replies = {scan + reply("QT", "00")};
         c.laserOff();
         c.laserOff();  // known to be off
         EXPECT_TRUE(l.input.empty());
       },
       {"VV\n", "QT\n"}, true},
  };
  for (const Case& c : cases) {
    ScriptedConnection fresh_link;
    ScipChannel fresh;
    fresh.setConnection(&fresh_link);
    ASSERT_EQ(fresh.sendRaw((md + "\n").c_str(), md.size() + 1), 16) << c.name;
    c.run(fresh, fresh_link);
    EXPECT_EQ(std::vector<std::string>(fresh_link.sent.begin() + 1, fresh_link.sent.end()), c.sent) << c.name;
    EXPECT_EQ(fresh.inStep(), c.in_step) << c.name;
  }
}

TEST_F(ChannelTest, TheLastScanOfACaptureEndsItsPendingState)
{
  const std::string md = "MD0000000201002";
  channel.sendRaw((md + "\n").c_str(), md.size() + 1);
  link.input = scanReply("MD0000000201001", 1, {5, 6, 7}, 3, "99");
  std::vector<long32> values;
  EXPECT_TRUE(channel.readScanReply(values, nullptr));
  // Capture over, laser still on: a proper QT exchange follows.
  link.replies.push_back("QT\n00P\n\n");
  channel.laserOff();
  EXPECT_TRUE(link.input.empty());
  EXPECT_EQ(link.sent.back(), "QT\n");
}

// --- parameters ---

TEST_F(ChannelTest, LoadsTheParametersOfTheSimulatedSensor)
{
  FakeSensor sensor;
  link.responder = std::ref(sensor);
  ScipParameters p;
  ASSERT_TRUE(channel.loadParameters(p));
  EXPECT_EQ(p.model, "UTM-30LX(Hokuyo Automatic Co.,Ltd.)");
  EXPECT_EQ(p.dmin, 23);
  EXPECT_EQ(p.dmax, 60000);
  EXPECT_EQ(p.ares, 1440);
  EXPECT_EQ(p.amin, 0);
  EXPECT_EQ(p.amax, 1080);
  EXPECT_EQ(p.afrt, 540);
  EXPECT_EQ(p.scan, 2400);
  EXPECT_STREQ(channel.what(), "not connected.") << "success leaves the text";
}

TEST_F(ChannelTest, ParameterLinesMayOrMayNotCheckTheSemicolon)
{
  FakeSensor sensor;
  link.responder = std::ref(sensor);
  sensor.profile.pp_lines[0] = "MODL:URG;" + std::string(1, checkChar("MODL:URG"));
  sensor.profile.pp_lines[1] = withCheck("DMIN:20;");
  ScipParameters p;
  ASSERT_TRUE(channel.loadParameters(p));
  EXPECT_EQ(p.model, "URG");
  EXPECT_EQ(p.dmin, 20);
}

TEST_F(ChannelTest, BadParameterRepliesAreRefused)
{
  struct Case { const char* name; std::function<void(std::vector<std::string>&)> change; std::string text; };
  const Case cases[] = {
      {"seven lines", [](std::vector<std::string>& l) { l.pop_back(); }, "Invalid PP response."},
      {"nine lines", [](std::vector<std::string>& l) { l.push_back("SCAN:600;" + std::string(1, checkChar("SCAN:600"))); },
       "Invalid PP response."},
      {"line of four characters", [](std::vector<std::string>& l) { l[3] = withCheck("AR:"); }, "Invalid PP response."},
      {"line of one character", [](std::vector<std::string>& l) { l[7] = "0"; }, "Invalid PP response."},
      {"wrong check", [](std::vector<std::string>& l) { l[2] = "DMAX:60000;K"; }, "PP checksum error."},
  };
  for (const Case& c : cases) {
    FakeSensor sensor;
    c.change(sensor.profile.pp_lines);
    link.responder = std::ref(sensor);
    ScipParameters p;
    EXPECT_FALSE(channel.loadParameters(p)) << c.name;
    EXPECT_EQ(channel.what(), c.text) << c.name;
  }
  link.responder = nullptr;
  ScipParameters p;
  EXPECT_FALSE(channel.loadParameters(p));
  EXPECT_STREQ(channel.what(), "PP fail.");
}

TEST_F(ChannelTest, ShortModelLinesKeepWhatFollowsTheLabel)
{
  FakeSensor sensor;
  link.responder = std::ref(sensor);
  sensor.profile.pp_lines[0] = withCheck("MODL:X");  // seven characters, no ";"
  ScipParameters p;
  ASSERT_TRUE(channel.loadParameters(p));
  EXPECT_EQ(p.model, "X" + std::string(1, checkChar("MODL:X")));
  sensor.profile.pp_lines[0] = withCheck("MODL");  // five characters: nothing after the label
  ASSERT_TRUE(channel.loadParameters(p));
  EXPECT_EQ(p.model, "");
}

// --- connect sequence ---

TEST_F(ChannelTest, RatesAreProbedWithTheWantedOneFirst)
{
  struct Case { long32 wanted; std::vector<long32> order; };
  const Case cases[] = {
      {115200, {115200, 19200, 38400}},
      {19200, {19200, 115200, 38400}},
      {38400, {38400, 19200, 115200}},
      {9600, {115200, 19200, 38400}},
  };
  for (const Case& c : cases) {
    link = ScriptedConnection();
    EXPECT_FALSE(channel.connect("/dev/ttyACM0", c.wanted)) << c.wanted;
    EXPECT_EQ(link.rates, c.order) << c.wanted;
    EXPECT_STREQ(channel.what(), "baudrate is not detected.");
    EXPECT_EQ(link.sent, std::vector<std::string>(3, "QT\n"));
    EXPECT_EQ(link.clears, 3);
    EXPECT_EQ(link.waited_msec, 3000) << "one echo time-out per rate";
  }
}

TEST_F(ChannelTest, AnUnusualRateIsSwitchedWithSs115200)
{
  FakeSensor sensor;
  link.responder = std::ref(sensor);
  ASSERT_TRUE(channel.connect("/dev/ttyACM0", 9600));
  EXPECT_EQ(link.device, "/dev/ttyACM0");
  EXPECT_EQ(link.sent, (std::vector<std::string>{"QT\n", "SS115200\n"}));
  EXPECT_EQ(link.rates, (std::vector<long32>{115200, 9600}));
  EXPECT_EQ(link.baudrate(), 9600);
}

TEST_F(ChannelTest, TheSensorIsFoundAtItsOwnRateAndSwitched)
{
  FakeSensor sensor;
  sensor.profile.ss_status = "00";
  link.responder = [&sensor](const std::string& sent, long32 rate) {
    return rate == 19200 ? sensor(sent, rate) : std::string();
  };
  ASSERT_TRUE(channel.connect("dev", 57600));
  EXPECT_EQ(link.sent, (std::vector<std::string>{"QT\n", "QT\n", "SS057600\n"}));
  EXPECT_EQ(link.rates, (std::vector<long32>{115200, 19200, 57600}));
}

TEST_F(ChannelTest, NoSsWhenTheSensorAlreadyRunsAtTheWantedRate)
{
  FakeSensor sensor;
  link.responder = std::ref(sensor);
  ASSERT_TRUE(channel.connect("dev", 115200));
  EXPECT_EQ(link.sent, std::vector<std::string>{"QT\n"});
  // The QT of the connect told the laser is off.
  channel.laserOff();
  EXPECT_EQ(link.sent.size(), 1u);
}

TEST_F(ChannelTest, APortNumberTakesTheSsRoadAndEndsAsTheNominalRate)
{
  FakeSensor sensor;  // UTM-30LX: SS answered with 04
  link.responder = std::ref(sensor);
  ASSERT_TRUE(channel.connect("localhost", 9608));
  EXPECT_EQ(link.sent.back(), "SS115200\n");
  EXPECT_EQ(link.baudrate(), 9608);
}

TEST_F(ChannelTest, ConnectRecoversFromTheSensorsOtherStates)
{
  struct Case {
    const char* name;
    std::string first_answer;       // to the first QT
    std::string second_answer;      // to the command that follows it
    bool ok;
    std::vector<std::string> sent;
    std::string text;
  };
  const Case cases[] = {
      {"time-adjust mode", reply("QT", "0E"), reply("TM2", "00"), true, {"QT\n", "TM2\n"}, ""},
      {"time-adjust mode that stays", reply("QT", "0E"), "", false, {"QT\n", "TM2\n", "QT\n", "QT\n"},
       "baudrate is not detected."},
      {"SCIP 1.1", "QT\nE\n\n", reply("SCIP2.0", "00"), true, {"QT\n", "SCIP2.0\n"}, ""},
      {"SCIP 1.1 only", "QT\nE\n\n", "", false, {"QT\n", "SCIP2.0\n"},
       "SCIP1.1 protocol is not supported. Please update URG firmware."},
      {"left-over scans", "MD0000108001000\n99b\nxxxx\n", "", true, {"QT\n"}, ""},
      {"refused", reply("QT", "01"), "", false, {"QT\n", "QT\n", "QT\n"}, "baudrate is not detected."},
  };
  for (const Case& c : cases) {
    link = ScriptedConnection();
    channel.setConnection(&link);
    link.replies = {c.first_answer, c.second_answer};
    EXPECT_EQ(channel.connect("dev", 115200), c.ok) << c.name;
    EXPECT_EQ(link.sent, c.sent) << c.name;
    if (!c.ok) {
      EXPECT_EQ(channel.what(), c.text) << c.name;
    }
    EXPECT_TRUE(link.input.empty()) << c.name;
  }
}

TEST_F(ChannelTest, LinkFailuresAreReportedWithTheLinksText)
{
  link.connect_ok = false;
  link.error = "cannot open.";
  EXPECT_FALSE(channel.connect("dev", 115200));
  EXPECT_STREQ(channel.what(), "cannot open.");
  EXPECT_TRUE(link.sent.empty());

  link.connect_ok = true;
  link.baudrate_ok = false;
  link.error = "bad rate.";
  EXPECT_FALSE(channel.connect("dev", 115200));
  EXPECT_STREQ(channel.what(), "bad rate.");
  EXPECT_TRUE(link.sent.empty());

  ScipChannel unlinked;
  EXPECT_FALSE(unlinked.connect("dev", 115200));
  EXPECT_STREQ(unlinked.what(), "no connection.");
}

TEST_F(ChannelTest, ARefusedSsFailsTheConnect)
{
  link.replies = {reply("QT", "00"), reply("SS057600", "0A")};
  EXPECT_FALSE(channel.connect("dev", 57600));
  EXPECT_STREQ(channel.what(), "Baudrate change fail.");
  EXPECT_EQ(link.rates, std::vector<long32>{115200}) << "the link keeps the rate the sensor runs at";
}

// --- sensor clock ---

TEST_F(ChannelTest, EstimatesTheSensorClock)
{
  link.replies = {reply("TM0", "00"), reply("TM1", "00", {encode(1234, 4)}), reply("TM2", "00")};
  const long32 t = channel.estimateSensorTime();
  EXPECT_GE(t, 1234);
  EXPECT_LT(t, 1234 + 50);
  EXPECT_EQ(link.sent, (std::vector<std::string>{"TM0\n", "TM1\n", "TM2\n"}));
}

TEST_F(ChannelTest, ClockEstimateFailures)
{
  struct Case { const char* name; std::vector<std::string> replies; std::vector<std::string> sent; };
  const Case cases[] = {
      {"TM0 refused", {""}, {"TM0\n"}},
      {"TM1 refused", {reply("TM0", "00"), reply("TM1", "01"), reply("TM2", "00")}, {"TM0\n", "TM1\n", "TM2\n"}},
      {"TM1 without data", {reply("TM0", "00"), reply("TM1", "00"), reply("TM2", "00")}, {"TM0\n", "TM1\n", "TM2\n"}},
      {"TM1 data too short", {reply("TM0", "00"), reply("TM1", "00", {"0"}), reply("TM2", "00")},
       {"TM0\n", "TM1\n", "TM2\n"}},
      {"TM2 refused", {reply("TM0", "00"), reply("TM1", "00", {encode(5, 4)}), ""}, {"TM0\n", "TM1\n", "TM2\n"}},
  };
  for (const Case& c : cases) {
    link = ScriptedConnection();
    channel.setConnection(&link);
    link.replies.assign(c.replies.begin(), c.replies.end());
    EXPECT_EQ(channel.estimateSensorTime(), -1) << c.name;
    EXPECT_EQ(link.sent, c.sent) << c.name;
  }
}

// --- scan replies ---

TEST_F(ChannelTest, TheWorkedGdExchange)
{
  ASSERT_EQ(channel.sendRaw("GD0044004601\n", 13), 13);
  EXPECT_EQ(link.allSent(), fromHex(WorkedRequest));
  link.input = fromHex(WorkedReply);

  std::vector<long32> values{7, 7};
  long32 timestamp = -1;
  ASSERT_TRUE(channel.readScanReply(values, &timestamp));
  EXPECT_EQ(timestamp, 1234);
  ASSERT_EQ(values.size(), 47u);
  EXPECT_EQ(std::vector<long32>(values.begin(), values.begin() + 44), std::vector<long32>(44, 0));
  EXPECT_EQ(values[44], 1000);
  EXPECT_EQ(values[45], 1500);
  EXPECT_EQ(values[46], 2010);
  EXPECT_TRUE(link.input.empty());
  EXPECT_EQ(link.waited_msec, 0);

  // The same data for steps 0 to 2.
  std::string shifted = fromHex(WorkedReply);
  shifted.replace(0, 12, "GD0000000201");
  link.input = shifted;
  ASSERT_TRUE(channel.readScanReply(values, nullptr));
  EXPECT_EQ(values, (std::vector<long32>{1000, 1500, 2010}));
}

TEST_F(ChannelTest, ClustersRepeatEachValueAndStopAtTheLastStep)
{
  struct Case { const char* echo; std::vector<long32> expected; };
  const std::vector<long32> zeros(10, 0);
  auto with = [&](std::vector<long32> tail) {
    std::vector<long32> v = zeros;
    v.insert(v.end(), tail.begin(), tail.end());
    return v;
  };
  const Case cases[] = {
      {"GD0010001302", with({111, 111, 222, 222})},
      {"GD0010001303", with({111, 111, 111, 222})},
      {"GD0010001300", with({111, 222, 333, 444})},
  };
  for (const Case& c : cases) {
    const std::string echo = c.echo;
    const std::vector<std::uint32_t> sent =
        echo.substr(10) == "00" ? std::vector<std::uint32_t>{111, 222, 333, 444} : std::vector<std::uint32_t>{111, 222};
    link.input = scanReply(echo, 0, sent);
    std::vector<long32> values;
    EXPECT_TRUE(channel.readScanReply(values, nullptr)) << c.echo;
    EXPECT_EQ(values, c.expected) << c.echo;
  }
}

TEST_F(ChannelTest, AFullScanSplitsValuesAcrossLines)
{
  // 1081 steps: 3243 characters, 50 lines of 64 and one of 43; values cut at line ends.
  std::vector<std::uint32_t> sent;
  std::vector<long32> expected;
  for (int i = 0; i <= 1080; ++i) {
    sent.push_back(static_cast<std::uint32_t>((i * 2654435761u) % 262144u));
    expected.push_back(static_cast<long32>(sent.back()));
  }
  link.input = scanReply("GD0000108001", 16777215, sent);
  std::vector<long32> values;
  long32 timestamp = 0;
  ASSERT_TRUE(channel.readScanReply(values, &timestamp));
  EXPECT_EQ(values, expected);
  EXPECT_EQ(timestamp, 16777215);

  // Two-character values (GS) and distance-and-intensity pairs (ME) are split the same way.
  std::vector<std::uint32_t> small;
  std::vector<long32> small_expected(5, 0);
  for (int i = 5; i <= 100; ++i) {
    small.push_back(static_cast<std::uint32_t>(i * 37 % 4096));
    small_expected.push_back(static_cast<long32>(small.back()));
  }
  link.input = scanReply("GS0005010001", 1, small, 2);
  ASSERT_TRUE(channel.readScanReply(values, nullptr));
  EXPECT_EQ(values, small_expected);

  std::vector<std::uint32_t> pairs;
  std::vector<long32> pairs_expected(6, 0);
  for (int i = 3; i <= 40; ++i) {
    pairs.push_back(static_cast<std::uint32_t>(1000 + i));
    pairs.push_back(static_cast<std::uint32_t>(i));
    pairs_expected.push_back(1000 + i);
    pairs_expected.push_back(i);
  }
  link.input = scanReply("ME0003004001000", 1, pairs, 3, "99");
  ASSERT_TRUE(channel.readScanReply(values, nullptr));
  EXPECT_EQ(values, pairs_expected);
}

TEST_F(ChannelTest, BadScanRepliesFailWithinTheirTimeOuts)
{
  const std::string good = scanReply("GD0000000201", 77, {1, 2, 3});
  std::string bad_check = good;
  bad_check[bad_check.size() - 3] ^= 1;  // the data line's check character
  std::string bad_status = good;
  bad_status[15] = 'Q';
  const std::string long_line = "GD0000000201\n00P\n" + withCheck("0000") + "\n" + withCheck(std::string(90, '0')) + "\n\n";
  std::string garbage;
  for (int i = 0; i < 600; ++i) {
    garbage += static_cast<char>((i * 97 + 13) & 0xff);
  }

  struct Case { const char* name; std::string input; long waited; };
  const Case cases[] = {
      {"silence", "", 1000},
      {"wrong data check", bad_check, 0},
      {"wrong status check", bad_status, 0},
      {"line over 81 characters", long_line, 0},
      {"binary garbage", garbage, 0},
      {"cut off mid-line", good.substr(0, good.size() - 6), 100},
      {"cut off after the status", good.substr(0, 17), 100},
      {"no data lines", "GD0000000201\n00P\n" + withCheck("0000") + "\n\n", 0},
      {"too few values", scanReply("GD0000000201", 0, {1, 2}), 0},
      {"status line of two", "GD0000000201\n" + withCheck("0") + "\n" + withCheck("0000") + "\n0019\n\n", 0},
      {"time stamp of three", "GD0000000201\n00P\n" + withCheck("000") + "\n" + withCheck("001002003") + "\n\n", 0},
      {"digits that are none", scanReply("GD00A0000201", 0, {1, 2, 3}), 0},
      {"unknown echo", scanReply("XX0000000201", 0, {1, 2, 3}), 0},
      {"echo only", "GD0000000201\n", 100},
  };
  for (const Case& c : cases) {
    link = ScriptedConnection();
    channel.setConnection(&link);
    link.input = c.input;
    std::vector<long32> values;
    EXPECT_FALSE(channel.readScanReply(values, nullptr)) << c.name;
    EXPECT_STREQ(channel.what(), "capture fail.") << c.name;
    EXPECT_LE(values.size(), 3u) << c.name;
    EXPECT_LE(link.waited_msec, c.waited) << c.name;
  }
}

TEST_F(ChannelTest, AWrongDataCheckIsLoggedTwice)
{
  std::string bad = scanReply("GD0000000201", 77, {1, 2, 3});
  bad[bad.size() - 3] ^= 1;
  link.input = bad;
  std::vector<long32> values;
  EXPECT_FALSE(channel.readScanReply(values, nullptr));
  const std::string log = readFile("error_log.txt");
  EXPECT_NE(log.find("checksum error!\n001002003, 9\n"), std::string::npos) << log;
  EXPECT_NE(log.find("checksum error: 001002003"), std::string::npos) << log;
}

TEST_F(ChannelTest, AScanThatLostItsEndIsPassedOverForTheNextOne)
{
  std::string broken = scanReply("GD0000000201", 77, {1, 2, 3});
  broken[broken.size() - 3] ^= 1;
  broken.pop_back();  // its empty line lost too
  link.input = broken + scanReply("GD0000000201", 78, {4, 5, 6});
  std::vector<long32> values;
  long32 timestamp = 0;
  ASSERT_TRUE(channel.readScanReply(values, &timestamp));
  EXPECT_EQ(values, (std::vector<long32>{4, 5, 6}));
  EXPECT_EQ(timestamp, 78);
}

TEST_F(ChannelTest, AnElevenCharacterEchoEndsTheReadAtOnce)
{
  link.input = scanReply("GD000000021", 0, {1, 2, 3}) + scanReply("GD0000000201", 5, {4, 5, 6});
  std::vector<long32> values;
  EXPECT_FALSE(channel.readScanReply(values, nullptr));
  EXPECT_STREQ(channel.what(), "capture fail.");
  EXPECT_EQ(link.input.compare(0, 4, "00P\n"), 0) << "the rest of the reply stays";

  // The next read passes over those lines and fails at their empty line, leaving the next reply.
  EXPECT_FALSE(channel.readScanReply(values, nullptr));
  EXPECT_EQ(link.input.compare(0, 13, "GD0000000201\n"), 0);
  EXPECT_TRUE(channel.readScanReply(values, nullptr));
  EXPECT_EQ(values, (std::vector<long32>{4, 5, 6}));
}

// Replies come in order, one per request, but the echoes of equal requests are alike. Each read
// takes the reply to the oldest request not read yet; once a read has gone wrong, the channel is
// out of step and sends QT before its next request, reading past everything up to the QT reply.
TEST_F(ChannelTest, AfterAFailedReadAQtMarksWhereTheLateRepliesEnd)
{
  const std::string gd = "GD0000000201\n";
  auto scan = [](std::uint32_t n) { return scanReply("GD0000000201", n, {n, n, n}); };
  FakeSensor sensor;  // answers QT and BM; GD from its queue, nothing when it is empty
  link.responder = std::ref(sensor);
  std::vector<long32> values;
  long32 timestamp = 0;

  ASSERT_EQ(channel.sendRaw(gd.c_str(), gd.size()), 13);
  EXPECT_FALSE(channel.readScanReply(values, &timestamp));
  EXPECT_EQ(link.waited_msec, 1000);
  EXPECT_FALSE(channel.inStep());
  // Out of step a read without a request fails at once: anything that came would be stale.
  link.input = scan(1);
  EXPECT_FALSE(channel.readScanReply(values, &timestamp));
  EXPECT_STREQ(channel.what(), "capture fail.");
  EXPECT_EQ(link.waited_msec, 1000);

  // The next request: QT first; the late reply and the QT reply are read past.
  sensor.scans.push_back(scan(2));
  ASSERT_EQ(channel.sendRaw(gd.c_str(), gd.size()), 13);
  EXPECT_TRUE(channel.inStep());
  EXPECT_EQ(link.sent, (std::vector<std::string>{gd, "QT\n", gd}));
  ASSERT_TRUE(channel.readScanReply(values, &timestamp)) << channel.what();
  EXPECT_EQ(values, (std::vector<long32>{2, 2, 2}));
  EXPECT_EQ(timestamp, 2);
  EXPECT_TRUE(link.input.empty());
  EXPECT_EQ(link.waited_msec, 1000);
}

// A fence that goes unanswered is awaited itself: the next one is a request that no other in
// flight can echo, a GD of one step with its own cluster count. When the sensor catches up, each
// late reply is read as the one to its own request, in order.
TEST_F(ChannelTest, AFenceInFlightIsFollowedByOneThatNothingElseEchoes)
{
  const std::string gd = "GD0000000201\n";
  std::vector<long32> values;
  channel.sendRaw(gd.c_str(), gd.size());
  EXPECT_FALSE(channel.readScanReply(values, nullptr));
  EXPECT_EQ(channel.sendRaw(gd.c_str(), gd.size()), -1) << "not sent: the stream is not in step";
  EXPECT_FALSE(channel.resynchronise());
  EXPECT_EQ(link.sent, (std::vector<std::string>{gd, "QT\n", "GD0000000001\n"}));
  EXPECT_EQ(link.waited_msec, 3000);

  link.input = scanReply("GD0000000201", 1, {1, 1, 1}) + reply("QT", "00") +
               scanReply("GD0000000001", 2, {2, 2});
  link.replies = {scanReply("GD0000000002", 3, {3, 3})};
  ASSERT_TRUE(channel.resynchronise());
  EXPECT_EQ(link.sent.back(), "GD0000000002\n");
  EXPECT_TRUE(link.input.empty());
  EXPECT_TRUE(channel.inStep());

  // In step, a QT echo where no QT is awaited is a mismatch, as the protocol has it.
  link.input = reply("QT", "00");
  int status;
  EXPECT_FALSE(channel.exchangeCommand(status, "PP\n", AcceptOk, nullptr));
  EXPECT_EQ(status, -2);
  EXPECT_FALSE(channel.inStep());
}

// Out of step, a command is sent only once a fence has marked where the earlier replies end; a
// QT exchange with no other QT in flight is that fence itself.
TEST_F(ChannelTest, OutOfStepCommandsWaitForTheStreamToBeInStep)
{
  const std::string gd = "GD0000000201\n";
  std::vector<long32> values;
  int status;
  channel.sendRaw(gd.c_str(), gd.size());
  EXPECT_FALSE(channel.readScanReply(values, nullptr));

  link.input = scanReply("GD0000000201", 1, {1, 1, 1});
  link.replies = {reply("QT", "00"), reply("TM0", "00")};
  EXPECT_TRUE(channel.exchangeCommand(status, "TM0\n", AcceptOk, nullptr));
  EXPECT_EQ(link.sent, (std::vector<std::string>{gd, "QT\n", "TM0\n"}));

  channel.sendRaw(gd.c_str(), gd.size());
  EXPECT_FALSE(channel.readScanReply(values, nullptr));
  link.input = scanReply("GD0000000201", 2, {2, 2, 2}) + "left over\n" + reply("QT", "00");
  const size_t before = link.sent.size();
  EXPECT_TRUE(channel.exchangeCommand(status, "QT\n", AcceptOk, nullptr));
  EXPECT_EQ(link.sent.size(), before + 1) << "one QT";
  EXPECT_TRUE(link.input.empty());
  EXPECT_TRUE(channel.inStep());

  // A sensor that never answers: the command is not sent, and the time spent is one echo wait.
  channel.sendRaw(gd.c_str(), gd.size());
  EXPECT_FALSE(channel.readScanReply(values, nullptr));
  const long waited = link.waited_msec;
  EXPECT_FALSE(channel.exchangeCommand(status, "TM0\n", AcceptOk, nullptr));
  EXPECT_STREQ(channel.what(), "TM0 not sent: no reply to QT.");
  EXPECT_EQ(link.sent.back(), "QT\n");
  EXPECT_EQ(link.waited_msec, waited + 1000);
}

// A fence answered 0E found the sensor in its time-adjust mode, left by a TM0 whose reply went
// missing, where it refuses everything but TM1 and TM2: TM2 goes out before anything else, as in
// the connect, and the laser is then off. Without that the sensor would refuse every later cycle.
TEST_F(ChannelTest, AFenceAnsweredFromTheTimeAdjustModeLeavesItFirst)
{
  const std::string gd = "GD0000000201\n";
  struct Case
  {
    const char* name;
    std::vector<std::string> replies;  // one per send after the TM0, whose reply is lost
    std::function<bool(ScipChannel&)> run;
    bool ok;
    std::vector<std::string> sent;     // after the TM0
  };
  const Case cases[] = {
      {"before a command", {reply("QT", "0E"), reply("TM2", "00"), reply("BM", "00")},
       [](ScipChannel& c) {
         int status;
         return c.exchangeCommand(status, "BM\n", AcceptOk, nullptr);
       },
       true, {"QT\n", "TM2\n", "BM\n"}},
      {"before a scan request", {reply("QT", "0E"), reply("TM2", "00"), ""},
       [gd](ScipChannel& c) { return c.sendRaw(gd.c_str(), gd.size()) == 13; }, true, {"QT\n", "TM2\n", gd}},
      // Out of step a QT exchange is the fence itself.
      {"a QT exchange", {reply("QT", "0E"), reply("TM2", "00")},
       [](ScipChannel& c) {
         c.laserOff();
         c.laserOff();  // the laser is known to be off now
         return c.inStep();
       },
       true, {"QT\n", "TM2\n"}},
      // While a QT is in flight the fence is a GD, answered 0E as well.
      {"a GD fence", {"", reply("GD0000000001", "0E"), reply("TM2", "00")},
       [](ScipChannel& c) {
         c.laserOff();
         return c.resynchronise();
       },
       true, {"QT\n", "GD0000000001\n", "TM2\n"}},
      {"a TM2 refused with a whole reply", {reply("QT", "0E"), reply("TM2", "01")},
       [](ScipChannel& c) { return c.resynchronise(); }, true, {"QT\n", "TM2\n"}},
      {"a TM2 without reply", {reply("QT", "0E"), ""},
       [](ScipChannel& c) {
         int status;
         return c.exchangeCommand(status, "BM\n", AcceptOk, nullptr);
       },
       false, {"QT\n", "TM2\n"}},
  };
  for (const Case& c : cases) {
    ScriptedConnection fresh_link;
    ScipChannel fresh;
    fresh.setConnection(&fresh_link);
    int status;
    ASSERT_FALSE(fresh.exchangeCommand(status, "TM0\n", AcceptOk, nullptr)) << c.name;
    fresh_link.replies.assign(c.replies.begin(), c.replies.end());
    EXPECT_EQ(c.run(fresh), c.ok) << c.name;
    EXPECT_EQ(std::vector<std::string>(fresh_link.sent.begin() + 1, fresh_link.sent.end()), c.sent) << c.name;
    EXPECT_EQ(fresh.inStep(), c.ok) << c.name;
  }
}

// When the stream cannot be brought back in step, the command is not sent, and its text says so
// and why; a scan request is not sent either.
TEST_F(ChannelTest, ACommandThatCannotBeSentSaysWhy)
{
  struct Case { const char* name; std::vector<std::string> replies; int send_limit; std::string text; long waited; };
  const Case cases[] = {
      {"a fence without reply", {""}, -1, "BM not sent: no reply to QT.", 1000},
      {"a fence reply without its end", {"QT\n00P\n"}, -1, "BM not sent: reply to QT cut short.", 100},
      {"a fence cut short", {""}, 2, "BM not sent: QT not sent whole.", 0},
      {"a time-adjust mode not left", {reply("QT", "0E"), ""}, -1, "BM not sent: time-adjust mode not left.", 1000},
  };
  const std::string gd = "GD0000000201\n";
  for (const Case& c : cases) {
    ScriptedConnection fresh_link;
    ScipChannel fresh;
    fresh.setConnection(&fresh_link);
    fresh.sendRaw(gd.c_str(), gd.size());
    std::vector<long32> values;
    ASSERT_FALSE(fresh.readScanReply(values, nullptr)) << c.name;
    fresh_link.replies.assign(c.replies.begin(), c.replies.end());
    fresh_link.send_limit = c.send_limit;
    const long waited = fresh_link.waited_msec;
    int status;
    EXPECT_FALSE(fresh.exchangeCommand(status, "BM\n", AcceptOk, nullptr)) << c.name;
    EXPECT_EQ(status, -1) << c.name;
    EXPECT_EQ(fresh.what(), c.text) << c.name;
    EXPECT_EQ(fresh_link.waited_msec - waited, c.waited) << c.name;
    for (const std::string& sent : fresh_link.sent) {
      EXPECT_NE(sent, "BM\n") << c.name;
    }
  }
}

// A sensor that stays silent gets a fence per try. No fence ever shares its echo with a request
// still in flight: when the sensor answers again, though never the requests it let go, the
// first fence's reply brings the stream back in step.
TEST_F(ChannelTest, NoFenceSharesItsEchoWithARequestInFlight)
{
  const std::string gd = "GD0000000201\n";
  std::vector<long32> values;
  channel.sendRaw(gd.c_str(), gd.size());
  EXPECT_FALSE(channel.readScanReply(values, nullptr));
  for (int i = 0; i < 300; ++i) {
    ASSERT_FALSE(channel.resynchronise()) << i;
  }
  link.responder = [](const std::string& sent, long32) { return reply(sent.substr(0, sent.size() - 1), "00"); };
  EXPECT_TRUE(channel.resynchronise());
  EXPECT_TRUE(link.input.empty());
}

// What leaves the channel out of step: a request whose echo never came, whether the read or
// exchange that awaited it timed out or met a line no request awaits; a reply left before its
// end, whose rest may still come; and a request cut short. A reply that came whole, accepted or
// not, does not.
TEST_F(ChannelTest, WhatPutsTheChannelOutOfStep)
{
  const std::string gd = "GD0000000201\n";
  const std::string good = scanReply("GD0000000201", 7, {1, 2, 3});
  std::string bad_check = good;
  bad_check[bad_check.size() - 3] ^= 1;
  struct Case { const char* name; std::function<void(ScipChannel&, ScriptedConnection&)> run; bool in_step; };
  auto read = [gd](std::string input) {
    return [gd, input](ScipChannel& c, ScriptedConnection& l) {
      c.sendRaw(gd.c_str(), gd.size());
      l.input = input;
      std::vector<long32> values;
      c.readScanReply(values, nullptr);
    };
  };
  auto command = [](std::string answer) {
    return [answer](ScipChannel& c, ScriptedConnection& l) {
      l.replies.push_back(answer);
      int status;
      c.exchangeCommand(status, "BM\n", AcceptOk, nullptr);
    };
  };
  const Case cases[] = {
      {"a good scan", read(good), true},
      {"a scan without its empty line", read(good.substr(0, good.size() - 1)), false},
      {"a scan without its last data line", read(good.substr(0, good.size() - 12)), false},
      {"a wrong data check", read(bad_check), false},
      {"another request's echo", read(scanReply("GD0000000301", 7, {1, 2, 3, 4})), false},
      {"an empty line for an echo", read("\n" + good), false},
      {"silence", read(""), false},
      {"an accepted command", command(reply("BM", "00")), true},
      {"a refused command", command(reply("BM", "01")), true},
      {"a command reply without its empty line", command("BM\n00P\n"), false},
      {"a mismatched echo", command(reply("XY", "00")), false},
      {"a command without reply", command(""), false},
      {"a request cut short",
       [gd](ScipChannel& c, ScriptedConnection& l) {
         l.send_limit = 5;
         c.sendRaw(gd.c_str(), gd.size());
       },
       false},
  };
  for (const Case& c : cases) {
    ScriptedConnection fresh_link;
    ScipChannel fresh;
    fresh.setConnection(&fresh_link);
    c.run(fresh, fresh_link);
    EXPECT_EQ(fresh.inStep(), c.in_step) << c.name;
  }
}

// Two requests, then two reads: each read takes one reply, the first request's first.
TEST_F(ChannelTest, EachReadTakesTheReplyOfTheOldestRequest)
{
  const std::string gd = "GD0000000201\n";
  channel.sendRaw(gd.c_str(), gd.size());
  channel.sendRaw(gd.c_str(), gd.size());
  link.input = scanReply("GD0000000201", 1, {1, 1, 1}) + scanReply("GD0000000201", 2, {2, 2, 2});
  std::vector<long32> values;
  long32 timestamp = 0;
  ASSERT_TRUE(channel.readScanReply(values, &timestamp));
  EXPECT_EQ(timestamp, 1);
  ASSERT_TRUE(channel.readScanReply(values, &timestamp));
  EXPECT_EQ(timestamp, 2);
  EXPECT_EQ(values, (std::vector<long32>{2, 2, 2}));
  EXPECT_EQ(link.waited_msec, 0);

  // A command between the requests and their reads is answered after them: their replies are
  // read first and kept for the reads.
  channel.sendRaw(gd.c_str(), gd.size());
  channel.sendRaw(gd.c_str(), gd.size());
  link.input = scanReply("GD0000000201", 3, {3, 3, 3}) + scanReply("GD0000000201", 4, {4, 4, 4}) + reply("BM", "00");
  int status;
  ASSERT_TRUE(channel.exchangeCommand(status, "BM\n", AcceptOk, nullptr));
  EXPECT_TRUE(link.input.empty());
  ASSERT_TRUE(channel.readScanReply(values, &timestamp));
  EXPECT_EQ(values, (std::vector<long32>{3, 3, 3}));
  EXPECT_EQ(timestamp, 3);
  ASSERT_TRUE(channel.readScanReply(values, &timestamp));
  EXPECT_EQ(values, (std::vector<long32>{4, 4, 4}));
  EXPECT_EQ(link.waited_msec, 0);

  // One of them short of values: its read fails with what came, the other's succeeds.
  channel.sendRaw(gd.c_str(), gd.size());
  channel.sendRaw(gd.c_str(), gd.size());
  link.input = scanReply("GD0000000201", 5, {5, 5}) + scanReply("GD0000000201", 6, {6, 6, 6}) + reply("BM", "00");
  EXPECT_TRUE(channel.exchangeCommand(status, "BM\n", AcceptOk, nullptr));
  EXPECT_FALSE(channel.readScanReply(values, &timestamp));
  EXPECT_EQ(values, (std::vector<long32>{5, 5}));
  ASSERT_TRUE(channel.readScanReply(values, &timestamp));
  EXPECT_EQ(values, (std::vector<long32>{6, 6, 6}));
  EXPECT_FALSE(channel.inStep()) << "the short reply may have lost a line end: its rest may follow";

  // A connect starts afresh: requests made before it have no reads.
  link.input.clear();
  channel.sendRaw(gd.c_str(), gd.size());
  FakeSensor sensor;
  link.responder = std::ref(sensor);
  ASSERT_TRUE(channel.connect("dev", 115200));
  link.input = scanReply("GD0000000201", 5, {5, 5, 5});
  ASSERT_TRUE(channel.readScanReply(values, &timestamp)) << "read as a reply nobody asked for";
  EXPECT_EQ(timestamp, 5);
}

// A sensor that sends data lines without end: every read, exchange and fence gives up after a
// bounded number of lines, and the time they took is bounded with it.
TEST_F(ChannelTest, LinesWithoutEndNeverHoldARead)
{
  const std::string gd = "GD0000000201\n";
  const std::string line = withCheck(std::string(64, '0')) + "\n";
  std::string endless;
  for (int i = 0; i < 5000; ++i) {
    endless += line;
  }
  std::vector<long32> values;
  channel.sendRaw(gd.c_str(), gd.size());
  link.input = "GD0000000201\n00P\n" + withCheck("0000") + "\n" + endless;
  channel.readScanReply(values, nullptr);
  EXPECT_LE(values.size(), 3u);
  const size_t after_read = link.input.size();
  EXPECT_GT(after_read, 0u);
  EXPECT_GE(endless.size() - after_read, 900 * line.size()) << "a reply of the longest kind fits";

  // That reply never ended: the next command waits for a fence, which reads past its share of
  // the lines and gives up, and so does the next one.
  int status;
  EXPECT_FALSE(channel.exchangeCommand(status, "BM\n", AcceptOk, nullptr));
  EXPECT_STREQ(channel.what(), "BM not sent: no reply to QT.");
  EXPECT_EQ(link.sent.back(), "QT\n");
  const size_t after_command = link.input.size();
  EXPECT_LE(after_read - after_command, 1024 * line.size());
  EXPECT_FALSE(channel.resynchronise());
  EXPECT_LE(after_command - link.input.size(), 1024 * line.size());
  EXPECT_GT(link.input.size(), 0u);

  ScriptedConnection other;
  ScipChannel fresh;
  fresh.setConnection(&other);
  other.replies.push_back("PP\n00P\n" + endless);
  std::vector<std::string> lines;
  fresh.exchangeCommand(status, "PP\n", AcceptOk, &lines);
  EXPECT_LE(lines.size(), 1024u);
  EXPECT_GT(other.input.size(), 0u);
}

TEST_F(ChannelTest, ARunawayReplyDoesNotGrowTheScan)
{
  // Far more data than steps 0 to 2 need: the extra values are dropped as they come.
  std::vector<std::uint32_t> many(5000, 9);
  link.input = scanReply("GD0000000299", 0, many);
  std::vector<long32> values;
  ASSERT_TRUE(channel.readScanReply(values, nullptr));
  EXPECT_EQ(values, std::vector<long32>(3, 9));
}

TEST_F(ChannelTest, MangledRepliesAlwaysEnd)
{
  // Valid replies with bytes flipped, dropped and line ends inserted: every read ends, fails or
  // succeeds with a scan no longer than its step range, and stays within its buffers.
  std::vector<std::uint32_t> sent(120, 1234);
  const std::string scan = scanReply("GD0000011901", 99, sent);
  const std::string pp = FakeSensor()("PP\n", 0);
  std::uint32_t seed = 12345;
  auto next = [&seed]() {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) & 0xffffff;
  };
  for (int round = 0; round < 300; ++round) {
    std::string input = round % 2 ? scan : pp;
    const int edits = 1 + static_cast<int>(next() % 8);
    for (int e = 0; e < edits; ++e) {
      const size_t at = next() % input.size();
      switch (next() % 4) {
      case 0: input[at] = static_cast<char>(next() & 0xff); break;
      case 1: input.erase(at, 1 + next() % 40); break;
      case 2: input.insert(at, 1, '\n'); break;
      default: input.insert(at, std::string(1 + next() % 100, static_cast<char>(next() & 0xff))); break;
      }
      if (input.empty()) {
        input = "\n";
      }
    }
    link = ScriptedConnection();
    channel.setConnection(&link);
    if (round % 2) {
      link.input = input;
      std::vector<long32> values;
      if (channel.readScanReply(values, nullptr)) {
        EXPECT_LE(values.size(), 10000u) << round;
      } else {
        EXPECT_STREQ(channel.what(), "capture fail.") << round;
      }
      EXPECT_LE(link.waited_msec, 1000 + 100) << round;
    } else {
      link.replies.push_back(input);
      ScipParameters p;
      channel.loadParameters(p);
      EXPECT_LE(link.waited_msec, 1000 + 100 + 100) << round;
    }
  }
}

namespace
{
  // A link whose sends report a result of their own, as a failing port does; negative below -1
  // reports the bytes given.
  struct ReportingLink : ScriptedConnection
  {
    int result = -2;
    int send(const char* data, size_t count) override
    {
      const int given = ScriptedConnection::send(data, count);
      return result < -1 ? given : result;
    }
  };
}

// A request of which no byte went out is not in flight: the stream stays in step and the next
// command goes out alone. A scan request not sent, for that or because it is no request line,
// fails its read at once in its turn, and the reads around it get their own scans.
TEST(ScipChannelSends, ARequestThatPutsNoByteOnTheWireIsNotInFlight)
{
  const std::string gd = "GD0000000201\n";
  for (int result : {-1, 0}) {
    ReportingLink link;
    ScipChannel channel;
    channel.setConnection(&link);
    EXPECT_EQ(channel.sendRaw(gd.c_str(), gd.size()), 13);
    link.result = result;
    EXPECT_EQ(channel.sendRaw(gd.c_str(), gd.size()), result);
    int status;
    EXPECT_FALSE(channel.exchangeCommand(status, "BM\n", AcceptOk, nullptr));
    EXPECT_EQ(status, -3);
    EXPECT_TRUE(channel.inStep()) << result;
    link.result = -2;
    EXPECT_EQ(channel.requestScan("GD00001000001\n", 14), -1) << "no request line";
    EXPECT_EQ(channel.sendRaw(gd.c_str(), gd.size()), 13);
    EXPECT_EQ(link.sent, (std::vector<std::string>{gd, gd, "BM\n", gd})) << result << ": no fence";

    link.input = scanReply("GD0000000201", 1, {1, 1, 1}) + scanReply("GD0000000201", 4, {4, 4, 4});
    std::vector<long32> values;
    long32 timestamp = -1;
    ASSERT_TRUE(channel.readScanReply(values, &timestamp)) << result;
    EXPECT_EQ(timestamp, 1);
    for (int i = 0; i < 2; ++i) {
      EXPECT_FALSE(channel.readScanReply(values, &timestamp)) << result;
      EXPECT_STREQ(channel.what(), "capture fail.");
    }
    EXPECT_EQ(link.waited_msec, 0) << "the reads of requests not sent fail at once";
    ASSERT_TRUE(channel.readScanReply(values, &timestamp)) << result;
    EXPECT_EQ(timestamp, 4);
    EXPECT_EQ(values, (std::vector<long32>{4, 4, 4}));
  }
}

// One fence, whether it goes out before a request or command or is a QT exchange out of step: it
// settles a reply left unfinished in either place, and a fence answered 0E is followed by one TM2,
// the clock estimate's own when that is what comes next.
TEST(ScipChannelFence, OneFenceSettlesWhatItSettlesInEitherPlace)
{
  const std::string gd = "GD0000000201\n";
  const std::string scan = scanReply("GD0000000201", 1, {1, 1, 1});
  struct Case
  {
    const char* name;
    std::function<void(ScipChannel&, ScriptedConnection&)> run;
    std::vector<std::string> sent;
  };
  const Case cases[] = {
      {"a cut reply, then a range change and a request",
       [&](ScipChannel& c, ScriptedConnection& l) {
         c.sendRaw(gd.c_str(), gd.size());
         l.input = scan.substr(0, scan.size() - 1);  // no empty line: unfinished
         std::vector<long32> values;
         c.readScanReply(values, nullptr);
         l.replies = {"\n" + reply("QT", "00"), ""};
         c.laserOff();
         c.sendRaw(gd.c_str(), gd.size());
       },
       {gd, "QT\n", gd}},
      {"a cut reply, then a request",
       [&](ScipChannel& c, ScriptedConnection& l) {
         c.sendRaw(gd.c_str(), gd.size());
         l.input = scan.substr(0, scan.size() - 1);
         std::vector<long32> values;
         c.readScanReply(values, nullptr);
         l.replies = {"\n" + reply("QT", "00"), ""};
         c.sendRaw(gd.c_str(), gd.size());
         c.laserOff();
       },
       {gd, "QT\n", gd}},
      {"the TM1 reply lost",
       [](ScipChannel& c, ScriptedConnection& l) {
         l.replies = {reply("TM0", "00"), "", reply("QT", "0E"), reply("TM2", "00")};
         EXPECT_EQ(c.estimateSensorTime(), -1);
         c.laserOff();  // the laser is known to be off
       },
       {"TM0\n", "TM1\n", "QT\n", "TM2\n"}},
      {"the TM0 reply lost, then a QT exchange",
       [](ScipChannel& c, ScriptedConnection& l) {
         l.replies = {"", reply("QT", "0E"), reply("TM2", "00"), reply("TM0", "00")};
         EXPECT_EQ(c.estimateSensorTime(), -1);
         c.laserOff();
         c.laserOff();
         int status;
         EXPECT_TRUE(c.exchangeCommand(status, "TM0\n", AcceptOk, nullptr));
       },
       {"TM0\n", "QT\n", "TM2\n", "TM0\n"}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    ScriptedConnection link;
    ScipChannel channel;
    channel.setConnection(&link);
    c.run(channel, link);
    EXPECT_EQ(link.sent, c.sent) << c.name;
    EXPECT_TRUE(channel.inStep()) << c.name;
  }
}

// A sensor silent for longer than the most requests kept in flight last: at the limit the oldest
// is forgotten and a fence still goes out each try, never with the text of one of the requests
// before it that are still in flight. When the sensor answers again, the late replies of the
// requests still in flight are read past, and the next fence brings the stream back in step.
TEST_F(ChannelTest, AtTheLimitTheOldestIsForgottenAndFencesGoOn)
{
  const size_t limit = tolm::RequestsInFlight::Limit;
  const std::string gd = "GD0000000201\n";
  std::vector<long32> values;
  channel.sendRaw(gd.c_str(), gd.size());
  EXPECT_FALSE(channel.readScanReply(values, nullptr));
  for (size_t i = 0; i < 2 * limit; ++i) {
    ASSERT_FALSE(channel.resynchronise()) << i;
  }
  ASSERT_EQ(link.sent.size(), 2 * limit + 1) << "a fence a try";
  EXPECT_EQ(link.waited_msec, static_cast<long>(2 * limit + 1) * 1000);
  std::map<std::string, size_t> last_sent;
  for (size_t i = 0; i < link.sent.size(); ++i) {
    const auto last = last_sent.find(link.sent[i]);
    if (last != last_sent.end()) {
      ASSERT_GE(i - last->second, limit) << link.sent[i] << " again at send " << i;
    }
    last_sent[link.sent[i]] = i;
  }
  int status;
  EXPECT_FALSE(channel.exchangeCommand(status, "BM\n", AcceptOk, nullptr));
  EXPECT_EQ(link.sent.size(), 2 * limit + 2) << "the fence, not the BM";

  // The sensor answers the requests of its last minutes late, then every request.
  for (size_t i = link.sent.size() - 120; i < link.sent.size(); ++i) {
    link.input += reply(link.sent[i].substr(0, link.sent[i].size() - 1), "00");
  }
  link.responder = [](const std::string& sent, long32) { return reply(sent.substr(0, sent.size() - 1), "00"); };
  EXPECT_TRUE(channel.resynchronise());
  EXPECT_TRUE(link.input.empty());
  EXPECT_EQ(link.sent.size(), 2 * limit + 3);
  EXPECT_TRUE(channel.exchangeCommand(status, "BM\n", AcceptOk, nullptr)) << channel.what();
  EXPECT_EQ(link.sent.back(), "BM\n");
}
