// Resource generators as the render configuration declares them: the set sorted by name after a parse, modifier
// lists with their two directives, extension factories answering other type texts, limits on the directives, and
// the destruction of every modifier of the previous parse.
#include "foundation/id_string.h"
#include "foundation/log.h"
#include "render/extension_factory_registry.h"
#include "render/modifier.h"
#include "render/render_globals.h"
#include "render/resource_generator.h"
#include "render/resource_generator_set.h"
#include "render_config_blob.h"
#include "support/test_allocator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace ironfern {
namespace resource_generator_set_test {

u32 id(const char *name) { return IdString32(name).id; }

// Captures log output for as long as the object lives. The constructor hands `this` to the sink
// and the destructor resets the sink to null, so the object must stay where it was built, and a
// second one alive at the same time would take the sink over.
class LoggedMessages {
public:
    LoggedMessages() { set_log_sink(record, this); }
    ~LoggedMessages() { set_log_sink(nullptr, nullptr); }
    std::vector<std::string> errors, warnings;

private:
    // Static because the sink is a plain function pointer; the object comes back through `user`.
    // Messages of any other level are dropped, so a test can't assert on them.
    static void record(LogLevel level, const char *, const char *text, void *user)
    {
        auto &self = *static_cast<LoggedMessages *>(user);
        if (level == LogLevel::Error)
            self.errors.push_back(text);
        else if (level == LogLevel::Warning)
            self.warnings.push_back(text);
    }
};

// A factory's data object: the entry's "tag" and what happened to it.
struct Marker {
    // Stays 0 from create() until parse() reads the entry, so a tag of 0 in a log points to an
    // object that was never parsed or an entry without a usable tag.
    u32 tag;
    u32 factory;
};

// What the test factories saw, in order.
struct FactoryLog {
    std::vector<u32> parsed;    // tags
    std::vector<u32> released;  // tags
    std::vector<u32> destroyed; // tags
    u32 created = 0;
};
// Global because the factory callbacks are static functions with no route to the fixture. The
// fixture's constructor resets it, so counts start from zero in each of its tests.
FactoryLog factory_log;

// The callbacks are plain functions and name() takes no argument, so the factory number has to be
// a template parameter: each instantiation gets its own set of functions and stamps its number
// into the markers it creates.
template <u32 Factory> struct TestFactory {
    static const char *name() { return Factory == 0 ? "probe_a" : "probe_b"; }
    static void *create(Allocator &a)
    {
        ++factory_log.created;
        return a.make_new<Marker>(Marker{0, Factory});
    }
    static void destroy(Allocator &a, void *data)
    {
        // The tag is copied out before the marker is deleted on the next line; the other order
        // would read freed memory.
        factory_log.destroyed.push_back(static_cast<Marker *>(data)->tag);
        a.make_delete(static_cast<Marker *>(data));
    }
    static void parse(ExtensionParseArgs *args)
    {
        auto *marker = static_cast<Marker *>(args->data);
        marker->tag = u32(args->entry->member("tag").int_value(0));
        factory_log.parsed.push_back(marker->tag);
    }
    static void release(ExtensionReleaseArgs *args)
    {
        factory_log.released.push_back(static_cast<Marker *>(args->data)->tag);
    }
    // The last slot may stay null: registration accepts this record, while the same record with a
    // null parse is refused in the type text test.
    static ExtensionFactory record() { return {name, create, destroy, parse, release, nullptr}; }
};

class ResourceGeneratorTest : public ::testing::Test {
protected:
    // Registration needs the registry to exist, and its order matters: probe_a becomes index 0 and
    // probe_b index 1, which the factory_index() checks depend on.
    ResourceGeneratorTest()
    {
        render_globals_init();
        factory_log = FactoryLog{};
        create_extension_registry(registry_backing);
        EXPECT_TRUE(register_extension_factory(TestFactory<0>::record()));
        EXPECT_TRUE(register_extension_factory(TestFactory<1>::record()));
    }
    ~ResourceGeneratorTest() override
    {
        // Must come before the registry goes away, because clearing runs the release and destroy
        // callbacks of the extension modifiers still in the set. The set's own destructor runs
        // after this body, which would be too late for that.
        set.clear({});
        destroy_extension_registry();
        render_globals_shutdown();
    }

