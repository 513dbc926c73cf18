/*
 * Checks how a resource set turns config lists into named descriptions, and how sets are copied,
 * merged, allocated and cleared. Parsing resolves names as it walks the list and keeps the entries
 * sorted by 32-bit name id. An entry pairs a name with an untyped pointer and a created flag,
 * which says that the set owns the description; aliases and pointers stored with set() are shared
 * and stay with their owner. Much of the checking turns on that flag, since it decides what a copy
 * duplicates, what allocate_all creates and what clear frees.
 */
#include "foundation/id_string.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "recording_render_device.h"
#include "render/render_globals.h"
#include "render/render_resource.h"
#include "render/render_resource_context.h"
#include "render/render_resource_set.h"
#include "render/texture_description.h"
#include "render_config_blob.h"
#include "support/test_allocator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace ironfern {
namespace render_resource_set_test {

u32 id(const char *name) { return IdString32(name).id; }

// Collects the error-level log texts while it is alive. It installs itself as the log sink and
// clears the sink on destruction instead of restoring an earlier one, so two of these must not be
// alive at once.
class LoggedErrors {
public:
    LoggedErrors() { set_log_sink(record, this); }
    ~LoggedErrors() { set_log_sink(nullptr, nullptr); }
    std::vector<std::string> texts;

private:
    static void record(LogLevel level, const char *, const char *text, void *user)
    {
        if (level == LogLevel::Error)
            static_cast<LoggedErrors *>(user)->texts.push_back(text);
    }
};

// The members are built before the constructor body runs and destroyed after the destructor body,
// so the set is created before render_globals_init and cleaned up after render_globals_shutdown.
// Neither its construction nor its destruction can rely on the globals.
class ResourceSetTest : public ::testing::Test {
protected:
    ResourceSetTest() { render_globals_init(); }
    ~ResourceSetTest() override { render_globals_shutdown(); }

    // For names that are known to be in the set as render targets: find returns an untyped
    // pointer, null when there is nothing, and this casts and dereferences it unchecked.
    RenderResource &target(const char *name) { return *static_cast<RenderResource *>(set.find(id(name))); }

    test::TestAllocator backing{"resource set"};
    RenderResourceSet set{backing};
};

TEST_F(ResourceSetTest, ParsesEachElementKind)
{
    test::RenderConfigBlob config(R"(list = [
        {type = "render_target" name = "unsized"}
        {type = "render_target" name = "halved" w_scale = 0.5 h_scale = 0.5}
        {type = "render_target" name = "sized" width = 64 height = 32 w_scale = 2 format = "R8G8"
         clear_color = [1, 0, 0.5, 0.25] image_type = "image_3d" layers = 4 mip_levels = 3}
        {type = "render_target" name = "wrong_format" width = 8 height = 8 format = "R16UINT" image_type = "image_cube"}
        {type = "render_target" name = "relative" depends_on = "sized" w_scale = "no_such_setting" h_scale = 0.25
         mip_levels = 2 width = 9}
        {type = "render_target" name = "orphan" depends_on = "nothing"}
        {type = "texture" name = "tex" width = 16 height = 4 format = "R8G8" updatable = true}
        {type = "texture" name = "tex2" format = "R16UINT"}
        {type = "texture" name = "loaded" resource = "textures/wood"}
        {type = "buffer" name = "buf" elements = 16 format = "R32G32B32A32F" uav = true}
        {type = "buffer" name = "buf2" elements = 16 format = "R32F"}
        {type = "alias" name = "early" aliased_resource = "later"}
        {type = "render_target" name = "later" width = 1 height = 1}
        {type = "alias" name = "late" aliased_resource = "later"}
        {type = "mystery" name = "odd"}
    ])");
    set.parse_resources(config["list"], nullptr, nullptr, nullptr);
    // One entry per element, including those that end up without a resource: the early alias, the
    // texture with no manager to load it and the unknown type.
    ASSERT_EQ(set.size(), 15u);
    for (u32 i = 1; i < set.size(); ++i)
        EXPECT_LE(set[i - 1].name, set[i].name);

