// The render data component switched on: a render configuration whose "renderable_types" names a light type, loaded
// through the resource manager, and an entity spawned with a render-data tag of that name, whose values reach the
// render side's table and light after the frame's hand-off; a change of one property follows in the next.
#include "entity/property_key.h"
#include "entity/render_data_component.h"
#include "entity/transform_component.h"
#include "foundation/compiled_settings.h"
#include "foundation/config_reader.h"
#include "foundation/config_value.h"
#include "foundation/id_string.h"
#include "foundation/thread_pool.h"
#include "foundation/threading_fixture.h"
#include "render/null_render_device.h"
#include "render/render_config_resource.h"
#include "render/render_globals.h"
#include "render/render_interface.h"
#include "render/render_world.h"
#include "render/render_world_proxy.h"
#include "render/rendered_world.h"
#include "render/renderable_type.h"
#include "resource/bundle_reader.h"
#include "resource/disk_file_system.h"
#include "resource/resource_loader.h"
#include "resource/resource_manager.h"
#include "support/entity_manager_scope.h"
#include "support/temp_directory.h"
#include "writers/bundle_writer.h"
#include "writers/entity_writer.h"
#include "writers/renderable_type_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace ironfern {
namespace render_data_lights_test {

// Packs a one-light configuration into a bundle on disk, loads it, and follows one entity's light
// from the component to the render side. The fixture does the loading and unloading, and
// DrawnWorld hands the interface the proxy that the components write to. The test changes values
// through the component, then calls render_world and finish before it reads the RenderWorld
// directly. The configuration can be loaded by name only after its resources are in, and the
// teardown undoes these steps in the opposite order.
class DrawnWorld final : public RenderedWorld {
public:
    explicit DrawnWorld(RenderWorldProxy &proxy) : m_proxy(&proxy) {}
    RenderWorldProxy &render_world() override { return *m_proxy; }
    bool is_render_enabled() const override { return true; }
    f32 render_delta_time() const override { return 0.0f; }
    f32 time_at_last_render() const override { return 0.0f; }

private:
    RenderWorldProxy *m_proxy;
};

// Turns configuration text into the byte form a bundle stores. A null result from the parser means
// success, so a syntax error in the text fails the expectation here.
std::vector<u8> config_blob(const std::string &text)
{
    ConfigValue tree(*default_allocator());
    tree.set_object(0);
    EXPECT_EQ(config_text_parse(text.c_str(), u32(text.size()), tree), nullptr);
    ConfigBlob blob = config_to_blob(*default_allocator(), tree);
    const u8 *bytes = static_cast<const u8 *>(blob.blob);
    // The bytes are copied out first because the blob belongs to the default allocator and is
    // released on the next line.
    std::vector<u8> out(bytes, bytes + blob.size);
    default_allocator()->deallocate(blob.blob);
    return out;
}

RenderDevice *make_null_device(Allocator &allocator, JobManager *, void *)
{
    return allocator.make_new<NullRenderDevice>();
}

class RenderDataLightsTest : public test::ThreadingTest {
protected:
    // The members with initializers, the manager among them, already exist when this body runs.
    // The loaders are registered before anything is requested, and the bundle files are written
    // before the reader opens them.
    RenderDataLightsTest()
    {
        render_globals_init();
        manager->register_type(RENDER_CONFIG_RESOURCE_TYPE)->load = load_render_config_resource;
        manager->register_type(RENDERABLE_TYPE_RESOURCE_TYPE)->load = renderable_type_load;
        // "intensity" is one word at word 2, the light's intensity at byte 8; the light type is omni (a zero name).
        test::RenderableTypeDesc lamp;
        // Sixteen bytes are four 4-byte words, so word 2 covers bytes 8 to 11 and stays inside the
        // block.
        lamp.data_size = 16;
        lamp.variables = {{property_key_from_path("intensity"), 0, 255, 1, 2}};
        lamp.properties = {{RENDER_DATA_LIGHT_TYPE, 0}, {RENDER_DATA_INTENSITY, 8}};
        // One list drives both the writing and the loading, so the names requested are exactly the
        // names in the bundle.
        const std::vector<std::pair<u64, std::pair<u64, std::vector<u8>>>> resources = {
            {RENDER_CONFIG_RESOURCE_TYPE,
             {IdString64("renderer").id, config_blob("renderable_types = { lamp = { resource = \"lights/lamp\" } }")}},
            {RENDERABLE_TYPE_RESOURCE_TYPE, {IdString64("lights/lamp").id, test::write_renderable_type(lamp)}},
        };
        test::BundleWriter writer;
        for (const auto &[type, named] : resources)
            writer.resource(type, named.first, named.second);
        EXPECT_TRUE(test::write_whole_file(directory.path() + "/b", writer.bundle()));
        EXPECT_TRUE(test::write_whole_file(directory.path() + "/b.stream", writer.stream_file()));
        bundle = std::make_unique<BundleReader>(file_system, "b", "b.stream");
        EXPECT_NE(bundle->read_index(), nullptr);
        for (const auto &[type, named] : resources) {
            manager->load(type, named.first, bundle.get());
            // Remembered so that the destructor can unload exactly what was loaded.
            loaded.push_back({type, named.first});
        }
        // The flush stands before load_render_config, which looks for the "renderer" resource by
        // name.
        manager->flush();

        RenderInterfaceSetup s;
        s.rendering = true;
        s.thread_registry = &m_registry;
        s.thread_pool = &pool;
        s.resource_manager = manager.get();
        s.create_device = make_null_device;
        ri = std::make_unique<RenderInterface>(s);
        ri->load_render_config(IdString64("renderer").id, 0);
    }
    // The interface holds a plain pointer to the manager, so it goes first. The resources are
    // unloaded while the manager and the bundle reader both still exist.
    ~RenderDataLightsTest() override
    {
        ri->unload_render_config();
        ri.reset();
        for (auto &[type, name] : loaded)
            manager->unload(type, name, bundle.get());
        manager.reset();
        render_globals_shutdown();
    }

