/*
 * Checks the exact bytes CommandPacket puts on the wire and how it decodes what comes back, using
 * a ScriptedConnection that records sends and receive requests and plays back prepared replies. An
 * operation sends one packet, then asks once for a reply, and the read operations decode that
 * reply with a ReplyCursor. Two kinds of state outlive a call: the straight velocity kept in the
 * packet object and the unread bytes left in the connection, so the order of calls within a test
 * matters. The closing tests call the item functions and finish() directly, without a connection.
 */
#include "drive/CommandPacket.h"

#include <gtest/gtest.h>
#include <functional>
#include "ScriptedConnection.h"

using tolm::CommandPacket;
using tolm::PacketBytes;
using tolm::ReplyCursor;
using tolm_test::bytes;
using tolm_test::Bytes;
using tolm_test::framed;
using tolm_test::ScriptedConnection;

namespace
{
  // Every write operation, the exact packet it sends and nothing else.
  struct WriteCase
  {
    const char* name;
    // Takes the packet as an argument so that the test can run each case on a new object.
    std::function<bool(CommandPacket&)> operation;
    Bytes expected;
  };

  // followLine(1000, -500, 16384): all three arguments go out with their sign reversed, as -1000
  // (FFFFFC18), 500 (01F4) and -16384 in 16 bits (C000). Byte 3 is the whole length: 7 header
  // bytes, 43 item bytes and the last sum make 51, or 0x33. Byte 5 is the low byte of the sum of
  // the first five bytes (0x1DF gives DF), byte 6 counts the 8 items, and the last byte sums
  // everything before it.
  const Bytes FollowLineExample = bytes({
      0x72, 0x75, 0x6E, 0x33, 0x57, 0xDF, 0x08,
      0x10, 0x04, 0x00, 0x00, 0x00, 0x00,
      0x9C, 0x04, 0x00, 0x00, 0x00, 0x02,
      0x99, 0x01, 0x01,
      0x78, 0x04, 0xFF, 0xFF, 0xFC, 0x18,
      0x7C, 0x04, 0x00, 0x00, 0x01, 0xF4,
      0x80, 0x02, 0xC0, 0x00,
      0xB0, 0x04, 0x00, 0x01, 0x2C, 0x00,
      0xC0, 0x04, 0x00, 0x40, 0x00, 0x00,
      0x41});

  // A read request carries zeros in the full width of each value, so it is as long as its reply: 7
  // + 6 + 6 + 4 + 1 = 24 bytes, 0x18.
  const Bytes ReadPositionRequest = bytes({
      0x72, 0x75, 0x6E, 0x18, 0x52, 0xBF, 0x03,
      0x54, 0x04, 0x00, 0x00, 0x00, 0x00,
      0x58, 0x04, 0x00, 0x00, 0x00, 0x00,
      0x5C, 0x02, 0x00, 0x00,
      0x93});

  // Holds 1234, -56 and 16384. Unlike the line commands, reading does not reverse any sign.
  const Bytes ReadPositionReply = bytes({
      0x72, 0x75, 0x6E, 0x18, 0x52, 0xBF, 0x03,
      0x54, 0x04, 0x00, 0x00, 0x04, 0xD2,
      0x58, 0x04, 0xFF, 0xFF, 0xFF, 0xC8,
      0x5C, 0x02, 0x40, 0x00,
      0x6E});

  Bytes concat(std::initializer_list<Bytes> parts)
  {
    Bytes out;
    for (const Bytes& p : parts) {
      out.insert(out.end(), p.begin(), p.end());
    }
    return out;
  }

  // The first item of the line, circle, spin and turn packets. The wheel packets send 1 at this
  // address instead.
  const Bytes ModePath = bytes({0x10, 0x04, 0, 0, 0, 0});
  // Sent last in those same packets; stop() sends 0 at this address.
  const Bytes DefaultTurn = bytes({0xC0, 0x04, 0x00, 0x40, 0x00, 0x00});

  // The link is declared before the packet, so it is destroyed after it and the pointer given in
  // SetUp stays valid for the packet's whole life.
  class CommandPacketTest : public ::testing::Test
  {
  protected:
    ScriptedConnection link;
    CommandPacket packet;

    void SetUp() override
    {
      // Answers writes only: a read still meets silence unless the test scripts a reply.
      link.acknowledge_writes = true;
      packet.setConnection(&link);
    }
  };
}

