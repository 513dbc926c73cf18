// Units in a world: spawning at a pose with orientation overrides, destroying and pooling with the unit list, the
// lookup and the handles, links between units, set_local's vehicle guard, bounds, and the spawn notices.
#include "world/unit.h"

#include "foundation/assert.h"
#include "foundation/id_string.h"
#include "foundation/job_manager.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/thread_pool.h"
#include "foundation/thread_registry.h"
#include "physics/physics_sdk.h"
#include "render/render_world_proxy.h"
#include "render/unit_resource.h"
#include "resource/memory_input_stream.h"
#include "resource/resource_loader.h"
#include "resource/resource_manager.h"
#include "scene/matrix_product.h"
#include "scene/unit_manager.h"
#include "support/log_lines.h"
#include "support/unit_resource_fixture.h"
#include "world/units_callbacks.h"
#include "world/world.h"
#include "world/world_unit_lookup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace ironfern {
namespace world_units_test {

using namespace test;


// What plug-ins hear: 's' or 'u' and the list handed over. The callbacks take no user pointer, so one recorder.
struct Notice {
    char kind;
    // Copied out of the caller's array, so the record outlives the call. After a 'u' notice the
    // pointers may name freed units, so tests compare them and don't dereference them.
    std::vector<Unit *> units;
};
// Holds one entry per callback call, in call order. The fixture empties it before each test, and
// tests clear it again before the step whose notices they count.
std::vector<Notice> g_notices;
// A unit the next unspawned notice destroys, as a plug-in reacting to it may (once: the pointer is cleared first).
Unit *g_destroy_on_unspawn = nullptr;

void on_spawned(Unit *const *units, u32 count)
{
    g_notices.push_back({'s', std::vector<Unit *>(units, units + count)});
}
void on_unspawned(Unit *const *units, u32 count)
{
    // Recorded before the victim is destroyed, because that destroy can fire a notice of its own.
    // This way the outer notice stays ahead of the nested one.
    g_notices.push_back({'u', std::vector<Unit *>(units, units + count)});
    if (Unit *victim = g_destroy_on_unspawn) {
        g_destroy_on_unspawn = nullptr;
        // Goes through the victim's own world, and may re-enter this callback before returning.
        // The victim can be the very unit the notice is about, or another unit that is still
        // alive.
        victim->world().destroy_unit(victim);
    }
}

// Vectors are rows here, so the offset sits in the last row, elements 12 to 14, and `product(a,
// translation(...))` moves the result of `a`.
Matrix4x4 translation(f32 x, f32 y, f32 z)
{
    Matrix4x4 m = Matrix4x4::identity();
    m.m[12] = x;
    m.m[13] = y;
    m.m[14] = z;
    return m;
}

// A pose with rotation (90 degrees about z), scale 2 and a translation: enough to tell a x b from b x a.
Matrix4x4 test_pose()
{
    // Each group of four is a row. The point (1, 0, 0) picks up row 0 plus the last row and lands
    // at (10, 22, 30): x turned onto y, doubled, then moved.
    return {{0, 2, 0, 0, -2, 0, 0, 0, 0, 0, 2, 0, 10, 20, 30, 1}};
}

// Independent oracle for a x b, row vectors.
Matrix4x4 product(const Matrix4x4 &a, const Matrix4x4 &b)
{
    // `a` is applied first and `b` second, so a node's world matrix is product(local, parent
    // world). A separate result keeps the inputs intact while they are still being read.
    Matrix4x4 out;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) {
            // Summed in double and rounded once at the end, which keeps the oracle's own error
            // well below the 1e-4 tolerance of the comparison.
            double sum = 0;
            for (int k = 0; k < 4; ++k)
                sum += double(a.m[4 * r + k]) * double(b.m[4 * k + c]);
            out.m[4 * r + c] = f32(sum);
        }
    return out;
}

// The tolerance is absolute and applies to each element. EXPECT rather than ASSERT lets one
// failure print every element that differs, with `what` telling apart several calls in one test.
void expect_matrix_near(const Matrix4x4 &actual, const Matrix4x4 &expected, const std::string &what)
{
    for (int i = 0; i < 16; ++i)
        EXPECT_NEAR(actual.m[i], expected.m[i], 1e-4f) << what << " element " << i;
}

// Compares bytes, not values: 0 and -0 differ, and a NaN equals an identical NaN. It suits checks
// that a transform was carried over untouched. A recomputed one needs expect_matrix_near.
bool same_local(const LocalTransform &a, const LocalTransform &b)
{
    return std::memcmp(&a, &b, sizeof(a)) == 0;
}

const u64 CRATE = 0xc7a7e0001ull;
const u64 TRUCK = 0x7e0c0002ull;

// Owns the worlds and resources the tests create. Units belong to their world, so a test may leave
// them alive at its end, but a unit still parked in the pool is off the world's list and each test
// destroys those itself.
class WorldUnitsTest : public ::testing::Test {
protected:
    WorldUnitsTest()
    {
        // The unit manager is reached through a global function and resolves the handles of
        // spawned units, so it is created before the first world and destroyed after the last one.
        create_unit_manager();
        world = make_world();
        g_notices.clear();
        g_destroy_on_unspawn = nullptr;
        add_units_callbacks(&on_spawned, &on_unspawned);
    }
    ~WorldUnitsTest() override
    {
        // Removed before the worlds go, so units still alive at the end of a test fire no notice
        // into the recorder. The same pair of pointers that was added is passed here.
        remove_units_callbacks(&on_spawned, &on_unspawned);
        for (World *w : worlds)
            default_allocator()->make_delete(w);
        // Resources are freed only after the worlds, because the units in those worlds were
        // spawned from them.
        for (UnitResource *resource : resources)
            resource_allocator.make_delete(resource);
        destroy_unit_manager();
    }

