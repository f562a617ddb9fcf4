/*
 * Forwards the range finder interface to an inner UrgDevice and lets a MonitoredLink supply the
 * connection it talks over. Connect, isConnected and timestamp also pass their result through the
 * link, which may replace it; the other calls go straight to the driver. The inner call is made
 * first in those three cases, whatever the link then returns.
 */
#include "range_finder/mUrgDevice.h"

#include "monitor/MonitorModeManager.h"
#include "monitor/MonitoredLink.h"
#include "range_finder/UrgDevice.h"

namespace tolm
{
  // The driver is destroyed last: it sends nothing on destruction and never owns the link.
  struct mUrgDevice::pImpl
  {
    UrgDevice urg;
    MonitoredLink link;

    // Set before any connect, so the driver opens the link's connection instead of making a serial
    // port of its own.
    pImpl() : link("mUrgDevice") { urg.setConnection(link.connection()); }
  };

  mUrgDevice::mUrgDevice() : pimpl(new pImpl) {}

  mUrgDevice::~mUrgDevice() = default;

  const char* mUrgDevice::what()
  {
    return pimpl->urg.what();
  }

  long32 mUrgDevice::timestamp()
  {
    // The inner exchange runs as the argument, so its bytes cross the link even when the result is
    // replaced.
    return pimpl->link.timestampResult(pimpl->urg.timestamp());
  }

  bool mUrgDevice::connect(const char* device, long32 baudrate)
  {
    if (pimpl->link.mode() == Simulation) {
      // The SCIP connect finds the sensor at its first rate and keeps the port as the rate.
      return pimpl->urg.connect(MonitoredLink::loopbackHost(), MonitoredLink::simulatedPort(device));
    }
    bool replay_failed = false;
    // In Simulation this point is not reached, so that result bypasses the link.
    const bool connected = pimpl->link.connectResult(pimpl->urg.connect(device, baudrate), &replay_failed);
    // The inner connect may have succeeded although its result could not be replayed; without this
    // the port would stay open behind a false result.
    if (replay_failed) {
      disconnect();
    }
    return connected;
  }

  void mUrgDevice::disconnect()
  {
    pimpl->urg.disconnect();
  }

  bool mUrgDevice::isConnected()
  {
    return pimpl->link.isConnectedResult(pimpl->urg.isConnected());
  }

  void mUrgDevice::setConnection(Connection* con)
  {
    // The driver's bytes then go over the caller's connection, while the three monitored results
    // still pass through the link.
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
