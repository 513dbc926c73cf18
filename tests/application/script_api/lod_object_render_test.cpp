// A unit's LOD object in a world of a booted script game with rendering on: its render side is built with the
// unit's meshes, and hiding and showing the unit from a script reaches the render world's culling sets.
#include "platform/window/headless_window_backend.h"
#include "render/lod_object.h"
#include "render/mesh_object.h"
#include "render/render_interface.h"
#include "render/render_lod_object.h"
#include "render/render_world.h"
#include "render/render_world_proxy.h"
#include "support/state_reflection_decoder.h"
#include "unit_script_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace ironfern::application_test {
namespace {

// While this is true, the callback queued in the test keeps spinning, so the work queued behind it
// waits. It is atomic because the test sets and clears it while the callback polls it from another
// thread.
std::atomic<bool> g_hold_lod{false};

const IdString64 LODDED("units/lodded");

// One mesh (flags 0x1) drawn by the LOD object's only step; the object joins the viewport set.
std::vector<ApplicationFixture::BootResource> lodded_unit()
{
    test::UnitResourceDesc unit = test::scene_graph_only_unit();
    test::UnitGeometryDesc geometry = test::make_triangle_geometry(3, {0, 1, 2}, 1);
    geometry.material_slots = {IdString32("body").id};
    unit.geometries.push_back(geometry);
    unit.meshes.push_back({IdString32("hull").id, 0, 1, 0, 1, {-1, -1, -1, 1, 1, 1, 2}});
    test::UnitLODDesc lod;
    lod.name = IdString32("lod").id;
    // The trailing {0} is an index into unit.meshes, so this step draws the hull pushed above.
    lod.steps = {{1.0f, 0.0f, {0}}};
    lod.bounding_volume = {-1, -1, -1, 1, 1, 1, 2};
    lod.culling_flags = 0x1;
    unit.lod_objects = {lod};
    return {{UnitResource::RESOURCE_TYPE, LODDED.id, test::write_unit_resource(unit).bytes}};
}

class LODObjectRenderTest : public ::testing::Test {
protected:
    LODObjectRenderTest() : backend(*default_allocator())
    {
        // The backend and the rendering flag must both be in place before boot_units starts the
        // game.
        set_window_backend(&backend);
        s.rendering = true;
        s.boot_units(EMPTY_BOOT_SCRIPT, false, lodded_unit());
    }
    ~LODObjectRenderTest() override
    {
        // The app goes down while the backend is still installed. Left to member destruction, it
        // would outlive the set_window_backend(nullptr) below.
        s.app.reset();
        set_window_backend(nullptr);
    }

    // Declared before s, so it is built first and destroyed last.
    HeadlessWindowBackend backend;
    UnitScript s;
};

TEST_F(LODObjectRenderTest, HidingAndShowingTheUnitReachesTheRenderSidesCullingEntry)
{
    // w and u are left global so that the lookups by name below can find them.
    ASSERT_EQ(s.run("w = Application.new_world() u = World.spawn_unit(w, 'units/lodded') World.update(w, 0.016)"), "");
    World *world = s.world("w");
    Unit *unit = s.unit("u");
    ASSERT_TRUE(world && unit);
    ASSERT_EQ(unit->lod_objects.size(), 1u);
    const LODObject &lod = *unit->lod_objects[0];
    const u32 lod_handle = u32(lod.handle);
    EXPECT_GT(lod_handle, u32(unit->meshes[0].mesh->handle)) << "after the unit's meshes";
    RenderWorldProxy &proxy = world->render_world();
    RenderInterface &ri = *s.app->render_interface();
    // The first frame builds the render side, and finish() waits for it, so the objects can be
    // read from this thread.
    ri.render_world(world, 0.0f, 0.0f, 0);
    ri.finish();
    RenderWorld &render_world = *ri.find_render_world(world);
    const auto *render_side = static_cast<const RenderLODObject *>(render_world.object_by_handle(lod_handle));
    ASSERT_NE(render_side, nullptr);
    ASSERT_EQ(render_side->type_id, u32(RENDER_OBJECT_TYPE_LOD_OBJECT));
    ASSERT_EQ(render_side->steps.size(), 1u);
    ASSERT_EQ(render_side->steps[0].meshes.size(), 1u);
    // A step refers to its mesh by render world index, not by handle, so the handle is translated
    // before comparing.
    EXPECT_EQ(render_side->steps[0].meshes[0].reference,
              render_world.index_by_handle(u32(unit->meshes[0].mesh->handle)));
    const u32 index = render_world.index_by_handle(lod_handle);
    ASSERT_LT(index, render_world.viewport_set().entries().size());
    EXPECT_EQ(render_world.viewport_set().entries()[index].active, 1);

    // The entry starts active, so hiding comes first and each pass makes a real change: 1 to 0,
    // then 0 to 1.
    for (const bool visible : {false, true}) {
        g_hold_lod = true;
        ri.run_callback(
            [](void *) {
                while (g_hold_lod)
                    std::this_thread::yield();
            },
            nullptr, 0);
        ASSERT_EQ(s.run(visible ? "Unit.set_unit_visibility(u, true)" : "Unit.set_unit_visibility(u, false)"), "");
        // Fetched before render_world hands the stream over, while it is still the current one.
        StateReflectionStream *handed_off = proxy.current_stream();
        ri.render_world(world, 0.0f, 0.0f, 0);
        std::vector<test::DecodedMessage> posted;
        for (const test::DecodedMessage &m : test::decode_stream(*handed_off))
            if (m.type_id() == RENDER_OBJECT_TYPE_LOD_OBJECT)
                posted.push_back(m);
        // Released once decoding is done, and before finish(), which would otherwise wait on the
        // spinning callback for ever.
        g_hold_lod = false;
        ASSERT_EQ(posted.size(), 1u) << visible;
        EXPECT_EQ(posted[0].sub_operation(), 0u);
        EXPECT_EQ(posted[0].list, "create");
        EXPECT_EQ(posted[0].handle(), lod_handle);
        EXPECT_EQ(posted[0].u32_at(32), 0x1u);
        // The flags at 32 stay 0x1 in both passes; only this field follows visibility, 0 when
        // hidden and 1 when shown.
        EXPECT_EQ(posted[0].field(36, 1), visible ? 1u : 0u);
        ri.finish();
        EXPECT_EQ(render_world.viewport_set().entries()[index].active, visible ? 1 : 0) << visible;
    }
}

} // namespace
} // namespace ironfern::application_test
