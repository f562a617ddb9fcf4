#ifndef TOLM_MONITOR_DATA_HANDLER_H
#define TOLM_MONITOR_DATA_HANDLER_H

// The log file of one monitored object. Every fetch writes the caller's value in Recording and
// replaces it by the logged one in Playback, handed out no earlier than its logged time (ms) on
// the simulation clock; a logged block longer than the buffer it is replayed into stops the
// replay. In every other run mode there is no file and fetch returns -1.

#include <memory>
#include <string>

namespace tolm
{
  class MonitorDataHandler
  {
  public:
    MonitorDataHandler(const std::string& file_name, int mode);
    ~MonitorDataHandler();
    MonitorDataHandler(const MonitorDataHandler&) = delete;
    MonitorDataHandler& operator=(const MonitorDataHandler&) = delete;

    // A block of bytes: the byte count, or -1. In Playback a null data pointer reads the block
    // past whatever its size, and the result is the logged count. With a buffer, a logged block
    // longer than size was received by another call than this one: the mismatch message (once
    // per file), -1, and from then on every fetch fails and usedUp is true.
    int fetch(char* data, int size, const char* comment = nullptr);
    // The string's length, or -1. The value must hold no line end.
    int fetch(std::string& value, const char* comment = nullptr);
    // 0 or 1, or -1.
    int fetch(bool& value, const char* comment = nullptr);
    // The number overloads return the value itself (-1 on failure, value left unchanged).
    // 32-bit lengths and times (long32) take the int overload; the text is the same.
    int fetch(int& value, const char* comment = nullptr);
    int fetch(unsigned long& value, const char* comment = nullptr);
    int fetch(short& value, const char* comment = nullptr);
    int fetch(long& value, const char* comment = nullptr);

    // Playback: true once no further record can be replayed (the file is at its end or never
    // opened, or the replay was stopped by a block longer than its buffer); reads nothing. A
    // malformed header is not the end: the next read takes the following line as a header.
    // False in every other mode.
    bool usedUp();

  private:
    struct pImpl;
    std::unique_ptr<pImpl> pimpl;
  };
}

#endif
