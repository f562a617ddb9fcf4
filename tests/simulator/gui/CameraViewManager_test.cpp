/*
 * Checks the camera record behind the simulator's view: its starting values, scale limits, refusal
 * of non-finite input, the sum of base and current view, and its use of the simulation lock. A
 * CameraViewManager is a handle, so what one handle writes another reads, and values carry over
 * from one step to the next until they are set again. takeChanged() both reads and clears the
 * changed flag, so a test calls it first to drop earlier changes and then again to see the effect
 * of one call. Several tests count on the starting values, a zero base view and a current view of
 * (0, 0, 5), and so need a fresh record.
 */
#include <gtest/gtest.h>

#include "geometry/Angle.h"
#include "simulator/SimulationScheduler.h"
#include "simulator/gui/CameraViewManager.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <thread>

using tolm::Angle;
using tolm::CameraViewManager;
using tolm::deg;
using tolm::rad;

namespace
{
  struct View
  {
    double x, y, z;
    Angle ax, ay, az;
  };

  View combined(const CameraViewManager& camera)
  {
    View v;
    camera.combinedView(v.x, v.y, v.z, v.ax, v.ay, v.az);
    return v;
  }

  // Angles are compared in radians because toDeg() truncates to whole degrees and would hide small
  // differences. EXPECT_DOUBLE_EQ tolerates a few units in the last place, so a sum such as 0.1 +
  // 0.5 still matches 0.6.
  void expectView(const View& v, double x, double y, double z, double ax, double ay, double az)
  {
    EXPECT_DOUBLE_EQ(v.x, x);
    EXPECT_DOUBLE_EQ(v.y, y);
    EXPECT_DOUBLE_EQ(v.z, z);
    EXPECT_DOUBLE_EQ(v.ax.toRad(), ax);
    EXPECT_DOUBLE_EQ(v.ay.toRad(), ay);
    EXPECT_DOUBLE_EQ(v.az.toRad(), az);
  }
}

TEST(CameraViewManager, NewRecordLooksDownFromFiveMetresAndReportsChangedOnce)
{
  CameraViewManager camera;
  // Base view all zero, current view (0, 0, 5): their sum is the current view.
  expectView(combined(camera), 0.0, 0.0, 5.0, 0.0, 0.0, 0.0);
  EXPECT_DOUBLE_EQ(camera.scale(), 1.0);
  EXPECT_TRUE(camera.takeChanged());
  EXPECT_FALSE(camera.takeChanged());
}

TEST(CameraViewManager, ScaleIsClampedAndEverySetterSetsChanged)
{
  CameraViewManager camera;
  const struct
  {
    double given;
    double stored;
  } cases[] = {
    {0.0, 0.005}, {-3.0, 0.005}, {0.004, 0.005}, {0.005, 0.005}, {1.0, 1.0},
    {25.0, 25.0}, {25.5, 25.0}, {100.0, 25.0},
  };
  for (const auto& c : cases) {
    // Drops the flag left by construction or the case before, so the check below speaks for this
    // setScale alone.
    camera.takeChanged();
    camera.setScale(c.given);
    EXPECT_DOUBLE_EQ(camera.scale(), c.stored) << "setScale(" << c.given << ")";
    // The flag must go up even if the stored value stays put: the first four cases all store
    // 0.005.
    EXPECT_TRUE(camera.takeChanged()) << "setScale(" << c.given << ")";
  }

  camera.setView(0, 0, 1, Angle(), Angle(), Angle());
  EXPECT_TRUE(camera.takeChanged());
  camera.setBaseView(0, 0, 0, Angle(), Angle(), Angle());
  EXPECT_TRUE(camera.takeChanged());
  camera.setInitialView(0, 0, 2, Angle(), Angle(), Angle());
  EXPECT_TRUE(camera.takeChanged());
  camera.resetView();
  EXPECT_TRUE(camera.takeChanged());
  EXPECT_FALSE(camera.takeChanged());
}

