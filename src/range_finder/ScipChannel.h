#ifndef TOLM_SCIP_CHANNEL_H
#define TOLM_SCIP_CHANNEL_H

// The SCIP 2.0 protocol layer of a URG range finder on a byte stream it does not own: command
// exchanges with echo, status and check-character tests, laser on and off, the bit-rate search,
// the PP parameters, the sensor clock estimate and the decoding of scan replies into distances
// (millimetres, by step). Times are milliseconds; the sensor's clock is 24 bits wide and wraps.

#include <memory>
#include <string>
#include <vector>
#include "geometry/Point.h"
#include "range_finder/ScipParameters.h"

namespace tolm
{
  class Connection;

  // The check character of the first size bytes: 8-bit sum, low 6 bits, plus '0'.
  char scipCheckCharacter(const char* text, int size);
  // Whether check is the check character of the first size bytes; a mismatch is logged when report.
  bool scipChecksumOk(const char* text, int size, char check, bool report);
  // The value of size 6-bit characters, most significant first.
  long32 decodeScip(const char* text, int size);

  class ScipChannel
  {
  public:
    ScipChannel();
    ~ScipChannel();
    ScipChannel(const ScipChannel&) = delete;
    ScipChannel& operator=(const ScipChannel&) = delete;

    void setConnection(Connection* con);
    Connection* connection() const;
    const char* what() const;

    // Sends one command line and reads its whole reply, after any scan replies still owed.
    // accepted is a list of statuses ended by -1; the data lines (check character included) are
    // appended to lines when given.
    bool exchangeCommand(int& status, const char* command, const signed char* accepted,
                         std::vector<std::string>* lines);

    void laserOff();
    void laserOn();
    bool loadParameters(ScipParameters& parameters);
    bool versionLines(std::vector<std::string>& lines);

    // Opens the stream, finds the sensor's current bit rate and switches it to baudrate.
    bool connect(const char* device, long32 baudrate);
    // The sensor's clock now, in ms, or -1.
    long32 estimateSensorTime();
    // Sends without reading a reply (scan requests); the result of Connection::send. A GD or GS
    // line sent in full leaves its reply owed.
    int sendRaw(const char* data, size_t size);
    // Reads one scan reply: values by step from 0 to the last step, zeros before the first.
    // Replies still owed for earlier requests (late ones, or the rest of one cut short) are read
    // past first, so the reply is always the one to the last request.
    bool readScanReply(std::vector<long32>& values, long32* timestamp);

  private:
    struct pImpl;
    std::unique_ptr<pImpl> pimpl;
  };
}

#endif
