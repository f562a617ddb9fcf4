#ifndef TOLM_M_TUVAK_DRIVE_H
#define TOLM_M_TUVAK_DRIVE_H

// The drive driver as the robot program uses it: a TuvakDrive whose byte stream is chosen by
// the run mode (serial port, serial port behind a recording or replaying mConnection, or a TCP
// socket to the simulated controller) and owned here. Its own connect, is-connected and
// timestamp results go to "mTuvakDrive_<n>.log" in Recording and come from it in Playback;
// everything else is the inner driver's. Lengths in mm, angles as Angle, velocities in mm/s.

#include <memory>
#include "drive/Running.h"
#include "drive/WheelDirect.h"
#include "geometry/Coordinate.h"
#include "geometry/Timestamp.h"

namespace tolm
{
  class mTuvakDrive : public Coordinate, public Running, public WheelDirect, public Timestamp
  {
  public:
    // Reads the run mode once: record it before building a wrapper.
    mTuvakDrive();
    ~mTuvakDrive() override;
    mTuvakDrive(const mTuvakDrive&) = delete;
    mTuvakDrive& operator=(const mTuvakDrive&) = delete;

    const char* what() override;
    // The inner driver's value (always 0 for this controller), recorded or replayed.
    long32 timestamp() override;
    // In Simulation the device path is looked up among the simulated devices' ports and the
    // baud rate is not used. A result that cannot be replayed disconnects and gives false.
    bool connect(const char* device, long32 baudrate) override;
    void disconnect() override;
    // In Playback the logged value, false once this log is out (the inner driver is still
    // asked, so that its link replays in step with the recording).
    bool isConnected() override;
    // Whether the drive can still be reached, found without a log record (isConnected writes
    // or reads one): false once the driver dropped its port or socket, or in Playback once the
    // drive's traffic log is used up or stopped by a reply longer than the read.
    bool linkAlive();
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
    void spin(const Angle& angle) override;
    void turnTo(const Angle& direction, const Coordinate* coordinate = nullptr) override;
    void stop() override;
    void spareCommand2() override;
    Position<long32> position(const Coordinate* coordinate = nullptr) override;
    int spareQuery1() override;
    int spareQuery2() override;
    Angle spareAngleQuery() override;
    void setPosition(const Position<long32>& position,
                     const Coordinate* coordinate = nullptr) override;
    void adjustPosition(const Position<long32>& delta) override;
    void setStraightVelocity(int mm_per_sec) override;
    void spareSetting1() override;
    void spareSetting2() override;
    void spareSetting3() override;
    bool isStable() override;
    bool setWheelVelocity(unsigned wheel_id, int velocity) override;

    // The inner driver's reserved operations.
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
