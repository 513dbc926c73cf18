// Units built from outside data: byte 0 picks 0-4 orientation override records (as level resources store them),
// byte 1 a node, then the records (48 bytes each) and one "unit" resource stream. A stream the reader takes is
// spawned twice with the records, linked, posed, its render objects shown, hidden (also by object sets) and given
// materials, its cloths looked up by the names its cloth table holds, pooled,
// re-spawned and destroyed; nothing may read outside the unit's graph or objects, and every unit's memory must be
// back when the units are gone.
#include "checked_allocator.h"
#include "foundation/job_manager.h"
#include "foundation/memory.h"
#include "foundation/thread_pool.h"
#include "foundation/thread_registry.h"
#include "fuzz_target.h"
#include "physics/physics_sdk.h"
#include "render/render_world_proxy.h"
#include "render/unit_resource.h"
#include "resource/memory_input_stream.h"
#include "scene/unit_manager.h"
#include "world/cloth_table.h"
#include "world/unit.h"
#include "world/world.h"

#include <cstring>
#include <vector>

IRONFERN_FUZZ_TARGET(unit_spawn)
{
    using namespace ironfern;
    if (size < 2)
        return;
    const u32 override_count = data[0] % 5;
    const u32 node_pick = data[1];
    const size_t header = 2 + size_t(override_count) * sizeof(OrientationOverride);
    if (size < header)
        return;
    std::vector<OrientationOverride> overrides(override_count);
    if (override_count)
        std::memcpy(overrides.data(), data + 2, override_count * sizeof(OrientationOverride));

    fuzz::CheckedAllocator allocator("unit_spawn");
    UnitResource *resource = allocator.make_new<UnitResource>(allocator);
    {
        SharedRef<InputStream> stream = SharedRef<InputStream>::adopt(
            allocator.make_new<MemoryInputStream>(data + header, size - header), allocator);
        StreamReader reader(allocator, stream);
        const char *error = nullptr;
        if (!resource->read(reader, error)) {
            allocator.make_delete(resource);
            return;
        }
    }

    const bool own_manager = unit_manager() == nullptr;
    if (own_manager)
        create_unit_manager();
    {
        ProxyAllocator thread_allocator("unit_spawn_threads", *default_allocator(), 1);
        ThreadRegistry threads(thread_allocator, "main");
        ThreadPool pool(thread_allocator, 1, threads, 0);
        JobManager jobs(thread_allocator, pool);
        PhysicsSdk physics(jobs, PhysicsSdkConfig{});
        RenderWorldProxy proxy;
        World *world = default_allocator()->make_new<World>(nullptr, jobs, proxy, nullptr, &physics, nullptr, nullptr,
                                                            nullptr, WorldConfig{}, nullptr, nullptr, nullptr);
        Matrix4x4 pose = Matrix4x4::identity();
        if (override_count)
            std::memcpy(&pose.m[12], &overrides[0].position, sizeof(Vector3));
        Unit *a = world->spawn_unit_from_resource(resource, IdString64(), pose, override_count, overrides.data(), true,
                                                  IdString64());
        Unit *b = world->spawn_unit_from_resource(resource, IdString64(), Matrix4x4::identity(), override_count,
                                                  overrides.data(), false, IdString64());
        FUZZ_CHECK("unit_spawn", a && b);
        const u32 nodes = a->scene_graph.node_count;
        const u32 node = node_pick % (nodes + 2);
        world->link_unit(b, node, a, node_pick % (nodes + 1));
        b->scene_graph.update();
        LocalTransform local = LocalTransform::identity();
        if (override_count) {
            local.rotation = Matrix3x3::from_quaternion(overrides[0].rotation);
            local.scale = overrides[0].scale;
        }
        a->set_local(node, local);
        a->scene_graph.update();
        (void)a->box(false);
        // Render objects from the same data: groups and slots by the resource's names (an unsorted group table
        // may hide a name from the search, never more), a mesh by a hostile index.
        for (const VisibilityGroup &group : resource->visibility_groups) {
            (void)a->has_visibility_group(IdString32::from_id(group.name));
            a->set_visibility(IdString32::from_id(group.name), false);
        }
        a->set_mesh_visibility(node_pick, false, u8(node_pick));
        (void)a->box(true);
        for (const MaterialSlot &slot : resource->material_slots)
            (void)a->set_material(IdString32::from_id(slot.slot_name), nullptr);
        (void)a->find_mesh_index(IdString32::from_id(node_pick));
        // Cloths by the names of the resource's own table, read within its bytes; meshes by object sets named by
        // its groups.
        const ClothTable cloths(resource->cloth_data.data(), resource->cloth_data.size());
        // Any search makes room for every cloth of the table, whether or not a name can be read.
        (void)a->find_cloth_index(IdString32::from_id(node_pick));
        FUZZ_CHECK("unit_spawn", a->cloths.size() == cloths.count());
        for (u32 i = 0; i < cloths.count(); ++i)
            if (const char *name = cloths.name(i))
                FUZZ_CHECK("unit_spawn", a->find_cloth_index(IdString32(name)) <= i);
        HashSet<u32> sets(allocator);
        if (!resource->visibility_groups.empty())
            sets.insert(resource->visibility_groups[node_pick % resource->visibility_groups.size()].name);
        a->apply_object_sets(&sets);
        a->apply_object_sets(nullptr);
        world->remove_pooled_unit(a);
        FUZZ_CHECK("unit_spawn", b->parent == nullptr);
        b->scene_graph.update();
        world->add_pooled_unit(a, pose);
        a->scene_graph.update();
        world->destroy_unit(a);
        world->destroy_unit(b);
        FUZZ_CHECK("unit_spawn", world->unit_allocator().live_blocks() == 0);
        default_allocator()->make_delete(world);
    }
    if (own_manager)
        destroy_unit_manager();
    allocator.make_delete(resource);
}
