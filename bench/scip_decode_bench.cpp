// How long the SCIP layer takes to turn one full UTM-30LX reply (1081 steps, 51 data lines) into
// distances, read line by line from an in-memory stream as from a serial port's read-ahead buffer.

#include <benchmark/benchmark.h>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>
#include "connection/Connection.h"
#include "range_finder/ScipChannel.h"

namespace
{
  using tolm::long32;

  // Replays one block of bytes; reads never wait.
  class MemoryStream : public tolm::Connection
  {
  public:
    std::string data;
    // Must not exceed data.size(): receive() and size() subtract it unsigned, so a larger value
    // would wrap to a huge count.
    size_t pos = 0;

    const char* what() override { return "no error."; }
    bool connect(const char*, long32) override { return true; }
    void disconnect() override {}
    bool setBaudrate(long32) override { return true; }
    long32 baudrate() override { return 115200; }
    bool isConnected() override { return true; }
    int send(const char*, size_t count) override { return static_cast<int>(count); }
    // Hands out at most what is left and ignores the time-out; at the end of the block it returns
    // 0 at once.
    int receive(char* out, size_t count, int) override
    {
      const size_t n = std::min(count, data.size() - pos);
      std::memcpy(out, data.data() + pos, n);
      pos += n;
      return static_cast<int>(n);
    }
    size_t size() override { return data.size() - pos; }
    void flush() override {}
    void clear() override { pos = data.size(); }
    // Only steps back, ignoring its argument, so it must be given the byte just read, with pos
    // above 0.
    void ungetc(char) override { --pos; }
  };

  std::string withCheck(const std::string& line)
  {
    return line + tolm::scipCheckCharacter(line.data(), static_cast<int>(line.size())) + "\n";
  }

  // The 1081 values make 3243 characters: 50 lines of 64 and a last one of 43. As 64 is not a
  // multiple of 3, values straddle line ends and the reader has to join them.
  std::string fullScanReply()
  {
    std::string chars;
    for (int i = 0; i <= 1080; ++i) {
      // Runs from 500 to 30470, which fits the 18 bits of three characters; 500 splits into 0, 7
      // and 52 and becomes "07d".
      const unsigned v = 500u + static_cast<unsigned>(i) * 37u % 30000u;
      chars += static_cast<char>(((v >> 12) & 0x3f) + 0x30);
      chars += static_cast<char>(((v >> 6) & 0x3f) + 0x30);
      chars += static_cast<char>((v & 0x3f) + 0x30);
    }
    std::string reply = "GD0000108001\n" + withCheck("00") + withCheck("00CB");
    for (size_t at = 0; at < chars.size(); at += 64) {
      reply += withCheck(chars.substr(at, 64));
    }
    // The empty line ends the reply.
    return reply + "\n";
  }

  void BM_ReadFullScanReply(benchmark::State& state)
  {
    MemoryStream stream;
    stream.data = fullScanReply();
    tolm::ScipChannel channel;
    channel.setConnection(&stream);
    std::vector<long32> values;
    long32 timestamp = 0;
    for (auto _ : state) {
      // Rewinds to the same reply; otherwise the second iteration would find the stream used up.
      stream.pos = 0;
      if (!channel.readScanReply(values, &timestamp)) {
        state.SkipWithError("reply not decoded");
        break;
      }
      benchmark::DoNotOptimize(values.data());
    }
    // Counts the whole reply, with its echo, check characters and line ends, not just the 3243
    // data characters.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(stream.data.size()));
  }
  BENCHMARK(BM_ReadFullScanReply);

  // The 6-bit decoding alone, for comparison with the line reading around it.
  void BM_DecodeFullScanValues(benchmark::State& state)
  {
    // One unbroken run of triples, with no line ends or check characters to handle.
    std::string chars;
    for (int i = 0; i <= 1080; ++i) {
      chars += "0?X";
    }
    for (auto _ : state) {
      long32 sum = 0;
      for (size_t at = 0; at + 3 <= chars.size(); at += 3) {
        sum += tolm::decodeScip(chars.data() + at, 3);
      }
      benchmark::DoNotOptimize(sum);
    }
  }
  BENCHMARK(BM_DecodeFullScanValues);
}

BENCHMARK_MAIN();
