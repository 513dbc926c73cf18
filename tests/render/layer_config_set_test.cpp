/*
 * Checks how layer configurations are parsed from configuration text into a LayerConfigSet, and
 * how their layers become command packets in a RenderContext. The parsing tests build a
 * RenderConfigBlob, pass its layer_configs value to load with optional extension roots, and
 * inspect the sorted entries. The set-up tests skip parsing: they fill Layer values by hand,
 * record them against a recording device and walk the resulting packet lists. LoggedErrors
 * captures error texts in both halves, so it has to be constructed before the call whose messages
 * are counted.
 */
#include "foundation/id_string.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/tagged_heap.h"
#include "recording_render_device.h"
#include "render/layer_config_set.h"
#include "render/render_context.h"
#include "render/render_globals.h"
#include "render/render_resource.h"
#include "render/render_resource_set.h"
#include "render_config_blob.h"
#include "support/test_allocator.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace ironfern {
namespace layer_config_set_test {

u32 id(const char *name) { return IdString32(name).id; }

// Collects the text of Error messages for as long as it lives; other levels are dropped. The log
// sink is global and the destructor resets it to null rather than to the previous sink, so two
// instances must not overlap.
class LoggedErrors {
public:
    LoggedErrors() { set_log_sink(record, this); }
    ~LoggedErrors() { set_log_sink(nullptr, nullptr); }
    std::vector<std::string> texts;

private:
    static void record(LogLevel level, const char *, const char *text, void *user)
    {
        // The sink is a plain function pointer, so the instance comes back through the user
        // pointer given to set_log_sink.
        if (level == LogLevel::Error)
            static_cast<LoggedErrors *>(user)->texts.push_back(text);
    }
};

class LayerConfigTest : public ::testing::Test {
protected:
    // The constructor body runs after the members are built and the destructor body before they
    // are destroyed, so the render globals live strictly inside the lifetime of set and backing.
    LayerConfigTest() { render_globals_init(); }
    ~LayerConfigTest() override { render_globals_shutdown(); }

    // Declared before set, which is built on it and must be destroyed first.
    test::TestAllocator backing{"layers"};
    LayerConfigSet set{backing};
};

TEST_F(LayerConfigTest, ParsesLayerFields)
{
    // The static_branch in the text tests this setting, so it has to exist before load. With ssao
    // true the branch is replaced by its pass list, and "never" must not appear.
    render_settings().add(id("ssao")).set_bool(true);
    test::RenderConfigBlob config(R"(layer_configs = {
        main = [
            {name = "first" sort = "BACK_FRONT" render_targets = "a b" clear_flags = "DEPTH|STENCIL"
             depth_stencil_target = "ds" resource_generator = "gen" max_resolve_count = 3 invalidate_targets = true}
            {type = "static_branch" render_settings = {ssao = true}
             pass = [{name = "branch" render_targets = "a  c" clear_flags = ["SURFACE" "DEPTH"]}]
             fail = [{name = "never"}]}
            {name = "last" sort = "EXPLICIT" render_targets = ["x" "y" "z"] max_resolve_count = 2.5 clear_flags = "BOGUS"}
            {name = "unsorted" sort = "sideways"}
        ]
    })");
    set.load(config["layer_configs"], nullptr, 0);
    // ASSERT instead of EXPECT, because the lines below index into the set and would read out of
    // range if the load had produced nothing.
    ASSERT_EQ(set.size(), 1u);
    const LayerConfig &layers = set[0].layers;
    ASSERT_EQ(layers.size(), 4u);
    struct Expected {
        const char *name;
        u64 key;
        u32 sort, clear;
        u32 targets[3];
        i32 resolve;
    };
    // Sort keys hold the layer's one-based position from bit 55 up. DEPTH|STENCIL gives 6 and
    // SURFACE with DEPTH gives 3, so SURFACE is 1, DEPTH 2 and STENCIL 4. The double space in "a
    // c" leaves slot 1 empty instead of closing the gap. Unknown sort and clear names fall back to
    // 0, and the fractional count 2.5 is treated like a missing one, -1.
    const Expected expected[] = {
        {"first", u64(1) << 55, 1, 6, {id("a"), id("b"), 0}, 3},
        {"branch", u64(2) << 55, 0, 3, {id("a"), 0, id("c")}, -1},
        {"last", u64(3) << 55, 2, 0, {id("x"), id("y"), id("z")}, -1},
        {"unsorted", u64(4) << 55, 0, 0, {0, 0, 0}, -1},
    };
    for (u32 i = 0; i < 4; ++i) {
        const Layer &l = layers[i];
        const Expected &e = expected[i];
        EXPECT_EQ(l.name_id, id(e.name)) << e.name;
        EXPECT_EQ(l.sort_key, e.key) << e.name;
        EXPECT_EQ(l.sort_mode, e.sort) << e.name;
        EXPECT_EQ(l.clear_flags, e.clear) << e.name;
        for (u32 s = 0; s < 3; ++s)
            EXPECT_EQ(l.render_targets[s], e.targets[s]) << e.name << " slot " << s;
        for (u32 s = 3; s < 8; ++s)
            EXPECT_EQ(l.render_targets[s], 0u);
        EXPECT_EQ(l.max_resolve_count, e.resolve) << e.name;
    }
    EXPECT_EQ(layers[0].depth_stencil_target, id("ds"));
    EXPECT_EQ(layers[0].resource_generator, id("gen"));
    EXPECT_TRUE(layers[0].invalidate_targets);
    EXPECT_FALSE(layers[1].invalidate_targets);
}

