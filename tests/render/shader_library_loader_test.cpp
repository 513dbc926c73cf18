// The shader library loader: pass keys per layer config, and groups loaded, reloaded and unloaded through a resource
// manager that reads written libraries from a bundle into a shader manager.
#include "render/shader_library_loader.h"

#include "foundation/id_string.h"
#include "foundation/threading_fixture.h"
#include "render/layer_config_set.h"
#include "render/shader_library.h"
#include "render/shader_library_group.h"
#include "render/shader_manager.h"
#include "render/shader_pass_flags.h"
#include "render_config_fixture.h"
#include "resource/bundle_reader.h"
#include "resource/disk_file_system.h"
#include "resource/resource_loader.h"
#include "resource/resource_manager.h"
#include "support/shader_library_fixture.h"
#include "support/temp_directory.h"
#include "writers/bundle_writer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace ironfern {
namespace shader_library_loader_test {

using test::shader_id;

u64 id64(const char *name)
{
    return IdString64(name).id;
}

// A layer config of the named layers; layer i gets sort mode i % 3 and sort bits (i + 1) << 55.
void add_config(LayerConfigSet &set, const char *name, const std::vector<const char *> &layers)
{
    LayerConfig config(*default_allocator());
    for (const char *layer : layers) {
        Layer l;
        l.name_id = shader_id(layer);
        // The size is read before push_back, so it is the index of the layer being added: the
        // first gets mode 0 and key 1 << 55, the second mode 1 and key 2 << 55. Pass numbers up to
        // 7, shifted by 52, stay below these bits.
        l.sort_mode = config.size() % 3;
        l.sort_key = u64(config.size() + 1) << 55;
        config.push_back(l);
    }
    // In a helper, ASSERT returns from the helper and not from the calling test. It also lets the
    // fixture's constructor use this function, where ASSERT could not be written directly.
    ASSERT_TRUE(set.add(shader_id(name), config, name));
}

// The config must exist, as the result of find is used unchecked. 0 means that the layer is not in
// it; real keys from add_config start at 1 << 55, so the two cannot be confused.
u64 layer_bits(const LayerConfigSet &set, const char *config, const char *layer)
{
    for (const Layer &l : set.find(shader_id(config))->layers)
        if (l.name_id == shader_id(layer))
            return l.sort_key;
    return 0;
}

struct KeyTemplate {
    KeyTemplate() : desc(*default_allocator()) {}
    ShaderTemplateDesc desc;
};

TEST(ShaderPassKeys, PassNumbersLayersMergeAndFlagsMakeEachConfigsSlot)
{
    LayerConfigSet set(*default_allocator());
    add_config(set, "main", {"opaque", "transparent"});
    add_config(set, "shadow", {"opaque"});
    ShaderPassFlags flags(*default_allocator());
    // The order of registration gives the bits: "shadow" gets 1 and "outline" gets 2, the mask
    // expected at the end of the test.
    render_test::Blob names("flags = [\"shadow\", \"outline\"]");
    flags.append_names(names["flags"]);
    KeyTemplate t;
    // Pass 0 keeps its defaults. Pass 1 names a layer that only "main" has, merges and carries an
    // unregistered flag. Pass 2 merges without a layer, so it is drawn in both configs.
    t.desc.passes.resize(3);
    t.desc.passes[1].layer_name = shader_id("transparent");
    t.desc.passes[1].merge = 1;
    t.desc.passes[1].pass_flag_name = shader_id("never_registered");
    t.desc.passes[2].merge = 1;
    const u32 main = set.find(shader_id("main"))->index, shadow = set.find(shader_id("shadow"))->index;

    // The same description is keyed twice, so the second round must replace the first round's
    // slots. In mode 0 the pass number stands in the lowest bits, in mode 1 it starts at bit 52.
    for (u32 mode : {0u, 1u}) {
        SCOPED_TRACE(mode);
        t.desc.pass_key_mode = mode;
        const u32 shift = mode ? 52 : 0;
        compute_pass_keys(t.desc, set, &flags);
        for (u32 config : {main, shadow}) {
            // Pass numbers are index + 1. A drawn pass therefore has a non-zero key, which keeps
            // it apart from the 0 of a pass whose layer the config lacks.
            EXPECT_EQ(t.desc.passes[0].slots[config].sort_key, u64(1) << shift);
            EXPECT_EQ(t.desc.passes[0].slots[config].pass_mask, 0u);
            EXPECT_EQ(t.desc.passes[2].slots[config].sort_key, u64(3) << shift | SHADER_PASS_MERGE_BIT);
        }
        const ShaderPassSlot &drawn = t.desc.passes[1].slots[main];
        EXPECT_EQ(drawn.sort_key, u64(2) << shift | layer_bits(set, "main", "transparent") | SHADER_PASS_MERGE_BIT);
        EXPECT_EQ(drawn.layer_value, 1u);
        // A flag that is named but not registered gives its own mask value; it is not treated like
        // a pass without a flag, whose mask is 0.
        EXPECT_EQ(drawn.pass_mask, SHADER_PASS_FLAG_UNKNOWN);
        // The shadow config has no transparent layer: the pass is not drawn there.
        const ShaderPassSlot &absent = t.desc.passes[1].slots[shadow];
        EXPECT_EQ(absent.sort_key, 0u);
        EXPECT_EQ(absent.layer_value, 0u);
        EXPECT_EQ(absent.pass_mask, 0u);
    }
    // A registered flag gets its own bit; without a registry every flag is unknown.
    KeyTemplate registered;
    registered.desc.passes.resize(1);
    registered.desc.passes[0].pass_flag_name = shader_id("outline");
    compute_pass_keys(registered.desc, set, &flags);
    EXPECT_EQ(registered.desc.passes[0].slots[main].pass_mask, 2u);
    compute_pass_keys(registered.desc, set, nullptr);
    EXPECT_EQ(registered.desc.passes[0].slots[main].pass_mask, SHADER_PASS_FLAG_UNKNOWN);
}

// Runs the loader on real files: give() writes a bundle to a temporary directory and loads it into
// the manager, then the tests load groups and read the shader manager's reference counts.
class ShaderLibraryLoaderTest : public test::ThreadingTest {
protected:
    ShaderLibraryLoaderTest()
    {
        // The load and unload functions must be registered before give() asks the manager for
        // resources of these types.
        ResourceTypeRecord *library = manager->register_type(SHADER_LIBRARY_RESOURCE_TYPE);
        library->load = shader_library_load;
        library->unload = shader_library_unload;
        ResourceTypeRecord *group = manager->register_type(SHADER_LIBRARY_GROUP_RESOURCE_TYPE);
        group->load = shader_library_group_load;
        group->unload = shader_library_group_unload;
        add_config(layer_configs, "main", {"opaque", "transparent"});
    }
    ~ShaderLibraryLoaderTest() override
    {
        // The order matters. The loader uses the manager and the shader manager, so it goes first.
        // The shader manager's templates point into the library resources, so it goes before those
        // are unloaded, and the manager goes last.
        loader.reset();
        shaders.reset();
        for (auto &[type, name] : m_loaded)
            manager->unload(type, name, bundle.get());
        manager.reset();
    }

