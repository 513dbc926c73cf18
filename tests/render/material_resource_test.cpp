// Material resources and materials: the writers' list, single and blob forms read back; every corruption a bundle or
// mod could carry refused with an error naming the resource and nothing left behind; the eleven material messages
// with their sizes, lists and effects on the render side; deferred binding, material conditions and 64-bit shader
// names; the game-side rules of pass flags, overrides and unregistered materials; the render world's lookup.
#include "render/material_resource.h"

#include "foundation/expression_compiler.h"
#include "foundation/id_string.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/proxy_allocator.h"
#include "foundation/tagged_heap.h"
#include "recording_render_device.h"
#include "render/material.h"
#include "render/material_data.h"
#include "render/material_manager.h"
#include "render/render_context.h"
#include "render/render_data_commands.h"
#include "render/render_material.h"
#include "render/render_material_lookup.h"
#include "render/render_world.h"
#include "render/resource_generator_context.h"
#include "render/shader_manager.h"
#include "render/shader_resource.h"
#include "render/shader_variable_block.h"
#include "render/state_reflection_stream.h"
#include "resource/memory_input_stream.h"
#include "resource/stream_reader.h"
#include "support/state_reflection_decoder.h"
#include "writers/shader_library_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace ironfern {
namespace material_resource_test {

using namespace ironfern::test;

u32 id(const char *name) { return IdString32(name).id; }

// Copies the floats as they lie in memory, four bytes each, so five values give the 20 bytes the
// size checks below count on.
std::vector<u8> f32_bytes(std::vector<f32> values)
{
    std::vector<u8> out(values.size() * 4);
    std::memcpy(out.data(), values.data(), out.size());
    return out;
}

// Collects error-level log lines as "category: text" for as long as it lives. The sink is global
// and the destructor sets it to null instead of restoring an earlier one, so two of these must not
// overlap: the end of the inner one would silence the outer.
struct Errors {
    std::vector<std::string> lines;
    Errors() { set_log_sink(&record, this); }
    ~Errors() { set_log_sink(nullptr, nullptr); }
    static void record(LogLevel level, const char *category, const char *text, void *user)
    {
        if (level == LogLevel::Error)
            static_cast<Errors *>(user)->lines.push_back(std::string(category) + ": " + text);
    }
};

const IdString64 ROCK("materials/rock");

// Runs the real load function over bytes in memory, under the name ROCK, which the error messages
// are expected to quote. The stream comes from the same allocator as the resource, so a live block
// count taken after a failed load covers both. With user_data left null the resource has no render
// interface to work with.
void *load(Allocator &allocator, const std::vector<u8> &bytes, void *user_data = nullptr)
{
    SharedRef<InputStream> stream =
        SharedRef<InputStream>::adopt(allocator.make_new<MemoryInputStream>(bytes.data(), bytes.size()), allocator);
    StreamReader reader(allocator, stream);
    return material_resource_load(user_data, ROCK.id, reader, allocator, nullptr);
}

// The material data most cases start from. Its values are packed: tint takes bytes 0 to 15 and
// gloss bytes 16 to 19, 20 in all, so a variable added by a test must end at or before byte 20 to
// be valid. The texture id 0 for "normal" still counts as an entry and yields an override.
SingleMaterialDesc tinted(f32 gloss)
{
    SingleMaterialDesc m;
    m.shader_name = id("lit");
    m.textures = {{id("diffuse"), IdString64("textures/rock").id}, {id("normal"), 0}};
    m.pairs = {{1, 2}};
    m.variables = {{SHADER_VARIABLE_VECTOR4, 1, id("tint"), 0, 0}, {SHADER_VARIABLE_SCALAR, 0, id("gloss"), 16, 0}};
    m.values = f32_bytes({0.25f, 0.5f, 0.75f, 1.0f, gloss});
    return m;
}

// A blob with one template without passes and a selector for the "default" layer.
ShaderBlobDesc small_blob(u64 config)
{
    ShaderBlobDesc blob;
    // The upper 32 bits of the resource's 64-bit name serve as the shader name. The blob test
    // expects the material to bind this value and not the "lit" in its own data.
    blob.shader_name = ROCK.id >> 32;
    blob.layers = {{id("default"), {{id("blob_template"), {}}}}};
    blob.render_configs = {config};
    LibraryTemplateDesc t;
    t.name = id("blob_template");
    blob.templates = {t};
    // One empty program list for the one template. The two counts have to agree; the corruption
    // test clears this list to get a blob that is refused.
    blob.program_lists = {{}};
    return blob;
}

// Wraps one material as a resource; a null blob leaves the shader blob flag off, which is a
// different input from a blob that is present but too short.
std::vector<u8> single_resource(const SingleMaterialDesc &m, const std::vector<u8> *blob = nullptr)
{
    MaterialResourceDesc r;
    r.material_data = write_single_material_data(m);
    if (blob) {
        r.has_shader_blob = true;
        r.shader_blob = *blob;
    }
    return write_material_resource(r);
}

// Loads each valid form in turn through one allocator and unloads it before `loaded` is used
// again, since references such as set_resource point into the loaded resource. The error sink
// covers the whole test, so the last check holds for all four loads.
TEST(MaterialResource, TheWritersListSingleAndBlobFormsReadBackAndResolveKeepsItsMaterials)
{
    ProxyAllocator allocator("material_resource_test", *default_allocator());
    Errors errors;

    MaterialResourceDesc list;
    list.single = false;
    SingleMaterialDesc b = tinted(0.5f);
    b.shader_name64 = IdString64("wins").id;
    // Names in a list must ascend; 5 before 9 is accepted here, while 9 before 5 is one of the
    // refused cases below.
    list.material_data = write_material_list_data({{5, tinted(0.0f)}, {9, b}});
    void *loaded = load(allocator, write_material_resource(list));
    ASSERT_NE(loaded, nullptr);
    auto &set_resource = *static_cast<MaterialResource *>(loaded);
    const MaterialManager *set = set_resource.set();
    ASSERT_NE(set, nullptr);
    ASSERT_EQ(set->records.size(), 2u);
    EXPECT_EQ(set->find(9), nullptr) << "materials come with the resolve";
    // Loading fills the records only, and find gives null until resolve has built the materials.
    // The cast is needed because set() hands out a const manager.
    const_cast<MaterialManager *>(set)->resolve(nullptr);
    const Material *first = set->find(5), *second = set->find(9);
    ASSERT_TRUE(first && second);
    // A list stores 32-bit names, and the material's 64-bit name carries that number in its upper
    // half: 5 becomes 0x0000000500000000. The render world test builds its name the same way.
    EXPECT_EQ(first->name, u64(5) << 32);
    EXPECT_EQ(first->shader, id("lit"));
    EXPECT_EQ(second->shader, IdString32("wins").id) << "a non-zero 64-bit shader name wins";
    ASSERT_EQ(first->overrides.size(), 2u);
    EXPECT_EQ(first->overrides[0].variable, id("diffuse"));
    EXPECT_EQ(first->overrides[0].resource, nullptr);
    EXPECT_EQ(first->data->pairs.size(), 1u);
    EXPECT_EQ(first->data->values.size(), 20u);
    // Resolving again must reuse the existing materials, because others may hold pointers to them,
    // and must start their overrides afresh. If it appended instead, the two overrides would
    // become four.
    const_cast<MaterialManager *>(set)->resolve(nullptr);
    EXPECT_EQ(set->find(5), first) << "a second resolve keeps the same materials";
    EXPECT_EQ(first->overrides.size(), 2u) << "and rebuilds their overrides";
    material_resource_unload(nullptr, loaded, allocator, nullptr);

    // Materials without textures, pairs or values take only their fixed words.
    list.material_data = write_material_list_data({{1, SingleMaterialDesc{}}, {2, SingleMaterialDesc{}}});
    loaded = load(allocator, write_material_resource(list));
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(static_cast<MaterialResource *>(loaded)->set()->records.size(), 2u);
    material_resource_unload(nullptr, loaded, allocator, nullptr);

    loaded = load(allocator, single_resource(tinted(1.0f)));
    ASSERT_NE(loaded, nullptr);
    auto &single = *static_cast<MaterialResource *>(loaded);
    ASSERT_NE(single.single(), nullptr);
    EXPECT_EQ(single.single()->name, ROCK.id);
    EXPECT_EQ(single.single()->shader, id("lit"));
    EXPECT_EQ(single.shader_resource(), nullptr);
    // The created material shares the data pointer of the resource's own material, so it is
    // destroyed before the resource is unloaded. It starts with deferred binding on, which means
    // its render side stays unbound until message 10 arrives.
    Material *copy = single.create_material(allocator);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->deferred_binding, 1u);
    EXPECT_EQ(copy->data, single.single()->data);
    Material::destroy(allocator, copy);
    material_resource_unload(nullptr, loaded, allocator, nullptr);

