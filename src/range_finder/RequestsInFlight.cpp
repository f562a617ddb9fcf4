/*
 * Queues the request lines sent to the sensor, oldest first, and matches the lines read back
 * against that queue. ScipChannel records what it sends with requestSent and passes each line read
 * while awaiting a reply to echoRead, which removes the matching request and those ahead of it.
 * Two separate marks put the stream out of step: an owed request leaves the queue with its echo or
 * a later one, while the unfinished flag stays until fenceAnswered or forget. Recovery therefore
 * sends the text from fence, records it, reads up to its echo and through its reply, and only then
 * calls fenceAnswered.
 */
#include "range_finder/RequestsInFlight.h"

#include <cstdio>
#include <cstring>
#include <deque>
#include "range_finder/ScipChannel.h"

namespace tolm
{
  // Fewer than the fence texts: of the 99 cluster counts of a step at most one per tens digit
  // could pass for a data line, so even at the limit a fence that nothing in flight echoes is left.
  static_assert(RequestsInFlight::Limit < (99 - 10) * RequestsInFlight::FenceSteps,
                "a fence must never share its echo with a request in flight");
  constexpr int FenceTexts = 99 * RequestsInFlight::FenceSteps;

  struct RequestsInFlight::pImpl
  {
    struct Request
    {
      Id id = 0;
      std::string echo;
      Kind kind = Kind::Command;
      bool owed = false;
    };

    std::deque<Request> requests;
    bool unfinished = false;
    bool opening = false;
    // Ids start at 1, so an id of 0 matches no request.
    Id next_id = 1;
    int fence_step = 0;
    // The last GD fence: its step past the fence step times 99, plus its cluster count less one.
    int fence_index = FenceTexts - 1;
  };

  RequestsInFlight::RequestsInFlight() : pimpl(new pImpl) {}

  RequestsInFlight::~RequestsInFlight() = default;

  RequestsInFlight::Id RequestsInFlight::requestSent(const std::string& echo, Kind kind)
  {
    if (pimpl->requests.size() >= Limit) {
      pimpl->requests.pop_front();
    }
    pImpl::Request request;
    request.id = pimpl->next_id++;
    request.echo = echo;
    request.kind = kind;
    pimpl->requests.push_back(std::move(request));
    return pimpl->requests.back().id;
  }

  RequestsInFlight::Echo RequestsInFlight::echoRead(const char* line, size_t size, Id awaited)
  {
    std::deque<pImpl::Request>& requests = pimpl->requests;
    // An index equal to the queue's size means no match.
    size_t match = requests.size();
    for (size_t i = 0; i < requests.size(); ++i) {
      const std::string& echo = requests[i].echo;
      if (size == echo.size() && std::memcmp(line, echo.data(), size) == 0) {
        match = i;
        break;
      }
      // The search ends at the awaited request, so a line that only a later request could have
      // echoed is reported as None and leaves the queue as it was.
      if (requests[i].id == awaited) {
        break;
      }
    }
    if (match == requests.size() && size == 1 && line[0] == '\0') {
      for (size_t i = 0; i < requests.size(); ++i) {
        if (requests[i].id == awaited) {
          match = requests[i].kind == Kind::Command ? i : requests.size();
          break;
        }
      }
    }
    Echo echo;
    if (match == requests.size()) {
      return echo;
    }
    requests.erase(requests.begin(), requests.begin() + static_cast<std::ptrdiff_t>(match));
    // The fields are copied out before pop_front, which ends the life of this reference.
    const pImpl::Request& request = requests.front();
    echo.of = request.id == awaited ? Echo::Awaited : Echo::Earlier;
    echo.id = request.id;
    echo.kind = request.kind;
    echo.owed = request.owed;
    requests.pop_front();
    return echo;
  }

  void RequestsInFlight::replyGivenUp(Id id)
  {
    for (auto it = pimpl->requests.begin(); it != pimpl->requests.end(); ++it) {
      if (it->id == id) {
        if (pimpl->opening) {
          pimpl->requests.erase(it);
        } else {
          // Kept in the queue, so that a late echo is still recognised as Earlier and read past.
          it->owed = true;
        }
        return;
      }
    }
  }

  void RequestsInFlight::replyUnfinished()
  {
    if (!pimpl->opening) {
      pimpl->unfinished = true;
    }
  }

  void RequestsInFlight::fenceAnswered()
  {
    pimpl->unfinished = false;
  }

  std::string RequestsInFlight::fence()
  {
    if (!qtInFlight()) {
      return "QT";
    }
    char text[16];
    for (int tries = 0; tries < FenceTexts; ++tries) {
      // The index carries on from the last call. With a fence step of 44, index 0 gives
      // GD0044004401 and index 100 gives GD0045004502.
      pimpl->fence_index = (pimpl->fence_index + 1) % FenceTexts;
      const int step = pimpl->fence_step + pimpl->fence_index / 99;
      std::snprintf(text, sizeof(text), "GD%04d%04d%02d", step, step, pimpl->fence_index % 99 + 1);
      // Never the echo of a request in flight, nor a line that could pass for a data line.
      bool taken = scipChecksumOk(text, 11, text[11], false);
      for (const pImpl::Request& request : pimpl->requests) {
        taken = taken || request.echo == text;
      }
      if (!taken) {
        break;
      }
    }
    return text;
  }

  bool RequestsInFlight::inStep() const
  {
    if (pimpl->unfinished) {
      return false;
    }
    // Requests merely waiting for their replies do not count, so scans may be sent ahead.
    for (const pImpl::Request& request : pimpl->requests) {
      if (request.owed) {
        return false;
      }
    }
    return true;
  }

  bool RequestsInFlight::unfinished() const
  {
    return pimpl->unfinished;
  }

  bool RequestsInFlight::qtInFlight() const
  {
    for (const pImpl::Request& request : pimpl->requests) {
      if (request.echo == "QT") {
        return true;
      }
    }
    return false;
  }

  bool RequestsInFlight::inFlight(Id id) const
  {
    for (const pImpl::Request& request : pimpl->requests) {
      if (request.id == id) {
        return true;
      }
    }
    return false;
  }

  void RequestsInFlight::forget()
  {
    // next_id runs on, so an id handed out before this cannot match a later request.
    pimpl->requests.clear();
    pimpl->unfinished = false;
  }

  void RequestsInFlight::opening(bool on)
  {
    pimpl->opening = on;
  }

  void RequestsInFlight::setFenceStep(int step)
  {
    // The highest step accepted is 9953, since 9953 + 46 = 9999 still fits the four digits of a GD
    // line; anything outside the range falls back to 0.
    pimpl->fence_step = step >= 0 && step <= 9999 - (FenceSteps - 1) ? step : 0;
  }
}
