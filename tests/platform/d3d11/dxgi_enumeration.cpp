// Adapters and outputs come from the installed table (or the window system's displays, or the fixed table), each
// Enum call hands out a new object that shows in the live report until released, and D3D11CreateDevice takes them.
#include "dxgi_fixture.h"

#include "platform/d3d11/graphics_adapters.h"

#include <cstring>

namespace ironfern::test {
namespace dxgi_enumeration_test {

// A name with a character outside the basic plane (U+1F680, a surrogate pair in UTF-16).
const WCHAR k_rocket_name[] = u"Rocket \U0001F680 GPU";
const WCHAR k_headless_name[] = u"Render-only";
const WCHAR k_output_name[] = u"\\\\.\\DISPLAY1";
// Order matters here. The in-order test compares mode i with entry i, and its two-entry buffer
// must end on a 1920-wide mode, so the 1280 entry cannot move to second place.
const DxgiModeEntry k_modes[] = {
    {1280, 720, 60, 1},        // another size first
    {1920, 1080, 60, 1},       // 60 Hz ...
    {1920, 1080, 60000, 1001}, // ... next to 59.94 Hz
};
// The 3 must match the length of k_modes. The rectangle lies left of the desktop origin, so its
// left edge is negative and its right edge is 0.
const DxgiOutputEntry k_outputs[] = {{k_output_name, {-1920, 0, 0, 1080}, k_modes, 3, 0}};
// 512u << 20 is 536870912 bytes, or 512 MiB. The last number in each row is how many outputs the
// adapter lists, so it changes together with the output array.
const DxgiAdapterEntry k_adapters[] = {
    {k_rocket_name, 0x1234, 0x5678, 512u << 20, k_outputs, 1},
    {k_headless_name, 0x10de, 1, 0, nullptr, 0}, // an adapter without outputs
};
// Tests install this table by address, so it has static lifetime and outlives every fixture that
// points the settings at it.
const DxgiAdapterTable k_table{k_adapters, 2};

// Reads the description up to its first terminating zero, so the comparison covers the text and
// ignores the rest of the fixed-size array.
std::u16string description_of(IDXGIAdapter *adapter)
{
    DXGI_ADAPTER_DESC d;
    EXPECT_EQ(adapter->GetDesc(&d), S_OK);
    return std::u16string(d.Description);
}

// Asks twice with the same format and flags: the null buffer makes the first call return only the
// count, which sizes the vector the second call fills. A format without modes must still succeed
// and gives an empty vector.
std::vector<DXGI_MODE_DESC> modes_of(IDXGIOutput *output, DXGI_FORMAT format)
{
    UINT count = 0;
    EXPECT_EQ(output->GetDisplayModeList(format, DXGI_ENUM_MODES_INTERLACED, &count, nullptr), S_OK);
    std::vector<DXGI_MODE_DESC> modes(count);
    EXPECT_EQ(output->GetDisplayModeList(format, DXGI_ENUM_MODES_INTERLACED, &count, modes.data()), S_OK);
    // The second call writes count again, this time with the number of modes it filled in, which
    // must agree with the first answer.
    EXPECT_EQ(count, modes.size());
    return modes;
}

TEST(DxgiEnumeration, installed_table_gives_adapters_outputs_and_modes_in_order)
{
    DxgiFixture bench;
    // The fixture's constructor resets the settings, so the table goes in after it. The fixture's
    // destructor puts the earlier settings back.
    dxgi_settings().adapters = &k_table;
    IDXGIFactory1 *factory = bench.factory();

    // The pointer past starts as a non-null dummy, so finding it null later proves that the
    // failing call wrote to it.
    IDXGIAdapter *first = nullptr, *second = nullptr, *past = reinterpret_cast<IDXGIAdapter *>(1);
    ASSERT_EQ(factory->EnumAdapters(0, &first), S_OK);
    ASSERT_EQ(factory->EnumAdapters(1, &second), S_OK);
    EXPECT_EQ(factory->EnumAdapters(2, &past), DXGI_ERROR_NOT_FOUND);
    EXPECT_EQ(past, nullptr);

    // The pair survives intact in the UTF-16 description; the other fields come from the table.
    EXPECT_EQ(description_of(first), std::u16string(k_rocket_name));
    DXGI_ADAPTER_DESC d;
    first->GetDesc(&d);
    EXPECT_EQ(d.VendorId, 0x1234u);
    EXPECT_EQ(d.DeviceId, 0x5678u);
    EXPECT_EQ(d.DedicatedVideoMemory, SIZE_T(512u << 20));

    IDXGIOutput *none = nullptr;
    // An adapter without outputs already reports the end of the list at index 0, the same code as
    // an index past the last output.
    EXPECT_EQ(second->EnumOutputs(0, &none), DXGI_ERROR_NOT_FOUND);
    EXPECT_EQ(none, nullptr);

    IDXGIOutput *output = nullptr;
    ASSERT_EQ(first->EnumOutputs(0, &output), S_OK);
    EXPECT_EQ(first->EnumOutputs(1, &none), DXGI_ERROR_NOT_FOUND);
    DXGI_OUTPUT_DESC od;
    ASSERT_EQ(output->GetDesc(&od), S_OK);
    EXPECT_EQ(std::u16string(od.DeviceName), std::u16string(k_output_name));
    // Desktop coordinates are signed: -1920 to 0 is a display 1920 wide that ends where the
    // desktop origin begins.
    EXPECT_EQ(od.DesktopCoordinates.left, -1920);
    EXPECT_EQ(od.DesktopCoordinates.right, 0);
    EXPECT_EQ(od.DesktopCoordinates.bottom, 1080);
    EXPECT_TRUE(od.AttachedToDesktop);

    const std::vector<DXGI_MODE_DESC> modes = modes_of(output, DXGI_FORMAT_R8G8B8A8_UNORM);
    // Stops the test on a wrong count, because the loop below uses the same index into k_modes,
    // which has three entries.
    ASSERT_EQ(modes.size(), 3u);
    for (std::size_t i = 0; i < modes.size(); ++i) {
        EXPECT_EQ(modes[i].Width, k_modes[i].width) << i;
        EXPECT_EQ(modes[i].Height, k_modes[i].height) << i;
        EXPECT_EQ(modes[i].RefreshRate.Numerator, k_modes[i].refresh_numerator) << i;
        EXPECT_EQ(modes[i].RefreshRate.Denominator, k_modes[i].refresh_denominator) << i;
        // The table's modes carry no format, so each returned mode must repeat the one that was
        // asked for.
        EXPECT_EQ(modes[i].Format, DXGI_FORMAT_R8G8B8A8_UNORM) << i;
    }
    // A buffer too small is filled as far as it goes and says there is more; a format no display shows has none.
    DXGI_MODE_DESC two[2];
    // On entry count is the room in the buffer, and on return the number of modes written. With
    // three modes and room for two, it stays 2.
    UINT count = 2;
    EXPECT_EQ(output->GetDisplayModeList(DXGI_FORMAT_R8G8B8A8_UNORM, 0, &count, two), DXGI_ERROR_MORE_DATA);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(two[1].Width, 1920u);
    EXPECT_TRUE(modes_of(output, DXGI_FORMAT_D24_UNORM_S8_UINT).empty());

    // Everything must be released before bench goes out of scope, since its destructor expects
    // zero live objects of each kind.
    output->Release();
    first->Release();
    second->Release();
    factory->Release();
}

TEST(DxgiEnumeration, every_enumeration_is_a_new_object_and_leaks_show_in_the_live_report)
{
    DxgiFixture bench;
    dxgi_settings().adapters = &k_table;
    IDXGIFactory1 *factory = bench.factory();
    IDXGIAdapter *a = nullptr, *b = nullptr;
    ASSERT_EQ(factory->EnumAdapters(0, &a), S_OK);
    ASSERT_EQ(factory->EnumAdapters(0, &b), S_OK);
    // Both adapters are still held here, so different addresses prove two objects. Had the first
    // been released already, its memory could have been reused.
    EXPECT_NE(a, b);
    IDXGIOutput *o = nullptr;
    ASSERT_EQ(a->EnumOutputs(0, &o), S_OK);
    // The factory is released first: its adapters and outputs keep it alive, as DXGI's do.
    factory->Release();
    const std::vector<std::string> live = bench.live_lines();
    // One factory, two adapters and one output make four. The default prefix of live_lines keeps
    // the per-object lines and drops the per-kind totals.
    ASSERT_EQ(live.size(), 4u);
    // rfind with position 0 is a starts-with test, so the number after the # is left unchecked.
    EXPECT_EQ(live[0].rfind("live IDXGIFactory1 #", 0), 0u) << live[0];
    EXPECT_EQ(live[1].rfind("live IDXGIAdapter #", 0), 0u) << live[1];
    EXPECT_EQ(live[2].rfind("live IDXGIAdapter #", 0), 0u) << live[2];
    EXPECT_EQ(live[3].rfind("live IDXGIOutput #", 0), 0u) << live[3];
    EXPECT_EQ(bench.live_lines("IDXGIAdapter: "), std::vector<std::string>{"IDXGIAdapter: 2 live"});
    o->Release();
    b->Release();
    EXPECT_EQ(live_dxgi_objects(DxgiObjectKind::adapter), 1u);
    // This drops the last object that kept the factory alive. The test gave up its own reference
    // earlier, so the factory goes too and the report is empty.
    a->Release();
    EXPECT_TRUE(bench.live_lines().empty());
}

TEST(DxgiEnumeration, default_table_has_an_output_per_display_of_the_window_system)
{
    DxgiFixture bench;
    // The two rectangles differ only in height, 1440 against 1400, so the bottom edge checked
    // below shows that the output takes the first one.
    bench.windows.set_display({0, 0, 2560, 1440}, {0, 0, 2560, 1400});
    IDXGIFactory1 *factory = bench.factory();
    IDXGIAdapter *adapter = nullptr;
    ASSERT_EQ(factory->EnumAdapters(0, &adapter), S_OK);
    IDXGIAdapter *more = nullptr;
    EXPECT_EQ(factory->EnumAdapters(1, &more), DXGI_ERROR_NOT_FOUND);
    IDXGIOutput *output = nullptr;
    ASSERT_EQ(adapter->EnumOutputs(0, &output), S_OK);
    IDXGIOutput *second = nullptr;
    EXPECT_EQ(adapter->EnumOutputs(1, &second), DXGI_ERROR_NOT_FOUND);
    DXGI_OUTPUT_DESC od;
    output->GetDesc(&od);
    EXPECT_EQ(od.DesktopCoordinates.right, 2560);
    EXPECT_EQ(od.DesktopCoordinates.bottom, 1440);
    const std::vector<DXGI_MODE_DESC> modes = modes_of(output, DXGI_FORMAT_R8G8B8A8_UNORM);
    // A display contributes a single mode, its own size, unlike the several modes an installed
    // table can list.
    ASSERT_EQ(modes.size(), 1u);
    EXPECT_EQ(modes[0].Width, 2560u);
    EXPECT_EQ(modes[0].RefreshRate.Numerator, 60u);
    output->Release();
    adapter->Release();
    factory->Release();
}

TEST(DxgiEnumeration, without_a_window_system_the_fixed_table_lists_sizes_at_two_rates)
{
    DxgiFixture bench;
    dxgi_settings().bridge = nullptr; // and no window backend is installed in this test program
    // The fixed table is only reached without any window system, so the test stops here if a
    // backend turns out to be installed.
    ASSERT_EQ(window_backend(), nullptr);
    IDXGIFactory1 *factory = bench.factory();
    IDXGIAdapter *adapter = nullptr;
    ASSERT_EQ(factory->EnumAdapters(0, &adapter), S_OK);
    IDXGIOutput *output = nullptr;
    ASSERT_EQ(adapter->EnumOutputs(0, &output), S_OK);
    const std::vector<DXGI_MODE_DESC> modes = modes_of(output, DXGI_FORMAT_R8G8B8A8_UNORM);
    std::size_t repeated = 0;
    // Compares each mode with the one before it, so the two rates of a size must be neighbours in
    // the list. An empty list skips the loop and then fails the check on repeated.
    for (std::size_t i = 1; i < modes.size(); ++i)
        if (modes[i].Width == modes[i - 1].Width && modes[i].Height == modes[i - 1].Height) {
            ++repeated;
            // Compares the rates as fractions by cross-multiplying, without rounding. For 60/1
            // followed by 60000/1001 it is 60000 * 1 against 60 * 1001, or 60000 against 60060,
            // which differ; 60/1 and 120/2 would count as equal.
            EXPECT_NE(modes[i].RefreshRate.Numerator * modes[i - 1].RefreshRate.Denominator,
                      modes[i - 1].RefreshRate.Numerator * modes[i].RefreshRate.Denominator);
        }
    EXPECT_GE(repeated, 1u);
    output->Release();
    adapter->Release();
    factory->Release();
}

TEST(DxgiEnumeration, d3d11_create_device_takes_our_adapters_only_with_driver_type_unknown)
{
    DxgiFixture bench;
    IDXGIFactory1 *factory = bench.factory();
    IDXGIAdapter *adapter = nullptr;
    ASSERT_EQ(factory->EnumAdapters(0, &adapter), S_OK);
    D3D_FEATURE_LEVEL level{};
    // With neither a device nor a context pointer the call only checks its arguments and answers
    // S_FALSE. It still writes the feature level, and there is no device to release.
    EXPECT_EQ(D3D11CreateDevice(adapter, D3D_DRIVER_TYPE_UNKNOWN, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION, nullptr,
                                &level, nullptr),
              S_FALSE);
    EXPECT_EQ(level, D3D_FEATURE_LEVEL_11_0);
    // Only the driver type differs from the call above. Direct3D 11 accepts an explicit adapter
    // only together with the unknown driver type.
    EXPECT_EQ(D3D11CreateDevice(adapter, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION, nullptr,
                                &level, nullptr),
              E_INVALIDARG);
    adapter->Release();
    factory->Release();
}

TEST(DxgiEnumeration, system_report_sees_adapter_names_as_utf8_with_their_level)
{
    DxgiFixture bench;
    dxgi_settings().adapters = &k_table;
    std::vector<std::pair<std::string, int>> seen;
    // The lambda captures nothing and gets the vector through the user pointer. The test holds no
    // DXGI object itself, so the fixture's final count also covers what the visit creates.
    EXPECT_TRUE(visit_graphics_adapters(
        [](const GraphicsAdapterInfo &info, void *user) {
            static_cast<std::vector<std::pair<std::string, int>> *>(user)->push_back(
                {info.description, info.level_index});
        },
        &seen));
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].first, "Rocket \xF0\x9F\x9A\x80 GPU"); // one 4-byte character, not two halves
    EXPECT_EQ(seen[0].second, 2);                            // DirectX 11.0
    EXPECT_EQ(seen[1].first, "Render-only");
}

