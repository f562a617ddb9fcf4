/*
 * Converts targets from a frame of the coordinate tree into the drive's own frame and sends them
 * through one CommandPacket; odometry comes back by the opposite route. The pImpl holds what the
 * calls share: the connection and whether it is owned, the packet that uses it, the last error
 * text and the origin offset. A connection must come first, from setConnection or from connect,
 * which checks the version before accepting the controller. followLine adds the origin offset and
 * position subtracts it.
 */
#include "drive/TuvakDrive.h"

#include <cmath>
#include <string>
#include "connection/Connection.h"
#include "connection/SerialDevice.h"
#include "drive/CommandPacket.h"
#include "geometry/MathUtils.h"

namespace tolm
{
  namespace
  {
    constexpr double TwoPi = 6.283185307179586;
    constexpr const char* NoResponse = "no response from controller.";

    // Radians to 1/65536 turn, truncated toward zero. Angles beyond the 32-bit range wrap as
    // the 32-bit value would instead of overflowing the conversion.
    std::int32_t toController(const Angle& angle)
    {
      // A quarter turn, pi/2, becomes 16384; minus a quarter turn becomes -16384, which reads as
      // 49152 once a caller keeps only 16 bits.
      const double turns = std::trunc(angle.toRad() * 65536.0 / TwoPi);
      if (!std::isfinite(turns)) {
        return 0;
      }
      if (turns >= -2147483648.0 && turns < 2147483648.0) {
        return static_cast<std::int32_t>(turns);
      }
      // fmod leaves a magnitude below 2^32, which fits std::int64_t, and the unsigned cast then
      // reduces it modulo 2^32: 2147483648 comes out as -2147483648.
      const double wrapped = std::fmod(turns, 4294967296.0);
      return static_cast<std::int32_t>(
          static_cast<std::uint32_t>(static_cast<std::int64_t>(wrapped)));
    }

    // The heading is unsigned, so the angle lies in [0, 2 pi).
    Angle fromController(std::uint16_t heading)
    {
      return rad(heading * TwoPi / 65536.0);
    }

    // 32-bit millimetres wrap, as the controller's registers do.
    long32 add32(long32 a, long32 b)
    {
      return static_cast<long32>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
    }

    long32 sub32(long32 a, long32 b)
    {
      return static_cast<long32>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
    }
  }

  struct TuvakDrive::pImpl
  {
    std::string error_text = "no error.";
    Connection* connection = nullptr;
    bool owns_connection = false;
    CommandPacket packet;
    Position<long32> origin_offset;

    // Ownership changes only here. An owned connection is deleted when a different one replaces
    // it; passing the current pointer again keeps the object and just updates the flag. The packet
    // is redirected too, so it does not keep a deleted connection.
    void use(Connection* con, bool owned)
    {
      if (owns_connection && connection != con) {
        delete connection;
      }
      connection = con;
      owns_connection = owned;
      packet.setConnection(con);
    }

    ~pImpl()
    {
      if (owns_connection) {
        delete connection;
      }
    }
  };

  TuvakDrive::TuvakDrive() : pimpl(new pImpl) {}

  TuvakDrive::~TuvakDrive() = default;

  // Holds the last failure, which a later success does not clear. The pointer is good only until
  // the next failure replaces the string.
  const char* TuvakDrive::what()
  {
    return pimpl->error_text.c_str();
  }

  long32 TuvakDrive::timestamp()
  {
    return 0;
  }

  // An installed connection is reused whatever its type; a SerialDevice is made only when there is
  // none. After a failure the object stays installed, so the next call reuses it.
  bool TuvakDrive::connect(const char* device, long32 baudrate)
  {
    if (pimpl->connection) {
      pimpl->connection->disconnect();
    } else {
      pimpl->use(new SerialDevice, true);
    }
    Connection* con = pimpl->connection;
    if (!con->connect(device, baudrate)) {
      pimpl->error_text = con->what();
      return false;
    }

    std::uint8_t version1 = 0;
    std::uint8_t version2 = 0;
    std::uint8_t version3 = 0;
    const char* failure = nullptr;
    // The first two version bytes must be 0 and the third is not compared: 0, 0, 5 passes, 0, 1, 0
    // is refused.
    if (!pimpl->packet.readVersion(version1, version2, version3)) {
      failure = NoResponse;
    } else if (version1 != 0 || version2 != 0) {
      failure = "please update controller version.";
    }
    if (failure) {
      pimpl->error_text = failure;
      con->disconnect();
      return false;
    }
    pimpl->packet.stop();
    return true;
  }

  void TuvakDrive::disconnect()
  {
    if (pimpl->connection) {
      pimpl->connection->disconnect();
    }
  }

  bool TuvakDrive::isConnected()
  {
    return pimpl->connection && pimpl->connection->isConnected();
  }

  void TuvakDrive::setConnection(Connection* con)
  {
    pimpl->use(con, false);
  }

  Connection* TuvakDrive::connection()
  {
    return pimpl->connection;
  }

  // A null coordinate means the line is given in the top frame of the tree. The cast to 16 bits
  // drops whole turns from the heading: a turn and a quarter, 81920 units, goes out as 16384.
  void TuvakDrive::followLine(const Position<long32>& line, const Coordinate* coordinate)
  {
    const Position<long32> own = convertFrom(coordinate, line);
    const Position<long32>& offset = pimpl->origin_offset;
    const Angle direction = own.angle + offset.angle;
    pimpl->packet.followLine(add32(own.x, offset.x), add32(own.y, offset.y),
                             static_cast<std::uint16_t>(toController(direction)));
  }

