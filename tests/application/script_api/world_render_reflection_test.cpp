// A world of a booted script game with rendering on: what a script's changes to its units put into the state
// record the world hands off, read while the record is on its way to the renderer.
#include "entity/mesh_component.h"
#include "platform/window/headless_window_backend.h"
#include "render/mesh_object.h"
#include "render/material.h"
#include "render/render_interface.h"
#include "render/mesh_geometry.h"
#include "render/render_mesh_object.h"
#include "render/render_scene_graph.h"
#include "render/render_world.h"
#include "render/render_world_proxy.h"
#include "support/state_reflection_decoder.h"
#include "unit_script_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace ironfern::application_test {
namespace {

// Shared by the test's thread and the renderer's. It is a global because the callback that polls
// it captures nothing.
std::atomic<bool> g_hold{false};

// Each frame's render callback moves the unit u of the world w, when there is one, and writes it at once.
const char MOVING_BOOT_SCRIPT[] = R"(
local World, Unit, Vector3 = ironfern.World, ironfern.Unit, ironfern.Vector3
n = 0
function init() end
function update(dt) if w then World.update(w, dt) end end
function render()
    if u then
        n = n + 1
        Unit.set_local_position(u, 1, Vector3(0, n, 0))
        World.update_unit(w, u)
    end
end
function shutdown() end
)";

// Boots a script game on a headless window with rendering on, and lets a test stall the renderer
// so that it can read a handed-off record before it is consumed.
class WorldRenderReflectionTest : public ::testing::Test {
protected:
    // The window backend and the rendering flag have to be in place before boot_units, which
    // starts the application that uses them.
    WorldRenderReflectionTest() : backend(*default_allocator())
    {
        set_window_backend(&backend);
        s.rendering = true;
        s.boot_units(MOVING_BOOT_SCRIPT, true);
    }
    ~WorldRenderReflectionTest() override
    {
        // The application goes first, while its window backend is still installed; only then is
        // the backend withdrawn.
        s.app.reset();
        set_window_backend(nullptr);
    }

    // The renderer waits in a callback until release: a record handed off meanwhile stays as it was written.
    void hold_renderer(RenderInterface &ri)
    {
        // Raised before the callback is queued. In the other order the renderer could run the
        // callback, see false and pass straight through.
        g_hold = true;
        ri.run_callback(
            [](void *) {
                // Spins until the flag drops, so release_renderer has to come before any finish(),
                // which would otherwise wait for this callback.
                while (g_hold)
                    std::this_thread::yield();
            },
            nullptr, 0);
    }
    static void release_renderer() { g_hold = false; }

    // Declared before the script fixture so that it is destroyed after it.
    HeadlessWindowBackend backend;
    UnitScript s;
};

// Follows one move from script to renderer: the record is decoded while the renderer is held, then
// the renderer's own copy is read once it has caught up.
TEST_F(WorldRenderReflectionTest, AUnitMovedByAScriptSendsItsGraphsWorldTransformsUnderTheGraphsHandle)
{
    ASSERT_TRUE(s.app->render_interface()->rendering_enabled());
    ASSERT_EQ(s.run("w = Application.new_world() u = World.spawn_unit(w, 'units/crate') "
                    "m = World.spawn_unit(w, 'units/meshed') World.update(w, 0.016)"),
              "");
    World *world = s.world("w");
    Unit *crate = s.unit("u"), *meshed = s.unit("m");
    ASSERT_NE(world, nullptr);
    ASSERT_TRUE(crate && meshed);
    ASSERT_TRUE(world->is_render_enabled());
    RenderWorldProxy &proxy = world->render_world();
    RenderInterface &ri = *s.app->render_interface();

    // The scene graph and the meshes take their handles from one counter, the mesh's materials before the mesh.
    const u32 graph_handle = crate->scene_graph.render_handle;
    // All bits set would mean that the spawn gave the graph no handle, and the record could not be
    // matched to it.
    ASSERT_NE(graph_handle, 0xffffffffu);
    const u32 meshed_graph = meshed->scene_graph.render_handle;
    const MeshObject &mesh = *meshed->meshes[0].mesh;
    ASSERT_EQ(mesh.materials.size(), 2u);
    // If the graph has handle 7, its two materials have 8 and 9 and the mesh has 10. An object
    // that took a handle in between would shift these.
    EXPECT_EQ(u32(mesh.materials[0]->handle), meshed_graph + 1);
    EXPECT_EQ(u32(mesh.materials[1]->handle), meshed_graph + 2);
    EXPECT_EQ(u32(mesh.handle), meshed_graph + 3);

    // Settle: the spawn frame's record goes, and a quiet frame follows.
    ri.render_world(world, 0.0f, 0.0f, 0);
    ri.frame_update(0.016f);
    ASSERT_EQ(s.run("World.update(w, 0.016)"), "");
    ri.render_world(world, 0.0f, 0.0f, 0);
    ri.frame_update(0.016f);
    // Everything queued so far is finished before the renderer is held, so the next record
    // contains only the move under test.
    ri.finish();

    hold_renderer(ri);
    ASSERT_EQ(s.run("Unit.set_local_position(u, 1, Vector3(0, 5, 0)) World.update(w, 0.016)"), "");
    // The pointer is taken before the hand-off because render_world switches the proxy to another
    // stream, as the check after it confirms.
    StateReflectionStream *handed_off = proxy.current_stream();
    ri.render_world(world, 0.0f, 0.0f, 0);
    ASSERT_NE(proxy.current_stream(), handed_off);
    std::vector<test::DecodedMessage> transforms;
    // Decoding has to be done before the renderer is released, since from then on the stream is
    // the renderer's to consume.
    for (const test::DecodedMessage &m : test::decode_stream(*handed_off))
        if (m.type_id() == RENDER_OBJECT_TYPE_SCENE_GRAPH)
            transforms.push_back(m);
    release_renderer();
    ASSERT_EQ(transforms.size(), 1u) << "one message for the one graph that changed";
    EXPECT_EQ(transforms[0].handle(), graph_handle);
    EXPECT_EQ(transforms[0].sub_operation(), 0u);
    // Only the root was moved, yet all three nodes are listed, because the world transforms of its
    // children change with it.
    EXPECT_EQ(transforms[0].world_transform_nodes(), (std::vector<u32>{0, 1, 2}));
    EXPECT_NE(transforms[0].list, "create");

    // The render-side object may be read from this thread only after the renderer has worked
    // through its queue.
    ri.finish();
    const auto *render_side =
        static_cast<const RenderSceneGraph *>(ri.find_render_world(world)->object_by_handle(graph_handle));
    ASSERT_NE(render_side, nullptr);
    // Element 13 of the 16 is the y translation, so the script's Vector3(0, 5, 0) shows up here as
    // 5.
    EXPECT_EQ(render_side->current[0].m[13], 5.0f) << "the renderer's copy of the root moved";
}

