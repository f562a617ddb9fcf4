#include "monitor/MonitorDataHandler.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "monitor/MonitorModeManager.h"
#include "simulator/SimulationScheduler.h"
#include "system/ConditionVariable.h"
#include "system/Lock.h"
#include "system/realTicks.h"
#include "system/split.h"

namespace tolm
{
  namespace
  {
    // A header line is two short numbers and a one-letter comment; anything longer is not a
    // header, and keeping only this much bounds what a binary file can make us hold.
    const size_t MaxHeaderLine = 256;
    const size_t SkipChunk = 256;

    // atoi's reading (blanks, sign, digits), but clamped instead of undefined on overflow.
    int leadingInt(const std::string& text)
    {
      const long value = std::strtol(text.c_str(), nullptr, 10);
      if (value > INT_MAX) {
        return INT_MAX;
      }
      if (value < INT_MIN) {
        return INT_MIN;
      }
      return static_cast<int>(value);
    }

    template <typename T>
    std::string decimalText(T value)
    {
      std::ostringstream out;
      out << value;
      return out.str();
    }

    class FileHandler
    {
    public:
      virtual ~FileHandler() {}
      virtual int header(int size, const char* comment) = 0;
      virtual int fetch(char* data, int size) = 0;
      virtual int fetch(std::string& value) = 0;
      virtual int fetch(bool& value) = 0;
      virtual int fetch(int& value) = 0;
      virtual int fetch(unsigned long& value) = 0;
      virtual int fetch(short& value) = 0;
      virtual int fetch(long& value) = 0;
    };

    class RecordHandler : public FileHandler
    {
    public:
      explicit RecordHandler(const std::string& file_name)
        : out_(file_name, std::ios::out | std::ios::binary | std::ios::trunc)
      {
        if (!out_.is_open()) {
          std::perror(("open log file: " + file_name).c_str());
        }
      }

      int header(int size, const char* comment) override
      {
        out_ << realTicks() << ',' << size;
        if (comment) {
          out_ << " # " << comment;
        }
        out_ << '\n';
        out_.flush();
        return size;
      }

      int fetch(char* data, int size) override
      {
        if (size > 0) {
          if (data) {
            out_.write(data, size);
          } else {
            // Keeps the record's length right even without bytes to write.
            for (int i = 0; i < size; ++i) {
              out_.put('\0');
            }
          }
        }
        endValue();
        return size;
      }

      int fetch(std::string& value) override
      {
        // The reader takes a string up to its first LF: a line end inside would split the record.
        std::string line = value;
        for (char& c : line) {
          if (c == '\n') {
            c = ' ';
          }
        }
        out_ << line;
        endValue();
        return static_cast<int>(value.size());
      }

      int fetch(bool& value) override
      {
        out_ << (value ? '1' : '0');
        endValue();
        return value ? 1 : 0;
      }

      int fetch(int& value) override { return number(value); }
      int fetch(unsigned long& value) override { return number(value); }
      int fetch(short& value) override { return number(value); }
      int fetch(long& value) override { return number(value); }

    private:
      template <typename T>
      int number(T value)
      {
        out_ << value;
        endValue();
        return static_cast<int>(value);
      }

      void endValue()
      {
        out_ << '\n';
        out_.flush();
      }

      std::ofstream out_;
    };

    // What a reader waiting for its tick shares with the handler: a reader woken by the
    // handler's destruction finds alive cleared and leaves without touching the handler.
    struct WaitState
    {
      ConditionVariable condition;
      bool alive = true;
    };

    class PlayHandler : public FileHandler
    {
    public:
      explicit PlayHandler(const std::string& file_name)
        : wait_(std::make_shared<WaitState>()), no_mismatch_yet_(true), file_name_(file_name),
          in_(file_name, std::ios::in | std::ios::binary)
      {
        if (!in_.is_open()) {
          std::perror(("open log file: " + file_name).c_str());
        }
      }

      ~PlayHandler() override
      {
        // Under the lock that a parked reader released, so its last read of the file is over.
        SimulationLockGuard guard;
        in_.close();
        wait_->alive = false;
        if (wait_->condition.isWaiting()) {
          // The wake-up queue still names this condition: keep it alive for the worker.
          static std::vector<std::shared_ptr<WaitState>>* retired =
            new std::vector<std::shared_ptr<WaitState>>;
          retired->push_back(wait_);
          wait_->condition.wakeOne();
        }
      }

