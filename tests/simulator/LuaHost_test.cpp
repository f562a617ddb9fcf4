#include <gtest/gtest.h>

#include <fstream>
#include <lua.hpp>
#include <string>
#include "TempDir.h"
#include "simulator/LuaHost.h"

// The Lua state is process-wide; every TEST runs in a process of its own under ctest. The cases
// use distinct global names, so all but the diagnostic-log one (the log file is opened by a
// process's first message) also pass when run together in one process.

using tolm::LuaHost;

namespace
{
  std::string globalString(lua_State* L, const char* name)
  {
    lua_getglobal(L, name);
    const char* text = lua_tostring(L, -1);
    std::string result = text ? text : "(not a string)";
    lua_pop(L, 1);
    return result;
  }

  lua_Integer globalInteger(lua_State* L, const char* name)
  {
    lua_getglobal(L, name);
    const lua_Integer value = lua_tointeger(L, -1);
    lua_pop(L, 1);
    return value;
  }

  // Runs text as a protected call with errorHandler as its message handler, as the simulator
  // calls an event's function; returns what was logged.
  std::string runWithHandler(lua_State* L, const char* setup, const char* call)
  {
    EXPECT_EQ(LuaHost::doString(L, setup), 0);
    const int top = lua_gettop(L);
    lua_pushcfunction(L, tolm::errorHandler);
    EXPECT_EQ(luaL_loadstring(L, call), LUA_OK);
    testing::internal::CaptureStderr();
    EXPECT_NE(lua_pcall(L, 0, 0, top + 1), LUA_OK);
    const std::string logged = testing::internal::GetCapturedStderr();
    lua_settop(L, top);
    return logged;
  }
}

TEST(LuaHost, OneSharedStateWithTheStandardLibraries)
{
  LuaHost host;
  lua_State* L = LuaHost::state();
  ASSERT_NE(L, nullptr);
  EXPECT_EQ(LuaHost::state(), L);

  ASSERT_EQ(LuaHost::doString(L,
                              "libs = ''\n"
                              "for _, name in ipairs({'package', 'table', 'io', 'os', 'string',\n"
                              "                       'math', 'debug', 'coroutine'}) do\n"
                              "  libs = libs .. name .. '=' .. type(_G[name]) .. ' '\n"
                              "end\n"),
            0);
  EXPECT_EQ(globalString(L, "libs"),
            "package=table table=table io=table os=table string=table math=table "
            "debug=table coroutine=table ");
}

TEST(LuaHost, AThreadSharesTheGlobalsAndStaysOnTheStack)
{
  lua_State* L = LuaHost::state();
  const int top = lua_gettop(L);
  lua_State* thread = LuaHost::newThread(L);
  ASSERT_NE(thread, nullptr);
  EXPECT_NE(thread, L);
  EXPECT_EQ(lua_gettop(L), top + 1);
  EXPECT_EQ(lua_type(L, -1), LUA_TTHREAD);

  LuaHost::setGlobal(thread, "fromThread", 42);
  EXPECT_EQ(globalInteger(L, "fromThread"), 42);
  ASSERT_EQ(LuaHost::doString(thread, "fromThreadTwice = fromThread * 2"), 0);
  EXPECT_EQ(globalInteger(L, "fromThreadTwice"), 84);
}

TEST(LuaHost, DoStringReportsLoadAndRunErrorsAndGoesOn)
{
  lua_State* L = LuaHost::newThread(LuaHost::state());
  struct Case
  {
    const char* chunk;
    int result;
    const char* logged;
  };
  const Case cases[] = {
    {"okValue = 1", 0, ""},
    {"okValue = ", 1, "error: [string \"okValue = \"]:1: unexpected symbol near <eof>\n"},
    {"error('boom')", 1, "error: [string \"error('boom')\"]:1: boom\n"},
    {"local t = nil; t.x = 1", 1,
     "error: [string \"local t = nil; t.x = 1\"]:1: attempt to index local 't' (a nil value)\n"},
    {"error(12, 0)", 1, "error: 12\n"},
    // No text of its own: named by its type.
    {"error({})", 1, "error: (error object is a table value)\n"},
    {"error()", 1, "error: (error object is a nil value)\n"},
    {nullptr, 1, "error: no chunk to run\n"},
  };
  for (const Case& c : cases) {
    const int top = lua_gettop(L);
    testing::internal::CaptureStderr();
    EXPECT_EQ(LuaHost::doString(L, c.chunk), c.result) << (c.chunk ? c.chunk : "(null)");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.logged) << (c.chunk ? c.chunk : "(null)");
    // The error value does not pile up on the stack.
    EXPECT_EQ(lua_gettop(L), top);
  }
  // The state is still usable after every failure.
  ASSERT_EQ(LuaHost::doString(L, "afterErrors = 'fine'"), 0);
  EXPECT_EQ(globalString(L, "afterErrors"), "fine");
}

TEST(LuaHost, DoFileStopsAtTheFailingLineAndKeepsWhatRanBefore)
{
  tolm_test::TempDir dir;
  std::ofstream(dir.file("script.lua")) << "before = 1\n"
                                           "local n = nil\n"
                                           "n()\n"
                                           "after = 1\n";
  lua_State* L = LuaHost::newThread(LuaHost::state());

  testing::internal::CaptureStderr();
  EXPECT_EQ(LuaHost::doFile(L, dir.file("script.lua").c_str()), 1);
  const std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_EQ(logged.rfind("error: ", 0), 0u) << logged;
  EXPECT_NE(logged.find("script.lua:3: attempt to call local 'n' (a nil value)\n"),
            std::string::npos)
      << logged;
  EXPECT_EQ(globalInteger(L, "before"), 1);
  EXPECT_EQ(globalInteger(L, "after"), 0);  // nil

  std::ofstream(dir.file("good.lua")) << "good = 'yes'\n";
  EXPECT_EQ(LuaHost::doFile(L, dir.file("good.lua").c_str()), 0);
  EXPECT_EQ(globalString(L, "good"), "yes");
}