    // Declaration order matters from here on: the file system takes the directory's path, and the
    // manager's initializer takes the loader.
    ThreadPool pool{m_locked, 0, m_registry, 0};
    test::TempDirectory directory;
    DiskFileSystem file_system{directory.path().c_str()};
    // Held by pointer because the reader can be made only after the constructor has written the
    // two files.
    std::unique_ptr<BundleReader> bundle;
    ResourceLoader loader{m_registry, nullptr};
    std::unique_ptr<ResourceManager> manager = std::make_unique<ResourceManager>(loader);
    std::vector<std::pair<u64, u64>> loaded;
    std::unique_ptr<RenderInterface> ri;
};

TEST_F(RenderDataLightsTest, AnEntityTaggedWithALightTypeGetsARenderDataLightThatTakesItsValues)
{
    const RenderWorldPair side = ri->create_render_world(true);
    DrawnWorld world(*side.proxy);
    ri->register_world(&world, side.render_world);
    {
        // The inner scope destroys the components, and then the entity manager they rely on,
        // before the world is unregistered.
        test::EntityManagerScope entities;
        ProxyAllocator backing{"render_data_lights_test", m_locked, 1};
        TransformComponent transforms{*side.proxy, backing};
        RenderDataComponent component(side.proxy, &transforms, backing);
        const u32 intensity = property_key_from_path("intensity");
        // Two names are given but the configuration knows only "lamp", so the light type must be
        // found through the second one.
        const std::vector<u8> data =
            test::data_instance({IdString32("other").id, IdString32("lamp").id},
                                test::PropertyBlockWriter().number(intensity, 5.0f).bytes());
        const Entity e = entity_manager()->create(nullptr);
        const u32 index = 0, id = 1;
        component.spawn(&e, 1, &index, &id, data.data(), u32(data.size()));
        component.on_spawn_complete(&e, 1);
        const u32 instance = component.lookup(e, 1);
        const u32 render_data = component.render_data_id(instance);
        ASSERT_EQ(render_data, 1u) << "the tag names the configuration's light type";

        // The render side is read directly below, so finish has to come between the frame and the
        // reads.
        ri->render_world(&world, 0, 0, 0);
        ri->finish();
        RenderWorld &render_side = *side.render_world;
        ASSERT_EQ(render_side.lights.size(), 1u);
        EXPECT_EQ(render_side.lights[0]->description.intensity, 5.0f);
        f32 stored;
        // Byte 8 is the intensity's offset in the type description. Copying the bytes out avoids
        // reading a float through a byte pointer.
        std::memcpy(&stored, render_side.render_data().block(render_data) + 8, 4);
        EXPECT_EQ(stored, 5.0f);

        // No update call precedes the frame, so set_property alone must be enough to carry 9
        // across.
        component.set_property(instance, intensity, PropertyValue::from_float(9.0f));
        ri->render_world(&world, 0, 0, 0);
        ri->finish();
        EXPECT_EQ(render_side.lights[0]->description.intensity, 9.0f);

        entity_manager()->destroy(e);
        // The entity is destroyed without telling the component, and this update is where the
        // component gets to drop its instance. The frame after it removes the light and the data
        // block.
        component.update();
        ri->render_world(&world, 0, 0, 0);
        ri->finish();
        EXPECT_TRUE(render_side.lights.empty());
        EXPECT_EQ(render_side.render_data().block(render_data), nullptr);
    }
    ri->unregister_world(&world);
}

} // namespace render_data_lights_test
} // namespace ironfern
