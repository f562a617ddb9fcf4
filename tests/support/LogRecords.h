#ifndef TOLM_TEST_LOG_RECORDS_H
#define TOLM_TEST_LOG_RECORDS_H

// Reads a device log file into its records (header time, size, comment, value bytes), written
// apart from the log code under test, so tests can check what a run recorded.

#include <cstdlib>
#include <string>
#include <vector>
#include "OutputCapture.h"

namespace tolm_test
{
  struct LogRecord
  {
    long time;
    long size;
    std::string comment;
    std::string value;
    size_t start;     // of the header line in the file
    size_t value_at;  // of the value
    size_t end;       // one past the value's closing line end
  };

  // The records of a log text; stops at the first malformed or cut record.
  inline std::vector<LogRecord> logRecords(const std::string& text)
  {
    std::vector<LogRecord> records;
    size_t pos = 0;
    while (pos < text.size()) {
      const size_t end = text.find('\n', pos);
      if (end == std::string::npos) {
        break;
      }
      LogRecord record;
      record.start = pos;
      std::string header = text.substr(pos, end - pos);
      pos = end + 1;
      const size_t mark = header.find(" # ");
      if (mark != std::string::npos) {
        record.comment = header.substr(mark + 3);
        header = header.substr(0, mark);
      }
      const size_t comma = header.find(',');
      if (comma == std::string::npos) {
        break;
      }
      record.time = std::atol(header.substr(0, comma).c_str());
      record.size = std::atol(header.substr(comma + 1).c_str());
      record.value_at = pos;
      if (record.size >= 0) {
        const size_t size = static_cast<size_t>(record.size);
        if (pos + size + 1 > text.size()) {
          break;
        }
        record.value = text.substr(pos, size);
        pos += size + 1;
      }
      record.end = pos;
      records.push_back(record);
    }
    return records;
  }

  inline std::vector<LogRecord> readLogRecords(const std::string& path)
  {
    return logRecords(fileText(path));
  }

  // The values of the records with the given comment ("S" or "R"), joined.
  inline std::string joinedBlocks(const std::vector<LogRecord>& records, const std::string& comment)
  {
    std::string all;
    for (const LogRecord& r : records) {
      if (r.comment == comment) {
        all += r.value;
      }
    }
    return all;
  }
}

#endif
