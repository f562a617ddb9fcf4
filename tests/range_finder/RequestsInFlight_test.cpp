#include "range_finder/RequestsInFlight.h"

#include <gtest/gtest.h>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>
#include "ScriptedConnection.h"

using tolm::RequestsInFlight;
using Kind = RequestsInFlight::Kind;
using Echo = RequestsInFlight::Echo;

namespace
{
  struct Sent
  {
    std::string echo;
    Kind kind;
  };

  const Kind Cmd = Kind::Command;
  const Kind Scan = Kind::Scan;
}

// An echo belongs to the oldest request in flight that has it, looking no further than the
// awaited one; the requests before it leave the flight with it (their replies are lost), those
// after it stay.
TEST(RequestsInFlight, AnEchoBelongsToTheOldestRequestWithIt)
{
  struct Case
  {
    const char* name;
    std::vector<Sent> sent;
    size_t awaited;      // index into sent
    std::string line;
    Echo::Of of;
    int owner;           // index into sent, -1 for none
    std::vector<bool> left;  // which requests are still in flight afterwards
  };
  const std::string zero(1, '\0');
  const Case cases[] = {
      {"its own echo", {{"BM", Cmd}}, 0, "BM", Echo::Awaited, 0, {false}},
      {"two alike: the oldest", {{"GD0000000201", Scan}, {"GD0000000201", Scan}}, 1, "GD0000000201", Echo::Earlier, 0,
       {false, true}},
      {"a later request's echo loses the earlier replies", {{"GD0000000201", Scan}, {"QT", Cmd}, {"BM", Cmd}}, 2, "BM",
       Echo::Awaited, 2, {false, false, false}},
      {"no further than the awaited", {{"QT", Cmd}, {"BM", Cmd}}, 0, "BM", Echo::None, -1, {true, true}},
      {"no request's echo", {{"QT", Cmd}, {"BM", Cmd}}, 1, "PP", Echo::None, -1, {true, true}},
      {"a prefix is no echo", {{"GD0000000201", Scan}}, 0, "GD000000020", Echo::None, -1, {true}},
      {"one zero byte for the awaited command", {{"QT", Cmd}, {"BM", Cmd}}, 1, zero, Echo::Awaited, 1, {false, false}},
      {"one zero byte is no scan's echo", {{"GD0000000201", Scan}}, 0, zero, Echo::None, -1, {true}},
  };
  for (const Case& c : cases) {
    RequestsInFlight in_flight;
    std::vector<RequestsInFlight::Id> ids;
    for (const Sent& s : c.sent) {
      ids.push_back(in_flight.requestSent(s.echo, s.kind));
    }
    EXPECT_EQ(std::set<RequestsInFlight::Id>(ids.begin(), ids.end()).size(), ids.size()) << c.name;
    const Echo echo = in_flight.echoRead(c.line.data(), c.line.size(), ids[c.awaited]);
    EXPECT_EQ(echo.of, c.of) << c.name;
    if (c.owner >= 0) {
      EXPECT_EQ(echo.id, ids[static_cast<size_t>(c.owner)]) << c.name;
      EXPECT_EQ(echo.kind, c.sent[static_cast<size_t>(c.owner)].kind) << c.name;
    }
    for (size_t i = 0; i < ids.size(); ++i) {
      EXPECT_EQ(in_flight.inFlight(ids[i]), c.left[i]) << c.name << ", request " << i;
    }
    EXPECT_TRUE(in_flight.inStep()) << c.name << ": nothing was given up";
  }
}

// Out of step while a reply is owed or unfinished. An owed reply is settled when a later echo
// comes (it was lost) or when its own comes late; an unfinished one by the fence's whole reply.
// While a link is being opened nothing counts.
TEST(RequestsInFlight, OutOfStepWhileAReplyIsOwedOrUnfinished)
{
  struct Case
  {
    const char* name;
    std::function<void(RequestsInFlight&, RequestsInFlight::Id first, RequestsInFlight::Id second)> events;
    bool in_step;
    bool owed_reported;  // the late echo of the first request says it was owed
  };
  auto echo = [](RequestsInFlight& r, const std::string& line, RequestsInFlight::Id awaited) {
    return r.echoRead(line.data(), line.size(), awaited);
  };
  const Case cases[] = {
      {"nothing given up", [](RequestsInFlight&, RequestsInFlight::Id, RequestsInFlight::Id) {}, true, false},
      {"a reply given up", [](RequestsInFlight& r, RequestsInFlight::Id a, RequestsInFlight::Id) { r.replyGivenUp(a); },
       false, true},
      {"then a later echo: the owed reply is lost",
       [&](RequestsInFlight& r, RequestsInFlight::Id a, RequestsInFlight::Id b) {
         r.replyGivenUp(a);
         echo(r, "BM", b);
       },
       true, false},
      {"then its own echo, late",
       [&](RequestsInFlight& r, RequestsInFlight::Id a, RequestsInFlight::Id b) {
         r.replyGivenUp(a);
         EXPECT_TRUE(echo(r, "QT", b).owed);
       },
       true, false},
      {"a reply unfinished", [](RequestsInFlight& r, RequestsInFlight::Id, RequestsInFlight::Id) { r.replyUnfinished(); },
       false, false},
      {"a reply unfinished, then echoes: its rest may still come",
       [&](RequestsInFlight& r, RequestsInFlight::Id, RequestsInFlight::Id b) {
         r.replyUnfinished();
         echo(r, "BM", b);
       },
       false, false},
      {"a reply unfinished, then the fence answered",
       [](RequestsInFlight& r, RequestsInFlight::Id, RequestsInFlight::Id) {
         r.replyUnfinished();
         r.fenceAnswered();
       },
       true, false},
      {"while opening",
       [](RequestsInFlight& r, RequestsInFlight::Id a, RequestsInFlight::Id) {
         r.opening(true);
         r.replyGivenUp(a);
         r.replyUnfinished();
         r.opening(false);
       },
       true, false},
      {"forgotten",
       [](RequestsInFlight& r, RequestsInFlight::Id a, RequestsInFlight::Id) {
         r.replyGivenUp(a);
         r.replyUnfinished();
         r.forget();
       },
       true, false},
  };
  for (const Case& c : cases) {
    RequestsInFlight in_flight;
    const RequestsInFlight::Id first = in_flight.requestSent("QT", Cmd);
    const RequestsInFlight::Id second = in_flight.requestSent("BM", Cmd);
    c.events(in_flight, first, second);
    EXPECT_EQ(in_flight.inStep(), c.in_step) << c.name;
    if (in_flight.inFlight(first)) {
      EXPECT_EQ(echo(in_flight, "QT", second).owed, c.owed_reported) << c.name;
    }
  }
}