    struct SizeCase {
        const char *name;
        i32 width, height;
    };
    // A missing size counts as -1 before scaling: unsized keeps -1, halved gets -1 x 0.5 = -0.5,
    // which truncates to 0, and sized gets 64 x 2 = 128 by 32.
    for (const SizeCase &c : {SizeCase{"unsized", -1, -1}, SizeCase{"halved", 0, 0}, SizeCase{"sized", 128, 32}}) {
        RenderResource &r = target(c.name);
        EXPECT_EQ(r.type(), u32(HANDLE_RENDER_TARGET)) << c.name;
        EXPECT_EQ(r.index(), RenderResource::NO_INDEX);
        EXPECT_EQ(i32(r.width), c.width) << c.name;
        EXPECT_EQ(i32(r.height), c.height) << c.name;
    }
    RenderResource &sized = target("sized");
    EXPECT_EQ(sized.format, 17u);
    EXPECT_EQ(sized.image_type, 1u);
    EXPECT_EQ(sized.layers, 4u);
    EXPECT_EQ(sized.mip_levels, 3u);
    // The first number in the config is stored last: [1, 0, 0.5, 0.25] becomes 0, 0.5, 0.25, 1.
    const f32 colour[4] = {0, 0.5f, 0.25f, 1};
    for (u32 i = 0; i < 4; ++i)
        EXPECT_EQ(sized.clear_color[i], colour[i]);
    EXPECT_EQ(target("unsized").format, RenderResource::FORMAT_NONE);
    // Format names are looked up per kind of resource. R16UINT gives a render target 0 but a
    // texture 35, and R8G8 gives a render target 17 but a texture 0.
    EXPECT_EQ(target("wrong_format").format, 0u);
    EXPECT_EQ(target("wrong_format").layers, 6u);

    RenderResource &relative = target("relative");
    EXPECT_EQ(relative.type(), u32(HANDLE_RELATIVE_RENDER_TARGET));
    EXPECT_EQ(relative.follows, &sized);
    EXPECT_EQ(relative.width_scale, 1.0f);
    EXPECT_EQ(relative.height_scale, 0.25f);
    EXPECT_EQ(relative.mip_limit, 2u);
    EXPECT_EQ(relative.width, 0u); // "width" is not read for a relative target
    EXPECT_EQ(target("orphan").follows, nullptr);

    auto &tex = *static_cast<TextureDescription *>(set.find(id("tex")));
    EXPECT_EQ(tex.handle, TextureDescription::NO_HANDLE);
    EXPECT_EQ(tex.core.format, 0u);
    EXPECT_EQ(tex.core.width, 16u);
    EXPECT_EQ(tex.core.height, 4u);
    EXPECT_EQ(tex.core.updatable, 1u);
    EXPECT_EQ(tex.core.mip_levels, 1u);
    EXPECT_EQ(static_cast<TextureDescription *>(set.find(id("tex2")))->core.format, 35u);
    EXPECT_EQ(set.find(id("loaded")), nullptr); // no resource manager to ask

    auto &buf = *static_cast<RawBufferDescription *>(set.find(id("buf")));
    EXPECT_EQ(buf.handle, u32(HANDLE_RAW_BUFFER) << 24 | 0xffffff);
    // 16 elements of 16 bytes. buf2 also has 16 elements, but its R32F ends up as element format 0
    // at 12 bytes each, hence 192.
    EXPECT_EQ(buf.size, 256u);
    EXPECT_EQ(buf.element_format, 1u);
    EXPECT_TRUE(buf.uav);
    EXPECT_EQ(buf.updatable, 1u);
    auto &buf2 = *static_cast<RawBufferDescription *>(set.find(id("buf2")));
    EXPECT_EQ(buf2.element_format, 0u);
    EXPECT_EQ(buf2.size, 192u);
    EXPECT_FALSE(buf2.uav);