// A script's NaN or infinity must not blank the view for good: such a view is refused whole, and
// a refused call leaves the changed flag alone, since nothing changed.
TEST(CameraViewManager, NonFiniteValuesAreRefusedAndInfiniteScalesClamp)
{
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // A NaN scale keeps the 2.0 set before the call, while an infinite one is clamped like any
  // number out of range. Each view row has one bad value among six, which is enough to refuse them
  // all.
  const struct
  {
    const char* what;
    std::function<void(CameraViewManager&)> call;
    bool changes;
    double scale;
  } cases[] = {
    {"setScale(NaN)", [&](CameraViewManager& c) { c.setScale(nan); }, false, 2.0},
    {"setScale(-NaN)", [&](CameraViewManager& c) { c.setScale(-nan); }, false, 2.0},
    {"setScale(+inf)", [&](CameraViewManager& c) { c.setScale(inf); }, true, 25.0},
    {"setScale(-inf)", [&](CameraViewManager& c) { c.setScale(-inf); }, true, 0.005},
    {"setInitialView x NaN", [&](CameraViewManager& c) { c.setInitialView(nan, 0, 1, Angle(), Angle(), Angle()); }, false, 2.0},
    {"setInitialView z +inf", [&](CameraViewManager& c) { c.setInitialView(0, 0, inf, Angle(), Angle(), Angle()); }, false, 2.0},
    {"setInitialView az NaN", [&](CameraViewManager& c) { c.setInitialView(0, 0, 1, Angle(), Angle(), rad(nan)); }, false, 2.0},
    {"setBaseView y -inf", [&](CameraViewManager& c) { c.setBaseView(0, -inf, 0, Angle(), Angle(), Angle()); }, false, 2.0},
    {"setBaseView ax NaN", [&](CameraViewManager& c) { c.setBaseView(0, 0, 0, rad(nan), Angle(), Angle()); }, false, 2.0},
    {"setView z NaN", [&](CameraViewManager& c) { c.setView(0, 0, nan, Angle(), Angle(), Angle()); }, false, 2.0},
    {"setView ay -inf", [&](CameraViewManager& c) { c.setView(0, 0, 1, Angle(), rad(-inf), Angle()); }, false, 2.0},
  };
  CameraViewManager camera;
  for (const auto& c : cases) {
    // setInitialView also makes its view the current one, so it must run before setView or it
    // would overwrite (4, 5, 6).
    camera.setInitialView(1, 2, 3, rad(0.1), rad(0.2), rad(0.3));
    camera.setBaseView(0.5, 0.25, 0, rad(0.5), Angle(), Angle());
    camera.setView(4, 5, 6, rad(-1), rad(-2), rad(-3));
    camera.setScale(2.0);
    camera.takeChanged();

    c.call(camera);
    EXPECT_EQ(camera.takeChanged(), c.changes) << c.what;
    EXPECT_DOUBLE_EQ(camera.scale(), c.scale) << c.what;
    {
      SCOPED_TRACE(c.what);
      // Current plus base as set above: x 4 + 0.5, y 5 + 0.25, ax -1 + 0.5. A refused call that
      // had stored even one of its values would show here.
      expectView(combined(camera), 4.5, 5.25, 6, -0.5, -2, -3);
      // The reset brings the initial view back into sight, which proves the call did not damage
      // that either. The base stays: x is 1 + 0.5 and ax 0.1 + 0.5.
      camera.resetView();
      expectView(combined(camera), 1.5, 2.25, 3, 0.6, 0.2, 0.3);
    }
  }
}

TEST(CameraViewManager, InitialViewBecomesCurrentAndResetRestoresIt)
{
  CameraViewManager camera;
  // A scale other than the default 1.0 shows that neither setInitialView nor resetView touches it.
  camera.setScale(2.0);
  camera.setInitialView(1, 2, 3, rad(0.1), rad(0.2), rad(0.3));
  expectView(combined(camera), 1, 2, 3, 0.1, 0.2, 0.3);
  EXPECT_DOUBLE_EQ(camera.scale(), 2.0);

  camera.setView(7, 8, 9, rad(-1), rad(-2), rad(-3));
  expectView(combined(camera), 7, 8, 9, -1, -2, -3);
  camera.resetView();
  expectView(combined(camera), 1, 2, 3, 0.1, 0.2, 0.3);
  EXPECT_DOUBLE_EQ(camera.scale(), 2.0);
}

TEST(CameraViewManager, CombinedViewAddsBaseAndCurrent)
{
  CameraViewManager camera;
  camera.setBaseView(1, 2, 3, rad(0.5), rad(-0.25), rad(3.0));
  // The current view is still the starting (0, 0, 5), so z is 3 + 5 = 8.
  expectView(combined(camera), 1, 2, 8, 0.5, -0.25, 3.0);

  camera.setView(-1, 0.5, -8, rad(1.0), rad(0.25), rad(4.0));
  // Angles are not wrapped: 3 + 4 rad stays 7 rad.
  expectView(combined(camera), 0, 2.5, -5, 1.5, 0.0, 7.0);
}

TEST(CameraViewManager, HandlesShareOneRecord)
{
  CameraViewManager view;
  view.takeChanged();
  {
    // This handle is gone before the values are read, so they must live outside it.
    CameraViewManager script;
    script.setView(4, 5, 6, deg(10), deg(20), deg(30));
    script.setScale(3.0);
  }
  EXPECT_TRUE(view.takeChanged());
  const View v = combined(view);
  EXPECT_DOUBLE_EQ(v.x, 4.0);
  EXPECT_DOUBLE_EQ(v.z, 6.0);
  // Compared with deg(30).toDeg() and not with 30, since deg(30) lies just below 30 degrees and
  // truncates to 29.
  EXPECT_EQ(v.az.toDeg(), deg(30).toDeg());
  EXPECT_DOUBLE_EQ(view.scale(), 3.0);
}

// A setter called where the lock is already held (an event's Lua function on the worker) must
// not take it again; elsewhere it must wait for the holder.
TEST(CameraViewManager, SettersTakeTheSimulationLockOnlyWhenNotHeld)
{
  tolm::SimulationScheduler scheduler;
  CameraViewManager camera;

  scheduler.lock();
  camera.setView(1, 1, 1, Angle(), Angle(), Angle());
  camera.setInitialView(2, 2, 2, Angle(), Angle(), Angle());
  camera.setScale(4.0);
  scheduler.unlock();
  // setInitialView ran last, so its (2, 2, 2) replaced the (1, 1, 1) of setView.
  expectView(combined(camera), 2, 2, 2, 0, 0, 0);

  std::atomic<bool> done{false};
  scheduler.lock();
  std::thread other([&] {
    camera.setScale(0.5);
    done = true;
  });
  // Time for the other thread to reach setScale; a setter that did not wait would be done by then.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(done) << "setScale changed the camera while another thread held the lock";
  EXPECT_DOUBLE_EQ(camera.scale(), 4.0);
  scheduler.unlock();
  other.join();
  EXPECT_TRUE(done);
  EXPECT_DOUBLE_EQ(camera.scale(), 0.5);

  // The setter left the lock free.
  tolm::Lock* taken = scheduler.tryLock();
  EXPECT_NE(taken, nullptr);
  // Unlock only what was taken: tryLock gives null when the lock is not free.
  if (taken) {
    scheduler.unlock();
  }
}
