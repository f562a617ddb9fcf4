/*
 * Plays the part of a wheel controller whose whole working state lies in a byte block of
 * registers. Two entry points drive it: handlePacket serves a TCP client that reads and writes
 * registers in the packet block, and controllerCycle works on the control block, taking encoder
 * counts through two odometry poses and a path or wheel ramp to the motors. Both use one
 * process-wide State and take no lock themselves. Blocks and bodies are bound from outside, and
 * until the one it needs is bound each entry point returns without doing anything.
 */
#include "simulator/ControllerFirmware.h"

#include <climits>
#include <memory>
#include "connection/Connection.h"
#include "connection/TcpListener.h"
#include "connection/TcpipSocket.h"
#include "simulator/FirmwareMath.h"
#include "simulator/TuvakBodyModel.h"

namespace tolm
{
  using namespace firmware;

  namespace
  {
    // Byte 3 of the header is the packet length, byte 4 its kind; the item count in byte 6 already
    // lies behind the header.
    const int HeaderLength = 6;
    // The header and one byte more. A 7-byte packet has no room for items: a read is answered
    // with its sum in place of the item count, a write with the usual 8 bytes (the buffer has
    // room for the eighth). Shorter ones lack even the item count and are dropped.
    const int MinPacketLength = 7;

    // Measured on the sum of both wheels' counts, so 414 counts on each wheel make one millimetre
    // of travel.
    const int CountsPerMm = 828;
    // Measured on the difference of the wheels' counts: the robot has turned once when wheel 0 is
    // this far ahead of wheel 1.
    const int CountsPerTurn = 846798;
    const int CounterToHeadingDivisor = 13231;  // heading = counter * 1024 / 13231
    const int WheelVelocityLimit = 600;         // mm/s
    const int ApproachDeadBand = 16;            // mm
    const int HeadingTolerance = 15;            // 1/65536 turn
    // Compared with a speed limit in 1/256 units, the scale of the ramp's target and current
    // value.
    const int BrakingReachedLimit = 9;

    // Ramp steps carry 16 fraction bits, so 76800 changes the velocity by 76800 / 65536, about
    // 1.17 mm/s, per cycle. The turn step comes to 256 and the wheel step to 3.125 per cycle.
    const std::int32_t StraightStepInit = 76800;
    const std::int32_t TurnStepInit = 16777216;
    const std::int32_t WheelStepInit = 204800;
    // Has 10 fraction bits: 6794 / 1024 is a factor of about 6.63.
    const std::int32_t MotorGainInit = 6794;
    const std::int32_t WheelMixGainInit = 16336;
    const std::int32_t ApproachRadiusInit = 300;

    struct State
    {
      // None of these four pointers is owned. Whoever binds a block or body must unbind it, or
      // call controllerRelease, before destroying it.
      std::uint8_t* controlBlock = nullptr;
      std::uint8_t* packetBlock = nullptr;
      TuvakBodyModel* encoderBody = nullptr;
      TuvakBodyModel* motorBody = nullptr;

      std::uint8_t buffer[PacketBufferSize] = {};
      int count = 0;
      bool headerComplete = false;
      // First the header length, then the packet's own length once the header has been read.
      int expected = HeaderLength;

      // Made on first listen, destroyed at exit with the rest of this state.
      std::unique_ptr<TcpListener> listener;
      std::unique_ptr<Connection> client;
    };

    State& state()
    {
      // One instance for the process, so a second controller would share its blocks, bodies and
      // client.
      static State instance;
      return instance;
    }

    // The controller computes in 32-bit registers: products and sums wrap, they are not UB.
    std::int32_t wrap32(long long value)
    {
      return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
    }

    std::int32_t clamp32(long long value)
    {
      if (value > INT_MAX) {
        return INT_MAX;
      }
      if (value < INT_MIN) {
        return INT_MIN;
      }
      return static_cast<std::int32_t>(value);
    }

    bool fits(int address, int width)
    {
      // The width is subtracted from the block size rather than added to the address, so a large
      // address cannot overflow the test.
      return address >= 0 && width >= 0 && address <= BlockSize - width;
    }

    std::uint32_t rawField(const std::uint8_t* block, int address, int width)
    {
      if (!fits(address, width)) {
        return 0;
      }
      // Registers are little-endian, so the bytes are taken from the highest address down: 0x34
      // followed by 0x12 reads as 0x1234.
      std::uint32_t value = 0;
      for (int i = width - 1; i >= 0; --i) {
        value = (value << 8) | block[address + i];
      }
      return value;
    }