    World *make_world()
    {
        World *w = default_allocator()->make_new<World>(manager.get(), job_manager, proxy, nullptr, &physics, nullptr,
                                                        nullptr, nullptr, WorldConfig{}, nullptr, nullptr, nullptr);
        // Listing the world hands its ownership to the fixture. Extra worlds made by a test are
        // therefore freed by the destructor unless destroy_world takes them first.
        worlds.push_back(w);
        return w;
    }
    void destroy_world(World *w)
    {
        // Taken off the list before deletion, otherwise the destructor would delete the same world
        // a second time.
        std::erase(worlds, w);
        default_allocator()->make_delete(w);
    }

    // Builds a resource by writing the description to bytes and reading it back with
    // UnitResource::read, so the tests run on data that went through the reader. Each call makes a
    // new resource, even for a repeated name. Tests that want several units of one resource keep
    // the returned pointer.
    UnitResource *resource(const UnitResourceDesc &desc, u64 name)
    {
        // Declared ahead of the stream and the reader, so it is destroyed after them and the bytes
        // stay valid while they are read.
        const std::vector<u8> bytes = write_unit_resource(desc).bytes;
        SharedRef<InputStream> stream = SharedRef<InputStream>::adopt(
            resource_allocator.make_new<MemoryInputStream>(bytes.data(), bytes.size()), resource_allocator);
        StreamReader reader(resource_allocator, stream);
        UnitResource *unit = resource_allocator.make_new<UnitResource>(resource_allocator);
        const char *error = nullptr;
        EXPECT_TRUE(unit->read(reader, error)) << (error ? error : "");
        // The name is set by hand after reading. It is the id that by_resource looks up and that
        // log messages print.
        unit->name = name;
        resources.push_back(unit);
        return unit;
    }
    UnitResource *crate() { return resource(scene_graph_only_unit(), CRATE); }
    // A unit whose resource describes a vehicle.
    UnitResource *truck() { return resource(full_unit(), TRUCK); }

    Unit *spawn(const UnitResource *r, const Matrix4x4 &pose = Matrix4x4::identity(), bool events = true,
                IdString64 name = IdString64(), World *in = nullptr)
    {
        // A null `in` means the fixture's main world. No orientation overrides are passed, hence
        // the count of 0 with a null array; tests that need them call the world directly.
        return (in ? in : world)->spawn_unit_from_resource(r, IdString64(), pose, 0, nullptr, events, name);
    }
    // Reads the list through the world's public count and index access, which also closes any
    // holes left by earlier destroys. Calling it is therefore part of what the list tests
    // exercise.
    std::vector<Unit *> units() const
    {
        std::vector<Unit *> out;
        for (u32 i = 0; i < world->unit_count(); ++i)
            out.push_back(world->unit(i));
        return out;
    }
    std::vector<Unit *> by_resource(u64 name) const
    {
        // The scratch allocator is declared before the array that uses it and so outlives it. The
        // result is copied to a std::vector before both go away.
        ProxyAllocator scratch("lookup_query", *default_allocator());
        Array<Unit *> found(scratch);
        world->unit_lookup()->units_by_resource(IdString64::from_id(name), found);
        return std::vector<Unit *>(found.begin(), found.end());
    }
    bool on_list(const Unit *unit, u32 list) const
    {
        // Checks both directions: the unit's stored index must be in range, and that slot must
        // point back at the unit. An index left stale after another unit took the slot counts as
        // not listed.
        const u32 index = unit->update_list_index[list];
        return index != Unit::NOT_LISTED && index < world->update_list_size(list) &&
               world->update_list_unit(list, index) == unit;
    }

    // Declaration order matters from here down: the pool takes the allocator and the registry, the
    // job manager takes the pool, the loader takes the registry, and the physics takes the job
    // manager. Destruction runs in reverse, so each user goes before what it uses.
    ProxyAllocator thread_allocator{"world_units_test_threads", *default_allocator(), 1};
    ThreadRegistry threads{thread_allocator, "main"};
    ThreadPool pool{thread_allocator, 1, threads, 0};
    JobManager job_manager{thread_allocator, pool};
    ResourceLoader loader{threads, nullptr};
    std::unique_ptr<ResourceManager> manager = std::make_unique<ResourceManager>(loader);
    PhysicsSdk physics{job_manager, PhysicsSdkConfig{}};
    RenderWorldProxy proxy;
    ProxyAllocator resource_allocator{"world_units_test_resources", *default_allocator(), 1};
    std::vector<UnitResource *> resources;
    std::vector<World *> worlds;
    // A shortcut to the first entry of `worlds`, which owns it.
    World *world = nullptr;
};

TEST_F(WorldUnitsTest, ASpawnPlacesTheTemplateAtThePoseAndKeepsParentedLocals)
{
    const UnitResource *r = crate();
    const Matrix4x4 pose = test_pose();
    Unit *unit = spawn(r, pose);
    ASSERT_NE(unit, nullptr);
    const SceneGraph &g = unit->scene_graph;
    // ASSERT, because the checks below index nodes 0 to 2 directly.
    ASSERT_EQ(g.node_count, 3u);
    for (u32 i = 0; i < 3; ++i)
        expect_matrix_near(g.world[i], product(r->scene_graph.world[i], pose), "world of node " + std::to_string(i));
    // Nodes parented inside the graph keep their locals; the root takes the pose.
    EXPECT_TRUE(same_local(g.local[1], r->scene_graph.local[1]));
    EXPECT_TRUE(same_local(g.local[2], r->scene_graph.local[2]));
    // The root has no parent, so its local transform is also its world transform and must absorb
    // the pose. With row vectors the pose multiplies on the right.
    expect_matrix_near(g.local[0].matrix(), product(r->scene_graph.local[0].matrix(), pose), "root local");
    EXPECT_EQ(unit->tag, Unit::LIVE_TAG);
    EXPECT_EQ(unit_manager()->lookup(unit->handle), unit);
    EXPECT_EQ(Unit::resource_name(unit).id, CRATE);
    // A null unit is valid input here and gives the zero id.
    EXPECT_EQ(Unit::resource_name(nullptr).id, 0u);
    EXPECT_EQ(unit->state_machine_id.id, 0u);
}

