// Shader library groups named by a render configuration, loaded by the render interface onto the Direct3D device
// over the CPU stand-in: applying the configuration builds every template's passes and stages, applying it again
// and reloading it keep the counts and the memory balanced.
// On the CPU device only (the other tests run on both devices, on_each_device.h):
// - both tests: the library's programs hold SBC1 stages of every kind and stream output: only the stand-in takes them.
#include "render/render_interface.h"

#include "d3d_device_bench.h"
#include "render/frame_flow_worlds.h"
#include "foundation/thread_pool.h"
#include "foundation/threading_fixture.h"
#include "render/d3d11/d3d_render_device.h"
#include "render/d3d11/d3d_resource_manager.h"
#include "render/d3d11/d3d_shader.h"
#include "render/d3d11/d3d_shader_pass.h"
#include "render/d3d11/d3d_shader_stage.h"
#include "render/material.h"
#include "render/render_material.h"
#include "render/render_config_blob.h"
#include "render/render_config_resource.h"
#include "render/render_globals.h"
#include "render/shader_library.h"
#include "render/shader_library_group.h"
#include "render/shader_library_loader.h"
#include "render/shader_manager.h"
#include "render/shader_template.h"
#include "resource/bundle_reader.h"
#include "resource/disk_file_system.h"
#include "resource/resource_loader.h"
#include "resource/resource_manager.h"
#include "support/shader_library_fixture.h"
#include "support/temp_directory.h"
#include "writers/bundle_writer.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace ironfern {
namespace shader_library_d3d_test {

using test::shader_id;

// The fixture writes a configuration, a shader library and a library group into a bundle on disk,
// loads all three through the resource manager and hands that manager to a RenderInterface with a
// Direct3D device. The tests then apply the configuration by name and look at the result from two
// sides: template reference counts in the shader manager, and shader objects in the device's
// resource manager. The resources are loaded and flushed before the interface is built, and the
// interface is destroyed before they are unloaded.
u64 id64(const char *name)
{
    return IdString64(name).id;
}

// Copies the bytes into a vector of their own, because the local RenderConfigBlob they are read
// from ends on return.
std::vector<u8> blob_of(const char *text)
{
    test::RenderConfigBlob blob(text);
    const u8 *bytes = static_cast<const u8 *>(blob.blob.blob);
    return std::vector<u8>(bytes, bytes + blob.blob.size);
}

// The group name is the string whose id64 names the group resource in the bundle, which is how
// applying this configuration leads to the library. The first test looks "main" up to pick a sort
// key slot.
const char *const CONFIG = R"(
    shader_libraries = ["group"]
    layer_configs = {main = [{name = "opaque"} {name = "transparent"}]}
)";
// Names the same configuration the tests apply by hand. Initialising the device with these
// settings does not build its templates: the first test finds no "lit" shader before its own
// load_render_config call.
const char *const SETTINGS = R"(render_config = "renderer")";

class ShaderLibraryD3DTest : public test::ThreadingTest {
protected:
    static RenderDevice *make_device(Allocator &allocator, JobManager *job_manager, void *)
    {
        return allocator.make_new<D3DRenderDevice>(job_manager);
    }

    ShaderLibraryD3DTest()
    {
        render_globals_init();
        // All load and unload functions are set before the first manager->load below, which
        // depends on them.
        manager->register_type(RENDER_CONFIG_RESOURCE_TYPE)->load = load_render_config_resource;
        ResourceTypeRecord *library = manager->register_type(SHADER_LIBRARY_RESOURCE_TYPE);
        library->load = shader_library_load;
        library->unload = shader_library_unload;
        ResourceTypeRecord *group = manager->register_type(SHADER_LIBRARY_GROUP_RESOURCE_TYPE);
        group->load = shader_library_group_load;
        group->unload = shader_library_group_unload;

        test::BundleWriter writer;
        writer.resource(RENDER_CONFIG_RESOURCE_TYPE, id64("renderer"), blob_of(CONFIG));
        writer.resource(SHADER_LIBRARY_RESOURCE_TYPE, id64("library"),
                        test::write_shader_library(test::rich_shader_library()));
        writer.resource(SHADER_LIBRARY_GROUP_RESOURCE_TYPE, id64("group"),
                        test::write_shader_library_group({id64("library")}));
        // EXPECT, not ASSERT, because the fatal form returns from the enclosing function and
        // GoogleTest does not allow it in a constructor.
        EXPECT_TRUE(test::write_whole_file(directory / "b", writer.bundle()));
        EXPECT_TRUE(test::write_whole_file(directory / "b.stream", writer.stream_file()));
        // Both names are relative: file_system is rooted at the temporary directory the two files
        // were just written to, so the reader can only be made after them.
        bundle = std::make_unique<BundleReader>(file_system, "b", "b.stream");
        EXPECT_NE(bundle->read_index(), nullptr);
        for (auto [type, name] : m_resources)
            manager->load(type, name, bundle.get());
        manager->flush();

        RenderInterfaceSetup s;
        s.rendering = true;
        s.thread_registry = &m_registry;
        s.thread_pool = &m_pool;
        s.resource_manager = manager.get();
        s.settings_root = settings.root();
        s.create_device = make_device;
        ri = std::make_unique<RenderInterface>(s);
        ri->initialize_device(RenderDeviceSettings{});
    }
    ~ShaderLibraryD3DTest() override
    {
        // The interface goes first, since it was given a raw pointer to the manager. The resources
        // are unloaded next, while both the manager and the bundle they came from still exist, and
        // the render globals are shut down last, mirroring the constructor.
        ri.reset();
        for (auto [type, name] : m_resources)
            manager->unload(type, name, bundle.get());
        manager.reset();
        render_globals_shutdown();
    }

