#include "range_finder/mUrgDevice.h"

#include "connection/SerialDevice.h"
#include "connection/TcpipSocket.h"
#include "monitor/LogNameRegistry.h"
#include "monitor/MonitorDataHandler.h"
#include "monitor/MonitorModeManager.h"
#include "monitor/mConnection.h"
#include "range_finder/UrgDevice.h"
#include "simulator/DeviceManager.h"

namespace tolm
{
  namespace
  {
    const char* const LoopbackHost = "localhost";
  }

  // Members are destroyed bottom up: the log, the link, the serial port, then the driver,
  // which sends nothing on destruction and never owns the link it was given.
  struct mUrgDevice::pImpl
  {
    UrgDevice urg;
    int mode;
    std::unique_ptr<SerialDevice> serial;
    std::unique_ptr<Connection> link;
    std::unique_ptr<MonitorDataHandler> log;

    pImpl() : mode(MonitorModeManager::object()->mode())
    {
      if (mode == Simulation) {
        link.reset(new TcpipSocket);
        urg.setConnection(link.get());
        return;
      }
      serial.reset(new SerialDevice);
      if (mode == Recording || mode == Playback) {
        // The wrapper's log is named before its connection's, so the files pair up by order.
        log.reset(new MonitorDataHandler(LogNameRegistry::object()->nextName("mUrgDevice"), mode));
        link.reset(new mConnection(serial.get()));
        urg.setConnection(link.get());
      } else {
        urg.setConnection(serial.get());
      }
    }

    bool logged() const { return log != nullptr; }
  };

  mUrgDevice::mUrgDevice() : pimpl(new pImpl) {}

  mUrgDevice::~mUrgDevice() = default;

  const char* mUrgDevice::what()
  {
    return pimpl->urg.what();
  }

  long32 mUrgDevice::timestamp()
  {
    int value = pimpl->urg.timestamp();
    if (pimpl->logged()) {
      pimpl->log->fetch(value);
    }
    return value;
  }

  bool mUrgDevice::connect(const char* device, long32 baudrate)
  {
    if (pimpl->mode == Simulation) {
      // The SCIP connect finds the sensor at its first rate and keeps the port as the rate.
      const int port = DeviceManager().port(device);
      return pimpl->urg.connect(LoopbackHost, port);
    }
    bool connected = pimpl->urg.connect(device, baudrate);
    if (!pimpl->logged()) {
      return connected;
    }
    if (pimpl->log->fetch(connected) < 0) {
      disconnect();
      return false;
    }
    return connected;
  }

  void mUrgDevice::disconnect()
  {
    pimpl->urg.disconnect();
  }

  bool mUrgDevice::isConnected()
  {
    // The inner driver asks its link, which records that answer in Recording; Playback asks
    // too, only to keep the link's log in step, and takes the value from this log alone.
    bool connected = pimpl->urg.isConnected();
    if (pimpl->mode == Playback) {
      connected = false;
    }
    if (pimpl->logged()) {
      pimpl->log->fetch(connected);
    }
    return connected;
  }

  void mUrgDevice::setConnection(Connection* con)
  {
    pimpl->urg.setConnection(con);
  }

  Connection* mUrgDevice::connection()
  {
    return pimpl->urg.connection();
  }

  int mUrgDevice::scanMsec() const
  {
    return pimpl->urg.scanMsec();
  }

  long32 mUrgDevice::minDistance() const
  {
    return pimpl->urg.minDistance();
  }

  long32 mUrgDevice::maxDistance() const
  {
    return pimpl->urg.maxDistance();
  }

  int mUrgDevice::maxScanLines() const
  {
    return pimpl->urg.maxScanLines();
  }

  void mUrgDevice::setCaptureTimes(unsigned times)
  {
    pimpl->urg.setCaptureTimes(times);
  }

  void mUrgDevice::setCaptureRange(int first_index, int last_index)
  {
    pimpl->urg.setCaptureRange(first_index, last_index);
  }

  void mUrgDevice::requestData()
  {
    pimpl->urg.requestData();
  }

  bool mUrgDevice::receiveData(std::vector<long32>& distances, long32* timestamp)
  {
    return pimpl->urg.receiveData(distances, timestamp);
  }

  int mUrgDevice::rad2index(double radian) const
  {
    return pimpl->urg.rad2index(radian);
  }

  double mUrgDevice::index2rad(int index) const
  {
    return pimpl->urg.index2rad(index);
  }

  void mUrgDevice::setSkipLines(int lines)
  {
    pimpl->urg.setSkipLines(lines);
  }

  void mUrgDevice::setCaptureMode(int mode)
  {
    pimpl->urg.setCaptureMode(mode);
  }

  void mUrgDevice::spareCommand1()
  {
    pimpl->urg.spareCommand1();
  }

  void mUrgDevice::spareCommand2()
  {
    pimpl->urg.spareCommand2();
  }
}
