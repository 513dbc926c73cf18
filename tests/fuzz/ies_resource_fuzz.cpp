// The "ies" resource (game data and mods): a light profile loaded through the type's load callback and brought in
// and out of the render globals' atlas registry, as the resource manager does. What it marks as fitting has its
// whole texel row inside the bytes (read here to the last texel), its cone is read, and it unloads without leaving
// memory behind.
#include "checked_allocator.h"
#include "foundation/id_string.h"
#include "fuzz_target.h"
#include "render/ies_resource.h"
#include "render/render_globals.h"
#include "resource/memory_input_stream.h"
#include "resource/stream_reader.h"

#include <cstring>

IRONFERN_FUZZ_TARGET(ies_resource)
{
    using namespace ironfern;
    constexpr const char *NAME = "ies_resource";
    fuzz::CheckedAllocator allocator(NAME);
    render_globals_init();
    IesResource *loaded = nullptr;
    {
        SharedRef<InputStream> memory =
            SharedRef<InputStream>::adopt(allocator.make_new<MemoryInputStream>(data, size), allocator);
        StreamReader reader(allocator, memory);
        loaded = static_cast<IesResource *>(ies_resource_load(nullptr, IdString64("fuzz").id, reader, allocator,
                                                              nullptr));
    }
    FUZZ_CHECK(NAME, loaded && loaded->size == size);
    if (loaded->row_fits) {
        u32 offset, count;
        std::memcpy(&offset, loaded->profile + 8, 4);
        std::memcpy(&count, loaded->profile + 12, 4);
        FUZZ_CHECK(NAME, count > 0 && u64(offset) + u64(count) * 2 <= size);
        u32 sum = 0;
        for (u32 i = 0; i < count * 2; ++i)
            sum += loaded->profile[offset + i];
        const IesProfileRef ref{IES_PROFILE_TAG, 0, loaded->profile};
        const IesCone cone = ies_profile_cone(&ref);
        FUZZ_CHECK(NAME, sum != 0xffffffffu && (cone.narrow || !(cone.angle != cone.angle)));
    }
    ies_resource_bring_in(nullptr, loaded);
    ies_resource_bring_out(nullptr, loaded);
    ies_resource_unload(nullptr, loaded, allocator, nullptr);
    render_globals_shutdown();
}
