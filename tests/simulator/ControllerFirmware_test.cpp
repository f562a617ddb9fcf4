/*
 * Drives the controller firmware's functions directly and checks its register block, its replies
 * and, in one test, the motor joints of a body model. The fixture owns the block, surrounded by
 * guard bytes, and shares a Pipe with an in-memory client: feed queues request bytes, handlePacket
 * consumes and answers them, and takeReply drains the answer. controllerCycle runs one control
 * step on the block, so tests write registers, run cycles and read registers back. The firmware
 * keeps its bindings between calls, which is why SetUp binds block, bodies and client afresh and
 * TearDown releases them.
 */
#include <algorithm>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <random>
#include <vector>
#include <ode/ode.h>
#include "connection/Connection.h"
#include "simulator/ControllerFirmware.h"
#include "simulator/SimulationScheduler.h"
#include "simulator/TuvakBodyModel.h"
#include "RunPacket.h"

using namespace tolm;
using namespace tolm::firmware;

namespace
{
  using tolm_test::Bytes;
  using tolm_test::packet;
  using tolm_test::sum;

  // What the test and the in-memory client share; the firmware owns the client itself.
  struct Pipe
  {
    // Requests sit in a deque because they are taken from the front and ungetc puts a byte back
    // there.
    std::deque<std::uint8_t> toController;
    Bytes fromController;
    bool connected = true;
  };

  // Connection over the two buffers of a Pipe. The shared_ptr keeps those buffers alive for the
  // test after the firmware has dropped the connection object.
  class MemoryConnection : public Connection
  {
  public:
    explicit MemoryConnection(std::shared_ptr<Pipe> pipe) : pipe_(std::move(pipe)) {}

    const char* what() override { return "memory"; }
    bool connect(const char*, long32) override { return true; }
    // Only the flag changes; queued bytes stay in the pipe, where a test can still count them.
    void disconnect() override { pipe_->connected = false; }
    bool setBaudrate(long32) override { return true; }
    long32 baudrate() override { return 0; }
    bool isConnected() override { return pipe_->connected; }
    int send(const char* data, size_t count) override
    {
      pipe_->fromController.insert(pipe_->fromController.end(), data, data + count);
      return static_cast<int>(count);
    }
    // Never waits: the timeout is ignored and whatever is queued is returned, 0 when there is
    // nothing. It does not look at the connected flag either.
    int receive(char* data, size_t count, int) override
    {
      size_t n = 0;
      while (n < count && !pipe_->toController.empty()) {
        data[n++] = static_cast<char>(pipe_->toController.front());
        pipe_->toController.pop_front();
      }
      return static_cast<int>(n);
    }
    size_t size() override { return pipe_->toController.size(); }
    void flush() override {}
    void clear() override { pipe_->toController.clear(); }
    // Goes to the front, so the next receive returns this byte first.
    void ungetc(char ch) override { pipe_->toController.push_front(static_cast<std::uint8_t>(ch)); }

  private:
    std::shared_ptr<Pipe> pipe_;
  };

  const int Guard = 32;
  const std::uint8_t GuardByte = 0xA5;

  // The register block inside guard bytes, an in-memory client and no body model.
  class ControllerFirmwareTest : public ::testing::Test
  {
  protected:
    void SetUp() override
    {
      // The whole array gets the guard value first and the block is zeroed afterwards; the other
      // way round the block would be overwritten with guard bytes.
      std::memset(memory, GuardByte, sizeof(memory));
      std::memset(block(), 0, BlockSize);
      controllerInit(block());
      bindPacketBlock(block());
      // With no body bound, encoders and motors have no model behind them, so poses change only
      // through what a test writes or passes to updateOdometry.
      bindEncoderBody(nullptr);
      bindMotorBody(nullptr);
      pipe = std::make_shared<Pipe>();
      linkAttachClient(new MemoryConnection(pipe));
      resetPacketReception();
    }

    void TearDown() override
    {
      // Also runs after tests that have already called controllerRelease themselves, so a second
      // release in a row must do no harm.
      controllerRelease();
      linkAttachClient(nullptr);
    }

    std::uint8_t* block() { return memory + Guard; }

    // Detects writes up to Guard bytes before or after the block. Reads outside it leave no trace
    // here.
    bool guardsIntact() const
    {
      for (int i = 0; i < Guard; ++i) {
        if (memory[i] != GuardByte || memory[Guard + BlockSize + i] != GuardByte) {
          return false;
        }
      }
      return true;
    }

    void feed(const Bytes& bytes) { pipe->toController.insert(pipe->toController.end(), bytes.begin(), bytes.end()); }

    // Empties the buffer as it returns it, so each call yields only the bytes sent since the
    // previous one.
    Bytes takeReply()
    {
      Bytes reply = pipe->fromController;
      pipe->fromController.clear();
      return reply;
    }

    void cycles(int n)
    {
      for (int i = 0; i < n; ++i) {
        controllerCycle();
      }
    }

    std::uint8_t memory[Guard + BlockSize + Guard];
    std::shared_ptr<Pipe> pipe;
  };

  // Base offsets of the two poses in the block. A field is addressed as base plus field offset,
  // for example O + PoseX.
  const int O = OdometryPose;
  const int L = LineFramePose;
}

// ---- register block ----

