// The "DLC" script module: starts a scan for installed downloadable content on the process's DLC scanner
// (resource/dlc_scanner.h) and reads what it found as {name, package} records. A script starts a scan, polls
// scan_done each frame and reads scan_result once it is true; before or during a scan scan_result gives the list as
// it stands. Without a scanner a scan finds nothing and is done at once.
// Registered once per Lua state by the master registrar. Main thread only; the scan itself runs on the scanner's
// "dlclist" thread. No function raises a Lua error of its own.
#pragma once

struct lua_State;

namespace ironfern {

void register_dlc_module(lua_State *state);

} // namespace ironfern
