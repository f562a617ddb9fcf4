/*
 * Builds one of three link set-ups at construction, from the run mode read at that moment, and
 * keeps it for the object's life. The driver's traffic goes through connection(), while its
 * connect, is-connected and timestamp results pass through the log when there is one. Without a
 * log those results come back unchanged.
 */
#include "monitor/MonitoredLink.h"

#include "connection/SerialDevice.h"
#include "monitor/LogNameRegistry.h"
#include "monitor/MonitorDataHandler.h"
#include "monitor/MonitorModeManager.h"
#include "monitor/SimulatedTimeSocket.h"
#include "monitor/mConnection.h"
#include "simulator/DeviceManager.h"

namespace tolm
{
  // Members are destroyed bottom up: the log, the link, then the serial port.
  struct MonitoredLink::pImpl
  {
    int mode;
    std::unique_ptr<SerialDevice> serial;
    std::unique_ptr<Connection> link;
    // The link when it is an mConnection (Recording, Playback), else null.
    mConnection* monitored = nullptr;
    std::unique_ptr<MonitorDataHandler> log;

    explicit pImpl(const char* log_base) : mode(MonitorModeManager::object()->mode())
    {
      if (mode == Simulation) {
        link.reset(new SimulatedTimeSocket);
        // serial stays null here, so linkAlive() falls through to the socket.
        return;
      }
      serial.reset(new SerialDevice);
      if (mode == Recording || mode == Playback) {
        log.reset(new MonitorDataHandler(LogNameRegistry::object()->nextName(log_base), mode));
        monitored = new mConnection(serial.get());
        link.reset(monitored);
      }
    }
  };

  MonitoredLink::MonitoredLink(const char* log_base) : pimpl(new pImpl(log_base)) {}

  MonitoredLink::~MonitoredLink() = default;

  int MonitoredLink::mode() const
  {
    return pimpl->mode;
  }

  Connection* MonitoredLink::connection()
  {
    // The link goes first: in Recording and Playback serial is set too, and handing it out would
    // bypass the mConnection.
    if (pimpl->link) {
      return pimpl->link.get();
    }
    return pimpl->serial.get();
  }

  int MonitoredLink::simulatedPort(const char* device)
  {
    return DeviceManager().port(device);
  }

  const char* MonitoredLink::loopbackHost()
  {
    return "localhost";
  }

  // replay_failed must not be null, as it is written on every call.
  bool MonitoredLink::connectResult(bool connected, bool* replay_failed)
  {
    *replay_failed = false;
    if (pimpl->log && pimpl->log->fetch(connected) < 0) {
      *replay_failed = true;
      return false;
    }
    return connected;
  }

  bool MonitoredLink::isConnectedResult(bool connected)
  {
    // Cleared before the fetch, so a fetch that supplies no value leaves false, not the inner
    // driver's answer.
    if (pimpl->mode == Playback) {
      connected = false;
    }
    if (pimpl->log) {
      pimpl->log->fetch(connected);
    }
    return connected;
  }

  long32 MonitoredLink::timestampResult(int value)
  {
    if (pimpl->log) {
      pimpl->log->fetch(value);
    }
    return value;
  }

  bool MonitoredLink::linkAlive()
  {
    // Tested before serial, which exists in Playback too but is never opened there.
    if (pimpl->mode == Playback) {
      return !pimpl->monitored->logUsedUp();
    }
    // Beneath the mConnection in Recording, whose own is-connected would write a record.
    if (pimpl->serial) {
      return pimpl->serial->isConnected();
    }
    return pimpl->link && pimpl->link->isConnected();
  }
}
