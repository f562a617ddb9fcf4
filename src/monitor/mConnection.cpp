/*
 * Puts a log between a driver and its connection, with each call that matters to a replay
 * branching on the mode stored at construction. Recording asks the wrapped connection first and
 * then hands the result to fetch to be written; Playback hands fetch a default to be overwritten
 * from the log. Records are taken in sequence, so both branches of a method must fetch the same
 * values in the same order.
 */
#include "monitor/mConnection.h"

#include <climits>
#include <string>

#include "monitor/LogNameRegistry.h"
#include "monitor/MonitorDataHandler.h"
#include "monitor/MonitorModeManager.h"

namespace tolm
{
  namespace
  {
    // The log counts in int: a count of 3000000000 becomes 2147483647 instead of turning negative.
    int clampCount(size_t count)
    {
      return (count > static_cast<size_t>(INT_MAX)) ? INT_MAX : static_cast<int>(count);
    }
  }

  struct mConnection::pImpl
  {
    // May be null; the methods then answer false, 0, -1 or an empty text instead of using it.
    Connection* wrapped;
    int mode;
    // Null outside Recording and Playback, so it may be used only after a test of the mode.
    std::unique_ptr<MonitorDataHandler> log;
    long32 last_baudrate;
    std::string last_error;

    explicit pImpl(Connection* connection)
      : wrapped(connection), mode(MonitorModeManager::object()->mode()), last_baudrate(0)
    {
      if (mode == Recording || mode == Playback) {
        log.reset(new MonitorDataHandler(LogNameRegistry::object()->nextName("mConnection"), mode));
      }
    }

    bool recording() const { return mode == Recording; }
    bool playback() const { return mode == Playback; }

    std::string wrappedText() const
    {
      // Building a std::string from a null pointer is undefined, hence the empty text.
      const char* text = wrapped ? wrapped->what() : nullptr;
      return text ? text : "";
    }

    void disconnectWrapped()
    {
      if (wrapped) {
        wrapped->disconnect();
      }
    }
  };

  mConnection::mConnection(Connection* wrapped) : pimpl(new pImpl(wrapped)) {}

  mConnection::~mConnection() {}

  const char* mConnection::what()
  {
    if (pimpl->recording()) {
      std::string text = pimpl->wrappedText();
      pimpl->log->fetch(text);
      // The wrapped connection's own pointer is returned, because the local text is destroyed on
      // return. Playback keeps its text in last_error for the same reason.
      return pimpl->wrapped ? pimpl->wrapped->what() : "";
    }
    if (pimpl->playback()) {
      // A failed replay leaves the wrapped connection's own text.
      std::string text = pimpl->wrappedText();
      pimpl->log->fetch(text);
      pimpl->last_error = text;
      return pimpl->last_error.c_str();
    }
    if (!pimpl->wrapped) {
      return "";
    }
    return pimpl->wrapped->what();
  }

  bool mConnection::connect(const char* device, long32 baudrate)
  {
    if (pimpl->recording()) {
      bool result = pimpl->wrapped && pimpl->wrapped->connect(device, baudrate);
      pimpl->log->fetch(result);
      return result;
    }
    if (pimpl->playback()) {
      bool result = false;
      if (pimpl->log->fetch(result) < 0) {
        pimpl->disconnectWrapped();
        return false;
      }
      return result;
    }
    return pimpl->wrapped && pimpl->wrapped->connect(device, baudrate);
  }

  void mConnection::disconnect()
  {
    pimpl->disconnectWrapped();
  }

  bool mConnection::setBaudrate(long32 baudrate)
  {
    if (pimpl->recording()) {
      bool result = pimpl->wrapped && pimpl->wrapped->setBaudrate(baudrate);
      long32 rate = baudrate;
      // Two records, the result and then the rate; the Playback branch reads them in this order.
      pimpl->log->fetch(result);
      pimpl->log->fetch(rate);
      pimpl->last_baudrate = baudrate;
      return result;
    }
    if (pimpl->playback()) {
      // These defaults stand if the replay fails: a refused change and the rate asked for.
      bool result = false;
      long32 rate = baudrate;
      pimpl->log->fetch(result);
      pimpl->log->fetch(rate);
      pimpl->last_baudrate = rate;
      return result;
    }
    return pimpl->wrapped && pimpl->wrapped->setBaudrate(baudrate);
  }

