/*
 * Loads whole render configurations, with extensions, packages and renderable types, through a
 * real bundle on disk and a real resource manager, with a device that only writes down its calls.
 * A test first calls give() or give_all() to write and load the resources, then make() to build an
 * interface on the settings text, then loads the configuration by name and inspects the interface
 * and the global tables. The trace, the package counts and the user settings belong to the
 * fixture, so they carry over when make() builds a second interface. The device reads a window's
 * size out of the pointer's value, so no real window is needed.
 */
#include "render/render_config_loader.h"

#include "foundation/compiled_settings.h"
#include "foundation/config_reader.h"
#include "foundation/config_value.h"
#include "foundation/id_string.h"
#include "foundation/thread_pool.h"
#include "foundation/threading_fixture.h"
#include "render/extension_factory_registry.h"
#include "render/render_config_resource.h"
#include "render/render_device.h"
#include "render/render_globals.h"
#include "render/render_interface.h"
#include "render/render_resource.h"
#include "render/render_resource_context.h"
#include "render/render_world.h"
#include "render/render_world_proxy.h"
#include "render/renderable_type.h"
#include "render/viewport_template.h"
#include "render_config_blob.h"
#include "resource/bundle_reader.h"
#include "resource/disk_file_system.h"
#include "resource/resource_loader.h"
#include "resource/resource_manager.h"
#include "support/temp_directory.h"
#include "writers/bundle_writer.h"
#include "writers/renderable_type_writer.h"
#include "frame_flow_worlds.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace ironfern {
namespace render_config_loader_test {

// The tests name layers, settings and viewports by 32-bit ids, and resources and packages by
// 64-bit ids.
u32 id32(const char *name) { return IdString32(name).id; }
u64 id64(const char *name) { return IdString64(name).id; }

std::vector<u8> blob_of(const std::string &text)
{
    test::RenderConfigBlob blob(text);
    const u8 *bytes = static_cast<const u8 *>(blob.blob.blob);
    // The bytes are copied out because the holder frees its blob when this function returns.
    return std::vector<u8>(bytes, bytes + blob.blob.size);
}

// The device calls that matter to loading, in order; swap chains get a back buffer of the window's size, which
// the test passes as the window pointer's value (width << 16 | height).
std::vector<std::unique_ptr<RenderResource>> back_buffers;

class LoadTraceDevice : public RenderDevice {
public:
    // Keeps a reference to the caller's trace, which must outlive the device.
    explicit LoadTraceDevice(std::vector<std::string> &trace) : m_trace(trace) {}
    bool initialize(const RenderDeviceSettings &) override { return true; }
    void shutdown() override {}
    void present(i32) override {}
    i32 create_swap_chain(Window *window, bool) override
    {
        // The pointer is never followed. For 1280 << 16 | 720 the upper part gives a width of 1280
        // and the low 16 bits a height of 720, so a height must stay below 65536.
        auto size = reinterpret_cast<uintptr_t>(window);
        // The base keeps reading its alias rows until it is gone: the back buffers outlive the device.
        back_buffers.push_back(std::make_unique<RenderResource>(HANDLE_RENDER_TARGET));
        RenderResource *back_buffer = back_buffers.back().get();
        back_buffer->width = u32(size >> 16);
        back_buffer->height = u32(size & 0xffff);
        // Indices count up and are not reused, but each new device starts at 0 again, which is why
        // the tests expect 0 for the first chain of every interface.
        i32 index = m_next_index++;
        add_swap_chain_aliases(index, back_buffer);
        return index;
    }
    void destroy_swap_chain(i32 index) override { remove_swap_chain_aliases(index); }
    i32 find_swap_chain(Window *) override { return -1; }
    void resize_swap_chain(Window *, u32, u32) override {}
    void change_display_mode(Window *) override {}
    void set_fullscreen(Window *, bool on, u32 output) override
    {
        m_trace.push_back("set_fullscreen " + std::to_string(on) + " " + std::to_string(output));
    }
    void resize_window(Window *, u32 w, u32 h) override
    {
        m_trace.push_back("resize_window " + std::to_string(w) + "x" + std::to_string(h));
    }
    void set_vsync(i32 chain, bool on) override
    {
        m_trace.push_back("set_vsync " + std::to_string(chain) + " " + std::to_string(on));
    }
    void read_back(RenderResource *, void *, u32, u32, u32, u32, u32) override {}
    void allocate_and_read_back(RenderResource *, Allocator &, void **, u32, u32, u32, u32) override {}
    void execute_resource_contexts(u32, RenderResourceContext **, u32) override { m_trace.push_back("execute"); }
    void release_resource_context(RenderResourceContext *context) override
    {
        // The call is noted here and then passed on, since the base still has to do the actual
        // release.
        m_trace.push_back("release");
        RenderDevice::release_resource_context(context);
    }
    void dispatch(u32 count, RenderContext **, u32) override { m_trace.push_back("dispatch " + std::to_string(count)); }
    void export_settings(RenderVariableTable &, RenderVariableTable &, RenderVariableTable &) override {}

private:
    std::vector<std::string> &m_trace;
    i32 m_next_index = 0;
};

RenderDevice *make_device(Allocator &allocator, JobManager *, void *trace)
{
    // The cast trusts device_user_data to be the address of a vector of strings; the compiler
    // cannot notice any other type behind the void pointer.
    return allocator.make_new<LoadTraceDevice>(*static_cast<std::vector<std::string> *>(trace));
}

struct Packages {
    std::vector<u64> loaded;
    u32 unloaded = 0;
};

void *load_package(void *user, u64 name, const char *)
{
    static_cast<Packages *>(user)->loaded.push_back(name);
    // The handle is the number of packages loaded so far, 1 for the first, so it is never null. It
    // is a mere token and must not be dereferenced.
    return reinterpret_cast<void *>(uintptr_t(static_cast<Packages *>(user)->loaded.size()));
}

void unload_package(void *user, void *) { ++static_cast<Packages *>(user)->unloaded; }

// Two extensions on one configuration; "gone" is listed but absent.
const char *const CONFIG = R"(
    renderable_types = {}
    render_settings = {scale = 1 own = true}
    win_caps = {feature_level = "x"}
    shader_pass_flags = ["p0"]
    global_resources = [{type = "render_target" name = "half" depends_on = "back_buffer" w_scale = 0.5 h_scale = 0.5}]
    layer_configs = {main = [{name = "first"} {extension_insertion_point = "mid"} {name = "last"}]}
    resource_generators = {lut = {modifiers = [{type = "fence" name = "f" operation = "signal" queue = "compute"}]}}
    viewports = {main = {layer_config = "main" output_rt = "back_buffer"}}
    lookup_tables = ["lut"]
)";
// "scale" clashes with the configuration's own value on purpose: the configuration's 1 must win
// over this 9, while "from_a" is new and must be added.
const char *const EXTENSION_A = R"(
    append = {render_settings = {from_a = 2 scale = 9} shader_pass_flags = ["a0"]
              resource_generators = {lut_a = {modifiers = [{type = "fence" name = "g" operation = "wait" queue = "copy"}]}}
              lookup_tables = ["lut_a"]}
    insert_at = {mid = {layers = [{name = "from_a"}]}}
)";
// Inserts at the same point as the first extension, so the layers show the order in which the two
// are applied.
const char *const EXTENSION_B = R"(
    render_settings = {ignored = 1}
    insert_at = {mid = {layers = [{name = "from_b"}]}}
)";
// The absent extension stands between the two real ones, so a loader that stopped at it would lose
// "ext_b".
const char *const SETTINGS = R"(
    render_config = "renderer"
    render_config_extensions = ["ext_a", "gone", "ext_b"]
)";

