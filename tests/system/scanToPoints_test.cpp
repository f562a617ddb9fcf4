/*
 * Feeds hand-made scans through scanToPoints with a fake sensor whose steps are quarter turns, so
 * that the expected points can be worked out by hand. The sensor supplies the distance bounds and
 * the angle of each index, the pose supplies heading and offset, and the points are added to the
 * caller's vector.
 */
#include "system/scanToPoints.h"

#include <gtest/gtest.h>
#include <vector>
#include "range_finder/RangeFinder.h"

using namespace tolm;

namespace
{
  const double Pi = 3.141592653589793;

  // Valid readings lie strictly between 20 and 4000; step i looks at (i - 1) quarter turns.
  class FakeSensor : public RangeFinder
  {
  public:
    const char* what() override { return ""; }
    bool connect(const char*, long32) override { return true; }
    void disconnect() override {}
    bool isConnected() override { return true; }
    void setConnection(Connection*) override {}
    Connection* connection() override { return nullptr; }
    int scanMsec() const override { return 100; }
    long32 minDistance() const override { return 20; }
    long32 maxDistance() const override { return 4000; }
    int maxScanLines() const override { return 5; }
    void setCaptureTimes(unsigned) override {}
    void setCaptureRange(int, int) override {}
    void requestData() override {}
    bool receiveData(std::vector<long32>&, long32*) override { return false; }
    // Inverse of index2rad at the quarter turns: 0 gives index 1, a quarter turn gives 2. Angles
    // between are truncated toward zero.
    int rad2index(double radian) const override { return static_cast<int>(radian / (Pi / 2)) + 1; }
    double index2rad(int index) const override { return (index - 1) * (Pi / 2); }
  };

  std::vector<LPoint> points(const std::vector<long32>& scan, const LPosition& pose)
  {
    FakeSensor sensor;
    std::vector<LPoint> out;
    scanToPoints(out, sensor, scan, pose);
    return out;
  }
}

TEST(ScanToPoints, SkipsReadingsAtOrBeyondTheBounds)
{
  //                     -90    0    90     180   270    360
  const std::vector<long32> scan = {1000, 20, 500, 4000, 21, 3999, 0, -5, 5000};
  // 20 and 4000 equal the bounds and drop out, like 0, -5 and 5000. The reading at index 5 still
  // counts although maxScanLines is 5, so the scan's own size sets the range.
  const std::vector<LPoint> expected = {
    {100, 200 - 1000}, {100, 200 + 500}, {100, 200 - 21}, {100 + 3999, 200},
  };
  EXPECT_EQ(points(scan, LPosition(100, 200, Angle())), expected);
}

TEST(ScanToPoints, TurnsByTheHeadingAndTruncatesEachProduct)
{
  const std::vector<long32> scan = {0, 1000};
  EXPECT_EQ(points(scan, LPosition(0, 0, deg(90))), std::vector<LPoint>({{0, 1000}}));
  // 1000 sin 30 is a hair below 500: truncated, like rotate.
  EXPECT_EQ(points(scan, LPosition(0, 0, deg(30))), std::vector<LPoint>({{866, 499}}));
  // The product for x is truncated before the position is added. Truncating the sum instead could
  // turn a value a hair above -10 into -9.
  EXPECT_EQ(points(scan, LPosition(-10, 5, deg(-90))), std::vector<LPoint>({{-10, 5 - 1000}}));
}

TEST(ScanToPoints, AppendsToWhatThePointsHeld)
{
  FakeSensor sensor;
  std::vector<LPoint> out = {{1, 2}};
  scanToPoints(out, sensor, {}, LPosition());
  EXPECT_EQ(out.size(), 1u);
  // The 0 is below the minimum and adds nothing; 100 at index 1 lies straight ahead and gives
  // (100, 0).
  scanToPoints(out, sensor, {0, 100}, LPosition());
  EXPECT_EQ(out, std::vector<LPoint>({{1, 2}, {100, 0}}));
}
