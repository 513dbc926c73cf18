// The names of the platforms the engine's data can be compiled for, in their fixed order: 0 "win32", 1 "android",
// 2 "macosx", 3 "ios", 4 "ps4", 5 "xb1", 6 "web", 7 "linux", 8 "uwp". Settings sections per platform use these
// names. Constant tables: any thread.
#pragma once

#include "foundation/types.h"

namespace ironfern {

inline constexpr u32 PLATFORM_NAME_COUNT = 9;

// nullptr for an index outside the table.
const char *platform_name(u32 index);
// True when text is exactly one of the names (case-sensitive).
bool is_platform_name(const char *text);

} // namespace ironfern