    // Aliases are resolved as they are parsed. early comes before later in the list and finds
    // nothing; late comes after it and gets the very same pointer.
    EXPECT_EQ(set.find(id("early")), nullptr);
    EXPECT_EQ(set.find(id("late")), &target("later"));
    EXPECT_EQ(set.find(id("odd")), nullptr);

    struct FlagCase {
        const char *name;
        bool created, external;
    };
    for (const FlagCase &c : {FlagCase{"sized", true, false}, FlagCase{"loaded", true, true},
                              FlagCase{"late", false, false}, FlagCase{"odd", false, false}}) {
        // find gives only the resource, so the flags have to be read by walking the entries.
        // loaded is marked created and external even though its pointer is null.
        for (u32 i = 0; i < set.size(); ++i)
            if (set[i].name == id(c.name)) {
                EXPECT_EQ(set[i].created, c.created) << c.name;
                EXPECT_EQ(set[i].external, c.external) << c.name;
            }
    }
}

TEST_F(ResourceSetTest, SettingsScaleAndSizeTargets)
{
    render_settings().add(id("half")).set_float(0.5f);
    const f32 size[2] = {300.7f, 200.2f};
    render_settings().add(id("screen")).set_float_array(size, 2);
    test::RenderConfigBlob config(R"(list = [
        {type = "render_target" name = "a" size_from_render_setting = "screen" w_scale = "half"}
        {type = "texture" name = "t" size_from_render_setting = "screen" width = 5}
    ])");
    set.parse_resources(config["list"], nullptr, nullptr, nullptr);
    EXPECT_EQ(target("a").width, 150u);
    EXPECT_EQ(target("a").height, 200u);
    auto &t = *static_cast<TextureDescription *>(set.find(id("t")));
    // Truncated, not rounded: 300.7 gives 300. The size from the setting wins over width = 5.
    EXPECT_EQ(t.core.width, 300u);
    EXPECT_EQ(t.core.height, 200u);
}

TEST_F(ResourceSetTest, StaticBranchesChooseTheirList)
{
    render_settings().add(id("quality")).set_float(2.0f);
    render_settings().add(id("bloom")).set_bool(true);
    struct Case {
        const char *condition;
        bool holds;
    };
    // platform and platforms take different spellings: win32 matches the first, win the second. An
    // empty platforms list matches nothing, and no condition at all holds. One mismatch in
    // render_settings is enough to fail: bloom = false loses the branch although quality fits.
    const Case cases[] = {
        {R"(platform = "win32")", true},          {R"(platforms = ["win32"])", false},
        {R"(platforms = ["win"])", true},         {R"(platforms = [])", false},
        {"", true},                               {R"(render_settings = {quality = 2 bloom = true})", true},
        {R"(render_settings = {quality = 2 bloom = false})", false},
        {R"(render_caps = {missing_cap = true})", false},
    };
    for (const Case &c : cases) {
        RenderResourceSet s(backing);
        test::RenderConfigBlob config(std::string(R"(list = [{type = "static_branch" )") + c.condition +
                                      R"( pass = [{type = "alias" name = "p"}] fail = [{type = "alias" name = "f"}]}])");
        s.parse_resources(config["list"], nullptr, nullptr, nullptr);
        ASSERT_EQ(s.size(), 1u) << c.condition;
        EXPECT_EQ(s[0].name, id(c.holds ? "p" : "f")) << c.condition;
    }
}