    // The device's shader of the template, or null.
    D3DShader *device_shader(const char *name)
    {
        // Two lookups: the name finds the template in the shader manager, and the template's
        // handle finds the shader on the device. A template that is not registered answers null
        // before the device is touched.
        ShaderTemplate *t = ri->shader_manager()->find_template(shader_id(name));
        if (!t)
            return nullptr;
        // The device's tables are read from the test's thread, so outstanding renderer work, such
        // as shader creations from a load, has to be finished first.
        ri->finish();
        return static_cast<D3DRenderDevice &>(ri->active_device()).resource_manager().shader(t->handle);
    }

    u32 count(const char *name) { return ri->shader_manager()->template_reference_count(shader_id(name)); }

    ThreadPool m_pool{m_locked, 0, m_registry, 0};
    test::D3DDeviceBench m_bench;
    // The order of these members matters: file_system takes its path from directory and bundle
    // reads through file_system, so destruction in reverse order drops the reader first and the
    // directory last.
    test::TempDirectory directory;
    DiskFileSystem file_system{directory.path().c_str()};
    std::unique_ptr<BundleReader> bundle;
    ResourceLoader loader{m_registry, nullptr};
    // Built from loader, which therefore has to be declared above it.
    std::unique_ptr<ResourceManager> manager = std::make_unique<ResourceManager>(loader);
    test::RenderConfigBlob settings{SETTINGS};
    std::unique_ptr<RenderInterface> ri;

private:
    // Shared by the constructor and the destructor, so that each load has one matching unload. A
    // resource added to the bundle needs an entry here too.
    const std::vector<std::pair<u64, u64>> m_resources = {{RENDER_CONFIG_RESOURCE_TYPE, id64("renderer")},
                                                          {SHADER_LIBRARY_RESOURCE_TYPE, id64("library")},
                                                          {SHADER_LIBRARY_GROUP_RESOURCE_TYPE, id64("group")}};
};

