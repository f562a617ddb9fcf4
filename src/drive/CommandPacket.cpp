/*
 * Turns each drive operation into a framed register packet, exchanges it over the connection and
 * decodes the answer. An operation calls begin with 'W' or 'R' and appends its register items;
 * exchange then frames the request, sends it and stores what comes back. A query appends
 * zero-valued items as placeholders and reads the same registers from the reply in the same order.
 * The request and reply buffers and the stored velocities belong to the object, so one operation
 * must finish before the next starts.
 */
#include "drive/CommandPacket.h"

#include <cstdio>
#include <cstdlib>
#include "connection/Connection.h"

namespace tolm
{
  namespace
  {
    constexpr int ReplyTimeoutMsec = 100;
    // An acknowledgement is a bare frame: the 7 header bytes and the packet sum, with no items.
    constexpr std::size_t WriteReplySize = 8;
    // The header is 'r', 'u', 'n', length, kind, header sum and item count; items start at byte 7.
    constexpr std::size_t HeaderSize = 7;
    constexpr std::size_t ItemCountIndex = 6;

    // The controller takes velocities times 256; shifting unsigned keeps the 32-bit wrap defined.
    std::int32_t times256(std::int32_t value)
    {
      // 300 becomes 76800 and -300 becomes -76800.
      return static_cast<std::int32_t>(static_cast<std::uint32_t>(value) << 8);
    }

    // Subtracting from unsigned zero avoids signed overflow; the lowest 32-bit value comes back
    // unchanged.
    std::int32_t negated(std::int32_t value)
    {
      return static_cast<std::int32_t>(0u - static_cast<std::uint32_t>(value));
    }

    // An item is address, width and value, so a 4-byte register takes 6 bytes of the packet.
    void appendItem(PacketBytes& bytes, std::uint8_t address, int width, std::uint32_t value)
    {
      bytes.push_back(address);
      bytes.push_back(static_cast<std::uint8_t>(width));
      appendItemValue(bytes, value, width);
    }

    // Address skipped (not compared), width taken from the reply.
    std::uint32_t readItem(ReplyCursor& cursor)
    {
      readItemValue(cursor, 1);
      const int width = static_cast<int>(readItemValue(cursor, 1));
      // A width larger than what is left clears complete instead of reading past the end; a width
      // of 0 gives 0 and leaves complete set.
      return cursor.complete ? readItemValue(cursor, width) : 0;
    }
  }

  // Writes the value high byte first and counts it as one item, so it must run once per item. With
  // width 4, 76800 goes out as 00 01 2C 00; a smaller width keeps only the low bytes.
  void appendItemValue(PacketBytes& bytes, std::uint32_t value, int width)
  {
    for (int shift = (width - 1) * 8; shift >= 0; shift -= 8) {
      // Shifting a 32-bit value by 32 or more is undefined, so the extra leading bytes of a wider
      // item are written as 0.
      bytes.push_back(shift < 32 ? static_cast<std::uint8_t>(value >> shift) : 0);
    }
    // The count byte exists only once the buffer is longer than 6 bytes.
    if (bytes.size() > ItemCountIndex) {
      ++bytes[ItemCountIndex];
    }
  }

  std::uint32_t readItemValue(ReplyCursor& cursor, int width)
  {
    if (width <= 0) {
      return 0;
    }
    // A failure sticks: once complete is false each later read of a positive width gives 0, so
    // callers can decode all items and test complete once at the end.
    if (!cursor.complete || cursor.end - cursor.next < width) {
      cursor.complete = false;
      return 0;
    }
    std::uint32_t value = 0;
    for (int i = 0; i < width; ++i) {
      // With more than 4 bytes the earlier ones are shifted out and the last four remain.
      value = (value << 8) | *cursor.next++;
    }
    return value;
  }

// Defines a write and read pair per register. The cast to the register's type on reading restores
// the sign: a 1-byte FF read as int8 is -1, not 255.
#define TOLM_REGISTER_ACCESSORS(name, width, type)                       \
  void write##name(PacketBytes& bytes, type value)                      \
  {                                                                     \
    appendItem(bytes, tuvak::name, width, static_cast<std::uint32_t>(value)); \
  }                                                                     \
  type read##name(ReplyCursor& cursor)                                  \
  {                                                                     \
    return static_cast<type>(readItem(cursor));                         \
  }

