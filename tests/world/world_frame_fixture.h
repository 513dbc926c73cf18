// A world with units for the frame's tests: a job manager with workers, a disabled render proxy, no physics; unit
// resources written from descriptions (trees of n nodes), an oracle that places a graph's nodes from its locals in
// double precision, and a recorder of what the world's frame hands to flow graphs.
#pragma once

#include "flow/flow_instance.h"
#include "foundation/job_manager.h"
#include "foundation/memory.h"
#include "foundation/temp_allocator.h"
#include "foundation/thread_pool.h"
#include "foundation/thread_registry.h"
#include "physics/physics_sdk.h"
#include "render/render_world_proxy.h"
#include "render/unit_resource.h"
#include "resource/memory_input_stream.h"
#include "resource/resource_loader.h"
#include "resource/resource_manager.h"
#include "scene/unit_manager.h"
#include "support/unit_resource_fixture.h"
#include "world/unit.h"
#include "world/world.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ironfern::test {

// n nodes: node 0 a root, node i under node (i - 1) / 2 at local position (0.5, 1, 0), identity rotation and
// scale; template world matrices consistent with the locals. flow: a few bytes of flow data (the unit has flow).
inline UnitResourceDesc tree_unit(u32 n, bool flow = false)
{
    // For n = 5, nodes 1 and 2 hang under the root and nodes 3 and 4 under node 1. Node 4 has
    // depth 2, so its template world position is (1, 2, 0).
    UnitResourceDesc unit;
    unit.leading_word = 0xdeadbeef;
    std::vector<u32> depth(n, 0);
    for (u32 i = 0; i < n; ++i) {
        UnitNodeDesc node;
        node.name = 0x1000 + i;
        if (i != 0) {
            node.link_kind = 1;
            node.parent = u16((i - 1) / 2);
            // (i - 1) / 2 is below i for every i above 0, so the parent's depth is already known.
            // The same order lets a single forward pass place the nodes.
            depth[i] = depth[(i - 1) / 2] + 1;
            node.local[9] = 0.5f;
            node.local[10] = 1.0f;
            // Elements 9 and 10 of the local are x and y of the position, behind nine rotation
            // values; 12 and 13 of the world matrix are its translation. With identity rotation
            // and scale a node's world position is just its depth times the local offset.
            node.world[12] = 0.5f * f32(depth[i]);
            node.world[13] = f32(depth[i]);
        }
        unit.nodes.push_back(node);
    }
    if (flow)
        unit.flow_data.assign(64, 0);
    return unit;
}

// World matrices from the locals: kind 1 under the same graph's parent, kind 2 under parent_worlds, others roots.
inline std::vector<Matrix4x4> oracle_worlds(const SceneGraph &g, const Matrix4x4 *parent_worlds = nullptr)
{
    // Parents are kept in double and narrowed to f32 only in out, so rounding does not build up
    // along a deep chain.
    std::vector<std::array<double, 16>> w(g.node_count);
    std::vector<Matrix4x4> out(g.node_count);
    for (u32 i = 0; i < g.node_count; ++i) {
        const LocalTransform &l = g.local[i];
        const double s[3] = {l.scale.x, l.scale.y, l.scale.z};
        std::array<double, 16> m{};
        // Scale multiplies whole rows of the rotation, since a vector is multiplied from the left
        // and its components pick the rows.
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                m[4 * r + c] = double(l.rotation.m[3 * r + c]) * s[r];
        m[12] = l.position.x, m[13] = l.position.y, m[14] = l.position.z, m[15] = 1.0;
        // A link word packs the kind in its low 16 bits and the parent's index in the high 16:
        // 0x00020001 is kind 1 under node 2.
        const u32 kind = g.links[i] & 0xffffu, parent = g.links[i] >> 16;
        std::array<double, 16> p{};
        bool has_parent = false;
        if (kind == 1) {
            // Reads a result of this same loop, so a parent must come before its children in the
            // graph; a later one would still be all zeros here.
            p = w[parent];
            has_parent = true;
        } else if (kind == 2 && parent_worlds) {
            // Here the index refers to the other graph's matrices, which the caller must supply in
            // that graph's node order. Without them the node is placed as a root.
            for (int k = 0; k < 16; ++k)
                p[k] = parent_worlds[parent].m[k];
            has_parent = true;
        }
        if (has_parent) {
            std::array<double, 16> prod{};
            // Local times parent, in that order, for row vectors with the translation in elements
            // 12 to 14.
            for (int r = 0; r < 4; ++r)
                for (int c = 0; c < 4; ++c)
                    for (int k = 0; k < 4; ++k)
                        prod[4 * r + c] += m[4 * r + k] * p[4 * k + c];
            m = prod;
        }
        w[i] = m;
        for (int k = 0; k < 16; ++k)
            out[i].m[k] = f32(m[k]);
    }
    return out;
}