TEST_F(CommandPacketTest, WriteOperationsSendExactPacketsAndAwaitEightBytes)
{
  // Circle radius, spin and turn values keep their sign, while x and y are reversed as for a line.
  // Velocities go out times 256: the starting 300 is 0x00012C00, and -100 for a wheel is
  // 0xFFFF9C00.
  const std::vector<WriteCase> cases = {
      {"followLine example", [](CommandPacket& p) { return p.followLine(1000, -500, 16384); },
       FollowLineExample},
      {"stop", [](CommandPacket& p) { return p.stop(); },
       bytes({0x72, 0x75, 0x6E, 0x1A, 0x57, 0xC6, 0x03, 0x10, 0x04, 0x00, 0x00, 0x00, 0x00,
              0xB0, 0x04, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x04, 0x00, 0x00, 0x00, 0x00, 0x1B})},
      {"stopLine", [](CommandPacket& p) { return p.stopLine(1000, -500, 16384); },
       framed('W', 8, concat({ModePath, bytes({0x9C, 4, 0, 0, 0, 3, 0x99, 1, 1,
                                               0x78, 4, 0xFF, 0xFF, 0xFC, 0x18,
                                               0x7C, 4, 0, 0, 0x01, 0xF4, 0x80, 2, 0xC0, 0,
                                               0xB0, 4, 0, 0x01, 0x2C, 0}),
                              DefaultTurn}))},
      {"followCircle", [](CommandPacket& p) { return p.followCircle(1000, -500, -750); },
       framed('W', 7, concat({ModePath, bytes({0x9C, 4, 0, 0, 0, 4,
                                               0x78, 4, 0xFF, 0xFF, 0xFC, 0x18,
                                               0x7C, 4, 0, 0, 0x01, 0xF4,
                                               0xA8, 4, 0xFF, 0xFF, 0xFD, 0x12,
                                               0xB0, 4, 0, 0x01, 0x2C, 0}),
                              DefaultTurn}))},
      {"spin", [](CommandPacket& p) { return p.spin(0x28000); },
       framed('W', 4, concat({ModePath, bytes({0x9C, 4, 0, 0, 0, 6, 0xA4, 4, 0, 0x02, 0x80, 0}),
                              DefaultTurn}))},
      {"turnTo", [](CommandPacket& p) { return p.turnTo(-16384); },
       framed('W', 4, concat({ModePath,
                              bytes({0x9C, 4, 0, 0, 0, 7, 0xA4, 4, 0xFF, 0xFF, 0xC0, 0}),
                              DefaultTurn}))},
      {"setStraightVelocity", [](CommandPacket& p) { return p.setStraightVelocity(500); },
       framed('W', 1, bytes({0xB0, 4, 0, 0x01, 0xF4, 0}))},
      {"setWheelVelocity 0", [](CommandPacket& p) { return p.setWheelVelocity(0, 100); },
       framed('W', 2, bytes({0x10, 4, 0, 0, 0, 1, 0xD4, 4, 0, 0, 0x64, 0}))},
      {"setWheelVelocity 1", [](CommandPacket& p) { return p.setWheelVelocity(1, -100); },
       framed('W', 2, bytes({0x10, 4, 0, 0, 0, 1, 0xE4, 4, 0xFF, 0xFF, 0x9C, 0}))},
  };
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new packet for each case, because a straight velocity set by one case would otherwise
    // replace the 300 that the line and circle packets expect.
    CommandPacket fresh;
    ScriptedConnection one;
    one.acknowledge_writes = true;
    fresh.setConnection(&one);
    EXPECT_TRUE(c.operation(fresh));
    ASSERT_EQ(one.sent.size(), 1u);
    EXPECT_EQ(one.sent[0], c.expected);
    // One receive per write, for the 8 bytes of a reply without items: 7 header bytes and the
    // closing sum.
    EXPECT_EQ(one.receive_counts, std::vector<std::size_t>{8});
    EXPECT_EQ(one.receive_timeouts, std::vector<int>{100});
  }
}