TEST_F(WorldUnitsTest, OverridesApplyAndAMissingNodeIsSkippedWithAWarning)
{
    const UnitResource *r = crate();
    // The quaternion (0, 0, h, h) is a quarter turn about z. Its matrix element 1 is 2 * h * h =
    // 1, which is what the rotation check below expects.
    const f32 h = std::sqrt(0.5f);
    OrientationOverride overrides[2] = {};
    overrides[0].node = 0xdead; // no such node
    overrides[0].rotation = {0, 0, 0, 1};
    overrides[0].scale = {1, 1, 1};
    overrides[1].node = 0x1002;
    overrides[1].position = {1, 2, 3};
    overrides[1].rotation = {0, 0, h, h};
    overrides[1].scale = {3, 3, 3};
    LogLines log;
    Unit *unit =
        world->spawn_unit_from_resource(r, IdString64(), translation(0, 0, 7), 2, overrides, false, IdString64());
    ASSERT_NE(unit, nullptr);
    // Exactly one warning: the first override is skipped and the loop goes on, so the second one
    // still applies.
    ASSERT_EQ(log.warnings.size(), 1u);
    EXPECT_EQ(log.warnings[0], std::string("Level: Could not apply orientation override for node `") +
                                   format_id32(IdString32::from_id(0xdead)) + "` in unit `" +
                                   format_id64(IdString64::from_id(CRATE)) + "`.");
    const SceneGraph &g = unit->scene_graph;
    // The override is node 1's local (parented: not moved by the pose) and its world follows at spawn.
    EXPECT_EQ(g.local[1].position.x, 1.0f);
    EXPECT_EQ(g.local[1].scale.y, 3.0f);
    EXPECT_NEAR(g.local[1].rotation.m[1], 1.0f, 1e-6f);
    // Built without the spawn pose: the overridden local under the resource's root. The pose is
    // multiplied in last, for this node and for its child alike.
    const Matrix4x4 node1 = product(g.local[1].matrix(), r->scene_graph.world[0]);
    expect_matrix_near(g.world[1], product(node1, translation(0, 0, 7)), "overridden node");
    // Its child was recomputed under it.
    expect_matrix_near(g.world[2], product(product(g.local[2].matrix(), node1), translation(0, 0, 7)), "child");
}

TEST_F(WorldUnitsTest, DestroyingKeepsTheOrderAndTheLookupAndHandlesForgetTheUnit)
{
    const UnitResource *r = crate();
    Unit *a = spawn(r), *b = spawn(r), *c = spawn(r);
    // Copied while `b` is alive. After destroy_unit the unit can't be read, so the handle is the
    // only way left to ask about it.
    const UnitHandle hb = b->handle;
    EXPECT_EQ(unit_manager()->lookup(hb), b);
    world->destroy_unit(b);
    EXPECT_EQ(units(), (std::vector<Unit *>{a, c}));
    EXPECT_EQ(unit_manager()->lookup(hb), nullptr);
    EXPECT_EQ(unit_manager()->lookup(a->handle), a);
    std::vector<Unit *> found = by_resource(CRATE);
    EXPECT_EQ(found.size(), 2u);
    // Only the pointer value of `b` is compared here. The size check alone could not tell which
    // two units remained.
    EXPECT_EQ(std::count(found.begin(), found.end(), b), 0);
    world->destroy_unit(a);
    world->destroy_unit(c);
    EXPECT_TRUE(by_resource(CRATE).empty());
    EXPECT_EQ(world->unit_count(), 0u);
}

// Destruction leaves holes that reads close: whatever mix of spawns, destroys (first, last, middle), pool trips and
// reads, the list reads as the surviving units in spawn order and each unit knows its place in it.
TEST_F(WorldUnitsTest, TheUnitListKeepsSpawnOrderThroughAnyMixOfDestroysPoolingAndReads)
{
    const UnitResource *r = crate();
    std::vector<Unit *> expected;
    std::vector<Unit *> parked;
    // The fixed seed makes the run repeat exactly, so a reported step number can be reached again.
    u32 state = 12345;
    auto next = [&state](u32 n) {
        state = state * 1103515245u + 12345u;
        // The low bits of this kind of generator repeat after short cycles, so they are shifted
        // out before the modulo. `n` must not be 0.
        return (state >> 8) % n;
    };
    for (u32 step = 0; step < 600; ++step) {
        const u32 action = next(10);
        // Four in ten steps spawn, four destroy, one parks and one brings a unit back. An empty
        // list forces a spawn, which also keeps the branches below from calling next(0) or
        // indexing an empty vector.
        if (action < 4 || expected.empty()) {
            expected.push_back(spawn(r, Matrix4x4::identity(), false));
        } else if (action < 8) {
            // Mostly the ends, as level teardown and reverse teardown do, sometimes the middle.
            const u32 pick = action == 4 ? 0 : action == 5 ? u32(expected.size() - 1) : next(u32(expected.size()));
            world->destroy_unit(expected[pick]);
            expected.erase(expected.begin() + pick);
        } else if (action == 8) {
            const u32 pick = next(u32(expected.size()));
            world->remove_pooled_unit(expected[pick]);
            // Parked units form a stack, so the one parked last returns first. A returning unit
            // joins the end of the list whatever its earlier place was.
            parked.push_back(expected[pick]);
            expected.erase(expected.begin() + pick);
        } else if (!parked.empty()) {
            world->add_pooled_unit(parked.back(), Matrix4x4::identity());
            expected.push_back(parked.back());
            parked.pop_back();
        }
        // Reads on about a third of the steps, so several destroys can pile up holes before a read
        // closes them. Reading after every step would test only the single-hole case.
        if (next(3) == 0) {
            ASSERT_EQ(units(), expected) << "after step " << step;
            for (u32 i = 0; i < expected.size(); ++i)
                ASSERT_EQ(expected[i]->world_list_index, i) << "after step " << step;
        }
    }
    EXPECT_EQ(units(), expected);
    // Parked units are not on the world's list, so the teardown loops below would miss them.
    for (Unit *unit : parked)
        world->destroy_pooled_unit(unit);
    // Tearing down in reverse, then in spawn order, leaves nothing behind.
    const u32 half = u32(expected.size() / 2);
    // Testing before decrementing keeps the unsigned index sound down to 0. With 5 units `half` is
    // 2: this loop destroys 4, 3, 2 and the next one 0, 1.
    for (u32 i = u32(expected.size()); i-- > half;)
        world->destroy_unit(expected[i]);
    for (u32 i = 0; i < half; ++i)
        world->destroy_unit(expected[i]);
    EXPECT_EQ(world->unit_count(), 0u);
    EXPECT_TRUE(by_resource(CRATE).empty());

    // A world that dies with holes in its list frees each remaining unit once.
    World *doomed = make_world();
    // The array is filled in two steps so that `gone` is spawned between the two kept units and
    // leaves its hole in the middle.
    Unit *kept[2] = {spawn(r, Matrix4x4::identity(), true, IdString64(), doomed), nullptr};
    Unit *gone = spawn(r, Matrix4x4::identity(), true, IdString64(), doomed);
    kept[1] = spawn(r, Matrix4x4::identity(), true, IdString64(), doomed);
    const UnitHandle handles[2] = {kept[0]->handle, kept[1]->handle};
    doomed->destroy_unit(gone);
    g_notices.clear();
    destroy_world(doomed);
    // One notice per surviving unit, each with a single entry, in spawn order. The notice for
    // `gone` was cleared above, so a third entry would mean the hole was visited.
    ASSERT_EQ(g_notices.size(), 2u);
    EXPECT_EQ(g_notices[0].units, std::vector<Unit *>{kept[0]});
    EXPECT_EQ(g_notices[1].units, std::vector<Unit *>{kept[1]});
    for (UnitHandle handle : handles)
        EXPECT_EQ(unit_manager()->lookup(handle), nullptr);
}

