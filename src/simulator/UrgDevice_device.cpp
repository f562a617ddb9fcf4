#include "simulator/UrgDevice_device.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>
#include "connection/Connection.h"
#include "connection/TcpListener.h"
#include "connection/TcpipSocket.h"
#include "geometry/Saturate.h"
#include "range_finder/ScipChannel.h"
#include "simulator/DeviceManager.h"
#include "simulator/SimulationScheduler.h"
#include "simulator/UrgModel.h"
#include "system/log_printf.h"

namespace tolm
{
  namespace
  {
    const int PortTries = 10;
    const double TwoPi = 6.283185307179586;
    // Request text held at most; one more byte keeps the terminating zero.
    const int ReceiveBufferSize = 128;
    const int MaxHeld = ReceiveBufferSize - 1;
    const size_t DataLineLength = 64;
    // Bytes of unanswered lines and line-less junk passed over in one turn at most.
    const int JunkPerTurn = 64 * 1024;
    // A GD line needs its two step fields; the cluster field may be cut short.
    const size_t MinGdLength = 10;

    enum State {
      Sweeping = 0,
      Replying = 1,
      Waiting = 2,
    };

    enum Pending {
      NoResponse = 0,
      GdResponse = 1,
    };

    struct Profile
    {
      const char* modelLine;
      long32 dmin;
      long32 dmax;
      int ares;
      int amin;
      int amax;
      int afrt;
      int scan;
      long32 rayLength;
      int ssStatus;
    };

    // The model lines name the maker's products and go out as they stand.
    const Profile Urg04lx = {"MODL:URG-04LX(Hokuyo Automatic Co. Ltd.)", 20, 5600, 1024, 44, 725,
                             384, 600, 5600, 0};
    const Profile Utm30lx = {"MODL:UTM-30LX(Hokuyo Automatic Co.,Ltd.)", 23, 60000, 1440, 0, 1080,
                             540, 2400, 30000, 4};

    char checkCharacter(const std::string& text)
    {
      return scipCheckCharacter(text.data(), static_cast<int>(text.size()));
    }

    // Two decimal digits and their check character.
    void appendStatus(std::string& out, int status, char terminator)
    {
      char digits[8];
      std::snprintf(digits, sizeof(digits), "%02d", status);
      const std::string line(digits, 2);
      out += line;
      out += checkCharacter(line);
      out += terminator;
    }

    // chars 6-bit characters of value, most significant first.
    void appendEncoded(std::string& out, unsigned value, int chars)
    {
      for (int i = chars - 1; i >= 0; --i) {
        out += static_cast<char>(((value >> (6 * i)) & 0x3f) + 0x30);
      }
    }

    void appendNumberLine(std::string& out, const char* label, long value, char terminator)
    {
      const std::string text = std::string(label) + ":" + std::to_string(value);
      out += text;
      out += ';';
      out += checkCharacter(text);
      out += terminator;
    }

    // The number in the field of len characters at pos (leading blanks and a sign accepted,
    // reading stops at the first other character); 0 when the text stops before it.
    int numberField(const std::string& text, size_t pos, size_t len)
    {
      if (pos >= text.size()) {
        return 0;
      }
      const std::string field = text.substr(pos, len);
      return static_cast<int>(std::strtol(field.c_str(), nullptr, 10));
    }

    bool startsWith(const std::string& text, const char* prefix)
    {
      return text.compare(0, std::strlen(prefix), prefix) == 0;
    }

    bool isBitRate(long32 rate)
    {
      return rate == 19200 || rate == 38400 || rate == 57600 || rate == 115200;
    }
  }