// The fence is QT while no QT is in flight; otherwise a GD of one step from the fence step on
// whose echo no request in flight has and that could not pass for a data line (its last
// character is not the check character of the others). Up to the limit, all of them fences, one
// is left, and at the limit too.
TEST(RequestsInFlight, TheFenceIsARequestNothingInFlightEchoes)
{
  RequestsInFlight in_flight;
  EXPECT_EQ(in_flight.fence(), "QT");
  in_flight.requestSent("GD0000000201", Scan);
  EXPECT_EQ(in_flight.fence(), "QT") << "a scan in flight does not matter";

  struct Step { int given; int first; };
  const Step steps[] = {{0, 0}, {44, 44}, {-1, 0}, {10000, 0}, {9999, 0}};
  for (const Step& s : steps) {
    RequestsInFlight fenced;
    fenced.setFenceStep(s.given);
    fenced.requestSent("QT", Cmd);
    std::set<std::string> in_air{"QT"};
    while (in_air.size() < RequestsInFlight::Limit) {
      const std::string fence = fenced.fence();
      ASSERT_EQ(fence.size(), 12u) << s.given;
      ASSERT_EQ(fence.compare(0, 2, "GD"), 0) << fence;
      const int step = std::stoi(fence.substr(2, 4));
      EXPECT_EQ(fence.substr(6, 4), fence.substr(2, 4)) << fence << ": one step";
      EXPECT_GE(step, s.first) << fence;
      EXPECT_LT(step, s.first + RequestsInFlight::FenceSteps) << fence;
      EXPECT_NE(fence.substr(10), "00") << fence;
      EXPECT_NE(tolm_test::checkChar(fence.substr(0, 11)), fence[11]) << fence << " could pass for a data line";
      ASSERT_EQ(in_air.count(fence), 0u) << fence << " is in flight already, with " << in_air.size() << " requests";
      fenced.requestSent(fence, Cmd);
      in_air.insert(fence);
    }
    const std::string more = fenced.fence();
    EXPECT_EQ(more.size(), 12u) << s.given;
    EXPECT_EQ(in_air.count(more), 0u) << more << " is in flight already, at the limit";
  }
}

// A request leaves the flight with an echo of its own or of a later request, or as the oldest
// once Limit are in flight, so that a sensor silent for any time costs bounded memory. Up to the
// limit a late echo is still its own, and a fence text comes back only once its request has left
// the flight: never within the Limit - 1 requests that follow it.
TEST(RequestsInFlight, ARequestLeavesTheFlightByAnEchoOrAsTheOldestAtTheLimit)
{
  RequestsInFlight in_flight;
  std::vector<RequestsInFlight::Id> ids;
  std::vector<std::string> texts;
  auto send_fences = [&](size_t count) {
    for (size_t i = 0; i < count; ++i) {
      texts.push_back(in_flight.fence());
      ids.push_back(in_flight.requestSent(texts.back(), Cmd));
      in_flight.replyGivenUp(ids.back());
    }
  };
  send_fences(RequestsInFlight::Limit);
  EXPECT_TRUE(in_flight.inFlight(ids.front()));
  send_fences(3 * RequestsInFlight::Limit);
  for (size_t i = 0; i < ids.size(); ++i) {
    ASSERT_EQ(in_flight.inFlight(ids[i]), i + RequestsInFlight::Limit >= ids.size()) << "request " << i;
  }
  EXPECT_FALSE(in_flight.inStep());
  std::map<std::string, size_t> last_sent;
  for (size_t i = 0; i < texts.size(); ++i) {
    const auto last = last_sent.find(texts[i]);
    if (last != last_sent.end()) {
      ASSERT_GE(i - last->second, RequestsInFlight::Limit) << texts[i] << " again at request " << i;
    }
    last_sent[texts[i]] = i;
  }
  const size_t oldest = ids.size() - RequestsInFlight::Limit;
  const Echo late = in_flight.echoRead(texts[oldest].data(), texts[oldest].size(), ids.back());
  EXPECT_EQ(late.of, Echo::Earlier);
  EXPECT_EQ(late.id, ids[oldest]);
  EXPECT_TRUE(late.owed);
  EXPECT_TRUE(in_flight.inFlight(ids.back()));
}