TEST_F(WorldUnitsTest, APooledUnitComesBackLastWithANewHandleAndIsForgottenWhenDestroyed)
{
    const UnitResource *r = crate();
    Unit *a = spawn(r), *b = spawn(r), *c = spawn(r);
    const UnitHandle old_handle = a->handle;
    g_notices.clear();
    world->remove_pooled_unit(a);
    EXPECT_EQ(units(), (std::vector<Unit *>{b, c}));
    EXPECT_EQ(a->tag, 0u);
    EXPECT_EQ(a->handle, NO_UNIT_HANDLE);
    EXPECT_EQ(unit_manager()->lookup(old_handle), nullptr);

    world->add_pooled_unit(a, translation(4, 5, 6));
    EXPECT_EQ(units(), (std::vector<Unit *>{b, c, a}));
    EXPECT_NE(a->handle, NO_UNIT_HANDLE);
    // A fresh handle means that whoever still holds the one from before parking gets null rather
    // than the reused unit.
    EXPECT_NE(a->handle, old_handle);
    EXPECT_EQ(unit_manager()->lookup(a->handle), a);
    EXPECT_TRUE(on_list(a, Unit::ANIMATED_LIST));
    EXPECT_EQ(a->tag, Unit::LIVE_TAG);
    expect_matrix_near(a->scene_graph.world[2], product(r->scene_graph.world[2], translation(4, 5, 6)), "re-spawn");
    // Bit 0 stands for the graph as a whole and bit n + 1 for node n, as the set_local tests below
    // show.
    EXPECT_TRUE(a->scene_graph.dirty.test(0));
    // Pooling fires no notice either way.
    EXPECT_TRUE(g_notices.empty());

    // Parked, then destroyed: no notice, and the lookup does not keep the freed unit.
    world->remove_pooled_unit(a);
    EXPECT_FALSE(on_list(a, Unit::ANIMATED_LIST));
    world->destroy_pooled_unit(a);
    EXPECT_TRUE(g_notices.empty());
    std::vector<Unit *> found = by_resource(CRATE);
    EXPECT_EQ(std::count(found.begin(), found.end(), a), 0);
    EXPECT_EQ(found.size(), 2u);
    // Null is accepted and does nothing.
    world->destroy_pooled_unit(nullptr);
}

TEST_F(WorldUnitsTest, PoolMisuseIsCaughtAndLeavesTheListsWhole)
{
    int failures = 0;
    // The handler counts failures instead of stopping the run, so each misuse call must also
    // return sensibly after its assert. The counter is passed through the user pointer.
    set_assert_handler([](const AssertFailure &, void *user) { ++*static_cast<int *>(user); }, &failures);
    const UnitResource *r = crate();
    Unit *live = spawn(r), *parked = spawn(r);
    world->remove_pooled_unit(parked);
    world->remove_pooled_unit(parked);                   // parked twice
    world->add_pooled_unit(live, Matrix4x4::identity()); // not parked
    EXPECT_EQ(failures, 2);
    EXPECT_EQ(units(), std::vector<Unit *>{live});
    // A live unit handed to the pool's destroy gets the full destruction.
    world->destroy_pooled_unit(live);
    EXPECT_EQ(failures, 3);
    // The handler holds a pointer to a local, so it is taken out before the test returns.
    set_assert_handler(nullptr, nullptr);
    EXPECT_EQ(world->unit_count(), 0u);
    std::vector<Unit *> found = by_resource(CRATE);
    // Parking takes a unit off the world's list but not out of the resource lookup, which still
    // finds it until destroy_pooled_unit.
    EXPECT_EQ(found, std::vector<Unit *>{parked});
    world->destroy_pooled_unit(parked);
    EXPECT_TRUE(by_resource(CRATE).empty());
}

