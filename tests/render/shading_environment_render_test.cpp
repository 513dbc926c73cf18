// Shading environments over a rendering world and a resource manager: a resource switch replaces the render side and
// the materials in a fixed message order, both times, and the old render materials go; the render world applies the
// environment's messages; textures resolve through the resource manager.
#include "render/shading_environment.h"

#include "foundation/id_string.h"
#include "foundation/memory.h"
#include "foundation/proxy_allocator.h"
#include "foundation/thread_pool.h"
#include "foundation/threading_fixture.h"
#include "frame_flow_worlds.h"
#include "recording_render_device.h"
#include "render/material.h"
#include "render/material_resource.h"
#include "render/render_interface.h"
#include "render/render_shading_environment.h"
#include "render/render_world.h"
#include "render/shader_variable_block.h"
#include "render/shading_environment_mapping.h"
#include "render/shading_environment_resource.h"
#include "render/texture_resource.h"
#include "resource/bundle_reader.h"
#include "resource/disk_file_system.h"
#include "resource/memory_input_stream.h"
#include "resource/resource_loader.h"
#include "resource/resource_manager.h"
#include "resource/stream_reader.h"
#include "support/log_lines.h"
#include "support/state_reflection_decoder.h"
#include "support/temp_directory.h"
#include "writers/bundle_writer.h"
#include "writers/shader_library_writer.h"
#include "writers/shading_environment_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace ironfern {
namespace shading_environment_render_test {

u32 id32(const char *name)
{
    return IdString32(name).id;
}
u64 id64(const char *name)
{
    return IdString64(name).id;
}

RenderDevice *make_device(Allocator &allocator, JobManager *, void *)
{
    return allocator.make_new<test::RecordingRenderDevice>();
}

// Builds the 24 bytes of one value set: the fog scalar at 0, the 64-bit sky name at 8, and the
// last 8 bytes left zero. The resolve step writes the texture's render handle at 16, where the
// first test reads it.
std::vector<u8> block(f32 fog, u64 sky)
{
    std::vector<u8> out(24, 0);
    std::memcpy(out.data(), &fog, 4);
    std::memcpy(out.data() + 8, &sky, 8);
    return out;
}

// fog scalar at 0 (to shader "fog" and material 5's "gloss"), sky texture at 8 (to shader "sky_map").
std::vector<u8> environment(u64 default_sky, u64 material)
{
    test::ShadingEnvironmentDesc d;
    d.material = material;
    // The bindings below refer to these variables by position: 0 is fog and 1 is sky. The last
    // number of each variable is its offset in the block, so it has to agree with block().
    d.variables = {{SHADING_SCALAR, 1, id32("fog"), 0}, {SHADING_TEXTURE, 1, id32("sky"), 8}};
    d.sets = {{SHADING_DEFAULT_SET, block(0.25f, default_sky), {1, 1}}};
    d.material_bindings = {{5, id32("gloss"), 0}};
    d.shader_bindings = {{0, 0, id32("fog")}, {1, 0, id32("sky_map")}};
    return test::write_shading_environment(d);
}

std::vector<u8> material_list()
{
    // Both list entries share one description and differ only in their keys, 5 and 9. The
    // environment binds a variable to key 5 alone, so 9 shows what an unbound material gets.
    test::SingleMaterialDesc m;
    m.shader_name = id32("lit");
    test::MaterialResourceDesc r;
    r.single = false;
    r.material_data = test::write_material_list_data({{5, m}, {9, m}});
    return test::write_material_resource(r);
}

// fog scalar from a bool, sun vector3 from a colour and an intensity, splits and pairs vector2_array[4] from
// cascade distances and a float list, sky_map from a texture name.
std::vector<u8> mapping()
{
    // An entry's second number is its target: an index into the variables, or into the resource
    // names for a texture entry. So the texture entry's 0 is sky_map and the value entry's 0 is
    // fog. The four keys name the properties that feed the target.
    test::ShadingMappingDesc d;
    d.variables = {{SHADER_VARIABLE_SCALAR, 1, id32("fog")},
                   {SHADER_VARIABLE_VECTOR3, 1, id32("sun")},
                   {SHADER_VARIABLE_VECTOR2_ARRAY, 4, id32("splits")},
                   {SHADER_VARIABLE_VECTOR2_ARRAY, 4, id32("pairs")}};
    d.resources = {id32("sky_map")};
    d.entries = {{SHADING_MAPPING_VALUE, 0, {id32("lit"), 0, 0, 0}},
                 {SHADING_MAPPING_SCALED_COLOR, 1, {id32("color"), id32("intensity"), 0, 0}},
                 {SHADING_MAPPING_CASCADE_SPLITS, 2, {id32("far"), id32("blend"), 0, 0}},
                 {SHADING_MAPPING_PAIRS, 3, {id32("points"), 0, 0, 0}},
                 {SHADING_MAPPING_TEXTURE, 0, {id32("sky"), 0, 0, 0}},
                 {9, 0, {id32("lit"), 0, 0, 0}}};
    return test::write_shading_environment_mapping(d);
}

// Render-data instances as the fill reads them: properties by (instance, key).
class Properties final : public ShadingPropertySource {
public:
    // A property that is not set comes back as none, which is how the tests leave out a colour or
    // a texture for a row. The lookup needs no memory, so the allocator is unused.
    PropertyValue property(u32 instance, u32 key, Allocator &) override
    {
        const auto found = values.find({instance, key});
        return found == values.end() ? PropertyValue::none() : found->second;
    }
    std::map<std::pair<u32, u32>, PropertyValue> values;
};

class ShadingEnvironmentRenderTest : public test::ThreadingTest {
protected:
    // The types are registered with their callbacks before give() loads anything of them. The
    // renderer comes last because its setup takes the manager's pointer.
    ShadingEnvironmentRenderTest()
    {
        ResourceTypeRecord *record = manager->register_type(SHADING_ENVIRONMENT_RESOURCE_TYPE);
        record->load = shading_environment_resource_load;
        record->unload = shading_environment_resource_unload;
        record->on_flush = shading_environment_resource_resolve;
        record = manager->register_type(MaterialResource::RESOURCE_TYPE);
        record->load = material_resource_load;
        record->unload = material_resource_unload;
        record->on_flush = material_resource_resolve;
        record->bring_in = material_resource_bring_in;
        record = manager->register_type(SHADING_ENVIRONMENT_MAPPING_RESOURCE_TYPE);
        record->load = shading_environment_mapping_load;
        record->unload = shading_environment_mapping_unload;
        manager->register_type(TEXTURE_RESOURCE_TYPE); // raw bytes: the first word stands for the render handle
        // env/bare is the counterpart of env/day: its sky name is 0, and its material resource,
        // env/none, is in no bundle.
        give({{SHADING_ENVIRONMENT_RESOURCE_TYPE, "env/day", environment(id64("sky/blue"), id64("env/materials"))},
              {SHADING_ENVIRONMENT_RESOURCE_TYPE, "env/bare", environment(0, id64("env/none"))},
              {MaterialResource::RESOURCE_TYPE, "env/materials", material_list()},
              {TEXTURE_RESOURCE_TYPE, "sky/blue", {0x41, 0, 0, 0}},
              {TEXTURE_RESOURCE_TYPE, "sky/grey", {0x47, 0, 0, 0}},
              {SHADING_ENVIRONMENT_MAPPING_RESOURCE_TYPE, "maps/sun", mapping()}});
        // The fallback is set to a texture that give() has already loaded. Its handle, 0x47,
        // differs from the 0x41 of sky/blue, so a test can tell which of the two was used.
        manager->set_fallback(TEXTURE_RESOURCE_TYPE, id64("sky/grey"));
        RenderInterfaceSetup s;
        s.rendering = true;
        s.thread_registry = &m_registry;
        s.thread_pool = &m_pool;
        s.create_device = make_device;
        s.resource_manager = manager.get();
        renderer = std::make_unique<RenderInterface>(s);
        world = worlds.add(*renderer);
    }
    // The teardown order matters. The worlds go while the renderer still runs, finish() lets the
    // render thread complete its work, and the renderer goes before the manager it points to. The
    // unloads need both the manager and the bundle, so the manager is reset last.
    ~ShadingEnvironmentRenderTest() override
    {
        worlds.release_all(*renderer);
        renderer->finish();
        renderer.reset();
        for (auto &[type, name] : m_loaded)
            manager->unload(type, name, bundle.get());
        manager.reset();
    }

