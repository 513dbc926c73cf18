// Viewports from their templates to the render side over a render interface whose device only records: templates
// parsed with and without resources, the copy form, the warnings for missing names, registration and the render
// viewport's copy of the resources made and released on the device, rectangle messages and the aspect.
#include "foundation/id_string.h"
#include "foundation/thread_pool.h"
#include "foundation/threading_fixture.h"
#include "frame_flow_worlds.h"
#include "recording_render_device.h"
#include "render/render_interface.h"
#include "render/render_resource.h"
#include "render/render_viewport.h"
#include "render/render_world.h"
#include "render/render_world_proxy.h"
#include "render/viewport.h"
#include "render/viewport_template.h"
#include "render_config_blob.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace ironfern {
namespace viewport_test {

// Serves as the create_device callback in setup(). The tests cast active_device() to
// RecordingRenderDevice, and that cast is only valid as long as this function makes that type.
RenderDevice *make_device(Allocator &allocator, JobManager *, void *)
{
    return allocator.make_new<test::RecordingRenderDevice>();
}

u32 id(const char *name) { return IdString32(name).id; }

// "half" sizes itself from "scene" at 0.5 by 0.5, so it has no size of its own. "unnamed" is wrong
// in two ways: output_rt is a number, and the other two keys are absent.
const char *const TEMPLATES = R"(
    plain = {layer_config = "main" output_rt = "back_buffer" output_dst = "screen"}
    owned = {
        resources = [
            {type = "render_target" name = "scene" width = 64 height = 32 format = "R8G8B8A8"}
            {type = "render_target" name = "half" depends_on = "scene" w_scale = 0.5 h_scale = 0.5}
        ]
        layer_config = "main" output_rt = "scene" output_dst = "back_buffer"
    }
    unnamed = {output_rt = 3}
)";

class ViewportTest : public test::ThreadingTest {
protected:
    RenderInterfaceSetup setup()
    {
        RenderInterfaceSetup s;
        s.rendering = true;
        s.thread_registry = &m_registry;
        s.thread_pool = &m_pool;
        s.create_device = make_device;
        return s;
    }

    // The fixture keeps ownership: the reference stays valid until ~ViewportTest, and a test must
    // not delete it. The name is passed to parse as well, because the warnings are expected to
    // quote it.
    ViewportTemplate &parsed(const char *name)
    {
        auto *t = m_locked.make_new<ViewportTemplate>(m_locked);
        t->parse(m_templates[name], nullptr, nullptr, name);
        m_made.push_back(t);
        return *t;
    }

    // Counts over everything the device has recorded since it was made. Nothing here clears the
    // list, so a later count includes earlier frames.
    u32 packets(test::RecordingRenderDevice &device, u32 kind)
    {
        return u32(std::count_if(device.packets.begin(), device.packets.end(),
                                 [&](const test::RecordedPacket &p) { return p.kind == kind; }));
    }

    ~ViewportTest() override
    {
        // m_made holds raw pointers, so the templates have to go back to m_locked here, while the
        // base fixture and the other members still exist.
        for (ViewportTemplate *t : m_made)
            m_locked.make_delete(t);
    }

    ThreadPool m_pool{m_locked, 0, m_registry, 0};
    test::RenderConfigBlob m_templates{TEMPLATES};
    std::vector<ViewportTemplate *> m_made;
};

TEST_F(ViewportTest, TemplatesParseTheirNamesAndResourcesAndWarnAboutMissingNames)
{
    ViewportTemplate &plain = parsed("plain");
    EXPECT_EQ(plain.layer_config, id("main"));
    EXPECT_EQ(plain.output_render_target, id("back_buffer"));
    EXPECT_EQ(plain.output_destination, id("screen"));
    EXPECT_EQ(plain.resources().size(), 0u);
    EXPECT_TRUE(warnings().empty());

    // Parsed after the check for no warnings, so a warning from this template would show up in the
    // count of three below.
    ViewportTemplate &owned = parsed("owned");
    EXPECT_EQ(owned.resources().size(), 2u);
    EXPECT_NE(owned.resources().find(id("scene")), nullptr);

    // A value of the wrong type counts as a missing name: output_rt is present here, yet its id
    // stays 0 and it is warned about like the absent keys.
    ViewportTemplate &unnamed = parsed("unnamed");
    EXPECT_EQ(unnamed.layer_config, 0u) << "never the hash of an empty text";
    EXPECT_EQ(unnamed.output_render_target, 0u) << "a number is no name";
    EXPECT_EQ(unnamed.output_destination, 0u);
    const auto logged = warnings();
    ASSERT_EQ(logged.size(), 3u);
    // The loop pairs warning i with key i, so this order is the order in which parse has to report
    // the names.
    const char *keys[] = {"layer_config", "output_rt", "output_dst"};
    for (u32 i = 0; i < 3; ++i) {
        EXPECT_NE(logged[i].text.find("`unnamed`"), std::string::npos) << logged[i].text;
        EXPECT_NE(logged[i].text.find(keys[i]), std::string::npos) << logged[i].text;
    }

    // The source has two resources, so the 0 below shows that they were left behind and not that
    // there was nothing to copy.
    ViewportTemplate copy(m_locked, owned);
    EXPECT_EQ(copy.layer_config, owned.layer_config);
    EXPECT_EQ(copy.output_render_target, owned.output_render_target);
    EXPECT_EQ(copy.output_destination, owned.output_destination);
    EXPECT_EQ(copy.resources().size(), 0u) << "the copy form starts without resources";
}