  struct UrgDevice_device::pImpl
  {
    TcpListener listener;
    unsigned tickCounter = 0;
    UrgModel model;
    std::string modelLine;
    long32 dmin = 0;
    long32 dmax = 0;
    int ares = 0;
    int amin = 0;
    int amax = 0;
    int afrt = 0;
    int scan = 600;
    std::unique_ptr<TcpipSocket> client;
    std::string type;
    int state = Waiting;
    int period = 1;
    int windowStart = 0;
    int windowEnd = 1;
    unsigned scanStart = 0;
    std::string requestEcho;
    char buffer[ReceiveBufferSize] = {};
    int fill = 0;
    char terminator = '\n';
    int ssStatus = 0;
    long32 rayLength = 0;
    bool laserOff = true;
    int delayed_response_ = NoResponse;
    int firstStep = 0;
    int lastStep = 0;
    int cluster = 1;
    int nextStep = 0;
    // Slots of the rays in flight: reserved for the whole range before a sweep, so that
    // appending never moves a slot that a registered ray points at.
    std::vector<int> distances;
    // The scheduler's tick in which the last ray was cast (-1: none yet).
    int castTick = -1;
    SimulationScheduler scheduler;

    void chooseProfile()
    {
      const Profile& p = type == "URG-04LX" ? Urg04lx : Utm30lx;
      modelLine = p.modelLine;
      dmin = p.dmin;
      dmax = p.dmax;
      ares = p.ares;
      amin = p.amin;
      amax = p.amax;
      afrt = p.afrt;
      scan = p.scan;
      rayLength = p.rayLength;
      ssStatus = p.ssStatus;
      period = 60000 / scan;
      windowStart = ((ares - (amax - amin)) * period / ares) / 2;
      windowEnd = period - windowStart;
    }

    void castRay(int step)
    {
      if (distances.size() >= distances.capacity() || ares <= 0) {
        return;
      }
      distances.push_back(1);
      if (model.castRay(&distances.back(), (step - afrt) * TwoPi / ares, rayLength)) {
        castTick = scheduler.now();
      }
    }

    // The pending request's steps from the next one on, below limit and up to its last step.
    void castBelow(long long limit)
    {
      while (nextStep < limit && nextStep <= lastStep) {
        castRay(nextStep);
        nextStep += cluster;
      }
    }

    void sweep(unsigned phase)
    {
      if (!laserOff && delayed_response_ == GdResponse) {
        const unsigned beam = static_cast<unsigned>(ares) *
                              (phase - static_cast<unsigned>(windowStart)) /
                              static_cast<unsigned>(period);
        castBelow(beam);
      }
      if (static_cast<int>(phase) > windowEnd) {
        if (delayed_response_ == GdResponse) {
          castBelow(static_cast<long long>(lastStep) + 1);
        }
        state = Replying;
      }
    }

    // The sweep starts when the phase passes the window start, not in the phases after the
    // window end: the URG-04LX profile replies at phase 86 of 100, and starting again at 87
    // would answer every few ticks instead of once per turn.
    void waitForWindow(unsigned phase)
    {
      if (static_cast<int>(phase) <= windowStart || static_cast<int>(phase) > windowEnd) {
        return;
      }
      state = Sweeping;
      distances.clear();
      const long long span = static_cast<long long>(lastStep) - firstStep + 1;
      if (span > 0) {
        distances.reserve(static_cast<size_t>(span));
      }
      scanStart = tickCounter;
    }

    void send(const std::string& reply)
    {
      // Never waits: the bytes leave with the socket's next wait or the next send.
      client->send(reply.data(), reply.size());
    }

    void sendGdReply()
    {
      std::string out = requestEcho;
      out += terminator;
      appendStatus(out, 0, terminator);

      std::string stamp;
      appendEncoded(stamp, scanStart & 0xffffffu, 4);
      out += stamp;
      out += checkCharacter(stamp);
      out += terminator;

      std::string pending;
      for (int distance : distances) {
        appendEncoded(pending, static_cast<unsigned>(distance) & 0x3ffffu, 3);
        if (pending.size() > DataLineLength) {
          const std::string line = pending.substr(0, DataLineLength);
          out += line;
          out += checkCharacter(line);
          out += terminator;
          pending.erase(0, DataLineLength);
        }
      }
      if (!pending.empty()) {
        out += pending;
        out += checkCharacter(pending);
        out += terminator;
      }
      out += terminator;
      send(out);
    }

