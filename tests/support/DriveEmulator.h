/*
 * Bytes from the link's thread enter through feed, which cuts them into packets; handle then
 * decodes each one, applies it to the register block, records it and builds the reply. The test's
 * thread sets registers and behaviour and reads the record meanwhile, so one mutex guards the
 * shared state. lineCommands, stops and allBytes work on the copy that packets() returns and hold
 * no lock themselves.
 */
#ifndef TOLM_TEST_DRIVE_EMULATOR_H
#define TOLM_TEST_DRIVE_EMULATOR_H

// A stand-in Tuvak drive controller for tests that run whole programs: it keeps a 240-byte
// register block, answers "run" read and write packets as the controller does, and, in place of
// any motion control, puts the robot at the target of each line command at once, so a route is
// run as fast as the packets go. Every packet received is kept, decoded, for the test to check.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>
#include "EmulatorLink.h"

namespace tolm_test
{
  // One register access of a packet. In a read packet, value holds the bytes the request carried,
  // not the register's content sent back.
  struct DriveItem
  {
    int address;
    int width;
    std::int32_t value;
  };

  // bytes is the packet as received, copied before a read reply is written over it.
  struct DrivePacket
  {
    char kind;
    std::vector<DriveItem> items;
    std::string bytes;

    // Compares start addresses only and ignores kind, so a read packet naming the address matches
    // too; callers check for 'W' first.
    bool writes(int address) const
    {
      for (const DriveItem& item : items) {
        if (item.address == address) {
          return true;
        }
      }
      return false;
    }

    // Gives 0 for an absent address as well as for a written zero; ask writes() to tell them
    // apart.
    std::int32_t value(int address) const
    {
      for (const DriveItem& item : items) {
        if (item.address == address) {
          return item.value;
        }
      }
      return 0;
    }
  };

  struct LineCommand
  {
    std::int32_t x;
    std::int32_t y;
    std::uint16_t direction;  // 1/65536 turn
  };

  class DriveEmulator : public EmulatedProtocol
  {
  public:
    enum : int {
      Version1 = 0x05, Version2 = 0x06, Version3 = 0x07, ControlMode = 0x10,
      OdometryX = 0x54, OdometryY = 0x58, OdometryHeading = 0x5C,
      LineFrameX = 0x78, LineFrameY = 0x7C, LineFrameHeading = 0x80, ControlType = 0x9C,
      StraightReached = 0xAD, StraightTarget = 0xB0, TurnReached = 0xBD, TurnTarget = 0xC0,
    };

    // Both "reached" registers start at 1, so a client polling them finds the robot at rest.
    DriveEmulator()
    {
      for (std::uint8_t& byte : block_) {
        byte = 0;
      }
      block_[Version3] = 1;
      setStable(true);
    }

    // Packets may arrive split or joined, so the unfinished tail stays in pending_ for the next
    // call, and one call can answer several packets.
    std::string feed(const char* data, size_t size) override
    {
      std::lock_guard<std::mutex> guard(mutex_);
      pending_.append(data, size);
      std::string out;
      for (;;) {
        // Resynchronise on "run" after noise.
        while (!pending_.empty() && !couldStartPacket(pending_)) {
          pending_.erase(0, 1);
        }
        if (pending_.size() < 4) {
          break;
        }
        // The length byte counts the whole packet, header and checksum included.
        const size_t n = static_cast<std::uint8_t>(pending_[3]);
        // handle reads up to byte 6 and copies 8 bytes for an acknowledgement, so anything shorter
        // is taken as noise. Dropping the 'r' makes the search go on behind it.
        if (n < 8) {
          pending_.erase(0, 1);
          continue;
        }
        if (pending_.size() < n) {
          break;
        }
        const std::string packet = pending_.substr(0, n);
        pending_.erase(0, n);
        // While silent, packets are consumed without being applied or recorded, so they do not
        // count towards vanish_after_ either.
        if (answer_) {
          out += handle(packet);
        }
      }
      return out;
    }

    bool vanishNow() override
    {
      std::lock_guard<std::mutex> guard(mutex_);
      return vanish_after_ >= 0 && static_cast<int>(packets_.size()) >= vanish_after_;
    }

    // Pull the plug once this many packets have been received (and answered).
    void vanishAfterPackets(int count)
    {
      std::lock_guard<std::mutex> guard(mutex_);
      // Compared with all packets recorded since construction, not since this call. With 0 the
      // plug is pulled after the next feed.
      vanish_after_ = count;
    }

