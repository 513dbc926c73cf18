// The plug-in manager's operations that scripts reach (PluginManager module), as the engine has them without a
// plug-in loader: no library is ever loaded, so load answers null (a warning under "Plugin" names the path), the
// list of loaded plug-ins stays empty and unload finds nothing. The hot-reload watch list is kept (nothing watches
// it here) so callers see the same list the real manager would hold.
// Main thread only. Null texts are ignored; a directory of more than HOT_RELOAD_DIRECTORY_LENGTH bytes or one past
// the last slot is refused with a warning instead of overrunning the list.
// The plug-in subsystem that replaces this keeps these names.
#pragma once

#include "foundation/types.h"

namespace ironfern {

inline constexpr u32 HOT_RELOAD_DIRECTORY_SLOTS = 128;
// Characters of one watched directory, without its terminator.
inline constexpr u32 HOT_RELOAD_DIRECTORY_LENGTH = 1020;

// The plug-in's name, the path when it has no name entry, or null when it could not be loaded (always, here).
const char *plugin_manager_load(const char *path);
// As plugin_manager_load for the file name in the running executable's directory.
const char *plugin_manager_load_relative(const char *file_name);
// Unloads the plug-in of that name; an unknown name does nothing.
void plugin_manager_unload(const char *name);
u32 plugin_manager_count();
// Null when index is out of range or the plug-in has no name entry.
const char *plugin_manager_name(u32 index);

// Appends directory to the watch list (false, logged, when it does not fit).
bool plugin_manager_add_hot_reload_directory(const char *directory);
// Removes the first entry equal to directory; the last entry moves into its place. Absent: nothing.
void plugin_manager_remove_hot_reload_directory(const char *directory);
u32 plugin_manager_hot_reload_directory_count();
// Null when index is out of range.
const char *plugin_manager_hot_reload_directory(u32 index);

} // namespace ironfern
