#ifndef TOLM_CONTROLLER_FIRMWARE_H
#define TOLM_CONTROLLER_FIRMWARE_H

// The Tuvak drive controller's firmware, run by the simulated drive device once per simulated
// millisecond: a control cycle (encoders, odometry, path control, wheel motors) over the
// controller's 240-byte register block, and the "run" packets that read and write that block
// over one TCP link. Plain functions over process-wide state: one controller per process.
// Units: mm, mm/s, 1/65536 turn; ramp values are velocities times 256; fields of the block are
// little-endian, values on the wire big-endian.

#include <cstddef>
#include <cstdint>

namespace tolm
{
  class Connection;
  class TuvakBodyModel;

  namespace firmware
  {
    const int BlockSize = 240;
    const int PacketBufferSize = 256;

    // Register addresses (byte offsets into the block) used by the cycle. The records:
    // encoder (flag, wheel index, counts), gain (flag, gain), pose (flag, x, y, heading, heading
    // change, turn counter, two accumulators, two carries), ramp (flag, reached, target, current,
    // step).
    enum Address {
      Reinitialize = 0x00,
      Version0 = 0x04,
      Register08 = 0x08,
      Register0C = 0x0C,
      ControlMode = 0x10,
      Encoder0 = 0x14,
      Encoder1 = 0x1A,
      Motor0 = 0x20,
      Motor1 = 0x2C,
      Gain0 = 0x38,
      Gain1 = 0x40,
      WheelMix = 0x48,
      WheelMixGain = 0x4C,
      OdometryPose = 0x50,
      LineFramePose = 0x74,
      PathFlag = 0x98,
      LineFrameApply = 0x99,
      ControlType = 0x9C,
      ApproachRadius = 0xA0,
      TargetAngle = 0xA4,
      CircleRadius = 0xA8,
      StraightRamp = 0xAC,
      TurnRamp = 0xBC,
      WheelDirectFlag = 0xCC,
      Wheel0Ramp = 0xD0,
      Wheel1Ramp = 0xE0,
    };

    // Field offsets inside the records.
    enum EncoderField { EncoderFlag = 0, EncoderWheel = 1, EncoderCount = 4 };
    enum PoseField {
      PoseFlag = 0x00, PoseX = 0x04, PoseY = 0x08, PoseHeading = 0x0C, PoseHeadingChange = 0x0E,
      PoseTurnCounter = 0x10, PoseAccX = 0x14, PoseAccY = 0x18, PoseCarryX = 0x1C, PoseCarryY = 0x20,
    };
    enum RampField { RampFlag = 0, RampReached = 1, RampTarget = 4, RampCurrent = 8, RampStep = 12 };

    // Little-endian field access; an access that would reach past the block reads 0 and writes
    // nothing.
    std::int32_t get8(const std::uint8_t* block, int address);
    std::uint32_t getU8(const std::uint8_t* block, int address);
    std::int32_t get16(const std::uint8_t* block, int address);
    std::uint32_t getU16(const std::uint8_t* block, int address);
    std::int32_t get32(const std::uint8_t* block, int address);
    void set8(std::uint8_t* block, int address, std::int32_t value);
    void set16(std::uint8_t* block, int address, std::int32_t value);
    void set32(std::uint8_t* block, int address, std::int32_t value);
  }

  // Records the block as the cycle's and writes its initial values. Bytes it does not set (the
  // circle radius among them) keep what they held.
  void controllerInit(std::uint8_t* block);
  // What a nonzero Reinitialize asks for: clears 0x08, 0x0C and the control mode and resets both
  // poses' accumulators. Called by the cycle.
  void controllerReinit();
  // Forgets the block and body references (the drive device's destructor); the cycle and the
  // packet handler then do nothing.
  void controllerRelease();

  void bindPacketBlock(std::uint8_t* block);
  void bindEncoderBody(TuvakBodyModel* body);
  void bindMotorBody(TuvakBodyModel* body);

  // One control cycle on the block recorded by controllerInit.
  void controllerCycle();
  // Receives and answers packets: at most one header read and one body read per call, so a
  // packet may complete over several calls.
  void handlePacket();
  // Drops a partly received packet: the next byte starts a new header.
  void resetPacketReception();
  // Stores at position n the 8-bit sum of bytes 0 to n - 1.
  void packetChecksum(std::uint8_t* buffer, int n);

  bool linkListen(int port);
  // Bytes received, 0 when nothing came or no client is connected, -1 when the client went
  // away (it is then deleted). Without a client, waits up to 1 ms to accept one.
  int linkReceive(std::uint8_t* destination, int length);
  // Nothing is sent without a connected client.
  void linkSend(const std::uint8_t* bytes, int length);
  // Takes over a connection as the client, as if it had been accepted (the firmware owns and
  // deletes it); replaces any current client. Lets a host feed packets without sockets.
  void linkAttachClient(Connection* client);

  // Steps of the cycle, on the given block (pose and ramp arguments are record addresses).
  void readEncoder(std::uint8_t* block, int record);
  void updateOdometry(std::uint8_t* block, int pose, int a, int b);
  void resetOdometry(std::uint8_t* block, int pose);
  void initOdometry(std::uint8_t* block, int pose);
  void rederiveLineFrame(std::uint8_t* block);
  void rampInit(std::uint8_t* block, int ramp, std::int32_t step);
  int rampStep(std::uint8_t* block, int ramp);
  int rampToward(std::uint8_t* block, int ramp, std::int32_t error);
  void pathControl(std::uint8_t* block, int& v, int& w);
  int followLineControl(std::uint8_t* block);
  int followCircleControl(std::uint8_t* block);
  int approachAngle(int b, int radius, int side);
  void mixWheels(const std::uint8_t* block, int v, int w, int& wheel0, int& wheel1);
  int motorCommand(int velocity, int gain);
  void motorOutput(const std::uint8_t* block, int wheel0, int wheel1);
  void wheelRampsInit(std::uint8_t* block);
}

#endif