TEST_F(ViewportTest, RenderViewportsMakeAndReleaseOnlyTheirOwnResources)
{
    RenderInterface ri(setup());
    auto &device = static_cast<test::RecordingRenderDevice &>(ri.active_device());
    test::FrameWorlds worlds;
    test::FrameWorld *world = worlds.add(ri);
    RenderWorldProxy &proxy = world->render_world();
    // The render side's counterpart of the same world, looked up by the world's pointer. The proxy
    // takes the requests, and this object is where their results are checked.
    RenderWorld &render_world = *ri.find_render_world(world);
    ViewportTemplate &plain = parsed("plain");
    ViewportTemplate &owned = parsed("owned");

    Viewport bare(m_locked, plain), full(m_locked, owned);
    proxy.create_viewport(bare);
    proxy.create_viewport(full);
    // Handles are given out by create_viewport itself, before a frame is rendered, and count up
    // from 0 in a new world. The two lookups by handle below depend on this creation order.
    EXPECT_EQ(bare.handle, 0);
    EXPECT_EQ(full.handle, 1);
    // A frame is rendered and finished before the render side is inspected; the lookups below need
    // both creations to have been carried out.
    ri.render_world(world, 0.0f, 0.0f, 0);
    ri.finish();

    auto *bare_side = static_cast<RenderViewport *>(render_world.object_by_handle(0));
    auto *full_side = static_cast<RenderViewport *>(render_world.object_by_handle(1));
    ASSERT_NE(bare_side, nullptr);
    ASSERT_NE(full_side, nullptr);
    EXPECT_EQ(bare_side->type_id, u32(RENDER_OBJECT_TYPE_VIEWPORT));
    EXPECT_EQ(bare_side->resources.size(), 0u);
    EXPECT_EQ(full_side->layer_config, id("main"));
    EXPECT_EQ(full_side->output_render_target, id("scene"));
    ASSERT_EQ(full_side->resources.size(), 2u);
    auto *scene = static_cast<RenderResource *>(full_side->resources.find(id("scene")));
    auto *half = static_cast<RenderResource *>(full_side->resources.find(id("half")));
    EXPECT_NE(scene, owned.resources().find(id("scene"))) << "the render side owns copies";
    // The link between the copies must lead to the copied "scene". If it led to the template's
    // resource, it would point at a description that has no device object.
    EXPECT_EQ(half->follows, scene);
    EXPECT_NE(scene->index(), RenderResource::NO_INDEX) << "made on the device";
    EXPECT_EQ(static_cast<RenderResource *>(owned.resources().find(id("scene")))->index(), RenderResource::NO_INDEX)
        << "the template's own descriptions get no GPU object";
    // The following target waits for a swap chain's alias map; the bare viewport makes nothing.
    EXPECT_EQ(packets(device, CREATE_RENDER_TARGET), 1u);

    // The handles identify the render-side objects. The local Viewport variables live on to the
    // end of the test; only their counterparts are removed, once the next frame has been rendered.
    proxy.destroy_object(u32(bare.handle));
    proxy.destroy_object(u32(full.handle));
    ri.render_world(world, 0.0f, 0.0f, 0);
    ri.finish();
    EXPECT_EQ(render_world.object_count(), 0u);
    // One release answers the one creation: "half" never got a device object, so there is nothing
    // to release for it.
    EXPECT_EQ(packets(device, RELEASE_RENDER_TARGET), 1u);
    worlds.release_all(ri);
    ri.finish();
    // Checked last so that errors logged while the worlds are released count too.
    EXPECT_TRUE(errors().empty());
}

TEST_F(ViewportTest, SetRectReachesTheRenderSideAndScalesTheAspect)
{
    RenderInterface ri(setup());
    test::FrameWorlds worlds;
    test::FrameWorld *world = worlds.add(ri);
    RenderWorldProxy &proxy = world->render_world();
    RenderWorld &render_world = *ri.find_render_world(world);
    Viewport viewport(m_locked, parsed("plain"));
    EXPECT_EQ(viewport.tag, Viewport::TAG);
    viewport.set_rect(0.25f, 0.25f, 0.5f, 0.5f);
    EXPECT_EQ(viewport.rect[2], 0.5f) << "stored before it is registered";
    // Back to the full rectangle before registration, so the first values read on the render side
    // must be 0, 0, 1, 1 and not the quarter offsets stored a moment ago.
    viewport.set_rect(0.0f, 0.0f, 1.0f, 1.0f);
    proxy.create_viewport(viewport);
    ri.render_world(world, 0.0f, 0.0f, 0);
    ri.finish();
    auto &side = *static_cast<RenderViewport *>(render_world.object_by_handle(u32(viewport.handle)));
    const NormalizedViewport fresh = side.viewport_rect();
    const f32 expected[6] = {0, 0, 1, 1, 0, 1};
    const f32 got[6] = {fresh.x, fresh.y, fresh.width, fresh.height, fresh.min_depth, fresh.max_depth};
    for (u32 i = 0; i < 6; ++i)
        EXPECT_EQ(got[i], expected[i]) << i;

    // The viewport is registered now, so the new rectangle reaches the existing render object with
    // the next frame; side still refers to that same object.
    viewport.set_rect(0.0f, 0.0f, 0.5f, 1.0f);
    ri.render_world(world, 0.0f, 0.0f, 0);
    ri.finish();
    EXPECT_EQ(side.rect[2], 0.5f);
    // Half the width at full height halves the aspect: 16/9 * 0.5 / 1.0 = 8/9.
    EXPECT_FLOAT_EQ(side.aspect(16.0f / 9.0f), 8.0f / 9.0f);
    EXPECT_EQ(side.viewport_rect().width, 0.5f);

    proxy.destroy_object(u32(viewport.handle));
    worlds.release_all(ri);
    ri.finish();
}

} // namespace viewport_test
} // namespace ironfern
