#include "simulator/LuaHost.h"

#include <lua.hpp>
#include <string>
#include <thread>
#include "simulator/SimulationScheduler.h"
#include "system/log_printf.h"

namespace tolm
{
  struct LuaHost::pImpl
  {
    std::string error = "Not initialized.";
    lua_State* L;
    std::string searchPath;

    pImpl() : L(luaL_newstate())
    {
      luaL_openlibs(L);
    }

    // Never closed: event functions and Lua-owned boxes may be in use until the very end.
    ~pImpl() {}

    pImpl(const pImpl&) = delete;
    pImpl& operator=(const pImpl&) = delete;

    static pImpl* instance()
    {
      static pImpl record;
      return &record;
    }
  };

  namespace
  {
    // The thread inside its script span (none when the id is the default); guarded by the
    // simulation lock. Trivially destroyed, so it can be read until the very end.
    std::thread::id scriptThread;

    // The text of an error value. Tables, nil and the like have none of their own; they are
    // named by type as the stand-alone interpreter does.
    std::string valueText(lua_State* L, int index)
    {
      if (index < 0 && -index > lua_gettop(L)) {
        return "(no error object)";
      }
      index = lua_absindex(L, index);
      const int type = lua_type(L, index);
      if (type == LUA_TSTRING || type == LUA_TNUMBER) {
        size_t length = 0;
        // Copied first: lua_tolstring turns a number into a string in place.
        lua_pushvalue(L, index);
        const char* text = lua_tolstring(L, -1, &length);
        std::string result(text ? text : "", text ? length : 0);
        lua_pop(L, 1);
        return result;
      }
      return std::string("(error object is a ") + lua_typename(L, type) + " value)";
    }

    int reportFailure(lua_State* L)
    {
      LuaHost::printError(L);
      lua_pop(L, 1);
      return 1;
    }
  }

  LuaHost::LuaHost() : pimpl(pImpl::instance())
  {
  }

  LuaHost::~LuaHost()
  {
  }

  lua_State* LuaHost::state()
  {
    return pImpl::instance()->L;
  }

  lua_State* LuaHost::newThread(lua_State* L)
  {
    return L ? lua_newthread(L) : nullptr;
  }

  void LuaHost::setGlobal(lua_State* L, const char* name, int value)
  {
    if (!L || !name) {
      return;
    }
    lua_pushinteger(L, value);
    lua_setglobal(L, name);
  }

  int LuaHost::doString(lua_State* L, const char* text)
  {
    if (!L) {
      return 1;
    }
    if (!text) {
      lua_pushliteral(L, "no chunk to run");
      return reportFailure(L);
    }
    if (luaL_loadstring(L, text) != LUA_OK || lua_pcall(L, 0, LUA_MULTRET, 0) != LUA_OK) {
      return reportFailure(L);
    }
    return 0;
  }

  int LuaHost::doFile(lua_State* L, const char* path)
  {
    if (!L) {
      return 1;
    }
    // A null path would make Lua read standard input.
    if (!path) {
      lua_pushliteral(L, "no script file given");
      return reportFailure(L);
    }
    if (luaL_loadfile(L, path) != LUA_OK || lua_pcall(L, 0, LUA_MULTRET, 0) != LUA_OK) {
      return reportFailure(L);
    }
    return 0;
  }

  void LuaHost::printError(lua_State* L)
  {
    if (!L) {
      return;
    }
    logPrintf("error: %s\n", valueText(L, -1).c_str());
  }

  void LuaHost::addSearchPath(lua_State* L, const char* pattern)
  {
    if (!L || !pattern) {
      return;
    }
    pImpl* record = pImpl::instance();
    record->searchPath += pattern;
    record->searchPath += ';';

    lua_getglobal(L, "package");
    if (lua_istable(L, -1)) {
      lua_pushlstring(L, record->searchPath.data(), record->searchPath.size());
      lua_setfield(L, -2, "path");
    }
    lua_pop(L, 1);
  }

  void LuaHost::beginScript()
  {
    SimulationLockGuard guard;
    scriptThread = std::this_thread::get_id();
  }

  void LuaHost::endScript()
  {
    SimulationLockGuard guard;
    scriptThread = std::thread::id();
  }

  bool LuaHost::scriptRunsElsewhere()
  {
    return scriptThread != std::thread::id() && scriptThread != std::this_thread::get_id();
  }

  int errorHandler(lua_State* L)
  {
    lua_Debug info;
    const bool known = lua_getstack(L, 1, &info) != 0 && lua_getinfo(L, "Sln", &info) != 0;
    const std::string text = valueText(L, -1);
    lua_pop(L, 1);

    std::string message;
    if (known) {
      message = info.short_src;
      message += ':';
      message += std::to_string(info.currentline);
      if (info.name) {
        message += '(';
        message += info.namewhat ? info.namewhat : "";
        message += ' ';
        message += info.name;
        message += ')';
      }
      message += ' ';
    }
    // Without a calling level (a value that could not be called at all) only the text is left.
    message += text;

    lua_pushlstring(L, message.data(), message.size());
    logPrintf("%s\n", message.c_str());
    return 1;
  }
}
