#ifndef TOLM_MONITORED_LINK_H
#define TOLM_MONITORED_LINK_H

// The byte stream and the log of one monitored driver, picked by the run mode: a serial port
// (None, Monitoring), a serial port behind an mConnection with the driver's own log (Recording,
// Playback), or a TCP socket to the simulated device whose time-outs count simulated time
// (Simulation). The driver's connect, is-connected and timestamp results pass through here to
// be recorded or replayed.

#include <memory>
#include "geometry/Point.h"

namespace tolm
{
  class Connection;

  class MonitoredLink
  {
  public:
    // log_base names the driver's own log ("mTuvakDrive", "mUrgDevice"); it is named before
    // the connection's log, so that the files pair up by their counts.
    explicit MonitoredLink(const char* log_base);
    ~MonitoredLink();
    MonitoredLink(const MonitoredLink&) = delete;
    MonitoredLink& operator=(const MonitoredLink&) = delete;

    int mode() const;
    // The stream the inner driver is given; owned here.
    Connection* connection();

    // The simulated device's port for a device path (Simulation), 0 when none exists.
    static int simulatedPort(const char* device);
    static const char* loopbackHost();

    // The connect result as recorded or replayed; false when the replay failed.
    bool connectResult(bool connected, bool* replay_failed);
    // The is-connected answer: in Playback the inner driver's answer only keeps the link's log
    // in step, and the value comes from this log alone (false once it runs out).
    bool isConnectedResult(bool connected);
    // A replay that fails leaves the driver's own value.
    long32 timestampResult(int value);
    // Whether the device can still be reached, found without writing or reading a record:
    // the port's or socket's own state, in Playback whether the link's log has records left.
    bool linkAlive();

  private:
    struct pImpl;
    std::unique_ptr<pImpl> pimpl;
  };
}

#endif
