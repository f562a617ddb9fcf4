#ifndef TOLM_CAMERA_VIEW_MANAGER_H
#define TOLM_CAMERA_VIEW_MANAGER_H

// Handle onto the one camera of the process: an initial, a base and a current view (positions
// in metres, three angles about x, y and z), a zoom scale kept within 0.005 .. 25 and a flag
// telling the 3D view that something changed. Every handle shares the same record. The setters
// take the simulation lock unless this thread holds it; the readers expect the caller to hold it.
// A view with a NaN or infinite component, or a NaN scale, is refused: the record, changed flag
// included, stays as it was.

#include "geometry/Angle.h"

namespace tolm
{
  class CameraViewManager
  {
  public:
    CameraViewManager();
    ~CameraViewManager();
    CameraViewManager(const CameraViewManager&) = delete;
    CameraViewManager& operator=(const CameraViewManager&) = delete;

    // Stores the initial view, then resets the current view to it (the scale stays).
    void setInitialView(double x, double y, double z,
                        const Angle& ax, const Angle& ay, const Angle& az);
    void setBaseView(double x, double y, double z,
                     const Angle& ax, const Angle& ay, const Angle& az);
    void setView(double x, double y, double z,
                 const Angle& ax, const Angle& ay, const Angle& az);
    void setScale(double scale);
    void resetView();

    // Base view plus current view, component by component.
    void combinedView(double& x, double& y, double& z,
                      Angle& ax, Angle& ay, Angle& az) const;
    double scale() const;
    // The changed flag; clears it.
    bool takeChanged();

  private:
    struct pImpl;
    pImpl* pimpl;  // the shared record, never destroyed
  };
}

#endif
