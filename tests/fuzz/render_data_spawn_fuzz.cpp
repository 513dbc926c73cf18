// The render data component's spawn records, which come from entity resources: per instance a tag count, the tags
// and a property block. Byte 0 is the instance count (0-8), the next count bytes pick each instance's entity among
// four, and the rest is the component data with its true size. Every block the component keeps must pass the
// block check (it would go to the renderer thread as it is) and be readable key by key; tag queries and the frame
// step must stay inside what was filed, and everything is freed when the entities go.
#include "checked_allocator.h"
#include "entity/entity_manager.h"
#include "entity/property_block.h"
#include "entity/render_data_component.h"
#include "entity/transform_component.h"
#include "foundation/temp_allocator.h"
#include "fuzz_target.h"
#include "render/render_world_proxy.h"
#include "spawn_input.h"

#include <cstring>
#include <vector>

IRONFERN_FUZZ_TARGET(render_data_spawn)
{
    using namespace ironfern;
    fuzz::SpawnInput input;
    if (!input.read(data, size))
        return;
    const u32 count = input.count;
    create_entity_manager();
    {
        fuzz::CheckedAllocator backing("render_data_spawn");
        RenderWorldProxy proxy;
        TransformComponent transforms(proxy, backing);
        RenderDataComponent component(&proxy, &transforms, backing);
        Entity made[4];
        for (Entity &e : made)
            e = entity_manager()->create(nullptr);
        const u32 record_bytes = input.record_bytes();
        std::vector<u8> &exact = input.records;
        component.spawn(made, count, input.indices.data(), input.ids.data(), exact.empty() ? nullptr : exact.data(), record_bytes);
        component.on_spawn_complete(made, 4);

        TempAllocator temp;
        for (Entity e : made)
            for (u32 i = component.first_instance(e); i != 0; i = component.next_instance(i)) {
                const void *block = component.block(i);
                FUZZ_CHECK("render_data_spawn", block != nullptr);
                FUZZ_CHECK("render_data_spawn", validate_property_block(block, property_block_size(block)));
                for (u32 k = 0; k < property_block_count(block); ++k) {
                    const PropertyValue v = component.get_property(i, property_block_key(block, k), temp);
                    if (v.type == PropertyType::String)
                        FUZZ_CHECK("render_data_spawn", std::strlen(v.text) < property_block_size(block));
                }
                component.set_property(i, 7, PropertyValue::from_float(1.0f));
            }
        // Tags are the first words of the records: ask for a few of them.
        Array<EntityValuePair> pairs(backing);
        for (u32 at = 0; at + 8 <= record_bytes && at < 64; at += 4) {
            u32 tag;
            std::memcpy(&tag, exact.data() + at, 4);
            pairs.clear();
            component.instances_with_tag(tag, pairs);
            for (const EntityValuePair &p : pairs)
                FUZZ_CHECK("render_data_spawn", component.lookup(p.entity, p.value) != 0);
        }
        pairs.set_capacity(0);
        entity_manager()->destroy(made[0]);
        component.update();
        FUZZ_CHECK("render_data_spawn", component.first_instance(made[0]) == 0);
    }
    destroy_entity_manager();
}