TEST_F(LayerConfigTest, InsertionPointsAndRenumbering)
{
    test::RenderConfigBlob config(R"(layer_configs = {
        main = [{name = "m1"} {extension_insertion_point = "post"} {name = "m2"} {extension_insertion_point = 7}]
        present = [{extension_insertion_point = "post"} {name = "p"}]
    })");
    // The layers inserted at "post" contain a point of their own, "deep", which is filled from the
    // same insert_at table. The append section adds a whole new config, which makes the set three
    // entries instead of two.
    test::RenderConfigBlob ext1(R"(insert_at = {post = {layers = [{name = "e1"} {extension_insertion_point = "deep"}]}
                                             deep = {layers = [{name = "d"}]}}
                                   append = {layer_configs = {extra = [{name = "x"}]}})");
    test::RenderConfigBlob ext2(R"(insert_at = {post = {layers = [{name = "e2"}]} other = {}})");
    // Array order decides insertion order: everything the first root puts at "post", including its
    // nested "d", comes before the second root's "e2".
    const ConstConfigValue roots[2] = {ext1.root(), ext2.root()};
    set.load(config["layer_configs"], roots, 2);
    ASSERT_EQ(set.size(), 3u);
    const LayerConfigSetEntry *main = set.find(id("main"));
    ASSERT_NE(main, nullptr);
    const char *order[] = {"m1", "e1", "d", "e2", "m2", "" /* the non-string point is an unnamed layer */};
    ASSERT_EQ(main->layers.size(), 6u);
    for (u32 i = 0; i < 6; ++i) {
        EXPECT_EQ(main->layers[i].name_id, id(order[i])) << i;
        // Keys are numbered after expansion, so inserted layers take their place in the sequence:
        // "m2" is written second among the named layers but ends with 5 << 55.
        EXPECT_EQ(main->layers[i].sort_key, u64(i + 1) << 55);
    }
    ASSERT_NE(set.find(id("extra")), nullptr);

    // The interface's own present config is parsed without extensions: its point adds nothing.
    LayerConfig present(backing);
    // The running layer number is owned by the caller. The unfilled point does not advance it, so
    // "p" gets number 1 although it is the second element.
    u32 counter = 0;
    parse_layer_list(config["layer_configs"].member("present"), present, counter, LayerListSource{});
    ASSERT_EQ(present.size(), 1u);
    EXPECT_EQ(present[0].sort_key, u64(1) << 55);

    for (u32 i = 0; i < set.size(); ++i) {
        EXPECT_EQ(set[i].index, i);
        if (i) {
            // Entries are kept in ascending name_id order, and index mirrors the position.
            EXPECT_LT(set[i - 1].name_id, set[i].name_id);
        }
    }
    const LayerConfigSetEntry *before = set.find(id("main"));
    const u32 index_before = before->index;
    set.add(0, present); // sorts first: every index moves up
    // An entry keeps its address when another is inserted ahead of it; only its index changes. A
    // stored pointer therefore stays usable where a stored index goes stale.
    EXPECT_EQ(set.find(id("main")), before);
    EXPECT_EQ(before->index, index_before + 1);
    EXPECT_EQ(set[0].layers.size(), 1u);
    // The add took the layers over, so the caller's config is left empty and cannot be added a
    // second time.
    EXPECT_EQ(present.size(), 0u);
}