TEST_F(WorldUnitsTest, NoticesFollowTheEventsFlagAndADestroyFromTheUnspawnedNoticeIsTurnedAway)
{
    const UnitResource *r = crate();
    Unit *quiet = spawn(r, Matrix4x4::identity(), false);
    EXPECT_TRUE(g_notices.empty());
    Unit *loud = spawn(r);
    ASSERT_EQ(g_notices.size(), 1u);
    EXPECT_EQ(g_notices[0].kind, 's');
    EXPECT_EQ(g_notices[0].units, std::vector<Unit *>{loud});

    // A null entry is handed to plug-ins with the rest.
    g_notices.clear();
    Unit *list[3] = {quiet, nullptr, loud};
    // Called directly with a prepared list, to check that the entries arrive unfiltered, in one
    // notice and in order.
    trigger_unit_spawned(list, 3);
    ASSERT_EQ(g_notices.size(), 1u);
    EXPECT_EQ(g_notices[0].units, (std::vector<Unit *>{quiet, nullptr, loud}));

    // A plug-in destroys the unit again from its unspawned notice: one destruction (the sanitizer would see two).
    g_notices.clear();
    g_destroy_on_unspawn = loud;
    world->destroy_unit(loud);
    // The nested destroy of a unit already being destroyed returns without a second notice, so one
    // entry is left.
    ASSERT_EQ(g_notices.size(), 1u);
    EXPECT_EQ(g_notices[0].kind, 'u');
    EXPECT_EQ(units(), std::vector<Unit *>{quiet});
}

TEST_F(WorldUnitsTest, ASpawnWithoutALoadableResourceIsAnErrorNamingIt)
{
    LogLines log;
    const IdString64 missing("units/missing");
    EXPECT_EQ(world->spawn_unit(missing, IdString64(), Matrix4x4::identity(), 0, nullptr, true, IdString64()), nullptr);
    EXPECT_EQ(world->spawn_unit_at_pose(missing, Matrix4x4::identity()), nullptr);
    ASSERT_EQ(log.errors.size(), 2u);
    // rfind with position 0 can match only at the start, so this checks the prefix.
    EXPECT_EQ(log.errors[0].rfind("Unit: ", 0), 0u);
    EXPECT_NE(log.errors[0].find(format_id64(missing)), std::string::npos);
    EXPECT_EQ(
        world->spawn_unit_from_resource(nullptr, IdString64(), Matrix4x4::identity(), 0, nullptr, true, IdString64()),
        nullptr);
    // A null resource logs its own error, the third, besides returning null.
    EXPECT_EQ(log.errors.size(), 3u);
    EXPECT_EQ(world->unit_count(), 0u);
    EXPECT_TRUE(g_notices.empty());
}

TEST_F(WorldUnitsTest, UnitsOfAnotherWorldAreIgnoredWithAWarning)
{
    World *other = make_world();
    Unit *foreign = spawn(crate(), Matrix4x4::identity(), true, IdString64(), other);
    Unit *own = spawn(crate());
    LogLines log;
    world->destroy_unit(foreign);
    world->remove_pooled_unit(foreign);
    world->destroy_pooled_unit(foreign);
    world->add_pooled_unit(foreign, Matrix4x4::identity());
    // The foreign unit is tried as parent and then as child, since either side of a link can
    // belong to the wrong world.
    EXPECT_FALSE(world->link_unit(own, 0, foreign, 0));
    EXPECT_FALSE(world->link_unit(foreign, 0, own, 0));
    world->unlink_unit(foreign);
    // One warning per call: destroy, park, pool destroy, un-park, two links and one unlink make
    // seven.
    EXPECT_EQ(log.warnings.size(), 7u);
    EXPECT_EQ(other->unit_count(), 1u);
    EXPECT_EQ(foreign->tag, Unit::LIVE_TAG);
    EXPECT_EQ(unit_manager()->lookup(foreign->handle), foreign);
    EXPECT_EQ(own->parent, nullptr);
}

TEST_F(WorldUnitsTest, RelinkingKeepsOneEntryAndMovesTheChildChain)
{
    const UnitResource *r = crate();
    Unit *p1 = spawn(r, translation(1, 0, 0)), *p2 = spawn(r, translation(0, 1, 0));
    Unit *child = spawn(r), *sibling = spawn(r);
    ASSERT_TRUE(world->link_unit(sibling, 0, p1, 0));
    ASSERT_TRUE(world->link_unit(child, 0, p1, 2));
    // New children go to the front of the chain, so `child`, linked second, comes before
    // `sibling`.
    EXPECT_EQ(p1->first_child, child);
    EXPECT_EQ(child->next_sibling, sibling);
    EXPECT_TRUE(same_local(child->scene_graph.local[0], LocalTransform::identity()));
    // Link kind 2 is what a node linked to another unit reads, and 0 what it reads once released.
    // parent_of then holds a node index in the parent's graph, here node 2.
    EXPECT_EQ(child->scene_graph.link_kind_of(0), 2u);
    EXPECT_EQ(child->scene_graph.parent_of(0), 2u);
    EXPECT_TRUE(child->scene_graph.dirty.test(1));
    EXPECT_TRUE(child->scene_graph.dirty.test(0));
    EXPECT_EQ(world->update_list_size(Unit::LINKED_LIST), 2u);

    // Linked again without an unlink in between. The old link must be undone inside the call: the
    // list stays at 2 entries rather than 3, and p1's chain closes up around the child.
    ASSERT_TRUE(world->link_unit(child, 0, p2, 1));
    EXPECT_EQ(world->update_list_size(Unit::LINKED_LIST), 2u);
    EXPECT_TRUE(on_list(child, Unit::LINKED_LIST));
    EXPECT_EQ(child->parent, p2);
    EXPECT_EQ(p2->first_child, child);
    EXPECT_EQ(child->next_sibling, nullptr);
    EXPECT_EQ(p1->first_child, sibling);
    EXPECT_EQ(sibling->next_sibling, nullptr);

    world->unlink_unit(child);
    EXPECT_EQ(child->parent, nullptr);
    EXPECT_EQ(p2->first_child, nullptr);
    EXPECT_FALSE(on_list(child, Unit::LINKED_LIST));
    EXPECT_EQ(child->scene_graph.link_kind_of(0), 0u);
    EXPECT_EQ(child->scene_graph.parent_world, nullptr);
    EXPECT_TRUE(on_list(sibling, Unit::LINKED_LIST));
}