    const std::vector<u8> blob = write_shader_blob(small_blob(IdString64("any").id));
    loaded = load(allocator, single_resource(tinted(1.0f), &blob));
    ASSERT_NE(loaded, nullptr);
    auto &with_blob = *static_cast<MaterialResource *>(loaded);
    ASSERT_NE(with_blob.shader_resource(), nullptr);
    EXPECT_FALSE(with_blob.shader_resource()->added) << "no render interface: never added";
    EXPECT_EQ(with_blob.shader_resource()->templates.size(), 1u);
    EXPECT_EQ(with_blob.single()->shader, u32(ROCK.id >> 32)) << "a blob material binds the shader of its resource";
    material_resource_unload(nullptr, loaded, allocator, nullptr);
    EXPECT_TRUE(errors.lines.empty());
}

// Each case breaks one thing in an otherwise valid resource. The load has to return null, log
// exactly one error that names the resource, and free whatever it had allocated up to the point of
// failure.
TEST(MaterialResource, EveryCorruptionIsRefusedNamingTheResource)
{
    // An empty blob vector means a resource without a blob, so the case of a blob that is too
    // short passes 40 zero bytes and not an empty vector.
    auto resource_of = [](std::vector<u8> data, std::vector<u8> blob, bool single = true) {
        MaterialResourceDesc r;
        r.single = single;
        r.material_data = std::move(data);
        r.has_shader_blob = !blob.empty();
        r.shader_blob = std::move(blob);
        return write_material_resource(r);
    };
    // Takes the bytes by value, so the good originals stay intact for the other cases. There is no
    // range check: at + 4 must not exceed the size of the bytes. The offset counts from the start
    // of whatever is passed in, a whole resource, a blob or a list.
    auto patched = [](std::vector<u8> bytes, size_t at, u32 value) {
        std::memcpy(bytes.data() + at, &value, 4);
        return bytes;
    };
    const std::vector<u8> good = write_single_material_data(tinted(1.0f));
    const std::vector<u8> blob = write_shader_blob(small_blob(1));
    SingleMaterialDesc outside = tinted(1.0f);
    // Vectors in material data are packed at 12 bytes each, so two of them from offset 0 end at
    // 24, past the 20 bytes of values. In the constant buffer of the Shaders fixture the same type
    // has a stride of 16.
    outside.variables.push_back({SHADER_VARIABLE_VECTOR3_ARRAY, 2, id("far"), 0, 0}); // 24 bytes of 20
    ShaderBlobDesc conditioned = small_blob(1);
    std::string error;
    // The plain blob has no condition, so a candidate gets a trivial one here to give the
    // condition offset something to refer to before it is corrupted.
    ASSERT_TRUE(compile_shader_condition("1", conditioned.layers[0].candidates[0].condition, error));
    const std::vector<u8> conditioned_blob = write_shader_blob(conditioned);
    ShaderBlobDesc unmatched = small_blob(1);
    unmatched.program_lists.clear();
    // A resource that is complete and then has one byte more. Refusing it shows that the regions
    // must account for the whole input and not merely fit inside it.
    std::vector<u8> longer = resource_of(good, {});
    longer.push_back(0);

    struct Case {
        const char *what;
        std::vector<u8> bytes;
    };
    // Some patches miss the limit by a single byte, such as a region of good.size() + 1. Others
    // use huge numbers: 0xfffffff0 plus 16 is 0 in 32-bit arithmetic, so a check that adds before
    // it compares could let such an offset pass. A new case should damage one field only, or the
    // single expected error no longer tells which check caught it.
    const Case cases[] = {
        {"a byte past the last region", longer},
        {"a region past the end", patched(resource_of(good, {}), 12, u32(good.size() + 1))},
        {"a texture count past the data", patched(resource_of(good, {}), 24 + 12, 0x10000000u)},
        {"a variable outside the values", resource_of(write_single_material_data(outside), {})},
        {"list names that do not ascend",
         resource_of(write_material_list_data({{9, tinted(1.0f)}, {5, tinted(1.0f)}}), {}, false)},
        {"a list count past the data", resource_of(patched(write_material_list_data({}), 0, 7), {}, false)},
        {"a blob shorter than its header", resource_of(good, std::vector<u8>(40, 0))},
        {"a layer table past the blob", resource_of(good, patched(blob, 12, u32(blob.size())))},
        {"a layer count past the blob", resource_of(good, patched(blob, 16, 0x7fffffffu))},
        {"a condition offset past the blob", resource_of(good, patched(conditioned_blob, 20, 0xfffffff0u))},
        {"a render-configuration list past the blob", resource_of(good, patched(blob, 32, 0x1000u))},
        {"a templates region past the blob", resource_of(good, patched(blob, 40, 0x1000u))},
        {"program lists that do not match the templates", resource_of(good, write_shader_blob(unmatched))},
        {"a defaults block after its list", resource_of(good, patched(blob, 24, 0xffffu))},
    };
    // Declared outside the loop so that blocks left by any case add up and show in the final
    // count. Errors, in contrast, is made anew for each case and starts empty.
    ProxyAllocator allocator("material_resource_test", *default_allocator());
    for (const Case &c : cases) {
        Errors errors;
        EXPECT_EQ(load(allocator, c.bytes), nullptr) << c.what;
        ASSERT_EQ(errors.lines.size(), 1u) << c.what;
        // rfind with position 0 tests for a prefix, so only the category, the resource name and
        // "is damaged" are pinned; the reason after them may be reworded freely. The assertion on
        // the line count guards the index.
        EXPECT_EQ(errors.lines[0].rfind("Material: material `" + std::string(format_id64(ROCK)) + "` is damaged: ", 0),
                  0u)
            << c.what << ": " << errors.lines[0];
    }
    EXPECT_EQ(allocator.live_blocks(), 0u) << "nothing is left behind";
}