class RenderConfigLoaderTest : public test::ThreadingTest {
protected:
    RenderConfigLoaderTest()
    {
        // The globals must exist before any interface is made, as loading a configuration fills
        // the settings, caps and shader pass flags kept there.
        render_globals_init();
        manager->register_type(RENDER_CONFIG_RESOURCE_TYPE)->load = load_render_config_resource;
        manager->register_type(RENDER_CONFIG_EXTENSION_RESOURCE_TYPE)->load = load_render_config_extension_resource;
        manager->register_type(RENDERABLE_TYPE_RESOURCE_TYPE)->load = renderable_type_load;
    }
    ~RenderConfigLoaderTest() override
    {
        // The order matters. The interface goes first, because its device still reads the back
        // buffers. The resources are then unloaded while both the manager and their bundle are
        // alive, and the globals go last.
        ri.reset();
        back_buffers.clear();
        for (auto &[type, name] : m_loaded)
            manager->unload(type, name, bundle.get());
        manager.reset();
        render_globals_shutdown();
    }

    // One bundle with the given resources, all loaded.
    void give(const std::vector<std::pair<u64, std::pair<const char *, std::vector<u8>>>> &resources)
    {
        // Meant to be called once per test: a second call would replace the bundle that the
        // resources already loaded are unloaded with.
        test::BundleWriter writer;
        for (const auto &[type, named] : resources)
            writer.resource(type, id64(named.first), named.second);
        EXPECT_TRUE(test::write_whole_file(directory / "b", writer.bundle()));
        EXPECT_TRUE(test::write_whole_file(directory / "b.stream", writer.stream_file()));
        bundle = std::make_unique<BundleReader>(file_system, "b", "b.stream");
        // The index is read before the loads below, which look their resources up in this bundle.
        EXPECT_NE(bundle->read_index(), nullptr);
        for (const auto &[type, named] : resources) {
            manager->load(type, id64(named.first), bundle.get());
            // Notes what was asked for, not what succeeded, so a damaged or refused resource is
            // unloaded at the end like the others.
            m_loaded.push_back({type, id64(named.first)});
        }
        // The tests look at resources and errors right after this returns, so the requested loads
        // have to be finished here.
        manager->flush();
    }

