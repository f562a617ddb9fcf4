/*
 * Checks the drive driver against a scripted byte stream: the packets it sends and what it makes
 * of the replies. The fixture hands the driver the stream; a test then queues replies, calls the
 * driver and inspects the recorded packets, often against one that CommandPacket builds for the
 * same operation. Replies are consumed in the order queued, so each must be scripted before the
 * call that reads it. In the fixture, writes are acknowledged without a script, while an
 * unscripted read meets silence, which is how several failures are staged. Tests outside the
 * fixture cover a driver with no stream, one that opens its own, and the ownership of a given one.
 */
#include "drive/TuvakDrive.h"

#include <gtest/gtest.h>
#include <cmath>
#include <functional>
#include "ScriptedConnection.h"
#include "connection/SerialDevice.h"
#include "drive/CommandPacket.h"

using tolm::Angle;
using tolm::CommandPacket;
using tolm::Coordinate;
using tolm::LPosition;
using tolm::TuvakDrive;
using tolm::rad;
using tolm_test::bytes;
using tolm_test::Bytes;
using tolm_test::framed;
using tolm_test::ScriptedConnection;

namespace
{
  const double Pi = 3.141592653589793;

  // Each item is a code, a length of 1 and the value. The whole reply is 17 bytes: 7 of header, 9
  // of items and the closing sum.
  Bytes versionReply(int v1, int v2, int v3)
  {
    return framed('R', 3, bytes({0x05, 1, v1, 0x06, 1, v2, 0x07, 1, v3}));
  }

  // Builds a position reply with both coordinates as four bytes, high byte first, and the heading
  // as two. The heading is unsigned, 65536 steps to a turn, so 16384 is a quarter turn.
  Bytes positionReply(std::int32_t x, std::int32_t y, std::uint16_t heading)
  {
    // The cast to unsigned comes before the shift so that negative values split into their two's
    // complement bytes: -56 becomes FF FF FF C8.
    const auto u = [](std::int32_t v, int shift) { return static_cast<int>((static_cast<std::uint32_t>(v) >> shift) & 0xFF); };
    return framed('R', 3, bytes({0x54, 4, u(x, 24), u(x, 16), u(x, 8), u(x, 0),
                                 0x58, 4, u(y, 24), u(y, 16), u(y, 8), u(y, 0),
                                 0x5C, 2, heading >> 8, heading & 0xFF}));
  }

  // The packet that the client side sends for one operation, for comparison with the driver's.
  Bytes packetOf(const std::function<void(CommandPacket&)>& operation)
  {
    // The recorder neither acknowledges nor replies, so the operation itself fails here, but its
    // packet has been recorded by then. Only the last packet is returned, or an empty one if
    // nothing was sent. Since CommandPacket builds the expected bytes, a comparison shows that the
    // driver passed the right arguments, not that the byte layout is right; the tests with literal
    // bytes cover that.
    ScriptedConnection recorder;
    CommandPacket packet;
    packet.setConnection(&recorder);
    operation(packet);
    return recorder.sent.empty() ? Bytes() : recorder.sent.back();
  }

  // There is no bounds check: from + count must not exceed the packet's size.
  Bytes field(const Bytes& packet, std::size_t from, std::size_t count)
  {
    return Bytes(packet.begin() + from, packet.begin() + from + count);
  }

  class TuvakDriveTest : public ::testing::Test
  {
  protected:
    // Declared before the drive so that it is destroyed after it; the drive holds a plain pointer
    // to it.
    ScriptedConnection link;
    TuvakDrive drive;

    void SetUp() override
    {
      link.acknowledge_writes = true;
      drive.setConnection(&link);
    }

    // Coordinates must match exactly; only the angle, which goes through floating point, gets a
    // tolerance.
    void expectPose(const LPosition& pose, int x, int y, double radians)
    {
      EXPECT_EQ(pose.x, x);
      EXPECT_EQ(pose.y, y);
      EXPECT_NEAR(pose.angle.toRad(), radians, 1e-9);
    }
  };
}