// --- Materials and their render side ---------------------------------------------------------------------------

constexpr u32 DATA_SIZE = 112, VALUES = 32;

// A manager without device work holding "mat_shader": in layer "default", "t_cond" when the material sets "gloss",
// else "t_plain"; and "other_shader" with "t_plain" only. Both templates have tint (vector4 at 0), gloss (scalar at
// 16) and points (vector3 array of 3, stride 16, at 32) in their own buffer at 32.
struct Shaders {
    // Builds both templates with the same layout, so a test can read a value at the same offset
    // whichever template was chosen, and tells the two apart by their template pointer alone.
    Shaders() : templates(allocator), selectors(allocator)
    {
        for (const char *name : {"t_cond", "t_plain"}) {
            // The array grows first and the reference is taken afterwards, because growing may
            // move the elements and leave an older reference dangling.
            templates.resize(templates.size() + 1);
            ShaderTemplateDesc &t = templates.back();
            t.name = id(name);
            t.layout.data_size = DATA_SIZE;
            t.layout.bindings.push_back({id("material"), BINDING_CONSTANT_BUFFER, 0});
            t.constant_buffer_layouts.resize(1);
            ConstantBufferLayout &own = t.constant_buffer_layouts.back();
            own.variables.push_back({SHADER_VARIABLE_VECTOR4, 1, id("tint"), 0, 16});
            own.variables.push_back({SHADER_VARIABLE_SCALAR, 1, id("gloss"), 16, 4});
            // points[k] starts at 32 + 16 * k and uses 12 of its 16 bytes. Three elements end at
            // 32 + 48 = 80, the size of the buffer, and with its base offset of 32 that gives the
            // 112 bytes of DATA_SIZE.
            own.variables.push_back({SHADER_VARIABLE_VECTOR3_ARRAY, 3, id("points"), 32, 16});
            own.size = 80;
            own.base_offset = VALUES;
        }
        // The condition calls a stand-in name whose id is then replaced by the material function's.
        Array<u8> condition(allocator);
        EXPECT_EQ(compile(condition, "stand_in(gloss)").status, 0u);
        const u32 stand_in = id("stand_in");
        // The position of the id in the compiled bytes is not assumed, so every byte offset is
        // tried, and memcmp and memcpy avoid unaligned access. Writing the bound as i + 4 <= size
        // also copes with fewer than four bytes, where an unsigned size - 4 would wrap round.
        for (u32 i = 0; i + 4 <= condition.size(); ++i)
            if (std::memcmp(condition.data() + i, &stand_in, 4) == 0)
                std::memcpy(condition.data() + i, &MATERIAL_CONDITION_FUNCTION_A, 4);
        selectors.resize(2);
        selectors[0].name = id("mat_shader");
        selectors[0].layers.resize(1);
        selectors[0].layers[0].layer_name = id("default");
        selectors[0].layers[0].candidates.resize(2);
        selectors[0].layers[0].candidates[0].template_name = id("t_cond");
        selectors[0].layers[0].candidates[0].condition.assign(condition);
        // The candidate without a condition comes second, as the fallback for materials on which
        // the condition of t_cond fails.
        selectors[0].layers[0].candidates[1].template_name = id("t_plain");
        selectors[1].name = id("other_shader");
        selectors[1].layers.resize(1);
        selectors[1].layers[0].layer_name = id("default");
        selectors[1].layers[0].candidates.resize(1);
        selectors[1].layers[0].candidates[0].template_name = id("t_plain");
        manager.add_shaders(selectors.data(), selectors.size(), templates.data(), templates.size(), nullptr);
    }
    // The body runs before the members are destroyed, so the arrays that were registered are still
    // there to name what has to be removed. Instances bound through this manager should be gone by
    // then, which is why tests declare Shaders first.
    ~Shaders()
    {
        manager.remove_templates(templates.data(), templates.size());
        manager.remove_shaders(selectors.data(), selectors.size());
    }