    // One bundle with the given {type, name, bytes}, all loaded.
    void give(const std::vector<std::pair<u64, std::pair<const char *, std::vector<u8>>>> &resources)
    {
        // Meant for one call per test: another would rewrite both files and replace the reader
        // that the destructor passes to unload for all recorded resources.
        test::BundleWriter writer;
        for (const auto &[type, named] : resources)
            writer.resource(type, id64(named.first), named.second);
        ASSERT_TRUE(test::write_whole_file(directory / "b", writer.bundle()));
        ASSERT_TRUE(test::write_whole_file(directory / "b.stream", writer.stream_file()));
        bundle = std::make_unique<BundleReader>(file_system, "b", "b.stream");
        ASSERT_NE(bundle->read_index(), nullptr);
        for (const auto &[type, named] : resources) {
            manager->load(type, id64(named.first), bundle.get());
            // Recorded one by one as they are loaded, so the destructor unloads just what was
            // asked for, even if give() returned early.
            m_loaded.push_back({type, id64(named.first)});
        }
        // Completes the loads, because the tests go on directly to load_group, which looks the
        // group and its libraries up in the manager.
        manager->flush();
    }

    u32 templates(const char *name) { return shaders->template_reference_count(shader_id(name)); }
    u32 shader_count(const char *name) { return shaders->shader_reference_count(shader_id(name)); }

    // Keeps the loader's own errors, in the order they were logged, so that messages from other
    // parts do not disturb counts and indices.
    std::vector<std::string> loader_errors()
    {
        std::vector<std::string> out;
        for (const Logged &l : errors())
            if (l.category == "ShaderLibraryLoader")
                out.push_back(l.text);
        return out;
    }