    void give_all()
    {
        give({{RENDER_CONFIG_RESOURCE_TYPE, {"renderer", blob_of(CONFIG)}},
              {RENDER_CONFIG_EXTENSION_RESOURCE_TYPE, {"ext_a", blob_of(EXTENSION_A)}},
              {RENDER_CONFIG_EXTENSION_RESOURCE_TYPE, {"ext_b", blob_of(EXTENSION_B)}}});
    }

    RenderInterface &make(bool rendering, const char *settings_text = SETTINGS)
    {
        // The old interface must go before its settings are replaced, because it was given a root
        // inside the blob that the next line frees.
        ri.reset();
        settings = std::make_unique<test::RenderConfigBlob>(settings_text);
        RenderInterfaceSetup s;
        // Without rendering the same configuration is loaded with no device behind it; some tests
        // run both ways.
        s.rendering = rendering;
        s.thread_registry = &m_registry;
        s.thread_pool = &m_pool;
        s.resource_manager = manager.get();
        s.settings_root = settings->root();
        s.create_device = make_device;
        s.device_user_data = &trace;
        s.user_settings = &user;
        s.packages = {&packages, load_package, unload_package};
        ri = std::make_unique<RenderInterface>(s);
        return *ri;
    }

    std::vector<u32> layer_names(const char *config)
    {
        // An unknown config and one without layers both give an empty list, so a test that cares
        // must look the config up itself.
        std::vector<u32> out;
        if (const LayerConfigSetEntry *e = ri->layer_configs().find(id32(config)))
            for (const Layer &l : e->layers)
                out.push_back(l.name_id);
        return out;
    }

    std::vector<std::string> trace;
    Packages packages;
    ConfigValue user{*default_allocator()};
    std::unique_ptr<test::RenderConfigBlob> settings;
    ThreadPool m_pool{m_locked, 0, m_registry, 0};
    // The members from here on build on one another: the file system takes the directory's path,
    // the bundle reads through the file system, and the manager is built on the loader. Keep this
    // order, since members are made from top to bottom and destroyed in reverse.
    test::TempDirectory directory;
    DiskFileSystem file_system{directory.path().c_str()};
    std::unique_ptr<BundleReader> bundle;
    ResourceLoader loader{m_registry, nullptr};
    std::unique_ptr<ResourceManager> manager = std::make_unique<ResourceManager>(loader);
    std::unique_ptr<RenderInterface> ri;

private:
    std::vector<std::pair<u64, u64>> m_loaded;
};

