/*
 * Checks the simulator's 3D view by painting real frames and comparing their pixels with positions
 * that a test-side camera model projects on its own. The tests never hand a camera to the view:
 * they write through CameraViewManager objects, which share one record per process, and the next
 * frame picks it up. That record also carries a change flag, which painting clears, so takeChanged
 * tells whether a redraw really painted. Because the record outlives each test, a test that
 * depends on a position or scale sets it first. The last test covers the other shared state, the
 * simulation lock that painting has to take and give back.
 */
#include "ViewTestSupport.h"

#include "simulator/SimulationScheduler.h"
#include "simulator/gui/CameraViewManager.h"

#include <QVBoxLayout>
#include <QWheelEvent>
#include <atomic>
#include <chrono>
#include <thread>

using tolm::Angle;
using tolm::CameraViewManager;
using tolm::DrawEnvironmentWidget;
using tolm::deg;
using tolm::rad;
using tolm_test::Camera;
using tolm_test::ShownView;

namespace
{
  const double Pi = 3.14159265358979323846;

  // Goes through radians so that fractions such as 0.9 or -1.5 degrees reach the camera.
  Angle degrees(double d)
  {
    return rad(d * Pi / 180.0);
  }

  // Every floor square whose centre lands well inside the frame shows its colour of the
  // checkerboard: light where i + j is even. Returns the number of squares checked.
  int expectCheckerboard(const QImage& image, const Camera& camera)
  {
    int checked = 0;
    // i counts squares along y and j along x, each from -10 to 9, so centres run from -9.5 to 9.5
    // and at most 400 squares are checked.
    for (int i = -10; i < 10; ++i) {
      for (int j = -10; j < 10; ++j) {
        QPointF p;
        if (!tolm_test::project(camera, image.width(), image.height(), j + 0.5, i + 0.5, 0.0, &p)) {
          continue;
        }
        // The margin keeps the sampled pixel off the frame's border: at a width of 320, x from 3
        // to 316 is accepted.
        if (p.x() < 3 || p.y() < 3 || p.x() > image.width() - 4 || p.y() > image.height() - 4) {
          continue;
        }
        const QColor c = image.pixelColor(static_cast<int>(p.x()), static_cast<int>(p.y()));
        // The bit test also holds for negative sums: i = -10, j = -9 gives -19, whose low bit is
        // 1, so dark; -19 % 2 would give -1.
        const bool light = ((i + j) & 1) == 0;
        EXPECT_TRUE(light ? tolm_test::isLightFloor(c) : tolm_test::isDarkFloor(c))
            << "square i " << i << " j " << j << " at pixel (" << p.x() << ", " << p.y()
            << ") expected " << (light ? "light" : "dark") << " floor, got "
            << tolm_test::describe(c).toStdString();
        ++checked;
      }
    }
    return checked;
  }

  // Resets the shared scale to 1 before sending one wheel event, so the returned scale is the
  // factor which that event applied.
  double scaleAfterWheel(DrawEnvironmentWidget& view, int delta)
  {
    CameraViewManager camera;
    camera.setScale(1.0);
    QWheelEvent event(QPointF(10, 10), QPointF(10, 10), QPoint(), QPoint(0, delta), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    // A new event starts out accepted; clearing the flag makes the later check show that handling
    // the event set it.
    event.ignore();
    QCoreApplication::sendEvent(&view, &event);
    EXPECT_TRUE(event.isAccepted()) << "delta " << delta;
    return camera.scale();
  }
}

TEST(DrawEnvironmentWidget, SizeHintAndGrowth)
{
  TOLM_REQUIRE_DISPLAY();
  QWidget window;
  QVBoxLayout* layout = new QVBoxLayout(&window);
  DrawEnvironmentWidget* view = new DrawEnvironmentWidget;
  // The layout makes the window the view's parent, so the window on the stack deletes it.
  layout->addWidget(view);
  EXPECT_EQ(view->minimumSizeHint(), QSize(320, 240));
  EXPECT_EQ(view->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
  EXPECT_EQ(view->sizePolicy().verticalPolicy(), QSizePolicy::Expanding);

  window.resize(800, 600);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, 5000));
  // The bounds lie below 800 x 600 to leave room for the layout's margins.
  EXPECT_GT(view->width(), 700);
  EXPECT_GT(view->height(), 500);
}

