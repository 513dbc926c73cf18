// The "material" resource (game data and mods). The input is the resource's bytes, loaded through the type's load
// callback as the loader thread does: what it accepts has a header whose regions lie inside the input and end with
// it, material data and any shader blob that read whole, and a stored object that resolves, clones and unloads
// without leaving memory behind (the checked allocator and the address sanitizer see any slip).
#include "checked_allocator.h"
#include "foundation/id_string.h"
#include "fuzz_target.h"
#include "render/material.h"
#include "render/material_manager.h"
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
    if (!loaded)
        return;
    FUZZ_CHECK(NAME, !check_material_resource_header(header, size));
    const MaterialResource &resource = *static_cast<const MaterialResource *>(loaded);
    FUZZ_CHECK(NAME, std::memcmp(resource.header, header, sizeof(header)) == 0);
    FUZZ_CHECK(NAME, resource.material() != nullptr);
    if (const MaterialManager *set = resource.set()) {
        const_cast<MaterialManager *>(set)->resolve(nullptr);
        for (const MaterialRecord &record : set->records)
            FUZZ_CHECK(NAME, set->find(record.name) == record.material);
        if (set->records.size()) {
            Material *copy = Material::make_clone(allocator, *set->records[0].material, 1);
            Material::destroy(allocator, copy);
        }
    } else {
        Material *copy = resource.create_material(allocator);
        FUZZ_CHECK(NAME, copy && copy->name == IdString64("fuzz").id);
        Material::destroy(allocator, copy);
    }
    material_resource_unload(nullptr, loaded, allocator, nullptr);
}