TEST_F(LayerConfigTest, LimitsAreRefusedWithErrors)
{
    std::string many_layers = "big = [";
    // 512 layers is one too many. Numbers start at 1 and sit at bit 55 of a 64-bit key, leaving
    // nine bits: 511 << 55 still fits, while 512 << 55 would wrap to 0.
    for (u32 i = 0; i < 512; ++i)
        many_layers += "{name = \"l\"} ";
    many_layers += "]";
    // Each config breaks a different limit: nine targets for eight slots, a point that inserts
    // itself, and 17 nested static branches against a bound of 16. With the empty c5 to c8 and
    // "big" there are exactly eight configs, so the set is full after the load.
    test::RenderConfigBlob config(R"(layer_configs = {
        wide = [{name = "w" render_targets = "a b c d e f g h i"} {name = "v" render_targets = ["1" "2" "3" "4" "5" "6" "7" "8" "9"]}]
        loop = [{extension_insertion_point = "again"} {name = "end"}]
        nested = [{type = "static_branch" pass = [{type = "static_branch" pass = [{type = "static_branch" pass = [
            {type = "static_branch" pass = [{type = "static_branch" pass = [{type = "static_branch" pass = [
            {type = "static_branch" pass = [{type = "static_branch" pass = [{type = "static_branch" pass = [
            {type = "static_branch" pass = [{type = "static_branch" pass = [{type = "static_branch" pass = [
            {type = "static_branch" pass = [{type = "static_branch" pass = [{type = "static_branch" pass = [
            {type = "static_branch" pass = [{type = "static_branch" pass = [{name = "deep"}]}]}]}]}]}]}]}]}]}]}]}]}]}]}]}]}]}]
        c5 = [] c6 = [] c7 = [] c8 = []
        )" + many_layers + R"(
    })");
    test::RenderConfigBlob ext(R"(insert_at = {again = {layers = [{name = "x"} {extension_insertion_point = "again"}]}})");
    const ConstConfigValue roots[1] = {ext.root()};
    LoggedErrors errors;
    set.load(config["layer_configs"], roots, 1);

    EXPECT_EQ(set.size(), 8u);
    LayerConfig ninth(backing);
    ninth.push_back(Layer{});
    EXPECT_FALSE(set.add(id("c9"), ninth, "c9"));
    EXPECT_EQ(set.find(id("c9")), nullptr);
    EXPECT_EQ(set.size(), 8u);
    // The render interface's own two configs come on top of the configuration's eight, and no more.
    for (const char *engine : {"ironfern_debug", "ironfern_present", "ironfern_third"}) {
        // Built anew on each pass, since a successful add empties the config it is given.
        LayerConfig layers(backing);
        layers.push_back(Layer{});
        // The last argument marks an engine config, which may exceed the limit of eight. The first
        // two bring the set to 9 and 10; the third is refused.
        EXPECT_EQ(set.add(id(engine), layers, engine, true), std::string(engine) != "ironfern_third") << engine;
    }
    EXPECT_EQ(set.size(), 10u);
    EXPECT_NE(set.find(id("ironfern_debug")), nullptr);
    EXPECT_EQ(set.find(id("ironfern_third")), nullptr);
    const LayerConfigSetEntry *wide = set.find(id("wide"));
    ASSERT_NE(wide, nullptr);
    EXPECT_EQ(wide->layers[0].render_targets[7], id("h"));
    EXPECT_EQ(wide->layers[1].render_targets[7], id("8"));
    const LayerConfigSetEntry *big = set.find(id("big"));
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(big->layers.size(), 511u);
    EXPECT_EQ(big->layers.back().sort_key, u64(511) << 55);
    const LayerConfigSetEntry *loop = set.find(id("loop"));
    ASSERT_NE(loop, nullptr);
    EXPECT_EQ(loop->layers.size(), MAX_LAYER_NESTING + 1); // 16 insertions of "x", then "end"
    EXPECT_EQ(loop->layers.back().name_id, id("end"));
    const LayerConfigSetEntry *nested = set.find(id("nested"));
    ASSERT_NE(nested, nullptr);
    // Exceeding the nesting bound drops the inner layers but keeps the config, which stays
    // findable with an empty list.
    EXPECT_EQ(nested->layers.size(), 0u);

    // Counts messages containing the text, not occurrences within one. The quotes in the search
    // strings keep a short config name from matching inside another word.
    auto mentions = [&](const char *text) {
        u32 n = 0;
        for (const std::string &t : errors.texts)
            n += t.find(text) != std::string::npos;
        return n;
    };
    // One message for each of the two layers that list nine targets.
    EXPECT_EQ(mentions("\"wide\""), 2u);
    EXPECT_EQ(mentions("\"big\""), 1u);
    // The self-inserting point is reported once, at the bound, and not at each level on the way
    // out.
    EXPECT_EQ(mentions("\"loop\""), 1u);
    EXPECT_EQ(mentions("\"nested\""), 1u);
    EXPECT_EQ(mentions("\"c9\""), 1u);
    EXPECT_EQ(mentions("at most 8 layer configs of its own"), 1u);
    EXPECT_EQ(mentions("\"ironfern_third\""), 1u);
}

