// Expands the run-time placeholders of a settings path in place: "%STEAMUSER%" (the online service's user data
// folder, else the application-data folder), "%APPDATA%", "%DATE%", "%TIME%", "%UTCDATE%", "%UTCTIME%",
// "%HOSTNAME%", "%RANDOM%" (eight letters a-z from the global random state) and "%SESSION%" (one "%08x" value per
// process). Matching is case-sensitive; other %-words stay. One left-to-right pass: text that a replacement brings
// in is never expanded again. Every call reads every source and steps the global random state 8 times (9 on the
// first call of the process). Any thread may call it; nothing is reported, an unknown value becomes "".
//   DynamicString dir(allocator, "%APPDATA%/game/saves");  expand_path_placeholders(dir);
#pragma once

#include "foundation/dynamic_string.h"

namespace ironfern {

void expand_path_placeholders(DynamicString &path);

// The online service's answer for the user's data folder: writes a terminated path into buffer and answers true,
// or answers false when there is no signed-in user. The service installs it while it runs; with none installed
// (the service is not running) "%STEAMUSER%" falls back to the application-data folder. Null removes it.
using SteamUserFolderSource = bool (*)(char *out_buffer, u32 capacity);
void set_steam_user_folder_source(SteamUserFolderSource source);

// The size of the buffer the folder is asked into.
inline constexpr u32 STEAM_USER_FOLDER_CAPACITY = 1024;

} // namespace ironfern