TEST_F(WorldUnitsTest, RelinkingAnotherNodeToAnotherParentLetsTheOldLinkGoAtItsPose)
{
    UnitResourceDesc single = scene_graph_only_unit();
    // One node only, so a link still naming node 2 would index past this parent's graph.
    single.nodes.resize(1);
    Unit *big = spawn(crate(), translation(5, 0, 0)), *small = spawn(resource(single, 3));
    Unit *child = spawn(crate());
    ASSERT_TRUE(world->link_unit(child, 2, big, 2));
    // Brings the child's world matrices up to date with the link, so the pose read on the next
    // line is the one the old link must be released at.
    child->scene_graph.update();
    const Matrix4x4 linked_pose = child->scene_graph.world[2];
    // Node 2 names node 2 of the big parent; the small parent has only node 0.
    ASSERT_TRUE(world->link_unit(child, 0, small, 0));
    EXPECT_EQ(child->scene_graph.link_kind_of(2), 0u);
    EXPECT_EQ(child->scene_graph.link_kind_of(0), 2u);
    // A graph has a single parent_world pointer, so nodes can't be linked to two different parents
    // at once. That is why linking node 0 forces node 2 loose.
    EXPECT_EQ(child->scene_graph.parent_world, small->scene_graph.world);
    expect_matrix_near(child->scene_graph.local[2].matrix(), linked_pose, "old link's pose");
    EXPECT_EQ(child->parent, small);
    EXPECT_EQ(world->update_list_size(Unit::LINKED_LIST), 1u);
}

TEST_F(WorldUnitsTest, ALinkUnderItselfOrADescendantOrPastTheGraphIsRefused)
{
    const UnitResource *r = crate();
    Unit *a = spawn(r), *b = spawn(r), *c = spawn(r), *d = spawn(r);
    ASSERT_TRUE(world->link_unit(b, 0, a, 0));
    ASSERT_TRUE(world->link_unit(c, 0, b, 0));
    LogLines log;
    // Five refusals: itself, its grandchild, its child, a child node past the graph (nodes are 0
    // to 2), and a parent node past the graph.
    EXPECT_FALSE(world->link_unit(a, 0, a, 0));
    EXPECT_FALSE(world->link_unit(a, 0, c, 0));
    EXPECT_FALSE(world->link_unit(a, 0, b, 0));
    EXPECT_FALSE(world->link_unit(d, 3, a, 0));
    EXPECT_FALSE(world->link_unit(c, 0, a, 99));
    EXPECT_EQ(log.errors.size(), 5u);
    EXPECT_EQ(a->parent, nullptr);
    // The refused move of `c` leaves its existing link in place: arguments are checked before the
    // old link is given up.
    EXPECT_EQ(c->parent, b);
    EXPECT_FALSE(on_list(a, Unit::LINKED_LIST));
    EXPECT_FALSE(on_list(d, Unit::LINKED_LIST));
    EXPECT_EQ(d->parent, nullptr);
    // The chain still ends: the update need of the deepest unit walks to the top.
    c->moving_until_frame = 0;
    b->moving_until_frame = 0;
    a->set_moving(0);
    EXPECT_EQ(c->needs_update() & 1u, 1u);
    a->moving_until_frame = 0;
    EXPECT_EQ(c->needs_update() & 1u, 0u);
}

TEST_F(WorldUnitsTest, ChildrenOfADestroyedOrPooledParentAreLetGoAtTheirWorldPose)
{
    const UnitResource *r = crate();
    // Destroying and parking the parent must release its children alike, so both run the same
    // checks.
    for (bool pooled : {false, true}) {
        Unit *parent = spawn(r, test_pose());
        Unit *child = spawn(r), *grandchild = spawn(r);
        ASSERT_TRUE(world->link_unit(child, 0, parent, 1));
        ASSERT_TRUE(world->link_unit(grandchild, 0, child, 2));
        // World matrices as a scene step would leave them.
        child->scene_graph.update();
        grandchild->scene_graph.update();
        const Matrix4x4 child_world = child->scene_graph.world[0];
        const Matrix4x4 grandchild_world = grandchild->scene_graph.world[0];
        if (pooled) {
            world->remove_pooled_unit(parent);
        } else {
            world->destroy_unit(parent);
        }
        EXPECT_EQ(child->parent, nullptr) << pooled;
        EXPECT_FALSE(on_list(child, Unit::LINKED_LIST)) << pooled;
        EXPECT_EQ(child->scene_graph.parent_world, nullptr) << pooled;
        EXPECT_EQ(child->scene_graph.link_kind_of(0), 0u) << pooled;
        // Once unlinked, node 0 has no parent, so its local must equal the world pose it had under
        // the link.
        expect_matrix_near(child->scene_graph.local[0].matrix(), child_world, "child local");
        // Recomputing from the locals reads nothing freed and finds the same pose.
        child->scene_graph.mark_dirty(0);
        child->scene_graph.update();
        expect_matrix_near(child->scene_graph.world[0], child_world, "child world");
        // The grandchild stays linked to the child.
        EXPECT_EQ(grandchild->parent, child);
        EXPECT_TRUE(on_list(grandchild, Unit::LINKED_LIST));
        grandchild->scene_graph.update();
        expect_matrix_near(grandchild->scene_graph.world[0], grandchild_world, "grandchild world");
        // A destroyed parent is already gone at this point; only the parked one still needs
        // freeing.
        if (pooled)
            world->destroy_pooled_unit(parent);
        world->destroy_unit(grandchild);
        world->destroy_unit(child);
    }
}

