#ifndef TOLM_COMMAND_PACKET_H
#define TOLM_COMMAND_PACKET_H

// Builds one "run" packet per drive operation, sends it on the drive's connection and waits up to
// 100 ms for the reply. Angles arrive already in 1/65536 turn; straight and wheel velocities are
// mm/s, rotation velocity 1/65536 turn per second; the controller gets each velocity times 256.
// Every operation is true when the whole packet went out and at least one reply byte came.

#include <cstdint>
#include <memory>
#include "drive/TuvakRegisters.h"

namespace tolm
{
  class Connection;

  class CommandPacket
  {
  public:
    CommandPacket();
    ~CommandPacket();
    CommandPacket(const CommandPacket&) = delete;
    CommandPacket& operator=(const CommandPacket&) = delete;

    // Not owned; null leaves every operation false without touching any stream.
    void setConnection(Connection* connection);

    bool followLine(std::int32_t x, std::int32_t y, std::uint16_t direction);
    bool stopLine(std::int32_t x, std::int32_t y, std::uint16_t direction);
    bool followCircle(std::int32_t x, std::int32_t y, std::int32_t radius);
    bool spin(std::int32_t angle);
    bool turnTo(std::int32_t direction);
    bool stop();
    // Also becomes the straight velocity of later line and circle commands.
    bool setStraightVelocity(std::int32_t mm_per_sec);
    // Only wheels 0 and 1 exist; any other sends nothing and is false.
    bool setWheelVelocity(unsigned wheel, std::int32_t mm_per_sec);

    // The queries set their outputs only when the whole reply decoded; a reply too short for its
    // items counts as no reply. readVersion zeroes its outputs when the request went out but no
    // full reply came. The spare queries decode nothing.
    bool readPosition(std::int32_t& x, std::int32_t& y, std::uint16_t& heading);
    bool readStable(bool& stable);
    bool readVersion(std::uint8_t& version1, std::uint8_t& version2, std::uint8_t& version3);
    bool spareQuery1(int& value);
    bool spareQuery2(int& value);

    // Appends the packet sum and fills the length and both sums. A packet over 255 bytes cannot
    // be framed and stops the process.
    static void finish(PacketBytes& packet);

    // The packet last built and the bytes of the last reply received.
    const PacketBytes& request() const;
    const PacketBytes& reply() const;

  private:
    struct pImpl;
    std::unique_ptr<pImpl> pimpl;
  };
}

#endif
