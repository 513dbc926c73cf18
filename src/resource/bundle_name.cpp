#include "resource/bundle_name.h"

#include <cstdio>

namespace ironfern {

void bundle_name(u64 package_id, char (&out_name)[BUNDLE_NAME_CAPACITY])
{
    std::snprintf(out_name, BUNDLE_NAME_CAPACITY, "%016llx", (unsigned long long)package_id);
}

void bundle_patch_name(u64 package_id, u32 patch, char (&out_name)[BUNDLE_NAME_CAPACITY])
{
    // Patch numbers are counted as signed ints where they are written; larger ones never occur.
    std::snprintf(out_name, BUNDLE_NAME_CAPACITY, "%016llx.patch_%i", (unsigned long long)package_id, i32(patch));
}

void bundle_stream_name(const char *bundle_or_patch_name, char (&out_name)[BUNDLE_NAME_CAPACITY])
{
    std::snprintf(out_name, BUNDLE_NAME_CAPACITY, "%s.stream", bundle_or_patch_name);
}

} // namespace ironfern