TEST_F(CommandPacketTest, ReadRequestsAreExactAndAwaitTheirOwnLength)
{
  int spare = 77;
  std::uint8_t v1, v2, v3;
  bool stable = false;
  std::int32_t x, y;
  std::uint16_t heading;
  // No reply is scripted, so these reads fail and their results are ignored; only the requests and
  // the receive arguments matter here.
  packet.readPosition(x, y, heading);
  packet.readStable(stable);
  packet.readVersion(v1, v2, v3);
  packet.spareQuery1(spare);
  packet.spareQuery2(spare);
  ASSERT_EQ(link.sent.size(), 5u);
  EXPECT_EQ(link.sent[0], ReadPositionRequest);
  EXPECT_EQ(link.sent[1], bytes({0x72, 0x75, 0x6E, 0x0E, 0x52, 0xB5, 0x02,
                                 0xAD, 0x01, 0x00, 0xBD, 0x01, 0x00, 0xD8}));
  EXPECT_EQ(link.sent[2], bytes({0x72, 0x75, 0x6E, 0x11, 0x52, 0xB8, 0x03, 0x05, 0x01, 0x00,
                                 0x06, 0x01, 0x00, 0x07, 0x01, 0x00, 0x88}));
  const Bytes spare_request = bytes({0x72, 0x75, 0x6E, 0x08, 0x52, 0xAF, 0x00, 0x5E});
  EXPECT_EQ(link.sent[3], spare_request);
  EXPECT_EQ(link.sent[4], spare_request);
  // The counts equal the length byte of each request: 0x18, 0x0E, 0x11 and twice 0x08.
  EXPECT_EQ(link.receive_counts, (std::vector<std::size_t>{24, 14, 17, 8, 8}));
  EXPECT_EQ(link.receive_timeouts, (std::vector<int>{100, 100, 100, 100, 100}));
}

TEST_F(CommandPacketTest, PositionReplyDecodes)
{
  link.script(ReadPositionReply);
  std::int32_t x = 0, y = 0;
  std::uint16_t heading = 0;
  ASSERT_TRUE(packet.readPosition(x, y, heading));
  EXPECT_EQ(x, 1234);
  EXPECT_EQ(y, -56);
  EXPECT_EQ(heading, 16384);
  EXPECT_EQ(packet.reply(), ReadPositionReply);
}

TEST_F(CommandPacketTest, RepliesAreDecodedByTheirOwnWidthsAndNeverChecked)
{
  // x sent back with width 2 and a foreign address; the cursor follows the reply's widths.
  link.script(bytes({0, 0, 0, 0, 0, 0, 0,
                     0x11, 0x02, 0x04, 0xD2,
                     0x58, 0x04, 0xFF, 0xFF, 0xFF, 0xC8,
                     0x5C, 0x02, 0x40, 0x00}));
  std::int32_t x = 0, y = 0;
  std::uint16_t heading = 0;
  ASSERT_TRUE(packet.readPosition(x, y, heading));
  EXPECT_EQ(x, 1234);
  EXPECT_EQ(y, -56);
  EXPECT_EQ(heading, 16384);

  // Width 4 into a uint16 register keeps the low 16 bits; width 0 gives 0.
  link.script(bytes({0, 0, 0, 0, 0, 0, 0,
                     0x54, 0x00,
                     0x58, 0x01, 0xFF,
                     0x5C, 0x04, 0x12, 0x34, 0xFF, 0xFF, 0}));
  ASSERT_TRUE(packet.readPosition(x, y, heading));
  EXPECT_EQ(x, 0);
  // The single byte FF becomes 255, not -1: a value narrower than its register is filled up with
  // zeros, not with its sign.
  EXPECT_EQ(y, 255);
  EXPECT_EQ(heading, 0xFFFF);
}

TEST_F(CommandPacketTest, StabilityNeedsBothFlagsOfOneSign)
{
  struct Case { int straight; int turn; bool stable; };
  // Both flags must be above zero or both below it. Their size does not matter, so 127 with 2 is
  // stable, and a zero in either makes it unstable.
  const Case cases[] = {{1, 1, true}, {1, 0, false}, {0, 0, false}, {-1, -1, true}, {1, -1, false},
                        {127, 2, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.straight << " " << c.turn);
    link.script(framed('R', 2, bytes({0xAD, 1, c.straight, 0xBD, 1, c.turn})));
    // Starts as the opposite of the expected result, so a call that left it untouched would fail
    // the check.
    bool stable = !c.stable;
    ASSERT_TRUE(packet.readStable(stable));
    EXPECT_EQ(stable, c.stable);
  }
}

