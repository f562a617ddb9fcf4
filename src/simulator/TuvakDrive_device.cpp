/*
 * Connects the process-wide drive firmware to one simulated robot. Construction opens the link and
 * lends the firmware the register block and the body; activation creates the body and fills the
 * block. From then on each tick runs the controller on that shared state, and release comes before
 * the state is freed.
 */
#include "simulator/TuvakDrive_device.h"

#include <cstdint>
#include <stdexcept>
#include "simulator/ControllerFirmware.h"
#include "simulator/DeviceManager.h"
#include "simulator/SimulationScheduler.h"
#include "simulator/TuvakBodyModel.h"
#include "system/log_printf.h"

namespace tolm
{
  namespace
  {
    const int PortTries = 10;
  }

  struct TuvakDrive_device::pImpl
  {
    // Zeroed here, so the bytes controllerInit leaves alone (the circle radius) start at 0.
    std::uint8_t block[firmware::BlockSize] = {};
    TuvakBodyModel body;
    bool activated = false;
  };

  TuvakDrive_device::TuvakDrive_device(const char* device_path) : pimpl(new pImpl)
  {
    DeviceManager manager;
    bool listening = false;
    int port = 0;
    for (int i = 0; i < PortTries && !listening; ++i) {
      port = manager.nextPort();
      listening = linkListen(port);
    }
    // Throwing here, ahead of the bind calls, leaves the firmware with no pointers into a record
    // that unwinding frees; the destructor would not run to release them.
    if (!listening) {
      logPrintf("TuvakDrive_device(): fail assign port.\n");
      throw std::runtime_error("TuvakDrive_device(): fail assign port.");
    }
    manager.registerPort(device_path, port);
    bindPacketBlock(pimpl->block);
    bindEncoderBody(&pimpl->body);
    bindMotorBody(&pimpl->body);
  }

  TuvakDrive_device::~TuvakDrive_device()
  {
    // The firmware must not keep pointers into the record freed below.
    controllerRelease();
  }

  void TuvakDrive_device::setParameter(const char*, const char*)
  {
  }

  void TuvakDrive_device::activate()
  {
    SimulationLockGuard guard;
    // A repeated call must not run controllerInit again, which would reset registers in use.
    if (pimpl->activated) {
      return;
    }
    pimpl->body.build();
    controllerInit(pimpl->block);
    pimpl->activated = true;
  }

  void TuvakDrive_device::execute()
  {
    // The port listens from construction on, but packets go unanswered until activation.
    if (!pimpl->activated) {
      return;
    }
    controllerCycle();
    handlePacket();
  }

  int TuvakDrive_device::interval()
  {
    return 1;
  }

  void TuvakDrive_device::setPosition(const Position<long32>& position, OdeModel*, bool)
  {
    SimulationLockGuard guard;
    // The body model ignores this before build(), so a pose given before activate() is lost.
    pimpl->body.setPosition(position);
  }

  Position<long32> TuvakDrive_device::position()
  {
    return pimpl->body.position();
  }

  void TuvakDrive_device::setPosition3d(const Point3d<long32>&, double, double, double, const Angle&,
                                        OdeModel*, bool)
  {
  }

  void TuvakDrive_device::position3d(long32&, long32&, long32&, double&, double&, double&)
  {
  }

  dBodyID TuvakDrive_device::body()
  {
    return pimpl->body.body();
  }
}