  long32 mConnection::baudrate()
  {
    if (pimpl->playback()) {
      // The port is not open in Playback, so the answer is the rate kept by setBaudrate, or 0
      // before its first call.
      return pimpl->last_baudrate;
    }
    return pimpl->wrapped ? pimpl->wrapped->baudrate() : 0;
  }

  bool mConnection::isConnected()
  {
    if (pimpl->recording()) {
      bool result = pimpl->wrapped && pimpl->wrapped->isConnected();
      pimpl->log->fetch(result);
      return result;
    }
    if (pimpl->playback()) {
      // A fetch that fails leaves false, so a log that has run out looks like a lost connection
      // and makes send and receive return -1.
      bool result = false;
      pimpl->log->fetch(result);
      return result;
    }
    return pimpl->wrapped && pimpl->wrapped->isConnected();
  }

  int mConnection::send(const char* data, size_t count)
  {
    // This check itself writes or reads a record, so a send is logged as an is-connected answer
    // followed by the block. Skipping it in one mode would put the replay out of step. It also
    // rules out a null wrapped connection for the direct calls below.
    if (!isConnected()) {
      return -1;
    }
    if (pimpl->recording()) {
      const int sent = pimpl->wrapped->send(data, count);
      // Only the bytes that went out are recorded; a failure is a header of -1 alone.
      pimpl->log->fetch(const_cast<char*>(data), sent, "S");
      return sent;
    }
    if (pimpl->playback()) {
      // The bytes are read past: nothing compares them with what the driver sends now. A longer
      // logged block counts as the bytes given, since no send writes more than it is given.
      const int given = clampCount(count);
      const int sent = pimpl->log->fetch(nullptr, given, "S");
      if (sent < 0) {
        pimpl->disconnectWrapped();
      }
      // With 5 bytes given and 8 logged the result is 5; a -1 passes through unchanged.
      return (sent > given) ? given : sent;
    }
    return pimpl->wrapped->send(data, count);
  }

  int mConnection::receive(char* data, size_t count, int timeout_msec)
  {
    // Takes an is-connected record ahead of the block, just as send does.
    if (!isConnected()) {
      return -1;
    }
    if (pimpl->recording()) {
      const int received = pimpl->wrapped->receive(data, count, timeout_msec);
      pimpl->log->fetch(data, received, "R");
      return received;
    }
    if (pimpl->playback()) {
      // A logged block longer than count was received by another call: the log stops.
      const int received = pimpl->log->fetch(data, clampCount(count), "R");
      if (received < 0) {
        pimpl->disconnectWrapped();
      }
      return received;
    }
    return pimpl->wrapped->receive(data, count, timeout_msec);
  }

  size_t mConnection::size()
  {
    if (pimpl->recording()) {
      int bytes = pimpl->wrapped ? clampCount(pimpl->wrapped->size()) : 0;
      pimpl->log->fetch(bytes);
      // The clamped count is returned, not the original, so that the driver sees the same number
      // when recording and when replaying.
      return static_cast<size_t>(bytes);
    }
    if (pimpl->playback()) {
      int bytes = 0;
      pimpl->log->fetch(bytes);
      // A negative count would turn into a huge size_t, so it is reported as 0.
      return (bytes > 0) ? static_cast<size_t>(bytes) : 0;
    }
    return pimpl->wrapped ? pimpl->wrapped->size() : 0;
  }

  // Leaves no record, and neither do clear and ungetc, so these calls do not move the place in the
  // log.
  void mConnection::flush()
  {
    if (pimpl->wrapped) {
      pimpl->wrapped->flush();
    }
  }

  void mConnection::clear()
  {
    if (pimpl->wrapped) {
      pimpl->wrapped->clear();
    }
  }

  void mConnection::ungetc(char ch)
  {
    if (pimpl->wrapped) {
      pimpl->wrapped->ungetc(ch);
    }
  }

  bool mConnection::logUsedUp()
  {
    // The mode is tested first because the log is null in the modes that only forward.
    return pimpl->playback() && pimpl->log->usedUp();
  }
}