    // The tags of a generator's modifiers: an extension's tag, or 1000 + the type of a built-in one.
    std::vector<u32> tags(const char *generator)
    {
        std::vector<u32> out;
        const ResourceGenerator *g = set.find(id(generator));
        // A value no test uses as a tag, so a missing generator can't pass for one that exists
        // with an empty modifier list.
        if (!g)
            return {9999};
        for (const Modifier *m : g->modifiers())
            out.push_back(m->type() == MODIFIER_EXTENSION
                              ? static_cast<Marker *>(static_cast<const ExtensionModifier *>(m)->data())->tag
                              : 1000 + m->type());
        return out;
    }

    // Extensions are passed in settings order, which decides the order of what they insert.
    // Leaving them out parses with a count of 0, even if the previous call had some.
    void parse(const test::RenderConfigBlob &config, std::vector<const test::RenderConfigBlob *> extensions = {})
    {
        roots.clear();
        for (const test::RenderConfigBlob *e : extensions)
            roots.push_back(e->root());
        ModifierParseArgs args;
        // Taken after the loop has filled the vector, since growth could move its storage. The
        // roots come from the caller's blobs, which therefore have to outlive this call.
        args.extension_roots = roots.data();
        args.extension_count = u32(roots.size());
        set.parse(config["resource_generators"], args);
    }

    test::TestAllocator registry_backing{"registry"};
    test::TestAllocator backing{"generators"};
    // Declared after its allocator, so it is destroyed first and can still give its memory back.
    ResourceGeneratorSet set{backing};
    std::vector<ConstConfigValue> roots;
};

TEST_F(ResourceGeneratorTest, EmptyConfigurationLeavesTheSetEmpty)
{
    // Has no resource_generators member at all, so the set is handed the result of a failed
    // lookup, not an empty object.
    test::RenderConfigBlob config("render_settings = {}");
    parse(config);
    EXPECT_EQ(set.size(), 0u);
    EXPECT_EQ(set.find(id("anything")), nullptr);
}

TEST_F(ResourceGeneratorTest, ExtensionsAppendGeneratorsAndTheSetIsSortedByNameId)
{
    test::RenderConfigBlob config(R"(resource_generators = {
        bloom = {modifiers = [{type = "probe_a" tag = 1}]}
        blur = {modifiers = [{type = "probe_a" tag = 2}]}
        lonely = {}
        not_an_object = 5
    })");
    test::RenderConfigBlob ext1(R"(append = {resource_generators = {bloom = {modifiers = [{type = "probe_a" tag = 3}]}
                                                                    tonemap = {modifiers = []}}})");
    test::RenderConfigBlob ext2(R"(append = 7)");
    parse(config, {&ext1, &ext2});

    // Four generators from the configuration plus two from the first extension. The second
    // extension's append is a number and adds none.
    ASSERT_EQ(set.size(), 6u); // both "bloom"s stay
    // The order is that of the numeric ids, not alphabetical, and equal neighbours are allowed
    // because the two "bloom" entries share an id.
    for (u32 i = 1; i < set.size(); ++i)
        EXPECT_LE(set[i - 1].name, set[i].name) << i;
    u32 blooms = 0;
    std::vector<u32> bloom_tags;
    // Walks the whole set because find() returns a single generator and would hide the duplicate.
    // The tags are sorted afterwards, so the test doesn't fix which "bloom" comes first.
    for (u32 i = 0; i < set.size(); ++i)
        if (set[i].name == id("bloom")) {
            ++blooms;
            for (const Modifier *m : set[i].generator->modifiers())
                bloom_tags.push_back(static_cast<Marker *>(static_cast<const ExtensionModifier *>(m)->data())->tag);
        }
    EXPECT_EQ(blooms, 2u);
    std::sort(bloom_tags.begin(), bloom_tags.end());
    EXPECT_EQ(bloom_tags, (std::vector<u32>{1, 3}));
    EXPECT_EQ(tags("blur"), (std::vector<u32>{2}));
    EXPECT_TRUE(tags("lonely").empty());
    // An entry that isn't an object still yields a generator, just without modifiers; if it had
    // been skipped, tags() would return 9999 here.
    EXPECT_TRUE(tags("not_an_object").empty());
    EXPECT_TRUE(tags("tonemap").empty());
}

