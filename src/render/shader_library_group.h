// The "shader_library_group" resource: the names (IdString64) of the shader libraries a render configuration loads
// together, in load order, behind a format version that is read and not compared. The list's count is checked
// against the bytes left before it sizes anything; a group that does not read whole is logged under
// "ShaderLibraryLoader" with its name and loads as nothing, as does one without data.
// Threads: load on the loader thread; the names are read by any thread while the resource stays loaded.
#pragma once

#include "foundation/array.h"

namespace ironfern {

class StreamReader;

inline constexpr u64 SHADER_LIBRARY_GROUP_RESOURCE_TYPE = 0x9e5c3cc74575aeb5ull; // IdString64 of
                                                                                 // "shader_library_group"

struct ShaderLibraryGroup {
    explicit ShaderLibraryGroup(Allocator &allocator) : libraries(allocator) {}

    u32 version = 0;
    Array<u64> libraries;
};

// The resource type's callbacks (no user data): load answers the group or null; unload ignores null.
void *shader_library_group_load(void *user_data, u64 name, StreamReader &reader, Allocator &allocator,
                                void *render_context);
void shader_library_group_unload(void *user_data, void *resource, Allocator &allocator, void *render_context);

} // namespace ironfern