TEST(LuaHost, DoFileReportsAMissingOrUnreadableScript)
{
  tolm_test::TempDir dir;
  lua_State* L = LuaHost::state();

  testing::internal::CaptureStderr();
  EXPECT_EQ(LuaHost::doFile(L, "no_such_script.lua"), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "error: cannot open no_such_script.lua: No such file or directory\n");

  // Never standard input.
  testing::internal::CaptureStderr();
  EXPECT_EQ(LuaHost::doFile(L, nullptr), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "error: no script file given\n");

  std::ofstream(dir.file("broken.lua")) << "x = = 1\n";
  testing::internal::CaptureStderr();
  EXPECT_EQ(LuaHost::doFile(L, dir.file("broken.lua").c_str()), 1);
  const std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_NE(logged.find("broken.lua:1: unexpected symbol near '='\n"), std::string::npos) << logged;
}

TEST(LuaHost, MessagesAlsoGoToTheDiagnosticLog)
{
  tolm_test::TempDir dir;
  lua_State* L = LuaHost::state();
  testing::internal::CaptureStderr();
  EXPECT_EQ(LuaHost::doString(L, "error('into the log', 0)"), 1);
  testing::internal::GetCapturedStderr();

  std::ifstream in(dir.file("error_log.txt"));
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "error: into the log");
}

TEST(LuaHost, PrintErrorLeavesTheValueOnTheStack)
{
  lua_State* L = LuaHost::state();
  lua_pushinteger(L, 7);
  const int top = lua_gettop(L);
  testing::internal::CaptureStderr();
  LuaHost::printError(L);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "error: 7\n");
  EXPECT_EQ(lua_gettop(L), top);
  // The number stays a number (its text was taken from a copy).
  EXPECT_EQ(lua_type(L, -1), LUA_TNUMBER);
  lua_pop(L, 1);

  // Nothing at all on the stack.
  lua_State* empty = LuaHost::newThread(L);
  testing::internal::CaptureStderr();
  LuaHost::printError(empty);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "error: (no error object)\n");
  EXPECT_EQ(lua_gettop(empty), 0);
  lua_pop(L, 1);
}

TEST(LuaHost, SearchPathsAccumulateAndAreNeverRunAsCode)
{
  tolm_test::TempDir dir;
  lua_State* L = LuaHost::state();

  LuaHost::addSearchPath(L, "first/?.lua");
  lua_getglobal(L, "package");
  lua_getfield(L, -1, "path");
  EXPECT_STREQ(lua_tostring(L, -1), "first/?.lua;");
  lua_pop(L, 2);

  // Quotes and brackets are just characters of the path.
  LuaHost::addSearchPath(L, "x']] os.exit(3) --[[");
  LuaHost::addSearchPath(L, (dir.path() + "/?.lua").c_str());
  lua_getglobal(L, "package");
  lua_getfield(L, -1, "path");
  EXPECT_EQ(std::string(lua_tostring(L, -1)),
            "first/?.lua;x']] os.exit(3) --[[;" + dir.path() + "/?.lua;");
  lua_pop(L, 2);

  // require looks along the new path.
  std::ofstream(dir.file("helper_module.lua")) << "return { answer = 41 + 1 }\n";
  ASSERT_EQ(LuaHost::doString(L, "helperAnswer = require('helper_module').answer"), 0);
  EXPECT_EQ(globalInteger(L, "helperAnswer"), 42);
}

TEST(LuaHost, ErrorHandlerNamesTheFailingPlace)
{
  lua_State* L = LuaHost::state();

  // A named global function failing on its third line.
  const std::string named = runWithHandler(L,
                                           "function update()\n"
                                           "  local a = 1\n"
                                           "  return a + nil\n"
                                           "end\n",
                                           "update()");
  EXPECT_EQ(named,
            "[string \"function update()...\"]:3(global update) [string \"function "
            "update()...\"]:3: attempt to perform arithmetic on a nil value\n");

  // Called without a name, as an event's function is: no parenthesised part.
  ASSERT_EQ(LuaHost::doString(L, "anonymous = function()\n  return {} .. 'x'\nend"), 0);
  const int top = lua_gettop(L);
  lua_pushcfunction(L, tolm::errorHandler);
  lua_getglobal(L, "anonymous");
  testing::internal::CaptureStderr();
  EXPECT_NE(lua_pcall(L, 0, 0, top + 1), LUA_OK);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[string \"anonymous = function()...\"]:2 [string \"anonymous = "
            "function()...\"]:2: attempt to concatenate a table value\n");
  // The built message is the error value the caller sees.
  EXPECT_STREQ(lua_tostring(L, -1),
               "[string \"anonymous = function()...\"]:2 [string \"anonymous = "
               "function()...\"]:2: attempt to concatenate a table value");
  lua_settop(L, top);

  // A value that cannot be called has no calling level: only the text.
  lua_pushcfunction(L, tolm::errorHandler);
  lua_pushinteger(L, 5);
  testing::internal::CaptureStderr();
  EXPECT_NE(lua_pcall(L, 0, 0, top + 1), LUA_OK);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "attempt to call a number value\n");
  lua_settop(L, top);
}