    void setAnswering(bool answer)
    {
      std::lock_guard<std::mutex> guard(mutex_);
      answer_ = answer;
    }

    void setStable(bool stable)
    {
      std::lock_guard<std::mutex> guard(mutex_);
      // Ordinary registers: a write packet to these addresses replaces the values set here.
      block_[StraightReached] = stable ? 1 : 0;
      block_[TurnReached] = stable ? 1 : 0;
    }

    void setVersion(int v1, int v2, int v3)
    {
      std::lock_guard<std::mutex> guard(mutex_);
      block_[Version1] = static_cast<std::uint8_t>(v1);
      block_[Version2] = static_cast<std::uint8_t>(v2);
      block_[Version3] = static_cast<std::uint8_t>(v3);
    }

    void setPose(std::int32_t x, std::int32_t y, std::uint16_t heading)
    {
      std::lock_guard<std::mutex> guard(mutex_);
      // The unsigned cast keeps the two's complement bits, so negative positions survive store and
      // load.
      store(OdometryX, 4, static_cast<std::uint32_t>(x));
      store(OdometryY, 4, static_cast<std::uint32_t>(y));
      store(OdometryHeading, 2, heading);
    }

    // The controller's own pose: x, y in mm, heading in 1/65536 turn.
    void pose(std::int32_t& x, std::int32_t& y, std::uint16_t& heading)
    {
      std::lock_guard<std::mutex> guard(mutex_);
      x = static_cast<std::int32_t>(load(OdometryX, 4));
      y = static_cast<std::int32_t>(load(OdometryY, 4));
      heading = static_cast<std::uint16_t>(load(OdometryHeading, 2));
    }

    // Returns a copy, so the caller can walk it while the link's thread adds more.
    std::vector<DrivePacket> packets()
    {
      std::lock_guard<std::mutex> guard(mutex_);
      return packets_;
    }

    // The line commands in the controller's terms (the driver negates them on the wire).
    std::vector<LineCommand> lineCommands()
    {
      std::vector<LineCommand> lines;
      for (const DrivePacket& p : packets()) {
        if (p.kind == 'W' && p.writes(ControlType) && p.value(ControlType) == 2) {
          // The mask undoes the sign extension of the 16-bit heading: 0xC000 was recorded as
          // -16384, becomes 49152 again, and 65536 - 49152 gives 16384, a quarter turn. A heading
          // of 0 gives 65536, which the cast wraps to 0.
          lines.push_back(LineCommand{-p.value(LineFrameX), -p.value(LineFrameY),
                                      static_cast<std::uint16_t>(65536 - (p.value(LineFrameHeading) & 0xffff))});
        }
      }
      return lines;
    }

    // Stop packets: ControlMode, StraightTarget and TurnTarget only, both targets 0.
    int stops()
    {
      int count = 0;
      for (const DrivePacket& p : packets()) {
        // Exactly three items, each confirmed by writes(), so a target that is merely absent is
        // not taken for 0.
        if (p.kind == 'W' && p.items.size() == 3 && p.writes(ControlMode) &&
            p.writes(StraightTarget) && p.writes(TurnTarget) && p.value(StraightTarget) == 0 &&
            p.value(TurnTarget) == 0) {
          ++count;
        }
      }
      return count;
    }

    // Every byte received, in order.
    std::string allBytes()
    {
      // Joined from the recorded packets, so skipped noise and packets dropped while silent are
      // not in it.
      std::string all;
      for (const DrivePacket& p : packets()) {
        all += p.bytes;
      }
      return all;
    }

  private:
    // True for an incomplete prefix and for an empty string, so a header split between two reads
    // is not thrown away.
    static bool couldStartPacket(const std::string& bytes)
    {
      static const char run[] = "run";
      for (size_t i = 0; i < 3 && i < bytes.size(); ++i) {
        if (bytes[i] != run[i]) {
          return false;
        }
      }
      return true;
    }

    // Lowest byte first: 1000 (0x3E8) in four bytes is stored as E8 03 00 00. The caller must keep
    // address + width within the block.
    void store(int address, int width, std::uint32_t value)
    {
      for (int i = 0; i < width; ++i) {
        block_[address + i] = static_cast<std::uint8_t>(value >> (8 * i));
      }
    }