TEST(DrawEnvironmentWidget, EmptyRegistryShowsBackgroundAndCheckerboard)
{
  TOLM_REQUIRE_DISPLAY();
  ShownView shown;
  ASSERT_TRUE(shown.exposed);

  // From 30 m up the whole 20 m floor is in sight, with background around it.
  Camera camera;
  // Must match the setView call below, since the expected pixels come from this copy and not from
  // the view.
  camera.z = 30.0;
  CameraViewManager().setView(0, 0, 30, Angle(), Angle(), Angle());
  const QImage image = shown.frame();
  ASSERT_EQ(image.size(), QSize(320, 240));
  tolm_test::saveArtifact(image, "empty_world");

  // All 20 x 20 squares must be in sight; a smaller count means that some were skipped, not that
  // they had the wrong colour.
  EXPECT_EQ(expectCheckerboard(image, camera), 400);
  const QPoint outside[] = {{2, 2}, {317, 2}, {2, 237}, {317, 237}, {160, 4}, {20, 120}};
  for (const QPoint& p : outside) {
    const QColor c = image.pixelColor(p);
    EXPECT_TRUE(tolm_test::isBackground(c)) << p.x() << ", " << p.y() << ": "
                                            << tolm_test::describe(c).toStdString();
  }
  // The floor ends at +-10 m.
  QPointF edge;
  // Samples 0.4 m to either side of the edge at x = 10.
  ASSERT_TRUE(tolm_test::project(camera, 320, 240, 10.4, 0.5, 0.0, &edge));
  EXPECT_TRUE(tolm_test::isBackground(image.pixelColor(edge.toPoint())));
  ASSERT_TRUE(tolm_test::project(camera, 320, 240, 9.6, 0.5, 0.0, &edge));
  EXPECT_FALSE(tolm_test::isBackground(image.pixelColor(edge.toPoint())));
}

