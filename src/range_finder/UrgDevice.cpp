/*
 * Implements the driver as a thin layer that keeps settings and link ownership, while a
 * ScipChannel carries the exchange with the sensor. A successful connect loads the sensor's
 * parameters, which the distance limits, scan time and angle conversions then read. Setters mostly
 * just store values, and requestData turns them into a request text. The reply is fetched
 * separately by receiveData, so each single scan needs a request before its read. Failures in
 * connect and receiveData leave their reason in one shared message that what() returns.
 */
#include "range_finder/UrgDevice.h"

#include <cmath>
#include <cstdio>
#include "connection/SerialDevice.h"
#include "range_finder/ScipChannel.h"
#include "range_finder/ScipParameters.h"

namespace tolm
{
  namespace
  {
    constexpr double TwoPi = 6.283185307179586;
    // The sensor's time stamps have 24 bits.
    constexpr std::uint32_t TimeStampWrap = 16777216u;
    // A request text of 16 characters and its terminating zero.
    constexpr size_t RequestBufferSize = 17;
    // Two letters, two four-digit steps, a two-digit skip count and the newline: 2 + 4 + 4 + 2 + 1
    // = 13.
    constexpr int GdRequestLength = 13;
    constexpr int MdRequestLength = 16;
  }

  struct UrgDevice::pImpl
  {
    std::string error_message = "not connected.";
    Connection* con = nullptr;
    // True only for the SerialDevice that connect creates itself; it decides whether the
    // connection is deleted here.
    bool owns_connection = false;
    ScipChannel channel;
    ScipParameters parameters;
    int capture_mode = 0;
    int first_step = 0;
    int last_step = 0;
    int skip_lines = 1;
    int capture_times = 0;
    int skip_frames = 0;
    long32 timestamp_offset = 0;
    // Raw stamp of the last reply whose time was asked for, before the offset is added.
    long32 previous_timestamp = 0;

    bool connected() const { return con && con->isConnected(); }

    // Closes the link after a failed connect, switching the laser off while it is still open.
    void abandonLink()
    {
      if (connected()) {
        channel.laserOff();
      }
      con->disconnect();
    }

    ~pImpl()
    {
      if (owns_connection) {
        delete con;
      }
    }
  };

  UrgDevice::UrgDevice() : pimpl(new pImpl) {}

  // Defaulted here, where pImpl is a complete type, because unique_ptr needs that to delete it.
  UrgDevice::~UrgDevice() = default;

  // The pointer refers to the stored message, so it may dangle once a later connect or receiveData
  // replaces the text.
  const char* UrgDevice::what()
  {
    return pimpl->error_message.c_str();
  }

  long32 UrgDevice::timestamp()
  {
    if (!pimpl->connected()) {
      return -1;
    }
    return pimpl->channel.estimateSensorTime();
  }

  bool UrgDevice::connect(const char* device, long32 baudrate)
  {
    // The laser command needs an open link, so it goes out before the disconnect below.
    if (pimpl->connected()) {
      pimpl->channel.laserOff();
    }
    if (pimpl->con) {
      pimpl->con->disconnect();
    } else {
      pimpl->con = new SerialDevice;
      pimpl->owns_connection = true;
    }
    pimpl->channel.setConnection(pimpl->con);

    if (!pimpl->channel.connect(device, baudrate)) {
      // Copied before the laser-off attempt, whose own time-out would hide the reason.
      pimpl->error_message = pimpl->channel.what();
      pimpl->abandonLink();
      return false;
    }

    // Loaded into a local first, so a failed load leaves the previous parameters and capture range
    // untouched.
    ScipParameters parameters;
    if (!pimpl->channel.loadParameters(parameters)) {
      pimpl->error_message = pimpl->channel.what();
      pimpl->abandonLink();
      return false;
    }

    pimpl->parameters = parameters;
    // Replaces any range set earlier, so a narrower setCaptureRange has to follow connect.
    pimpl->first_step = parameters.amin;
    pimpl->last_step = parameters.amax;
    pimpl->error_message = "connected.";
    // The laser stays off; the first GD request switches it on.
    return true;
  }

  void UrgDevice::disconnect()
  {
    if (pimpl->connected()) {
      pimpl->channel.laserOff();
    }
    if (pimpl->con) {
      pimpl->con->disconnect();
    }
  }

  bool UrgDevice::isConnected()
  {
    return pimpl->connected();
  }

  void UrgDevice::setConnection(Connection* con)
  {
    // Handing back the connection already in use does not delete it, but ownership still passes to
    // the caller.
    if (pimpl->owns_connection && pimpl->con != con) {
      delete pimpl->con;
    }
    pimpl->owns_connection = false;
    pimpl->con = con;
    pimpl->channel.setConnection(con);
  }

  Connection* UrgDevice::connection()
  {
    return pimpl->con;
  }

  int UrgDevice::scanMsec() const
  {
    const int scan = pimpl->parameters.scan;
    // 600 turns per minute give 60000 / 600 = 100 ms; the fallback of 1 avoids a division by zero.
    return scan > 0 ? 60000 / scan : 1;
  }