  // Each width equals the size of its type; a narrower width would cut the value off on its way
  // out.
  TOLM_REGISTER_ACCESSORS(Version1, 1, std::uint8_t)
  TOLM_REGISTER_ACCESSORS(Version2, 1, std::uint8_t)
  TOLM_REGISTER_ACCESSORS(Version3, 1, std::uint8_t)
  TOLM_REGISTER_ACCESSORS(ControlMode, 4, std::int32_t)
  TOLM_REGISTER_ACCESSORS(OdometryX, 4, std::int32_t)
  TOLM_REGISTER_ACCESSORS(OdometryY, 4, std::int32_t)
  TOLM_REGISTER_ACCESSORS(OdometryHeading, 2, std::uint16_t)
  TOLM_REGISTER_ACCESSORS(LineFrameX, 4, std::int32_t)
  TOLM_REGISTER_ACCESSORS(LineFrameY, 4, std::int32_t)
  TOLM_REGISTER_ACCESSORS(LineFrameHeading, 2, std::uint16_t)
  TOLM_REGISTER_ACCESSORS(LineFrameApply, 1, std::int8_t)
  TOLM_REGISTER_ACCESSORS(ControlType, 4, std::int32_t)
  TOLM_REGISTER_ACCESSORS(TargetAngle, 4, std::int32_t)
  TOLM_REGISTER_ACCESSORS(CircleRadius, 4, std::int32_t)
  TOLM_REGISTER_ACCESSORS(StraightReached, 1, std::int8_t)
  TOLM_REGISTER_ACCESSORS(StraightTarget, 4, std::int32_t)
  TOLM_REGISTER_ACCESSORS(TurnReached, 1, std::int8_t)
  TOLM_REGISTER_ACCESSORS(TurnTarget, 4, std::int32_t)
  TOLM_REGISTER_ACCESSORS(Wheel0Target, 4, std::int32_t)
  TOLM_REGISTER_ACCESSORS(Wheel1Target, 4, std::int32_t)

#undef TOLM_REGISTER_ACCESSORS

  struct CommandPacket::pImpl
  {
    Connection* connection = nullptr;
    int reply_timeout = ReplyTimeoutMsec;
    char kind = 0;
    PacketBytes request;
    // Replaced only when bytes arrive, so after a failed exchange it still holds the previous
    // reply.
    PacketBytes reply;
    std::int32_t straight_velocity = 300;
    // A quarter turn per second in units of 1/65536 turn; it goes out as 0x400000.
    std::int32_t rotation_velocity = 0x4000;

    // Steps 1 and 2 of every packet: the header with a zero item count.
    PacketBytes& begin(char packet_kind)
    {
      kind = packet_kind;
      request.clear();
      request.insert(request.end(), {'r', 'u', 'n', 0, 0, 0, 0});
      request[4] = static_cast<std::uint8_t>(packet_kind);
      return request;
    }

    // exchange folds the first two into false; readVersion needs them apart to decide whether to
    // zero its outputs.
    enum class Outcome { NotSent, NoReply, Replied };

    // Steps 4 to 8: frame, send, and take whatever part of the reply arrives in time.
    Outcome transfer()
    {
      // Framing comes before the connection check, so request() shows a finished packet even when
      // there is no connection.
      CommandPacket::finish(request);
      if (!connection) {
        return Outcome::NotSent;
      }
      const int sent = connection->send(reinterpret_cast<const char*>(request.data()),
                                        request.size());
      // A partly sent packet counts as not sent, and no reply is awaited.
      if (sent != static_cast<int>(request.size())) {
        return Outcome::NotSent;
      }
      // A read reply carries the same items as its request, now with values, and so has the same
      // size.
      const std::size_t expected = (kind == 'R') ? request.size() : WriteReplySize;
      // Large enough for any reply awaited, since finish stops the process for requests over 255
      // bytes.
      char buffer[256];
      const int received = connection->receive(buffer, expected, reply_timeout);
      if (received <= 0) {
        return Outcome::NoReply;
      }
      const std::size_t count =
          static_cast<std::size_t>(received) < expected ? static_cast<std::size_t>(received) : expected;
      reply.assign(buffer, buffer + count);
      return Outcome::Replied;
    }

    bool exchange() { return transfer() == Outcome::Replied; }