// An extension that inserts its own point three times multiplies the work by three at each of the 16 levels the
// depth bound allows; the element budget ends that config's parse early, once reported, and the next config parses
// whole.
TEST_F(LayerConfigTest, SelfMultiplyingInsertionPointsStopAtTheElementBudget)
{
    // Unchecked, the point in "fan" would expand to 3^16, about 43 million, elements at the
    // deepest level. "after" follows it to show that the budget starts afresh for each config.
    test::RenderConfigBlob config(R"(layer_configs = {
        fan = [{name = "first"} {extension_insertion_point = "again"} {name = "end"}]
        after = [{extension_insertion_point = "once"} {name = "a"}]
    })");
    test::RenderConfigBlob ext(R"(insert_at = {
        again = {layers = [{extension_insertion_point = "again"} {extension_insertion_point = "again"}
                           {extension_insertion_point = "again"}]}
        once = {layers = [{name = "o"}]}
    })");
    const ConstConfigValue roots[1] = {ext.root()};
    LoggedErrors errors;
    set.load(config["layer_configs"], roots, 1);

    const LayerConfigSetEntry *fan = set.find(id("fan"));
    ASSERT_NE(fan, nullptr);
    ASSERT_EQ(fan->layers.size(), 1u); // "end" comes after the budget ran out
    EXPECT_EQ(fan->layers[0].name_id, id("first"));
    const LayerConfigSetEntry *after = set.find(id("after"));
    ASSERT_NE(after, nullptr);
    ASSERT_EQ(after->layers.size(), 2u);
    EXPECT_EQ(after->layers[0].name_id, id("o"));
    // Depth-first, the first chain reaches the depth bound long before the budget runs out.
    ASSERT_EQ(errors.texts.size(), 2u);
    EXPECT_NE(errors.texts[0].find("\"fan\" nests insertion points or static branches deeper than 16"),
              std::string::npos) << errors.texts[0];
    EXPECT_NE(errors.texts[1].find("\"fan\" expands to more than 4096 elements"), std::string::npos)
        << errors.texts[1];
}

