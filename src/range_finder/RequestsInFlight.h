#ifndef TOLM_REQUESTS_IN_FLIGHT_H
#define TOLM_REQUESTS_IN_FLIGHT_H

// The request lines a SCIP channel has sent and whose echo it has not read yet, in the order
// sent, and the fence that brings the stream back in step after a fault. The sensor answers every
// request once and in order, but two requests can have the same echo (two GD of one range): an
// echo belongs to the oldest request that has it, and the requests before that one have lost
// their replies. The stream is out of step while a reply is owed (whoever awaited it gave up, yet
// it may still come) or unfinished (left before its end, so that its rest may still come).
//
// A request is forgotten once an echo of its own or of a later request has been read (its reply
// came, or can no longer come), when a new link is opened, during the bit-rate search, which
// follows the protocol alone, and as the oldest of Limit in flight: out of step only fences go
// out, each after the last one's echo wait, so its reply has not come for over an hour and will
// not come. So a fence never shares its echo with a request whose reply may still come, and
// memory stays bounded by Limit.

#include <cstddef>
#include <memory>
#include <string>

namespace tolm
{
  class RequestsInFlight
  {
  public:
    using Id = long;
    enum class Kind { Command, Scan };
    // The most requests kept in flight; one more forgets the oldest. Out of step only fences are
    // sent, one a try, so this is reached only once thousands of fences went unanswered (a
    // sensor silent for over an hour).
    static constexpr size_t Limit = 4096;
    // The GD fence takes steps from the fence step on, so that more fence texts exist than Limit.
    static constexpr int FenceSteps = 47;

    // Whose echo a line is.
    struct Echo
    {
      enum Of { Awaited, Earlier, None };
      Of of = None;  // the awaited request's, an earlier request's, or no request's
      Id id = 0;
      Kind kind = Kind::Command;
      bool owed = false;
    };

    RequestsInFlight();
    ~RequestsInFlight();
    RequestsInFlight(const RequestsInFlight&) = delete;
    RequestsInFlight& operator=(const RequestsInFlight&) = delete;

    // A request line sent, echo without its line end. At the limit the oldest is forgotten.
    Id requestSent(const std::string& echo, Kind kind);
    // An echo line read while awaiting a request; the request it belongs to is no longer in
    // flight, nor are those before it. One zero byte is the awaited request's echo when that is
    // a command.
    Echo echoRead(const char* line, size_t size, Id awaited);
    // Whoever awaited the request has given up: its reply is owed.
    void replyGivenUp(Id id);
    // A reply was left before its end.
    void replyUnfinished();
    // The fence's reply came whole: every reply before it has been read past or is lost.
    void fenceAnswered();

    // The fence to send now: QT, whose reply is never a scan, unless a QT is in flight already;
    // then a GD of one step whose text no request in flight has, its step and cluster count
    // taken in turn, so that a text comes back only once every other has had its turn.
    std::string fence();
    bool inStep() const;
    bool unfinished() const;
    bool qtInFlight() const;
    bool inFlight(Id id) const;

    // Nothing in flight and nothing unfinished, as on a new link.
    void forget();
    // While a link is being opened failed exchanges are the rule: replies given up or unfinished
    // are forgotten, so that the bit-rate search follows the protocol alone.
    void opening(bool on);
    // The first step of the GD fence: the sensor's first measurable step.
    void setFenceStep(int step);

  private:
    struct pImpl;
    std::unique_ptr<pImpl> pimpl;
  };
}

#endif
