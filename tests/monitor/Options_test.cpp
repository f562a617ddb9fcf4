/*
 * Runs parseOptions on built command lines and checks its return value, the options it fills and
 * the text it prints. The helper parse builds the argument array and captures standard output;
 * expectCases uses it for tables of lines that must parse to the end without printing. Each test
 * first makes a temporary directory, because a simulation_only.txt in the working directory
 * changes the result.
 */
#include "monitor/Options.h"

#include <gtest/gtest.h>
#include <fstream>
#include <string>
#include <vector>
#include "TempDir.h"

using tolm::Options;
using tolm::parseOptions;

namespace
{
  struct Parsed
  {
    bool result;
    Options options;
    std::string out;
  };

  // The options passed in are the state before the parse, so a test can preset fields and see
  // which ones survive.
  Parsed parse(std::vector<std::string> args, Options options = Options())
  {
    args.insert(args.begin(), "tolm");
    std::vector<char*> argv;
    for (std::string& arg : args) {
      // Points into the strings of args, so args must not change from here until the parse is
      // over.
      argv.push_back(&arg[0]);
    }
    // Ends argv with a null pointer, as main receives it. The count passed below leaves it out:
    // for "-r" alone the count is 2 and argv has 3 entries.
    argv.push_back(nullptr);
    testing::internal::CaptureStdout();
    const bool result = parseOptions(&options, static_cast<int>(args.size()), argv.data());
    return Parsed{result, options, testing::internal::GetCapturedStdout()};
  }

  struct Case
  {
    std::vector<std::string> args;
    bool simulation;
    int mode;
  };

  void expectCases(const std::vector<Case>& cases)
  {
    for (const Case& c : cases) {
      std::string shown;
      for (const std::string& a : c.args) {
        shown += a + " ";
      }
      const Parsed p = parse(c.args);
      EXPECT_TRUE(p.result) << shown;
      EXPECT_EQ(p.options.simulation, c.simulation) << shown;
      EXPECT_EQ(p.options.mode, c.mode) << shown;
      EXPECT_EQ(p.out, "") << shown;
    }
  }
}

TEST(ParseOptions, ModesAndTheSimulationFlag)
{
  tolm_test::TempDir dir;
  expectCases({
    {{}, false, 0},
    {{"-r"}, false, 1},
    {{"--recording"}, false, 1},
    {{"-m"}, false, 2},
    {{"--monitoring"}, false, 2},
    {{"-p"}, false, 3},
    {{"--playback"}, false, 3},
    {{"-s"}, true, 0},
    {{"--simulation"}, true, 0},
    {{"-p", "-r"}, false, 3},  // the highest wins, whatever the order
    {{"-r", "-m"}, false, 2},
    {{"-m", "-s", "-r"}, true, 2},
  });
}

TEST(ParseOptions, ArgumentsOutsideTheTableAreIgnored)
{
  tolm_test::TempDir dir;
  expectCases({
    {{"-R"}, false, 0},
    {{"--Simulation"}, false, 0},
    {{"-rm"}, false, 0},
    {{"-sp"}, false, 0},
    {{"--rec"}, false, 0},
    {{"--play"}, false, 0},
    {{"-r1"}, false, 0},
    {{"--recording=1"}, false, 0},
    {{"r"}, false, 0},
    {{""}, false, 0},
    {{"world.lua", "-H"}, false, 0},
  });
}

TEST(ParseOptions, ProgramNameIsNotAnOption)
{
  tolm_test::TempDir dir;
  std::string name = "-p";
  // Calls parseOptions directly, because parse would put "tolm" in front and turn "-p" into a real
  // option, giving mode 3.
  char* argv[] = {&name[0], nullptr};
  Options options;
  EXPECT_TRUE(parseOptions(&options, 1, argv));
  EXPECT_EQ(options.mode, 0);
}

TEST(ParseOptions, HelpAndVersionPrintAndStopTheParse)
{
  tolm_test::TempDir dir;
  const std::string help = "help message: not implemented.\n";
  const std::string version = "version message: not implemented.\n";
  struct StopCase { std::vector<std::string> args; std::string out; bool simulation; int mode; };
  const StopCase cases[] = {
    {{"-h"}, help, false, 0},
    {{"--help"}, help, false, 0},
    {{"-v"}, version, false, 0},
    {{"--version"}, version, false, 0},
    {{"-r", "-h"}, help, false, 1},   // what came before stays in the record
    {{"-h", "-r"}, help, false, 0},   // what comes after is not examined
    {{"-s", "-v", "-h"}, version, true, 0},
  };
  for (const StopCase& c : cases) {
    const Parsed p = parse(c.args);
    EXPECT_FALSE(p.result) << c.args[0];
    EXPECT_EQ(p.out, c.out) << c.args[0];
    EXPECT_EQ(p.options.simulation, c.simulation) << c.args[0];
    EXPECT_EQ(p.options.mode, c.mode) << c.args[0];
  }
}

TEST(ParseOptions, MarkerFileSetsSimulationOnlyWithoutAMode)
{
  tolm_test::TempDir dir;
  // The file stays empty, so its presence alone has to count. The temporary stream closes it
  // before the first parse.
  std::ofstream("simulation_only.txt") << "";
  expectCases({
    {{}, true, 0},
    {{"-m"}, false, 2},
    {{"-r"}, false, 1},
    {{"-s"}, true, 0},
    {{"-p", "-s"}, true, 3},
  });
}

TEST(ParseOptions, OnlyRaisesTheModeAndOnlySetsTheFlag)
{
  tolm_test::TempDir dir;
  Options preset;
  preset.simulation = true;
  preset.mode = 2;
  // "-r" asks for mode 1, below the preset 2, so the larger one stays. No argument here touches
  // simulation, and the preset true must survive.
  const Parsed p = parse({"-r"}, preset);
  EXPECT_TRUE(p.result);
  EXPECT_TRUE(p.options.simulation);
  EXPECT_EQ(p.options.mode, 2);
}