// Reads a T from a byte offset in a packet's payload. memcpy avoids any alignment or aliasing
// assumption about the raw bytes; the caller must know the layout and keep the offset in range.
template <class T> T at(const RenderPacket *p, u32 offset)
{
    T v;
    std::memcpy(&v, const_cast<RenderPacket *>(p)->payload() + offset, sizeof(T));
    return v;
}

// Provides three 8 by 8 targets registered under the ids "a", "b" and "ds", a packet allocator on
// a tagged heap, and a device whose stereo mode a test can switch.
class LayerSetupTest : public ::testing::Test {
protected:
    LayerSetupTest()
    {
        context.set_packet_allocator(packets);
        a.width = a.height = b.width = b.height = ds.width = ds.height = 8;
        resources.set(id("a"), &a);
        resources.set(id("b"), &b);
        resources.set(id("ds"), &ds);
    }
    // Runs while all members still exist, so the heap can free the tag's memory and take its
    // allocator back before either is destroyed.
    ~LayerSetupTest() override
    {
        heap.free_tag(0);
        heap.release_tag(0);
        heap.release_allocator(packets);
    }

    // Follows the next links from the entry's first packet, so the vector holds the packets in
    // recorded order.
    std::vector<const RenderPacket *> stream(const RenderContextEntry &e)
    {
        std::vector<const RenderPacket *> out;
        for (const RenderPacket *p = e.packet; p; p = p->next)
            out.push_back(p);
        return out;
    }

    // Member order matters here: the heap draws on backing, and packets is acquired from the heap.
    test::TestAllocator backing{"heap"};
    TaggedHeap heap{backing, 4096, 0x20000};
    TaggedHeapAllocator *packets = heap.acquire_allocator(heap.new_tag());
    RenderContext context{*default_allocator()};
    // The device's stereo mode, as a device that supports stereo would set it.
    struct StereoDevice : test::RecordingRenderDevice {
        void set_mode(u32 mode) { m_stereo_mode = mode; }
    } device;
    RenderResource a{HANDLE_RENDER_TARGET}, b{HANDLE_RENDER_TARGET}, ds{HANDLE_RENDER_TARGET};
    RenderResourceSet resources{*default_allocator()};
};

TEST_F(LayerSetupTest, RecordsEachLayersCommandsInOrder)
{
    LayerConfig layers(*default_allocator());
    Layer l;
    l.sort_key = u64(1) << 55;
    l.render_targets[0] = id("a");
    l.render_targets[1] = id("b");
    l.render_targets[3] = id("a"); // after an empty slot: unbound
    l.depth_stencil_target = id("ds");
    l.invalidate_targets = true;
    l.clear_flags = 3;
    l.max_resolve_count = 2;
    layers.push_back(l);
    Layer plain;
    plain.sort_key = u64(2) << 55;
    plain.render_targets[0] = id("missing");
    layers.push_back(plain);

    const NormalizedViewport viewport{0.25f, 0, 0.5f, 1, 0, 1};
    LoggedErrors errors;
    context.record_layer_setup(device, resources, layers, &viewport, false, 1);
    // The second call appends to the first: entries 0 and 1 have the viewport, 2 and 3 do not.
    context.record_layer_setup(device, resources, layers, nullptr, false, 1);
    ASSERT_EQ(context.entries().size(), 4u);
    const RenderContextEntry &e = context.entries()[0];
    EXPECT_EQ(e.sort_key, u64(1) << 55);
    EXPECT_EQ(e.flags, 0xff000022u);
    auto s = stream(e);
    // Fifteen packets: three opening ones, one of kind 11 for each of the eight target slots, then
    // depth-stencil, resolve count, marker and clear. The payload checks below index into this
    // order.
    const u32 kinds[] = {13, 14, 22, 11, 11, 11, 11, 11, 11, 11, 11, 12, 18, 16, 15};
    ASSERT_EQ(s.size(), std::size(kinds));
    for (u32 i = 0; i < s.size(); ++i)
        EXPECT_EQ(s[i]->kind, kinds[i]) << i;
    EXPECT_EQ(at<f32>(s[0], 8), 0.25f);
    EXPECT_EQ(at<u32>(s[2], 0), 1u);
    // The other six elements are null. Unused slots still get a packet with a null resource, and
    // slot 3 is among them even though "a" is registered, because slot 2 is empty.
    const RenderResource *bound[8] = {&a, &b};
    for (u32 slot = 0; slot < 8; ++slot) {
        EXPECT_EQ(at<u32>(s[3 + slot], 0), slot);
        EXPECT_EQ(at<const RenderResource *>(s[3 + slot], 8), bound[slot]) << slot;
    }
    EXPECT_EQ(at<const RenderResource *>(s[11], 0), &ds);
    EXPECT_EQ(at<i32>(s[12], 0), 2);
    EXPECT_EQ(at<u32>(s[13], 0), 0xbeeff00du);
    EXPECT_EQ(at<u32>(s[14], 0), 3u);

    // The second layer: no marker, no clear, none bound for a name the set lacks, reported once.
    auto s2 = stream(context.entries()[1]);
    // Two fewer than the first layer's fifteen, for the marker and the clear. The target,
    // depth-stencil and resolve count packets are recorded even when the layer names nothing for
    // them.
    ASSERT_EQ(s2.size(), 13u);
    EXPECT_EQ(s2[3]->kind, 11u);
    EXPECT_EQ(at<const RenderResource *>(s2[3], 8), nullptr);
    EXPECT_EQ(at<const RenderResource *>(s2[11], 0), nullptr);
    // Both calls meet the unknown name "missing", yet only one message is logged.
    EXPECT_EQ(errors.texts.size(), 1u);
    // Without a viewport the whole target with depth range 0, 0.
    auto s3 = stream(context.entries()[2]);
    const f32 whole[6] = {0, 0, 1, 1, 0, 0};
    // The six floats start at payload byte 8, after the viewport count at byte 0, and end with the
    // depth range at bytes 24 and 28.
    for (u32 i = 0; i < 6; ++i)
        EXPECT_EQ(at<f32>(s3[0], 8 + 4 * i), whole[i]);
}