TEST_F(ControllerFirmwareTest, InitWritesTheInitialRegisterValues)
{
  // SetUp left the block zeroed, which would hide a register that init forgets. The pattern makes
  // each expected zero a value that init wrote, and bytes still reading 0xCD are those it does not
  // touch.
  std::memset(block(), 0xCD, BlockSize);
  controllerInit(block());

  EXPECT_EQ(get8(block(), Reinitialize), 0);
  EXPECT_EQ(getU8(block(), 0x04), 0u);
  EXPECT_EQ(getU8(block(), 0x05), 0u);
  EXPECT_EQ(getU8(block(), 0x06), 0u);
  EXPECT_EQ(getU8(block(), 0x07), 1u);
  EXPECT_EQ(get32(block(), 0x08), 0);
  EXPECT_EQ(getU16(block(), 0x0C), 0u);
  EXPECT_EQ(get32(block(), ControlMode), 0);
  EXPECT_EQ(get8(block(), 0x15), 0);
  EXPECT_EQ(get8(block(), 0x1B), 1);
  EXPECT_EQ(getU8(block(), 0x21), 0u);
  EXPECT_EQ(getU8(block(), 0x2D), 1u);
  EXPECT_EQ(get32(block(), 0x3C), 6794);
  EXPECT_EQ(get32(block(), 0x44), 6794);
  EXPECT_EQ(get32(block(), 0x4C), 16336);
  for (int pose : {O, L}) {
    // The pose fields from PoseX to PoseCarryY are 32 bits wide and lie next to each other, hence
    // the step of 4.
    for (int field = PoseX; field <= PoseCarryY; field += 4) {
      EXPECT_EQ(get32(block(), pose + field), 0) << pose << "+" << field;
    }
    EXPECT_EQ(get8(block(), pose + PoseFlag), 0);
  }
  EXPECT_EQ(get8(block(), PathFlag), 0);
  EXPECT_EQ(get8(block(), LineFrameApply), 0);
  EXPECT_EQ(get32(block(), ControlType), 0);
  EXPECT_EQ(get32(block(), 0xA0), 300);
  EXPECT_EQ(get32(block(), TargetAngle), 0);
  // The defaults of the ramps are 256 times the change per cycle: 76800 gives 300, 16777216 gives
  // 65536 and 204800 gives 800, as the ramp tests below confirm.
  EXPECT_EQ(get32(block(), 0xB8), 76800);
  EXPECT_EQ(get32(block(), 0xC8), 16777216);
  EXPECT_EQ(get32(block(), 0xDC), 204800);
  EXPECT_EQ(get32(block(), 0xEC), 204800);
  for (int ramp : {StraightRamp, TurnRamp, Wheel0Ramp, Wheel1Ramp}) {
    EXPECT_EQ(get8(block(), ramp + RampReached), 0);
    EXPECT_EQ(get32(block(), ramp + RampTarget), 0);
    EXPECT_EQ(get32(block(), ramp + RampCurrent), 0);
  }
  // Left alone: the circle radius and the unused bytes.
  EXPECT_EQ(static_cast<std::uint32_t>(get32(block(), CircleRadius)), 0xCDCDCDCDu);
  EXPECT_EQ(getU8(block(), 0x01), 0xCDu);
  EXPECT_EQ(getU8(block(), 0x0E), 0xCDu);
}

TEST_F(ControllerFirmwareTest, ReinitializeClearsModeAndAccumulatorsButKeepsPoseAndRamps)
{
  set32(block(), ControlMode, 2);
  set32(block(), 0x08, 77);
  set16(block(), 0x0C, 88);
  set32(block(), O + PoseX, 1234);
  set16(block(), O + PoseHeading, 16384);
  set32(block(), O + PoseAccX, 500);
  set32(block(), L + PoseCarryY, 900);
  set32(block(), 0xB4, 5000);
  set32(block(), 0x3C, 1000);
  // The request is a flag in the block: the next cycle carries it out and clears it.
  set8(block(), Reinitialize, 1);
  controllerCycle();

  EXPECT_EQ(get8(block(), Reinitialize), 0);
  EXPECT_EQ(get32(block(), ControlMode), 0);
  EXPECT_EQ(get32(block(), 0x08), 0);
  EXPECT_EQ(get32(block(), 0x0C), 0);
  EXPECT_EQ(get32(block(), O + PoseX), 1234);
  EXPECT_EQ(getU16(block(), O + PoseHeading), 16384u);
  EXPECT_EQ(get32(block(), O + PoseAccX), 0);
  EXPECT_EQ(get32(block(), L + PoseCarryY), 0);
  // The turn counter is derived again from the heading that was kept: 16384 * 13231 / 1024 =
  // 211696, about a quarter of the 846798 counts in a full turn.
  EXPECT_EQ(get32(block(), O + PoseTurnCounter), (16384 * 13231) >> 10);
  EXPECT_EQ(get32(block(), 0xB4), 5000);
  EXPECT_EQ(get32(block(), 0x3C), 1000);
}

// ---- odometry ----

TEST_F(ControllerFirmwareTest, Odometry828CountsMakeOneMillimetre)
{
  // The counts of both wheels are added, so 414 + 414 = 828 makes the millimetre and leaves
  // nothing over. Further down, 400 left in the accumulator plus 214 + 214 reaches 828 again.
  updateOdometry(block(), O, 414, 414);
  EXPECT_EQ(get32(block(), O + PoseX), 1);
  EXPECT_EQ(get32(block(), O + PoseY), 0);
  EXPECT_EQ(getU16(block(), O + PoseHeading), 0u);
  EXPECT_EQ(get32(block(), O + PoseAccX), 0);

  // Less than a millimetre stays in the accumulator until the next one completes it.
  updateOdometry(block(), O, 200, 200);
  EXPECT_EQ(get32(block(), O + PoseX), 1);
  EXPECT_EQ(get32(block(), O + PoseAccX), 400);
  updateOdometry(block(), O, 214, 214);
  EXPECT_EQ(get32(block(), O + PoseX), 2);

  // Backwards truncates toward zero as well.
  updateOdometry(block(), O, -414, -414);
  updateOdometry(block(), O, -414, -414);
  EXPECT_EQ(get32(block(), O + PoseX), 0);
}

TEST_F(ControllerFirmwareTest, OdometryMovesAlongTheHeading)
{
  // 65536 heading units make a full turn, so 16384 is a quarter turn and forward motion goes along
  // y.
  set16(block(), O + PoseHeading, 16384);
  // The pose flag makes the next cycle take over the written heading. updateOdometry works from
  // the turn counter, which would otherwise still stand at heading 0.
  set8(block(), O + PoseFlag, 1);
  controllerCycle();
  EXPECT_EQ(get8(block(), O + PoseFlag), 0);
  // 100 calls of 8280 counts are 828000 counts, and 828000 / 828 = 1000 mm.
  for (int i = 0; i < 100; ++i) {
    updateOdometry(block(), O, 4140, 4140);
  }
  EXPECT_EQ(get32(block(), O + PoseX), 0);
  EXPECT_EQ(get32(block(), O + PoseY), 1000);
  EXPECT_EQ(getU16(block(), O + PoseHeading), 16384u);
}

