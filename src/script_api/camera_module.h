// The "Camera" script module: the cameras units carry. It reads and moves the camera's node in its unit's scene
// graph, sets the projection (ranges, field of view, explicit frustum, orthographic view, half angles, stereo eyes,
// post-projection transform), projects between screen and world, and keeps script data on the camera. A camera is
// the light userdata the unit hands out; it is taken only while it carries the camera tag, and must not be used once
// its unit is gone. Eye indices are 1-based (1 or 2, default 1) whatever the script index offset. Main thread only.
// Failure: no function raises a Lua error; a value that is no camera, an eye other than 1 or 2, or an argument of
// the wrong kind gives nothing, with a warning (category "Lua") naming the function.
#pragma once

struct lua_State;

namespace ironfern {

class ApplicationHost;
class Camera;

void register_camera_module(lua_State *state, ApplicationHost &application);
// The camera at the stack index when the value carries the camera tag; null for any other value, without a warning.
Camera *camera_at(lua_State *state, int index);

} // namespace ironfern