TEST_F(CommandPacketTest, VersionReplyDecodesAndSilenceGivesZeros)
{
  std::uint8_t v1 = 9, v2 = 9, v3 = 9;
  link.script(framed('R', 3, bytes({0x05, 1, 0, 0x06, 1, 0xFE, 0x07, 1, 0x81})));
  ASSERT_TRUE(packet.readVersion(v1, v2, v3));
  EXPECT_EQ(v1, 0);
  EXPECT_EQ(v2, 0xFE);
  EXPECT_EQ(v3, 0x81);

  v1 = v2 = v3 = 9;
  // The one scripted reply is used up, so this call meets silence. Unlike readPosition and
  // readStable, readVersion then sets its outputs to 0.
  EXPECT_FALSE(packet.readVersion(v1, v2, v3));
  EXPECT_EQ(v1, 0);
  EXPECT_EQ(v2, 0);
  EXPECT_EQ(v3, 0);
}

TEST_F(CommandPacketTest, FailuresLeaveOutputsAlone)
{
  std::int32_t x = 5, y = 6;
  std::uint16_t heading = 7;
  bool stable = true;
  int spare = 42;

  // Silence: false, nothing decoded.
  EXPECT_FALSE(packet.readPosition(x, y, heading));
  EXPECT_FALSE(packet.readStable(stable));
  EXPECT_EQ(x, 5);
  EXPECT_EQ(heading, 7);
  EXPECT_TRUE(stable);

  // A spare query that is answered decodes nothing.
  link.script(ReadPositionReply);
  EXPECT_TRUE(packet.spareQuery1(spare));
  EXPECT_EQ(spare, 42);

  // A short send waits for no reply at all.
  link.replies.clear();
  link.short_send = 3;
  const std::size_t receives = link.receive_counts.size();
  EXPECT_FALSE(packet.stop());
  EXPECT_FALSE(packet.readPosition(x, y, heading));
  std::uint8_t v1 = 9, v2 = 9, v3 = 9;
  EXPECT_FALSE(packet.readVersion(v1, v2, v3));
  // The version outputs become 0 only once the request has gone out whole; after a short send they
  // keep their values.
  EXPECT_EQ(v1, 9);
  EXPECT_EQ(link.receive_counts.size(), receives);
}

TEST_F(CommandPacketTest, ShortRepliesNeverDecodePastTheBytesReceived)
{
  std::int32_t x = 0, y = 0;
  std::uint16_t heading = 0;
  // A full reply first, so stale bytes would be there to misread.
  link.script(ReadPositionReply);
  ASSERT_TRUE(packet.readPosition(x, y, heading));

  // The 21-byte reply ends right after the heading's address and width. By then x and y could be
  // decoded in full, yet they must stay as they were: outputs are set together or not at all.
  const std::vector<Bytes> broken = {
      Bytes(ReadPositionReply.begin(), ReadPositionReply.begin() + 1),   // one byte
      Bytes(ReadPositionReply.begin(), ReadPositionReply.begin() + 7),   // header only
      Bytes(ReadPositionReply.begin(), ReadPositionReply.begin() + 21),  // heading cut
      bytes({0, 0, 0, 0, 0, 0, 0, 0x54, 0xFF, 1, 2, 3}),                 // width past the end
  };
  for (const Bytes& reply : broken) {
    SCOPED_TRACE(reply.size());
    x = -1;
    y = -1;
    heading = 1;
    link.script(reply);
    EXPECT_FALSE(packet.readPosition(x, y, heading));
    EXPECT_EQ(x, -1);
    EXPECT_EQ(y, -1);
    EXPECT_EQ(heading, 1);
    // reply() holds just the bytes received this time, with no tail left from the longer reply
    // before it.
    EXPECT_EQ(packet.reply(), reply);
  }

  // Stability and version fare the same way.
  bool stable = false;
  link.script(bytes({0x72, 0x75, 0x6E, 0x0E, 0x52, 0xB5, 0x02, 0xAD, 0x01, 0x01, 0xBD}));
  EXPECT_FALSE(packet.readStable(stable));
  EXPECT_FALSE(stable);
  std::uint8_t v1 = 9, v2 = 9, v3 = 9;
  // The second item claims 4 bytes and none follow, so the outputs are zeroed, as after silence.
  link.script(bytes({0x72, 0x75, 0x6E, 0x11, 0x52, 0xB8, 0x03, 0x05, 0x01, 0x00, 0x06, 0x04}));
  EXPECT_FALSE(packet.readVersion(v1, v2, v3));
  EXPECT_EQ(v3, 0);
}