TEST_F(ResourceGeneratorTest, DirectivesSpliceTheirListsInPlace)
{
    test::RenderConfigBlob config(R"(resource_generators = {
        points = {modifiers = [{type = "probe_a" tag = 1} {extension_insertion_point = "post"}
                               {type = "probe_a" tag = 2} {extension_insertion_point = "nowhere"}]}
        holds = {modifiers = [{type = "static_branch" platform = "win32"
                                pass = [{type = "probe_a" tag = 10} {type = "probe_b" tag = 11}]
                                fail = [{type = "probe_a" tag = 12}]}]}
        fails = {modifiers = [{type = "static_branch" platform = "ps4" pass = [{type = "probe_a" tag = 20}]
                                fail = [{type = "probe_a" tag = 21}]}
                              {type = "static_branch" platform = "ps4" pass = [{type = "probe_a" tag = 22}]}]}
        preferred = {modifiers = [{type = "static_branch" platform = "win32" pass = [{type = "probe_a" tag = 30}]
                                    pass_modifiers = [{type = "probe_a" tag = 31}]}
                                  {type = "static_branch" platform = "ps4" fail = [{type = "probe_a" tag = 32}]
                                    fail_modifiers = [{type = "probe_a" tag = 33}]}]}
        numbers = {modifiers = [5 6]}
        malformed = {modifiers = [{type = 3} {name = "no type"} {type = "no_such_type"} {type = "static_branch"}
                                  {type = "static_branch" platform = "win32" pass = {type = "probe_a" tag = 40}}
                                  {type = "probe_a" tag = 41}]}
        not_a_list = {modifiers = {type = "probe_a" tag = 50}}
    })");
    test::RenderConfigBlob ext1(R"(insert_at = {post = {modifiers = [{type = "probe_a" tag = 100}
                                                                     {extension_insertion_point = "deeper"}]}
                                             deeper = {modifiers = [{type = "probe_b" tag = 101}]}})");
    test::RenderConfigBlob ext2(R"(insert_at = {post = {modifiers = [{type = "probe_b" tag = 200}]} other = {}})");
    test::RenderConfigBlob ext3(R"(insert_at = 4)");

    LoggedMessages log;
    parse(config, {&ext1, &ext2, &ext3});
    // Settings order: the first extension's modifiers (and what they insert) before the second's.
    EXPECT_EQ(tags("points"), (std::vector<u32>{1, 100, 101, 200, 2}));
    // The pass list is chosen for "win32" and the fail list for "ps4", so these expectations hold
    // for a Windows build.
    EXPECT_EQ(tags("holds"), (std::vector<u32>{10, 11}));
    // The second branch fails as well but has no fail list, so it adds nothing: 22 must not show
    // up.
    EXPECT_EQ(tags("fails"), (std::vector<u32>{21}));
    // When both spellings are present, pass_modifiers wins over pass and fail_modifiers over fail,
    // so 30 and 32 are ignored and not merged in.
    EXPECT_EQ(tags("preferred"), (std::vector<u32>{31, 33}));
    // The five entries before the last are each unusable, including a pass that is an object
    // instead of a list. They are skipped one by one, and the valid entry after them still counts.
    EXPECT_EQ(tags("malformed"), (std::vector<u32>{41}));
    EXPECT_TRUE(tags("numbers").empty());
    EXPECT_TRUE(tags("not_a_list").empty());
    // Malformed entries, unknown types and unmatched insertion points are skipped silently;
    // neither errors nor warnings are logged for them.
    EXPECT_TRUE(log.errors.empty());
    EXPECT_TRUE(log.warnings.empty());

    // Without extensions an insertion point adds nothing.
    parse(config);
    EXPECT_EQ(tags("points"), (std::vector<u32>{1, 2}));
}