    // Gives null when the manager does not know the "default" layer; otherwise the result is
    // whatever the instance holds for that layer index.
    const ShaderInstanceLayer *layer(const ShaderInstance &instance)
    {
        const i32 index = manager.layer_index(id("default"));
        return index < 0 ? nullptr : instance.layer(u32(index));
    }
    // Reads from the start of the whole block, so a variable of the material buffer needs VALUES
    // added: gloss is at 32 + 16 = 48. The layer is used without a null check, so the instance
    // must be bound before this is called.
    template <class T> T at(const ShaderInstance &instance, u32 offset)
    {
        T v{};
        std::memcpy(&v, static_cast<const char *>(layer(instance)->block->data) + offset, sizeof v);
        return v;
    }

    // The order of these members matters: the manager and both arrays allocate from the allocator,
    // so it is declared first and destroyed last.
    ProxyAllocator allocator{"material_shaders", *default_allocator()};
    ShaderManager manager{allocator, 0};
    Array<ShaderTemplateDesc> templates;
    Array<ShaderSelector> selectors;
};

// A registered material writing into a record of its own.
struct Registered {
    // The material gets the address of the slot, not of the stream itself, so this object must
    // stay where it was made; a copy would still point into the original. Handle 7 is the number
    // the message checks look for.
    explicit Registered(u32 deferred = 0) : material(allocator, deferred)
    {
        stream.attach(&allocator);
        material.handle = 7;
        material.stream_link = &slot;
    }
    std::vector<DecodedMessage> messages() { return decode_stream(stream); }