TEST_F(CommandPacketTest, PartialWriteReplyCountsAsReceivedAndTheRestStaysInTheStream)
{
  link.acknowledge_writes = false;
  link.script(bytes({0x72}));
  // A single byte is enough for a write to succeed, since its content is not examined.
  EXPECT_TRUE(packet.stop());
  // More than asked for: the surplus is read as the start of the next reply.
  link.script(concat({framed('W', 0, {}), bytes({0xAA})}));
  EXPECT_TRUE(packet.stop());
  EXPECT_EQ(packet.reply().size(), 8u);
  EXPECT_TRUE(packet.stop());
  EXPECT_EQ(packet.reply(), bytes({0xAA}));
  EXPECT_FALSE(packet.stop());
}

TEST_F(CommandPacketTest, LineDirectionsAndVelocitiesOnTheWire)
{
  struct Case { std::uint16_t direction; Bytes heading; };
  const Case cases[] = {{0, bytes({0, 0})}, {16384, bytes({0xC0, 0})}, {49152, bytes({0x40, 0})},
                        {1, bytes({0xFF, 0xFF})}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.direction);
    packet.followLine(0, 0, c.direction);
    // The heading value sits at bytes 36 and 37: 7 header bytes, 27 bytes of earlier items, then
    // its own address and width. It is 65536 minus the direction, so 49152 gives 16384 (4000) and
    // 1 gives FFFF.
    EXPECT_EQ(Bytes(link.sent.back().begin() + 36, link.sent.back().begin() + 38), c.heading);
  }

  // The straight velocity sticks for later line and circle commands; ×256 wraps in 32 bits.
  struct Velocity { std::int32_t v; Bytes wire; };
  const Velocity velocities[] = {{500, bytes({0, 0x01, 0xF4, 0})},
                                 {-1, bytes({0xFF, 0xFF, 0xFF, 0})},
                                 {0x00800001, bytes({0x80, 0, 0x01, 0})}};
  for (const Velocity& v : velocities) {
    SCOPED_TRACE(v.v);
    packet.setStraightVelocity(v.v);
    EXPECT_EQ(Bytes(link.sent.back().begin() + 9, link.sent.back().begin() + 13), v.wire);
    packet.followLine(1000, -500, 16384);
    EXPECT_EQ(Bytes(link.sent.back().begin() + 40, link.sent.back().begin() + 44), v.wire);
    packet.followCircle(0, 0, 100);
    // One byte earlier than in the line packet: the circle has no 3-byte item at 0x99 and no
    // 4-byte heading, but a 6-byte radius.
    EXPECT_EQ(Bytes(link.sent.back().begin() + 39, link.sent.back().begin() + 43), v.wire);
  }
}

TEST_F(CommandPacketTest, UnknownWheelSendsNothing)
{
  // Only wheels 0 and 1 exist. Any other index is refused before a packet is sent.
  EXPECT_FALSE(packet.setWheelVelocity(2, 100));
  EXPECT_FALSE(packet.setWheelVelocity(0xFFFFFFFFu, 100));
  EXPECT_TRUE(link.sent.empty());
}

