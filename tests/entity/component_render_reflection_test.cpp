// The transform and scene-graph components over a world proxy that renders: their render scene graphs are
// registered with create messages, and the graphs a frame moved go out as world transforms in update lists they
// reserve in the world's record.
#include "entity/scene_graph_component.h"
#include "entity/transform_component.h"
#include "foundation/thread_pool.h"
#include "foundation/threading_fixture.h"
#include "render/recording_render_device.h"
#include "render/render_interface.h"
#include "render/render_world.h"
#include "render/render_world_proxy.h"
#include "scene/scene_graph.h"
#include "support/state_reflection_decoder.h"

#include <gtest/gtest.h>

namespace ironfern {
namespace component_render_reflection_test {

// Matches the create_device hook of the setup. The device comes from the allocator the hook is
// given.
RenderDevice *make_device(Allocator &allocator, JobManager *, void *)
{
    return allocator.make_new<test::RecordingRenderDevice>();
}

// Builds a render interface around the recording device, along with a render world and its proxy.
// The setup points at m_registry and m_pool, which already exist when the constructor body runs.
class ComponentRenderReflectionTest : public test::ThreadingTest {
protected:
    ComponentRenderReflectionTest()
    {
        RenderInterfaceSetup setup;
        setup.rendering = true;
        setup.thread_registry = &m_registry;
        setup.thread_pool = &m_pool;
        setup.create_device = make_device;
        ri = std::make_unique<RenderInterface>(setup);
        side = ri->create_render_world(true);
    }
    ~ComponentRenderReflectionTest() override
    {
        // Never registered: the render side goes with the test, its record's creations with it.
        ri->allocator().make_delete(side.render_world);
        // World and proxy go back to the interface's own allocator, so both must be deleted before
        // ri is reset.
        ri->allocator().make_delete(side.proxy);
        ri.reset();
    }

    ThreadPool m_pool{m_locked, 0, m_registry, 0};
    std::unique_ptr<RenderInterface> ri;
    RenderWorldPair side{};
};

// Entity 1 has just a transform, whose render graph is requested below; entity 2 has a transform
// and a three-node scene graph. Two graphs are thus expected in the stream, and the transform b
// adds no message of its own.
TEST_F(ComponentRenderReflectionTest, MovedGraphsGoOutAsWorldTransformsUnderTheirHandles)
{
    RenderWorldProxy &proxy = *side.proxy;
    ASSERT_TRUE(proxy.rendering_enabled());
    TransformComponent transforms(proxy, m_locked);
    SceneGraphComponent graphs(proxy, nullptr, transforms, m_locked);
    // Each component needs the other: graphs receives transforms in its constructor, so the
    // reverse link can be set only afterwards.
    transforms.set_scene_graph_component(&graphs);

    const u32 a = transforms.create(1, 0);
    const u32 b = transforms.create(2, 0);
    for (u32 t : {a, b})
        transforms.update_world_transforms(t);
    const SceneGraph *render_graph = transforms.render_scene_graph(a);
    SceneGraph description(3);
    for (u32 k = 0; k < 3; ++k) {
        description.local[k] = LocalTransform::identity();
        // Puts k - 1 in the upper 16 bits for nodes after the first, which gives 0, 0x00000001 and
        // 0x00010001 for the three nodes.
        description.links[k] = k ? ((k - 1) << 16) | 1u : 0u;
        description.names[k] = IdString32::from_id(0x100 + k);
        description.world[k] = Matrix4x4::identity();
    }
    const u32 s = graphs.create(2, 0);
    graphs.set_scene(s, &description);
    const SceneGraph *own_graph = graphs.scene_graph(s);
    ASSERT_TRUE(render_graph && own_graph);
    transforms.update();
    graphs.update();

    StateReflectionStream &stream = *proxy.current_stream();
    std::vector<test::DecodedMessage> creates;
    for (const test::DecodedMessage &m : test::decode_stream(stream))
        if (m.list == "create")
            creates.push_back(m);
    ASSERT_EQ(creates.size(), 2u);
    EXPECT_EQ(creates[0].handle(), render_graph->render_handle);
    EXPECT_EQ(creates[1].handle(), own_graph->render_handle);
    EXPECT_NE(render_graph->render_handle, own_graph->render_handle);

    // Decoding the stream again also returns the earlier messages, so this count marks where the
    // lists of the coming move begin.
    const u32 lists_before = stream.update_list_count;
    LocalTransform moved = LocalTransform::identity();
    moved.position = {3, 0, 0};
    transforms.local(a) = moved;
    transforms.local(b) = moved;
    // Writing the local transform is not enough; the world transforms must be recomputed before
    // the two updates send them.
    for (u32 t : {a, b})
        transforms.update_world_transforms(t);
    transforms.update();
    graphs.update();

    std::vector<test::DecodedMessage> moves;
    // The list number follows a seven-character prefix. The two names without a number are
    // excluded first, because substr(7) throws on strings shorter than that.
    for (const test::DecodedMessage &m : test::decode_stream(stream))
        if (m.list != "create" && m.list != "final" && std::stoul(m.list.substr(7)) >= lists_before)
            moves.push_back(m);
    ASSERT_EQ(moves.size(), 2u);
    EXPECT_EQ(stream.update_list_count, lists_before + 2) << "a list of its own for each refresh";
    // The order follows the updates: transforms ran first, then graphs.
    EXPECT_EQ(moves[0].handle(), render_graph->render_handle);
    EXPECT_EQ(moves[0].world_transform_nodes(), std::vector<u32>{0});
    EXPECT_EQ(moves[1].handle(), own_graph->render_handle);
    // Moving the root changes the world matrices of its descendants too, so nodes 0, 1 and 2 are
    // sent, against a single node for the plain transform.
    EXPECT_EQ(moves[1].world_transform_nodes(), (std::vector<u32>{0, 1, 2}));
    f32 x;
    // Reads the float at byte 88, element 12 of the matrix that starts at byte 40, where the x
    // translation lies. The copy avoids reading a float through a byte pointer.
    std::memcpy(&x, moves[1].bytes + 40 + 12 * 4, sizeof x);
    EXPECT_EQ(x, 3.0f) << "the root's world matrix carries the move";
    transforms.destroy(a);
    graphs.destroy(s);
}

} // namespace component_render_reflection_test
} // namespace ironfern