    void sendSimple(const std::string& echo, int status)
    {
      std::string out = echo;
      out += terminator;
      appendStatus(out, status, terminator);
      out += terminator;
      send(out);
    }

    void sendParameters()
    {
      std::string out = "PP";
      out += terminator;
      appendStatus(out, 0, terminator);
      // The MODL line's check character covers the ";" as well.
      const std::string model = modelLine + ";";
      out += model;
      out += checkCharacter(model);
      out += terminator;
      appendNumberLine(out, "DMIN", dmin, terminator);
      appendNumberLine(out, "DMAX", dmax, terminator);
      appendNumberLine(out, "ARES", ares, terminator);
      appendNumberLine(out, "AMIN", amin, terminator);
      appendNumberLine(out, "AMAX", amax, terminator);
      appendNumberLine(out, "AFRT", afrt, terminator);
      appendNumberLine(out, "SCAN", scan, terminator);
      out += terminator;
      send(out);
    }

    // True when the line was a request this device knows (answered now, or a GD made
    // pending); anything else gets no reply.
    bool answer(const std::string& text)
    {
      if (text == "QT") {
        sendSimple(text, 0);
      } else if (startsWith(text, "GD")) {
        if (text.size() < MinGdLength) {
          return false;
        }
        requestEcho = text;
        firstStep = numberField(text, 2, 4);
        lastStep = numberField(text, 6, 4);
        cluster = numberField(text, 10, 2);
        // 0 counts as 1; a negative cluster would never reach the last step.
        if (cluster < 1) {
          cluster = 1;
        }
        nextStep = firstStep;
        delayed_response_ = GdResponse;
      } else if (startsWith(text, "SS")) {
        // Saturated, not wrapped: 2^32 + 19200 must not pass for 19200.
        const long32 rate = clampToLong32(std::strtoll(text.c_str() + 2, nullptr, 10));
        if (!isBitRate(rate)) {
          std::fprintf(stderr, "responseSS: %ld\n", static_cast<long>(rate));
        }
        sendSimple(text, ssStatus);
      } else if (text == "PP") {
        sendParameters();
      } else if (text == "BM") {
        sendSimple(text, laserOff ? 0 : 2);
        laserOff = false;
      } else {
        return false;
      }
      return true;
    }

    // Destroying the socket aborts it at once; a graceful disconnect could wait for a peer
    // that is gone, on the worker, with the lock held. A half request goes with its client, so
    // that the next one starts clean.
    void dropClient()
    {
      client.reset();
      fill = 0;
      buffer[0] = '\0';
    }

    // Reads what the client sent and answers at most one request. Lines that get no reply and
    // full buffers without a line end are passed over within the same turn, up to a bound:
    // read one a turn, the junk a flooding client left behind would keep the next client
    // waiting for minutes, since a closed peer shows only once its bytes are read.
    void serveOneRequest()
    {
      int passedOver = 0;
      while (passedOver < JunkPerTurn) {
        int received = 0;
        if (fill < MaxHeld) {
          received = client->receive(buffer + fill, static_cast<size_t>(MaxHeld - fill), 0);
        }
        if (received < 0) {
          dropClient();
          return;
        }
        fill += received;
        buffer[fill] = '\0';

        // The earliest CR or LF ends the line. A complete line already held is served even
        // when nothing new came, so that a request sent right behind another is not stranded.
        int end = -1;
        for (int i = 0; i < fill; ++i) {
          if (isLineEnd(buffer[i])) {
            end = i;
            break;
          }
        }
        if (end < 0) {
          if (fill < MaxHeld) {
            return;
          }
          // A full buffer without a line end can never make a request: drop it and go on.
          passedOver += fill;
          fill = 0;
          buffer[0] = '\0';
          continue;
        }
        terminator = buffer[end];
        const std::string text(buffer, static_cast<size_t>(end));
        int consumed = end + 1;
        // CR LF (or LF CR) counts as one line end.
        if (consumed < fill && isLineEnd(buffer[consumed])) {
          ++consumed;
        }
        std::memmove(buffer, buffer + consumed, static_cast<size_t>(fill - consumed));
        fill -= consumed;
        buffer[fill] = '\0';
        if (answer(text)) {
          return;
        }
        passedOver += consumed;
      }
    }