TEST_F(RenderConfigLoaderTest, TheEmptyConfigurationGetsTheDebugViewportAndWithADeviceTheDebugLayerConfig)
{
    // Even an empty text compiles to a blob with an object at its root, so this is a valid
    // configuration with nothing in it.
    give({{RENDER_CONFIG_RESOURCE_TYPE, {"renderer", blob_of("")}}});
    for (bool rendering : {false, true}) {
        RenderInterface &r = make(rendering, "render_config = \"renderer\"");
        r.load_render_config(id64("renderer"), 0);
        EXPECT_TRUE(r.render_config_loaded());
        ASSERT_EQ(r.viewport_templates().size(), 1u);
        ViewportTemplate *debug = r.find_viewport_template(id32("ironfern_debug"));
        ASSERT_NE(debug, nullptr);
        EXPECT_EQ(debug->layer_config, id32("ironfern_debug"));
        EXPECT_EQ(debug->output_render_target, id32("back_buffer"));
        if (!rendering) {
            EXPECT_EQ(r.layer_configs().size(), 0u);
            // Leaves the loop body without unloading: the next make() destroys this interface
            // while its configuration is still loaded.
            continue;
        }
        // The configuration lists no caps, so the single entry comes from the loader itself.
        ASSERT_EQ(render_caps().size(), 1u);
        EXPECT_EQ(render_caps()[0].name_id(), id32("development"));
        EXPECT_EQ(render_caps()[0].kind(), RenderVariableKind::Bool);
        EXPECT_FALSE(render_caps()[0].bool_value());
        ASSERT_EQ(r.global_resources().size(), 1u);
        EXPECT_EQ(r.global_resources()[0].name, id32("back_buffer"));
        ASSERT_EQ(r.layer_configs().size(), 1u);
        const LayerConfigSetEntry *e = r.layer_configs().find(id32("ironfern_debug"));
        ASSERT_NE(e, nullptr);
        ASSERT_EQ(e->layers.size(), 1u);
        const Layer &l = e->layers[0];
        EXPECT_EQ(l.name_id, id32("transparent"));
        EXPECT_EQ(l.sort_mode, u32(LAYER_SORT_BACK_FRONT));
        EXPECT_EQ(l.sort_key, u64(1) << 55);
        EXPECT_EQ(l.render_targets[0], id32("back_buffer"));
        // The target named "back_buffer" exists before any chain does; the swap chain that gives
        // it a size is made only now.
        EXPECT_EQ(r.create_swap_chain(reinterpret_cast<Window *>(uintptr_t(1280 << 16 | 720)), false), 0);
        r.unload_render_config();
    }
    // Checked once after both rounds, since errors gather over the whole test.
    EXPECT_TRUE(errors().empty());
}