    void storeField(std::uint8_t* block, int address, int width, std::uint32_t value)
    {
      if (!fits(address, width)) {
        return;
      }
      for (int i = 0; i < width; ++i) {
        block[address + i] = static_cast<std::uint8_t>(value >> (8 * i));
      }
    }

    int validWidth(int width)
    {
      return width == 1 || width == 2 || width == 4;
    }

    // Read item: the register's value, most significant byte first, in place of the request's
    // value bytes; zeros for widths other than 1, 2 and 4 and for fields past the block.
    void fillItem(const std::uint8_t* block, int address, int width, std::uint8_t* value)
    {
      std::uint32_t field = 0;
      const bool known = validWidth(width) && fits(address, width);
      if (known) {
        field = rawField(block, address, width);
      }
      for (int i = 0; i < width; ++i) {
        value[i] = known ? static_cast<std::uint8_t>(field >> (8 * (width - 1 - i))) : 0;
      }
    }

    // Write item: the value's low bytes stored little-endian; nothing for other widths or for
    // fields past the block.
    void storeItem(std::uint8_t* block, int address, int width, const std::uint8_t* value)
    {
      if (!validWidth(width) || !fits(address, width)) {
        return;
      }
      std::uint32_t v = 0;
      for (int i = 0; i < width; ++i) {
        v = (v << 8) | value[i];
      }
      storeField(block, address, width, v);
    }

    // Items are parsed only while they lie wholly before the packet sum; an item count larger
    // than the packet holds, or a negative width, ends the list there.
    void answerRead(State& s)
    {
      // The reply reuses the request's buffer and length. A 12-byte request for one two-byte
      // register has the count at 6, address and width at 7 and 8, the value at 9 and 10 and the
      // sum at 11; the value bytes are filled in and the sum is made anew.
      const int n = s.count;
      const int end = n - 1;
      const int items = static_cast<std::int8_t>(s.buffer[6]);
      int i = 7;
      for (int k = 0; k < items; ++k) {
        if (end - i < 2) {
          break;
        }
        const int address = s.buffer[i];
        const int width = static_cast<std::int8_t>(s.buffer[i + 1]);
        i += 2;
        if (width < 0 || width > end - i) {
          break;
        }
        fillItem(s.packetBlock, address, width, s.buffer + i);
        // Widths that fillItem answers with zeros are stepped over too, so the items behind them
        // stay aligned.
        i += width;
      }
      packetChecksum(s.buffer, n - 1);
      linkSend(s.buffer, n);
    }

    void answerWrite(State& s)
    {
      const int end = s.count - 1;
      const int items = static_cast<std::int8_t>(s.buffer[6]);
      int i = 7;
      for (int k = 0; k < items; ++k) {
        if (end - i < 2) {
          break;
        }
        const int address = s.buffer[i];
        // Unsigned here but signed in answerRead; a width of 128 or more ends the list either way,
        // since a packet has at most 127 bytes.
        const int width = s.buffer[i + 1];
        i += 2;
        if (width > end - i) {
          break;
        }
        storeItem(s.packetBlock, address, width, s.buffer + i);
        i += width;
      }
      // The reply is always 8 bytes: the request's header, a zero in place of the item count and
      // the sum of those seven.
      s.buffer[6] = 0;
      packetChecksum(s.buffer, 7);
      linkSend(s.buffer, 8);
    }

    void processPacket(State& s)
    {
      switch (s.buffer[4]) {
      case 'R':
        answerRead(s);
        break;
      case 'W':
        answerWrite(s);
        break;
      default:
        // Unknown kinds are dropped without a reply.
        break;
      }
    }

    // Reads toward the expected length; false when the packet is still incomplete.
    bool receiveMore(State& s)
    {
      // Asks for no more than the current header or packet still lacks, so bytes of a following
      // packet stay in the connection.
      const int wanted = s.expected - s.count;
      if (wanted > 0) {
        const int n = linkReceive(s.buffer + s.count, wanted);
        // When the client is lost, linkReceive has already reset the reception and returns -1; the
        // count is then 0 against an expected 6, so the result below is false.
        if (n > 0) {
          s.count += n < wanted ? n : wanted;
        }
      }
      return s.count == s.expected;
    }