TEST_F(ControllerFirmwareTest, A846798CountDifferenceIsOneFullTurn)
{
  const std::uint16_t start = static_cast<std::uint16_t>(getU16(block(), O + PoseHeading));
  int remaining = 846798;
  bool wrapped = false;
  unsigned previous = start;
  while (remaining > 0) {
    // At most 40000 counts of difference per call: 21 full steps leave 6798, which the last call
    // covers with 3399 per wheel. The total has to be even, since a remainder of 1 would give a
    // half of 0 and the loop would never end.
    const int half = remaining >= 40000 ? 20000 : remaining / 2;
    updateOdometry(block(), O, half, -half);
    remaining -= 2 * half;
    const unsigned heading = getU16(block(), O + PoseHeading);
    // The heading grows during this turn, so a smaller value than before means it went past 65535
    // and started again at 0.
    if (heading < previous) {
      wrapped = true;
    }
    previous = heading;
    // The counter has to stay within one turn after every call, not just at the end.
    ASSERT_GE(get32(block(), O + PoseTurnCounter), 0);
    ASSERT_LE(get32(block(), O + PoseTurnCounter), 846797);
  }
  EXPECT_TRUE(wrapped);
  EXPECT_EQ(getU16(block(), O + PoseHeading), start);
  EXPECT_EQ(get32(block(), O + PoseTurnCounter), 0);
  // Turning on the spot moves the pose by less than a millimetre.
  EXPECT_EQ(get32(block(), O + PoseX), 0);
  EXPECT_EQ(get32(block(), O + PoseY), 0);

  // The other way round wraps below zero.
  updateOdometry(block(), O, -10, 10);
  // The counter stood at 0 and the difference is -10 - 10 = -20, so it continues from the top at
  // 846778. That gives heading 65535, one below 0, and the unsigned change reads as -1 when taken
  // as 16 bits signed.
  EXPECT_EQ(get32(block(), O + PoseTurnCounter), 846798 - 20);
  EXPECT_EQ(static_cast<std::int16_t>(get16(block(), O + PoseHeadingChange)), -1);
}

TEST_F(ControllerFirmwareTest, LineFrameIsRederivedFromTheOdometryPose)
{
  set32(block(), O + PoseX, 1000);
  set32(block(), O + PoseY, 500);
  set32(block(), L + PoseX, 0);
  set32(block(), L + PoseY, 0);
  set16(block(), L + PoseHeading, 49152);
  // Asks the next cycle to combine the written line pose with the odometry pose. Turning (1000,
  // 500) by 49152, which is -90 degrees, gives (500, -1000), and the written offset of (0, 0) adds
  // nothing.
  set8(block(), LineFrameApply, 1);
  controllerCycle();

  EXPECT_EQ(get8(block(), LineFrameApply), 0);
  EXPECT_EQ(get32(block(), L + PoseX), 500);
  EXPECT_EQ(get32(block(), L + PoseY), -1000);
  EXPECT_EQ(getU16(block(), L + PoseHeading), 49152u);
  EXPECT_EQ(get32(block(), O + PoseX), 1000);
  EXPECT_EQ(get32(block(), O + PoseY), 500);
}

TEST_F(ControllerFirmwareTest, LineFrameOfALineThroughAPointAhead)
{
  // A line through (2000, 1000) heading 0, seen from the robot at the origin facing 0:
  // 2000 mm before the line's origin and 1000 mm to its right.
  set32(block(), L + PoseX, -2000);
  set32(block(), L + PoseY, -1000);
  set16(block(), L + PoseHeading, 0);
  set8(block(), LineFrameApply, 1);
  controllerCycle();
  // The odometry pose is still zero, so there is nothing to turn or add and the written values
  // come back unchanged.
  EXPECT_EQ(get32(block(), L + PoseX), -2000);
  EXPECT_EQ(get32(block(), L + PoseY), -1000);
  EXPECT_EQ(getU16(block(), L + PoseHeading), 0u);
}

// ---- ramps and path control ----

TEST_F(ControllerFirmwareTest, StraightRampReaches300mmPerSecondIn256Cycles)
{
  set32(block(), ControlType, 1);
  // Speeds are held in 1/256 mm/s, so 76800 is 300 mm/s. At 300 units per cycle the ramp stands at
  // 76500 after 255 cycles with the reached flag still 0, and arrives on the 256th.
  set32(block(), 0xB0, 76800);
  for (int n = 1; n <= 255; ++n) {
    controllerCycle();
    ASSERT_EQ(get32(block(), 0xB4), 300 * n) << n;
    ASSERT_EQ(get8(block(), 0xAD), 0) << n;
  }
  controllerCycle();
  EXPECT_EQ(get32(block(), 0xB4), 76800);
  EXPECT_EQ(get8(block(), 0xAD), 1);
  // rampStep returns the speed in whole mm/s, 76800 / 256. A further step at the target stays
  // there.
  EXPECT_EQ(rampStep(block(), StraightRamp), 300);

  // And back down at the same rate.
  set32(block(), 0xB0, 0);
  cycles(255);
  EXPECT_EQ(get32(block(), 0xB4), 300);
  EXPECT_EQ(get8(block(), 0xAD), 0);
  controllerCycle();
  EXPECT_EQ(get32(block(), 0xB4), 0);
  EXPECT_EQ(get8(block(), 0xAD), 1);
}

TEST_F(ControllerFirmwareTest, RotationRampReachesItsTargetIn64Cycles)
{
  set32(block(), ControlType, 1);
  // 4194304 / 65536 = 64 cycles, so after 63 the ramp is one step short and the flag is still 0.
  set32(block(), 0xC0, 4194304);
  cycles(63);
  EXPECT_EQ(get32(block(), 0xC4), 63 * 65536);
  EXPECT_EQ(get8(block(), 0xBD), 0);
  controllerCycle();
  EXPECT_EQ(get32(block(), 0xC4), 4194304);
  EXPECT_EQ(get8(block(), 0xBD), 1);
}