// Eight layer configs of the configuration's own leave room for the debug and present configs the loader adds.
TEST_F(RenderConfigLoaderTest, EightLayerConfigsOfItsOwnKeepTheDebugAndPresentConfigs)
{
    give({{RENDER_CONFIG_RESOURCE_TYPE,
           {"renderer", blob_of(R"(layer_configs = {c1 = [] c2 = [] c3 = [] c4 = [] c5 = [] c6 = [] c7 = [] c8 = []}
                                   present = [{name = "out" render_targets = "back_buffer"}])")}}});
    RenderInterface &r = make(true, "render_config = \"renderer\"");
    r.load_render_config(id64("renderer"), 0);
    // Eight of its own, plus the debug config and the one made from the "present" list.
    EXPECT_EQ(r.layer_configs().size(), 10u);
    for (const char *name : {"c1", "c8", "ironfern_debug", "ironfern_present"})
        EXPECT_NE(r.layer_configs().find(id32(name)), nullptr) << name;
    EXPECT_TRUE(errors().empty());
    r.unload_render_config();
}

TEST_F(RenderConfigLoaderTest, ExtensionsAddInSettingsOrderAndLookupTablesRunOnceAfterBothContexts)
{
    give_all();
    RenderInterface &r = make(true);
    r.load_render_config(id64("renderer"), 0);
    // An extension counts only when its resource is found, so three names in the settings give two
    // roots.
    EXPECT_EQ(r.extension_roots().size(), 2u); // "gone" skipped
    // The package of "gone" is asked for all the same, in its place in the settings order, because
    // only its resource is lacking.
    EXPECT_EQ(packages.loaded, (std::vector<u64>{id64("ext_a"), id64("gone"), id64("ext_b")}));

    // Settings: the configuration's, then the extensions' "append"; "render_settings" outside "append" is not read.
    EXPECT_FLOAT_EQ(render_settings().find(id32("scale"))->float_value(), 1.0f);
    EXPECT_FLOAT_EQ(render_settings().find(id32("from_a"))->float_value(), 2.0f);
    EXPECT_EQ(render_settings().find(id32("ignored")), nullptr);
    EXPECT_EQ(render_globals_shader_pass_flags().names().size(), 2u);
    // Each flag takes the next bit: "p0" from the configuration holds 1, so "a0" gets 2.
    EXPECT_EQ(render_globals_shader_pass_flags().mask_of(id32("a0")), 2u);
    // Both extensions insert at "mid", and the second lands behind the first. The insertion point
    // itself leaves no layer.
    EXPECT_EQ(layer_names("main"),
              (std::vector<u32>{id32("first"), id32("from_a"), id32("from_b"), id32("last")}));
    EXPECT_NE(r.layer_configs().find(id32("ironfern_debug")), nullptr);
    EXPECT_NE(r.resource_generators().find(id32("lut")), nullptr);
    EXPECT_NE(r.resource_generators().find(id32("lut_a")), nullptr);
    EXPECT_NE(r.find_viewport_template(id32("main")), nullptr);
    EXPECT_NE(r.find_viewport_template(id32("ironfern_debug")), nullptr);
    // The user settings now list the configuration's own settings, not the extensions'.
    EXPECT_NE(user.find_member("render_settings")->find_member("own"), nullptr);
    // Extension settings must stay out of the user's, or they would outlast the extension that
    // brought them.
    EXPECT_EQ(user.find_member("render_settings")->find_member("from_a"), nullptr);

    // The release context, then the create context, each executed and freed; then each lookup table once.
    EXPECT_EQ(trace, (std::vector<std::string>{"execute", "release", "execute", "release", "dispatch 1", "dispatch 1"}));

    // A "half" target follows the back buffer of each swap chain.
    trace.clear();
    // The target was declared while no chain existed, so its size can only come from the 1280x720
    // back buffer made here: half of each side is 640 by 360.
    ASSERT_EQ(r.create_swap_chain(reinterpret_cast<Window *>(uintptr_t(1280 << 16 | 720)), false), 0);
    auto *half = static_cast<RenderResource *>(r.global_resources().find(id32("half")));
    ASSERT_NE(half, nullptr);
    RenderResource *instance = r.active_device().resolve_render_target(half, 0);
    ASSERT_NE(instance, nullptr);
    EXPECT_EQ(instance->width, 640u);
    EXPECT_EQ(instance->height, 360u);
    r.destroy_swap_chain(reinterpret_cast<Window *>(uintptr_t(1280 << 16 | 720)), 0);
    EXPECT_TRUE(errors().empty());
}

TEST_F(RenderConfigLoaderTest, ApplyingAgainKeepsCapsFlagsAndViewportsRebuildsSettingsAndDuplicatesNothing)
{
    give_all();
    RenderInterface &r = make(true);
    r.load_render_config(id64("renderer"), 0);
    // Table 0 holds the caps and table 1 the settings. One variable of each is changed so that the
    // second load can show which table is kept and which is rebuilt.
    r.set_render_variable_text(0, "feature_level", "changed");
    r.set_render_variable_text(1, "scale", "5");
    r.flush_renderer();
    const test::RenderConfigBlob kept(R"(flags = ["kept"])");
    // A third flag beside "p0" and "a0". A count of 3 after the second load means that the flags
    // were neither rebuilt, which would give 2, nor appended again.
    render_globals_shader_pass_flags().append_names(kept["flags"]);
    ViewportTemplate *main_viewport = r.find_viewport_template(id32("main"));
    user.member("render_settings").release(); // the script change is not in the user settings
    // Taken before the second load, so the checks below compare against real counts and not
    // against numbers that change with the configuration.
    const u32 layer_configs = r.layer_configs().size(), generators = r.resource_generators().size();
    const u32 settings_count = render_settings().size(), globals = r.global_resources().size();

    // No unload comes in between: this applies the same configuration on top of itself.
    r.load_render_config(id64("renderer"), 3);
    EXPECT_STREQ(r.render_variable(0, "feature_level")->c_str(), "changed");
    // The 5 set above is gone and the configuration's 1 is back, while the changed cap survived.
    EXPECT_FLOAT_EQ(r.render_variable(1, "scale")->float_value(), 1.0f);
    EXPECT_EQ(render_globals_shader_pass_flags().names().size(), 3u);
    // Compares addresses, not contents: anyone who holds the template across a second load must
    // still have a valid pointer.
    EXPECT_EQ(r.find_viewport_template(id32("main")), main_viewport);
    // Still three, because packages already held are not asked for again.
    EXPECT_EQ(packages.loaded.size(), 3u);
    EXPECT_EQ(r.extension_roots().size(), 2u);
    EXPECT_EQ(r.layer_configs().size(), layer_configs);
    EXPECT_EQ(r.resource_generators().size(), generators);
    EXPECT_EQ(render_settings().size(), settings_count);
    EXPECT_EQ(r.global_resources().size(), globals);
    // The extensions insert into freshly built layers; inserting into the old ones would give six.
    EXPECT_EQ(layer_names("main").size(), 4u);

    // The unload releases the packages once and keeps the modifier extension registry for the next load.
    const u32 factories = extension_factory_count();
    // With no factories at all, the later check that the count is unchanged would prove nothing.
    ASSERT_GT(factories, 0u);
    r.unload_render_config();
    // All three are given back, "gone" included, since its package did load.
    EXPECT_EQ(packages.unloaded, 3u);
    EXPECT_EQ(r.global_resources().size(), 0u);
    EXPECT_EQ(r.viewport_templates().size(), 0u);
    EXPECT_EQ(extension_factory_count(), factories);
    EXPECT_STREQ(extension_factory(0)->name(), "vr_mask");
    r.load_render_config(id64("renderer"), 0);
    EXPECT_EQ(packages.loaded.size(), 6u); // loaded again after their release
    EXPECT_TRUE(errors().empty());
}

TEST_F(RenderConfigLoaderTest, AMismatchAMissingResourceAndADamagedBlobEachLogAndCrashNothing)
{
    // Only the root offset is spoilt, so the blob keeps its size and the loader has to notice the
    // bad offset itself.
    std::vector<u8> damaged = blob_of(CONFIG);
    for (u32 i = 4; i < 8; ++i)
        damaged[i] = 0xff; // the root's offset points past the end
    give({{RENDER_CONFIG_RESOURCE_TYPE, {"damaged", damaged}}});
    struct Case {
        const char *settings;
        const char *asked;
        const char *message;
        // A refused request leaves the interface without a configuration. A configuration that
        // cannot be had still counts as loaded and brings the debug viewport, hence one template
        // instead of none.
        bool loads;
    };
    const Case cases[] = {
        // "win32" chooses "b": a request for the root's "a" is refused.
        {"render_config = \"a\" win32 = {render_config = \"b\"}", "a", "not the one the settings choose", false},
        {"render_config = \"absent\"", "absent", "cannot be had", true},
        {"render_config = \"damaged\"", "damaged", "cannot be had", true},
    };
    // The damage is reported while give() loads the resource, before any interface exists, so each
    // case below counts only the errors added after its own starting point.
    ASSERT_FALSE(errors().empty());
    EXPECT_NE(errors()[0].text.find("is damaged"), std::string::npos) << errors()[0].text;
    for (const Case &c : cases) {
        for (bool rendering : {false, true}) {
            SCOPED_TRACE(std::string(c.asked) + (rendering ? " with a device" : " without"));
            RenderInterface &r = make(rendering, c.settings);
            const size_t before = errors().size();
            r.load_render_config(id64(c.asked), 0);
            // Exactly one message per load, with or without a device, so a single cause is not
            // reported twice.
            ASSERT_EQ(errors().size(), before + 1);
            EXPECT_NE(errors().back().text.find(c.message), std::string::npos) << errors().back().text;
            EXPECT_EQ(r.render_config_loaded(), c.loads);
            EXPECT_EQ(r.viewport_templates().size(), c.loads ? 1u : 0u);
            // Runs after the refused load as well, where there is no configuration to take down.
            r.unload_render_config();
        }
    }
}

TEST_F(RenderConfigLoaderTest, RenderableTypesComeCheckedFromTheConfigurationAndTheirCommandsReachTheRenderSide)
{
    // Two descriptions that differ in one field, so the refusal of the second can only come from
    // its variable's destination.
    test::RenderableTypeDesc lamp;
    lamp.data_size = 16;
    lamp.defaults = {0x40400000u}; // 3.0
    lamp.variables = {{id32("intensity"), 0, 0, 1, 2}};
    lamp.properties = {{RENDER_DATA_LIGHT_TYPE, 0}, {RENDER_DATA_INTENSITY, 8}};
    test::RenderableTypeDesc broken = lamp;
    // Destinations count 4-byte words, so word 4 starts at byte 16, the first byte behind the
    // block.
    broken.variables[0].destination = 4; // past the 16-byte block
    give({{RENDER_CONFIG_RESOURCE_TYPE,
           {"renderer", blob_of("renderable_types = { lamp = { resource = \"lamp\" } "
                                "broken = { resource = \"broken\" } }")}},
          {RENDERABLE_TYPE_RESOURCE_TYPE, {"lamp", test::write_renderable_type(lamp)}},
          {RENDERABLE_TYPE_RESOURCE_TYPE, {"broken", test::write_renderable_type(broken)}}});
    // The refused type is named; the manager then reports that its load gave nothing.
    bool named = false;
    for (const auto &e : errors())
        named = named || (e.text.find("Renderable type `") != std::string::npos &&
                          e.text.find("refused: variable 0") != std::string::npos);
    EXPECT_TRUE(named);
    RenderInterface &r = make(true, "render_config = \"renderer\"");
    r.load_render_config(id64("renderer"), 0);
    {
        // The inner scope ends the worlds before the configuration, and with it the renderable
        // types they use, is unloaded.
        test::FrameWorlds worlds;
        RenderedWorld *world = worlds.add(r);
        RenderWorldProxy &proxy = world->render_world();
        // One refused type must not take its neighbour with it: "lamp" from the same configuration
        // is found just below.
        EXPECT_EQ(proxy.find_renderable_type(id32("broken")), nullptr) << "refused as it loaded";
        const void *type = proxy.find_renderable_type(id32("lamp"));
        ASSERT_NE(type, nullptr);
        const u32 id = proxy.create_render_data(type, -1);
        r.render_world(world, 0, 0, 0);
        // The proxy only queues the creation; the render side has the block and the light once the
        // frame has been handed over and finished. Reading the render world without this call
        // would race with that work.
        r.finish();
        RenderWorld *render_world = r.find_render_world(world);
        ASSERT_NE(render_world->render_data().block(id), nullptr);
        ASSERT_EQ(render_world->lights.size(), 1u);
        // The value differs from the default of 3.0, so finding 7 on the light proves that the
        // command crossed over and that the property was mapped to the light's intensity.
        proxy.render_data_commands().set_property(id, id32("intensity"), PropertyValue::from_float(7));
        r.render_world(world, 0, 0, 0);
        r.finish();
        EXPECT_EQ(render_world->lights[0]->description.intensity, 7.0f);
        // The worlds are released through the interface while it still has its configuration,
        // before the holder leaves scope.
        worlds.release_all(r);
    }
    r.unload_render_config();
}

} // namespace render_config_loader_test
} // namespace ironfern