// Cases run in order on one view: each camera change shows in the next frame, and a resize
// alone keeps the camera of the last frame.
TEST(DrawEnvironmentWidget, FramesFollowTheCamera)
{
  TOLM_REQUIRE_DISPLAY();
  ShownView shown;
  ASSERT_TRUE(shown.exposed);
  CameraViewManager camera;

  struct Case
  {
    const char* name;
    double base[3];
    double view[3];
    int angleDeg[3];
    double scale;
    QSize size;  // empty: keep the size
  };
  const Case cases[] = {
    {"default camera", {0, 0, 0}, {0, 0, 5}, {0, 0, 0}, 1.0, QSize()},
    {"moved", {0, 0, 0}, {1.5, -0.5, 5}, {0, 0, 0}, 1.0, QSize()},
    {"resized only", {0, 0, 0}, {1.5, -0.5, 5}, {0, 0, 0}, 1.0, QSize(400, 300)},
    {"base plus current", {-2, 1, 3}, {0.25, 0.25, 5}, {0, 0, 0}, 1.0, QSize()},
    {"zoomed", {0, 0, 0}, {0.25, 0.25, 5}, {0, 0, 0}, 2.0, QSize()},
    {"turned about z", {0, 0, 0}, {0, 0, 6}, {0, 0, 30}, 1.0, QSize()},
    {"tilted", {0, 0, 0}, {0, 0, 6}, {20, 10, 0}, 1.0, QSize()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A default QSize is invalid, so cases without a size set the camera. The resize case leaves
    // it alone, and its numbers must therefore repeat those of the case before it.
    if (c.size.isValid()) {
      shown.view.resize(c.size);
    } else {
      camera.setBaseView(c.base[0], c.base[1], c.base[2], Angle(), Angle(), Angle());
      camera.setView(c.view[0], c.view[1], c.view[2], deg(c.angleDeg[0]), deg(c.angleDeg[1]),
                     deg(c.angleDeg[2]));
      camera.setScale(c.scale);
    }
    const QImage image = shown.frame();
    ASSERT_EQ(image.size(), shown.view.size());

    // Base and current positions add up: -2, 1, 3 with 0.25, 0.25, 5 gives -1.75, 1.25, 8. The
    // base angles are zero, so the view's angles stand alone.
    Camera expected;
    expected.x = c.base[0] + c.view[0];
    expected.y = c.base[1] + c.view[1];
    expected.z = c.base[2] + c.view[2];
    // Whole degrees, truncated: deg(30) is 29.99... and turns the scene by 29.
    expected.axDeg = deg(c.angleDeg[0]).toDeg();
    expected.ayDeg = deg(c.angleDeg[1]).toDeg();
    expected.azDeg = deg(c.angleDeg[2]).toDeg();
    expected.scale = c.scale;
    // These cameras see part of the floor, so the count varies; the lower bound keeps a case from
    // passing with hardly any square checked.
    EXPECT_GT(expectCheckerboard(image, expected), 4);
  }
}

TEST(DrawEnvironmentWidget, ViewAnglesTurnByWholeDegreesTruncated)
{
  TOLM_REQUIRE_DISPLAY();
  ShownView shown;
  ASSERT_TRUE(shown.exposed);
  CameraViewManager camera;

  auto frameAt = [&](double azDeg) {
    camera.setView(0, 0, 5, Angle(), Angle(), degrees(azDeg));
    return shown.frame();
  };
  const QImage zero = frameAt(0.0);
  const QImage almostOne = frameAt(0.9);
  // Truncation goes towards zero, so -1.5 becomes -1; rounding down would give -2 and a different
  // frame.
  const QImage minusOne = frameAt(-1.0);
  const QImage minusOneAndHalf = frameAt(-1.5);
  EXPECT_TRUE(almostOne == zero) << "0.9 degrees must not turn the scene";
  EXPECT_TRUE(minusOneAndHalf == minusOne) << "-1.5 degrees turns the scene by -1";
  // Without this, a view that ignored the angle altogether would pass both comparisons above.
  EXPECT_FALSE(minusOne == zero);
}

TEST(DrawEnvironmentWidget, WheelZoomsByOneFactorPerEvent)
{
  TOLM_REQUIRE_DISPLAY();
  DrawEnvironmentWidget view;
  // The size of the delta does not scale the zoom: 120 and 1200 both expect 1.05. The listed
  // deltas below 120, with 0 and 119 among them, expect 0.95.
  const struct
  {
    int delta;
    double scale;
  } cases[] = {
    {120, 1.05}, {240, 1.05}, {1200, 1.05}, {-120, 0.95}, {-360, 0.95},
    {1, 0.95}, {119, 0.95}, {0, 0.95}, {-1, 0.95},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(scaleAfterWheel(view, c.delta), c.scale) << "delta " << c.delta;
  }
}

TEST(DrawEnvironmentWidget, WheelZoomStopsAtTheScaleLimits)
{
  TOLM_REQUIRE_DISPLAY();
  DrawEnvironmentWidget view;
  CameraViewManager camera;
  // Unlike scaleAfterWheel, this leaves the scale alone between events, so the factors multiply
  // until a limit holds them.
  auto turn = [&](int delta, int times) {
    for (int k = 0; k < times; ++k) {
      QWheelEvent event(QPointF(5, 5), QPointF(5, 5), QPoint(), QPoint(0, delta), Qt::NoButton,
                        Qt::NoModifier, Qt::NoScrollPhase, false);
      QCoreApplication::sendEvent(&view, &event);
    }
  };
  turn(120, 100);  // 1.05^100 is about 131
  EXPECT_DOUBLE_EQ(camera.scale(), 25.0);
  turn(-120, 200);  // 0.95^200 of 25 is far below the limit
  EXPECT_DOUBLE_EQ(camera.scale(), 0.005);
  // One step back from the limit gives 0.00525, which shows that the stored scale itself stopped
  // at 0.005. Had it gone on shrinking unseen, this step would still read 0.005.
  turn(120, 1);
  EXPECT_DOUBLE_EQ(camera.scale(), 0.005 * 1.05);
  EXPECT_TRUE(camera.takeChanged());
}

// As the main window uses it: the view in a layout, redrawn by a timer.
TEST(DrawEnvironmentWidget, RedrawPaintsAtOnceInItsWindow)
{
  TOLM_REQUIRE_DISPLAY();
  CameraViewManager camera;
  {
    DrawEnvironmentWidget hidden;
    camera.setScale(1.0);
    hidden.redraw();
    // Reading the flag also clears it, so the second half does not inherit this change.
    EXPECT_TRUE(camera.takeChanged()) << "a hidden view has no frame to paint";
  }
  QWidget window;
  QVBoxLayout* layout = new QVBoxLayout(&window);
  DrawEnvironmentWidget* view = new DrawEnvironmentWidget;
  layout->addWidget(view);
  window.resize(360, 280);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, 5000));
  // Lets paints left over from showing the window finish before the change that is tested.
  QTest::qWait(100);

  // No event loop runs from here to the check, so a paint merely queued by redraw would leave the
  // flag set.
  camera.setView(0, 0, 4, Angle(), Angle(), Angle());
  view->redraw();
  // The frame took the change before redraw returned.
  EXPECT_FALSE(camera.takeChanged());
}

