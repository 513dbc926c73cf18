// Names of bundle files: a package's bundle is its resolved id in 16 lower-case hexadecimal digits, patch i is
// that name with ".patch_i", and every stream companion is the bundle or patch name followed by ".stream".
// Names are built in caller-owned buffers of BUNDLE_NAME_CAPACITY bytes (the longest name fits with its NUL).
// Plain functions, any thread.
//   char name[BUNDLE_NAME_CAPACITY];  bundle_patch_name(package_id, 10, name);  // "...patch_10"
#pragma once

#include "foundation/types.h"

namespace ironfern {

// 16 digits, ".patch_", at most 10 digits of the number, ".stream", the NUL.
inline constexpr u32 BUNDLE_NAME_CAPACITY = 48;

void bundle_name(u64 package_id, char (&out_name)[BUNDLE_NAME_CAPACITY]);
void bundle_patch_name(u64 package_id, u32 patch, char (&out_name)[BUNDLE_NAME_CAPACITY]);
// The stream companion of a bundle or patch name: the name followed by ".stream".
void bundle_stream_name(const char *bundle_or_patch_name, char (&out_name)[BUNDLE_NAME_CAPACITY]);

} // namespace ironfern
