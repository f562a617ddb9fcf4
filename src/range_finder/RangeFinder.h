#ifndef TOLM_RANGE_FINDER_H
#define TOLM_RANGE_FINDER_H

// A scanning range finder. A scan is indexed by step; distances in millimetres,
// compared by each user with minDistance and maxDistance.

#include <vector>
#include "geometry/Point.h"

namespace tolm
{
  class Connection;

  class RangeFinder
  {
  public:
    virtual ~RangeFinder() {}

    virtual const char* what() = 0;
    virtual bool connect(const char* device, long32 baudrate) = 0;
    virtual void disconnect() = 0;
    virtual bool isConnected() = 0;
    virtual void setConnection(Connection* con) = 0;
    virtual Connection* connection() = 0;
    virtual int scanMsec() const = 0;
    virtual long32 minDistance() const = 0;
    virtual long32 maxDistance() const = 0;
    virtual int maxScanLines() const = 0;
    virtual void setCaptureTimes(unsigned times) = 0;
    virtual void setCaptureRange(int first_index, int last_index) = 0;
    virtual void requestData() = 0;
    virtual bool receiveData(std::vector<long32>& distances, long32* timestamp = nullptr) = 0;
    virtual int rad2index(double radian) const = 0;
    virtual double index2rad(int index) const = 0;
  };
}

#endif