    ProxyAllocator allocator{"material_messages", *default_allocator()};
    StateReflectionStream stream{allocator};
    StateReflectionStream *slot = &stream;
    Material material;
};

// Holds one gloss value at offset 0 of the data, while the template has gloss at 16 of its buffer;
// the two are matched by name. A gloss of 0 makes the material condition fail although the
// variable is present.
MaterialData material_data(Allocator &allocator, f32 gloss, u32 shader)
{
    MaterialData data(allocator);
    data.shader_name = shader;
    data.variables.push_back({SHADER_VARIABLE_SCALAR, 1, id("gloss"), 0, 0});
    const std::vector<u8> bytes = f32_bytes({gloss});
    data.values.resize(4);
    std::memcpy(data.values.data(), bytes.data(), 4);
    return data;
}

// Makes one call for each of the messages 0 to 10, checks how they are laid out in the stream,
// then applies them in turn to a render side and reads the effect back from its constant block.
TEST(Material, EveryMessageHasItsSizeAndListAndTakesEffectOnTheRenderSide)
{
    Shaders shaders;
    Registered r;
    MaterialData data = material_data(r.allocator, 0.0f, id("mat_shader"));
    r.material.data = &data;
    // Differs on purpose from the shader name in the data. The render side first binds
    // other_shader, so message 1 has a real change to make when it switches to mat_shader.
    r.material.shader = id("other_shader");
    RenderMaterial render_side(r.allocator, r.material, &shaders.manager);
    ASSERT_EQ(render_side.instance.state, SHADER_INSTANCE_BOUND);
    EXPECT_EQ(shaders.layer(render_side.instance)->shader_template, shaders.manager.find_template(id("t_plain")));

    // Stands for a resource whose first word is its handle; message 0 carries that word, 5, and
    // not the pointer.
    u32 texture[1] = {0x5};
    Matrix4x4 m;
    for (int k = 0; k < 16; ++k)
        m.m[k] = f32(k);
    const f32 points[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    const RenderIntrinsicNode no_conditions = {nullptr, 0, nullptr};
    r.material.set_resource(id("diffuse"), texture);
    r.material.set_shader(id("mat_shader"));
    // The mask has its highest and lowest bits set, so cutting it to 32 bits anywhere on the way
    // would show.
    r.material.set_shader_pass_flags(0x8000000000000001ull);
    r.material.set_scalar(id("gloss"), 0.5f);
    // The element index counts steps of four bytes in the padded layout: 4 * 4 = 16 is
    // points[1].x, while index 3 would be the padding after points[0].
    r.material.set_scalar_element(id("points"), 4, 9.0f);
    r.material.set_vector2(id("tint"), 3.0f, 4.0f);
    r.material.set_vector3(id("tint"), Vector3{5, 6, 7});
    r.material.set_vector4(id("tint"), Vector4{1, 2, 3, 4});
    r.material.set_matrix4x4(id("view"), m);
    // An element size of 12 and 36 bytes in total describe three tightly packed vectors; the
    // render side spreads them to the template's stride of 16.
    r.material.set_array(id("points"), 12, 36, points);
    r.material.update_shader_context(no_conditions);

    const std::vector<DecodedMessage> messages = r.messages();
    ASSERT_EQ(messages.size(), 11u);
    // Indexed by message number, not by position in the stream. Message 9 is the one with a
    // variable part: 48 fixed bytes plus the 36 bytes of the array make 84.
    const u32 sizes[11] = {40, 36, 40, 40, 44, 44, 48, 52, 100, 48 + 36, 72};
    // Message 9 goes to the create list, which comes first.
    const u32 order[11] = {9, 0, 1, 2, 3, 4, 5, 6, 7, 8, 10};
    for (u32 i = 0; i < 11; ++i) {
        const DecodedMessage &message = messages[i];
        const u32 op = order[i];
        EXPECT_EQ(message.sub_operation(), op) << i;
        EXPECT_EQ(message.size(), sizes[op]) << op;
        EXPECT_EQ(message.list, op == 9 ? "create" : "update 0") << op;
        // The message body starts at byte 24, with the object type first and the handle at 28.
        // This is why apply is given bytes + 24 further down.
        EXPECT_EQ(message.u32_at(16), 24u) << op;
        EXPECT_EQ(message.u32_at(24), u32(RENDER_OBJECT_TYPE_MATERIAL)) << op;
        EXPECT_EQ(message.u32_at(28), 7u) << op;
    }
    EXPECT_EQ(messages[1].u32_at(36), 5u) << "the texture's handle";
    // Counted from the body and not from the start of the message: 24 + 24 = 48, just behind the
    // fixed part.
    EXPECT_EQ(messages[0].u32_at(44), 24u) << "message 9's data offset";

    // Applied in list order, as the render world does.
    for (const DecodedMessage &message : messages) {
        render_side.apply(message.sub_operation(), message.bytes + 24);
        const ShaderInstance &instance = render_side.instance;
        switch (message.sub_operation()) {
        case 9:
            // With k = 1 and c = 2 this reads 32 + 32 + 16 + 8 = 88 and expects points[5], which
            // is 6. Message 9 arrives first, so the values go into the binding of other_shader.
            for (u32 k = 0; k < 3; ++k)
                for (u32 c = 0; c < 3; ++c)
                    EXPECT_EQ(shaders.at<f32>(instance, VALUES + 32 + 16 * k + 4 * c), points[3 * k + c]) << k;
            EXPECT_EQ(shaders.at<f32>(instance, VALUES + 32 + 12), 0.0f) << "the padding is skipped";
            break;
        case 0:
            ASSERT_EQ(render_side.override_names.size(), 1u);
            EXPECT_EQ(render_side.override_handles[0], 5u);
            break;
        case 1:
            EXPECT_EQ(render_side.shader, id("mat_shader"));
            EXPECT_EQ(shaders.layer(instance)->shader_template, shaders.manager.find_template(id("t_plain")))
                << "gloss is 0 in the data";
            EXPECT_EQ(shaders.at<f32>(instance, VALUES + 32 + 16), 4.0f) << "values carry over the bind";
            break;
        case 2: EXPECT_EQ(render_side.shader_pass_flags, 0x8000000000000001ull); break;
        case 3: EXPECT_EQ(shaders.at<f32>(instance, VALUES + 16), 0.5f); break;
        case 4: EXPECT_EQ(shaders.at<f32>(instance, VALUES + 32 + 16), 9.0f) << "element 4 is points[1].x"; break;
        case 7:
            EXPECT_EQ(shaders.at<f32>(instance, VALUES + 0), 1.0f);
            EXPECT_EQ(shaders.at<f32>(instance, VALUES + 12), 4.0f);
            break;
        case 10: EXPECT_EQ(render_side.data, &data); break;
        // Messages 5 and 6 write tint, which message 7 then overwrites, so only the last is read
        // back. Message 8 names "view", a variable neither template declares, and must simply do
        // no harm.
        default: break;
        }
    }
    render_side.instance.release();
}

// Covers binding that waits for message 10, the choice of template by the material's data, and
// what a material does with and without a stream to write to.
TEST(Material, DeferredBindingMaterialConditionsAndRegistration)
{
    Shaders shaders;
    {
        ProxyAllocator allocator("deferred", *default_allocator());
        MaterialData sets = material_data(allocator, 1.0f, id("mat_shader"));
        MaterialData unset = material_data(allocator, 0.0f, id("mat_shader"));
        // Both data sets contain gloss and differ in its value, 1 and 0, so the template chosen
        // shows that the condition looks at the value and not at the presence of the variable.
        for (const MaterialData *data : {&sets, &unset}) {
            Material deferred(allocator, 1);
            deferred.data = data;
            deferred.shader = data->shader();
            RenderMaterial render_side(allocator, deferred, &shaders.manager);
            EXPECT_EQ(render_side.instance.state, SHADER_INSTANCE_UNBOUND) << "bound only by message 10";
            // This second material exists to produce message 10 with the same data. The message is
            // applied directly to the render side made above, so its handle plays no part in
            // finding the target.
            Registered r(1);
            r.material.data = data;
            const RenderIntrinsicNode none = {nullptr, 0, nullptr};
            r.material.update_shader_context(none);
            const std::vector<DecodedMessage> messages = r.messages();
            ASSERT_EQ(messages.size(), 1u);
            render_side.apply(messages[0].sub_operation(), messages[0].bytes + 24);
            ASSERT_EQ(render_side.instance.state, SHADER_INSTANCE_BOUND);
            EXPECT_EQ(shaders.layer(render_side.instance)->shader_template,
                      shaders.manager.find_template(id(data == &sets ? "t_cond" : "t_plain")));
            EXPECT_EQ(shaders.at<f32>(render_side.instance, VALUES + 16), data == &sets ? 1.0f : 0.0f)
                << "the data's values are applied";
        }
    }

    Registered r;
    // The field is written directly, which sends nothing, so the setter then meets an equal mask
    // and returns without a message.
    r.material.shader_pass_flags = 3;
    r.material.set_shader_pass_flags(3);
    EXPECT_TRUE(r.messages().empty()) << "the stored mask sends nothing";
    u32 texture[1] = {9};
    r.material.set_resource(id("diffuse"), texture);
    // Setting the same name again replaces the one override instead of adding another, yet each
    // call still sends its message.
    r.material.set_resource(id("diffuse"), nullptr);
    EXPECT_EQ(r.material.overrides.size(), 1u);
    const std::vector<DecodedMessage> messages = r.messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[1].u32_at(36), 0xffffffu) << "null sends no resource";

    ProxyAllocator allocator("unregistered", *default_allocator());
    // Without a stream link the setters have nowhere to send to, but shader and overrides are
    // still stored on the material, so clone can carry them over.
    Material unregistered(allocator);
    unregistered.set_scalar(id("gloss"), 1.0f);
    unregistered.set_shader(id("mat_shader"));
    unregistered.set_resource(id("diffuse"), texture);
    EXPECT_EQ(unregistered.shader, id("mat_shader"));
    EXPECT_EQ(unregistered.overrides.size(), 1u);
    Material copy(allocator);
    Material::clone(copy, allocator, unregistered, 1);
    EXPECT_EQ(copy.overrides.size(), 1u);
    // The clone has room for at least ten overrides although just one was copied.
    EXPECT_GE(copy.overrides.capacity(), 10u);
}