    // Shared by followLine and stopLine, which differ only in the control type. The packet comes
    // to 51 bytes: 43 of items and 8 of framing.
    void appendLineCommand(std::int32_t control_type, std::int32_t x, std::int32_t y,
                           std::uint16_t direction)
    {
      PacketBytes& bytes = begin('W');
      writeControlMode(bytes, 0);
      writeControlType(bytes, control_type);
      writeLineFrameApply(bytes, 1);
      writeLineFrameX(bytes, negated(x));
      writeLineFrameY(bytes, negated(y));
      // The opposite angle modulo one turn: 0x4000 becomes 0xC000, and 0 gives 0x10000, which the
      // cast brings back to 0.
      writeLineFrameHeading(bytes, static_cast<std::uint16_t>(0x10000u - direction));
      writeStraightTarget(bytes, times256(straight_velocity));
      writeTurnTarget(bytes, times256(rotation_velocity));
    }
  };

  CommandPacket::CommandPacket() : pimpl(new pImpl) {}

  CommandPacket::~CommandPacket() = default;

  void CommandPacket::setConnection(Connection* connection)
  {
    pimpl->connection = connection;
  }

  // Appends a byte on each call, so it must run once per packet, after the last item.
  void CommandPacket::finish(PacketBytes& packet)
  {
    packet.push_back(0);
    const std::size_t packet_size = packet.size();
    if (!(packet_size < 256)) {
      // Fatal in every build type: the length byte cannot frame it.
      std::fprintf(stderr, "%s:%d: %s: Assertion `packet_size < 256' failed.\n", __FILE__,
                   __LINE__, __func__);
      std::abort();
    }
    if (packet_size < HeaderSize + 1) {
      return;  // not a packet of ours; nothing to frame
    }
    // The length must be in place before either sum is taken, as both cover it.
    packet[3] = static_cast<std::uint8_t>(packet_size);
    std::uint8_t header_sum = 0;
    for (std::size_t i = 0; i < 5; ++i) {
      header_sum = static_cast<std::uint8_t>(header_sum + packet[i]);
    }
    packet[5] = header_sum;
    std::uint8_t sum = 0;
    for (std::size_t i = 0; i + 1 < packet_size; ++i) {
      // Covers everything before the last byte, the header sum included. An 'R' packet without
      // items has length 8, header sum 175 and packet sum 94.
      sum = static_cast<std::uint8_t>(sum + packet[i]);
    }
    packet[packet_size - 1] = sum;
  }

  bool CommandPacket::followLine(std::int32_t x, std::int32_t y, std::uint16_t direction)
  {
    pimpl->appendLineCommand(tuvak::FollowLine, x, y, direction);
    return pimpl->exchange();
  }

  bool CommandPacket::stopLine(std::int32_t x, std::int32_t y, std::uint16_t direction)
  {
    pimpl->appendLineCommand(tuvak::StopAtLine, x, y, direction);
    return pimpl->exchange();
  }

  // The centre is sent negated like a line's origin, but no heading or apply flag goes with it;
  // the radius is sent unscaled.
  bool CommandPacket::followCircle(std::int32_t x, std::int32_t y, std::int32_t radius)
  {
    PacketBytes& bytes = pimpl->begin('W');
    writeControlMode(bytes, 0);
    writeControlType(bytes, tuvak::FollowCircle);
    writeLineFrameX(bytes, negated(x));
    writeLineFrameY(bytes, negated(y));
    writeCircleRadius(bytes, radius);
    writeStraightTarget(bytes, times256(pimpl->straight_velocity));
    writeTurnTarget(bytes, times256(pimpl->rotation_velocity));
    return pimpl->exchange();
  }

  bool CommandPacket::spin(std::int32_t angle)
  {
    PacketBytes& bytes = pimpl->begin('W');
    writeControlMode(bytes, 0);
    writeControlType(bytes, tuvak::Spin);
    writeTargetAngle(bytes, angle);
    writeTurnTarget(bytes, times256(pimpl->rotation_velocity));
    return pimpl->exchange();
  }

  // Same items as spin; only the control type tells the controller how to take the angle.
  bool CommandPacket::turnTo(std::int32_t direction)
  {
    PacketBytes& bytes = pimpl->begin('W');
    writeControlMode(bytes, 0);
    writeControlType(bytes, tuvak::TurnTo);
    writeTargetAngle(bytes, direction);
    writeTurnTarget(bytes, times256(pimpl->rotation_velocity));
    return pimpl->exchange();
  }