// Qt holds a top-level view's repaint back while its last frame is still being presented; the
// frame is painted inside redraw all the same, and shown after it.
TEST(DrawEnvironmentWidget, EveryRedrawLeadsToAFrame)
{
  TOLM_REQUIRE_DISPLAY();
  CameraViewManager camera;
  ShownView shown;
  ASSERT_TRUE(shown.exposed);
  for (int k = 0; k < 5; ++k) {
    // The rounds go 1.0 and 0.5, then 2.0 and 1.5, up to 5.0 and 4.5, so neighbouring redraws have
    // different scales to show.
    camera.setScale(1.0 + k);
    shown.view.redraw();
    EXPECT_FALSE(camera.takeChanged()) << "redraw " << k << " painted no frame";
    // Straight after the last one, while it is being presented.
    camera.setScale(0.5 + k);
    shown.view.redraw();
    EXPECT_FALSE(camera.takeChanged()) << "redraw " << k << " again painted no frame";
    QTest::qWait(100);
  }
  // The camera record is the process's; the other frame tests expect the plain scale.
  camera.setScale(1.0);
}

TEST(DrawEnvironmentWidget, PaintingWaitsForTheSimulationLockAndReleasesIt)
{
  TOLM_REQUIRE_DISPLAY();
  ShownView shown;
  ASSERT_TRUE(shown.exposed);
  // Paints once beforehand, so that first-frame work does not count towards the time measured
  // below.
  shown.frame();

  tolm::SimulationScheduler scheduler;
  std::atomic<bool> held{false};
  std::thread worker([&] {
    scheduler.lock();
    held = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    scheduler.unlock();
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The frame must not start before the worker owns the lock, or it could paint without waiting.
  // The deadline keeps a stuck worker from spinning this loop forever.
  while (!held && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_TRUE(held);
  const auto start = std::chrono::steady_clock::now();
  shown.frame();
  const auto waited = std::chrono::steady_clock::now() - start;
  worker.join();
  // The worker's 300 ms begin slightly before the clock is read, so the bound allows 100 ms for
  // that gap.
  EXPECT_GE(waited, std::chrono::milliseconds(200)) << "the frame did not wait for the lock";

  EXPECT_FALSE(tolm::SimulationScheduler::heldByThisThread());
  std::atomic<bool> free{false};
  // Tries from another thread, where a lock still held by the painting thread makes tryLock fail.
  std::thread probe([&] {
    if (scheduler.tryLock()) {
      free = true;
      scheduler.unlock();
    }
  });
  probe.join();
  EXPECT_TRUE(free) << "the frame left the simulation lock held";
}