    std::int32_t encoderCount(int wheel)
    {
      TuvakBodyModel* body = state().encoderBody;
      // Without a body the wheels count as standing still and the poses do not move.
      return body ? body->encoderDelta(wheel) : 0;
    }
  }

  namespace firmware
  {
    std::int32_t get8(const std::uint8_t* block, int address)
    {
      // The cast extends the sign, so a stored 0xFF reads as -1 here and as 255 through getU8. A
      // field past the block reads as 0.
      return static_cast<std::int8_t>(rawField(block, address, 1));
    }

    std::uint32_t getU8(const std::uint8_t* block, int address)
    {
      return rawField(block, address, 1);
    }

    std::int32_t get16(const std::uint8_t* block, int address)
    {
      return static_cast<std::int16_t>(rawField(block, address, 2));
    }

    std::uint32_t getU16(const std::uint8_t* block, int address)
    {
      return rawField(block, address, 2);
    }

    std::int32_t get32(const std::uint8_t* block, int address)
    {
      return static_cast<std::int32_t>(rawField(block, address, 4));
    }

    void set8(std::uint8_t* block, int address, std::int32_t value)
    {
      storeField(block, address, 1, static_cast<std::uint32_t>(value));
    }

    void set16(std::uint8_t* block, int address, std::int32_t value)
    {
      // Keeps the low 16 bits, so -1 and 65535 store the same bytes; the getter used decides which
      // one comes back.
      storeField(block, address, 2, static_cast<std::uint32_t>(value));
    }

    void set32(std::uint8_t* block, int address, std::int32_t value)
    {
      storeField(block, address, 4, static_cast<std::uint32_t>(value));
    }
  }

  // ---- state block ----

  void controllerInit(std::uint8_t* block)
  {
    // A null block unbinds the controller, and controllerCycle then does nothing.
    state().controlBlock = block;
    if (!block) {
      return;
    }
    set8(block, Reinitialize, 0);
    set8(block, Version0, 0);
    set8(block, Version0 + 1, 0);
    set8(block, Version0 + 2, 0);
    set8(block, Version0 + 3, 1);
    set32(block, Register08, 0);
    set16(block, Register0C, 0);
    set32(block, ControlMode, 0);
    const int encoders[2] = {Encoder0, Encoder1};
    const int motors[2] = {Motor0, Motor1};
    const int gains[2] = {Gain0, Gain1};
    for (int wheel = 0; wheel < 2; ++wheel) {
      set8(block, encoders[wheel] + EncoderWheel, wheel);
      set8(block, motors[wheel] + 1, wheel);
      set8(block, gains[wheel], 0);
      set32(block, gains[wheel] + 4, MotorGainInit);
    }
    set8(block, WheelMix, 0);
    set32(block, WheelMixGain, WheelMixGainInit);
    initOdometry(block, OdometryPose);
    initOdometry(block, LineFramePose);
    set8(block, PathFlag, 0);
    set8(block, LineFrameApply, 0);
    set32(block, ControlType, 0);
    set32(block, ApproachRadius, ApproachRadiusInit);
    set32(block, TargetAngle, 0);
    rampInit(block, StraightRamp, StraightStepInit);
    rampInit(block, TurnRamp, TurnStepInit);
    wheelRampsInit(block);
  }

  void controllerReinit()
  {
    std::uint8_t* block = state().controlBlock;
    if (!block) {
      return;
    }
    // Milder than controllerInit: positions, headings, ramps, gains and control type survive,
    // while the control mode and the fractions of both poses are cleared.
    set32(block, Register08, 0);
    set16(block, Register0C, 0);
    set32(block, ControlMode, 0);
    resetOdometry(block, OdometryPose);
    resetOdometry(block, LineFramePose);
  }

  void controllerRelease()
  {
    // Listener, client and a half-received packet are left alone; a waiting client is served again
    // once a packet block is bound.
    State& s = state();
    s.controlBlock = nullptr;
    s.packetBlock = nullptr;
    s.encoderBody = nullptr;
    s.motorBody = nullptr;
  }

  void bindPacketBlock(std::uint8_t* block)
  {
    state().packetBlock = block;
  }

  void bindEncoderBody(TuvakBodyModel* body)
  {
    state().encoderBody = body;
  }

  void bindMotorBody(TuvakBodyModel* body)
  {
    state().motorBody = body;
  }