TEST_F(ResourceSetTest, DeeplyNestedBranchesStopWithAnError)
{
    std::string text = R"({type = "alias" name = "inner"})";
    for (u32 i = 0; i < 40; ++i)
        text = R"({type = "static_branch" pass = [)" + text + R"(] fail = []})";
    test::RenderConfigBlob config("list = [" + text + R"( {type = "alias" name = "after"}])");
    LoggedErrors errors;
    set.parse_resources(config["list"], nullptr, nullptr, nullptr);
    // The too-deep alias is dropped, but parsing goes on with the next element at the top level,
    // and there is one error for the whole nest, not one per level.
    ASSERT_EQ(set.size(), 1u);
    EXPECT_EQ(set[0].name, id("after"));
    ASSERT_EQ(errors.texts.size(), 1u);
}

TEST_F(ResourceSetTest, CopiesDuplicateCreatedEntriesAndShareTheRest)
{
    test::RenderConfigBlob config(R"(list = [
        {type = "render_target" name = "rt" width = 4 height = 4}
        {type = "texture" name = "tex" width = 2 height = 2}
        {type = "buffer" name = "buf" elements = 2 format = "R32UINT"}
        {type = "alias" name = "al" aliased_resource = "rt"}
    ])");
    set.parse_resources(config["list"], nullptr, nullptr, nullptr);
    RenderResource outside(HANDLE_RENDER_TARGET);
    set.set(id("shared"), &outside);
    const char data = 1;
    static_cast<TextureDescription *>(set.find(id("tex")))->data.push_back(&data);

    test::TestAllocator other{"copy"};
    {
        RenderResourceSet copy(other, set);
        ASSERT_EQ(copy.size(), set.size());
        for (u32 i = 0; i < set.size(); ++i) {
            EXPECT_EQ(copy[i].name, set[i].name);
            EXPECT_EQ(copy[i].created, set[i].created);
            EXPECT_EQ(copy[i].external, set[i].external);
        }
        for (const char *name : {"rt", "tex", "buf"})
            EXPECT_NE(copy.find(id(name)), set.find(id(name))) << name;
        // The alias in the copy still points at the source's rt, not at the copy's duplicate, so
        // it is valid only as long as the source keeps that description.
        EXPECT_EQ(copy.find(id("al")), set.find(id("rt")));
        EXPECT_EQ(copy.find(id("shared")), &outside);
        EXPECT_EQ(static_cast<RenderResource *>(copy.find(id("rt")))->width, 4u);
        EXPECT_EQ(static_cast<RawBufferDescription *>(copy.find(id("buf")))->size, 8u);
        auto &tex = *static_cast<TextureDescription *>(copy.find(id("tex")));
        EXPECT_EQ(tex.core.width, 2u);
        EXPECT_EQ(tex.data.size(), 0u);
    }
    // The copy has been destroyed by now, so a total of zero shows that it freed its duplicates
    // through the allocator it was given.
    EXPECT_EQ(other.total_allocated(), 0u);
}

