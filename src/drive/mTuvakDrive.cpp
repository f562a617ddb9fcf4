#include "drive/mTuvakDrive.h"

#include "connection/SerialDevice.h"
#include "connection/TcpipSocket.h"
#include "drive/TuvakDrive.h"
#include "monitor/LogNameRegistry.h"
#include "monitor/MonitorDataHandler.h"
#include "monitor/MonitorModeManager.h"
#include "monitor/mConnection.h"
#include "simulator/DeviceManager.h"

namespace tolm
{
  namespace
  {
    const char* const LoopbackHost = "localhost";
  }

  // Members are destroyed bottom up: the log, the link, the serial port, then the driver,
  // which sends nothing on destruction and never owns the link it was given.
  struct mTuvakDrive::pImpl
  {
    TuvakDrive drive;
    int mode;
    std::unique_ptr<SerialDevice> serial;
    std::unique_ptr<Connection> link;
    std::unique_ptr<MonitorDataHandler> log;

    pImpl() : mode(MonitorModeManager::object()->mode())
    {
      if (mode == Simulation) {
        link.reset(new TcpipSocket);
        drive.setConnection(link.get());
        return;
      }
      serial.reset(new SerialDevice);
      if (mode == Recording || mode == Playback) {
        // The wrapper's log is named before its connection's, so the files pair up by order.
        log.reset(new MonitorDataHandler(LogNameRegistry::object()->nextName("mTuvakDrive"), mode));
        link.reset(new mConnection(serial.get()));
        drive.setConnection(link.get());
      } else {
        drive.setConnection(serial.get());
      }
    }

    bool logged() const { return log != nullptr; }
  };

  mTuvakDrive::mTuvakDrive() : pimpl(new pImpl) {}

  mTuvakDrive::~mTuvakDrive() = default;

  const char* mTuvakDrive::what()
  {
    return pimpl->drive.what();
  }

  long32 mTuvakDrive::timestamp()
  {
    int value = pimpl->drive.timestamp();
    if (pimpl->logged()) {
      // A failed replay leaves the driver's own value.
      pimpl->log->fetch(value);
    }
    return value;
  }

  bool mTuvakDrive::connect(const char* device, long32 baudrate)
  {
    if (pimpl->mode == Simulation) {
      const int port = DeviceManager().port(device);
      return pimpl->drive.connect(LoopbackHost, port);
    }
    bool connected = pimpl->drive.connect(device, baudrate);
    if (!pimpl->logged()) {
      return connected;
    }
    if (pimpl->log->fetch(connected) < 0) {
      disconnect();
      return false;
    }
    return connected;
  }

  void mTuvakDrive::disconnect()
  {
    pimpl->drive.disconnect();
  }

  bool mTuvakDrive::isConnected()
  {
    // The inner driver asks its link, which records that answer in Recording; Playback asks
    // too, only to keep the link's log in step, and takes the value from this log alone.
    bool connected = pimpl->drive.isConnected();
    if (pimpl->mode == Playback) {
      connected = false;
    }
    if (pimpl->logged()) {
      pimpl->log->fetch(connected);
    }
    return connected;
  }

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