  long32 UrgDevice::minDistance() const
  {
    return pimpl->parameters.dmin;
  }

  long32 UrgDevice::maxDistance() const
  {
    return pimpl->parameters.dmax;
  }

  int UrgDevice::maxScanLines() const
  {
    const int amax = pimpl->parameters.amax;
    return amax > 0 ? amax : 1;
  }

  void UrgDevice::setCaptureTimes(unsigned times)
  {
    pimpl->capture_times = times < 100 ? static_cast<int>(times) : 0;
  }

  void UrgDevice::setCaptureRange(int first_index, int last_index)
  {
    if (pimpl->connected()) {
      // A running continuous capture would keep sending the old range.
      pimpl->channel.laserOff();
    }
    pimpl->first_step = first_index;
    pimpl->last_step = last_index;
  }

  void UrgDevice::requestData()
  {
    if (!pimpl->con) {
      return;
    }
    char request[RequestBufferSize];
    int length = 0;
    int expected = 0;
    if (pimpl->capture_mode == 0) {
      // Steps 44 to 725 with skip 1 give "GD0044072501" and a newline, 13 characters. snprintf
      // returns the length the full text would have had, so an oversized field shows up even when
      // the buffer cut it off.
      length = std::snprintf(request, sizeof(request), "GD%04d%04d%02u\n", pimpl->first_step, pimpl->last_step,
                             static_cast<unsigned>(pimpl->skip_lines));
      expected = GdRequestLength;
    } else if (pimpl->capture_mode == 1) {
      const unsigned times = pimpl->capture_times > 99 ? 0u : static_cast<unsigned>(pimpl->capture_times);
      length = std::snprintf(request, sizeof(request), "MD%04d%04d%02u%01u%02u\n", pimpl->first_step,
                             pimpl->last_step, static_cast<unsigned>(pimpl->skip_lines),
                             static_cast<unsigned>(pimpl->skip_frames), times);
      expected = MdRequestLength;
    }
    // MD switches the laser on by itself; GD needs BM. A step beyond four digits would shift every
    // later field, and the sensor would read another range: such a request is not sent, and its
    // read fails in its turn.
    if (pimpl->capture_mode == 0) {
      pimpl->channel.requestScan(request, length == expected ? static_cast<size_t>(length) : 0);
    } else if (expected != 0 && length == expected) {
      pimpl->channel.sendRaw(request, static_cast<size_t>(length));
    }
  }

  bool UrgDevice::receiveData(std::vector<long32>& distances, long32* timestamp)
  {
    if (!pimpl->connected()) {
      pimpl->error_message = "not connected.";
      return false;
    }
    long32 raw = 0;
    if (!pimpl->channel.readScanReply(distances, timestamp ? &raw : nullptr)) {
      pimpl->error_message = pimpl->channel.what();
      return false;
    }
    if (timestamp) {
      // A stamp lower than the last one means the clock wrapped: after 16777200, a raw 100 raises
      // the offset by 16777216 and yields 16777316. The sums are unsigned because signed overflow
      // would be undefined.
      if (raw < pimpl->previous_timestamp) {
        pimpl->timestamp_offset =
            static_cast<long32>(static_cast<std::uint32_t>(pimpl->timestamp_offset) + TimeStampWrap);
      }
      pimpl->previous_timestamp = raw;
      *timestamp = static_cast<long32>(static_cast<std::uint32_t>(raw) +
                                       static_cast<std::uint32_t>(pimpl->timestamp_offset));
    }
    return true;
  }

  int UrgDevice::rad2index(double radian) const
  {
    const ScipParameters& p = pimpl->parameters;
    // Nearest step, halves rounding up; clamped in double so that no value overflows an int.
    const double index = std::floor(p.ares * radian / TwoPi + 0.5) + p.afrt;
    // Written as a negation so that NaN also ends here instead of reaching the cast.
    if (!(index >= 0.0)) {
      return 0;
    }
    if (index > p.amax) {
      return p.amax;
    }
    return static_cast<int>(index);
  }

  double UrgDevice::index2rad(int index) const
  {
    const ScipParameters& p = pimpl->parameters;
    if (p.ares == 0) {
      // No parameters loaded yet: no direction to give.
      return 0.0;
    }
    // Inverse of rad2index without its clamping: with 1024 steps per turn and front step 384,
    // index 640 gives 256 * TwoPi / 1024, a quarter turn.
    return (static_cast<double>(index) - p.afrt) * TwoPi / p.ares;
  }

  bool UrgDevice::versionLines(std::vector<std::string>& lines)
  {
    if (!pimpl->connected()) {
      return false;
    }
    return pimpl->channel.versionLines(lines);
  }

  void UrgDevice::setSkipLines(int lines)
  {
    // The bound keeps the request's skip field at two digits, which its length check relies on.
    if (lines >= 1 && lines <= 99) {
      pimpl->skip_lines = lines;
    }
  }

  void UrgDevice::setCaptureMode(int mode)
  {
    pimpl->capture_mode = mode;
  }

  void UrgDevice::spareCommand1() {}

  void UrgDevice::spareCommand2() {}
}