inline LocalTransform moved_local(f32 x, f32 y, f32 z)
{
    LocalTransform l = LocalTransform::identity();
    l.position = {x, y, z};
    return l;
}

// What the world's flow actions receive, in order.
struct FlowRecord {
    char kind; // 'n' node event, 'u' unit event, 'p' unit physics event, 'l' level physics event
    // For 'n' this is the context's unit, null for an event of the world itself. Tests compare it
    // as an address, since the unit may be gone by the time they look.
    const void *target;
    u32 value; // node, event id or slot
    std::vector<u8> payload;
};

class WorldFrameTest : public ::testing::Test {
protected:
    WorldFrameTest()
    {
        // The unit manager comes before the first world, and the destructor removes it after the
        // last.
        create_unit_manager();
        world = make_world();
    }
    ~WorldFrameTest() override
    {
        // Worlds go before the resources their units were spawned from. The job manager, proxy and
        // the other members they were given are destroyed after this body, so they are still
        // there.
        for (World *w : worlds)
            default_allocator()->make_delete(w);
        for (UnitResource *r : resources)
            resource_allocator.make_delete(r);
        destroy_unit_manager();
    }

    // The fixture owns the world and deletes it in its destructor; a test must not delete it. Only
    // the one made in the constructor becomes the world that spawn and on_list use.
    World *make_world()
    {
        World *w = default_allocator()->make_new<World>(manager.get(), job_manager, proxy, nullptr, &physics, nullptr,
                                                        nullptr, nullptr, WorldConfig{}, nullptr, nullptr, nullptr);
        worlds.push_back(w);
        return w;
    }

    // Writes the description out as bytes and reads them back through UnitResource::read, so tests
    // run on a resource loaded from its serialised form. A failed read marks the test as failed
    // but still returns the resource, which stays owned by the fixture.
    UnitResource *resource(const UnitResourceDesc &desc, u64 name)
    {
        const std::vector<u8> bytes = write_unit_resource(desc).bytes;
        SharedRef<InputStream> stream = SharedRef<InputStream>::adopt(
            resource_allocator.make_new<MemoryInputStream>(bytes.data(), bytes.size()), resource_allocator);
        StreamReader reader(resource_allocator, stream);
        UnitResource *unit = resource_allocator.make_new<UnitResource>(resource_allocator);
        const char *error = nullptr;
        EXPECT_TRUE(unit->read(reader, error)) << (error ? error : "");
        unit->name = name;
        resources.push_back(unit);
        return unit;
    }

    Unit *spawn(const UnitResource *r, const Matrix4x4 &pose = Matrix4x4::identity())
    {
        return world->spawn_unit_from_resource(r, IdString64(), pose, 0, nullptr, false, IdString64());
    }

