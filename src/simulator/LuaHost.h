#ifndef TOLM_LUA_HOST_H
#define TOLM_LUA_HOST_H

// Handle onto the one Lua state of the process (all standard libraries open) that runs the
// settings script and, afterwards, the event functions it stored. Every error is reported
// through logPrintf as "error: <message>\n"; nothing here throws. The state has no lock of its
// own: only one thread runs Lua at a time (the program thread during the script, then the
// scheduler worker under the simulation lock). The script's thread marks its span, so that
// other threads (the window's close) can tell when they must keep out of the state.

struct lua_State;

namespace tolm
{
  class LuaHost
  {
  public:
    // Makes the shared record on first use; the state is never closed.
    LuaHost();
    ~LuaHost();
    LuaHost(const LuaHost&) = delete;
    LuaHost& operator=(const LuaHost&) = delete;

    static lua_State* state();
    // A new coroutine state sharing the globals of L; it stays on L's stack, which keeps it alive.
    static lua_State* newThread(lua_State* L);
    static void setGlobal(lua_State* L, const char* name, int value);
    // 0 on success; 1 after reporting a load or run error (the error value is popped).
    static int doString(lua_State* L, const char* text);
    static int doFile(lua_State* L, const char* path);
    // Logs "error: <text of the value on top>\n"; the value stays on the stack.
    static void printError(lua_State* L);
    // Appends pattern and ";" to the accumulated path and makes that the whole package.path.
    static void addSearchPath(lua_State* L, const char* pattern);

    // The calling thread runs the settings script from beginScript to endScript: from before
    // its first use of the state until it is done with it. Both take the simulation lock.
    static void beginScript();
    static void endScript();
    // Whether a thread other than the caller is inside its script span. Ask with the
    // simulation lock held; the answer stands until the lock is released.
    static bool scriptRunsElsewhere();

  private:
    struct pImpl;
    pImpl* pimpl;  // the shared record
  };

  // Message handler for Lua functions that the simulator calls (events, luabind calls): turns the
  // error on top into "<source>:<line>[(<kind> <name>)] <text>", logs it and returns it.
  int errorHandler(lua_State* L);
}

#endif
