// Device memory comes from a few large blocks, every object is accounted and freed, creations are refused with the
// CPU device's codes.
#include "device_pair.h"

#include "foundation/log.h"
#include "platform/d3d11/cpu_device.h"

namespace ironfern::test {
namespace {

// Creates thousands of buffers and textures on the Vulkan device and checks that they share few
// device allocations, that the live counts and the report agree, and that nothing stays in use
// afterwards. The order matters there: objects are released, the recorded work is waited for, and
// only then are the bytes in use read. A second test gives the same bad descriptions to both
// devices and compares the codes they return.
TEST(VulkanAllocations, thousands_of_resources_share_a_few_device_allocations_and_all_are_freed)
{
    RenderDevice vulkan;
    IRONFERN_VULKAN_DEVICE_OR_SKIP(vulkan);
    // Taken before any work, so the comparison at the end sees just the messages this test caused.
    const std::uint64_t messages = vulkan_validation_messages();
    VulkanDevice *device = vulkan_device_of(vulkan.device);
    ASSERT_NE(device, nullptr);
    std::vector<IUnknown *> made;
    made.reserve(12000);
    for (UINT i = 0; i < 10000; ++i) {
        const UINT size = 16u << (i % 9); // 16 bytes .. 4 KiB
        // Every fifth buffer is dynamic. Five and nine share no factor, so each of the nine sizes
        // occurs with both usages.
        const D3D11_USAGE usage = i % 5 == 0 ? D3D11_USAGE_DYNAMIC : D3D11_USAGE_DEFAULT;
        D3D11_BUFFER_DESC desc{
            size, usage, D3D11_BIND_VERTEX_BUFFER, usage == D3D11_USAGE_DYNAMIC ? UINT(D3D11_CPU_ACCESS_WRITE) : 0u,
            0,    0};
        ID3D11Buffer *b = nullptr;
        ASSERT_EQ(vulkan.device->CreateBuffer(&desc, nullptr, &b), S_OK) << i;
        made.push_back(b);
    }
    for (UINT i = 0; i < 2000; ++i) {
        const UINT side = 4u << (i % 5); // 4 .. 64 pixels
        // Zero mips asks for the full chain, so odd textures have one and even ones a single
        // level. For i = 9 the side is 64, with seven levels and one slice.
        D3D11_TEXTURE2D_DESC desc{side,
                                  side,
                                  i % 2 ? 0u : 1u,
                                  1 + i % 3,
                                  DXGI_FORMAT_R8G8B8A8_UNORM,
                                  {1, 0},
                                  D3D11_USAGE_DEFAULT,
                                  D3D11_BIND_SHADER_RESOURCE,
                                  0,
                                  0};
        ID3D11Texture2D *t = nullptr;
        ASSERT_EQ(vulkan.device->CreateTexture2D(&desc, nullptr, &t), S_OK) << i;
        made.push_back(t);
    }
    // One allocation per resource would need 12000, while Vulkan lets a driver cap the number of
    // live allocations at 4096.
    EXPECT_LT(device->memory().device_allocations(), 64u);
    // The live report names each kind with its count, and is empty once everything is released.
    std::vector<std::string> lines;
    // The lambda captures nothing and reaches the vector through the user pointer. The filter
    // keeps other log lines out of the count.
    set_log_sink(
        [](LogLevel, const char *category, const char *text, void *user) {
            if (std::strcmp(category, "Vulkan") == 0 && std::strstr(text, " live, "))
                static_cast<std::vector<std::string> *>(user)->push_back(text);
        },
        &lines);
    device->report_live_objects();
    ASSERT_EQ(lines.size(), 2u);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(lines[0].rfind("ID3D11Buffer: 10000 live", 0), 0u) << lines[0];
    lines.clear();
    EXPECT_EQ(device->counters(CpuObjectKind::buffer).live, 10000u);
    EXPECT_EQ(device->counters(CpuObjectKind::texture2d).live, 2000u);
    // These objects were never given to the wrapper's own list, so they are released by hand.
    for (IUnknown *object : made)
        object->Release();
    EXPECT_EQ(device->live_objects(), 0u);
    // Memory goes once the work that last used it is done: here the zeros written into each new resource.
    ASSERT_TRUE(device->wait_for(device->recording_serial(), "test"));
    EXPECT_EQ(device->memory().bytes_in_use(), 0u);
    device->report_live_objects();
    EXPECT_TRUE(lines.empty()) << lines.front();
    set_log_sink(nullptr, nullptr);
    vulkan.release();
    expect_validation_silent(messages);
}

TEST(VulkanAllocations, refusals_carry_the_cpu_devices_codes)
{
    RenderDevice cpu;
    ASSERT_TRUE(make_cpu_device(cpu));
    RenderDevice vulkan;
    IRONFERN_VULKAN_DEVICE_OR_SKIP(vulkan);
    struct Case {
        const char *what;
        D3D11_TEXTURE2D_DESC desc;
    };
    // A 4 by 4 texture has three levels (4, 2, 1), so nine is too many.
    const Case cases[] = {
        {"zero width", {0, 4, 1, 1, DXGI_FORMAT_R8G8B8A8_UNORM, {1, 0}, D3D11_USAGE_DEFAULT, 0, 0, 0}},
        {"staging with bind flags",
         {4,
          4,
          1,
          1,
          DXGI_FORMAT_R8G8B8A8_UNORM,
          {1, 0},
          D3D11_USAGE_STAGING,
          D3D11_BIND_SHADER_RESOURCE,
          D3D11_CPU_ACCESS_READ,
          0}},
        {"too many mips", {4, 4, 9, 1, DXGI_FORMAT_R8G8B8A8_UNORM, {1, 0}, D3D11_USAGE_DEFAULT, 0, 0, 0}},
        {"unknown format", {4, 4, 1, 1, DXGI_FORMAT(250), {1, 0}, D3D11_USAGE_DEFAULT, 0, 0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ID3D11Texture2D *on_cpu = nullptr, *on_vulkan = nullptr;
        // The CPU device's answer serves as the expected code. The check that it is not S_OK keeps
        // the case from passing when both devices accept the description.
        const HRESULT expected = cpu.device->CreateTexture2D(&c.desc, nullptr, &on_cpu);
        EXPECT_NE(expected, S_OK);
        EXPECT_EQ(vulkan.device->CreateTexture2D(&c.desc, nullptr, &on_vulkan), expected);
        EXPECT_EQ(on_vulkan, nullptr);
    }
    // The view rules are the CPU device's: a typeless view format is refused on both.
    ID3D11Texture2D *t = vulkan.texture(4, 4, 1, 1, DXGI_FORMAT_R8G8B8A8_TYPELESS, D3D11_BIND_RENDER_TARGET);
    ASSERT_NE(t, nullptr);
    ID3D11RenderTargetView *v = nullptr;
    // A null description makes the view take the texture's own format, which is typeless here.
    EXPECT_EQ(vulkan.device->CreateRenderTargetView(t, nullptr, &v), E_INVALIDARG);
    EXPECT_EQ(v, nullptr);
}

} // namespace
} // namespace ironfern::test