TEST_F(ResourceSetTest, AllocateAllCreatesOnlyOwnedEntries)
{
    // Mixes usable entries with ones allocate_all has to refuse: no size, a side of 16385, a
    // height of 0, and a parent that does not exist. child follows a real parent and is no error.
    test::RenderConfigBlob config(R"(list = [
        {type = "render_target" name = "rt" width = 4 height = 4}
        {type = "render_target" name = "replaced" width = 4 height = 4}
        {type = "texture" name = "tex" width = 2 height = 2}
        {type = "buffer" name = "buf" elements = 2 format = "R32UINT"}
        {type = "alias" name = "al" aliased_resource = "rt"}
        {type = "render_target" name = "unsized"}
        {type = "render_target" name = "huge" width = 16385 height = 4}
        {type = "render_target" name = "orphan" depends_on = "nothing"}
        {type = "render_target" name = "child" depends_on = "rt"}
        {type = "texture" name = "unsized_tex"}
        {type = "texture" name = "huge_tex" width = 4 height = 16385}
        {type = "texture" name = "flat_tex" width = 4 height = 0}
    ])");
    set.parse_resources(config["list"], nullptr, nullptr, nullptr);
    // set drops the entry's ownership: allocate_all and clear leave the old description alone.
    auto *old = static_cast<RenderResource *>(set.find(id("replaced")));
    RenderResource outside(HANDLE_RENDER_TARGET);
    outside.width = outside.height = 8;
    set.set(id("replaced"), &outside);

    test::TestAllocator heap_backing{"heap"};
    TaggedHeap heap{heap_backing, 4096, 0x20000};
    test::RecordingRenderDevice device;
    device.set_tagged_heap(&heap);
    RenderResourceContext *context = device.new_resource_context();
    LoggedErrors errors;
    set.allocate_all(*context);
    device.execute_resource_contexts(1, &context, 0);
    std::vector<u32> kinds;
    for (const auto &p : device.packets)
        kinds.push_back(p.kind);
    // Entry order is by name id; count kinds instead.
    // rt; the device makes a relative target (child) per swap chain, and there is none.
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), u32(CREATE_RENDER_TARGET)), 1);
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), u32(CREATE_TEXTURE)), 1);
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), u32(CREATE_RAW_BUFFER)), 1);
    EXPECT_EQ(kinds.size(), 3u);
    ASSERT_EQ(errors.texts.size(), 6u);
    for (const char *name : {"unsized", "huge", "orphan", "unsized_tex", "huge_tex", "flat_tex"}) {
        // With six errors in total and each of these names found in exactly one, every refused
        // entry is reported once and nothing else is. The messages name entries by id.
        u32 n = 0;
        for (const std::string &t : errors.texts)
            n += t.find(format_id32(IdString32(name))) != std::string::npos;
        EXPECT_EQ(n, 1u) << name;
    }
    EXPECT_EQ(target("unsized").index(), RenderResource::NO_INDEX);
    EXPECT_EQ(i32(target("unsized").width), -1);
    EXPECT_EQ(outside.index(), RenderResource::NO_INDEX);

    // release_all records the releases and keeps the descriptions, which is why rt can still be
    // looked up below. It has to come before clear, which drops the entries and with them the
    // handles to release.
    set.release_all(*context);
    device.execute_resource_contexts(1, &context, 0);
    device.release_resource_context(context);
    EXPECT_EQ(target("rt").index(), RenderResource::NO_INDEX);
    set.clear();
    EXPECT_EQ(set.size(), 0u);
    set.allocator().make_delete(old); // still the caller's to free; a second free would trip the sanitizer
}

TEST_F(ResourceSetTest, AddAllMatchesASetPerEntry)
{
    // r[0] to r[3] go into mine and r[4] to r[7] into theirs, so a pointer in the result shows
    // which side it came from. They are stack objects stored with set(), so the sets do not free
    // them.
    RenderResource r[8] = {RenderResource(1), RenderResource(1), RenderResource(1), RenderResource(1),
                           RenderResource(1), RenderResource(1), RenderResource(1), RenderResource(1)};
    struct Case {
        std::vector<u32> mine, theirs;
    };
    // Covers an empty side, interleaved ids, duplicates, and ids with the top bit set, which would
    // sort first if they were compared as signed.
    const Case cases[] = {
        {{}, {5, 3, 3, 9}},           {{1, 4, 9}, {}},          {{1, 4, 9}, {0, 4, 10}},
        {{2, 2, 7}, {2, 7, 7, 1}},    {{3, 6}, {1, 2, 4, 5, 7}}, {{0xffffffffu, 0}, {0x80000000u, 0xffffffffu}},
    };
    for (const Case &c : cases) {
        RenderResourceSet mine(backing), expected(backing), theirs(backing);
        for (u32 i = 0; i < c.mine.size(); ++i) {
            mine.set(c.mine[i], &r[i]);
            expected.set(c.mine[i], &r[i]);
        }
        for (u32 i = 0; i < c.theirs.size(); ++i)
            theirs.set(c.theirs[i], &r[4 + i % 4]);
        for (u32 i = 0; i < theirs.size(); ++i)
            expected.set(theirs[i].name, theirs[i].resource);
        mine.add_all(theirs);
        ASSERT_EQ(mine.size(), expected.size());
        for (u32 i = 0; i < mine.size(); ++i) {
            EXPECT_EQ(mine[i].name, expected[i].name);
            EXPECT_EQ(mine[i].resource, expected[i].resource);
        }
    }
}

