// The display adapter list: names as UTF-8, outputs with their sizes in DXGI's order and refresh rates folded away
// where they sit next to each other, built with a factory of its own that it lets go of entirely.
// On the CPU device only (the other tests run on both devices, on_each_device.h):
// - lists_every_adapter_with_its_outputs_and_their_sizes: lists the stand-in's installed adapter table.
// - names_convert_to_valid_utf8_and_stop_at_the_field_end: makes no device.
#include "d3d_device_bench.h"
#include "on_each_device.h"

#include "render/d3d11/display_adapter_list.h"

#include <string>
#include <utility>
#include <vector>

namespace ironfern::test {
namespace display_adapter_list_test {

using Sizes = std::vector<std::pair<u32, u32>>;

const DxgiModeEntry k_desk_modes[] = {
    {1920, 1080, 60, 1},        // 60 Hz ...
    {1920, 1080, 60000, 1001},  // ... next to 59.94 Hz: one entry
    {1280, 720, 60, 1},         // another size
    {1920, 1080, 120, 1},       // the first size again after another: a second entry
    {1920, 1080, 144, 1},
};
const DxgiModeEntry k_side_modes[] = {{800, 600, 60, 1}};
const DxgiOutputEntry k_outputs[] = {
    {u"\\\\.\\DISPLAY1", {0, 0, 1920, 1080}, k_desk_modes, 5, 0},
    {u"\\\\.\\DISPLAY2", {1920, 0, 2720, 600}, k_side_modes, 1, 1},
    {u"\\\\.\\DISPLAY3", {0, 0, 0, 0}, nullptr, 0, 2}, // an output that lists no mode
};
const DxgiAdapterEntry k_adapters[] = {
    {u"Rocket \U0001F680 Caf\u00e9 \u20ac GPU", 0x1002, 1, 1ull << 30, k_outputs, 3},
    {u"Render-only", 0x10de, 2, 0, nullptr, 0},
    {u"Odd \xD800 half", 0x8086, 3, 0, k_outputs + 1, 1}, // a lone surrogate in the middle
};
const DxgiAdapterTable k_table{k_adapters, 3};

Sizes sizes_of(const DisplayOutputModes &modes)
{
    Sizes out;
    for (const DisplayResolution &r : modes)
        out.emplace_back(r.width, r.height);
    return out;
}

class DisplayAdapterListOnEachDevice : public test::OnEachDevice {};
IRONFERN_ON_EACH_DEVICE(DisplayAdapterListOnEachDevice);

TEST(DisplayAdapterList, lists_every_adapter_with_its_outputs_and_their_sizes)
{
    D3DDeviceBench bench;
    dxgi_settings().adapters = &k_table;
    TestAllocator memory{"adapter list"};
    {
        DisplayAdapterList list(memory);
        enumerate_display_adapters(list);
        ASSERT_EQ(list.size(), 3u);

        // U+1F680 as four bytes, U+00E9 as two and U+20AC as three; the string counts its NUL.
        const std::string rocket = "Rocket \xF0\x9F\x9A\x80 Caf\xC3\xA9 \xE2\x82\xAC GPU";
        EXPECT_EQ(std::string(list[0].name.c_str()), rocket);
        EXPECT_EQ(list[0].name.size(), rocket.size() + 1);
        ASSERT_EQ(list[0].outputs.size(), 3u);
        EXPECT_EQ(sizes_of(list[0].outputs[0]), (Sizes{{1920, 1080}, {1280, 720}, {1920, 1080}}));
        EXPECT_EQ(sizes_of(list[0].outputs[1]), (Sizes{{800, 600}}));
        EXPECT_TRUE(list[0].outputs[2].empty());

        EXPECT_EQ(std::string(list[1].name.c_str()), "Render-only");
        EXPECT_TRUE(list[1].outputs.empty());

        EXPECT_EQ(std::string(list[2].name.c_str()), "Odd \xEF\xBF\xBD half");
        ASSERT_EQ(list[2].outputs.size(), 1u);

        // The list keeps no DXGI object: the factory, adapters and outputs are all released.
        for (int k = 0; k < int(DxgiObjectKind::count); ++k)
            EXPECT_EQ(live_dxgi_objects(DxgiObjectKind(k)), 0u) << dxgi_object_kind_name(DxgiObjectKind(k));
        EXPECT_GT(memory.live_blocks(), 0u);
    }
    EXPECT_EQ(memory.live_blocks(), 0u);
}

TEST_P(DisplayAdapterListOnEachDevice, a_factory_that_cannot_be_made_leaves_the_list_empty)
{
    D3DDeviceBench bench;
    TestAllocator memory{"adapter list"};
    DisplayAdapterList list(memory);
    dxgi_fail_creation(DxgiObjectKind::factory, 1, E_OUTOFMEMORY);
    enumerate_display_adapters(list);
    EXPECT_TRUE(list.empty());
    // The next enumeration (the render interface asks again while its cache is empty) finds the adapters: the
    // stand-in's two, or the Vulkan device's.
    enumerate_display_adapters(list);
    EXPECT_EQ(list.size(), on_vulkan() ? vulkan_adapter_count() : 2u);
}

TEST(DisplayAdapterList, names_convert_to_valid_utf8_and_stop_at_the_field_end)
{
    struct Case {
        const char *what;
        std::u16string units; // the description field's contents
        u32 field;            // units the field holds
        std::string utf8;
    };
    std::u16string full(128, u'a'); // no terminator anywhere in the field
    std::u16string split(127, u'b');
    split.push_back(char16_t(0xD83D)); // the pair's first half is the field's last unit
    const Case cases[] = {
        {"ascii", u"GPU", 128, "GPU"},
        {"two and three bytes", u"\u00e9\u20ac", 128, "\xC3\xA9\xE2\x82\xAC"},
        {"pair", u"\U0001F680", 128, "\xF0\x9F\x9A\x80"},
        {"lone high half", u"a\xD800" "b", 128, "a\xEF\xBF\xBD" "b"},
        {"lone low half", u"a\xDC00", 128, "a\xEF\xBF\xBD"},
        {"halves in the wrong order", u"\xDE80\xD83D", 128, "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"text after the NUL is not read", std::u16string(u"ab\0cd", 5), 128, "ab"},
        {"a full field without a NUL", full, 128, std::string(128, 'a')},
        {"a pair cut by the field end", split, 128, std::string(127, 'b') + "\xEF\xBF\xBD"},
    };
    for (const Case &c : cases) {
        std::vector<char16_t> field(c.units.begin(), c.units.end());
        field.resize(c.field, 0);
        if (c.units.size() >= c.field)
            field.push_back(u'z'); // beyond the field: must never be read
        char out[128 * 3 + 1];
        const u32 length = adapter_name_to_utf8(field.data(), c.field, out);
        EXPECT_EQ(std::string(out, length), c.utf8) << c.what;
        EXPECT_EQ(out[length], 0) << c.what;
    }
}

} // namespace display_adapter_list_test
} // namespace ironfern::test