TEST_F(ControllerFirmwareTest, RampsSurviveHostileTargetsAndSteps)
{
  // Near the ends of the range, current plus step no longer fits in 32 bits, so the ramp has to
  // stop at the target without wrapping. A step is about 8.4 million, which makes roughly 257
  // cycles to the top and twice that down to INT32_MIN; 1000 cover both.
  set32(block(), 0xB0, INT32_MAX);
  set32(block(), 0xB8, INT32_MAX);
  for (int i = 0; i < 1000; ++i) {
    rampStep(block(), StraightRamp);
  }
  EXPECT_EQ(get32(block(), 0xB4), INT32_MAX);
  set32(block(), 0xB0, INT32_MIN);
  for (int i = 0; i < 1000; ++i) {
    rampStep(block(), StraightRamp);
  }
  EXPECT_EQ(get32(block(), 0xB4), INT32_MIN);
  EXPECT_EQ(get8(block(), 0xAD), 1);
  // The braking limit's product wraps as on the controller; the ramp stays in range.
  for (std::int32_t e : {INT32_MIN, INT32_MAX, -1, 0}) {
    for (int i = 0; i < 100; ++i) {
      const int v = rampToward(block(), StraightRamp, e);
      ASSERT_EQ(v, get32(block(), 0xB4) >> 8);
    }
    // rampToward may limit the target while it steps, but the register that the host wrote has to
    // read the same afterwards.
    EXPECT_EQ(get32(block(), 0xB0), INT32_MIN) << "target restored";
  }
}

TEST_F(ControllerFirmwareTest, StopAtLineBrakesOnTheSquareRootCurve)
{
  set32(block(), ControlType, 3);
  set32(block(), 0xB0, 76800);
  struct Case
  {
    int lineX;
    int speed;    // mm/s the ramp settles at
    int reached;
  };
  // 24 * sqrt(distance) mm/s, capped by the 300 mm/s target; backwards once past the origin.
  const Case cases[] = {
    {-1000, 300, 0},
    {-100, 240, 0},
    {-1, 24, 0},
    {0, 0, 1},
    {100, -240, 0},
  };
  // The ramp carries over from one case to the next. The largest change is 300 mm/s, which takes
  // 256 cycles, so 600 let it settle. At -1000 the curve would allow 24 * 31.6 = 759 mm/s and the
  // 300 mm/s target holds; at -100 it gives 24 * 10 = 240. The reached flag is set only at
  // distance 0, even though the first case does run at its target speed.
  for (const Case& c : cases) {
    set32(block(), L + PoseX, c.lineX);
    cycles(600);
    EXPECT_EQ(get32(block(), 0xB4) >> 8, c.speed) << c.lineX;
    EXPECT_EQ(get8(block(), 0xAD), c.reached) << c.lineX;
    EXPECT_EQ(get32(block(), 0xB0), 76800) << "target restored";
  }
}

TEST_F(ControllerFirmwareTest, FollowLineTurnsTowardTheLineAndHoldsItWhenOnIt)
{
  set32(block(), ControlType, 2);
  set32(block(), 0xC0, 4194304);

  // 400 mm to the left, heading along the line: turn right, head straight for it.
  set32(block(), L + PoseY, 400);
  // Side and sign go together: positive y is left of the line and a negative turn velocity turns
  // right.
  controllerCycle();
  EXPECT_LT(get32(block(), 0xC4), 0);
  EXPECT_EQ(get8(block(), 0xBD), 0);
  // Facing the line square on (target -16384), the turn stops.
  set16(block(), L + PoseHeading, 49152);
  // Needed after each write to the heading, so that the cycle takes over the new value. 49152 is
  // -16384 modulo a full turn, exactly the target angle here.
  set8(block(), L + PoseFlag, 1);
  cycles(200);
  EXPECT_EQ(get32(block(), 0xC4), 0);
  EXPECT_EQ(get8(block(), 0xBD), 1);

  // Within the 16 mm dead band the line's own direction is the target.
  EXPECT_EQ(approachAngle(10, 300, 1), 0);
  EXPECT_EQ(approachAngle(16, 300, -1), 0);
  // 10 mm is inside the dead band on the other side of the line, so the target heading is 0 and
  // the 10 units written next are the whole error.
  set32(block(), L + PoseY, -10);
  set16(block(), L + PoseHeading, 10);
  set8(block(), L + PoseFlag, 1);
  cycles(200);
  // The flag is set although the turn velocity is not yet zero, so it tolerates a small heading
  // error.
  EXPECT_EQ(get8(block(), 0xBD), 1);
  EXPECT_LT(get32(block(), 0xC4), 0);  // still trimming the last 10 counts of heading
}

TEST_F(ControllerFirmwareTest, ApproachAngleBendsTowardTheLine)
{
  // Left of the line (side 1) the target turns right, right of it left, more so farther out.
  const int near = approachAngle(50, 300, 1);
  const int far = approachAngle(250, 300, 1);
  EXPECT_LT(near, 0);
  EXPECT_LT(far, near);
  // Swapping the side only mirrors the angle. The tolerance of 700 units in the next check is a
  // little under 4 degrees.
  EXPECT_EQ(approachAngle(250, 300, -1), -far);
  // At the approach radius the arc meets the line almost square on.
  EXPECT_NEAR(approachAngle(300, 300, -1), 16384, 700);
}