TEST(DxgiEnumeration, long_descriptions_are_cut_between_characters)
{
    // 126 letters then a pair: the pair does not fit in 127 units and is dropped whole.
    std::u16string name(126, u'a');
    // The pair takes two UTF-16 units, so the name has 126 + 2 = 128, one more than fits beside
    // the terminator. Cutting at exactly 127 would leave half a pair at the end.
    name += u"\U0001F680";
    const DxgiAdapterEntry adapters[] = {{name.c_str(), 0, 0, 0, nullptr, 0}};
    const DxgiAdapterTable table{adapters, 1};
    // Declared after name, adapters and table, so it is destroyed before them and restores the
    // settings while the table still exists.
    DxgiFixture bench;
    dxgi_settings().adapters = &table;
    IDXGIFactory1 *factory = bench.factory();
    IDXGIAdapter *adapter = nullptr;
    ASSERT_EQ(factory->EnumAdapters(0, &adapter), S_OK);
    EXPECT_EQ(description_of(adapter), std::u16string(126, u'a'));
    adapter->Release();
    factory->Release();
}

TEST(DxgiEnumeration, injected_failures_null_the_out_pointer)
{
    DxgiFixture bench;
    IDXGIFactory1 *factory = reinterpret_cast<IDXGIFactory1 *>(1);
    dxgi_fail_creation(DxgiObjectKind::factory, 1, E_OUTOFMEMORY);
    // Calls the function directly because bench.factory() expects success. The dummy start value
    // shows that the failure itself nulls the pointer.
    EXPECT_EQ(CreateDXGIFactory1(&factory), E_OUTOFMEMORY);
    EXPECT_EQ(factory, nullptr);
    // Succeeds because the injected failure applied to one creation only.
    factory = bench.factory();
    // The 2 picks the second adapter created from here on, so the first EnumAdapters call succeeds
    // and the next one fails with the given code.
    dxgi_fail_creation(DxgiObjectKind::adapter, 2, E_FAIL);
    IDXGIAdapter *a = nullptr, *b = nullptr;
    EXPECT_EQ(factory->EnumAdapters(0, &a), S_OK);
    EXPECT_EQ(factory->EnumAdapters(0, &b), E_FAIL);
    EXPECT_EQ(b, nullptr);
    a->Release();
    factory->Release();
}

} // namespace dxgi_enumeration_test
} // namespace ironfern::test