  // ---- packets ----

  void handlePacket()
  {
    State& s = state();
    // Checked before any read, so a client's bytes wait in the connection instead of being
    // consumed without an answer.
    if (!s.packetBlock) {
      return;
    }
    // At most two reads: the rest of the header, then the rest of the packet.
    for (int pass = 0; pass < 2; ++pass) {
      // An incomplete header or packet is kept in the state, and the next call continues where
      // this one stopped.
      if (!receiveMore(s)) {
        return;
      }
      if (s.headerComplete) {
        // The reception is reset after the reply, because the answer is built from the buffer and
        // count. One call serves at most one packet.
        processPacket(s);
        resetPacketReception();
        return;
      }
      // The length byte is signed: 128 and above, like anything below 7, cannot frame a packet
      // in this buffer, so the header is dropped and the next byte starts a new one.
      const int length = static_cast<std::int8_t>(s.buffer[3]);
      if (length < MinPacketLength) {
        resetPacketReception();
        return;
      }
      s.expected = length;
      s.headerComplete = true;
    }
  }

  void resetPacketReception()
  {
    State& s = state();
    s.count = 0;
    s.headerComplete = false;
    s.expected = HeaderLength;
  }

  void packetChecksum(std::uint8_t* buffer, int n)
  {
    if (!buffer || n < 0) {
      return;
    }
    // Modulo 256: bytes 200 and 100 add up to 300 and store 44. The buffer needs room for n + 1
    // bytes.
    unsigned sum = 0;
    for (int i = 0; i < n; ++i) {
      sum += buffer[i];
    }
    buffer[n] = static_cast<std::uint8_t>(sum);
  }

  // ---- link ----

  bool linkListen(int port)
  {
    // Tested before the cast, which would otherwise turn 65537 into port 1.
    if (port <= 0 || port > 65535) {
      return false;
    }
    State& s = state();
    if (!s.listener) {
      s.listener.reset(new TcpListener);
    }
    return s.listener->listen(static_cast<unsigned short>(port));
  }

  int linkReceive(std::uint8_t* destination, int length)
  {
    State& s = state();
    // A client is accepted here on demand and kept until it disconnects, so there is one at a
    // time. The result is the number of bytes read, 0 when there is nobody to read from, and -1
    // once when the client has gone; the call after that accepts the next one.
    if (!s.client) {
      if (!s.listener) {
        return 0;
      }
      TcpipSocket* accepted = s.listener->accept(1);
      if (!accepted) {
        return 0;
      }
      s.client.reset(accepted);
    }
    if (!s.client->isConnected()) {
      // A packet the client left half sent is dropped with it: continued with the next client's
      // bytes, it put reception out of step for every later client (nothing resynchronises).
      s.client.reset();
      resetPacketReception();
      return -1;
    }
    if (!destination || length <= 0) {
      return 0;
    }
    const int n = s.client->receive(reinterpret_cast<char*>(destination), static_cast<std::size_t>(length), 0);
    return n > length ? length : n;
  }