TEST_F(ResourceGeneratorTest, TypeTextsGoToBuiltInsFirstThenToTheFirstFactoryNamingThem)
{
    // -1 means the text is no built-in type. That covers "static_branch", which is a directive,
    // and "Fence", which shows that the match is case-sensitive. Two texts share type 7.
    const struct {
        const char *type;
        i32 builtin;
    } cases[] = {
        {"dynamic_branch", 0},        {"fullscreen_pass", 1},       {"cascaded_shadow_mapping", 2},
        {"atlased_shadow_mapping", 3}, {"mesh_renderer", 4},         {"generate_mips", 5},
        {"plugin", 6},                {"deferred_shading", 7},      {"shadow_masked_deferred_shading", 7},
        {"clustered_shading", 8},     {"compute_kernel", 9},        {"stream_capture", 10},
        {"resource_swap", 11},        {"find_global_light", 12},    {"fence", 13},
        {"copy_resource", 14},        {"nv_set_single_pass_stereo_mode", 16},
        {"add_atlas_texture", 17},    {"static_branch", -1},        {"probe_b", -1},
        {"Fence", -1},                {"", -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(builtin_modifier_type(c.type), c.builtin) << c.type;

    // A factory named like a built-in type never answers it.
    struct Shadowing {
        static const char *name() { return "fence"; }
    };
    ExtensionFactory shadowing = TestFactory<0>::record();
    shadowing.name = Shadowing::name;
    EXPECT_TRUE(register_extension_factory(shadowing));
    ExtensionFactory incomplete = TestFactory<0>::record();
    incomplete.parse = nullptr;
    EXPECT_FALSE(register_extension_factory(incomplete));
    // The fixture's two factories plus the shadowing one; the refused record takes no slot.
    EXPECT_EQ(extension_factory_count(), 3u);

    test::RenderConfigBlob config(R"(resource_generators = {
        g = {modifiers = [{type = "probe_b" tag = 7} {type = "fence" name = "f" operation = "signal" queue = "copy"}
                          {type = "probe_a" tag = 8}
                          {type = "cascaded_shadow_mapping"} {type = "shadow_masked_deferred_shading"}]}
    })");
    parse(config);
    const ResourceGenerator *g = set.find(id("g"));
    ASSERT_NE(g, nullptr);
    ASSERT_EQ(g->modifiers().size(), 5u);
    const auto *b = static_cast<const ExtensionModifier *>(g->modifiers()[0]);
    ASSERT_EQ(b->type(), u32(MODIFIER_EXTENSION));
    EXPECT_EQ(b->factory_index(), 1u);
    EXPECT_EQ(static_cast<Marker *>(b->data())->factory, 1u);
    EXPECT_EQ(g->modifiers()[1]->type(), u32(MODIFIER_FENCE));
    EXPECT_EQ(static_cast<const ExtensionModifier *>(g->modifiers()[2])->factory_index(), 0u);
    EXPECT_EQ(g->modifiers()[3]->type(), u32(MODIFIER_CASCADED_SHADOW_MAPPING));
    EXPECT_EQ(g->modifiers()[4]->type(), u32(MODIFIER_DEFERRED_SHADING));
    // Had the shadowing factory answered "fence", its parse callback would have recorded a third
    // tag between 7 and 8.
    EXPECT_EQ(factory_log.parsed, (std::vector<u32>{7, 8}));
}

TEST_F(ResourceGeneratorTest, ReparseReleasesAndDestroysEveryPreviousModifier)
{
    test::RenderConfigBlob config(R"(resource_generators = {
        a = {modifiers = [{type = "probe_a" tag = 1} {type = "fullscreen_pass" input = "x y"}
                          {type = "generate_mips" output_mip_range = [0 2]
                           modifiers = [{type = "probe_b" tag = 2} {type = "compute_kernel" input = ["i"]}]}]}
        b = {modifiers = [{type = "probe_a" tag = 3} {type = "mesh_renderer" output = "o"}
                          {type = "dynamic_branch" pass = [{type = "probe_b" tag = 4}]
                           fail = [{type = "resource_swap" swaps = {a = "b"}} {type = "probe_a" tag = 5}]}]}
    })");
    parse(config);
    // Baseline for the second parse of the same configuration: equal bytes and blocks afterwards
    // mean that everything from the first parse was given back.
    const u64 bytes_after_first = backing.bytes();
    const u64 blocks_after_first = backing.live_blocks();
    EXPECT_EQ(factory_log.created, 5u);

    parse(config);
    // Every modifier of the first parse, nested ones included, was released and destroyed once.
    std::vector<u32> released = factory_log.released, destroyed = factory_log.destroyed;
    // Sorted copies, because the test demands that each tag appears exactly once but leaves the
    // order of destruction open. Tags 2, 4 and 5 sit inside built-in modifiers, so they appear
    // only if destruction reaches nested lists.
    std::sort(released.begin(), released.end());
    std::sort(destroyed.begin(), destroyed.end());
    EXPECT_EQ(released, (std::vector<u32>{1, 2, 3, 4, 5}));
    EXPECT_EQ(destroyed, (std::vector<u32>{1, 2, 3, 4, 5}));
    EXPECT_EQ(factory_log.created, 10u);
    EXPECT_EQ(backing.bytes(), bytes_after_first);
    EXPECT_EQ(backing.live_blocks(), blocks_after_first);

    set.clear({});
    EXPECT_EQ(factory_log.destroyed.size(), 10u);
    EXPECT_EQ(set.size(), 0u);
    set.clear({}); // nothing left to release
    EXPECT_EQ(factory_log.released.size(), 10u);
    EXPECT_EQ(backing.live_blocks(), 1u) << "only the emptied array's storage";
}

