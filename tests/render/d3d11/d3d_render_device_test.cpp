// The Direct3D device over the CPU render device: adapter and output choice, feature levels and the fatal stop below
// the minimum, the capabilities it exports, stereo modes without the vendor library, and a lifetime that leaves
// nothing alive.
// On the CPU device only (the other tests run on both devices, on_each_device.h):
// - a_device_capped_at_10_0_initialises_and_exports_its_level_and_no_vendor_features: caps the stand-in's feature
//   level.
// - a_level_below_the_minimum_ends_the_process_through_the_fatal_path: caps the stand-in's feature level.
// - adapter_and_output_come_from_the_settings_indices: names the stand-in's two adapters and picks the second.
// - initialize_fails_cleanly_when_dxgi_or_direct3d_refuse: injects DXGI and device-memory failures and caps the level.
// - feature_level_names_cover_the_seven_levels_and_nothing_else: makes no device.
#include "d3d_device_bench.h"
#include "device_readings.h"
#include "on_each_device.h"

#include "foundation/fatal_error.h"
#include "platform/d3d11/cpu_device.h"
#include "render/d3d11/d3d_render_device.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace ironfern::test {
namespace d3d_render_device_test {

struct Caps {
    RenderVariableTable table{*default_allocator()};

    Caps &declare(const char *name)
    {
        table.add(D3DDeviceBench::id(name));
        return *this;
    }
    RenderVariable *get(const char *name) { return table.find(D3DDeviceBench::id(name)); }
};

std::u16string description(const DXGI_ADAPTER_DESC &desc) { return std::u16string(desc.Description); }

class D3DRenderDeviceOnEachDevice : public test::OnEachDevice {};
IRONFERN_ON_EACH_DEVICE(D3DRenderDeviceOnEachDevice);

TEST(D3DRenderDevice, a_device_capped_at_10_0_initialises_and_exports_its_level_and_no_vendor_features)
{
    D3DDeviceBench bench(D3D_FEATURE_LEVEL_10_0);
    D3DRenderDevice device(nullptr);
    RenderDeviceSettings settings;
    ASSERT_TRUE(device.initialize(settings));
    EXPECT_EQ(device.feature_level(), 0xA000u);
    ASSERT_NE(device.device(), nullptr);
    ASSERT_NE(device.immediate_context(), nullptr);
    EXPECT_EQ(device.device()->GetFeatureLevel(), D3D_FEATURE_LEVEL_10_0);

    Caps caps;
    caps.declare("feature_level").declare("nv_stereo").declare("nv_single_pass_stereo").declare("nv_vr_sli");
    caps.get("nv_stereo")->set_bool(true); // overwritten: the device has no stereo
    RenderVariableTable settings_table{*default_allocator()}, third{*default_allocator()};
    device.export_settings(caps.table, settings_table, third);
    EXPECT_STREQ(caps.get("feature_level")->c_str(), "DX10_0");
    for (const char *name : {"nv_stereo", "nv_single_pass_stereo", "nv_vr_sli"}) {
        ASSERT_EQ(caps.get(name)->kind(), RenderVariableKind::Bool) << name;
        EXPECT_FALSE(caps.get(name)->bool_value()) << name;
    }
    EXPECT_EQ(settings_table.size(), 0u);
    EXPECT_EQ(third.size(), 0u);
}

TEST_P(D3DRenderDeviceOnEachDevice, export_keeps_a_level_already_named_and_declares_nothing)
{
    D3DDeviceBench bench;
    D3DRenderDevice device(nullptr);
    ASSERT_TRUE(device.initialize(RenderDeviceSettings()));

    Caps named;
    named.declare("feature_level");
    named.get("feature_level")->set_string("DX9_3");
    RenderVariableTable unused{*default_allocator()};
    device.export_settings(named.table, unused, unused);
    EXPECT_STREQ(named.get("feature_level")->c_str(), "DX9_3");

    // A table that declares one capability gets that one written and no other created.
    Caps partial;
    partial.declare("nv_vr_sli");
    device.export_settings(partial.table, unused, unused);
    EXPECT_EQ(partial.table.size(), 1u);
    EXPECT_EQ(partial.get("feature_level"), nullptr);
    EXPECT_EQ(partial.get("nv_vr_sli")->kind(), RenderVariableKind::Bool);

    // An empty level text counts as not named yet.
    Caps empty;
    empty.declare("feature_level");
    empty.get("feature_level")->set_string("");
    device.export_settings(empty.table, unused, unused);
    EXPECT_STREQ(empty.get("feature_level")->c_str(), feature_level_name(device.feature_level()));
    EXPECT_STRNE(empty.get("feature_level")->c_str(), "");
}

TEST(D3DRenderDevice, feature_level_names_cover_the_seven_levels_and_nothing_else)
{
    struct Case {
        u32 level;
        const char *name;
    };
    const Case cases[] = {
        {0x9100, "DX9_1"}, {0x9200, "DX9_2"}, {0x9300, "DX9_3"}, {0xA000, "DX10_0"}, {0xA100, "DX10_1"},
        {0xB000, "DX11_0"}, {0xB100, "DX11_1"},
        {0, ""},      // no device yet
        {0xC000, ""}, // a level the table does not know
        {0xA001, ""},
    };
    for (const Case &c : cases)
        EXPECT_STREQ(feature_level_name(c.level), c.name) << std::hex << c.level;
}

TEST(D3DRenderDeviceDeathTest, a_level_below_the_minimum_ends_the_process_through_the_fatal_path)
{
    auto run = [] {
        D3DDeviceBench bench(D3D_FEATURE_LEVEL_10_0);
        D3DRenderDevice device(nullptr);
        // Stands for the crash report and the fatal error box; it returns, which must not let the device go on.
        set_fatal_error_handler([](const char *message) { std::fprintf(stderr, "fatal <%s>\n", message); });
        RenderDeviceSettings settings;
        settings.minimum_feature_level = 0xB000;
        device.initialize(settings);
        std::fprintf(stderr, "still running\n");
        std::exit(0);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(1),
                "fatal <Requires a graphics card that supports at least feature level: DX11_0>");
}

TEST_P(D3DRenderDeviceOnEachDevice, without_the_vendor_library_only_mono_stereo_is_accepted)
{
    D3DDeviceBench bench;
    D3DRenderDevice device(nullptr);
    EXPECT_FALSE(device.nvapi_available());
    ASSERT_TRUE(device.initialize(RenderDeviceSettings()));
    struct Case {
        u32 mode;
        bool accepted;
        u32 mode_after;
    };
    const Case cases[] = {
        {2, false, 1}, // single-pass stereo needs the vendor's support
        {3, false, 1}, // VR over two GPUs needs the multi-GPU device
        {1, true, 1},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(device.set_stereo_mode(c.mode), c.accepted) << c.mode;
        EXPECT_EQ(device.stereo_mode(), c.mode_after) << c.mode;
    }
}

TEST_P(D3DRenderDeviceOnEachDevice,
       asking_to_disable_implicit_sli_without_the_vendor_library_calls_nothing_and_logs_nothing)
{
    D3DDeviceBench bench;
    D3DRenderDevice device(nullptr);
    const std::uint64_t calls = nvapi_calls();
    RenderDeviceSettings settings;
    settings.disable_implicit_sli = true;
    ASSERT_TRUE(device.initialize(settings));
    EXPECT_EQ(nvapi_calls(), calls);
    EXPECT_TRUE(bench.log.empty()) << bench.log.front().category << ": " << bench.log.front().text;
    Caps caps;
    caps.declare("nv_vr_sli");
    RenderVariableTable unused{*default_allocator()};
    device.export_settings(caps.table, unused, unused);
    EXPECT_FALSE(caps.get("nv_vr_sli")->bool_value());
}

TEST(D3DRenderDevice, adapter_and_output_come_from_the_settings_indices)
{
    struct Case {
        i32 adapter_index;
        i32 fullscreen_output;
        bool initialised;
        const char16_t *adapter; // expected description when initialised
        i32 output_right;        // right edge of the chosen output's desktop, -1 for no output
    };
    const Case cases[] = {
        {0, 0, true, u"Primary GPU", 1920},
        {0, 1, true, u"Primary GPU", 3200},
        {0, 2, true, u"Primary GPU", -1},     // past the outputs: windowed only
        {0, -1, true, u"Primary GPU", -1},    // no output asked for
        {1, 0, true, u"Render-only GPU", -1}, // an adapter without outputs
        {2, 0, false, nullptr, -1},           // past the adapters
        {-1, 0, false, nullptr, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "adapter " << c.adapter_index << " output " << c.fullscreen_output);
        D3DDeviceBench bench;
        {
            D3DRenderDevice device(nullptr);
            RenderDeviceSettings settings;
            settings.adapter_index = c.adapter_index;
            settings.fullscreen_output = c.fullscreen_output;
            ASSERT_EQ(device.initialize(settings), c.initialised);
            const std::vector<LoggedMessage> errors = bench.messages_in("D3DRenderDevice");
            if (!c.initialised) {
                EXPECT_EQ(device.device(), nullptr);
                ASSERT_EQ(errors.size(), 1u);
                EXPECT_EQ(errors[0].level, LogLevel::Error);
                EXPECT_NE(errors[0].text.find("\"adapter_index\" " + std::to_string(c.adapter_index)),
                          std::string::npos)
                    << errors[0].text;
                continue;
            }
            EXPECT_TRUE(errors.empty());
            EXPECT_EQ(description(device.adapter_desc()), std::u16string(c.adapter));
            ASSERT_NE(device.device(), nullptr);
            if (c.output_right < 0) {
                EXPECT_EQ(device.output(), nullptr);
            } else {
                ASSERT_NE(device.output(), nullptr);
                EXPECT_EQ(device.output_index(), u32(c.fullscreen_output));
                DXGI_OUTPUT_DESC desc;
                ASSERT_EQ(device.output()->GetDesc(&desc), S_OK);
                EXPECT_EQ(desc.DesktopCoordinates.right, c.output_right);
            }
            // The device keeps its factory, adapter and chosen output; every other object enumerated is gone.
            EXPECT_EQ(live_dxgi_objects(DxgiObjectKind::factory), 1u);
            EXPECT_EQ(live_dxgi_objects(DxgiObjectKind::adapter), 1u);
            EXPECT_EQ(live_dxgi_objects(DxgiObjectKind::output), c.output_right < 0 ? 0u : 1u);
        }
    }
}

TEST_P(D3DRenderDeviceOnEachDevice, a_device_without_a_fullscreen_output_still_makes_windowed_objects)
{
    D3DDeviceBench bench;
    D3DRenderDevice device(nullptr);
    RenderDeviceSettings settings;
    settings.fullscreen_output = 7;
    ASSERT_TRUE(device.initialize(settings));
    EXPECT_EQ(device.output(), nullptr);
    D3D11_TEXTURE2D_DESC desc{};
    desc.Width = 64;
    desc.Height = 32;
    desc.MipLevels = 1;
    desc.ArraySize = 1;
    desc.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
    desc.SampleDesc = {1, 0};
    desc.Usage = D3D11_USAGE_DEFAULT;
    desc.BindFlags = D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE;
    ID3D11Texture2D *target = nullptr;
    ASSERT_EQ(device.device()->CreateTexture2D(&desc, nullptr, &target), S_OK);
    target->Release();
}

TEST_P(D3DRenderDeviceOnEachDevice, output_at_hands_out_the_adapters_outputs_with_their_desktop)
{
    D3DDeviceBench bench;
    D3DRenderDevice device(nullptr);
    EXPECT_FALSE(device.output_at(0)); // no adapter before initialize
    ASSERT_TRUE(device.initialize(RenderDeviceSettings()));
    const std::uint64_t kept = live_dxgi_objects(DxgiObjectKind::output);
    {
        OwnedInterface<IDXGIOutput> second = device.output_at(1);
        ASSERT_TRUE(second);
        DXGI_OUTPUT_DESC desc;
        ASSERT_EQ(second->GetDesc(&desc), S_OK);
        EXPECT_EQ(desc.DesktopCoordinates.left, 1920);
        EXPECT_EQ(desc.DesktopCoordinates.bottom, 720);
        EXPECT_EQ(std::u16string(desc.DeviceName), u"\\\\.\\DISPLAY2");
        EXPECT_FALSE(device.output_at(2));
    }
    EXPECT_EQ(live_dxgi_objects(DxgiObjectKind::output), kept);
}

TEST(D3DRenderDevice, initialize_fails_cleanly_when_dxgi_or_direct3d_refuse)
{
    enum class Fault { factory, device_memory, level_unsupported, first_adapter };
    struct Case {
        const char *what;
        Fault fault;
        bool initialised;
    };
    const Case cases[] = {
        {"no factory", Fault::factory, false},
        {"device out of memory", Fault::device_memory, false},
        {"no level in the list", Fault::level_unsupported, false},
        // An adapter that cannot be made is not counted: index 0 names the next one.
        {"first adapter refused", Fault::first_adapter, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        D3DDeviceBench bench(c.fault == Fault::level_unsupported ? D3D_FEATURE_LEVEL_9_1 : D3D_FEATURE_LEVEL_11_0);
        if (c.fault == Fault::factory)
            dxgi_fail_creation(DxgiObjectKind::factory, 1, E_OUTOFMEMORY);
        D3DRenderDevice device(nullptr);
        if (c.fault == Fault::device_memory)
            bench.device_memory.fail_nth(1);
        if (c.fault == Fault::first_adapter)
            dxgi_fail_creation(DxgiObjectKind::adapter, 1, E_FAIL);
        EXPECT_EQ(device.initialize(RenderDeviceSettings()), c.initialised);
        bench.device_memory.fail_nth(0);
        if (c.initialised) {
            EXPECT_EQ(description(device.adapter_desc()), u"Render-only GPU");
            continue;
        }
        EXPECT_EQ(device.device(), nullptr);
        EXPECT_EQ(device.immediate_context(), nullptr);
        EXPECT_EQ(bench.messages_in("D3DRenderDevice").size(), 1u);
    }
}

TEST_P(D3DRenderDeviceOnEachDevice, settings_are_copied_and_vsync_is_one_flag_for_every_swap_chain)
{
    D3DDeviceBench bench;
    D3DRenderDevice device(nullptr);
    RenderDeviceSettings settings;
    settings.vsync = true;
    settings.sample_count = 4;
    settings.sample_quality = 2;
    ASSERT_TRUE(device.initialize(settings));
    EXPECT_TRUE(device.vsync());
    EXPECT_EQ(device.sample_count(), 4u);
    EXPECT_EQ(device.sample_quality(), 2u);
    device.set_vsync(5, false);
    EXPECT_FALSE(device.vsync());
    device.set_vsync(-1, true);
    EXPECT_TRUE(device.vsync());
}

TEST_P(D3DRenderDeviceOnEachDevice, destruction_leaves_nothing_alive_after_a_debug_device_and_a_second_initialize)
{
    D3DDeviceBench bench;
    {
        D3DRenderDevice device(nullptr);
        RenderDeviceSettings settings;
        settings.d3d_debug = true;
        ASSERT_TRUE(device.initialize(settings));
        if (!on_vulkan()) // which offers no debug interface
            ASSERT_NE(device.debug_interface(), nullptr);
        // Initialising again replaces the device, its adapter and output instead of keeping the old ones.
        settings.fullscreen_output = 1;
        ASSERT_TRUE(device.initialize(settings));
        EXPECT_EQ(live_dxgi_objects(DxgiObjectKind::adapter), 1u);
        EXPECT_EQ(live_dxgi_objects(DxgiObjectKind::output), 1u);
        expect_requested_kind(device.device());
        EXPECT_GT(bench.device_memory.live_blocks(), 0u);
        device.shutdown();
    }
    // The bench checks on its way out that no DXGI object and no byte of any Direct3D device is left.
    EXPECT_EQ(bench.device_memory.live_blocks(), 0u);
}

} // namespace d3d_render_device_test
} // namespace ironfern::test
