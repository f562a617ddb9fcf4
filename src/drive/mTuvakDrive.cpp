/*
 * Passes each drive call to an inner TuvakDrive that talks over the connection of a MonitoredLink,
 * wired up once in the pImpl constructor. Motion commands and poses go straight through, while the
 * results of connect, isConnected and timestamp pass through the link, which may log them or put a
 * logged value in their place. The inner call is made first in those three, so its traffic takes
 * place in each mode.
 */
#include "drive/mTuvakDrive.h"

#include "drive/TuvakDrive.h"
#include "monitor/MonitorModeManager.h"
#include "monitor/MonitoredLink.h"

namespace tolm
{
  // The driver is destroyed last: it sends nothing on destruction and never owns the link.
  struct mTuvakDrive::pImpl
  {
    TuvakDrive drive;
    MonitoredLink link;

    // The driver is declared first, so the link is already built when this body hands over its
    // connection. setConnection marks it as not owned, which is why the driver can outlive the
    // link without deleting its connection.
    pImpl() : link("mTuvakDrive") { drive.setConnection(link.connection()); }
  };

  mTuvakDrive::mTuvakDrive() : pimpl(new pImpl) {}

  mTuvakDrive::~mTuvakDrive() = default;

  const char* mTuvakDrive::what()
  {
    return pimpl->drive.what();
  }

  long32 mTuvakDrive::timestamp()
  {
    return pimpl->link.timestampResult(pimpl->drive.timestamp());
  }

  bool mTuvakDrive::connect(const char* device, long32 baudrate)
  {
    if (pimpl->link.mode() == Simulation) {
      // The host takes the place of the device path and the port that of the baud rate. This
      // result is returned directly, without passing through connectResult.
      return pimpl->drive.connect(MonitoredLink::loopbackHost(), MonitoredLink::simulatedPort(device));
    }
    bool replay_failed = false;
    const bool connected = pimpl->link.connectResult(pimpl->drive.connect(device, baudrate), &replay_failed);
    // The inner driver may have connected even though its logged result could not be replayed;
    // closing it keeps its state in line with the false returned.
    if (replay_failed) {
      disconnect();
    }
    return connected;
  }

  void mTuvakDrive::disconnect()
  {
    pimpl->drive.disconnect();
  }

  // Each call uses up a log record in Playback, so adding or removing a call shifts the later
  // ones. Use linkAlive for a check that leaves the log alone.
  bool mTuvakDrive::isConnected()
  {
    return pimpl->link.isConnectedResult(pimpl->drive.isConnected());
  }

  bool mTuvakDrive::linkAlive()
  {
    return pimpl->link.linkAlive();
  }

  // Changes the driver's connection only; linkAlive still asks the link built with this object.
  void mTuvakDrive::setConnection(Connection* con)
  {
    pimpl->drive.setConnection(con);
  }

  Connection* mTuvakDrive::connection()
  {
    return pimpl->drive.connection();
  }

  void mTuvakDrive::followLine(const Position<long32>& line, const Coordinate* coordinate)
  {
    pimpl->drive.followLine(line, coordinate);
  }

  void mTuvakDrive::followLine(long32 x, long32 y, const Angle& direction,
                               const Coordinate* coordinate)
  {
    followLine(Position<long32>(x, y, direction), coordinate);
  }

  void mTuvakDrive::stopLine(const Position<long32>& line, const Coordinate* coordinate)
  {
    pimpl->drive.stopLine(line, coordinate);
  }

  void mTuvakDrive::stopLine(long32 x, long32 y, const Angle& direction,
                             const Coordinate* coordinate)
  {
    stopLine(Position<long32>(x, y, direction), coordinate);
  }

  void mTuvakDrive::followCircle(const Point<long32>& center, long32 radius,
                                 const Coordinate* coordinate)
  {
    pimpl->drive.followCircle(center, radius, coordinate);
  }

  void mTuvakDrive::followCircle(long32 x, long32 y, long32 radius, const Coordinate* coordinate)
  {
    followCircle(Point<long32>(x, y), radius, coordinate);
  }

  void mTuvakDrive::spareCommand1()
  {
    pimpl->drive.spareCommand1();
  }

  void mTuvakDrive::spin(const Angle& angle)
  {
    pimpl->drive.spin(angle);
  }

  void mTuvakDrive::turnTo(const Angle& direction, const Coordinate* coordinate)
  {
    pimpl->drive.turnTo(direction, coordinate);
  }

  void mTuvakDrive::stop()
  {
    pimpl->drive.stop();
  }

  void mTuvakDrive::spareCommand2()
  {
    pimpl->drive.spareCommand2();
  }

  // When no reply comes, the inner driver disconnects and gives a zero pose; linkAlive can then
  // tell that from a real one.
  Position<long32> mTuvakDrive::position(const Coordinate* coordinate)
  {
    return pimpl->drive.position(coordinate);
  }

  int mTuvakDrive::spareQuery1()
  {
    return pimpl->drive.spareQuery1();
  }

  int mTuvakDrive::spareQuery2()
  {
    return pimpl->drive.spareQuery2();
  }

  Angle mTuvakDrive::spareAngleQuery()
  {
    return pimpl->drive.spareAngleQuery();
  }

  // Moves the inner driver's frame, a separate node of the tree from this wrapper's own Coordinate
  // base, which stays where it is.
  void mTuvakDrive::setPosition(const Position<long32>& position, const Coordinate* coordinate)
  {
    pimpl->drive.setPosition(position, coordinate);
  }

  void mTuvakDrive::adjustPosition(const Position<long32>& delta)
  {
    pimpl->drive.adjustPosition(delta);
  }

  void mTuvakDrive::setStraightVelocity(int mm_per_sec)
  {
    pimpl->drive.setStraightVelocity(mm_per_sec);
  }

  void mTuvakDrive::spareSetting1()
  {
    pimpl->drive.spareSetting1();
  }

  void mTuvakDrive::spareSetting2()
  {
    pimpl->drive.spareSetting2();
  }

  void mTuvakDrive::spareSetting3()
  {
    pimpl->drive.spareSetting3();
  }

  bool mTuvakDrive::isStable()
  {
    return pimpl->drive.isStable();
  }

  bool mTuvakDrive::setWheelVelocity(unsigned wheel_id, int velocity)
  {
    return pimpl->drive.setWheelVelocity(wheel_id, velocity);
  }

  void mTuvakDrive::spareOperation1()
  {
    pimpl->drive.spareOperation1();
  }

  void mTuvakDrive::spareOperation2()
  {
    pimpl->drive.spareOperation2();
  }

  void mTuvakDrive::spareOperation3()
  {
    pimpl->drive.spareOperation3();
  }

  const char* mTuvakDrive::spareTextQuery()
  {
    return pimpl->drive.spareTextQuery();
  }
}