    struct Given {
        u64 type;
        const char *name;
        std::vector<u8> bytes;
    };
    // Writes the resources as one bundle with its stream file, opens it and loads them all. It
    // returns nothing because the ASSERT macros only work in void functions.
    void give(const std::vector<Given> &resources)
    {
        test::BundleWriter writer;
        for (const Given &g : resources)
            writer.resource(g.type, id64(g.name), g.bytes);
        ASSERT_TRUE(test::write_whole_file(directory / "b", writer.bundle()));
        ASSERT_TRUE(test::write_whole_file(directory / "b.stream", writer.stream_file()));
        // The paths are relative to the root of file_system, which is the temporary directory
        // written to above.
        bundle = std::make_unique<BundleReader>(file_system, "b", "b.stream");
        ASSERT_NE(bundle->read_index(), nullptr);
        for (const Given &g : resources) {
            manager->load(g.type, id64(g.name), bundle.get());
            // Remembered so that the destructor can unload exactly what was loaded.
            m_loaded.push_back({g.type, id64(g.name)});
        }
        // All loads have to be in before the first resource is resolved. env/day stands before its
        // texture sky/blue in the list, so resolving right after each load would look for a
        // texture that is not there yet.
        manager->flush();
        // What a package does once its part is in.
        for (const Given &g : resources)
            manager->flush_resource(g.type, id64(g.name));
    }
    // The manager hands out untyped pointers, so the cast is only right because the type passed to
    // get() is the environment's.
    const ShadingEnvironmentResource *resource(const char *name)
    {
        return static_cast<const ShadingEnvironmentResource *>(
            manager->get(SHADING_ENVIRONMENT_RESOURCE_TYPE, id64(name)));
    }
    RenderWorldProxy &proxy() { return world->render_world(); }
    RenderWorld &render_world() { return *renderer->find_render_world(world); }
    // Without the finish() the render thread could still be applying messages while a test looks
    // at the objects of the render world.
    void render()
    {
        renderer->render_world(world, 0.0f, 0.0f, 0);
        renderer->finish();
    }