    test::TempDirectory directory;
    DiskFileSystem file_system{directory.path().c_str()};
    std::unique_ptr<BundleReader> bundle;
    ResourceLoader resource_loader{m_registry, nullptr};
    std::unique_ptr<ResourceManager> manager = std::make_unique<ResourceManager>(resource_loader);
    std::unique_ptr<ShaderManager> shaders = std::make_unique<ShaderManager>(m_locked, 0);
    std::unique_ptr<ShaderLibraryLoader> loader = std::make_unique<ShaderLibraryLoader>(m_locked, *manager, *shaders);
    LayerConfigSet layer_configs{m_locked};

private:
    std::vector<std::pair<u64, u64>> m_loaded;
};

// A second library with a template of its own and the shared "unlit".
test::ShaderLibraryDesc second_library()
{
    test::ShaderLibraryDesc rich = test::rich_shader_library();
    test::ShaderLibraryDesc out;
    out.templates = {rich.templates[1]};
    out.program_lists = {rich.program_lists[1]};
    // Templates and program lists pair up by index. The second pair is a copy of the "unlit" one,
    // renamed to "flat" and given its own selector, which makes it a distinct template with the
    // same content.
    out.templates.push_back(rich.templates[1]);
    out.templates[1].name = shader_id("flat");
    out.program_lists.push_back(rich.program_lists[1]);
    out.selectors = {rich.selectors[1]};
    out.selectors.push_back({shader_id("flat"), {{shader_id("opaque"), {{shader_id("flat"), {}}}}}});
    return out;
}

TEST_F(ShaderLibraryLoaderTest, AGroupLoadsItsLibrariesLinkedAndKeyedAndUnloadsThemAgain)
{
    give({{SHADER_LIBRARY_RESOURCE_TYPE, {"first", test::write_shader_library(test::rich_shader_library())}},
          {SHADER_LIBRARY_RESOURCE_TYPE, {"second", test::write_shader_library(second_library())}},
          {SHADER_LIBRARY_GROUP_RESOURCE_TYPE,
           {"group", test::write_shader_library_group({id64("first"), id64("second")})}}});
    loader->load_group(id64("group"), layer_configs);
    EXPECT_TRUE(loader->has_group(id64("group")));
    EXPECT_EQ(loader->group_count(), 1u);
    // "unlit" is held by both libraries, each once.
    EXPECT_EQ(templates("lit"), 1u);
    EXPECT_EQ(templates("unlit"), 2u);
    EXPECT_EQ(templates("flat"), 1u);
    EXPECT_EQ(shader_count("unlit"), 2u);

    auto *first = static_cast<ShaderLibrary *>(manager->get(SHADER_LIBRARY_RESOURCE_TYPE, id64("first")));
    ASSERT_NE(first, nullptr);
    const ShaderTemplateDesc &lit = first->templates[0];
    // Addresses are compared because linking means pointing at the library's own program list; an
    // equal copy elsewhere would not do.
    EXPECT_EQ(lit.programs, &first->program_lists->lists[0]);
    const u32 main = layer_configs.find(shader_id("main"))->index;
    // Pass-key mode 1: the pass number above bit 52, the layer's bits, the merge bit.
    EXPECT_EQ(lit.passes[0].slots[main].sort_key,
              u64(1) << 52 | layer_bits(layer_configs, "main", "opaque") | SHADER_PASS_MERGE_BIT);
    EXPECT_EQ(lit.passes[1].slots[main].sort_key, u64(2) << 52 | layer_bits(layer_configs, "main", "transparent"));
    // The shader manager refers to the description inside the library resource, so the library has
    // to stay loaded as long as the template is registered.
    EXPECT_EQ(shaders->find_template(shader_id("lit"))->desc, &lit);

    // Loading it again keeps one record; the manager takes each library as a reload, counting it once.
    loader->load_group(id64("group"), layer_configs);
    EXPECT_EQ(loader->group_count(), 1u);
    EXPECT_EQ(templates("unlit"), 2u);
    EXPECT_EQ(templates("lit"), 1u);
    // Takes no layer configs, unlike load_group. The counts must come out as before: "unlit" stays
    // at 2, one for each library.
    loader->reload_group(id64("group"));
    EXPECT_EQ(templates("unlit"), 2u);
    EXPECT_EQ(shader_count("lit"), 1u);

    // Unknown names change nothing.
    loader->unload_group(id64("other"));
    loader->reload_group(id64("other"));
    EXPECT_EQ(loader->group_count(), 1u);
    EXPECT_EQ(templates("unlit"), 2u);
    EXPECT_TRUE(loader_errors().empty());

    // One unload is enough although the group was loaded twice and reloaded, since repeated loads
    // share one record. "unlit" drops from 2 to 0 as both libraries go.
    loader->unload_group(id64("group"));
    EXPECT_FALSE(loader->has_group(id64("group")));
    EXPECT_EQ(templates("lit"), 0u);
    EXPECT_EQ(templates("unlit"), 0u);
    EXPECT_EQ(shader_count("flat"), 0u);
    EXPECT_EQ(shader_count("lit"), 0u);
}

TEST_F(ShaderLibraryLoaderTest, ALibraryTwoGroupsListStaysUntilTheLastOfThemIsUnloaded)
{
    give({{SHADER_LIBRARY_RESOURCE_TYPE, {"first", test::write_shader_library(test::rich_shader_library())}},
          {SHADER_LIBRARY_RESOURCE_TYPE, {"second", test::write_shader_library(second_library())}},
          {SHADER_LIBRARY_GROUP_RESOURCE_TYPE,
           {"one", test::write_shader_library_group({id64("first"), id64("second")})}},
          {SHADER_LIBRARY_GROUP_RESOURCE_TYPE, {"two", test::write_shader_library_group({id64("second")})}}});
    loader->load_group(id64("one"), layer_configs);
    loader->load_group(id64("two"), layer_configs);
    EXPECT_EQ(loader->group_count(), 2u);
    // "first" is listed by this group alone, so "lit" goes. "second" is also listed by "two", so
    // "flat" stays until that group is unloaded as well.
    loader->unload_group(id64("one"));
    EXPECT_EQ(templates("lit"), 0u);
    EXPECT_EQ(templates("flat"), 1u);
    EXPECT_EQ(shader_count("flat"), 1u);
    loader->unload_group(id64("two"));
    EXPECT_EQ(templates("flat"), 0u);
    EXPECT_EQ(shader_count("flat"), 0u);
    EXPECT_EQ(loader->group_count(), 0u);
}

TEST_F(ShaderLibraryLoaderTest, AMissingGroupOrLibraryIsLoggedAndSkipped)
{
    give({{SHADER_LIBRARY_RESOURCE_TYPE, {"second", test::write_shader_library(second_library())}},
          {SHADER_LIBRARY_GROUP_RESOURCE_TYPE,
           {"group", test::write_shader_library_group({id64("gone"), id64("second")})}},
          {SHADER_LIBRARY_GROUP_RESOURCE_TYPE, {"empty", {}}}});
    // Two ways for a group to fail: "absent" is not in the bundle, and "empty" is there but has no
    // bytes. Each logs an error and leaves no record behind.
    loader->load_group(id64("absent"), layer_configs);
    loader->load_group(id64("empty"), layer_configs);
    EXPECT_EQ(loader->group_count(), 0u);
    // "gone" comes first in the list, so the count of 1 for "flat" shows that loading carries on
    // past a library that cannot be had. The group still gets its record.
    loader->load_group(id64("group"), layer_configs);
    EXPECT_EQ(templates("flat"), 1u);
    EXPECT_EQ(loader->group_count(), 1u);
    const std::vector<std::string> logged = loader_errors();
    ASSERT_EQ(logged.size(), 3u);
    EXPECT_EQ(logged[0], std::string("Shader library group ") + format_id64(IdString64::from_id(id64("absent"))) +
                             " cannot be had; nothing to load");
    EXPECT_EQ(logged[1].find("Shader library group "), 0u);
    EXPECT_EQ(logged[2], std::string("Shader library ") + format_id64(IdString64::from_id(id64("gone"))) +
                             " of group " + format_id64(IdString64::from_id(id64("group"))) +
                             " cannot be had; skipped");
    loader->unload_group(id64("group"));
    EXPECT_EQ(templates("flat"), 0u);
}

TEST_F(ShaderLibraryLoaderTest, AMergedPassWhoseStrideIsNotAMultipleOf16LoadsUnmerged)
{
    test::ShaderLibraryDesc desc = test::rich_shader_library();
    // 24 leaves a remainder of 8 when divided by 16, so this pass cannot stay merged.
    desc.templates[1].passes[0].instance_stride = 24;
    desc.templates[1].passes[0].instance_variables = {{0, 8, 16}};
    give({{SHADER_LIBRARY_RESOURCE_TYPE, {"odd", test::write_shader_library(desc)}},
          {SHADER_LIBRARY_GROUP_RESOURCE_TYPE, {"group", test::write_shader_library_group({id64("odd")})}}});
    loader->load_group(id64("group"), layer_configs);
    auto *library = static_cast<ShaderLibrary *>(manager->get(SHADER_LIBRARY_RESOURCE_TYPE, id64("odd")));
    ASSERT_NE(library, nullptr);
    const ShaderPassDesc &pass = library->templates[1].passes[0];
    EXPECT_EQ(pass.merge, 0);
    // The key is the pass number alone: 0 + 1, unshifted, with no layer bits and no merge bit. The
    // merge setting therefore has to be cleared before the keys are computed.
    EXPECT_EQ(pass.slots[layer_configs.find(shader_id("main"))->index].sort_key, 1u);
    // The other passes keep their merge bit.
    EXPECT_EQ(library->templates[0].passes[0].merge, 1);
    // Searches the warnings for the stride's text and does not count them, so other warnings may
    // be logged as well.
    bool warned = false;
    for (const Logged &l : warnings())
        warned = warned ||
                 (l.category == "ShaderLibraryLoader" && l.text.find("instance stride of 24") != std::string::npos);
    EXPECT_TRUE(warned);
    loader->unload_group(id64("group"));
}

} // namespace shader_library_loader_test
} // namespace ironfern