TEST_F(ShaderLibraryD3DTest, ApplyingTheConfigurationBuildsItsGroupsTemplatesOnTheDevice)
{
    ASSERT_NE(ri->shader_library_loader(), nullptr);
    // The resources are already loaded at this point; the null shows that building templates is
    // the work of applying the configuration.
    EXPECT_EQ(device_shader("lit"), nullptr);
    ri->load_render_config(id64("renderer"), 0);
    EXPECT_TRUE(ri->shader_library_loader()->has_group(id64("group")));

    D3DShader *lit = device_shader("lit");
    ASSERT_NE(lit, nullptr);
    ASSERT_EQ(lit->passes.size(), 2u);
    EXPECT_EQ(lit->key_mode, 1u);
    // Every stage the first program has is made; the compute pass has its one stage.
    for (u32 stage = 0; stage < 5; ++stage)
        EXPECT_NE(lit->passes[0]->stages[stage], nullptr) << stage;
    EXPECT_NE(lit->passes[1]->stages[5], nullptr);
    D3DShader *unlit = device_shader("unlit");
    ASSERT_NE(unlit, nullptr);
    EXPECT_EQ(unlit->passes.size(), 1u);
    // A message of any level from the resource manager is a failure here, reported with its text,
    // whereas the loader below may log at Info level.
    for (const test::LoggedMessage &m : m_bench.messages_in("D3DResourceManager"))
        ADD_FAILURE() << m.text;
    // The loader says what it loaded, and nothing else.
    for (const test::LoggedMessage &m : m_bench.messages_in("ShaderLibraryLoader"))
        EXPECT_EQ(m.level, LogLevel::Info) << m.text;

    // A pass's key names its pass on the device.
    const auto *library = static_cast<ShaderLibrary *>(manager->get(SHADER_LIBRARY_RESOURCE_TYPE, id64("library")));
    // Sort keys are kept per layer configuration, so the index of "main" selects the slot. The key
    // comes from the second pass of the library's first template, and a key that led to the first
    // pass would fail the comparison.
    const u32 main = ri->layer_configs().find(shader_id("main"))->index;
    EXPECT_EQ(lit->pass_for_key(library->templates[0].passes[1].slots[main].sort_key), lit->passes[1]);

    // The baseline is taken with the configuration applied once and the renderer finished by
    // device_shader. Each round below ends in that same state, so blocks and bytes must match
    // exactly.
    const u64 blocks = ri->allocator().live_blocks(), bytes = ri->allocator().bytes_in_use();
    for (u32 round = 0; round < 2; ++round) {
        // A reload over the applied configuration: the count must stay 1, where a reload that only
        // added references would make it 2.
        ri->load_render_config(id64("renderer"), 3);
        EXPECT_EQ(count("lit"), 1u);
        EXPECT_NE(device_shader("lit"), nullptr);
        ri->unload_render_config();
        EXPECT_EQ(count("lit"), 0u);
        EXPECT_FALSE(ri->shader_library_loader()->has_group(id64("group")));
        ri->load_render_config(id64("renderer"), 0);
        EXPECT_EQ(count("lit"), 1u);
        EXPECT_EQ(count("unlit"), 1u);
        // Without this, work still under way could hold memory and upset the comparison with the
        // baseline.
        ri->finish();
        EXPECT_EQ(ri->allocator().live_blocks(), blocks) << round;
        EXPECT_EQ(ri->allocator().bytes_in_use(), bytes) << round;
    }
    ri->unload_render_config();
}

// Materials created through the world's proxy get their render side once a frame has been rendered
// and finished, and their handles then find it. The test drops the bindings by hand and expects a
// second load of the configuration to restore them.
TEST_F(ShaderLibraryD3DTest, ApplyingTheConfigurationAgainBindsEveryWorldsMaterialsAgain)
{
    ri->load_render_config(id64("renderer"), 0);
    test::FrameWorlds worlds;
    test::FrameWorld *world = worlds.add(*ri);
    RenderWorldProxy &proxy = world->render_world();
    // Declared before the materials that use it, so that it is destroyed after them.
    ProxyAllocator allocator("materials", m_locked);
    // Held by pointer so that each material keeps its address while the vector grows;
    // create_material has been given a reference to it.
    std::vector<std::unique_ptr<Material>> materials;
    for (u32 i = 0; i < 2; ++i) {
        materials.push_back(std::make_unique<Material>(allocator));
        materials.back()->shader = shader_id("unlit");
        proxy.create_material(*materials.back());
    }
    ri->render_world(world, 0.0f, 0.0f, 0);
    ri->finish();
    RenderWorld &render_world = *ri->find_render_world(world);
    std::vector<RenderMaterial *> render_sides;
    for (const auto &m : materials) {
        render_sides.push_back(static_cast<RenderMaterial *>(render_world.object_by_handle(u32(m->handle))));
        ASSERT_NE(render_sides.back(), nullptr);
        // Checks that the material was bound to begin with, so that the final check can only pass
        // through a new binding.
        ASSERT_EQ(render_sides.back()->instance.state, u32(SHADER_INSTANCE_BOUND));
        // The renderer is idle: the binding is dropped as a reload that lost the shader would leave it.
        render_sides.back()->instance.release();
    }

    // No frame is rendered between this call and the check, so the load itself has to bind the
    // materials.
    ri->load_render_config(id64("renderer"), 3);
    for (RenderMaterial *m : render_sides)
        EXPECT_EQ(m->instance.state, u32(SHADER_INSTANCE_BOUND)) << "bound again once the libraries were reloaded";
    for (const auto &m : materials)
        proxy.destroy_object(u32(m->handle));
    // Another frame carries the destruction of the materials to the render side before the world
    // is released.
    ri->render_world(world, 0.0f, 0.0f, 0);
    worlds.release_all(*ri);
    ri->finish();
    ri->unload_render_config();
}

} // namespace shader_library_d3d_test
} // namespace ironfern