TEST_F(LayerSetupTest, StereoLayersOpenWithTheStereoViewports)
{
    LayerConfig layers(*default_allocator());
    Layer l;
    l.sort_key = u64(1) << 55;
    l.render_targets[0] = id("a");
    layers.push_back(l);
    l.sort_key = u64(2) << 55;
    l.resource_generator = id("gen"); // a generator layer keeps the plain set-up
    layers.push_back(l);
    device.set_mode(2);
    context.record_layer_setup(device, resources, layers, nullptr, true, 2);
    // Mode 2: stereo on, stereo off, the stream; then the generator layer's plain stream.
    ASSERT_EQ(context.entries().size(), 4u);
    EXPECT_EQ(context.entries()[0].packet->kind, 25u);
    // Setting all bits below bit 55 places the stereo-off entry at the end of layer 1's key range,
    // yet still before layer 2 at 2 << 55.
    EXPECT_EQ(context.entries()[1].sort_key, ((u64(1) << 55) | 0x7fffffffffffffull) & ~SORT_KEY_MERGEABLE);
    auto s = stream(context.entries()[2]);
    ASSERT_EQ(s.size(), 13u);
    EXPECT_EQ(s[0]->kind, 13u);
    EXPECT_EQ(at<u32>(s[0], 0), 2u); // two viewports
    EXPECT_EQ(s[2]->kind, 22u);
    EXPECT_EQ(at<u32>(s[2], 0), 2u);
    auto g = stream(context.entries()[3]);
    // The generator layer has a single viewport even though stereo is requested and the device is
    // in mode 2.
    EXPECT_EQ(at<u32>(g[0], 0), 1u);

    // A mode that opens no stream records nothing for the stereo layer.
    context.reset();
    // The context was reset first because recording appends, and the count below must cover this
    // call alone.
    device.set_mode(0);
    context.record_layer_setup(device, resources, layers, nullptr, true, 2);
    ASSERT_EQ(context.entries().size(), 1u);
    // What remains is the generator layer, which does not depend on the stereo mode.
    EXPECT_EQ(context.entries()[0].sort_key, u64(2) << 55);
}

} // namespace layer_config_set_test
} // namespace ironfern