TEST(Material, TheRenderWorldFindsItsRegisteredMaterialsByName)
{
    Shaders shaders;
    ProxyAllocator allocator("lookup", *default_allocator());
    RenderWorld world(nullptr, &shaders.manager, nullptr);
    StateReflectionStream *stream = world.acquire_state_stream(1, &allocator);
    Material material(allocator);
    material.name = u64(id("glass")) << 32;
    material.shader = id("other_shader");
    // The render side is allocated from the stream's render allocator and passed on by
    // post_create; the test never deletes it, as the world takes it over.
    RenderMaterial *render_side = stream->render_allocator->make_new<RenderMaterial>(*stream->render_allocator,
                                                                                     material, &shaders.manager);
    stream->post_create(3, RENDER_OBJECT_TYPE_MATERIAL, render_side);
    RecordingRenderDevice device;
    RenderDataCommands commands;
    // The posted creation takes effect in update, so the lookup below has to come after it, and
    // the stream is released once update has read it.
    world.update(0, 0, stream, nullptr, nullptr, device, nullptr, 0, commands, false);
    EXPECT_EQ(find_render_material(&world.materials(), id("glass")), &render_side->instance);
    EXPECT_EQ(find_render_material(&world.materials(), id("sand")), nullptr);
    // A generator run that names the material draws with its binding instead of its own shader's.
    {
        RenderContext render_context(allocator);
        render_context.set_render_layer_index(shaders.manager.layer_index(id("default")));
        ResourceGeneratorContext run;
        run.materials = &world.materials();
        // Never bound, so it yields no layer. A result for "glass" can therefore come only from
        // the world's material, and "sand", which has none, falls back to this instance and gives
        // null.
        ShaderInstance own(allocator);
        const ShaderInstanceLayer *binding = run_layer_binding(run, render_context, id("glass"), own);
        ASSERT_NE(binding, nullptr);
        EXPECT_EQ(binding->shader_template, shaders.manager.find_template(id("t_plain")));
        EXPECT_EQ(run_layer_binding(run, render_context, id("sand"), own), nullptr) << "unbound: nothing to draw";
    }
    world.release_state_stream(stream);

    stream = world.acquire_state_stream(2, &allocator);
    // The same handle, 3, that post_create used; destruction goes by handle, and the name
    // disappears from the lookup with the object.
    stream->post_destroy(3);
    world.update(0, 0, stream, nullptr, nullptr, device, nullptr, 0, commands, false);
    EXPECT_EQ(find_render_material(&world.materials(), id("glass")), nullptr);
    world.release_state_stream(stream);
}