// Here the application's own frame loop drives the world through the boot script's callbacks, with
// no explicit render_world call from the test.
TEST_F(WorldRenderReflectionTest, ChangesFromTheScriptsRenderCallbackReachTheRendererEveryFrame)
{
    ASSERT_EQ(s.run("w = Application.new_world() u = World.spawn_unit(w, 'units/crate')"), "");
    World *world = s.world("w");
    const u32 graph_handle = s.unit("u")->scene_graph.render_handle;
    // w and u are already set, so each update's render callback raises n by one and puts the unit
    // at y = n: 1 after the first frame, 100 after the last.
    for (u32 frame = 0; frame < 100; ++frame)
        ASSERT_TRUE(s.app->update()) << frame;
    RenderInterface &ri = *s.app->render_interface();
    ri.finish();
    // Confirms that the callback ran once per frame. A skipped or doubled call would make the
    // position check below meaningless.
    EXPECT_EQ(s.run("return n"), "100");
    const auto *render_side =
        static_cast<const RenderSceneGraph *>(ri.find_render_world(world)->object_by_handle(graph_handle));
    ASSERT_NE(render_side, nullptr);
    EXPECT_EQ(render_side->current[0].m[13], 100.0f) << "the last frame's move was applied";
}

// A spawned mesh reaches the renderer with its batches on its materials (the fallback where the unit names none),
// and its destroy takes the materials down before the mesh.
TEST_F(WorldRenderReflectionTest, AMeshsRenderSideDrawsWithItsMaterialsAndGoesAfterThem)
{
    ASSERT_EQ(s.run("w = Application.new_world() m = World.spawn_unit(w, 'units/meshed') World.update(w, 0.016)"), "");
    World *world = s.world("w");
    Unit *meshed = s.unit("m");
    ASSERT_TRUE(world && meshed);
    RenderWorldProxy &proxy = world->render_world();
    RenderInterface &ri = *s.app->render_interface();
    const MeshObject &mesh = *meshed->meshes[0].mesh;
    // Handles are copied out as plain numbers because the mesh and its materials are gone by the
    // time the destroy messages are compared.
    const u32 mesh_handle = u32(mesh.handle);
    std::vector<u32> material_handles;
    for (const Material *material : mesh.materials) {
        ASSERT_NE(material, nullptr);
        material_handles.push_back(u32(material->handle));
    }
    // Hands off the record with the creates; after finish() the render-side mesh can be looked up
    // by its handle.
    ri.render_world(world, 0.0f, 0.0f, 0);
    ri.finish();
    RenderWorld &render_world = *ri.find_render_world(world);
    auto *render_side = static_cast<const RenderMeshObject *>(render_world.object_by_handle(mesh_handle));
    ASSERT_NE(render_side, nullptr);
    ASSERT_EQ(render_side->type_id, u32(RENDER_OBJECT_TYPE_MESH));
    ASSERT_EQ(render_side->batches.size(), mesh.geometry->batches.size());
    // Each batch must have both a resolved material pointer and a handle from this mesh's own
    // list, so a batch bound to another mesh's material would fail.
    for (const MeshBatch &batch : render_side->batches) {
        EXPECT_NE(batch.render_material, nullptr);
        EXPECT_NE(std::find(material_handles.begin(), material_handles.end(), batch.material_handle),
                  material_handles.end());
    }

    // Read before the destroy, after which the unit may no longer be touched.
    const u32 graph_handle = meshed->scene_graph.render_handle;
    hold_renderer(ri);
    ASSERT_EQ(s.run("World.destroy_unit(w, m) World.update(w, 0.016)"), "");
    StateReflectionStream *handed_off = proxy.current_stream();
    ri.render_world(world, 0.0f, 0.0f, 0);
    std::vector<u32> destroyed;
    // Destroys are read from the "final" list in stream order. The unit's scene graph sends its
    // own message there, which is left out so that only the mesh and its materials remain.
    for (const test::DecodedMessage &m : test::decode_stream(*handed_off))
        if (m.list == "final" && m.handle() != graph_handle)
            destroyed.push_back(m.handle());
    release_renderer();
    // With materials 8 and 9 and mesh 10, the expected order is 8, 9, 10. The vectors are compared
    // element by element, so a mesh destroyed first would fail.
    std::vector<u32> expected = material_handles;
    expected.push_back(mesh_handle);
    EXPECT_EQ(destroyed, expected);
    ri.finish();
    EXPECT_EQ(render_world.object_by_handle(mesh_handle), nullptr);
}

