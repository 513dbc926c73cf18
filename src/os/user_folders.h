// The folders where a game keeps per-user data, located the way the freedesktop base-directory convention says:
// application data in $XDG_DATA_HOME or ~/.local/share, local settings in $XDG_CONFIG_HOME or ~/.config.
// A variable that is unset, empty or not an absolute path is ignored; the home folder is $HOME, or the user
// database's entry when $HOME is not set. Nothing is created. Any thread may call these; the environment is read
// on every call (setenv from another thread at the same time is the caller's race).
#pragma once

#include <cstdint>

namespace ironfern {

enum class SpecialFolder {
    APPDATA,       // roaming application data
    LOCAL_APPDATA, // machine-local settings
};

// Writes the folder's path, without a trailing '/', and its terminator into buffer and answers its length; 0 when
// no home folder can be found or the path does not fit into capacity bytes.
std::uint32_t system_special_folder(SpecialFolder folder, char *buffer, std::uint32_t capacity);

} // namespace ironfern