      int header(int, const char*) override
      {
        if (stopped_) {
          return -1;
        }
        std::string line;
        bool cut = false;
        if (!readLine(line, MaxHeaderLine, &cut) || cut) {
          mismatch();
          return -1;
        }
        const size_t hash = line.find('#');
        if (hash != std::string::npos) {
          line.erase(hash);
        }
        std::vector<std::string> pieces;
        split(pieces, line, ",", true);
        if (pieces.size() != 2) {
          mismatch();
          return -1;
        }
        const int logged_time = leadingInt(pieces[0]);
        if (!waitUntil(logged_time)) {
          return -1;
        }
        return leadingInt(pieces[1]);
      }

      // A block for a buffer of `room` bytes. A longer block was never asked for by this
      // call in the recording, so the replay is out of step: nothing is stored.
      int fetchInto(char* data, int size, int room)
      {
        if (data && size > room) {
          stop();
          return -1;
        }
        return fetch(data, size);
      }

      int fetch(char* data, int size) override
      {
        if (size <= 0) {
          return endValue() ? size : 0;
        }
        if (data) {
          in_.read(data, size);
          const int got = static_cast<int>(in_.gcount());
          if (got < size) {
            return truncated(got);
          }
        } else {
          char chunk[SkipChunk];
          int left = size;
          while (left > 0) {
            const int n = (left < static_cast<int>(SkipChunk)) ? left : static_cast<int>(SkipChunk);
            in_.read(chunk, n);
            const int got = static_cast<int>(in_.gcount());
            if (got < n) {
              return truncated(size - left + got);
            }
            left -= n;
          }
        }
        endValue();
        return size;
      }

      int fetch(std::string& value) override
      {
        std::string line;
        if (!readLine(line, std::string::npos)) {
          mismatch();
          return -1;
        }
        value = line;
        return static_cast<int>(value.size());
      }

      int fetch(bool& value) override
      {
        std::string line;
        if (!readLine(line, MaxHeaderLine) || line.empty()) {
          mismatch();
          return -1;
        }
        value = (line[0] != '0');
        return value ? 1 : 0;
      }

      int fetch(int& value) override { return number(value); }
      int fetch(unsigned long& value) override { return number(value); }
      int fetch(short& value) override { return number(value); }
      int fetch(long& value) override { return number(value); }

      // No record can follow: the replay was stopped, or the file is at its end (a peek, so
      // nothing is consumed). A malformed header is not the end: the next line is read as one.
      bool usedUp()
      {
        return stopped_ || !in_.is_open() ||
               in_.peek() == std::istream::traits_type::eof();
      }

    private:
      // One line up to LF (consumed, not stored), keeping at most `keep` characters; *cut
      // tells whether more were dropped. False at the end of the file when nothing at all
      // was read.
      bool readLine(std::string& line, size_t keep, bool* cut = nullptr)
      {
        line.clear();
        if (cut) {
          *cut = false;
        }
        if (!in_.good()) {
          return false;
        }
        bool any = false;
        std::istream::int_type c;
        while ((c = in_.get()) != std::istream::traits_type::eof()) {
          any = true;
          if (c == '\n') {
            return true;
          }
          if (line.size() < keep) {
            line.push_back(static_cast<char>(c));
          } else if (cut) {
            *cut = true;
          }
        }
        return any;
      }

      // Blanks and line ends before a number, as formatted input skips them.
      void skipSpace()
      {
        std::istream::int_type c;
        while ((c = in_.peek()) != std::istream::traits_type::eof() &&
               std::isspace(static_cast<unsigned char>(c))) {
          in_.get();
        }
      }

      // The value's own line: the number, read as stream input reads it, and nothing after it
      // that matters. Read by lines so a malformed value never eats the next record's header.
      template <typename T>
      int number(T& value)
      {
        std::string line;
        skipSpace();
        if (!readLine(line, MaxHeaderLine)) {
          mismatch();
          return -1;
        }
        std::istringstream text(line);
        T parsed = 0;
        if (!(text >> parsed)) {
          mismatch();
          return -1;
        }
        value = parsed;
        return static_cast<int>(value);
      }

      // The LF that closes a value; false when the file has ended.
      bool endValue()
      {
        const std::istream::int_type c = in_.get();
        if (c == std::istream::traits_type::eof()) {
          mismatch();
          return false;
        }
        return true;
      }