TEST(CommandPacketNoConnection, EveryOperationIsFalseAndHarmless)
{
  CommandPacket packet;
  std::int32_t x = 1, y = 2;
  std::uint16_t heading = 3;
  bool stable = true;
  std::uint8_t v1 = 4, v2 = 5, v3 = 6;
  int spare = 7;
  EXPECT_FALSE(packet.followLine(1, 2, 3));
  EXPECT_FALSE(packet.stopLine(1, 2, 3));
  EXPECT_FALSE(packet.followCircle(1, 2, 3));
  EXPECT_FALSE(packet.spin(1));
  EXPECT_FALSE(packet.turnTo(1));
  EXPECT_FALSE(packet.stop());
  EXPECT_FALSE(packet.setStraightVelocity(1));
  EXPECT_FALSE(packet.setWheelVelocity(0, 1));
  EXPECT_FALSE(packet.readPosition(x, y, heading));
  EXPECT_FALSE(packet.readStable(stable));
  EXPECT_FALSE(packet.readVersion(v1, v2, v3));
  EXPECT_FALSE(packet.spareQuery1(spare));
  EXPECT_FALSE(packet.spareQuery2(spare));
  EXPECT_EQ(x, 1);
  EXPECT_TRUE(stable);
  // Without a connection readVersion leaves its outputs alone, as after a short send.
  EXPECT_EQ(v1, 4);
  EXPECT_TRUE(packet.reply().empty());

  // A connection set later is used from then on, and can be taken away again.
  ScriptedConnection link;
  link.acknowledge_writes = true;
  packet.setConnection(&link);
  EXPECT_TRUE(packet.stop());
  packet.setConnection(nullptr);
  EXPECT_FALSE(packet.stop());
  EXPECT_EQ(link.sent.size(), 1u);
}

TEST(CommandPacketItems, AppendAndReadItemValues)
{
  PacketBytes packet = {'r', 'u', 'n', 0, 'W', 0, 0};
  // Appends the low bytes of the value, highest first, and adds one to the item count in byte 6.
  // Width 0 adds no bytes but still counts, so four calls leave 4 there.
  tolm::appendItemValue(packet, 0x12345678u, 4);
  tolm::appendItemValue(packet, 0x12345678u, 2);
  tolm::appendItemValue(packet, 0x12345678u, 1);
  tolm::appendItemValue(packet, 0x12345678u, 0);
  EXPECT_EQ(packet, bytes({'r', 'u', 'n', 0, 'W', 0, 4, 0x12, 0x34, 0x56, 0x78, 0x56, 0x78, 0x78}));

  PacketBytes reply = bytes({0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFE, 0x01});
  // The cursor starts behind the 7 header bytes, leaving three to read. Widths 0 and 2 fit; the
  // next 2 does not, as one byte is left, and that clears complete for good.
  ReplyCursor cursor(reply);
  EXPECT_EQ(tolm::readItemValue(cursor, 0), 0u);
  EXPECT_EQ(tolm::readItemValue(cursor, 2), 0xFFFEu);
  EXPECT_TRUE(cursor.complete);
  EXPECT_EQ(tolm::readItemValue(cursor, 2), 0u);
  EXPECT_FALSE(cursor.complete);
  // Once incomplete, nothing more is read, even what would still fit.
  EXPECT_EQ(tolm::readItemValue(cursor, 1), 0u);

  // Readers sign-extend int8 and keep uint8 unsigned.
  PacketBytes flags = bytes({0, 0, 0, 0, 0, 0, 0, 0xAD, 1, 0xFF, 0x05, 1, 0xFF});
  ReplyCursor flag_cursor(flags);
  EXPECT_EQ(tolm::readStraightReached(flag_cursor), -1);
  EXPECT_EQ(tolm::readVersion1(flag_cursor), 255);
  EXPECT_TRUE(flag_cursor.complete);
}

TEST(CommandPacketFinish, FillsLengthAndBothSums)
{
  PacketBytes packet = {'r', 'u', 'n', 0, 'R', 0, 0};
  // Expects the packet without its closing sum: the length becomes 7 + 1 = 8, the header sum is
  // 0x1AF cut to AF, and the sum of all seven bytes, 0x25E, is appended as 5E.
  CommandPacket::finish(packet);
  EXPECT_EQ(packet, bytes({0x72, 0x75, 0x6E, 0x08, 0x52, 0xAF, 0x00, 0x5E}));

  // 255 bytes is the longest packet the length byte can frame.
  PacketBytes longest(254, 0);
  longest[0] = 'r';
  CommandPacket::finish(longest);
  EXPECT_EQ(longest.size(), 255u);
  EXPECT_EQ(longest[3], 255);
}

TEST(CommandPacketFinishDeathTest, OverlongPacketStopsTheProcess)
{
  // With the closing sum this would be 256 bytes, which the length byte would hold as 0.
  // EXPECT_DEATH runs the call in a child process, so the test program itself goes on.
  PacketBytes packet(255, 0);
  EXPECT_DEATH(CommandPacket::finish(packet), "packet_size < 256");
}