TEST_F(WorldUnitsTest, SetLocalRefusesVehicleRootScalesNearZero)
{
    const UnitResource *r = truck();
    const f32 nan = std::numeric_limits<f32>::quiet_NaN();
    struct Case {
        const char *what;
        u32 node;
        Vector3 scale;
        // One warning per refused axis, and a single error that gives the count.
        u32 warnings;
        const char *error; // null: accepted
    };
    // The limit is on the magnitude: 1e-5 and -1e-5 pass, 0.9e-5 does not. NaN must be refused
    // too, although a plain `abs(v) < 1e-5` is false for it. Only node 0 is guarded, so node 1 may
    // be scaled to zero.
    const Case cases[] = {
        {"root (1, 0, 1)", 0, {1, 0, 1}, 1, "Unit: New local pose has been discarded due to 1 improper scale value."},
        {"root (0, 0, 0)", 0, {0, 0, 0}, 3, "Unit: New local pose has been discarded due to 3 improper scale values."},
        {"root 1e-5 exactly", 0, {1e-5f, 1, 1}, 0, nullptr},
        {"root -1e-5", 0, {1, -1e-5f, 1}, 0, nullptr},
        {"root 0.9e-5",
         0,
         {1, 1, 0.9e-5f},
         1,
         "Unit: New local pose has been discarded due to 1 improper scale value."},
        {"root NaN", 0, {nan, 1, 1}, 1, "Unit: New local pose has been discarded due to 1 improper scale value."},
        {"root -0.9e-5 and NaN",
         0,
         {-0.9e-5f, nan, 1},
         2,
         "Unit: New local pose has been discarded due to 2 improper scale values."},
        {"a non-root node at zero", 1, {0, 0, 0}, 0, nullptr},
    };
    for (const Case &c : cases) {
        // A fresh unit for each case, so dirty bits and list membership left by an accepted pose
        // can't leak into the next one.
        Unit *unit = spawn(r);
        // A precondition: the unit starts off the list, so finding it there later is the work of
        // set_local.
        ASSERT_FALSE(on_list(unit, Unit::ANIMATED_LIST)) << c.what;
        const LocalTransform before = unit->scene_graph.local[c.node];
        LocalTransform next = LocalTransform::identity();
        next.position = {1, 2, 3};
        next.scale = c.scale;
        LogLines log;
        unit->set_local(c.node, next);
        EXPECT_EQ(log.warnings.size(), c.warnings) << c.what;
        if (c.error) {
            ASSERT_EQ(log.errors.size(), 1u) << c.what;
            EXPECT_EQ(log.errors[0], c.error) << c.what;
            // A refusal discards the whole pose. The position in `next` was valid, yet it must not
            // be applied either.
            EXPECT_TRUE(same_local(unit->scene_graph.local[c.node], before)) << c.what;
            EXPECT_FALSE(unit->scene_graph.dirty.test(0)) << c.what;
            EXPECT_FALSE(on_list(unit, Unit::ANIMATED_LIST)) << c.what;
        } else {
            EXPECT_TRUE(log.errors.empty()) << c.what;
            EXPECT_TRUE(same_local(unit->scene_graph.local[c.node], next)) << c.what;
            EXPECT_TRUE(unit->scene_graph.dirty.test(c.node + 1)) << c.what;
            EXPECT_TRUE(unit->scene_graph.dirty.test(0)) << c.what;
            EXPECT_TRUE(on_list(unit, Unit::ANIMATED_LIST)) << c.what;
            // An accepted pose keeps the unit counted as moving until five frames past the current
            // one, which is what raises bit 0 of needs_update.
            EXPECT_EQ(unit->moving_until_frame, world->frame() + 5) << c.what;
            EXPECT_EQ(unit->needs_update() & 1u, 1u) << c.what;
        }
        world->destroy_unit(unit);
    }
    // The warning text names the axis and the value.
    Unit *unit = spawn(r);
    LogLines log;
    LocalTransform flat = LocalTransform::identity();
    flat.scale = {1, 0, 1};
    unit->set_local(0, flat);
    ASSERT_EQ(log.warnings.size(), 1u);
    EXPECT_EQ(log.warnings[0],
              "Unit: set_local: new scale `y` value (0.000000) is near 0 but Vehicles can't be scaled to 0.");
}

TEST_F(WorldUnitsTest, SetLocalOfANodePastTheGraphIsIgnoredWithAWarning)
{
    Unit *unit = spawn(crate());
    LogLines log;
    // The graph has nodes 0 to 2, so 3 is the first index past it. The largest u32 is tried as
    // well because adding 1 to it, as the dirty bit index does, wraps to 0.
    unit->set_local(3, LocalTransform::identity());
    unit->set_local(0xffffffffu, LocalTransform::identity());
    EXPECT_EQ(log.warnings.size(), 2u);
    EXPECT_FALSE(unit->scene_graph.dirty.test(0));
    EXPECT_FALSE(on_list(unit, Unit::ANIMATED_LIST));
    // Without a vehicle any scale is taken.
    LocalTransform zero = LocalTransform::identity();
    zero.scale = {0, 0, 0};
    unit->set_local(0, zero);
    EXPECT_TRUE(on_list(unit, Unit::ANIMATED_LIST));
}