TEST_F(TuvakDriveTest, ConnectReusesTheGivenStreamChecksTheVersionAndStops)
{
  const Bytes stop = packetOf([](CommandPacket& p) { p.stop(); });
  // The first two version numbers stay 0 while the third varies: it must not affect acceptance.
  for (int version3 : {1, 0, 255}) {
    SCOPED_TRACE(version3);
    link.calls.clear();
    link.sent.clear();
    link.script(versionReply(0, 0, version3));
    EXPECT_TRUE(drive.connect("/dev/ttyUSB0", 115200));
    // The disconnect comes first even on a fresh stream. The first send and receive are the
    // version query, answered by the script; the second pair is the stop, answered by the
    // automatic acknowledgement.
    EXPECT_EQ(link.calls, (std::vector<std::string>{"disconnect", "connect /dev/ttyUSB0 115200",
                                                    "send", "receive", "send", "receive"}));
    ASSERT_EQ(link.sent.size(), 2u);
    EXPECT_EQ(link.sent[1], stop);
    EXPECT_EQ(drive.connection(), &link);
    EXPECT_TRUE(drive.isConnected());
    EXPECT_STREQ(drive.what(), "no error.");
  }
}

TEST_F(TuvakDriveTest, ConnectRefusesOtherVersionsAndSilence)
{
  // Cutting this 17-byte reply to 12 leaves the header, the first item and the second item without
  // its value, so an otherwise acceptable version must count as no response.
  const Bytes accepted = versionReply(0, 0, 1);
  struct Case { const char* name; Bytes reply; const char* text; };
  const Case cases[] = {
      {"1,0,0", versionReply(1, 0, 0), "please update controller version."},
      {"0,1,0", versionReply(0, 1, 0), "please update controller version."},
      {"255,255,1", versionReply(255, 255, 1), "please update controller version."},
      {"silent", Bytes(), "no response from controller."},
      {"cut short", Bytes(accepted.begin(), accepted.begin() + 12), "no response from controller."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    link.sent.clear();
    link.calls.clear();
    link.script(c.reply);
    EXPECT_FALSE(drive.connect("/dev/ttyUSB0", 115200));
    EXPECT_STREQ(drive.what(), c.text);
    EXPECT_FALSE(drive.isConnected());
    EXPECT_EQ(link.calls.back(), "disconnect");
    EXPECT_EQ(link.sent.size(), 1u) << "no stop after a refused version";
    EXPECT_EQ(drive.connection(), &link);
  }
}

TEST_F(TuvakDriveTest, StreamFailureReportsTheStreamsTextAndEarlierTextsSurvive)
{
  // The stream refuses to open, so its own text must come through and no version query may be
  // sent.
  link.connect_result = false;
  link.text = "port busy.";
  EXPECT_FALSE(drive.connect("/dev/ttyUSB0", 115200));
  EXPECT_STREQ(drive.what(), "port busy.");
  EXPECT_TRUE(link.sent.empty());

  // Success never resets the text.
  link.connect_result = true;
  link.script(versionReply(0, 0, 1));
  EXPECT_TRUE(drive.connect("/dev/ttyUSB0", 115200));
  EXPECT_STREQ(drive.what(), "port busy.");
}

TEST(TuvakDriveOwnConnection, ConnectOpensASerialPortOfItsOwn)
{
  const char* path = "/nonexistent/tolm-no-such-port";
  TuvakDrive drive;
  EXPECT_FALSE(drive.connect(path, 115200));
  ASSERT_NE(drive.connection(), nullptr);
  EXPECT_NE(dynamic_cast<tolm::SerialDevice*>(drive.connection()), nullptr);
  // The failure text can depend on the system, so it is taken from a second device that fails on
  // the same path rather than written out here.
  tolm::SerialDevice reference;
  reference.connect(path, 115200);
  EXPECT_STREQ(drive.what(), reference.what());

  // A stream given later replaces it and is what the next connect uses.
  ScriptedConnection link;
  link.acknowledge_writes = true;
  link.script(versionReply(0, 0, 1));
  drive.setConnection(&link);
  EXPECT_EQ(drive.connection(), &link);
  EXPECT_TRUE(drive.connect("/dev/ttyUSB0", 115200));
  EXPECT_EQ(drive.connection(), &link);
}

TEST(TuvakDriveOwnConnection, AGivenStreamIsNeitherDeletedNorDisconnected)
{
  // The flag lives outside the stream, so it could still be read if the drive had deleted the
  // stream. The inner block ends the drive's life before the checks.
  bool destroyed = false;
  ScriptedConnection link;
  link.destroyed = &destroyed;
  link.connected = true;
  {
    TuvakDrive drive;
    drive.setConnection(&link);
  }
  EXPECT_FALSE(destroyed);
  EXPECT_TRUE(link.calls.empty());
  EXPECT_TRUE(link.connected);
}

TEST_F(TuvakDriveTest, PositionDecodesHeadingsAsUnsignedTurns)
{
  struct Case { std::uint16_t heading; double radians; };
  // Read as signed, 49152 would be -16384 and give -pi/2 instead of 3pi/2. 65535 is the largest
  // heading and must stay just below a full turn.
  const Case cases[] = {{0, 0.0},
                        {16384, Pi / 2},
                        {32768, Pi},
                        {49152, 3 * Pi / 2},
                        {65535, 2 * Pi * 65535.0 / 65536.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.heading);
    link.script(positionReply(1234, -56, c.heading));
    const LPosition pose = drive.position();
    expectPose(pose, 1234, -56, c.radians);
    EXPECT_GE(pose.angle.toRad(), 0.0);
    EXPECT_LT(pose.angle.toRad(), 2 * Pi);
  }
  EXPECT_EQ(link.sent.back(), packetOf([](CommandPacket& p) {
              std::int32_t x, y;
              std::uint16_t h;
              p.readPosition(x, y, h);
            }));
}

TEST_F(TuvakDriveTest, PositionWithoutReplyIsZeroAndDisconnects)
{
  link.script(versionReply(0, 0, 1));
  ASSERT_TRUE(drive.connect("/dev/ttyUSB0", 115200));
  ASSERT_TRUE(drive.isConnected());

  // Nothing is scripted and the automatic acknowledgement covers only 'W' packets, so this query
  // gets no bytes. The result is the zero pose, not the last known one.
  expectPose(drive.position(), 0, 0, 0.0);
  EXPECT_STREQ(drive.what(), "no response from controller.");
  EXPECT_FALSE(drive.isConnected());
  EXPECT_EQ(link.calls.back(), "disconnect");
}

TEST_F(TuvakDriveTest, FollowLineExampleAndOriginOffset)
{
  drive.followLine(LPosition(1000, -500, rad(Pi / 2)));
  EXPECT_EQ(link.sent.back(), packetOf([](CommandPacket& p) { p.followLine(1000, -500, 16384); }));
  // Literal values for the header sum and the closing sum, which do not rely on CommandPacket as
  // the comparison above does.
  EXPECT_EQ(field(link.sent.back(), 5, 1), bytes({0xDF}));
  EXPECT_EQ(link.sent.back().back(), 0x41);

  drive.adjustPosition(LPosition(100, 0, Angle()));
  drive.followLine(1000, -500, rad(Pi / 2));
  // The offset is subtracted on the way out, 1000 - 100 = 900, and this field carries it negated:
  // -900 is FF FF FC 7C. On the way in it is added: 1234 + 100 = 1334.
  EXPECT_EQ(field(link.sent.back(), 24, 4), bytes({0xFF, 0xFF, 0xFC, 0x7C}));

  link.script(positionReply(1234, -56, 16384));
  expectPose(drive.position(), 1334, -56, Pi / 2);
}

TEST_F(TuvakDriveTest, AdjustPositionShiftsOnlyPositionAndFollowLine)
{
  const LPosition line(1000, -500, rad(Pi / 2));
  const tolm::LPoint center(300, 400);
  // Returns the last three packets, which relies on each of these commands sending exactly one.
  const auto others = [&]() {
    drive.stopLine(line);
    drive.followCircle(center, 700);
    drive.turnTo(rad(Pi / 2));
    return std::vector<Bytes>(link.sent.end() - 3, link.sent.end());
  };
  const std::vector<Bytes> before = others();
  // The same reply is scripted before and after the adjustment, so any difference between the
  // poses comes from the adjustment alone.
  link.script(positionReply(1234, -56, 16384));
  const LPosition pose_before = drive.position();

  drive.adjustPosition(LPosition(10, 20, rad(0.1)));

  link.script(positionReply(1234, -56, 16384));
  const LPosition pose_after = drive.position();
  EXPECT_EQ(pose_after.x - pose_before.x, 10);
  EXPECT_EQ(pose_after.y - pose_before.y, 20);
  EXPECT_NEAR(pose_after.angle.toRad() - pose_before.angle.toRad(), 0.1, 1e-12);

  // (pi/2 - 0.1) * 65536 / 2pi = 15340.9, truncated.
  drive.followLine(line);
  EXPECT_EQ(link.sent.back(), packetOf([](CommandPacket& p) { p.followLine(990, -520, 15340); }));

  EXPECT_EQ(others(), before);
}

TEST_F(TuvakDriveTest, AnglesGoOutInTurnFractions)
{
  // A line direction keeps 16 bits: -16384 is 49152, sent negated as 40 00.
  drive.followLine(0, 0, rad(-Pi / 2));
  EXPECT_EQ(field(link.sent.back(), 36, 2), bytes({0x40, 0x00}));
  drive.stopLine(0, 0, rad(-Pi / 2));
  EXPECT_EQ(field(link.sent.back(), 36, 2), bytes({0x40, 0x00}));

  struct Case { const char* name; std::function<void()> command; Bytes target; };
  // The target is a signed 32-bit count of 1/65536 turns, so the upper two bytes hold whole turns:
  // 2.5 * 65536 = 163840 = 00 02 80 00. Unlike a line direction, it keeps turns beyond the first.
  // Fractions of a step are dropped.
  const Case cases[] = {
      {"turnTo -pi/2", [&] { drive.turnTo(rad(-Pi / 2)); }, bytes({0xFF, 0xFF, 0xC0, 0x00})},
      {"spin 2.5 turns", [&] { drive.spin(rad(5 * Pi)); }, bytes({0x00, 0x02, 0x80, 0x00})},
      {"spin -2.5 turns", [&] { drive.spin(rad(-5 * Pi)); }, bytes({0xFF, 0xFD, 0x80, 0x00})},
      {"spin a hair short of a step", [&] { drive.spin(rad(2 * Pi / 65536 * 0.999)); },
       bytes({0, 0, 0, 0})},
      {"turnTo 3 turns", [&] { drive.turnTo(rad(6 * Pi)); }, bytes({0x00, 0x03, 0x00, 0x00})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.command();
    EXPECT_EQ(field(link.sent.back(), 21, 4), c.target);
  }
}

TEST_F(TuvakDriveTest, PosesAndTargetsInOtherFrames)
{
  Coordinate frame;
  // The frame sits at (1000, 0) in the root, turned by 90 degrees, so its x axis runs along the
  // root's y. Its point (100, 0) is (1000, 100) in the root, and (0, 500) is (500, 0). The
  // circle's radius passes through with its sign.
  frame.setParent(Coordinate::root(), LPosition(1000, 0, tolm::deg(90)));

  link.script(positionReply(1000, 100, 16384));
  expectPose(drive.position(&frame), 100, 0, 0.0);

  drive.followLine(LPosition(100, 0, Angle()), &frame);
  EXPECT_EQ(link.sent.back(), packetOf([](CommandPacket& p) { p.followLine(1000, 100, 16384); }));
  drive.followCircle(0, 500, -300, &frame);
  EXPECT_EQ(link.sent.back(), packetOf([](CommandPacket& p) { p.followCircle(500, 0, -300); }));
  drive.turnTo(Angle(), &frame);
  EXPECT_EQ(link.sent.back(), packetOf([](CommandPacket& p) { p.turnTo(16384); }));
}

TEST_F(TuvakDriveTest, SetPositionMovesTheFrameWithoutAPacket)
{
  const LPosition requested(200, 300, rad(Pi / 2));
  link.script(positionReply(1000, 500, 0));
  drive.setPosition(requested);
  // The only packet is the position query, kind 'R': the driver needs the current pose to work out
  // where its frame must lie.
  ASSERT_EQ(link.sent.size(), 1u);
  EXPECT_EQ(link.sent[0][4], 'R');
  EXPECT_EQ(drive.parent(), Coordinate::root());

  // The controller still reports the same raw pose, which must now read as the requested one. The
  // coordinates get a tolerance of 1 because they are integers that pass through a rotation.
  link.script(positionReply(1000, 500, 0));
  const LPosition pose = drive.position();
  EXPECT_NEAR(pose.x, 200, 1);
  EXPECT_NEAR(pose.y, 300, 1);
  EXPECT_NEAR(pose.angle.toRad(), Pi / 2, 1e-9);
}

TEST_F(TuvakDriveTest, StabilityWheelsAndSpareOperations)
{
  // Both flags must be 1 for the drive to be stable; a single 0 or a missing reply reads as not
  // stable.
  link.script(framed('R', 2, bytes({0xAD, 1, 1, 0xBD, 1, 1})));
  EXPECT_TRUE(drive.isStable());
  link.script(framed('R', 2, bytes({0xAD, 1, 1, 0xBD, 1, 0})));
  EXPECT_FALSE(drive.isStable());
  EXPECT_FALSE(drive.isStable()) << "silence";

  EXPECT_TRUE(drive.setWheelVelocity(1, 50));
  EXPECT_EQ(link.sent.back(), packetOf([](CommandPacket& p) { p.setWheelVelocity(1, 50); }));
  // Without an acknowledgement the call reports failure.
  link.acknowledge_writes = false;
  EXPECT_FALSE(drive.setWheelVelocity(0, 50));

  drive.setStraightVelocity(500);
  EXPECT_EQ(link.sent.back(), packetOf([](CommandPacket& p) { p.setStraightVelocity(500); }));

  // An answered spare query still reads 0.
  link.script(framed('R', 0, {}));
  EXPECT_EQ(drive.spareQuery1(), 0);
  // The bytes in full: length 8, kind 'R', header sum 72+75+6E+08+52 = 1AF, kept as AF, no items,
  // and closing sum 1AF+AF+00 = 25E, kept as 5E.
  EXPECT_EQ(link.sent.back(), bytes({0x72, 0x75, 0x6E, 0x08, 0x52, 0xAF, 0x00, 0x5E}));
  // These eight bytes do not start with "run", so they form no valid frame.
  link.script(bytes({0x12, 0x34, 0x56, 0x78, 0, 0, 0, 0}));
  EXPECT_EQ(drive.spareQuery2(), 0);

  // None of these reaches the controller.
  const std::size_t sent = link.sent.size();
  EXPECT_FALSE(drive.setWheelVelocity(2, 50));
  EXPECT_EQ(drive.spareAngleQuery().toRad(), 0.0);
  EXPECT_EQ(drive.timestamp(), 0);
  drive.spareCommand1();
  drive.spareCommand2();
  drive.spareSetting1();
  drive.spareSetting2();
  drive.spareSetting3();
  drive.spareOperation1();
  drive.spareOperation2();
  drive.spareOperation3();
  drive.adjustPosition(LPosition(1, 2, rad(0.3)));
  EXPECT_STREQ(drive.spareTextQuery(), "Not implemented.");
  EXPECT_EQ(link.sent.size(), sent);
}

TEST(TuvakDriveNoConnection, EveryOperationIsHarmless)
{
  TuvakDrive drive;
  EXPECT_EQ(drive.connection(), nullptr);
  EXPECT_FALSE(drive.isConnected());
  drive.disconnect();
  drive.followLine(LPosition(1, 2, rad(0.5)));
  drive.stopLine(1, 2, rad(0.5));
  drive.followCircle(tolm::LPoint(1, 2), 3);
  drive.spin(rad(1));
  drive.turnTo(rad(1));
  drive.stop();
  drive.setStraightVelocity(100);
  // Checked before position() is called, because that call sets the text.
  EXPECT_STREQ(drive.what(), "no error.") << "commands report nothing";
  EXPECT_FALSE(drive.isStable());
  EXPECT_FALSE(drive.setWheelVelocity(0, 10));
  EXPECT_EQ(drive.spareQuery1(), 0);
  EXPECT_EQ(drive.spareQuery2(), 0);

  const LPosition pose = drive.position();
  EXPECT_EQ(pose.x, 0);
  EXPECT_EQ(pose.y, 0);
  EXPECT_EQ(pose.angle.toRad(), 0.0);
  EXPECT_STREQ(drive.what(), "no connection.");
  // Without a stream, setting the position must not open one either.
  drive.setPosition(LPosition(10, 20, rad(0.1)));
  EXPECT_EQ(drive.connection(), nullptr);
}