TEST_F(ResourceSetTest, AddAllReplacesCreatedEntriesAndKeepsDuplicates)
{
    // Two parsed entries of one name, merged with a set holding that name twice as well.
    test::RenderConfigBlob config(R"(list = [
        {type = "render_target" name = "a" width = 1 height = 1}
        {type = "render_target" name = "a" width = 2 height = 2}
        {type = "render_target" name = "b" width = 3 height = 3}
    ])");
    set.parse_resources(config["list"], nullptr, nullptr, nullptr);
    RenderResourceSet other(backing);
    other.parse_resources(config["list"], nullptr, nullptr, nullptr);
    RenderResourceSet expected(backing, set);
    // Taken before the merge overwrites them: the replaced descriptions lose their owner and are
    // deleted by hand at the end. Parsing kept both entries named a, at 0 and 1, with b at 2.
    void *expected_a = expected[0].resource, *expected_b = expected[2].resource;
    void *first_a = set[0].resource;
    void *old_b = set[2].resource;
    for (u32 i = 0; i < other.size(); ++i)
        expected.set(other[i].name, other[i].resource);
    set.add_all(other);
    ASSERT_EQ(set.size(), expected.size());
    for (u32 i = 0; i < set.size(); ++i) {
        EXPECT_EQ(set[i].name, expected[i].name);
        EXPECT_EQ(set[i].created, expected[i].created);
    }
    // Both of other's a entries land on the first a of set, so the second one wins, while the
    // duplicate at index 1 keeps its own description and its created flag.
    EXPECT_EQ(set.find(id("a")), other[1].resource);
    // No longer created, which matters at the end: other is destroyed before set, and set must not
    // touch the descriptions it borrowed from it.
    EXPECT_FALSE(set[0].created);
    EXPECT_TRUE(set[1].created);
    // Replaced descriptions are the caller's to free now.
    set.allocator().make_delete(static_cast<RenderResource *>(first_a));
    set.allocator().make_delete(static_cast<RenderResource *>(old_b));
    expected.allocator().make_delete(static_cast<RenderResource *>(expected_a));
    expected.allocator().make_delete(static_cast<RenderResource *>(expected_b));

    // Into an empty set, duplicates of a name leave the last one, shared, as a set per entry would.
    RenderResourceSet empty(backing);
    empty.add_all(other);
    ASSERT_EQ(empty.size(), 2u);
    EXPECT_EQ(empty[0].resource, other[1].resource);
    EXPECT_EQ(empty[1].resource, other[2].resource);
    EXPECT_FALSE(empty[0].created);
    EXPECT_FALSE(empty[1].created);
}

TEST_F(ResourceSetTest, SwapResources)
{
    test::RenderConfigBlob config(R"(list = [
        {type = "render_target" name = "a" width = 1 height = 1}
        {type = "alias" name = "b" aliased_resource = "nothing"}
    ])");
    set.parse_resources(config["list"], nullptr, nullptr, nullptr);
    // b aliases an unknown name, so it is an entry with a null pointer, and the swap has to move
    // that null into a.
    void *a = set.find(id("a"));
    set.swap_resources(id("a"), id("b"));
    EXPECT_EQ(set.find(id("a")), nullptr);
    EXPECT_EQ(set.find(id("b")), a);
    {
        LoggedErrors errors;
        set.swap_resources(id("b"), id("missing"));
        EXPECT_EQ(errors.texts.size(), 1u);
    }
    EXPECT_EQ(set.find(id("b")), a);
    // b carries the created flag now, so clear frees the description exactly once (checked by the sanitizer).
}

