// The mesh component's spawn entries, which come from entity resources. Byte 0 is the instance count (0-8), the
// next count bytes pick each instance's entity among four, and the rest is the component data with its true size.
// Whatever the bytes, the component reads only them, makes at most one instance per entry (never one for an entry
// past the first damaged one), builds no mesh without a resource manager to find scenes in, and frees everything
// when its entities go.
#include "checked_allocator.h"
#include "entity/entity_manager.h"
#include "entity/mesh_component.h"
#include "entity/property_key.h"
#include "entity/scene_graph_component.h"
#include "entity/transform_component.h"
#include "fuzz_target.h"
#include "render/render_world_proxy.h"
#include "spawn_input.h"

#include <vector>

IRONFERN_FUZZ_TARGET(mesh_spawn)
{
    using namespace ironfern;
    fuzz::SpawnInput input;
    if (!input.read(data, size))
        return;
    const u32 count = input.count;
    create_entity_manager();
    {
        fuzz::CheckedAllocator backing("mesh_spawn");
        RenderWorldProxy proxy;
        TransformComponent transforms(proxy, backing);
        SceneGraphComponent graphs(proxy, nullptr, transforms, backing);
        MeshComponent meshes(proxy, nullptr, transforms, &graphs, backing);
        Entity made[4];
        for (Entity &e : made)
            e = entity_manager()->create(nullptr);
        const u32 record_bytes = input.record_bytes();
        std::vector<u8> &exact = input.records;
        meshes.spawn(made, count, input.indices.data(), input.ids.data(), exact.empty() ? nullptr : exact.data(), record_bytes);

        u32 instances = 0;
        for (Entity e : made)
            for (u32 i = meshes.first_instance(e); i != 0; i = meshes.next_instance(i)) {
                ++instances;
                FUZZ_CHECK("mesh_spawn", meshes.mesh_object(i) == nullptr);
                meshes.set_property(i, property_key_from_path("mesh"), PropertyValue::string("any"));
                meshes.oobb(i, true);
            }
        FUZZ_CHECK("mesh_spawn", instances <= count);
        for (Entity e : made)
            entity_manager()->destroy(e);
        for (Entity e : made)
            FUZZ_CHECK("mesh_spawn", meshes.first_instance(e) == 0);
    }
    destroy_entity_manager();
}