    void reply()
    {
      state = Waiting;
      if (delayed_response_ == GdResponse) {
        sendGdReply();
        delayed_response_ = NoResponse;
      }
      serveOneRequest();
    }
  };

  UrgDevice_device::UrgDevice_device(const char* device_path) : pimpl(new pImpl)
  {
    DeviceManager manager;
    for (int i = 0; i < PortTries; ++i) {
      const int port = manager.nextPort();
      if (port > 0 && port <= 65535 && pimpl->listener.listen(static_cast<unsigned short>(port))) {
        manager.registerPort(device_path, port);
        return;
      }
    }
    logPrintf("UrgDevice_device(): fail assign port.\n");
    throw std::runtime_error("UrgDevice_device(): fail assign port.");
  }

  UrgDevice_device::~UrgDevice_device()
  {
    // Deleted inside the tick that cast rays (an event's Lua function on the worker): the
    // rays would outlive their slots, and with the body's entries gone the registry may be
    // empty, so that no collision pass ends them. Every ray of this tick goes now; another
    // range finder's then read as misses for one tick.
    if (pimpl->castTick >= 0 && pimpl->castTick == pimpl->scheduler.now()) {
      pimpl->scheduler.destroyRays();
    }
    pimpl->client.reset();
    pimpl->listener.close();
  }

  void UrgDevice_device::setParameter(const char* key, const char* value)
  {
    if (key && value && std::strcmp(key, "Type") == 0) {
      pimpl->type = value;
    }
  }

  void UrgDevice_device::activate()
  {
    SimulationLockGuard guard;
    // The state machine, a pending request and the laser carry on as they are.
    pimpl->tickCounter = 0;
    pimpl->chooseProfile();
    pimpl->model.build();
  }

  void UrgDevice_device::execute()
  {
    pImpl& p = *pimpl;
    if (!p.client) {
      p.client.reset(p.listener.accept(0));
      if (!p.client) {
        return;
      }
    }
    ++p.tickCounter;
    const unsigned phase = p.tickCounter % static_cast<unsigned>(p.period);
    switch (p.state) {
    case Sweeping:
      p.sweep(phase);
      break;
    case Replying:
      p.reply();
      break;
    default:
      p.waitForWindow(phase);
      break;
    }
  }

  int UrgDevice_device::interval()
  {
    return 1;
  }

  void UrgDevice_device::setPosition(const Position<long32>& position, OdeModel* parent,
                                     bool fixed)
  {
    SimulationLockGuard guard;
    pimpl->model.build();
    pimpl->model.setPosition(position, parent, fixed);
  }

  Position<long32> UrgDevice_device::position()
  {
    SimulationLockGuard guard;
    return pimpl->model.position();
  }

  void UrgDevice_device::setPosition3d(const Point3d<long32>& point, double axisX, double axisY,
                                       double axisZ, const Angle& angle, OdeModel* parent,
                                       bool fixed)
  {
    SimulationLockGuard guard;
    pimpl->model.build();
    pimpl->model.setPosition3d(point, axisX, axisY, axisZ, angle, parent, fixed);
  }

  void UrgDevice_device::position3d(long32&, long32&, long32&, double&, double&, double&)
  {
  }

  dBodyID UrgDevice_device::body()
  {
    return pimpl->model.body();
  }
}