    std::uint32_t load(int address, int width) const
    {
      std::uint32_t value = 0;
      // Starts at the highest address, which holds the most significant byte, to reverse store().
      for (int i = width - 1; i >= 0; --i) {
        value = (value << 8) | block_[address + i];
      }
      return value;
    }

    // Sum of the first count bytes modulo 256: "run" gives 114 + 117 + 110 = 341, hence 85.
    static std::uint8_t sum(const std::string& bytes, size_t count)
    {
      unsigned total = 0;
      for (size_t i = 0; i < count && i < bytes.size(); ++i) {
        total += static_cast<std::uint8_t>(bytes[i]);
      }
      return static_cast<std::uint8_t>(total);
    }

    // Expects at least 8 bytes and the mutex held. Byte 4 is the kind, byte 6 the item count,
    // items start at byte 7 as address, width and data, and the last byte is the checksum. The
    // packet is taken by value because a read reply is built in place.
    std::string handle(std::string packet)
    {
      const size_t n = packet.size();
      DrivePacket decoded;
      decoded.kind = packet[4];
      decoded.bytes = packet;
      const int count = static_cast<std::uint8_t>(packet[6]);
      size_t pos = 7;
      // n - 1 keeps the checksum from being read as item data, even if the count promises more
      // items than the packet holds.
      for (int i = 0; i < count && pos + 2 <= n - 1; ++i) {
        const int address = static_cast<std::uint8_t>(packet[pos]);
        const int width = static_cast<std::uint8_t>(packet[pos + 1]);
        pos += 2;
        // A cut-off item ends the decoding; the items before it have already been applied and stay
        // recorded.
        if (pos + width > n - 1) {
          break;
        }
        std::uint32_t value = 0;
        for (int k = 0; k < width; ++k) {
          // Data travels most significant byte first, the reverse of the order in block_.
          value = (value << 8) | static_cast<std::uint8_t>(packet[pos + k]);
        }
        // Keeps accesses inside the block: four bytes at 238 would end at 242, so a write there is
        // recorded but not stored, and a read yields 0.
        const bool fits = (width == 1 || width == 2 || width == 4) && address + width <= 240;
        if (decoded.kind == 'W' && fits) {
          store(address, width, value);
        } else if (decoded.kind == 'R') {
          const std::uint32_t current = fits ? load(address, width) : 0;
          for (int k = 0; k < width; ++k) {
            packet[pos + k] = static_cast<char>(current >> (8 * (width - 1 - k)));
          }
        }
        // Sign-extend the narrow values for the test's checks.
        std::int32_t signed_value = static_cast<std::int32_t>(value);
        if (width == 1) {
          signed_value = static_cast<std::int8_t>(value);
        } else if (width == 2) {
          signed_value = static_cast<std::int16_t>(value);
        }
        decoded.items.push_back(DriveItem{address, width, signed_value});
        pos += width;
      }
      // Recorded before the reply is returned, so vanishNow, asked after the reply is sent,
      // already counts this packet.
      packets_.push_back(decoded);

      if (decoded.kind == 'W') {
        if (decoded.writes(ControlType) && decoded.value(ControlType) == 2) {
          // No motion control here: the robot stands at the line's origin at once.
          store(OdometryX, 4, static_cast<std::uint32_t>(-decoded.value(LineFrameX)));
          store(OdometryY, 4, static_cast<std::uint32_t>(-decoded.value(LineFrameY)));
          // A heading of 0 gives 65536, of which store() keeps the low two bytes, again 0.
          store(OdometryHeading, 2, static_cast<std::uint32_t>(65536 - (decoded.value(LineFrameHeading) & 0xffff)));
        }
        // The acknowledgement is the request's header with an item count of 0 and a new checksum
        // as its eighth byte.
        std::string ack = packet.substr(0, 8);
        ack[6] = 0;
        ack[7] = static_cast<char>(sum(ack, 7));
        return ack;
      }
      if (decoded.kind == 'R') {
        // The register values have replaced the request's data, so the checksum must be computed
        // again.
        packet[n - 1] = static_cast<char>(sum(packet, n - 1));
        return packet;
      }
      // Other kinds are recorded but get no answer.
      return std::string();
    }

    // Not recursive: handle, store and load rely on the caller's lock and must not take it again.
    std::mutex mutex_;
    std::uint8_t block_[240];
    std::string pending_;
    std::vector<DrivePacket> packets_;
    bool answer_ = true;
    // Negative means the plug is never pulled.
    int vanish_after_ = -1;
  };
}

#endif