TEST_F(ResourceGeneratorTest, DirectivesStopAtTheDepthAndTheEntryBudget)
{
    test::RenderConfigBlob config(R"(resource_generators = {
        loop = {modifiers = [{extension_insertion_point = "again"} {type = "probe_a" tag = 2}]}
        fan = {modifiers = [{type = "probe_a" tag = 3} {extension_insertion_point = "fan"} {type = "probe_a" tag = 4}]}
        fine = {modifiers = [{type = "probe_a" tag = 5}]}
    })");
    test::RenderConfigBlob ext(R"(insert_at = {
        again = {modifiers = [{type = "probe_b" tag = 1} {extension_insertion_point = "again"}]}
        fan = {modifiers = [{extension_insertion_point = "fan"} {extension_insertion_point = "fan"}
                            {extension_insertion_point = "fan"}]}
    })");
    LoggedMessages log;
    parse(config, {&ext});

    // Each level of "again" adds one tag 1 and then inserts itself, giving 16 ones before the
    // nesting limit stops it. That limit drops just the insertion, so tag 2 still follows.
    std::vector<u32> loop(MAX_MODIFIER_NESTING, 1u);
    loop.push_back(2);
    EXPECT_EQ(tags("loop"), loop); // 16 insertions, then the rest of the list
    // Each "fan" level triples the entries, so the budget of 4096 is spent long before all
    // branches are explored. Unlike the depth limit, this ends the whole list, and tag 4 is lost.
    EXPECT_EQ(tags("fan"), (std::vector<u32>{3})); // the budget ran out inside the point
    // One generator running out of budget costs the others nothing.
    EXPECT_EQ(tags("fine"), (std::vector<u32>{5}));
    auto mentions = [&](const char *text) {
        u32 n = 0;
        for (const std::string &e : log.errors)
            n += e.find(text) != std::string::npos;
        return n;
    };
    // One for "loop" and two for "fan". The latter hits the depth limit repeatedly, yet each kind
    // of message is logged once per generator.
    EXPECT_EQ(log.errors.size(), 3u);
    EXPECT_EQ(mentions("\"loop\" nests insertion points or static branches deeper than 16"), 1u);
    EXPECT_EQ(mentions("\"fan\" nests insertion points or static branches deeper than 16"), 1u);
    EXPECT_EQ(mentions("\"fan\" expands to more than 4096 modifier entries"), 1u);
}

// Uses TEST and not the fixture, whose constructor would create the registry that has to be absent
// here.
TEST(ExtensionRegistry, WithoutARegistryNoTypeIsAnsweredAndNothingRegisters)
{
    render_globals_init();
    LoggedMessages log;
    EXPECT_EQ(resource_generator_allocator(), nullptr);
    EXPECT_FALSE(register_extension_factory(TestFactory<0>::record()));
    EXPECT_EQ(extension_factory_count(), 0u);
    test::TestAllocator backing("owner");
    test::RenderConfigBlob entry(R"(e = {type = "probe_a"})");
    EXPECT_EQ(create_extension_modifier("probe_a", entry["e"], nullptr, nullptr, backing), nullptr);
    // The refused registration and the unanswered type log a single error between them.
    EXPECT_EQ(log.errors.size(), 1u);
    render_globals_shutdown();
}

} // namespace resource_generator_set_test
} // namespace ironfern