TEST_F(WorldUnitsTest, ABoxWithoutMeshesHasMinAboveMaxAndAProperPose)
{
    const UnitResource *r = crate();
    Unit *unit = spawn(r, test_pose());
    UnitBox box = unit->box(false);
    expect_matrix_near(box.pose, unit->scene_graph.world[0], "pose");
    // Min above max on each axis marks an empty box, which can't be mistaken for a box of zero
    // size at the origin.
    EXPECT_GT(box.min.x, box.max.x);
    EXPECT_GT(box.min.y, box.max.y);
    EXPECT_GT(box.min.z, box.max.z);

    // A mirrored root: the pose keeps the translation and stops being a reflection.
    Matrix4x4 mirror = translation(1, 2, 3);
    // Flipping one axis gives determinant -1. The expected pose has its axes negated: the diagonal
    // (-1, 1, 1) becomes (1, -1, -1) with determinant 1, while the translation stays at (1, 2, 3).
    mirror.m[0] = -1.0f;
    Unit *mirrored = spawn(r, mirror);
    box = mirrored->box(true);
    EXPECT_GT(Matrix4x4::determinant(box.pose), 0.0f);
    EXPECT_EQ(box.pose.m[0], 1.0f);
    EXPECT_EQ(box.pose.m[5], -1.0f);
    EXPECT_EQ(box.pose.m[12], 1.0f);
    EXPECT_EQ(box.pose.m[14], 3.0f);
}

TEST_F(WorldUnitsTest, FlowOperationsNeedFlowAndTheCallbackContextFitsTheFlowData)
{
    UnitResourceDesc with_room = scene_graph_only_unit();
    // The context takes four 8-byte pointers and an i32, 36 bytes in all. With 40 bytes of filler,
    // byte 36 is the first that must keep its 0xee.
    with_room.flow_data = std::vector<u8>(40, 0xee);
    UnitResourceDesc short_flow = scene_graph_only_unit();
    // Three bytes can't hold the context, so the call must warn and leave the data as it was.
    short_flow.flow_data = {1, 2, 3};
    Unit *roomy = spawn(resource(with_room, 1));
    Unit *tight = spawn(resource(short_flow, 2));
    Unit *none = spawn(crate());
    EXPECT_TRUE(roomy->has_flow());
    EXPECT_FALSE(none->has_flow());
    EXPECT_EQ(roomy->flow_data_size(), 40u);

    int marker = 0;
    LogLines log;
    roomy->set_flow_callback_context(&marker, &marker, nullptr, roomy, -7);
    const u8 *bytes = roomy->flow_data();
    void *stored = nullptr;
    // The fourth pointer argument lands at offset 24 and the integer at 32. memcpy reads them out
    // of raw bytes without relying on alignment.
    std::memcpy(&stored, bytes + 24, 8);
    EXPECT_EQ(stored, roomy);
    i32 value = 0;
    std::memcpy(&value, bytes + 32, 4);
    EXPECT_EQ(value, -7);
    EXPECT_EQ(bytes[36], 0xee);
    EXPECT_TRUE(log.warnings.empty());

    tight->set_flow_callback_context(&marker, nullptr, nullptr, tight, 1);
    EXPECT_EQ(log.warnings.size(), 1u);
    EXPECT_EQ(tight->flow_data()[0], 1u);
    none->set_flow_callback_context(&marker, nullptr, nullptr, none, 1);
    // Still one: a unit without flow ignores the call silently, while one with too little room
    // warns.
    EXPECT_EQ(log.warnings.size(), 1u);

    EXPECT_EQ(none->flow_output(0x1234, 0), nullptr);
    EXPECT_EQ(roomy->flow_output(0x1234, 0), nullptr);
    // No result to check on these calls: they must simply return, for an event or callback the
    // flow has no use for and for a unit with no flow at all.
    roomy->flow_event(Unit::UNIT_SPAWNED_EVENT);
    roomy->physics_flow_callback(0x00010002u, {Unit::PHYSICS_FLOW_KINDS[0], &marker});
    none->physics_flow_callback(0x00010002u, {Unit::PHYSICS_FLOW_KINDS[0], &marker});
}

TEST_F(WorldUnitsTest, IdsAndNamesReachTheLookup)
{
    const UnitResource *r = crate();
    const IdString64 door("door");
    Unit *a = world->spawn_unit_from_resource(r, IdString64(), Matrix4x4::identity(), 0, nullptr, true, door);
    a->set_id(42);
    EXPECT_EQ(a->id(), 42u);
    // The id is set after the spawn, so this also shows that set_id updates the lookup of a unit
    // already in the world.
    EXPECT_EQ(world->unit_lookup()->unit_by_id(42), a);
    ProxyAllocator scratch("lookup_query", *default_allocator());
    Array<Unit *> named(scratch);
    world->unit_lookup()->units_by_name(door, named);
    ASSERT_EQ(named.size(), 1u);
    EXPECT_EQ(named[0], a);
    world->destroy_unit(a);
    EXPECT_EQ(world->unit_lookup()->unit_by_id(42), nullptr);
}

TEST_F(WorldUnitsTest, DestroyingAWorldTakesLinkedUnitsDownWithoutLeaks)
{
    World *doomed = make_world();
    const UnitResource *r = crate();
    Unit *a = spawn(r, Matrix4x4::identity(), true, IdString64(), doomed);
    Unit *b = spawn(r, Matrix4x4::identity(), true, IdString64(), doomed);
    Unit *c = spawn(r, Matrix4x4::identity(), true, IdString64(), doomed);
    ASSERT_TRUE(doomed->link_unit(b, 0, a, 0));
    ASSERT_TRUE(doomed->link_unit(c, 0, b, 0));
    // Leaves an update queued for a unit that is about to die, so the world's teardown has to cope
    // with the pending entry.
    doomed->queue_unit_update(c, 3);
    const UnitHandle handles[3] = {a->handle, b->handle, c->handle};
    g_notices.clear();
    // The first unit's notice destroys the third: the world's own walk skips it.
    g_destroy_on_unspawn = c;
    LogLines log;
    destroy_world(doomed);
    EXPECT_TRUE(log.errors.empty()) << (log.errors.empty() ? "" : log.errors[0]);
    // One notice per unit, with c's fired from inside a's. A fourth would mean `c` was destroyed
    // twice.
    EXPECT_EQ(g_notices.size(), 3u);
    for (UnitHandle handle : handles)
        EXPECT_EQ(unit_manager()->lookup(handle), nullptr);
}

} // namespace world_units_test
} // namespace ironfern
