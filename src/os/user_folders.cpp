/*
 * Finds a per-user folder by trying absolute paths in order: the XDG variable, then HOME, then the
 * user database entry, the last two with a fixed suffix appended. The first usable source decides,
 * and its result is final even when the path does not fit the buffer.
 */
#include "os/user_folders.h"

#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <unistd.h>

namespace ironfern {

namespace user_folders_detail {

// Copies a then b into buffer without trailing slashes (a lone "/" stays); 0 when it does not fit.
std::uint32_t join_into(char *buffer, std::uint32_t capacity, const char *a, const char *b)
{
    std::size_t la = std::strlen(a);
    std::size_t lb = std::strlen(b);
    // "/home/u/" + "/.config" must not give a doubled separator, nor "/" + "/.config".
    while (lb > 0 && la > 0 && a[la - 1] == '/')
        --la;
    // The extra byte is the terminator: "/home/u" and "/.config" make 15 characters and need a
    // capacity of 16. Refusal leaves the buffer untouched.
    if (la + lb + 1 > capacity)
        return 0;
    std::memcpy(buffer, a, la);
    std::memcpy(buffer + la, b, lb);
    std::size_t length = la + lb;
    while (length > 1 && buffer[length - 1] == '/')
        --length;
    buffer[length] = 0;
    return std::uint32_t(length);
}

bool usable(const char *value)
{
    return value && value[0] == '/';
}

} // namespace user_folders_detail

std::uint32_t system_special_folder(SpecialFolder folder, char *buffer, std::uint32_t capacity)
{
    using namespace user_folders_detail;
    const char *variable = folder == SpecialFolder::APPDATA ? "XDG_DATA_HOME" : "XDG_CONFIG_HOME";
    const char *fallback = folder == SpecialFolder::APPDATA ? "/.local/share" : "/.config";
    const char *value = std::getenv(variable);
    if (usable(value))
        return join_into(buffer, capacity, value, "");
    const char *home = std::getenv("HOME");
    if (usable(home))
        return join_into(buffer, capacity, home, fallback);
    passwd entry;
    passwd *found = nullptr;
    char records[4096];
    // getpwuid_r can succeed without finding an entry, hence the check of found; pw_dir points
    // into records, which must outlive the copy below.
    if (getpwuid_r(getuid(), &entry, records, sizeof(records), &found) != 0 || !found || !usable(entry.pw_dir))
        return 0;
    return join_into(buffer, capacity, entry.pw_dir, fallback);
}

} // namespace ironfern
