/*
 * Declares the abstract interface through which callers command a drive and query its state
 * without depending on a particular controller.
 */
#ifndef TOLM_RUNNING_H
#define TOLM_RUNNING_H

// A wheeled drive: path commands, velocities, pose, steadiness.
// Frame arguments may be null, meaning the root frame. Lengths in millimetres.

#include "geometry/Angle.h"
#include "geometry/Position.h"
#include "geometry/Coordinate.h"

namespace tolm
{
  class Connection;

  // Everything but the destructor is pure virtual, so a concrete drive must implement each method,
  // and a method added here must be added to every one of them.
  class Running
  {
  public:
    // Virtual so that a drive can be deleted through a Running pointer.
    virtual ~Running() {}

    virtual const char* what() = 0;
    virtual bool connect(const char* device, long32 baudrate) = 0;
    virtual void disconnect() = 0;
    virtual bool isConnected() = 0;
    virtual void setConnection(Connection* con) = 0;
    virtual Connection* connection() = 0;
    // Overriding one followLine or stopLine overload hides the other when called through the
    // derived type, unless both are overridden. Default arguments follow the static type of the
    // call, so an override should repeat the same nullptr default.
    virtual void followLine(const Position<long32>& line, const Coordinate* coordinate = nullptr) = 0;
    virtual void followLine(long32 x, long32 y, const Angle& direction,
                            const Coordinate* coordinate = nullptr) = 0;
    virtual void stopLine(const Position<long32>& line, const Coordinate* coordinate = nullptr) = 0;
    virtual void stopLine(long32 x, long32 y, const Angle& direction,
                          const Coordinate* coordinate = nullptr) = 0;
    virtual void followCircle(const Point<long32>& center, long32 radius,
                              const Coordinate* coordinate = nullptr) = 0;
    virtual void spareCommand1() = 0;
    virtual void spin(const Angle& angle) = 0;
    virtual void turnTo(const Angle& direction, const Coordinate* coordinate = nullptr) = 0;
    virtual void stop() = 0;
    virtual void spareCommand2() = 0;
    // Returned by value, so the result does not change as the drive moves on.
    virtual Position<long32> position(const Coordinate* coordinate = nullptr) = 0;
    virtual int spareQuery1() = 0;
    virtual int spareQuery2() = 0;
    virtual Angle spareAngleQuery() = 0;
    virtual void setPosition(const Position<long32>& position,
                             const Coordinate* coordinate = nullptr) = 0;
    virtual void adjustPosition(const Position<long32>& delta) = 0;
    virtual void setStraightVelocity(int mm_per_sec) = 0;
    virtual void spareSetting1() = 0;
    virtual void spareSetting2() = 0;
    virtual void spareSetting3() = 0;
    virtual bool isStable() = 0;
  };
}

#endif