    // The messages of the current record as "list kind/type operation handle", creates naming the created kind.
    std::vector<std::string> posted()
    {
        std::vector<std::string> out;
        for (const test::DecodedMessage &m : test::decode_stream(*proxy().current_stream())) {
            // A create message has the kind of the new object at byte 32 of its data. Creates and
            // destroys sit in lists of their own, and what is left is described by type and
            // operation.
            if (m.list == "create")
                out.push_back("create kind " + std::to_string(m.u32_at(32)) + " #" + std::to_string(m.handle()));
            else if (m.list == "final")
                out.push_back("destroy #" + std::to_string(m.handle()));
            else
                out.push_back("type " + std::to_string(m.type_id()) + " op " + std::to_string(m.sub_operation()) +
                              " #" + std::to_string(m.handle()));
        }
        return out;
    }

    test::TempDirectory directory;
    // Built from the directory declared before it. Members are destroyed in reverse order, so the
    // file system goes before the directory does, and the bundle reader before the file system it
    // reads through.
    DiskFileSystem file_system{directory.path().c_str()};
    std::unique_ptr<BundleReader> bundle;
    ThreadPool m_pool{m_locked, 0, m_registry, 0};
    ResourceLoader resource_loader{m_registry, nullptr};
    // The manager refers to resource_loader, which is therefore declared first and outlives it.
    std::unique_ptr<ResourceManager> manager = std::make_unique<ResourceManager>(resource_loader);
    std::unique_ptr<RenderInterface> renderer;
    test::FrameWorlds worlds;
    test::FrameWorld *world = nullptr;

private:
    std::vector<std::pair<u64, u64>> m_loaded;
};

TEST_F(ShadingEnvironmentRenderTest, TexturesResolveToTheirHandlesAndNameZeroToNone)
{
    const ShadingEnvironmentResource *day = resource("env/day"), *bare = resource("env/bare");
    ASSERT_TRUE(day && bare);
    u32 handle;
    // The handle is at 16, behind the 8-byte texture name at 8. It is copied out because the
    // values are plain bytes.
    std::memcpy(&handle, day->set_values(day->sets[0]) + 16, 4);
    EXPECT_EQ(handle, 0x41u);
    std::memcpy(&handle, bare->set_values(bare->sets[0]) + 16, 4);
    // Name 0 means no texture at all. It must not turn into the fallback, whose handle would be
    // 0x47.
    EXPECT_EQ(handle, SHADING_TEXTURE_NONE);
}

TEST_F(ShadingEnvironmentRenderTest, EachResourceSwitchReplacesTheRenderSideAndTheMaterialsInOrder)
{
    const u32 env = RENDER_OBJECT_TYPE_SHADING_ENVIRONMENT, mat = RENDER_OBJECT_TYPE_MATERIAL;
    auto kind = [](u32 k, u32 h) { return "create kind " + std::to_string(k) + " #" + std::to_string(h); };
    auto op = [](u32 t, u32 o, u32 h) {
        return "type " + std::to_string(t) + " op " + std::to_string(o) + " #" + std::to_string(h);
    };
    ShadingEnvironment environment(m_locked);
    // In the list below, handle 0 is the environment and 1 and 2 are the materials with keys 5 and
    // 9. The creates come first, so that later messages refer to objects that exist. Only handle 1
    // gets a material message, since the one material binding is for key 5.
    environment.set_resource(resource("env/day"), proxy(), manager.get());
    EXPECT_EQ(posted(), (std::vector<std::string>{kind(env, 0), kind(mat, 1), kind(mat, 2), op(env, 0, 0),
                                                  op(env, 2, 0), op(mat, 3, 1), op(env, 1, 0), op(env, 1, 0)}));
    ASSERT_EQ(environment.materials().size(), 2u);
    // The argument is the key from the material list, not an index: key 9 is the second entry.
    EXPECT_EQ(environment.material(9), environment.materials()[1].material);
    EXPECT_EQ(environment.scalar(id32("fog")), 0.25f);
    render();
    ASSERT_EQ(render_world().object_count(), 3u);
    // Only now does the render side exist to be looked up: the messages were applied by the
    // render() above.
    auto *render_side = static_cast<RenderShadingEnvironment *>(render_world().object_by_handle(0));
    ASSERT_NE(render_side, nullptr);
    EXPECT_EQ(static_cast<const void *>(render_side->find_render_material(9)),
              static_cast<const void *>(render_world().object_by_handle(2)));
    EXPECT_EQ(*static_cast<const f32 *>(render_side->block.find_value(SHADER_VARIABLE_SCALAR, id32("fog"))), 0.25f);
    ASSERT_EQ(render_side->block.resources().size(), 1u);
    EXPECT_EQ(render_side->block.resources()[0].handle, 0x41u);
    // The settings have the size of one value set, the 24 bytes made by block().
    EXPECT_EQ(render_side->settings.size(), 24u);

    // The handles given back are handed out again, the last first: the handles are read, the order is checked.
    for (u32 round = 0; round < 2; ++round) {
        // Read before the switch, because set_resource gives the environment and its materials new
        // handles. The destroy messages expected below still name the old ones.
        const u32 old[3] = {u32(environment.handle), u32(environment.materials()[0].material->handle),
                            u32(environment.materials()[1].material->handle)};
        // Passing the resource that is already active is not skipped; the full replacement runs
        // again. The old objects are destroyed at the end of the record, after the new ones are
        // created and set up, so the world does not go without an environment in between.
        environment.set_resource(resource("env/day"), proxy(), manager.get());
        const u32 e = u32(environment.handle), m5 = u32(environment.materials()[0].material->handle),
                  m9 = u32(environment.materials()[1].material->handle);
        EXPECT_EQ(posted(), (std::vector<std::string>{
                                kind(env, e), kind(mat, m5), kind(mat, m9), op(env, 0, e), op(env, 2, e),
                                op(mat, 3, m5), op(env, 1, e), op(env, 1, e), "destroy #" + std::to_string(old[0]),
                                "destroy #" + std::to_string(old[1]), "destroy #" + std::to_string(old[2])}))
            << round;
        render();
        // One environment and two materials remain. Old objects that were not destroyed would add
        // three in each round.
        EXPECT_EQ(render_world().object_count(), 3u) << round << ": the old render materials went too";
        auto *now = static_cast<RenderShadingEnvironment *>(render_world().object_by_handle(e));
        ASSERT_NE(now, nullptr) << round;
        EXPECT_EQ(static_cast<const void *>(now->find_render_material(5)),
                  static_cast<const void *>(render_world().object_by_handle(m5)))
            << round;
    }

    // The environment takes its own object and those of its materials out of the world. The
    // removal is only posted here and takes effect with the render() that follows.
    environment.unregister(proxy());
    render();
    EXPECT_EQ(render_world().object_count(), 0u);
}

TEST_F(ShadingEnvironmentRenderTest, AMissingMaterialResourceWarnsAndTheEnvironmentStillApplies)
{
    test::LogLines log;
    ShadingEnvironment environment(m_locked);
    environment.set_resource(resource("env/bare"), proxy(), manager.get());
    // Checked with ASSERT since back() on an empty list is undefined. The last warning is
    // compared, which allows others before it.
    ASSERT_FALSE(log.warnings.empty());
    EXPECT_EQ(log.warnings.back(),
              "ShadingEnvironment: The active shading environment refers to a missing material resource.");
    EXPECT_TRUE(environment.materials().empty());
    render();
    auto *render_side = static_cast<RenderShadingEnvironment *>(render_world().object_by_handle(0));
    ASSERT_NE(render_side, nullptr);
    // The sky variable is still bound to the shader's resource although its texture name is 0; the
    // slot then carries the "none" handle.
    EXPECT_EQ(render_side->block.resources()[0].handle, SHADING_TEXTURE_NONE);
    environment.unregister(proxy());
    render();
}

TEST_F(ShadingEnvironmentRenderTest, MappingsDeclareOncePerMappingAndFillFromEachRowInOrder)
{
    Properties p;
    // The colour has the three floats a scaled colour needs. The list has an odd length on
    // purpose, so that its last float cannot form a pair.
    const f32 warm[3] = {1.0f, 0.5f, 0.25f}, five[5] = {1, 2, 3, 4, 5};
    // Row 3 and row 7 name the same mapping; row 5 names none that exists; row 9 has no mapping property.
    p.values[{3, SHADING_MAPPING_PROPERTY}] = PropertyValue::string("maps/sun");
    p.values[{3, id32("lit")}] = PropertyValue::boolean(false);
    p.values[{3, id32("color")}] = PropertyValue::float_array(warm, 3);
    p.values[{3, id32("intensity")}] = PropertyValue::from_float(2.0f);
    p.values[{3, id32("sky")}] = PropertyValue::string("sky/blue");
    p.values[{7, SHADING_MAPPING_PROPERTY}] = PropertyValue::string("maps/sun");
    p.values[{7, id32("lit")}] = PropertyValue::boolean(true);
    p.values[{7, id32("far")}] = PropertyValue::from_float(100.0f);
    p.values[{7, id32("blend")}] = PropertyValue::from_float(0.5f);
    p.values[{7, id32("points")}] = PropertyValue::float_array(five, 5);
    p.values[{5, SHADING_MAPPING_PROPERTY}] = PropertyValue::string("maps/none");
    p.values[{5, id32("lit")}] = PropertyValue::from_float(7.0f);
    // The order of the rows decides who wins, not their numbers. Row 7 comes last and overrides
    // row 3 wherever it has a value, with two rows in between that have no usable mapping.
    const u32 rows[4] = {3, 5, 9, 7};
    ShaderVariableBlock block(m_locked);
    block.apply_environment_mappings(*manager, p, rows, 4);

    EXPECT_EQ(block.declarations().size(), 4u) << "one mapping, declared once";
    ASSERT_EQ(block.resources().size(), 1u);
    EXPECT_EQ(block.resources()[0].handle, 0x47u) << "row 7 has no texture: the fallback, after row 3's own";
    EXPECT_EQ(*static_cast<const f32 *>(block.find_value(SHADER_VARIABLE_SCALAR, id32("fog"))), 1.0f)
        << "the later row's true";
    const auto *sun = static_cast<const f32 *>(block.find_value(SHADER_VARIABLE_VECTOR3, id32("sun")));
    // Colour times intensity, both from row 3: 1.0 * 2 = 2 and 0.25 * 2 = 0.5.
    EXPECT_EQ(sun[0], 2.0f);
    EXPECT_EQ(sun[2], 0.5f) << "row 7 lacks the colour: row 3's value stays";

    // Each vector2 holds the start and end of one cascade, so the four cascades take eight floats.
    const auto *splits = static_cast<const f32 *>(block.find_value(SHADER_VARIABLE_VECTOR2_ARRAY, id32("splits")));
    f32 previous = 0.0f;
    for (u32 i = 0; i < 4; ++i) {
        const f32 t = f32(i + 1) / 4.0f;
        // The mean of a logarithmic and a linear split, weighted by the blend of 0.5. The near
        // distance is 0.1 and the far one 100, hence the ratio 1000 and the span 99.9. For i = 0,
        // t is 0.25: 0.1 * 1000^0.25 is about 0.562, the linear part is 25.075, and the split is
        // about 12.82. At t = 1 both parts give 100.
        const f32 split = 0.5f * (0.1f * std::pow(1000.0f, t)) + 0.5f * (0.1f + 99.9f * t);
        // The first cascade starts at 0 and not at the near distance. Each later one starts where
        // the stored end of the one before it lies, so the ranges leave no gap.
        EXPECT_FLOAT_EQ(splits[2 * i], previous) << i;
        EXPECT_NEAR(splits[2 * i + 1], split, split * 1e-5f) << i;
        previous = splits[2 * i + 1];
    }
    const auto *pairs = static_cast<const f32 *>(block.find_value(SHADER_VARIABLE_VECTOR2_ARRAY, id32("pairs")));
    EXPECT_EQ(pairs[0], 1.0f);
    // The floats 1 to 4 fill the elements (1, 2) and (3, 4). Elements 2 and 3 of the array stay
    // zero.
    EXPECT_EQ(pairs[3], 4.0f);
    EXPECT_EQ(pairs[4], 0.0f) << "the fifth float has no partner";
    EXPECT_EQ(pairs[6], 0.0f);

    // The same rows with the later one false: the scalar is 0.
    p.values[{7, id32("lit")}] = PropertyValue::boolean(false);
    // A fresh block is used so that the 1.0 from the first fill cannot influence the result.
    ShaderVariableBlock again(m_locked);
    again.apply_environment_mappings(*manager, p, rows, 4);
    EXPECT_EQ(*static_cast<const f32 *>(again.find_value(SHADER_VARIABLE_SCALAR, id32("fog"))), 0.0f);
}

TEST_F(ShadingEnvironmentRenderTest, MappingCorruptionsAreRefusedNamingTheResource)
{
    struct Case {
        const char *what;
        void (*corrupt)(std::vector<u8> &b);
        const char *why;
    };
    // The offsets below follow the mapping's layout: a header of 24 bytes with a count and an
    // offset each for declarations, resource names and entries; then four declarations of 20 bytes
    // from 24, one 4-byte name at 104, and six entries of 20 bytes from 108, which end at 228. In
    // an entry the target is the 16-bit value at byte 2. Values are little-endian, so b[28 + 2] =
    // 1 adds 65536 to the array count at 28.
    const Case cases[] = {
        {"short", [](std::vector<u8> &b) { b.resize(20); }, "is shorter than its header"},
        {"declarations past the end",
         [](std::vector<u8> &b) {
             // The two low bytes of the declaration count become 0xffff: 65535 declarations of 20
             // bytes cannot fit into 228 bytes.
             b[0] = 0xff;
             b[1] = 0xff;
         },
         "has variable declarations outside its bytes"},
        {"declaration offset far away", [](std::vector<u8> &b) { b[7] = 0xff; },
         "has variable declarations outside its bytes"},
        {"resource names past the end", [](std::vector<u8> &b) { b[8] = 200; }, "has resource names outside its bytes"},
        {"entries past the end", [](std::vector<u8> &b) { b[16] = 7; }, "has entries outside its bytes"},
        {"a type past the block's", [](std::vector<u8> &b) { b[24] = 16; },
         "declares a variable of no shader variable type"},
        {"a huge array", [](std::vector<u8> &b) { b[28 + 2] = 1; },
         "declares an array of more elements than a shading value holds"},
        {"an entry past the declarations", [](std::vector<u8> &b) { b[24 + 80 + 4 + 2] = 4; },
         "has an entry whose target it does not declare"},
        {"a texture entry past the names", [](std::vector<u8> &b) { b[24 + 80 + 4 + 4 * 20 + 2] = 1; },
         "has an entry whose target it does not declare"},
    };
    for (const Case &c : cases) {
        // Each case starts from intact bytes, so the reason reported belongs to its one change.
        std::vector<u8> bytes = mapping();
        c.corrupt(bytes);
        ShadingMappingView view;
        // The check returns null for bytes it accepts and otherwise the reason as text. The load
        // puts the same text into its error message, after the resource's name.
        const char *why = check_shading_environment_mapping(bytes.data(), bytes.size(), view);
        ASSERT_NE(why, nullptr) << c.what;
        EXPECT_STREQ(why, c.why) << c.what;
    }
    // Through the load: refused with an error naming the resource, nothing left behind.
    {
        test::LogLines log;
        std::vector<u8> bytes = mapping();
        // Seven entries in place of six need 108 + 7 * 20 = 248 bytes, 20 more than there are.
        bytes[16] = 7;
        // An allocator of its own, so that the count of live blocks below covers this one load.
        // The inner scope releases the stream and the reader before the count is taken.
        ProxyAllocator allocator("mapping load", *default_allocator());
        {
            SharedRef<InputStream> stream = SharedRef<InputStream>::adopt(
                allocator.make_new<MemoryInputStream>(bytes.data(), bytes.size()), allocator);
            StreamReader reader(allocator, stream);
            EXPECT_EQ(shading_environment_mapping_load(nullptr, id64("maps/sun"), reader, allocator, nullptr), nullptr);
        }
        ASSERT_EQ(log.errors.size(), 1u);
        EXPECT_EQ(log.errors[0], std::string("ShadingEnvironment: shading environment mapping `") +
                                     format_id64(IdString64("maps/sun")) +
                                     "` has entries outside its bytes; it is not loaded");
        EXPECT_EQ(allocator.live_blocks(), 0u);
    }
    std::vector<u8> whole = mapping();
    ShadingMappingView view;
    // The unchanged bytes must pass, or the refusals above would prove nothing.
    ASSERT_EQ(check_shading_environment_mapping(whole.data(), whole.size(), view), nullptr);
    // Six includes the last entry, whose kind is the bare number 9: the check accepts it and keeps
    // it in the count.
    EXPECT_EQ(view.entry_count, 6u);
    EXPECT_EQ(view.variable(2).array_count, 4u);
    EXPECT_EQ(view.resource(0), id32("sky_map"));
    EXPECT_EQ(view.entry(1).keys[1], id32("intensity"));
}

} // namespace shading_environment_render_test
} // namespace ironfern
