/*
 * Fetches a per-user folder into a stack buffer and copies it to the caller's string only on
 * success; the two named lookups just choose which folder to ask for.
 */
#include "resource/user_folders.h"

namespace ironfern {

bool special_folder_path(DynamicString &out, SpecialFolder folder)
{
    // PATH_MAX: the longest path the system itself accepts.
    char buffer[4096];
    if (system_special_folder(folder, buffer, sizeof(buffer)) == 0)
        return false;
    out.assign(buffer);
    return true;
}

bool appdata_directory(DynamicString &out)
{
    return special_folder_path(out, SpecialFolder::APPDATA);
}

bool local_appdata_directory(DynamicString &out)
{
    return special_folder_path(out, SpecialFolder::LOCAL_APPDATA);
}

} // namespace ironfern