TEST_F(ResourceSetTest, DependsOnLoopsAreReportedByNameAndFollowNothing)
{
    test::RenderConfigBlob config(R"(list = [
        {type = "render_target" name = "base" width = 64 height = 32}
        {type = "render_target" name = "half" depends_on = "base" w_scale = 0.5 h_scale = 0.5}
        {type = "render_target" name = "a" depends_on = "b"}
        {type = "render_target" name = "b" depends_on = "a"}
        {type = "render_target" name = "self" depends_on = "self"}
    ])");
    LoggedErrors errors;
    set.parse_resources(config["list"], nullptr, nullptr, nullptr);
    EXPECT_EQ(target("half").follows, &target("base")) << "a chain without a loop is kept";
    EXPECT_EQ(target("a").follows, nullptr) << "b was not parsed yet";
    EXPECT_EQ(target("b").follows, nullptr) << "b closes the loop, so it follows nothing";
    EXPECT_EQ(target("self").follows, nullptr);
    // Only b and self are errors. When a is parsed, b is merely unknown, so a follows nothing and
    // no error is logged. That null pointer cannot reveal the loop when b comes, so it is found
    // through the remembered names instead.
    ASSERT_EQ(errors.texts.size(), 2u);
    EXPECT_NE(errors.texts[0].find("`b`"), std::string::npos) << errors.texts[0];
    EXPECT_NE(errors.texts[1].find("`self`"), std::string::npos) << errors.texts[1];
    for (const std::string &text : errors.texts)
        EXPECT_NE(text.find("depends_on"), std::string::npos) << text;

    // The names are forgotten with the entries: the same names parse cleanly again.
    set.clear();
    // Here a depends on b again, but b comes first and depends on nothing. If the old link from b
    // to a were still remembered, this would be reported as a loop.
    test::RenderConfigBlob again(R"(list = [
        {type = "render_target" name = "b" width = 8 height = 8}
        {type = "render_target" name = "a" depends_on = "b"}
    ])");
    set.parse_resources(again["list"], nullptr, nullptr, nullptr);
    EXPECT_EQ(target("a").follows, &target("b"));
    EXPECT_EQ(errors.texts.size(), 2u);
}

TEST_F(ResourceSetTest, ACopiedFollowingTargetFollowsTheCopyOfItsParent)
{
    test::RenderConfigBlob config(R"(list = [
        {type = "render_target" name = "base" width = 64 height = 32}
        {type = "render_target" name = "half" depends_on = "base" w_scale = 0.5 h_scale = 0.5}
    ])");
    RenderResource outside(HANDLE_RENDER_TARGET);
    // tied depends on a name that exists only in this parent set, which goes in as the last
    // argument of parse_resources and is searched for it.
    RenderResourceSet parent(backing);
    parent.set(id("outer"), &outside);
    test::RenderConfigBlob outer(R"(list = [{type = "render_target" name = "tied" depends_on = "outer"}])");
    set.parse_resources(config["list"], nullptr, nullptr, nullptr);
    set.parse_resources(outer["list"], nullptr, nullptr, &parent);
    // A plain copy of half would keep its pointer to the source's base. The pointer has to be
    // moved to the copy's own base, while tied, whose parent the source does not own, keeps
    // pointing at outside.
    RenderResourceSet copy(backing, set);
    auto &half = *static_cast<RenderResource *>(copy.find(id("half")));
    EXPECT_EQ(half.follows, copy.find(id("base"))) << "never the source's description, which gets no GPU object";
    EXPECT_NE(half.follows, set.find(id("base")));
    EXPECT_EQ(static_cast<RenderResource *>(copy.find(id("tied")))->follows, &outside) << "one it does not own stays";
}

} // namespace render_resource_set_test
} // namespace ironfern
