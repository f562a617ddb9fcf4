// The drive controller's "run" packet handler fed with arbitrary bytes from its client, the
// way the simulated drive runs it: in every tick one control cycle over the register block,
// then one handlePacket. Writes therefore reach the cycle's arithmetic (odometry, ramps, path
// control) with any register values. The first byte sets how many bytes one receive returns.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include "FuzzConnection.h"
#include "simulator/ControllerFirmware.h"

namespace
{
  // A global of exactly the block's size, so that AddressSanitizer sees any access past it.
  std::uint8_t block[tolm::firmware::BlockSize];

  // Counts what the controller answers; the answers must be whole packets.
  class AnswerSink : public tolm_fuzz::FuzzConnection
  {
  public:
    using FuzzConnection::FuzzConnection;
    int send(const char* bytes, size_t count) override
    {
      // A reply is "run" + length + kind + header sum + ...: at least 7 bytes (the answer to a
      // 7-byte read, which has no room for items), at most the packet buffer.
      if (count < 7 || count > static_cast<size_t>(tolm::firmware::PacketBufferSize)) {
        __builtin_trap();
      }
      (void)bytes;
      return FuzzConnection::send(bytes, count);
    }
  };
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size)
{
  if (size < 1) {
    return 0;
  }
  const size_t chunk = data[0] & 0x3f;
  std::memset(block, 0, sizeof(block));
  tolm::controllerInit(block);
  tolm::bindPacketBlock(block);
  tolm::resetPacketReception();
  AnswerSink* client = new AnswerSink(data + 1, size - 1, chunk);
  tolm::linkAttachClient(client);  // the firmware owns it from here

  // Enough ticks for every byte to arrive one at a time, and a few more for the cycle.
  const size_t ticks = (size - 1) + 16;
  for (size_t t = 0; t < ticks; ++t) {
    tolm::controllerCycle();
    tolm::handlePacket();
  }
  tolm::linkAttachClient(nullptr);
  tolm::controllerRelease();
  return 0;
}
