#ifndef TOLM_SCIP_CHANNEL_H
#define TOLM_SCIP_CHANNEL_H

// The SCIP 2.0 protocol layer of a URG range finder on a byte stream it does not own: command
// exchanges with echo, status and check-character tests, laser on and off, the bit-rate search,
// the PP parameters, the sensor clock estimate and the decoding of scan replies into distances
// (millimetres, by step). Times are milliseconds; the sensor's clock is 24 bits wide and wraps.
//
// The sensor answers every request line once and in order, but the echoes of two GD of one range
// are alike. So every request stays in flight (RequestsInFlight) until its echo has been read,
// each echo is taken as the reply to the oldest request with that echo, and each single-scan
// reply is handed to the read of its own request. After a fault that leaves a reply owed or
// unfinished the channel is out of step: before its next request it sends a fence, a request whose
// echo nothing else in flight can have, and reads past everything up to its reply. On a path
// without a fault it sends and reads exactly the protocol's bytes.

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

    // Sends one command line and reads its whole reply. accepted is a list of statuses ended by
    // -1; the data lines (check character included) are appended to lines when given. Scans
    // requested before it are read first and kept for their reads, however many and long; out
    // of step, the stream is brought back in step before the command goes out.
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
    // Sends without reading a reply (scan requests); the result of Connection::send, or -1 when
    // a scan request is not sent: the stream could not be brought back in step, or 128 scans
    // already wait for their reads. Each GD or GS line, sent or not, is answered by one later
    // readScanReply, in order; one not sent in full fails there at once.
    int sendRaw(const char* data, size_t size);
    // Brings the stream in step, switches the laser on and sends a single-scan request line (GD,
    // GS) as sendRaw does. -1 when the request is not sent: no such line, the limit of sendRaw, a
    // stream that could not be brought back in step (a fence may have gone out), or a BM whose
    // reply went missing.
    int requestScan(const char* request, size_t size);
    // Reads one scan reply: values by step from 0 to the last step, zeros before the first. The
    // reply is the one to the oldest single-scan request not read yet; a request whose reply
    // went missing, or that was not sent, fails its read at once. Without a request, out of
    // step, it fails at once.
    bool readScanReply(std::vector<long32>& values, long32* timestamp);

    // After a fault: sends the fence (QT, or while a QT is in flight a GD of one step whose text
    // no request in flight has) and reads past everything up to its reply, within a bounded
    // number of lines; a fence answered 0E (the time-adjust mode) is followed by TM2. True when
    // the stream is in step, at once when it was. A QT exchange out of step is this same fence.
    bool resynchronise();
    // False while a reply is owed (its read or exchange gave up on it) or unfinished.
    bool inStep() const;

  private:
    // The bit-rate search and switch of connect; left_over tells that a QT's reply may still come.
    bool findAndSwitchRate(const char* device, long32 baudrate, bool& left_over);
    // resynchronise before the command next (null before a scan request): a fence answered 0E is
    // followed by TM2, unless next is the clock read's TM1 or TM2.
    bool bringInStep(const char* next);
    // TM2 after a fence answered 0E; the laser is off when it succeeds.
    void leaveTimeAdjustMode();
    // A QT exchange out of step, with no other QT in flight: the fence, with an exchange's results.
    bool fenceExchange(int& status, const signed char* accepted);
    // Whether a single-scan request may be sent now; if not, its read is made to fail.
    bool readyForScan();

    struct pImpl;
    std::unique_ptr<pImpl> pimpl;
  };
}

#endif
