#ifndef TOLM_M_URG_DEVICE_H
#define TOLM_M_URG_DEVICE_H

// The range finder driver as the robot program uses it: a UrgDevice whose byte stream is chosen
// by the run mode (serial port, serial port behind a recording or replaying mConnection, or a
// TCP socket to the simulated sensor, whose port then stands in for the bit rate) and owned
// here. Its own connect, is-connected and timestamp results go to "mUrgDevice_<n>.log" in
// Recording and come from it in Playback. Distances in mm by step, angles in radians, times in ms.

#include <memory>
#include <vector>
#include "geometry/Coordinate.h"
#include "geometry/Timestamp.h"
#include "range_finder/RangeFinder.h"

namespace tolm
{
  class mUrgDevice : public Coordinate, public RangeFinder, public Timestamp
  {
  public:
    // Reads the run mode once: record it before building a wrapper.
    mUrgDevice();
    ~mUrgDevice() override;
    mUrgDevice(const mUrgDevice&) = delete;
    mUrgDevice& operator=(const mUrgDevice&) = delete;

    const char* what() override;
    // The inner driver's clock estimate, recorded or replayed (a failed replay keeps it).
    long32 timestamp() override;
    // In Simulation the device path is looked up among the simulated devices' ports and that
    // port is passed in place of the baud rate. A result that cannot be replayed disconnects
    // and gives false.
    bool connect(const char* device, long32 baudrate) override;
    void disconnect() override;
    // In Playback the logged value, false once this log is out (the inner driver is still
    // asked, so that its link replays in step with the recording).
    bool isConnected() override;
    void setConnection(Connection* con) override;
    Connection* connection() override;
    int scanMsec() const override;
    long32 minDistance() const override;
    long32 maxDistance() const override;
    int maxScanLines() const override;
    void setCaptureTimes(unsigned times) override;
    void setCaptureRange(int first_index, int last_index) override;
    void requestData() override;
    bool receiveData(std::vector<long32>& distances, long32* timestamp = nullptr) override;
    int rad2index(double radian) const override;
    double index2rad(int index) const override;

    void setSkipLines(int lines);
    void setCaptureMode(int mode);
    // The inner driver's reserved operations.
    void spareCommand1();
    void spareCommand2();

  private:
    struct pImpl;
    std::unique_ptr<pImpl> pimpl;
  };
}

#endif
