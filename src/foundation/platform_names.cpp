#include "foundation/platform_names.h"

#include <cstring>

namespace ironfern {

namespace platform_names_detail {
// An index names its platform wherever it is stored: never reorder.
const char *const names[PLATFORM_NAME_COUNT] = {"win32", "android", "macosx", "ios", "ps4",
                                                "xb1",   "web",     "linux",  "uwp"};
} // namespace platform_names_detail

const char *platform_name(u32 index)
{
    return index < PLATFORM_NAME_COUNT ? platform_names_detail::names[index] : nullptr;
}

bool is_platform_name(const char *text)
{
    for (const char *name : platform_names_detail::names)
        if (std::strcmp(text, name) == 0)
            return true;
    return false;
}

} // namespace ironfern
