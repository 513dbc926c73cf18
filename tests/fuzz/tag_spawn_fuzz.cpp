// The tag store's spawn records, which come from entity resources. Byte 0 is the instance count (0-16), the next
// count bytes pick each instance's entity among eight, and the rest is the component data with its true size.
// Afterwards every entity's tags must be found from both sides.
#include "fuzz_target.h"
#include "world/tag_component.h"

#include "entity/entity_manager.h"
#include "foundation/memory.h"

#include <vector>

IRONFERN_FUZZ_TARGET(tag_spawn)
{
    using namespace ironfern;
    if (size == 0)
        return;
    // Liveness is asked of the process's entity manager: the entities must be live there.
    const bool own_manager = entity_manager() == nullptr;
    if (own_manager)
        create_entity_manager();
    // Small arenas so that short inputs already make them grow.
    TagComponent tags(256);
    Entity made[8];
    for (Entity &e : made)
        e = entity_manager()->create(nullptr);
    const u32 count = data[0] % 17;
    if (size < 1 + u64(count))
        return;
    std::vector<u32> indices(count), ids(count, 0);
    for (u32 i = 0; i < count; ++i)
        indices[i] = data[1 + i] % 8;
    const u8 *records = data + 1 + count;
    const u32 record_bytes = u32(size - 1 - count);
    // The component must read only the bytes it is given: hand it an exact copy on the heap.
    std::vector<u8> exact(records, records + record_bytes);
    tags.spawn(made, count, indices.data(), ids.data(), exact.empty() ? nullptr : exact.data(), record_bytes);

    for (Entity e : made) {
        Array<u32> own(*default_allocator());
        tags.tags_of_entity(e, own);
        for (u32 t : own) {
            if (!tags.has_tag(e, t))
                fuzz::fuzz_fail("tag_spawn", "an entity carries every tag of its list");
            Array<u32> carriers(*default_allocator());
            tags.get_entities(t, carriers);
            bool found = false;
            for (u32 c : carriers)
                found = found || c == e;
            if (!found)
                fuzz::fuzz_fail("tag_spawn", "a tag lists every entity that carries it");
        }
    }
    for (Entity e : made) {
        tags.remove_all_tags(e);
        entity_manager()->destroy(e);
    }
    if (own_manager)
        destroy_entity_manager();
}