  // Leaves the stored velocities alone, so the next line or circle command moves at the earlier
  // speed again.
  bool CommandPacket::stop()
  {
    PacketBytes& bytes = pimpl->begin('W');
    writeControlMode(bytes, 0);
    writeStraightTarget(bytes, 0);
    writeTurnTarget(bytes, 0);
    return pimpl->exchange();
  }

  bool CommandPacket::setStraightVelocity(std::int32_t mm_per_sec)
  {
    // Stored before the exchange, so later commands use it even if this one fails.
    pimpl->straight_velocity = mm_per_sec;
    PacketBytes& bytes = pimpl->begin('W');
    writeStraightTarget(bytes, times256(mm_per_sec));
    return pimpl->exchange();
  }

  bool CommandPacket::setWheelVelocity(unsigned wheel, std::int32_t mm_per_sec)
  {
    if (wheel > 1) {
      return false;
    }
    PacketBytes& bytes = pimpl->begin('W');
    // Wheel commands select control mode 1; the path commands and stop write 0 again.
    writeControlMode(bytes, 1);
    if (wheel == 0) {
      writeWheel0Target(bytes, times256(mm_per_sec));
    } else {
      writeWheel1Target(bytes, times256(mm_per_sec));
    }
    return pimpl->exchange();
  }

  bool CommandPacket::readPosition(std::int32_t& x, std::int32_t& y, std::uint16_t& heading)
  {
    PacketBytes& bytes = pimpl->begin('R');
    writeOdometryX(bytes, 0);
    writeOdometryY(bytes, 0);
    writeOdometryHeading(bytes, 0);
    if (!pimpl->exchange()) {
      return false;
    }
    // Addresses are not compared, so the reads must follow the order of the writes above.
    ReplyCursor cursor(pimpl->reply);
    const std::int32_t read_x = readOdometryX(cursor);
    const std::int32_t read_y = readOdometryY(cursor);
    const std::uint16_t read_heading = readOdometryHeading(cursor);
    if (!cursor.complete) {
      return false;
    }
    x = read_x;
    y = read_y;
    heading = read_heading;
    return true;
  }

  bool CommandPacket::readStable(bool& stable)
  {
    PacketBytes& bytes = pimpl->begin('R');
    writeStraightReached(bytes, 0);
    writeTurnReached(bytes, 0);
    if (!pimpl->exchange()) {
      return false;
    }
    ReplyCursor cursor(pimpl->reply);
    // Kept signed, because the product below depends on the signs.
    const int straight = readStraightReached(cursor);
    const int turn = readTurnReached(cursor);
    if (!cursor.complete) {
      return false;
    }
    // Both reached flags nonzero and of the same sign.
    stable = straight * turn > 0;
    return true;
  }

  bool CommandPacket::readVersion(std::uint8_t& version1, std::uint8_t& version2,
                                  std::uint8_t& version3)
  {
    PacketBytes& bytes = pimpl->begin('R');
    writeVersion1(bytes, 0);
    writeVersion2(bytes, 0);
    writeVersion3(bytes, 0);
    // Calls transfer directly because NotSent must leave the outputs untouched, while NoReply must
    // zero them.
    const pImpl::Outcome outcome = pimpl->transfer();
    if (outcome == pImpl::Outcome::NotSent) {
      return false;
    }
    bool complete = false;
    std::uint8_t read1 = 0;
    std::uint8_t read2 = 0;
    std::uint8_t read3 = 0;
    if (outcome == pImpl::Outcome::Replied) {
      ReplyCursor cursor(pimpl->reply);
      read1 = readVersion1(cursor);
      read2 = readVersion2(cursor);
      read3 = readVersion3(cursor);
      complete = cursor.complete;
    }
    // Went out but no full answer: the outputs read 0, as for a silent controller.
    version1 = complete ? read1 : 0;
    version2 = complete ? read2 : 0;
    version3 = complete ? read3 : 0;
    return complete;
  }

  // Sends an 8-byte packet without items and leaves the argument unchanged; the result only tells
  // whether anything answered.
  bool CommandPacket::spareQuery1(int&)
  {
    pimpl->begin('R');
    return pimpl->exchange();
  }

  bool CommandPacket::spareQuery2(int&)
  {
    pimpl->begin('R');
    return pimpl->exchange();
  }

  const PacketBytes& CommandPacket::request() const
  {
    return pimpl->request;
  }

  const PacketBytes& CommandPacket::reply() const
  {
    return pimpl->reply;
  }
}
