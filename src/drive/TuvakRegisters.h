#ifndef TOLM_TUVAK_REGISTERS_H
#define TOLM_TUVAK_REGISTERS_H

// The Tuvak drive controller's register addresses (byte offsets into its 240-byte block) and the
// item writers and readers that the "run" packets of the drive driver are built from.
// Values travel most significant byte first; a reader trusts the reply's width byte, not ours,
// but never reads past the bytes that actually arrived.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tolm
{
  namespace tuvak
  {
    // Every register of the block; the client reads and writes only the 20 that have accessors.
    enum Register : std::uint8_t {
      Reinitialize = 0x00,
      Version0 = 0x04,
      Version1 = 0x05,
      Version2 = 0x06,
      Version3 = 0x07,
      Register08 = 0x08,
      Register0C = 0x0C,
      ControlMode = 0x10,
      Encoder0Flag = 0x14,
      Encoder1Flag = 0x1A,
      Motor0Flag = 0x20,
      Motor0Field1 = 0x24,
      Motor0Field2 = 0x28,
      Motor1Flag = 0x2C,
      Motor1Field1 = 0x30,
      Motor1Field2 = 0x34,
      WheelMixFlag = 0x48,
      WheelMixGain = 0x4C,
      OdometrySet = 0x50,
      OdometryX = 0x54,
      OdometryY = 0x58,
      OdometryHeading = 0x5C,
      LineFrameSet = 0x74,
      LineFrameX = 0x78,
      LineFrameY = 0x7C,
      LineFrameHeading = 0x80,
      PathFlag = 0x98,
      LineFrameApply = 0x99,
      ControlType = 0x9C,
      TargetAngle = 0xA4,
      CircleRadius = 0xA8,
      StraightRampFlag = 0xAC,
      StraightReached = 0xAD,
      StraightTarget = 0xB0,
      StraightCurrent = 0xB4,
      StraightStep = 0xB8,
      TurnRampFlag = 0xBC,
      TurnReached = 0xBD,
      TurnTarget = 0xC0,
      TurnCurrent = 0xC4,
      TurnStep = 0xC8,
      WheelDirectFlag = 0xCC,
      Wheel0Target = 0xD4,
      Wheel1Target = 0xE4,
    };

    // Values of ControlType that the path commands write.
    enum ControlTypeValue : std::int32_t {
      FollowLine = 2,
      StopAtLine = 3,
      FollowCircle = 4,
      Spin = 6,
      TurnTo = 7,
    };
  }

  using PacketBytes = std::vector<std::uint8_t>;

  // Where decoding stands in a received reply. `complete` turns false, and stays false, as soon
  // as an item asks for more bytes than are left.
  struct ReplyCursor
  {
    const std::uint8_t* next;
    const std::uint8_t* end;
    bool complete;

    explicit ReplyCursor(const PacketBytes& reply, std::size_t start = 7)
      : next(reply.data() + (start < reply.size() ? start : reply.size())),
        end(reply.data() + reply.size()),
        complete(start <= reply.size())
    {
    }
  };

  // Appends the low `width` bytes of the value, most significant first, and counts one more item
  // in byte 6 of the packet.
  void appendItemValue(PacketBytes& bytes, std::uint32_t value, int width);
  // Reads `width` bytes, most significant first, into a 32-bit accumulator (width 0 gives 0).
  // Past the end of the reply it reads nothing, returns 0 and marks the cursor incomplete.
  std::uint32_t readItemValue(ReplyCursor& cursor, int width);

  // The accessors of the registers the drive driver uses. A writer appends the item (address,
  // the register's width, value); a reader decodes the next item of a reply, skipping its address
  // and taking the width the reply states, and converts it to the register's type.
  void writeVersion1(PacketBytes& bytes, std::uint8_t value);
  void writeVersion2(PacketBytes& bytes, std::uint8_t value);
  void writeVersion3(PacketBytes& bytes, std::uint8_t value);
  void writeControlMode(PacketBytes& bytes, std::int32_t value);
  void writeOdometryX(PacketBytes& bytes, std::int32_t value);
  void writeOdometryY(PacketBytes& bytes, std::int32_t value);
  void writeOdometryHeading(PacketBytes& bytes, std::uint16_t value);
  void writeLineFrameX(PacketBytes& bytes, std::int32_t value);
  void writeLineFrameY(PacketBytes& bytes, std::int32_t value);
  void writeLineFrameHeading(PacketBytes& bytes, std::uint16_t value);
  void writeLineFrameApply(PacketBytes& bytes, std::int8_t value);
  void writeControlType(PacketBytes& bytes, std::int32_t value);
  void writeTargetAngle(PacketBytes& bytes, std::int32_t value);
  void writeCircleRadius(PacketBytes& bytes, std::int32_t value);
  void writeStraightReached(PacketBytes& bytes, std::int8_t value);
  void writeStraightTarget(PacketBytes& bytes, std::int32_t value);
  void writeTurnReached(PacketBytes& bytes, std::int8_t value);
  void writeTurnTarget(PacketBytes& bytes, std::int32_t value);
  void writeWheel0Target(PacketBytes& bytes, std::int32_t value);
  void writeWheel1Target(PacketBytes& bytes, std::int32_t value);

  std::uint8_t readVersion1(ReplyCursor& cursor);
  std::uint8_t readVersion2(ReplyCursor& cursor);
  std::uint8_t readVersion3(ReplyCursor& cursor);
  std::int32_t readControlMode(ReplyCursor& cursor);
  std::int32_t readOdometryX(ReplyCursor& cursor);
  std::int32_t readOdometryY(ReplyCursor& cursor);
  std::uint16_t readOdometryHeading(ReplyCursor& cursor);
  std::int32_t readLineFrameX(ReplyCursor& cursor);
  std::int32_t readLineFrameY(ReplyCursor& cursor);
  std::uint16_t readLineFrameHeading(ReplyCursor& cursor);
  std::int8_t readLineFrameApply(ReplyCursor& cursor);
  std::int32_t readControlType(ReplyCursor& cursor);
  std::int32_t readTargetAngle(ReplyCursor& cursor);
  std::int32_t readCircleRadius(ReplyCursor& cursor);
  std::int8_t readStraightReached(ReplyCursor& cursor);
  std::int32_t readStraightTarget(ReplyCursor& cursor);
  std::int8_t readTurnReached(ReplyCursor& cursor);
  std::int32_t readTurnTarget(ReplyCursor& cursor);
  std::int32_t readWheel0Target(ReplyCursor& cursor);
  std::int32_t readWheel1Target(ReplyCursor& cursor);
}

#endif
