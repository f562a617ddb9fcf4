#ifndef TOLM_MARKER_DRAWER_H
#define TOLM_MARKER_DRAWER_H

// Handle onto the one set of named marker groups that a robot program shows in the simulator's
// view: a line becomes one thin cylinder per segment, a point a small box, each a body fixed to
// the world and registered for drawing, never colliding and never stopping a ray. Arguments in
// millimetres (the world itself is in metres). In run mode None every call does nothing.
//
// Callers hold the simulation lock (lock/unlock) around the drawing calls, and must not wait
// for simulated time (delay) while holding it.
//
// The window's close ends the drawing thread at its next stop point once the thread holds no
// Lock (see Thread::stop). lock is one: a stop that came before it parks the thread there, in
// a destructor as anywhere else, and the section is never entered. unlock and the drawing
// calls are none.

#include <vector>
#include "geometry/Point.h"
#include "simulator/Color.h"

namespace tolm
{
  class MarkerDrawer
  {
  public:
    // The first handle of the process creates the shared record and reads the run mode.
    MarkerDrawer();
    ~MarkerDrawer();
    MarkerDrawer(const MarkerDrawer&) = delete;
    MarkerDrawer& operator=(const MarkerDrawer&) = delete;

    void lock();
    void unlock();

    // One cylinder of diameter width per segment between consecutive points, at height.
    void addLines(const char* name, const std::vector<Point<long32>>& points, const Color& color,
                  long32 width, long32 height);
    // One cube of side size per point, centred at height.
    void addPoints(const char* name, const std::vector<Point<long32>>& points, const Color& color,
                   long32 size, long32 height);
    void addPoint(const char* name, const Point<long32>& point, const Color& color, long32 size,
                  long32 height);
    void remove(const char* name);
    void removeAll();

  private:
    // The shared record; the handle does not own it.
    struct pImpl;
    pImpl* pimpl;
  };
}

#endif
