/*
 * Builds the sorted records of a material set from bytes, turns each record into a Material and
 * answers lookups by name. Creation parses and checks the whole list or gives nothing. Resolving
 * then makes the Materials, which point into the records, so the record array must not be resized
 * from then on. Lookups rest on the strictly ascending order that creation enforces.
 */
#include "render/material_manager.h"

#include "foundation/log.h"
#include "render/material.h"
#include "render/record_reading.h"
#include "render/texture_resource.h"
#include "resource/memory_input_stream.h"
#include "resource/stream_reader.h"

namespace ironfern {

MaterialManager::MaterialManager(Allocator &parent) : allocator("MaterialManager", parent, 1), records(allocator) {}

MaterialManager::~MaterialManager()
{
    // Materials go first because each one's data pointer leads into its record.
    for (MaterialRecord &record : records)
        Material::destroy(allocator, record.material);
    records.set_capacity(0);
}

MaterialManager *MaterialManager::create(Allocator &parent, const void *region, u32 size, const char *&out_error)
{
    MaterialManager *manager = parent.make_new<MaterialManager>(parent);
    bool ok = false;
    {
        SharedRef<InputStream> stream =
            SharedRef<InputStream>::adopt(parent.make_new<MemoryInputStream>(region, size), parent);
        StreamReader reader(parent, stream);
        // With the 32-byte minimum below, 100 remaining bytes can hold at most 3 materials.
        const u32 count = reader.read_u32();
        // A listed material takes at least its name, its shader names and its four counts.
        ok = record_count_fits(reader, count, 4 + 4 + 8 + 4 * 4, "materials", out_error);
        if (ok) {
            manager->records.resize(count);
            for (u32 i = 0; ok && i < count; ++i) {
                MaterialRecord &record = manager->records[i];
                record.name = reader.read_u32();
                ok = read_material_data(reader, record.data, out_error);
                // Equal names fail as well as descending ones: 5, 9, 9 is refused at material 2.
                if (ok && i > 0 && manager->records[i - 1].name >= record.name) {
                    out_error = format_message("material names do not ascend at material %u", i);
                    ok = false;
                }
            }
        }
    }
    if (!ok) {
        destroy(parent, manager);
        return nullptr;
    }
    return manager;
}

void MaterialManager::destroy(Allocator &parent, MaterialManager *manager)
{
    if (manager)
        parent.make_delete(manager);
}

void fill_material(Material &material, const MaterialData &data, ResourceManager *resources)
{
    material.data = &data;
    material.shader = data.shader();
    // Emptied first, so that a second resolve replaces the overrides instead of appending to them.
    material.overrides.resize(0);
    for (const MaterialTexture &texture : data.textures) {
        const void *resource =
            texture.texture != 0 && resources ? get_texture_resource(texture.texture, *resources) : nullptr;
        material.overrides.push_back({texture.variable, resource});
    }
}

void MaterialManager::resolve(ResourceManager *resources)
{
    for (MaterialRecord &record : records) {
        // A repeated resolve refills the same Material, so pointers that find gave out stay valid.
        if (!record.material)
            record.material = allocator.make_new<Material>(allocator);
        record.material->name = u64(record.name) << 32;
        fill_material(*record.material, record.data, resources);
    }
    m_resolved = true;
}

i32 MaterialManager::index_of(u32 name) const
{
    // Narrows to the first record whose name is not below the wanted one. In 3, 7, 12 a search for
    // 8 moves low to 2, where 12 differs, giving -1; in an empty list low equals the size.
    u32 low = 0, high = records.size();
    while (low < high) {
        const u32 mid = low + (high - low) / 2;
        if (records[mid].name < name)
            low = mid + 1;
        else
            high = mid;
    }
    return low < records.size() && records[low].name == name ? i32(low) : -1;
}

const Material *MaterialManager::find(u32 name) const
{
    // Null also stands for a record that is present but not yet resolved; contains tells the two
    // apart.
    const i32 index = index_of(name);
    return index < 0 ? nullptr : records[u32(index)].material;
}

} // namespace ironfern
