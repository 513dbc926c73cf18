// The "shader_library_group" resource (game data and mods): the bytes loaded through the type's load callback. A group
// it accepts holds exactly the names its count says, all inside the input; an input without bytes is no group.
#include "checked_allocator.h"
#include "foundation/id_string.h"
#include "fuzz_target.h"
#include "render/shader_library_group.h"
#include "resource/memory_input_stream.h"
#include "resource/stream_reader.h"

#include <cstring>

IRONFERN_FUZZ_TARGET(shader_library_group)
{
    using namespace ironfern;
    constexpr const char *NAME = "shader_library_group";
    fuzz::CheckedAllocator allocator(NAME);
    void *loaded = nullptr;
    {
        SharedRef<InputStream> memory =
            SharedRef<InputStream>::adopt(allocator.make_new<MemoryInputStream>(data, size), allocator);
        StreamReader reader(allocator, memory);
        loaded = shader_library_group_load(nullptr, IdString64("fuzz").id, reader, allocator, nullptr);
    }
    u32 count = 0;
    if (size >= 8)
        std::memcpy(&count, data + 4, 4);
    const bool whole = size >= 8 && 8 + u64(count) * 8 <= size;
    FUZZ_CHECK(NAME, (loaded != nullptr) == whole);
    if (!loaded)
        return;
    const auto &group = *static_cast<const ShaderLibraryGroup *>(loaded);
    FUZZ_CHECK(NAME, group.libraries.size() == count);
    FUZZ_CHECK(NAME, count == 0 || std::memcmp(group.libraries.data(), data + 8, u64(count) * 8) == 0);
    shader_library_group_unload(nullptr, loaded, allocator, nullptr);
}
