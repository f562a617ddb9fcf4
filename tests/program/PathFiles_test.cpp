/*
 * Checks the readers for paths, poles and lines by writing small files byte for byte, loading them
 * and comparing the result. Points are turned into one string, so a single comparison covers their
 * count, order and values. The readers append to the caller's vector, so a test starts from an
 * empty one unless it checks what happens to earlier entries. A TempDir is created first in each
 * test, before any file is written or looked up.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <vector>
#include "TempDir.h"
#include "program/PathFiles.h"

using tolm::long32;
using tolm::LPoint;

namespace
{
  // Binary mode keeps carriage returns, line feeds and zero bytes exactly as given. The stream
  // closes on return, so the bytes are in the file before a reader opens it; a file of the same
  // name is replaced.
  void writeFile(const std::string& name, const std::string& bytes)
  {
    std::ofstream out(name, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  std::string text(const std::vector<LPoint>& points)
  {
    std::string out;
    for (const LPoint& p : points) {
      out += "(" + std::to_string(p.x) + ", " + std::to_string(p.y) + ")";
    }
    return out;
  }

  // Loading has to succeed even when no line holds a point, because skipped content is not a
  // failure. An empty result string then means that nothing was accepted.
  std::string readPath(const std::string& bytes)
  {
    writeFile("run_path.txt", bytes);
    std::vector<LPoint> path;
    EXPECT_TRUE(tolm::loadPath(path, "run_path.txt"));
    return text(path);
  }
}

TEST(PathFiles, ReadsOnlyLinesOfTwoNumbers)
{
  tolm_test::TempDir dir;
  struct Case
  {
    const char* what;
    std::string bytes;
    std::string points;
  };
  // A carriage return is not a delimiter: "200\r" is still one token that reads as 200, but after
  // a blank the "\r" becomes a third token and the line is dropped. The zero-byte case passes the
  // length 5, since a plain literal would end at the zero.
  const Case cases[] = {
    {"one blank", "100 200\n", "(100, 200)"},
    {"leading blanks and two tabs", "   100\t\t200\n", "(100, 200)"},
    {"carriage return after the number", "100 200\r\n", "(100, 200)"},
    {"blank before the carriage return: three tokens", "100 200 \r\n", ""},
    {"no line feed at the end", "100 200", "(100, 200)"},
    {"one token", "100\n", ""},
    {"three tokens", "100 200 300\n", ""},
    {"comment after the numbers", "100 200 #start\n", ""},
    {"signs", "-50 +70\n", "(-50, 70)"},
    {"junk after digits", "12abc 7\n", "(12, 7)"},
    {"words", "abc def\n", "(0, 0)"},
    {"empty file", "", ""},
    {"empty lines and a lone carriage return", "\n\n\r\n", ""},
    {"keeps the order and skips what is not a point", "1 2\n#\n3 4 5\n\n5 6\n", "(1, 2)(5, 6)"},
    {"carriage returns alone do not end lines", "1 2\r3 4\r", ""},
    {"zero byte acts as a delimiter", std::string("1\0 2\n", 5), "(1, 2)"},
    {"binary bytes are a token without digits", "\xff\xfe 5\n\x01\x02\x03\n", "(0, 5)"},
    {"numbers beyond 32 bits saturate", "99999999999999999999 -99999999999999999999\n",
     "(2147483647, -2147483648)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(readPath(c.bytes), c.points) << c.what;
  }
}

TEST(PathFiles, ReadsVeryLongLines)
{
  tolm_test::TempDir dir;
  const std::string blanks(200000, ' ');
  // The first line is 200007 bytes long, so reading it in pieces would part the two numbers. The
  // "7 8" that follows shows that reading resumes at the right line.
  EXPECT_EQ(readPath("100" + blanks + "200\n7 8\n"), "(100, 200)(7, 8)");
  EXPECT_EQ(readPath(std::string(300000, 'x') + "\n7 8\n"), "(7, 8)");
  EXPECT_EQ(readPath(std::string(300000, '5') + " 1\n"), "(2147483647, 1)");
}

TEST(PathFiles, AppendsSoThatARouteReadTwiceRepeats)
{
  tolm_test::TempDir dir;
  writeFile("run_path.txt", "0 0\n1000 0\n1000 1000\n");
  // The point (-1, -1) is there before loading and has to stay in front: 1 + 3 + 3 = 7 points
  // after two loads.
  std::vector<LPoint> path{LPoint(-1, -1)};
  EXPECT_TRUE(tolm::loadPath(path, "run_path.txt"));
  EXPECT_TRUE(tolm::loadPath(path, "run_path.txt"));
  EXPECT_EQ(text(path), "(-1, -1)(0, 0)(1000, 0)(1000, 1000)(0, 0)(1000, 0)(1000, 1000)");
}

TEST(PathFiles, PolesGetTheRadius300)
{
  tolm_test::TempDir dir;
  // The last line has four tokens, so it adds no pole; the other two cover a carriage return and a
  // tab.
  writeFile("poles.txt", "1000 2000\r\n-3000\t400\nnot a pole line\n");
  std::vector<tolm::Pole> poles;
  ASSERT_TRUE(tolm::loadPoles(poles, "poles.txt"));
  ASSERT_EQ(poles.size(), 2u);
  EXPECT_EQ(poles[0].x, 1000);
  EXPECT_EQ(poles[0].y, 2000);
  EXPECT_EQ(poles[0].radius, 300);
  EXPECT_EQ(poles[1].x, -3000);
  EXPECT_EQ(poles[1].y, 400);
  EXPECT_EQ(poles[1].radius, 300);
}

TEST(PathFiles, LinesGetDirectionAndTruncatedLength)
{
  tolm_test::TempDir dir;
  // A line record needs exactly four numbers, so the lines with two and five are skipped. The
  // length comes from the two end points: sqrt(3000^2 + 4000^2) = 5000.
  writeFile("lines.txt", "0 0 3000 4000\n1 2\n10 10 11 11\r\n5 5 5 5 5\n");
  std::vector<tolm::LineRecord> lines;
  ASSERT_TRUE(tolm::loadLines(lines, "lines.txt"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].start.x, 0);
  EXPECT_EQ(lines[0].start.y, 0);
  EXPECT_DOUBLE_EQ(lines[0].direction.toRad(), std::atan2(4000.0, 3000.0));
  EXPECT_EQ(lines[0].length, 5000);
  EXPECT_EQ(lines[1].start.x, 10);
  EXPECT_EQ(lines[1].start.y, 10);
  EXPECT_DOUBLE_EQ(lines[1].direction.toRad(), std::atan2(1.0, 1.0));
  EXPECT_EQ(lines[1].length, 1);  // sqrt(2) truncated
}

TEST(PathFiles, MissingFileIsReportedByPerror)
{
  tolm_test::TempDir dir;
  // perror prints the given name, a colon, a blank, the error text and a line feed.
  const std::string expected = std::string("missing.txt: ") + std::strerror(ENOENT) + "\n";

  std::vector<LPoint> path{LPoint(1, 2)};
  testing::internal::CaptureStderr();
  EXPECT_FALSE(tolm::loadPath(path, "missing.txt"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), expected);
  // A failed load leaves the points that were already in the vector.
  EXPECT_EQ(text(path), "(1, 2)");

  std::vector<tolm::Pole> poles;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(tolm::loadPoles(poles, "missing.txt"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), expected);
  EXPECT_TRUE(poles.empty());

  std::vector<tolm::LineRecord> lines;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(tolm::loadLines(lines, "missing.txt"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), expected);
  EXPECT_TRUE(lines.empty());
}

TEST(PathFiles, ReadingPrintsNothing)
{
  tolm_test::TempDir dir;
  // Both rejected lines, a word and a single binary byte, are skipped without a message.
  writeFile("run_path.txt", "junk\n1 2\n\xff\n");
  std::vector<LPoint> path;
  testing::internal::CaptureStderr();
  EXPECT_TRUE(tolm::loadPath(path, "run_path.txt"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(text(path), "(1, 2)");
}
