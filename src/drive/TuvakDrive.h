#ifndef TOLM_TUVAK_DRIVE_H
#define TOLM_TUVAK_DRIVE_H

// Driver of the Tuvak drive controller over "run" register packets. The driver is itself a frame:
// the controller's odometry is a pose in it and every command goes out in it, so poses and
// targets can be given in any frame of the tree. Lengths in mm, velocities in mm/s; the
// controller counts angles in 1/65536 turn. An origin offset (adjustPosition) corrects the
// reported pose without touching the controller.

#include <memory>
#include "drive/Running.h"
#include "drive/WheelDirect.h"
#include "geometry/Coordinate.h"
#include "geometry/Timestamp.h"

namespace tolm
{
  class TuvakDrive : public Coordinate, public Running, public Timestamp, public WheelDirect
  {
  public:
    TuvakDrive();
    // Deletes a connection that connect() created; one given by setConnection is left as it is.
    ~TuvakDrive() override;
    TuvakDrive(const TuvakDrive&) = delete;
    TuvakDrive& operator=(const TuvakDrive&) = delete;

    const char* what() override;
    // Always 0: the controller has no clock of its own.
    long32 timestamp() override;
    // Reuses the current connection (disconnected first) or opens a serial port of its own,
    // then checks the controller's version and stops it.
    bool connect(const char* device, long32 baudrate) override;
    void disconnect() override;
    bool isConnected() override;
    // The caller keeps ownership. A serial port the driver had opened itself is deleted.
    void setConnection(Connection* con) override;
    Connection* connection() override;

    void followLine(const Position<long32>& line, const Coordinate* coordinate = nullptr) override;
    void followLine(long32 x, long32 y, const Angle& direction,
                    const Coordinate* coordinate = nullptr) override;
    void stopLine(const Position<long32>& line, const Coordinate* coordinate = nullptr) override;
    void stopLine(long32 x, long32 y, const Angle& direction,
                  const Coordinate* coordinate = nullptr) override;
    void followCircle(const Point<long32>& center, long32 radius,
                      const Coordinate* coordinate = nullptr) override;
    void followCircle(long32 x, long32 y, long32 radius, const Coordinate* coordinate = nullptr);
    void spareCommand1() override;
    // Relative turn; all 32 bits of the angle go out, so several turns at once are possible.
    void spin(const Angle& angle) override;
    void turnTo(const Angle& direction, const Coordinate* coordinate = nullptr) override;
    void stop() override;
    void spareCommand2() override;
    // (0, 0, 0) and disconnected when the controller does not answer.
    Position<long32> position(const Coordinate* coordinate = nullptr) override;
    int spareQuery1() override;
    int spareQuery2() override;
    Angle spareAngleQuery() override;
    // Moves the driver's own frame in its parent; nothing goes to the controller.
    void setPosition(const Position<long32>& position,
                     const Coordinate* coordinate = nullptr) override;
    // Later poses read the delta more; later followLine targets go out the delta less.
    void adjustPosition(const Position<long32>& delta) override;
    void setStraightVelocity(int mm_per_sec) override;
    void spareSetting1() override;
    void spareSetting2() override;
    void spareSetting3() override;
    bool isStable() override;
    bool setWheelVelocity(unsigned wheel_id, int velocity) override;

    // Reserved operations without effect, and one reserved text query.
    void spareOperation1();
    void spareOperation2();
    void spareOperation3();
    const char* spareTextQuery();

  private:
    struct pImpl;
    std::unique_ptr<pImpl> pimpl;
  };
}

#endif
