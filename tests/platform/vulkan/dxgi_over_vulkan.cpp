// The DXGI objects of the Vulkan device: adapters are the instance's physical devices, described from Vulkan's own
// answers; the first carries the displays the CPU factory lists; feature levels come from the limits; the
// environment picks factory and device together.
#include "device_pair.h"

#include "platform/d3d11/cpu_device.h"
#include "platform/d3d11/dxgi_settings.h"
#include "platform/vulkan/render_device_choice.h"
#include "platform/vulkan/vulkan_dxgi_adapter.h"
#include "platform/vulkan/vulkan_dxgi_factory.h"

namespace ironfern::test {
namespace {

// Describes two displays in a fixed table, installs it in the DXGI settings and checks what the
// Vulkan factory, its adapters and their outputs report against that table and against direct
// Vulkan queries. Feature levels are checked from made-up limits and then on a real adapter. The
// last test switches an environment variable and expects factory and device to change kind
// together. In each test the scope object is made before the factory and must outlive the DXGI
// objects, because it counts the live ones on its way out.
const WCHAR k_first_display[] = u"\\\\.\\DISPLAY1";
const WCHAR k_second_display[] = u"\\\\.\\DISPLAY2";
const WCHAR k_table_adapter[] = u"table adapter";
// Refresh rates are fractions: 60000/1001 is about 59.94 Hz.
const DxgiModeEntry k_modes[] = {{640, 480, 60, 1}, {1280, 720, 60000, 1001}, {1920, 1080, 60, 1}};
// The second display lies to the right of the first, from x = 1920 to 2560. It shares the mode
// array but has a count of 1, so it offers only 640 by 480.
const DxgiOutputEntry k_outputs[] = {{k_first_display, {0, 0, 1920, 1080}, k_modes, 3, 0},
                                     {k_second_display, {1920, 0, 2560, 480}, k_modes, 1, 1}};
// The name is not expected on a Vulkan adapter, whose description must match the driver's; the two
// outputs are expected on adapter 0.
const DxgiAdapterEntry k_adapters[] = {{k_table_adapter, 1, 2, 3, k_outputs, 2}};
const DxgiAdapterTable k_table = {k_adapters, 1};

// DXGI settings that take from a test allocator and the table above; restored and checked for leaks on the way out.
struct DxgiScope {
    TestAllocator allocator{"vulkan dxgi"};
    // Member initializers run before the constructor body, so this copy holds the settings as they
    // were before the body replaces them.
    DxgiSettings saved = dxgi_settings();
    DxgiScope()
    {
        // Starting from defaults keeps settings left by earlier code out of the test.
        dxgi_settings() = DxgiSettings{};
        dxgi_settings().allocator = &allocator;
        dxgi_settings().adapters = &k_table;
        vulkan_device_settings().validation = true;
    }
    // The body runs before the members are destroyed, so the allocator still exists while the
    // settings stop pointing at it. DXGI objects must be released before the scope ends, or the
    // count for their kind fails.
    ~DxgiScope()
    {
        for (int k = 0; k < int(DxgiObjectKind::count); ++k)
            EXPECT_EQ(live_dxgi_objects(DxgiObjectKind(k)), 0u) << dxgi_object_kind_name(DxgiObjectKind(k));
        dxgi_settings() = saved;
    }
};

// Returns a factory the caller must release, or null with the reason filled in. On success the
// reason is left untouched, so an empty string tells the last test that a driver answered.
IDXGIFactory1 *vulkan_factory_or_skip_reason(std::string *reason)
{
    IDXGIFactory1 *factory = nullptr;
    const char *why = nullptr;
    if (vulkan_create_dxgi_factory(&factory, &why) != S_OK)
        *reason = why ? why : "no Vulkan factory";
    return factory;
}

// Not wrapped in a block, because it declares `factory` for the code after it; it can therefore be
// used once per scope. FAIL and GTEST_SKIP return from the function, so it belongs directly in a
// test body.
#define IRONFERN_VULKAN_FACTORY_OR_SKIP(factory)                                                                       \
    std::string reason_;                                                                                               \
    IDXGIFactory1 *factory = vulkan_factory_or_skip_reason(&reason_);                                                  \
    if (!factory) {                                                                                                    \
        if (std::getenv("CI"))                                                                                         \
            FAIL() << "no Vulkan driver in CI: " << reason_;                                                           \
        GTEST_SKIP() << "no Vulkan driver (install mesa-vulkan-drivers for lavapipe): " << reason_;                    \
    }

// The first call passes no array and gets the count; the second fills an array of that size.
std::vector<DXGI_MODE_DESC> modes_of(IDXGIOutput *output, DXGI_FORMAT format)
{
    UINT count = 0;
    EXPECT_EQ(output->GetDisplayModeList(format, 0, &count, nullptr), S_OK);
    std::vector<DXGI_MODE_DESC> modes(count);
    EXPECT_EQ(output->GetDisplayModeList(format, 0, &count, modes.data()), S_OK);
    return modes;
}

TEST(VulkanDxgi, adapters_are_the_physical_devices_and_the_first_shows_the_cpu_factorys_displays)
{
    DxgiScope scope;
    IRONFERN_VULKAN_FACTORY_OR_SKIP(factory);
    ASSERT_GT(vulkan_adapter_count(), 0u);
    for (UINT a = 0; a < vulkan_adapter_count(); ++a) {
        SCOPED_TRACE(a);
        VulkanAdapterInfo info;
        ASSERT_TRUE(vulkan_adapter(a, &info));
        VkPhysicalDeviceProperties properties;
        vkGetPhysicalDeviceProperties(info.physical_device, &properties);
        VkPhysicalDeviceMemoryProperties memory;
        vkGetPhysicalDeviceMemoryProperties(info.physical_device, &memory);
        std::uint64_t local = 0;
        // Dedicated memory is expected to be the sum of all device-local heaps, not just the
        // largest one.
        for (std::uint32_t h = 0; h < memory.memoryHeapCount; ++h)
            if (memory.memoryHeaps[h].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT)
                local += memory.memoryHeaps[h].size;
        IDXGIAdapter *adapter = nullptr;
        ASSERT_EQ(factory->EnumAdapters(a, &adapter), S_OK);
        DXGI_ADAPTER_DESC desc;
        ASSERT_EQ(adapter->GetDesc(&desc), S_OK);
        std::string name;
        for (UINT i = 0; desc.Description[i]; ++i)
            name += char(desc.Description[i]); // driver names are ASCII in practice
        // The description holds 128 characters including its terminator, so a longer driver name
        // is cut to 127.
        EXPECT_EQ(name, std::string(properties.deviceName).substr(0, 127));
        EXPECT_EQ(desc.VendorId, properties.vendorID);
        EXPECT_EQ(desc.DeviceId, properties.deviceID);
        EXPECT_EQ(desc.DedicatedVideoMemory, local);
        // Adapter 0 has LUID 1, so no adapter has a zero LUID.
        EXPECT_EQ(desc.AdapterLuid.LowPart, a + 1);
        IDXGIOutput *output = nullptr;
        // Adapter 0 has outputs 0 and 1, so index 2 is the first one missing. The other adapters
        // have no outputs, so index 0 already fails.
        EXPECT_EQ(adapter->EnumOutputs(a == 0 ? 2 : 0, &output), DXGI_ERROR_NOT_FOUND);
        EXPECT_EQ(output, nullptr);
        adapter->Release();
    }
    // Starts as a junk non-null value, so the null check proves that the failing call cleared it.
    IDXGIAdapter *adapter = reinterpret_cast<IDXGIAdapter *>(std::uintptr_t(1));
    EXPECT_EQ(factory->EnumAdapters(vulkan_adapter_count(), &adapter), DXGI_ERROR_NOT_FOUND);
    EXPECT_EQ(adapter, nullptr);

    // The first adapter shows the installed table's displays.
    ASSERT_EQ(factory->EnumAdapters(0, &adapter), S_OK);
    const WCHAR *names[] = {k_first_display, k_second_display};
    const std::size_t mode_counts[] = {3, 1};
    for (UINT o = 0; o < 2; ++o) {
        SCOPED_TRACE(o);
        IDXGIOutput *output = nullptr;
        ASSERT_EQ(adapter->EnumOutputs(o, &output), S_OK);
        DXGI_OUTPUT_DESC desc{};
        ASSERT_EQ(output->GetDesc(&desc), S_OK);
        EXPECT_EQ(std::u16string(desc.DeviceName), std::u16string(names[o]));
        EXPECT_EQ(modes_of(output, DXGI_FORMAT_R8G8B8A8_UNORM_SRGB).size(), mode_counts[o]);
        output->Release();
    }

    // Failures are the API's: injected ones, bad association flags, a swap chain without a device.
    dxgi_fail_creation(DxgiObjectKind::factory, 1, E_OUTOFMEMORY);
    IDXGIFactory1 *refused = nullptr;
    EXPECT_EQ(vulkan_create_dxgi_factory(&refused, nullptr), E_OUTOFMEMORY);
    EXPECT_EQ(refused, nullptr);
    // Outputs were already made from this adapter above, so the 1 counts from here: the next
    // creation is the one refused.
    dxgi_fail_creation(DxgiObjectKind::output, 1, E_OUTOFMEMORY);
    IDXGIOutput *output = nullptr;
    EXPECT_EQ(adapter->EnumOutputs(0, &output), E_OUTOFMEMORY);
    EXPECT_EQ(output, nullptr);
    EXPECT_EQ(factory->MakeWindowAssociation(0, 0x80), DXGI_ERROR_INVALID_CALL);
    EXPECT_EQ(factory->MakeWindowAssociation(0, DXGI_MWA_NO_ALT_ENTER), S_OK);
    DXGI_SWAP_CHAIN_DESC chain{};
    IDXGISwapChain *swap_chain = nullptr;
    EXPECT_EQ(factory->CreateSwapChain(nullptr, &chain, &swap_chain), E_INVALIDARG);
    EXPECT_EQ(swap_chain, nullptr);
    // An adapter keeps its factory alive.
    factory->Release();
    DXGI_ADAPTER_DESC desc;
    EXPECT_EQ(adapter->GetDesc(&desc), S_OK);
    // This drops the last reference to the adapter, and with it the hold on the factory; the
    // scope's destructor then confirms that both are gone.
    adapter->Release();
}

TEST(VulkanDxgi, feature_levels_follow_the_limits_and_devices_are_made_on_an_adapter)
{
    struct Case {
        std::uint32_t dimension_2d, array_layers, invocations;
        D3D_FEATURE_LEVEL level;
    };
    // The weakest limit decides the level. The second row differs from the first only in its 512
    // invocations, which is enough to drop it from 11_0 to 10_1. In the fifth row a 4096 image
    // size gives 9_3 although the other two limits match the first row.
    const Case cases[] = {
        {16384, 2048, 1024, D3D_FEATURE_LEVEL_11_0}, {16384, 2048, 512, D3D_FEATURE_LEVEL_10_1},
        {8192, 2048, 1024, D3D_FEATURE_LEVEL_10_1},  {8192, 512, 1024, D3D_FEATURE_LEVEL_10_0},
        {4096, 2048, 1024, D3D_FEATURE_LEVEL_9_3},   {2048, 256, 128, D3D_FEATURE_LEVEL_9_1},
    };
    for (const Case &c : cases) {
        // The remaining limits stay zero, so the expected levels must follow from these three
        // alone.
        VkPhysicalDeviceLimits limits{};
        limits.maxImageDimension2D = c.dimension_2d;
        limits.maxImageArrayLayers = c.array_layers;
        limits.maxComputeWorkGroupInvocations = c.invocations;
        EXPECT_EQ(vulkan_feature_level(limits), c.level) << c.dimension_2d << " " << c.invocations;
    }

    DxgiScope scope;
    IRONFERN_VULKAN_FACTORY_OR_SKIP(factory);
    const std::uint64_t messages = vulkan_validation_messages();
    IDXGIAdapter *adapter = nullptr;
    ASSERT_EQ(factory->EnumAdapters(0, &adapter), S_OK);
    const D3D_FEATURE_LEVEL adapter_level = vulkan_dxgi_adapter_of(adapter)->feature_level();
    // Separate from the scope's allocator, so device memory can be checked for leaks while DXGI
    // objects are still accounted elsewhere.
    TestAllocator allocator;
    vulkan_device_settings().allocator = &allocator;
    ID3D11Device *device = nullptr;
    ID3D11DeviceContext *context = nullptr;
    D3D_FEATURE_LEVEL level{};
    // Starts as the kind that is not expected, so the check shows that the call wrote it.
    RenderDeviceKind kind = RenderDeviceKind::cpu;
    ASSERT_EQ(create_render_device(adapter, 0, nullptr, 0, &device, &level, &context, &kind), S_OK);
    EXPECT_EQ(kind, RenderDeviceKind::vulkan);
    EXPECT_NE(vulkan_device_of(device), nullptr);
    EXPECT_EQ(level, adapter_level);
    EXPECT_EQ(device->GetFeatureLevel(), adapter_level);
    context->Release();
    device->Release();
    // A level above the adapter's is not reached, and nothing stands in for the adapter the caller chose.
    const D3D_FEATURE_LEVEL above = D3D_FEATURE_LEVEL_11_1;
    // `device` still holds the pointer released above, so the null check shows that the refusal
    // overwrites it.
    EXPECT_EQ(create_render_device(adapter, 0, &above, 1, &device, &level, nullptr, &kind), DXGI_ERROR_UNSUPPORTED);
    EXPECT_EQ(device, nullptr);
    adapter->Release();
    factory->Release();
    // The setting points at a local allocator, and the scope does not restore the device settings,
    // so it is cleared by hand.
    vulkan_device_settings().allocator = nullptr;
    EXPECT_EQ(allocator.live_blocks(), 0u);
    expect_validation_silent(messages);
}

// Runs without a driver too: there each case expects the CPU kind instead of being skipped.
TEST(RenderDeviceChoice, the_environment_picks_factory_and_device_together)
{
    DxgiScope scope;
    TestAllocator allocator;
    cpu_device_settings().allocator = &allocator;
    vulkan_device_settings().allocator = &allocator;
    std::string vulkan_missing;
    if (IDXGIFactory1 *probe = vulkan_factory_or_skip_reason(&vulkan_missing))
        probe->Release();
    const bool vulkan_present = vulkan_missing.empty();
    struct Case {
        const char *value; // null: unset
        bool vulkan;       // when a Vulkan driver answers
    };
    // An unknown value such as "metal" is expected to act like an unset variable, which prefers
    // Vulkan. Only "cpu" rules Vulkan out when a driver answers.
    const Case cases[] = {{"cpu", false}, {"vulkan", true}, {nullptr, true}, {"metal", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value ? c.value : "unset");
        if (c.value)
            setenv("IRONFERN_RENDER_DEVICE", c.value, 1);
        else
            unsetenv("IRONFERN_RENDER_DEVICE");
        const RenderDeviceKind expected = c.vulkan && vulkan_present ? RenderDeviceKind::vulkan : RenderDeviceKind::cpu;
        IDXGIFactory1 *factory = nullptr;
        RenderDeviceKind kind{};
        ASSERT_EQ(create_render_factory(&factory, &kind), S_OK);
        EXPECT_EQ(kind, expected);
        // Comparing two booleans checks both directions: a Vulkan factory must be recognised as
        // one, and a CPU factory must not.
        EXPECT_EQ(vulkan_dxgi_factory_of(factory) != nullptr, expected == RenderDeviceKind::vulkan);
        // The device made on the factory's first adapter is the factory's kind; so is the default device.
        IDXGIAdapter *adapter = nullptr;
        ASSERT_EQ(factory->EnumAdapters(0, &adapter), S_OK);
        // The null entry asks for the default device, which has to follow the same environment
        // choice without an adapter to guide it.
        for (IDXGIAdapter *on : {adapter, static_cast<IDXGIAdapter *>(nullptr)}) {
            ID3D11Device *device = nullptr;
            ASSERT_EQ(create_render_device(on, 0, nullptr, 0, &device, nullptr, nullptr, &kind), S_OK);
            EXPECT_EQ(kind, expected);
            EXPECT_EQ(vulkan_device_of(device) != nullptr, expected == RenderDeviceKind::vulkan);
            EXPECT_EQ(cpu_device_of(device) != nullptr, expected == RenderDeviceKind::cpu);
            device->Release();
        }
        adapter->Release();
        factory->Release();
    }
    // The variable belongs to the whole process, so it is cleared to keep the last case from
    // steering later tests.
    unsetenv("IRONFERN_RENDER_DEVICE");
    cpu_device_settings().allocator = nullptr;
    vulkan_device_settings().allocator = nullptr;
    EXPECT_EQ(allocator.live_blocks(), 0u);
}

} // namespace
} // namespace ironfern::test