      // A log that ends inside a value: what came is delivered and counted as such.
      int truncated(int got)
      {
        mismatch();
        return got;
      }

      void mismatch()
      {
        if (no_mismatch_yet_) {
          std::fprintf(stderr, "mismatch log: %s\n", file_name_.c_str());
          no_mismatch_yet_ = false;
        }
      }

      // The run no longer follows the recording: whatever the log holds further on belongs to
      // another run, so nothing more is replayed from it.
      void stop()
      {
        mismatch();
        stopped_ = true;
      }

      // Holds the record back until simulated time reaches its logged time. Refused wake-ups
      // (simulated time stopped) never wait. False when the handler was destroyed meanwhile.
      bool waitUntil(int logged_time)
      {
        // A thread that holds the simulation lock already (the clock reading ticks while play
        // is pressed) cannot wait for simulated time: the worker needs that lock to move on.
        if (SimulationScheduler::heldByThisThread()) {
          return true;
        }
        // Only locals after the wait: a handler destroyed meanwhile is not touched again.
        std::shared_ptr<WaitState> state = wait_;
        SimulationScheduler scheduler;
        Lock* lock = scheduler.lock();
        if (scheduler.now() < logged_time &&
            scheduler.registerWakeUp(&state->condition, logged_time, true)) {
          state->condition.wait(lock);
          if (!state->alive) {
            scheduler.unlock();
            return false;
          }
        }
        scheduler.unlock();
        return true;
      }

      std::shared_ptr<WaitState> wait_;
      bool no_mismatch_yet_;
      bool stopped_ = false;
      std::string file_name_;
      std::ifstream in_;
    };
  }

  struct MonitorDataHandler::pImpl
  {
    int mode;
    std::string file_name;
    std::unique_ptr<FileHandler> handler;

    PlayHandler* player() { return static_cast<PlayHandler*>(handler.get()); }

    // A block of bytes: written from data, or replayed into it (read past without data).
    int block(char* data, int size, const char* comment)
    {
      if (!handler) {
        return -1;
      }
      const int logged = handler->header(size, comment);
      if (logged < 0) {
        return -1;
      }
      if (mode != Playback) {
        return handler->fetch(data, logged);
      }
      const int room = (size > 0) ? size : 0;
      return player()->fetchInto(data, logged, room);
    }

    template <typename T>
    int number(T& value, const char* comment)
    {
      if (!handler) {
        return -1;
      }
      if (handler->header(static_cast<int>(decimalText(value).size()), comment) < 0) {
        return -1;
      }
      return handler->fetch(value);
    }
  };

  MonitorDataHandler::MonitorDataHandler(const std::string& file_name, int mode)
    : pimpl(new pImpl)
  {
    pimpl->mode = mode;
    pimpl->file_name = file_name;
    if (mode == Recording) {
      pimpl->handler.reset(new RecordHandler(file_name));
    } else if (mode == Playback) {
      pimpl->handler.reset(new PlayHandler(file_name));
    }
  }

  MonitorDataHandler::~MonitorDataHandler() {}

  int MonitorDataHandler::fetch(char* data, int size, const char* comment)
  {
    return pimpl->block(data, size, comment);
  }

  int MonitorDataHandler::fetch(std::string& value, const char* comment)
  {
    if (!pimpl->handler) {
      return -1;
    }
    if (pimpl->handler->header(static_cast<int>(value.size()), comment) < 0) {
      return -1;
    }
    return pimpl->handler->fetch(value);
  }

  int MonitorDataHandler::fetch(bool& value, const char* comment)
  {
    if (!pimpl->handler) {
      return -1;
    }
    if (pimpl->handler->header(1, comment) < 0) {
      return -1;
    }
    return pimpl->handler->fetch(value);
  }

  int MonitorDataHandler::fetch(int& value, const char* comment)
  {
    return pimpl->number(value, comment);
  }

  int MonitorDataHandler::fetch(unsigned long& value, const char* comment)
  {
    return pimpl->number(value, comment);
  }

  int MonitorDataHandler::fetch(short& value, const char* comment)
  {
    return pimpl->number(value, comment);
  }

  int MonitorDataHandler::fetch(long& value, const char* comment)
  {
    return pimpl->number(value, comment);
  }

  bool MonitorDataHandler::usedUp()
  {
    if (pimpl->mode != Playback || !pimpl->handler) {
      return false;
    }
    return pimpl->player()->usedUp();
  }
}
