#include "simulator/gui/CameraViewManager.h"

#include <cmath>
#include "simulator/SimulationScheduler.h"

namespace tolm
{
  namespace
  {
    struct CameraView
    {
      double x;
      double y;
      double z;
      Angle ax;
      Angle ay;
      Angle az;
    };

    CameraView makeView(double x, double y, double z,
                        const Angle& ax, const Angle& ay, const Angle& az)
    {
      CameraView view;
      view.x = x;
      view.y = y;
      view.z = z;
      view.ax = ax;
      view.ay = ay;
      view.az = az;
      return view;
    }

    // A NaN or infinite component would leave the view blank until the script set it again
    // (and NaN survives every wheel turn), so such a view is refused as a whole.
    bool finiteView(double x, double y, double z, const Angle& ax, const Angle& ay, const Angle& az)
    {
      return std::isfinite(x) && std::isfinite(y) && std::isfinite(z) &&
             std::isfinite(ax.toRad()) && std::isfinite(ay.toRad()) && std::isfinite(az.toRad());
    }

    const double MinScale = 0.005;
    const double MaxScale = 25.0;
  }

  struct CameraViewManager::pImpl
  {
    bool changed;
    CameraView initialView;
    CameraView baseView;
    double scale;
    CameraView currentView;

    pImpl()
      : changed(true),
        initialView(makeView(0.0, 0.0, 5.0, Angle(), Angle(), Angle())),
        baseView(makeView(0.0, 0.0, 0.0, Angle(), Angle(), Angle())),
        scale(1.0),
        currentView(makeView(0.0, 0.0, 5.0, Angle(), Angle(), Angle()))
    {
    }

    // Never destroyed: a handle may still be used by a static object at exit.
    static pImpl* object()
    {
      static pImpl* record = new pImpl;
      return record;
    }
  };

  CameraViewManager::CameraViewManager() : pimpl(pImpl::object())
  {
  }

  CameraViewManager::~CameraViewManager()
  {
  }

  void CameraViewManager::setInitialView(double x, double y, double z,
                                         const Angle& ax, const Angle& ay, const Angle& az)
  {
    if (!finiteView(x, y, z, ax, ay, az)) {
      return;
    }
    // One hold for both steps, so nobody sees the new initial view before the reset.
    SimulationLockGuard guard;
    pimpl->changed = true;
    pimpl->initialView = makeView(x, y, z, ax, ay, az);
    resetView();
  }

  void CameraViewManager::setBaseView(double x, double y, double z,
                                      const Angle& ax, const Angle& ay, const Angle& az)
  {
    if (!finiteView(x, y, z, ax, ay, az)) {
      return;
    }
    SimulationLockGuard guard;
    pimpl->changed = true;
    pimpl->baseView = makeView(x, y, z, ax, ay, az);
  }

  void CameraViewManager::setView(double x, double y, double z,
                                  const Angle& ax, const Angle& ay, const Angle& az)
  {
    if (!finiteView(x, y, z, ax, ay, az)) {
      return;
    }
    SimulationLockGuard guard;
    pimpl->changed = true;
    pimpl->currentView = makeView(x, y, z, ax, ay, az);
  }

  void CameraViewManager::setScale(double scale)
  {
    // NaN is refused, as NaN times the wheel's factor never comes back; infinities clamp.
    if (std::isnan(scale)) {
      return;
    }
    double value = scale;
    if (value < MinScale) {
      value = MinScale;
    }
    if (value > MaxScale) {
      value = MaxScale;
    }
    SimulationLockGuard guard;
    pimpl->changed = true;
    pimpl->scale = value;
  }

  void CameraViewManager::resetView()
  {
    SimulationLockGuard guard;
    pimpl->changed = true;
    pimpl->currentView = pimpl->initialView;
  }

  void CameraViewManager::combinedView(double& x, double& y, double& z,
                                       Angle& ax, Angle& ay, Angle& az) const
  {
    const CameraView& base = pimpl->baseView;
    const CameraView& current = pimpl->currentView;
    x = base.x + current.x;
    y = base.y + current.y;
    z = base.z + current.z;
    ax = current.ax + base.ax;
    ay = current.ay + base.ay;
    az = current.az + base.az;
  }

  double CameraViewManager::scale() const
  {
    return pimpl->scale;
  }

  bool CameraViewManager::takeChanged()
  {
    bool changed = pimpl->changed;
    pimpl->changed = false;
    return changed;
  }
}