  void TuvakDrive::followLine(long32 x, long32 y, const Angle& direction,
                              const Coordinate* coordinate)
  {
    followLine(Position<long32>(x, y, direction), coordinate);
  }

  void TuvakDrive::stopLine(const Position<long32>& line, const Coordinate* coordinate)
  {
    const Position<long32> own = convertFrom(coordinate, line);
    pimpl->packet.stopLine(own.x, own.y, static_cast<std::uint16_t>(toController(own.angle)));
  }

  void TuvakDrive::stopLine(long32 x, long32 y, const Angle& direction,
                            const Coordinate* coordinate)
  {
    stopLine(Position<long32>(x, y, direction), coordinate);
  }

  // Frames differ only by a rotation and a shift, so the radius needs no conversion. The centre's
  // angle is a filler and is not sent.
  void TuvakDrive::followCircle(const Point<long32>& center, long32 radius,
                                const Coordinate* coordinate)
  {
    const Position<long32> own =
        convertFrom(coordinate, Position<long32>(center.x, center.y, Angle()));
    pimpl->packet.followCircle(own.x, own.y, radius);
  }

  void TuvakDrive::followCircle(long32 x, long32 y, long32 radius, const Coordinate* coordinate)
  {
    followCircle(Point<long32>(x, y), radius, coordinate);
  }

  void TuvakDrive::spareCommand1() {}

  void TuvakDrive::spin(const Angle& angle)
  {
    pimpl->packet.spin(toController(angle));
  }

  void TuvakDrive::turnTo(const Angle& direction, const Coordinate* coordinate)
  {
    const Position<long32> own = convertFrom(coordinate, Position<long32>(0, 0, direction));
    pimpl->packet.turnTo(toController(own.angle));
  }

  void TuvakDrive::stop()
  {
    pimpl->packet.stop();
  }

  void TuvakDrive::spareCommand2() {}

  // A failed read also closes the connection, so isConnected tells it apart from a real pose at
  // the origin. A null coordinate becomes the root because the conversion is called on the target
  // frame.
  Position<long32> TuvakDrive::position(const Coordinate* coordinate)
  {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint16_t heading = 0;
    if (!pimpl->connection) {
      pimpl->error_text = "no connection.";
      return Position<long32>();
    }
    if (!pimpl->packet.readPosition(x, y, heading)) {
      pimpl->error_text = NoResponse;
      pimpl->connection->disconnect();
      return Position<long32>();
    }
    const Coordinate* target = coordinate ? coordinate : Coordinate::root();
    const Position<long32> pose =
        target->convertFrom(this, Position<long32>(x, y, fromController(heading)));
    const Position<long32>& offset = pimpl->origin_offset;
    return Position<long32>(sub32(pose.x, offset.x), sub32(pose.y, offset.y),
                            pose.angle - offset.angle);
  }

  int TuvakDrive::spareQuery1()
  {
    int value = 0;
    pimpl->packet.spareQuery1(value);
    return 0;
  }

  int TuvakDrive::spareQuery2()
  {
    int value = 0;
    pimpl->packet.spareQuery2(value);
    return 0;
  }

  Angle TuvakDrive::spareAngleQuery()
  {
    return Angle();
  }

  void TuvakDrive::setPosition(const Position<long32>& requested, const Coordinate* coordinate)
  {
    const Position<long32> current = position(coordinate);
    Coordinate* parent_frame = parent();
    if (!parent_frame) {
      return;
    }
    const long32 dx = sub32(requested.x, current.x);
    const long32 dy = sub32(requested.y, current.y);
    const Angle dA = requested.angle - current.angle;
    // Turning by dA about the origin swings the current point to turned; adding current minus
    // turned cancels that swing. With a zero parent offset, a current pose of (100, 0) at 0
    // degrees and a request for (100, 0) at 90 degrees, turned is (0, 100) and moved is (100,
    // -100) at 90 degrees.
    const Position<long32> turned = rotate(current, dA);
    const Position<long32> offset = parent_frame->offset(this);
    const Position<long32> moved(
        add32(offset.x, add32(dx, sub32(current.x, turned.x))),
        add32(offset.y, add32(dy, sub32(current.y, turned.y))), offset.angle + dA);
    setParent(parent_frame, moved);
  }

  // Deltas accumulate. Starting from a zero offset, a delta of 50 in x makes a reading of 1000
  // come back as 1050 and sends a followLine target of 1000 as 950.
  void TuvakDrive::adjustPosition(const Position<long32>& delta)
  {
    Position<long32>& offset = pimpl->origin_offset;
    offset.x = sub32(offset.x, delta.x);
    offset.y = sub32(offset.y, delta.y);
    offset.angle -= delta.angle;
  }

  void TuvakDrive::setStraightVelocity(int mm_per_sec)
  {
    pimpl->packet.setStraightVelocity(mm_per_sec);
  }

  void TuvakDrive::spareSetting1() {}

  void TuvakDrive::spareSetting2() {}

  void TuvakDrive::spareSetting3() {}

  // A failed read counts as not stable, so false alone does not prove that the drive is moving.
  bool TuvakDrive::isStable()
  {
    bool stable = false;
    return pimpl->packet.readStable(stable) && stable;
  }

  bool TuvakDrive::setWheelVelocity(unsigned wheel_id, int velocity)
  {
    return pimpl->packet.setWheelVelocity(wheel_id, velocity);
  }

  void TuvakDrive::spareOperation1() {}

  void TuvakDrive::spareOperation2() {}

  void TuvakDrive::spareOperation3() {}

  const char* TuvakDrive::spareTextQuery()
  {
    return "Not implemented.";
  }
}