// Checks that a binding keeps its old template after shaders are added again, and that
// refresh_materials moves all three materials over, not just the first.
TEST(Material, RefreshingTheRenderWorldsMaterialsAfterAShaderReloadBindsEveryOneAgain)
{
    Shaders shaders;
    ProxyAllocator allocator("refresh", *default_allocator());
    RenderWorld world(nullptr, &shaders.manager, nullptr);
    StateReflectionStream *stream = world.acquire_state_stream(1, &allocator);
    std::vector<RenderMaterial *> render_sides;
    for (u32 handle = 0; handle < 3; ++handle) {
        // This material is gone at the end of each pass, before update runs, so the render side
        // must already have taken from it what a later bind needs.
        Material material(allocator);
        material.shader = id("other_shader");
        render_sides.push_back(stream->render_allocator->make_new<RenderMaterial>(*stream->render_allocator, material,
                                                                                  &shaders.manager));
        stream->post_create(handle, RENDER_OBJECT_TYPE_MATERIAL, render_sides.back());
    }
    RecordingRenderDevice device;
    RenderDataCommands commands;
    world.update(0, 0, stream, nullptr, nullptr, device, nullptr, 0, commands, false);
    world.release_state_stream(stream);
    // Both pointers are taken before the reload and compared after it, so adding the same
    // templates again must leave these objects at their addresses.
    const ShaderTemplate *plain = shaders.manager.find_template(id("t_plain"));
    const ShaderTemplate *conditioned = shaders.manager.find_template(id("t_cond"));
    ASSERT_TRUE(plain && conditioned);
    for (RenderMaterial *m : render_sides)
        ASSERT_EQ(shaders.layer(m->instance)->shader_template, plain);

    // The library comes again with the shader drawing through the other template.
    shaders.selectors[1].layers[0].candidates[0].template_name = id("t_cond");
    shaders.manager.add_shaders(shaders.selectors.data(), shaders.selectors.size(), shaders.templates.data(),
                                shaders.templates.size(), nullptr);
    EXPECT_EQ(shaders.layer(render_sides[0]->instance)->shader_template, plain) << "until refreshed";
    world.refresh_materials();
    for (RenderMaterial *m : render_sides)
        EXPECT_EQ(shaders.layer(m->instance)->shader_template, conditioned);
    // Ends the world while the shader manager and the allocator are still alive; the raw pointers
    // in render_sides must not be used after this.
    world.shutdown(nullptr);
}

} // namespace material_resource_test
} // namespace ironfern