TEST_F(ControllerFirmwareTest, FollowCircleHeadsAlongTheTangent)
{
  set32(block(), ControlType, 4);
  set32(block(), 0xC0, 4194304);
  // The sign of the radius gives the direction: positive is counterclockwise, negative clockwise.
  // At (1000, 0) the bearing is 0, so the counterclockwise tangent is 0 + 16384.
  set32(block(), CircleRadius, 1000);
  // On the circle at bearing 0 from the centre, facing the counterclockwise tangent.
  set32(block(), L + PoseX, 1000);
  set32(block(), L + PoseY, 0);
  set16(block(), L + PoseHeading, 16384);
  set8(block(), L + PoseFlag, 1);
  // The robot already faces the wanted heading, so a few cycles are enough to show that no turn
  // builds up.
  cycles(10);
  EXPECT_EQ(get8(block(), 0xBD), 1);
  EXPECT_EQ(get32(block(), 0xC4), 0);

  // Far outside: straight back toward the centre, bearing + half a turn.
  set32(block(), L + PoseX, 3000);
  // Bearing 0 plus half a turn is 32768, the heading that leads back to the centre.
  set16(block(), L + PoseHeading, 32768);
  set8(block(), L + PoseFlag, 1);
  cycles(10);
  EXPECT_EQ(get8(block(), 0xBD), 1);

  // Far inside a clockwise circle: straight out along the bearing.
  set32(block(), CircleRadius, -3000);
  // 100 mm from the centre of a 3000 mm circle, so the way out follows the bearing itself, heading
  // 0.
  set32(block(), L + PoseX, 100);
  set16(block(), L + PoseHeading, 0);
  set8(block(), L + PoseFlag, 1);
  cycles(10);
  EXPECT_EQ(get8(block(), 0xBD), 1);
}

TEST_F(ControllerFirmwareTest, SpinCountsTheRemainingAngleDown)
{
  set32(block(), ControlType, 6);
  set32(block(), 0xC0, 4194304);
  // The remaining angle in heading units: 10240 is 56.25 degrees, counterclockwise because it is
  // positive.
  set32(block(), TargetAngle, 10240);
  controllerCycle();
  // A spin has no straight motion to wait for, so the straight ramp reports its target as reached
  // from the first cycle.
  EXPECT_EQ(get8(block(), 0xAD), 1);
  EXPECT_GT(get32(block(), 0xC4), 0);
  // Stand in for the turning: each cycle the odometry measures 1024 more.
  for (int i = 0; i < 10; ++i) {
    // 13231 counts equal 1024 heading units, so ten rounds make up the 10240 exactly. The counter
    // is moved before the cycle, which takes the change off TargetAngle.
    set32(block(), O + PoseTurnCounter, get32(block(), O + PoseTurnCounter) + 13231);
    controllerCycle();
  }
  EXPECT_EQ(getU16(block(), O + PoseHeading), 10240u);
  EXPECT_EQ(get32(block(), TargetAngle), 0);
  // The angle is used up but the turn ramp may still be running; these cycles give it time to
  // reach zero.
  cycles(600);
  EXPECT_EQ(get32(block(), 0xC4), 0);
  EXPECT_EQ(get8(block(), 0xBD), 1);
}

TEST_F(ControllerFirmwareTest, TurnToTakesTheShorterWay)
{
  set32(block(), ControlType, 7);
  set32(block(), 0xC0, 4194304);
  set16(block(), O + PoseHeading, 1000);
  set8(block(), O + PoseFlag, 1);
  // From 1000 up to 64000 would be 63000 units; going down through 0 it is 65536 - 63000 = 2536,
  // so the velocity has to be negative.
  set32(block(), TargetAngle, 64000);  // 2536 counts clockwise of the heading
  controllerCycle();
  EXPECT_EQ(get8(block(), 0xAD), 1);
  EXPECT_LT(get32(block(), 0xC4), 0);
  // Making the current heading the target takes the error to zero, as if the turn had been
  // completed.
  set32(block(), TargetAngle, getU16(block(), O + PoseHeading));
  cycles(600);
  EXPECT_EQ(get32(block(), 0xC4), 0);
  EXPECT_EQ(get8(block(), 0xBD), 1);
}

TEST_F(ControllerFirmwareTest, StopAndUnknownTypesGiveNoVelocityAndKeepTheRamps)
{
  set32(block(), 0xB4, 5000);
  for (int type : {0, 5, 8, -1, 1000}) {
    set32(block(), ControlType, type);
    // Starting from 1, so that the zeros checked below must have been written by pathControl.
    int v = 1;
    int w = 1;
    pathControl(block(), v, w);
    EXPECT_EQ(v, 0) << type;
    EXPECT_EQ(w, 0) << type;
    EXPECT_EQ(get32(block(), 0xB4), 5000) << type;
  }
}