// A mesh component's mesh goes through the same proxy operations: its create when attached, and when its entity goes
// its materials' destroys and then its own.
TEST_F(WorldRenderReflectionTest, AMeshComponentsMeshPostsItsCreateAndItsDestroysWhenItsEntityGoes)
{
    ASSERT_EQ(s.run("w = Application.new_world() e = ironfern.EntityManager.create(w)"), "");
    World *world = s.world("w");
    ASSERT_NE(world, nullptr);
    lua_getglobal(s.state, "e");
    // The userdata pointer is itself the encoded entity handle, so it is converted and not
    // followed.
    const Entity entity = script_value_handle(lua_touserdata(s.state, -1));
    lua_pop(s.state, 1);
    auto *meshes = static_cast<MeshComponent *>(world->component_manager(World::MESH_COMPONENT));
    ASSERT_NE(meshes, nullptr);
    RenderWorldProxy &proxy = world->render_world();
    RenderInterface &ri = *s.app->render_interface();

    // The mesh and its materials come from the component manager's allocator, and the test never
    // frees them itself: they are to go with the entity.
    MeshObject *mesh = meshes->allocator().make_new<MeshObject>(meshes->allocator());
    mesh->flags = 0x1;
    for (u32 k = 0; k < 2; ++k)
        mesh->materials.push_back(meshes->allocator().make_new<Material>(meshes->allocator()));
    // The component instance has to exist first, since the mesh is attached by its index.
    const u32 instance = meshes->create(entity, 1);
    meshes->attach_mesh_object(instance, mesh);
    // Attaching is what gives out the handles, so the expected list can only be built after it.
    ASSERT_NE(mesh->handle, -1);
    const std::vector<u32> expected = {u32(mesh->materials[0]->handle), u32(mesh->materials[1]->handle),
                                       u32(mesh->handle)};
    std::vector<u32> created;
    // This stream has not been handed off yet, so it can be read without holding the renderer.
    // Creates are addressed to the render world and carry the new object's handle; the filter
    // drops those of other objects.
    for (const test::DecodedMessage &m : test::decode_stream(*proxy.current_stream()))
        if (m.list == "create" && m.type_id() == RENDER_OBJECT_TYPE_RENDER_WORLD &&
            std::find(expected.begin(), expected.end(), m.handle()) != expected.end())
            created.push_back(m.handle());
    // The materials are created before the mesh that refers to them.
    EXPECT_EQ(created, expected);
    ri.render_world(world, 0.0f, 0.0f, 0);
    ri.finish();
    // Index 2 is the mesh, after its two materials.
    EXPECT_NE(ri.find_render_world(world)->object_by_handle(expected[2]), nullptr);

    hold_renderer(ri);
    // The entity is destroyed and the world updated before the stream is fetched, so the resulting
    // destroys are in the record about to be handed off.
    ASSERT_EQ(s.run("ironfern.EntityManager.destroy(e) World.update(w, 0.016)"), "");
    StateReflectionStream *handed_off = proxy.current_stream();
    ri.render_world(world, 0.0f, 0.0f, 0);
    std::vector<u32> destroyed;
    for (const test::DecodedMessage &m : test::decode_stream(*handed_off))
        if (m.list == "final" &&
            std::find(expected.begin(), expected.end(), m.handle()) != expected.end())
            destroyed.push_back(m.handle());
    release_renderer();
    // The same list serves for both directions: the materials come first in the destroys as they
    // did in the creates.
    EXPECT_EQ(destroyed, expected);
    ri.finish();
    EXPECT_EQ(ri.find_render_world(world)->object_by_handle(expected[2]), nullptr);
}

} // namespace
} // namespace ironfern::application_test