    // Checks both directions: the unit's stored index and the list entry at that index. The bounds
    // test comes before the lookup so that a stale index is not used to read the list.
    bool on_list(const Unit *unit, u32 list) const
    {
        const u32 index = unit->update_list_index[list];
        return index != Unit::NOT_LISTED && index < world->update_list_size(list) &&
               world->update_list_unit(list, index) == unit;
    }

    // Compares the graph's world matrices with ones recomputed from its locals. A mismatch leaves
    // this helper at the first bad element, but the calling test carries on.
    void expect_placed(const Unit *unit, const std::string &what, const Matrix4x4 *parent_worlds = nullptr)
    {
        const std::vector<Matrix4x4> expected = oracle_worlds(unit->scene_graph, parent_worlds);
        for (u32 i = 0; i < unit->scene_graph.node_count; ++i)
            for (int k = 0; k < 16; ++k)
                ASSERT_NEAR(unit->scene_graph.world[i].m[k], expected[i].m[k], 1e-3f)
                    << what << ", node " << i << " element " << k;
    }

    // Routes every flow action of world into records.
    void record_flow(World *w)
    {
        // Value-initialised, so actions not set below are null rather than garbage. The callbacks
        // are plain function pointers and get back to the fixture through user.
        WorldFlowActions actions{};
        actions.user = this;
        actions.node_event = [](void *user, const FlowInstance &context, u32 node) {
            auto *self = static_cast<WorldFrameTest *>(user);
            // Recorded before the hook runs, so whatever the hook triggers lands behind its cause,
            // and a hook that destroys the unit cannot lose the record.
            self->records.push_back({'n', context.unit, node, {}});
            if (self->on_node_event)
                self->on_node_event(context, node);
        };
        actions.unit_event = [](void *user, Unit &unit, u32 event) {
            auto *self = static_cast<WorldFrameTest *>(user);
            self->records.push_back({'u', &unit, event, {}});
            if (self->on_unit_event)
                self->on_unit_event(unit, event);
        };
        actions.unit_physics_event = [](void *user, Unit &unit, u32 slot, const PhysicsFlowCallbackRecord &r) {
            auto *self = static_cast<WorldFrameTest *>(user);
            const u8 *p = static_cast<const u8 *>(r.payload);
            self->records.push_back({'p', &unit, slot, std::vector<u8>(p, p + 76)});
            // Physics events share the hook of ordinary unit events, with the slot in place of the
            // event id.
            if (self->on_unit_event)
                self->on_unit_event(unit, slot);
        };
        actions.level_physics_event = [](void *user, Level &level, u32 slot, const PhysicsFlowCallbackRecord &) {
            // Level events keep no payload and call no hook.
            static_cast<WorldFrameTest *>(user)->records.push_back({'l', &level, slot, {}});
        };
        w->set_flow_actions(actions);
    }

    // Members are built in this order and destroyed in reverse: each service below takes
    // references to earlier ones, so moving a line can hand out something not yet constructed.
    ProxyAllocator thread_allocator{"world_frame_test_threads", *default_allocator(), 1};
    ThreadRegistry threads{thread_allocator, "main"};
    ThreadPool pool{thread_allocator, 3, threads, 0};
    JobManager job_manager{thread_allocator, pool};
    ResourceLoader loader{threads, nullptr};
    std::unique_ptr<ResourceManager> manager = std::make_unique<ResourceManager>(loader);
    PhysicsSdk physics{job_manager, PhysicsSdkConfig{}};
    RenderWorldProxy proxy;
    ProxyAllocator resource_allocator{"world_frame_test_resources", *default_allocator(), 1};
    std::vector<UnitResource *> resources;
    std::vector<World *> worlds;
    World *world = nullptr;
    std::vector<FlowRecord> records;
    // Both hooks are empty until a test sets them, in which case they run inside the world's
    // dispatch and may change the world.
    std::function<void(const FlowInstance &, u32)> on_node_event;
    std::function<void(Unit &, u32)> on_unit_event;
};

} // namespace ironfern::test