TEST_F(ControllerFirmwareTest, MixingAndMotorCommands)
{
  int wheel0 = 0;
  int wheel1 = 0;
  // The turn part is added to wheel 0 and subtracted from wheel 1. It is rounded once, before
  // being applied, so both wheels differ from the forward speed by the same amount: 255 for 16384,
  // 256 for -16384.
  mixWheels(block(), 100, 16384, wheel0, wheel1);
  EXPECT_EQ(wheel0, 100 + 255);
  EXPECT_EQ(wheel1, 100 - 255);
  mixWheels(block(), 0, -16384, wheel0, wheel1);
  EXPECT_EQ(wheel0, -256);  // the arithmetic shift rounds down
  EXPECT_EQ(wheel1, 256);

  struct Case
  {
    int velocity;
    int gain;
    int command;
  };
  // The velocity is limited to 600 mm/s either way, multiplied by the gain and shifted right by
  // 10: 600 * 6794 / 1024 = 3980.9 gives 3980. The shift rounds down, so -600 gives -3981 and -1
  // gives -7 instead of -6.
  const Case cases[] = {
    {1000, 6794, 3980},
    {-1000, 6794, -3981},
    {600, 6794, 3980},
    {300, 6794, 1990},
    {0, 6794, 0},
    {-1, 6794, -7},
    {600, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(motorCommand(c.velocity, c.gain), c.command) << c.velocity << " " << c.gain;
  }
}

// ---- motor output on the body model ----

namespace
{
  // Reads the velocity that the hinge motor was told to reach, not the wheel's actual motion, so
  // the world does not have to be stepped.
  double hingeVelocity(TuvakBodyModel& body, int wheel)
  {
    dJointID hinge = dBodyGetJoint(body.wheelBody(wheel), 0);
    return dJointGetHingeParam(hinge, dParamVel);
  }

  // Hinge velocity for the command 3980, which belongs to the 600 mm/s limit: about -14.1 rad/s.
  // It is negative because the motor turns against the sign of the command.
  const double FullCommand = -3980 / 32768.0 * 2.0 * 3.141592653589793 * 1000.0 / 54.06989644970414;
}

TEST_F(ControllerFirmwareTest, ModesDriveTheMotorsOrLeaveThemAlone)
{
  // Declared before the body, so the lock is held while the body is built and driven, and until it
  // has been destroyed.
  SimulationLockGuard guard;
  TuvakBodyModel body;
  body.build();
  bindEncoderBody(&body);
  bindMotorBody(&body);

  // Direct wheel velocities through their ramps: 800 steps per cycle, clamped to 600 mm/s.
  set32(block(), ControlMode, 1);
  // Targets are in 1/256 mm/s, so this asks for 1000 mm/s. At 800 units per cycle the ramp needs
  // 256000 / 800 = 320 cycles, and 400 leave some to spare.
  set32(block(), 0xD4, 1000 * 256);
  set32(block(), 0xE4, -1000 * 256);
  cycles(400);
  EXPECT_NEAR(hingeVelocity(body, 0), FullCommand, 1e-4);
  // One command unit more than wheel 0, because rounding down turns -600 mm/s into -3981.
  EXPECT_NEAR(hingeVelocity(body, 1), -FullCommand + 1 / 32768.0 * 2.0 * 3.141592653589793 * 1000.0 / 54.06989644970414, 1e-4);

  // Mode 2: the motors keep turning at the last command.
  set32(block(), ControlMode, 2);
  // The new target must have no effect: in this mode the ramp's result does not reach the motors.
  set32(block(), 0xD4, 0);
  cycles(10);
  EXPECT_NEAR(hingeVelocity(body, 0), FullCommand, 1e-4);

  // Path control, stop type: the wheels stop at once.
  set32(block(), ControlMode, 0);
  set32(block(), ControlType, 0);
  // A single cycle is enough, since the stop type gives zero velocity directly and does not ramp
  // down.
  controllerCycle();
  EXPECT_EQ(hingeVelocity(body, 0), 0.0);
  EXPECT_EQ(hingeVelocity(body, 1), 0.0);

  // A host-written wheel index outside 0 and 1 reads nothing and breaks nothing.
  set8(block(), 0x15, 7);
  set8(block(), 0x1B, -3);
  controllerCycle();
  EXPECT_EQ(get16(block(), 0x18), 0);
  EXPECT_EQ(get16(block(), 0x1E), 0);
  EXPECT_TRUE(guardsIntact());
  // Released here while the bound body still exists; TearDown runs only after this local object
  // has been destroyed.
  controllerRelease();
}

// ---- packets ----

TEST_F(ControllerFirmwareTest, WritePacketIsAcknowledgedWithEightBytes)
{
  // The bytes are r, u, n, the total length 14, the kind W, the low byte of the sum of those five,
  // and the item count. The item is address 0xB0, width 4 and the value 0x00012C00 = 76800, most
  // significant byte first. The last byte sums up everything before it.
  const Bytes request = {0x72, 0x75, 0x6E, 0x0E, 0x57, 0xBA, 0x01, 0xB0, 0x04, 0x00, 0x01, 0x2C, 0x00, 0x56};
  ASSERT_EQ(request, packet('W', {0xB0, 0x04, 0x00, 0x01, 0x2C, 0x00}, 1));
  feed(request);
  handlePacket();
  // The first six bytes of the request come back as they were, so the length field still says 14
  // although the acknowledgement has 8 bytes.
  const Bytes expected = {0x72, 0x75, 0x6E, 0x0E, 0x57, 0xBA, 0x00, 0x74};
  EXPECT_EQ(takeReply(), expected);
  EXPECT_EQ(get32(block(), 0xB0), 76800);
}

TEST_F(ControllerFirmwareTest, ReadPacketIsAnsweredInPlace)
{
  set32(block(), O + PoseX, 1234);
  set32(block(), O + PoseY, -56);
  set16(block(), O + PoseHeading, 16384);
  feed({0x72, 0x75, 0x6E, 0x18, 0x52, 0xBF, 0x03, 0x54, 0x04, 0x00, 0x00, 0x00, 0x00,
        0x58, 0x04, 0x00, 0x00, 0x00, 0x00, 0x5C, 0x02, 0x00, 0x00, 0x93});
  handlePacket();
  // Same length and items as the request, with the value bytes filled in: 0x04D2 is 1234,
  // 0xFFFFFFC8 is -56 and 0x4000 is 16384. Only the final sum changes besides.
  const Bytes expected = {0x72, 0x75, 0x6E, 0x18, 0x52, 0xBF, 0x03, 0x54, 0x04, 0x00, 0x00, 0x04, 0xD2,
                          0x58, 0x04, 0xFF, 0xFF, 0xFF, 0xC8, 0x5C, 0x02, 0x40, 0x00, 0x6E};
  EXPECT_EQ(takeReply(), expected);
}

TEST_F(ControllerFirmwareTest, ReadItemsOfOddWidthsAndSingleBytes)
{
  set32(block(), O + PoseX, 0x11223344);
  // Width 1 at 0x55 is OdometryX's second-lowest byte; width 3 gives three zeros; width 0 is empty.
  feed(packet('R', {0x55, 0x01, 0xEE, 0x54, 0x03, 0xEE, 0xEE, 0xEE, 0x54, 0x00, 0x54, 0x02, 0, 0}, 4));
  handlePacket();
  const Bytes reply = takeReply();
  // 7 header bytes, items of 3, 5, 2 and 4 bytes, and the sum. The block stores its fields
  // little-endian, so 0x55 holds 0x33, and the width 2 item returns the lower half as 0x33, 0x44.
  // The 0xEE filler of the width 3 item must come back as zeros.
  ASSERT_EQ(reply.size(), 22u);
  EXPECT_EQ(reply[9], 0x33);
  EXPECT_EQ(reply[12], 0x00);
  EXPECT_EQ(reply[13], 0x00);
  EXPECT_EQ(reply[14], 0x00);
  EXPECT_EQ(reply[19], 0x33);
  EXPECT_EQ(reply[20], 0x44);
  EXPECT_EQ(reply.back(), sum(reply, reply.size() - 1));
}

TEST_F(ControllerFirmwareTest, WriteItemOfWidthThreeIsSkippedAndTheNextOneStored)
{
  set32(block(), 0x54, 0);
  feed(packet('W', {0x54, 0x03, 0x01, 0x02, 0x03, 0x9C, 0x04, 0x00, 0x00, 0x00, 0x07, 0x99, 0x01, 0x01}, 3));
  handlePacket();
  EXPECT_EQ(takeReply().size(), 8u);
  // The skipped item must still move the parser on by its 2 + 3 bytes, or 0x9C would not be
  // recognised as the next address.
  EXPECT_EQ(get32(block(), 0x54), 0);
  EXPECT_EQ(get32(block(), ControlType), 7);
  EXPECT_EQ(get8(block(), LineFrameApply), 1);
}

TEST_F(ControllerFirmwareTest, PacketArrivingByteByByteIsAnsweredWithItsLastByte)
{
  set8(block(), 0xAD, 1);
  const Bytes request = {0x72, 0x75, 0x6E, 0x0E, 0x52, 0xB5, 0x02, 0xAD, 0x01, 0x00, 0xBD, 0x01, 0x00, 0xD8};
  for (size_t i = 0; i < request.size(); ++i) {
    // Looks before each byte is fed, the last one included, so an answer to an incomplete packet
    // would show.
    EXPECT_TRUE(takeReply().empty()) << i;
    feed({request[i]});
    handlePacket();
  }
  Bytes expected = request;
  // Byte 9 is the value of the first item, 0xAD, set to 1 above. The second item reads 0, so the
  // sum grows by one, from 0xD8 to 0xD9.
  expected[9] = 0x01;
  expected[13] = 0xD9;
  EXPECT_EQ(takeReply(), expected);

  // The header in one tick and the rest in the same tick.
  feed(request);
  handlePacket();
  EXPECT_EQ(takeReply(), expected);
}

TEST_F(ControllerFirmwareTest, UnknownKindGetsNoReplyAndTheNextPacketIsServed)
{
  feed(packet('X', {0xB0, 0x04, 0, 0, 0, 9}, 1));
  handlePacket();
  EXPECT_TRUE(takeReply().empty());
  // The items of an unknown kind must not be stored, even though they look like a valid write.
  EXPECT_EQ(get32(block(), 0xB0), 0);
  feed(packet('R', {0x07, 0x01, 0x00}, 1));
  handlePacket();
  const Bytes reply = takeReply();
  ASSERT_EQ(reply.size(), 11u);
  EXPECT_EQ(reply[9], 1);
}

TEST_F(ControllerFirmwareTest, PartPacketIsDroppedWithTheClientThatSentIt)
{
  const Bytes request = packet('R', {0x07, 0x01, 0x00}, 1);
  feed(Bytes(request.begin(), request.begin() + 8));
  handlePacket();
  pipe->connected = false;
  // The first call reports the lost client and drops it, so the second finds none.
  EXPECT_EQ(linkReceive(nullptr, 0), -1);
  EXPECT_EQ(linkReceive(nullptr, 0), 0);  // no client any more, and no listener here

  // The next client starts afresh: its whole request is answered, however the last one ended.
  auto next = std::make_shared<Pipe>();
  linkAttachClient(new MemoryConnection(next));
  // If the 8 bytes of the old part packet were still remembered, the first 3 bytes here would
  // complete it and the rest would be out of step.
  next->toController.insert(next->toController.end(), request.begin(), request.end());
  handlePacket();
  ASSERT_EQ(next->fromController.size(), request.size());
  EXPECT_EQ(next->fromController[9], 1);
}

TEST_F(ControllerFirmwareTest, SevenBytePacketIsAnsweredAndTheLinkStaysInStep)
{
  // The shortest packet ends at its item count, so no item is read: a read gets its sum in that
  // place, a write the usual acknowledgement. Every packet after it must still be answered.
  const Bytes readVersion = packet('R', {0x04, 0x04, 0xEE, 0xEE, 0xEE, 0xEE}, 1);
  Bytes versionReply = readVersion;
  // The version bytes 0, 0, 0, 1 as one little-endian field, sent most significant first.
  std::copy_n(Bytes{1, 0, 0, 0}.begin(), 4, versionReply.begin() + 9);
  versionReply.back() = sum(versionReply, versionReply.size() - 1);

  auto shortPacket = [](char kind, std::uint8_t itemCount) {
    Bytes p = {'r', 'u', 'n', 7, static_cast<std::uint8_t>(kind), 0, itemCount};
    // The header sum covers the first five bytes. With a length of 7 the packet then ends at the
    // item count and has no closing sum.
    p[5] = sum(p, 5);
    return p;
  };
  auto withSum = [](Bytes p) {
    p.push_back(sum(p, p.size()));
    return p;
  };
  struct Case
  {
    const char* what;
    Bytes request;
    Bytes reply;
  };
  const Bytes read = shortPacket('R', 1);
  const Bytes write = shortPacket('W', 3);
  const Case cases[] = {
    {"read", read, withSum(Bytes(read.begin(), read.begin() + 6))},
    {"write", write, withSum({'r', 'u', 'n', 7, 'W', write[5], 0})},
    {"unknown kind", shortPacket('X', 1), {}},
  };
  for (const Case& c : cases) {
    resetPacketReception();
    takeReply();
    const Bytes before(block(), block() + BlockSize);
    feed(c.request);
    // The 20 ordinary reads show whether the short packet was taken at its exact length; one byte
    // too many or too few would shift everything behind it.
    for (int i = 0; i < 20; ++i) {
      feed(readVersion);
    }
    // 21 packets are queued, so 30 ticks suffice even at one packet per tick.
    for (int tick = 0; tick < 30; ++tick) {
      handlePacket();
    }
    Bytes expected = c.reply;
    for (int i = 0; i < 20; ++i) {
      expected.insert(expected.end(), versionReply.begin(), versionReply.end());
    }
    EXPECT_EQ(takeReply(), expected) << c.what;
    EXPECT_EQ(Bytes(block(), block() + BlockSize), before) << c.what;
    EXPECT_TRUE(guardsIntact()) << c.what;
  }
}

// ---- hostile input ----

TEST_F(ControllerFirmwareTest, MalformedPacketsStayInsideBufferAndBlock)
{
  // Marks the end of the block, so a field that runs past it cannot be partly written without
  // changing the pattern checked at 0xEE.
  std::memset(block() + 0xE0, 0x5A, BlockSize - 0xE0);
  struct Case
  {
    const char* what;
    Bytes bytes;
    size_t replyLength;
  };
  // Only the length byte changes. The header sum stays that of the 11-byte packet, and length 7 is
  // answered nevertheless.
  auto withLength = [](Bytes p, int length) {
    p[3] = static_cast<std::uint8_t>(length);
    return p;
  };
  const Bytes readOne = packet('R', {0x07, 0x01, 0x00}, 1);
  // A read that is answered has the length of its request, whatever its items say, and a write
  // gets 8 bytes. The longest packet has 7 + 119 + 1 = 127 bytes; lengths of 128 and more, or
  // below 7, get no reply.
  const Case cases[] = {
    {"length 0", withLength(readOne, 0), 0},
    {"length 5", withLength(readOne, 5), 0},
    {"length 6", withLength(readOne, 6), 0},
    {"length 7", withLength(readOne, 7), 7},
    {"length 128", withLength(readOne, 128), 0},
    {"length 255", withLength(readOne, 255), 0},
    {"read: 127 items in a short packet", packet('R', {0x07, 0x01, 0x00, 0x04}, 127), 12},
    {"write: 127 items in a short packet", packet('W', {0x07, 0x01, 0x01, 0xEE}, 127), 8},
    {"read: item count negative", packet('R', {0x07, 0x01, 0x00}, 0x80), 11},
    {"read: width past the packet", packet('R', {0x07, 0x7F, 0x00}, 1), 11},
    {"write: width past the packet", packet('W', {0x07, 0xF0, 0x00}, 1), 8},
    {"read: negative width", packet('R', {0x07, 0xFF, 0x00, 0x07, 0x01, 0x00}, 2), 14},
    {"read: field past the block", packet('R', {0xEE, 0x04, 0, 0, 0, 0, 0xFF, 0x01, 0, 0xF0, 0x02, 0, 0}, 3), 21},
    {"write: field past the block", packet('W', {0xEE, 0x04, 1, 2, 3, 4, 0xFF, 0x01, 9, 0xF0, 0x02, 7, 7}, 3), 8},
    {"write: longest packet of items", packet('W', Bytes(119, 0xEF), 127), 8},
  };
  for (const Case& c : cases) {
    // A case may leave a half-received packet behind, which would otherwise swallow the start of
    // the next one. The leftover bytes are cleared at the end of the loop for the same reason.
    resetPacketReception();
    takeReply();
    feed(c.bytes);
    for (int tick = 0; tick < 4; ++tick) {
      handlePacket();
    }
    const Bytes reply = takeReply();
    EXPECT_EQ(reply.size(), c.replyLength) << c.what;
    EXPECT_TRUE(guardsIntact()) << c.what;
    EXPECT_EQ(getU16(block(), 0xEE), 0x5A5Au) << c.what;
    // Several cases name address 0x07, one of them a write of 0 whose width exceeds the packet.
    // The initial 1 has to survive them.
    EXPECT_EQ(getU8(block(), 0x07), 1u) << c.what;
    pipe->toController.clear();
  }

  // A field past the block reads as zeros; the items before it were still answered.
  resetPacketReception();
  feed(packet('R', {0x07, 0x01, 0x00, 0xEE, 0x04, 9, 9, 9, 9}, 2));
  handlePacket();
  const Bytes reply = takeReply();
  // 7 header bytes, 3 for the first item, 6 for the second and the sum. Bytes 12 to 15 are the
  // second item's value, where the request carried nines.
  ASSERT_EQ(reply.size(), 17u);
  EXPECT_EQ(reply[9], 1);
  EXPECT_EQ(reply[12], 0);
  EXPECT_EQ(reply[15], 0);
  EXPECT_EQ(reply.back(), sum(reply, reply.size() - 1));
}

TEST_F(ControllerFirmwareTest, RandomBytesNeverBreakTheController)
{
  // The fixed seed gives the same byte sequence on every run with the same library, so the round
  // printed on failure can be reached again.
  std::mt19937 random(20240611);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> chunk(0, 40);
  for (int round = 0; round < 20000; ++round) {
    const int n = chunk(random);
    Bytes bytes(n);
    for (auto& b : bytes) {
      b = static_cast<std::uint8_t>(byte(random));
    }
    // Now and then a plausible header, so that long packets and item lists get parsed too.
    if (n >= 7 && round % 3 == 0) {
      // The length at index 3 and the header sum at index 5 stay random, so these headers also
      // bring odd lengths. The kind alternates between W and R over the rounds chosen here.
      bytes[0] = 'r';
      bytes[1] = 'u';
      bytes[2] = 'n';
      bytes[4] = round % 2 ? 'R' : 'W';
    }
    feed(bytes);
    handlePacket();
    controllerCycle();
    // Checked in each round, so a failure names the first input that wrote outside the block.
    ASSERT_TRUE(guardsIntact()) << round;
    takeReply();
  }
  // Cleared of the noise, the controller still answers.
  pipe->toController.clear();
  resetPacketReception();
  // Random writes may have changed any register, so the initial values are restored before the
  // read below expects 1 at 0x07.
  controllerInit(block());
  feed(packet('R', {0x07, 0x01, 0x00}, 1));
  handlePacket();
  const Bytes reply = takeReply();
  ASSERT_EQ(reply.size(), 11u);
  EXPECT_EQ(reply[9], 1);
}

TEST_F(ControllerFirmwareTest, WithoutBoundBlockNothingIsReadOrAnswered)
{
  controllerRelease();
  feed(packet('R', {0x07, 0x01, 0x00}, 1));
  handlePacket();
  controllerCycle();
  EXPECT_TRUE(takeReply().empty());
  // All 11 bytes are still queued: without a block handlePacket does not even take the request
  // from the link.
  EXPECT_EQ(pipe->toController.size(), 11u);
}