  void linkSend(const std::uint8_t* bytes, int length)
  {
    State& s = state();
    if (!s.client || !bytes || length <= 0 || !s.client->isConnected()) {
      return;
    }
    s.client->send(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
  }

  void linkAttachClient(Connection* client)
  {
    // Takes ownership and destroys the previous client; null just drops it.
    state().client.reset(client);
  }

  // ---- control cycle ----

  void controllerCycle()
  {
    std::uint8_t* b = state().controlBlock;
    if (!b) {
      return;
    }
    // The mode of the cycle's start decides the motor output, even if re-initialisation clears it.
    const std::int32_t mode = get32(b, ControlMode);
    if (get8(b, Reinitialize) != 0) {
      controllerReinit();
      set8(b, Reinitialize, 0);
    }
    // The counts are fetched once and then used for both poses, so the two integrate the same
    // motion.
    readEncoder(b, Encoder0);
    readEncoder(b, Encoder1);
    const int a = get16(b, Encoder0 + EncoderCount);
    const int c = get16(b, Encoder1 + EncoderCount);

    // A heading written into the block does not last by itself, since updateOdometry recomputes it
    // from the turn counter. This flag has the counter rebuilt from the written heading before the
    // cycle's motion is added.
    if (get8(b, OdometryPose + PoseFlag) != 0) {
      resetOdometry(b, OdometryPose);
      set8(b, OdometryPose + PoseFlag, 0);
    }
    updateOdometry(b, OdometryPose, a, c);

    // Runs after the odometry update, so the line frame is derived from the pose that includes
    // this cycle's motion.
    if (get8(b, LineFrameApply) != 0) {
      rederiveLineFrame(b);
      set8(b, LineFrameApply, 0);
    }
    if (get8(b, LineFramePose + PoseFlag) != 0) {
      resetOdometry(b, LineFramePose);
      set8(b, LineFramePose + PoseFlag, 0);
    }
    // After a re-derivation this cycle's motion counts twice here, as on the controller.
    updateOdometry(b, LineFramePose, a, c);

    if (mode == 0) {
      set8(b, PathFlag, 0);
      int v = 0;
      int w = 0;
      // Works on the poses just updated; v and w are the forward and turning velocities that
      // mixWheels splits between the wheels.
      pathControl(b, v, w);
      int wheel0 = 0;
      int wheel1 = 0;
      mixWheels(b, v, w, wheel0, wheel1);
      motorOutput(b, wheel0, wheel1);
    } else if (mode == 1) {
      // Mode 1 drives each wheel from its own ramp, without path control or mixing.
      const int wheel0 = rampStep(b, Wheel0Ramp);
      const int wheel1 = rampStep(b, Wheel1Ramp);
      motorOutput(b, wheel0, wheel1);
    }
    // Any other mode leaves the motors at their last velocity.
  }

  void readEncoder(std::uint8_t* block, int record)
  {
    set8(block, record + EncoderFlag, 0);
    const int wheel = get8(block, record + EncoderWheel);
    // Stored in 16 bits and read back signed, so a delta outside -32768 to 32767 would wrap.
    set16(block, record + EncoderCount, encoderCount(wheel));
  }

  void updateOdometry(std::uint8_t* block, int pose, int a, int b)
  {
    // The wheels' difference turns the robot and their sum moves it. One correction by a full turn
    // is enough, as two 16-bit counts differ by at most 65535: 846000 + 1000 becomes 847000 -
    // 846798 = 202.
    std::int32_t counter = wrap32(static_cast<long long>(get32(block, pose + PoseTurnCounter)) + (a - b));
    if (counter < 0) {
      counter = wrap32(static_cast<long long>(counter) + CountsPerTurn);
    } else if (counter > CountsPerTurn - 1) {
      counter = wrap32(static_cast<long long>(counter) - CountsPerTurn);
    }
    // Scales the counter to 65536 units per turn: 211700 gives 16384, a quarter turn. The cast to
    // 16 bits folds a result beyond the full turn back to the start.
    const int h = static_cast<std::uint16_t>(wrap32(static_cast<long long>(counter) * 1024) / CounterToHeadingDivisor);
    const long long travel = static_cast<long long>(a) + b;

    const int axes[2][4] = {
      {PoseX, PoseAccX, PoseCarryX, 0},
      {PoseY, PoseAccY, PoseCarryY, 1},
    };
    for (const auto& axis : axes) {
      const int trig = axis[3] == 0 ? fixedCos(h) : fixedSin(h);
      // The new heading is used for the whole cycle's travel. The shift takes off the 15 fraction
      // bits of the sine or cosine, rounding down, and the rest goes into the carry, which lies
      // between 0 and 32767: a total of -1 gives whole -1 and carry 32767.
      const std::int32_t total = wrap32(trig * travel + get32(block, pose + axis[2]));
      const std::int32_t whole = total >> 15;
      std::int32_t acc = wrap32(static_cast<long long>(get32(block, pose + axis[1])) + whole);
      set32(block, pose + axis[2], wrap32(static_cast<long long>(total) - static_cast<long long>(whole) * 32768));
      // Full millimetres move into the position and the rest stays in the accumulator, so slow
      // motion is not lost: 2000 counts give 2 mm and leave 344.
      const std::int32_t q = acc / CountsPerMm;
      set32(block, pose + axis[0], wrap32(static_cast<long long>(get32(block, pose + axis[0])) + q));
      acc -= CountsPerMm * q;
      set32(block, pose + axis[1], acc);
    }

    // Taken before the old heading is overwritten. Storing 16 bits handles the wrap: from 65530 to
    // 5 the difference is -65525, which reads back as 11.
    set16(block, pose + PoseHeadingChange, h - static_cast<int>(getU16(block, pose + PoseHeading)));
    set16(block, pose + PoseHeading, h);
    set32(block, pose + PoseTurnCounter, counter);
  }

  void resetOdometry(std::uint8_t* block, int pose)
  {
    set32(block, pose + PoseAccX, 0);
    set32(block, pose + PoseAccY, 0);
    set32(block, pose + PoseCarryX, 0);
    set32(block, pose + PoseCarryY, 0);
    set16(block, pose + PoseHeadingChange, 0);
    // Inverse of the scaling in updateOdometry: heading 16384 gives counter 211696, which converts
    // back to 16384. Position and heading stay; only fractions, heading change and counter are set
    // anew. The largest product, 65535 * 13231, still fits 32 bits.
    const std::int32_t heading = static_cast<std::int32_t>(getU16(block, pose + PoseHeading));
    set32(block, pose + PoseTurnCounter, (heading * CounterToHeadingDivisor) >> 10);
  }

  void initOdometry(std::uint8_t* block, int pose)
  {
    set8(block, pose + PoseFlag, 0);
    set32(block, pose + PoseX, 0);
    set32(block, pose + PoseY, 0);
    set16(block, pose + PoseHeading, 0);
    // Must follow the zeroed heading, from which the turn counter is derived.
    resetOdometry(block, pose);
  }

  void rederiveLineFrame(std::uint8_t* block)
  {
    const int L = LineFramePose;
    const int O = OdometryPose;
    // The line frame's own heading is saved before the sum replaces it, because the rotation below
    // needs the old one.
    const int h0 = static_cast<int>(getU16(block, L + PoseHeading));
    const std::int32_t x = wrap32(static_cast<long long>(get32(block, L + PoseX)) + get32(block, O + PoseX));
    const std::int32_t y = wrap32(static_cast<long long>(get32(block, L + PoseY)) + get32(block, O + PoseY));
    set32(block, L + PoseX, x);
    set32(block, L + PoseY, y);
    set16(block, L + PoseHeading, h0 + static_cast<int>(getU16(block, O + PoseHeading)));
    // After the new heading is stored, so that the turn counter agrees with it; otherwise the next
    // update would bring the old heading back.
    resetOdometry(block, L);
    const long long c = fixedCos(h0);
    const long long s = fixedSin(h0);
    // Rotates the summed position by the old line-frame heading: (100, 0) with a quarter turn ends
    // up close to (0, 100). The products carry 15 fraction bits in 32-bit registers, which limits
    // the coordinates to about 65 m.
    const std::int32_t xc = wrap32(x * c);
    const std::int32_t ys = wrap32(y * s);
    const std::int32_t xs = wrap32(x * s);
    const std::int32_t yc = wrap32(y * c);
    set32(block, L + PoseX, wrap32(static_cast<long long>(xc) - ys) >> 15);
    set32(block, L + PoseY, wrap32(static_cast<long long>(xs) + yc) >> 15);
  }

  void rampInit(std::uint8_t* block, int ramp, std::int32_t step)
  {
    set8(block, ramp + RampFlag, 0);
    set8(block, ramp + RampReached, 0);
    set32(block, ramp + RampTarget, 0);
    set32(block, ramp + RampCurrent, 0);
    set32(block, ramp + RampStep, step);
  }

  int rampStep(std::uint8_t* block, int ramp)
  {
    // Compared in 64 bits: whatever a host writes, the ramp moves toward its target and never
    // wraps past it.
    const long long s = get32(block, ramp + RampStep) >> 8;
    const long long target = get32(block, ramp + RampTarget);
    long long current = get32(block, ramp + RampCurrent);
    if (current + s < target) {
      current += s;
      set8(block, ramp + RampReached, 0);
    } else if (current - s > target) {
      current -= s;
      set8(block, ramp + RampReached, 0);
    } else {
      // Within one step of the target the value snaps onto it, so it neither overshoots nor swings
      // around it.
      current = target;
      set8(block, ramp + RampReached, 1);
    }
    const std::int32_t stored = clamp32(current);
    set32(block, ramp + RampCurrent, stored);
    return stored >> 8;
  }

  int rampToward(std::uint8_t* block, int ramp, std::int32_t error)
  {
    const int sign = error < 0 ? -1 : 1;
    // Negated as unsigned, because the most negative 32-bit value has no positive counterpart.
    const std::uint32_t magnitude = error < 0 ? 0u - static_cast<std::uint32_t>(error) : static_cast<std::uint32_t>(error);
    const std::int32_t step = get32(block, ramp + RampStep);
    const std::int32_t target = get32(block, ramp + RampTarget);
    // Square-root braking: the speed allowed falls with the root of the remaining error.
    long long lim = wrap32(static_cast<long long>(fixedSqrt(static_cast<std::uint32_t>(step >> 7))) *
                           fixedSqrt(magnitude) * 256);
    // The ramp's target register acts as the top speed in both directions. With the initial
    // straight step an error of 100 allows about 24 * 10 = 240 mm/s, unless that top speed is
    // lower.
    if (lim > target) {
      lim = target;
    } else if (lim < -static_cast<long long>(target)) {
      lim = -static_cast<long long>(target);
    }
    // The register is lent to rampStep for the signed braking limit and restored afterwards, or
    // the top speed would shrink with the error from cycle to cycle.
    set32(block, ramp + RampTarget, clamp32(sign * lim));
    const int result = rampStep(block, ramp);
    set32(block, ramp + RampTarget, target);
    // Replaces the flag rampStep has set: reached now means that the allowed speed has fallen to
    // almost nothing, not that the ramp has caught up with it.
    set8(block, ramp + RampReached, lim <= BrakingReachedLimit ? 1 : 0);
    return result;
  }

  void pathControl(std::uint8_t* block, int& v, int& w)
  {
    const int O = OdometryPose;
    const int L = LineFramePose;
    // Zero is the answer for the types that set just one of the two, and for those that stop.
    v = 0;
    w = 0;
    switch (get32(block, ControlType)) {
    case 1:
      v = rampStep(block, StraightRamp);
      w = rampStep(block, TurnRamp);
      break;
    case 2:
      v = rampStep(block, StraightRamp);
      w = followLineControl(block);
      break;
    case 3:
      // The stopping point is x = 0 on the line, so the error is -x: at x = -500 there are 500 mm
      // to go forward.
      v = rampToward(block, StraightRamp, wrap32(-static_cast<long long>(get32(block, L + PoseX))));
      w = followLineControl(block);
      break;
    case 4:
      v = rampStep(block, StraightRamp);
      w = followCircleControl(block);
      break;
    case 6:
      // This turn is made on the spot with v at 0, so the straight part counts as reached.
      set8(block, StraightRamp + RampReached, 1);
      w = rampToward(block, TurnRamp, get32(block, TargetAngle));
      // The remaining angle counts down by the turning the odometry measured this cycle.
      set32(block, TargetAngle,
            wrap32(static_cast<long long>(get32(block, TargetAngle)) - get16(block, O + PoseHeadingChange)));
      break;
    case 7: {
      set8(block, StraightRamp + RampReached, 1);
      // TargetAngle is an absolute heading here, not a remainder as in type 6. The signed 16-bit
      // result keeps the turn within half a revolution either way.
      const int d = static_cast<std::int16_t>(
          fixedAngleDifference(get32(block, TargetAngle), static_cast<int>(getU16(block, O + PoseHeading))));
      w = rampToward(block, TurnRamp, d);
      break;
    }
    default:
      // 0 stops, and so do 5 and every value without a behaviour; the ramps keep their state.
      break;
    }
  }

  int approachAngle(int b, int radius, int side)
  {
    // Gives the heading on an arc of the given radius that touches the line, from the distance to
    // the line. For b = 166 and radius 300, bp is 150, the root of 450 * 150 is about 259, and the
    // angle of (150, 259) is about 60 degrees. Up to 16 mm away bp is 0 and the heading is
    // parallel to the line.
    const long long bp = b > ApproachDeadBand ? static_cast<long long>(b) - ApproachDeadBand : 0;
    const long long r = radius;
    const std::uint32_t chord = static_cast<std::uint32_t>(wrap32((2 * r - bp) * bp));
    const int theta = fixedAtan2(fixedSqrt(chord), wrap32(r - bp));
    // On the positive side of the line the heading turns negative, back toward it.
    return side > 0 ? -theta : theta;
  }

  namespace
  {
    int turnToward(std::uint8_t* block, int target)
    {
      const int heading = static_cast<int>(getU16(block, LineFramePose + PoseHeading));
      const int d = static_cast<std::int16_t>(fixedAngleDifference(target, heading));
      const int w = rampToward(block, TurnRamp, d);
      // Overrides rampToward's flag: on a path the turn is reached when the heading is within 15
      // units, about 0.08 degrees, of the wanted one.
      set8(block, TurnRamp + RampReached, (d >= -HeadingTolerance && d <= HeadingTolerance) ? 1 : 0);
      return w;
    }
  }

  int followLineControl(std::uint8_t* block)
  {
    const std::int32_t radius = get32(block, ApproachRadius);
    // The line is the x axis of the line frame, so y is the signed distance from it. At y = 500
    // with radius 300 the target is -16384, a quarter turn toward the line.
    const std::int32_t ly = get32(block, LineFramePose + PoseY);
    const int side = ly < 0 ? -1 : 1;
    // Widened before the negation, which could overflow in 32 bits.
    const long long b = ly < 0 ? -static_cast<long long>(ly) : ly;
    // Far from the line head straight for it; near it follow an arc that touches it.
    const int target = b > radius ? -side * 16384 : approachAngle(static_cast<int>(b), radius, side);
    return turnToward(block, target);
  }

  int followCircleControl(std::uint8_t* block)
  {
    const std::int32_t radius = get32(block, ApproachRadius);
    // The circle's centre is the origin of the line frame.
    const long long lx = get32(block, LineFramePose + PoseX);
    const long long ly = get32(block, LineFramePose + PoseY);
    const std::uint32_t squares = static_cast<std::uint32_t>(lx * lx) + static_cast<std::uint32_t>(ly * ly);
    const long long dist = fixedSqrt(squares);
    const std::int32_t circle = get32(block, CircleRadius);
    const int sr = circle > 0 ? 1 : -1;
    // The sign of err tells the side of the path, positive being left of the travel direction.
    // With radius 1000 a distance of 1200 gives -200, outside and to the right; with radius -1000
    // it gives 200, outside and to the left. Differing signs of err and radius therefore mean
    // outside the circle.
    const long long err = static_cast<long long>(circle) - sr * dist;
    const int se = err > 0 ? 1 : -1;
    const long long phi = fixedAtan2(static_cast<int>(ly), static_cast<int>(lx));
    const long long magnitude = err < 0 ? -err : err;
    long long target = 0;
    if (magnitude > radius) {
      // Straight out of or into the circle.
      target = phi + (se * sr < 0 ? 32768 : 0);
    } else {
      // The tangent (counterclockwise for a positive radius), bent toward the circle.
      target = approachAngle(static_cast<int>(magnitude), radius, se) + phi + sr * 16384;
    }
    return turnToward(block, static_cast<int>(target));
  }

  void mixWheels(const std::uint8_t* block, int v, int w, int& wheel0, int& wheel1)
  {
    // The turning share is added to wheel 0 and taken from wheel 1. With gain 16336 and w = 6400
    // it is 99, so v = 200 gives 299 and 101.
    const std::int32_t e = wrap32(static_cast<long long>(get32(block, WheelMixGain)) * w) >> 20;
    wheel0 = wrap32(static_cast<long long>(v) + e);
    wheel1 = wrap32(static_cast<long long>(v) - e);
  }

  int motorCommand(int velocity, int gain)
  {
    int c = velocity;
    // Limited before the gain is applied, so the bound is on the velocity: with gain 6794, 700 is
    // cut to 600 and gives 3980.
    if (c > WheelVelocityLimit) {
      c = WheelVelocityLimit;
    } else if (c < -WheelVelocityLimit) {
      c = -WheelVelocityLimit;
    }
    return wrap32(static_cast<long long>(gain) * c) >> 10;
  }

  void motorOutput(const std::uint8_t* block, int wheel0, int wheel1)
  {
    TuvakBodyModel* body = state().motorBody;
    // Without a motor body the ramps and poses still advance; just the output is dropped.
    if (!body) {
      return;
    }
    body->setMotor(0, motorCommand(wheel0, get32(block, Gain0 + 4)));
    body->setMotor(1, motorCommand(wheel1, get32(block, Gain1 + 4)));
  }

  void wheelRampsInit(std::uint8_t* block)
  {
    set8(block, WheelDirectFlag, 0);
    // These two ramps serve control mode 1; both start at rest with target 0.
    rampInit(block, Wheel0Ramp, WheelStepInit);
    rampInit(block, Wheel1Ramp, WheelStepInit);
  }
}
