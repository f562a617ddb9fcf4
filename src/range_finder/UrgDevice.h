#ifndef TOLM_URG_DEVICE_H
#define TOLM_URG_DEVICE_H

// The driver of a Hokuyo URG laser range finder (URG-04LX, UTM-30LX) over SCIP 2.0: a frame of
// the frame tree that opens the link, loads the sensor's parameters and turns capture settings
// into GD or MD requests. Distances in millimetres by step, angles in radians, times in ms; the
// returned time stamps keep rising across the wrap of the sensor's 24-bit clock.

#include <memory>
#include <string>
#include <vector>
#include "geometry/Coordinate.h"
#include "geometry/Timestamp.h"
#include "range_finder/RangeFinder.h"

namespace tolm
{
  class UrgDevice : public Coordinate, public RangeFinder, public Timestamp
  {
  public:
    UrgDevice();
    ~UrgDevice() override;
    UrgDevice(const UrgDevice&) = delete;
    UrgDevice& operator=(const UrgDevice&) = delete;

    const char* what() override;
    // The sensor's clock estimate (a TM0, TM1, TM2 exchange), or -1 when not connected.
    long32 timestamp() override;
    // Opens the link (its own serial port unless one was handed over), finds and sets the bit
    // rate and loads the parameters; the capture range becomes the measurable steps.
    bool connect(const char* device, long32 baudrate) override;
    void disconnect() override;
    bool isConnected() override;
    // A connection the caller owns and keeps alive while the driver uses it.
    void setConnection(Connection* con) override;
    Connection* connection() override;
    int scanMsec() const override;
    long32 minDistance() const override;
    long32 maxDistance() const override;
    int maxScanLines() const override;
    // 0 to 99 scans of a continuous capture (0: until stopped); other values give 0.
    void setCaptureTimes(unsigned times) override;
    void setCaptureRange(int first_index, int last_index) override;
    // Sends the request for the next scan (GD) or starts a continuous capture (MD).
    void requestData() override;
    bool receiveData(std::vector<long32>& distances, long32* timestamp = nullptr) override;
    int rad2index(double radian) const override;
    double index2rad(int index) const override;

    bool versionLines(std::vector<std::string>& lines);
    // Adjacent steps sharing one value, 1 to 99; other values are ignored.
    void setSkipLines(int lines);
    // 0: single scans (GD); 1: continuous capture (MD); anything else requests nothing.
    void setCaptureMode(int mode);
    // Reserved; do nothing.
    void spareCommand1();
    void spareCommand2();

  private:
    struct pImpl;
    std::unique_ptr<pImpl> pimpl;
  };
}

#endif
