// The "material" resource (game data and mods). The input is the resource's bytes, loaded through the type's load
// callback as the loader thread does: what it accepts has a header whose regions lie inside the input, its block
// holds the pointer slots behind the last region (the address sanitizer sees any read past it), and its users find
// no material in it until material data is read, so every slot falls back.
#include "checked_allocator.h"
#include "foundation/id_string.h"
#include "fuzz_target.h"
#include "render/material_resource.h"
#include "resource/memory_input_stream.h"
#include "resource/stream_reader.h"

#include <cstring>

IRONFERN_FUZZ_TARGET(material_resource)
{
    using namespace ironfern;
    constexpr const char *NAME = "material_resource";
    fuzz::CheckedAllocator allocator(NAME);
    void *loaded = nullptr;
    {
        SharedRef<InputStream> memory =
            SharedRef<InputStream>::adopt(allocator.make_new<MemoryInputStream>(data, size), allocator);
        StreamReader reader(allocator, memory);
        loaded = material_resource_load(nullptr, IdString64("fuzz").id, reader, allocator, nullptr);
    }
    u32 header[6] = {};
    if (size >= sizeof(header))
        std::memcpy(header, data, sizeof(header));
    FUZZ_CHECK(NAME, (loaded != nullptr) == (size >= sizeof(header) && !check_material_resource_header(header, size)));
    if (!loaded)
        return;
    const MaterialResource &resource = *static_cast<const MaterialResource *>(loaded);
    FUZZ_CHECK(NAME, std::memcmp(resource.header, header, sizeof(header)) == 0);
    FUZZ_CHECK(NAME, resource.material() == nullptr && !resource.set() && !resource.single());
    FUZZ_CHECK(NAME, resource.material_name_for_slot(0x1234) == 0x1234);
    FUZZ_CHECK(NAME, resource.create_material(allocator) == nullptr);
    material_resource_unload(nullptr, loaded, allocator, nullptr);
}
