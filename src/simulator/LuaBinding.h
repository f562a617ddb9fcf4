#ifndef TOLM_LUA_BINDING_H
#define TOLM_LUA_BINDING_H

// The settings script's API: the binding start-up and four groups of globals, registered in
// this order before the script runs. Lengths in millimetres (camera positions in metres),
// masses in kilograms, angles as Angle values made by rad() and deg().

struct lua_State;

namespace tolm
{
  // Opens luabind on L (the shared state when L is null) on the first call or when forced, and
  // installs errorHandler as luabind's error callback. Returns the state used.
  lua_State* initBinding(lua_State* L = nullptr, bool force = false);

  // delay, ticks and CycleTimer.
  void bindTiming(lua_State* L);
  // rad, deg, Angle, Position, fRect, Rect, Point3d, fPoint and Point.
  void bindGeometry(lua_State* L);
  // Device, OdeModel, TuvakDrive_device, UrgDevice_device, DeviceManager and CameraViewManager.
  void bindDevices(lua_State* L);
  // Cylinder and Box; after bindDevices, whose OdeModel is their base.
  void bindModels(lua_State* L);
}

#endif
