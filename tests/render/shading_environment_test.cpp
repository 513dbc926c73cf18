// Shading environments without a running renderer: the resource read back from the writer and every corruption a
// bundle or mod could carry refused by name; blending and the accessors on the game side; an environment whose world
// does not render; the render side's declarations and its three messages, an oversized value clamped.
#include "render/shading_environment.h"

#include "foundation/id_string.h"
#include "foundation/memory.h"
#include "foundation/proxy_allocator.h"
#include "render/message_list.h"
#include "render/render_object_lookup.h"
#include "render/render_shading_environment.h"
#include "render/render_world_proxy.h"
#include "render/shading_environment_resource.h"
#include "resource/memory_input_stream.h"
#include "resource/stream_reader.h"
#include "support/log_lines.h"
#include "writers/shading_environment_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace ironfern {
namespace shading_environment_test {

u32 id32(const char *name)
{
    return IdString32(name).id;
}

// Writes the object bytes of value at byte offset at, growing the vector with zeros when the value
// would end past its size. The width written is that of T, which is why callers cast integers, as
// in u32(0x40000000). It both builds blocks and overwrites fields of finished ones. The copy goes
// through memcpy, so at need not be aligned for T.
template <class T> void put(std::vector<u8> &out, u32 at, T value)
{
    if (out.size() < at + sizeof value)
        out.resize(at + sizeof value);
    std::memcpy(out.data() + at, &value, sizeof value);
}

// fog scalar at 0, tint vector3 at 4, sky texture at 16, weights scalar[2] at 32, hidden scalar without a value.
std::vector<u8> values(f32 fog, f32 tint, u64 sky, f32 w0)
{
    // The scalars end at 16, the 8-byte texture name fills 16 to 24, and bytes 24 to 32 belong to
    // no variable and stay zero. Two floats from 32 end the block at 40, the size that the bounds
    // cases below are measured against.
    std::vector<u8> out(40, 0);
    put(out, 0, fog);
    // Each component is one higher than the last, so a tint of 10 is stored as 10, 11, 12 and a
    // read from the wrong component shows.
    for (u32 c = 0; c < 3; ++c)
        put(out, 4 + 4 * c, tint + f32(c));
    put(out, 16, sky);
    put(out, 32, w0);
    put(out, 36, w0 + 1.0f);
    return out;
}

// Builds the valid description that the tests start from. Callers get their own copy and damage or
// trim it, so one case cannot leak into the next.
test::ShadingEnvironmentDesc environment_desc()
{
    test::ShadingEnvironmentDesc d;
    d.material = IdString64("env/materials").id;
    // The order matters: bindings refer to a variable by its index here, and a set's weights
    // follow the same order. A variable is given as type, element count, name and byte offset into
    // the value block.
    d.variables = {{SHADING_SCALAR, 1, id32("fog"), 0},
                   {SHADING_VECTOR3, 1, id32("tint"), 4},
                   {SHADING_TEXTURE, 1, id32("sky"), 16},
                   {SHADING_SCALAR_ARRAY, 2, id32("weights"), 32},
                   {SHADING_SCALAR, 1, id32("hidden"), SHADING_VARIABLE_NO_OFFSET}};
    // A set holds its name, its value block and one weight per variable. Night's second weight is
    // 0, so blending night leaves tint alone. Storm's first weight is 0.5, so fog moves half as
    // far as the blend pair asks.
    d.sets = {{SHADING_DEFAULT_SET, values(1.0f, 10.0f, 0x11, 100.0f), {1, 1, 1, 1, 1}},
              {id32("night"), values(3.0f, 20.0f, 0x22, 200.0f), {1, 0, 1, 1, 1}},
              {id32("storm"), values(5.0f, 30.0f, 0x33, 300.0f), {0.5f, 1, 1, 1, 1}}};
    // The loader refuses sets that are not sorted by name, and the names are hashes, so their
    // order cannot be read off the list above. After this, an index such as sets[0] does not tell
    // which set it is.
    std::sort(d.sets.begin(), d.sets.end(), [](const auto &a, const auto &b) { return a.name < b.name; });
    d.material_bindings = {{5, id32("gloss"), 0}};
    // A shader binding gives the variable index, the texture slot and the name the shader uses.
    // That name may differ from the variable's: variable 2 is sky, but the shader knows it as
    // sky_map. It is the sole texture binding, so slot 0 is the one valid slot.
    d.shader_bindings = {{0, 0, id32("fog")}, {2, 0, id32("sky_map")}, {3, 0, id32("weights")}};
    return d;
}

// Loads a resource from bytes and unloads it on destruction. The allocator is declared first
// because members are destroyed after the destructor body, so it is still there when the resource
// is unloaded. A refused load leaves resource null, and the destructor then has nothing to unload.
struct Loaded {
    ProxyAllocator allocator{"shading_environment_test", *default_allocator()};
    ShadingEnvironmentResource *resource = nullptr;
    explicit Loaded(const std::vector<u8> &bytes)
    {
        // The stream and the reader are locals of the constructor, so they are gone before a test
        // counts the allocator's live blocks.
        SharedRef<InputStream> stream =
            SharedRef<InputStream>::adopt(allocator.make_new<MemoryInputStream>(bytes.data(), bytes.size()), allocator);
        StreamReader reader(allocator, stream);
        resource = static_cast<ShadingEnvironmentResource *>(
            shading_environment_resource_load(nullptr, IdString64("env/day").id, reader, allocator, nullptr));
    }
    ~Loaded()
    {
        if (resource)
            shading_environment_resource_unload(nullptr, resource, allocator, nullptr);
    }
};

TEST(ShadingEnvironmentResource, TheWritersResourceReadsBackWhole)
{
    Loaded loaded(test::write_shading_environment(environment_desc()));
    ASSERT_NE(loaded.resource, nullptr);
    const ShadingEnvironmentResource &r = *loaded.resource;
    EXPECT_EQ(r.material, IdString64("env/materials").id);
    ASSERT_EQ(r.variables.size(), 5u);
    EXPECT_EQ(r.variables[3].element_count, 2u);
    ASSERT_EQ(r.sets.size(), 3u);
    const ShadingSettingsSet *night = r.find_set(id32("night"));
    ASSERT_NE(night, nullptr);
    EXPECT_EQ(night->values_size, 40u);
    // Set values are raw bytes, so the float is copied out rather than read through a cast
    // pointer. Fog sits at offset 0 of the block.
    f32 fog;
    std::memcpy(&fog, r.set_values(*night), 4);
    EXPECT_EQ(fog, 3.0f);
    // Weight index 1 is tint, the second variable, for which night has weight 0.
    EXPECT_EQ(r.set_weight(*night, 1), 0.0f);
    EXPECT_EQ(r.find_set(id32("noon")), nullptr);
    ASSERT_EQ(r.material_bindings.size(), 1u);
    EXPECT_EQ(r.material_bindings[0].material_variable, id32("gloss"));
    ASSERT_EQ(r.shader_bindings.size(), 3u);
    EXPECT_EQ(r.shader_bindings[1].name, id32("sky_map"));
}

TEST(ShadingEnvironmentResource, EveryCorruptionIsRefusedNamingTheResource)
{
    using Desc = test::ShadingEnvironmentDesc;
    using Bytes = std::vector<u8>;
    // A case damages either the description before it is written or the bytes afterwards. The
    // function pointer it does not use is null and is skipped by the loop.
    struct Case {
        const char *what;
        void (*desc)(Desc &d);
        void (*bytes)(Bytes &b);
        const char *why;
    };
    // Patched offsets follow from the layout: five 16-byte variables from 16 end at 96, then come
    // the set count and, at 100, the first set's name. Its value size is at 104 and its weight
    // count at 104 + 4 + 40 = 148. The shader binding count is 4 + 3 * 16 = 52 bytes before the
    // end. Changing the description moves these. Counts such as 0x10000000 times 16 would wrap to
    // 0 in 32 bits. Offset 30 is both misaligned and too far (30 + 12 = 42, past 40), so alignment
    // must be reported first.
    const Case cases[] = {
        {"no header", nullptr, [](Bytes &b) { b.resize(6); }, "is shorter than its header"},
        {"variable count past the end", nullptr, [](Bytes &b) { put(b, 12, u32(0x40000000)); },
         "has more variables than bytes"},
        {"misaligned value", [](Desc &d) { d.variables[1].offset = 30; }, nullptr,
         "has a variable whose value is not 4-byte aligned"},
        {"value outside a set's block", [](Desc &d) { d.variables[1].offset = 32; }, nullptr,
         "has a variable whose value lies outside a settings set's block"},
        {"array count past the block", [](Desc &d) { d.variables[3].element_count = 3; }, nullptr,
         "has a variable whose value lies outside a settings set's block"},
        {"a valueless variable larger than the resource", [](Desc &d) { d.variables[4].element_count = 0x40000001; },
         nullptr, "has a variable larger than the resource"},
        {"unknown offset far away", [](Desc &d) { d.variables[0].offset = 0xfffffff0u; }, nullptr,
         "has a variable whose value lies outside a settings set's block"},
        {"an empty value block", [](Desc &d) { d.sets[0].values.resize(0); }, nullptr,
         "has a variable whose value lies outside a settings set's block"},
        {"value block past the end", nullptr, [](Bytes &b) { put(b, 104, u32(0x7fffffff)); },
         "has a settings set whose value block runs past its end"},
        {"weights past the end", nullptr, [](Bytes &b) { put(b, 148, u32(0x7fffffff)); },
         "has a settings set whose weights run past its end"},
        {"missing weights", [](Desc &d) { d.sets[1].weights.pop_back(); }, nullptr,
         "has a settings set without one weight per variable"},
        {"unsorted sets", [](Desc &d) { std::swap(d.sets[0], d.sets[1]); }, nullptr,
         "has settings sets not sorted by name"},
        {"material binding index", [](Desc &d) { d.material_bindings[0].variable = 5; }, nullptr,
         "has a material binding to a variable it does not have"},
        {"shader binding index", [](Desc &d) { d.shader_bindings[0].variable = 0xffffffffu; }, nullptr,
         "has a shader binding to a variable it does not have"},
        {"texture slot", [](Desc &d) { d.shader_bindings[1].resource_slot = 1; }, nullptr,
         "has a texture binding whose resource slot is not one of its texture bindings"},
        {"truncated bindings", nullptr, [](Bytes &b) { b.resize(b.size() - 3); },
         "has more shader bindings than bytes"},
        {"binding count past the end", nullptr, [](Bytes &b) { put(b, u32(b.size() - 52), u32(0x10000000)); },
         "has more shader bindings than bytes"},
    };
    for (const Case &c : cases) {
        test::ShadingEnvironmentDesc d = environment_desc();
        if (c.desc)
            c.desc(d);
        // The writer must put a broken description into bytes as it stands, so that the refusal
        // comes from the loader.
        std::vector<u8> bytes = test::write_shading_environment(d);
        if (c.bytes)
            c.bytes(bytes);
        // The log has to be capturing before the load starts, since the errors are reported inside
        // the constructor of Loaded.
        test::LogLines log;
        Loaded loaded(bytes);
        EXPECT_EQ(loaded.resource, nullptr) << c.what;
        // A short read is also reported by the reader itself; the refusal comes last.
        ASSERT_FALSE(log.errors.empty()) << c.what;
        EXPECT_EQ(log.errors.back(), std::string("ShadingEnvironment: shading environment `") +
                                         format_id64(IdString64("env/day")) + "` " + c.why + "; it is not loaded")
            << c.what;
        // Loaded is still alive here, so a zero count means the refused load itself released what
        // it had allocated, not the destructor.
        EXPECT_EQ(loaded.allocator.live_blocks(), 0u) << c.what << ": nothing left behind";
    }
}

// An environment over a proxy that does not render: it keeps its resource and nothing else, until a blend fills
// its settings from the sets.
struct Unrendered {
    // Member order carries the lifetimes: the environment uses the allocator and resource of
    // loaded and is given the proxy, so it is declared last and destroyed first.
    Loaded loaded{test::write_shading_environment(environment_desc())};
    RenderWorldProxy proxy;
    ShadingEnvironment environment{loaded.allocator};
    Unrendered() { environment.set_resource(loaded.resource, proxy, nullptr); }
    // Reads the texture name at offset 16 straight from the settings. Call it only after a blend:
    // before that the settings are empty and there are no bytes to copy.
    u64 sky() const
    {
        u64 name;
        std::memcpy(&name, environment.settings().data() + 16, 8);
        return name;
    }
};

TEST(ShadingEnvironment, AWorldThatDoesNotRenderKeepsOnlyTheResource)
{
    Unrendered u;
    EXPECT_EQ(u.environment.resource(), u.loaded.resource);
    EXPECT_EQ(u.environment.handle, -1);
    EXPECT_TRUE(u.environment.materials().empty());
    EXPECT_TRUE(u.environment.settings().empty());
    EXPECT_EQ(u.environment.scalar(id32("fog")), 0.0f) << "no settings, no value";
    // With no settings and no render object, both calls must do nothing. The handle count below
    // shows that neither of them registers the environment late.
    u.environment.apply();
    u.environment.update();
    EXPECT_EQ(u.proxy.handle_count(), 0u) << "nothing registered";
}

TEST(ShadingEnvironment, BlendingTakesTheDefaultSetAndMixesEachNamedSetByItsWeights)
{
    // The expected values after a blend: tint0 is the x of tint and weight0 the first element of
    // the weights array.
    struct Case {
        const char *what;
        std::vector<ShadingBlendPair> pairs;
        f32 fog, tint0;
        u64 sky;
        f32 weight0;
    };
    const u32 night = id32("night"), storm = id32("storm");
    // A value moves from its current one towards the set's by pair weight times variable weight.
    // Storm at 1 gives fog 1 + (5 - 1) * 1 * 0.5 = 3, and night at 0.5 gives weights 100 + (200 -
    // 100) * 0.5 = 150. A texture name cannot be mixed, so it switches once the weight is above
    // one half: 0.5 keeps 0x11 and 0.51 takes 0x22.
    const Case cases[] = {
        {"no pairs: the default set", {}, 1.0f, 10.0f, 0x11, 100.0f},
        {"night whole; its tint weight is 0", {{night, 1.0f}}, 3.0f, 10.0f, 0x22, 200.0f},
        {"night halfway: the texture stays", {{night, 0.5f}}, 2.0f, 10.0f, 0x11, 150.0f},
        {"night past halfway: the texture goes over",
         {{night, 0.51f}},
         1.0f + 2.0f * 0.51f,
         10.0f,
         0x22,
         100.0f + 100.0f * 0.51f},
        {"storm's fog weight halves the pair's", {{storm, 1.0f}}, 3.0f, 30.0f, 0x33, 300.0f},
        {"a missing set is skipped", {{id32("noon"), 1.0f}, {night, 1.0f}}, 3.0f, 10.0f, 0x22, 200.0f},
        {"weight 0 keeps everything", {{storm, 0.0f}}, 1.0f, 10.0f, 0x11, 100.0f},
    };
    for (const Case &c : cases) {
        // A fresh environment for each case keeps the settings of the previous blend out of the
        // result.
        Unrendered u;
        u.environment.blend(c.pairs.data(), u32(c.pairs.size()));
        EXPECT_FLOAT_EQ(u.environment.scalar(id32("fog")), c.fog) << c.what;
        EXPECT_FLOAT_EQ(u.environment.vector3(id32("tint")).x, c.tint0) << c.what;
        EXPECT_EQ(u.sky(), c.sky) << c.what;
        // This stops the test on null, because the next line indexes the pointer.
        ASSERT_NE(u.environment.variable_pointer(id32("weights")), nullptr);
        EXPECT_FLOAT_EQ(u.environment.variable_pointer(id32("weights"))[0], c.weight0) << c.what;
    }
}

TEST(ShadingEnvironment, AccessorsReadAndWriteByNameAndAbsentNamesGiveNothing)
{
    Unrendered u;
    // Blending no pairs fills the settings from the default set. Without it the settings would be
    // empty and the setters below would have nowhere to write.
    u.environment.blend(nullptr, 0);
    ShadingEnvironment &e = u.environment;
    e.set_scalar(id32("fog"), 7.0f);
    e.set_vector3(id32("tint"), Vector3{1, 2, 3});
    // Writing a vector2 over the vector3 replaces x and y and leaves z at 3, so tint becomes 4, 5,
    // 3.
    e.set_vector2(id32("tint"), 4, 5);
    EXPECT_EQ(e.scalar(id32("fog")), 7.0f);
    EXPECT_EQ(e.vector3(id32("tint")).x, 4.0f);
    EXPECT_EQ(e.vector3(id32("tint")).z, 3.0f);
    EXPECT_EQ(e.vector2(id32("tint")).y, 5.0f);
    EXPECT_EQ(e.array_elements(id32("weights")), 2u);
    // The two names are absent in different ways: the resource has no variable called nothing,
    // while hidden is a variable without a value offset. Both must read as zero, and hidden
    // reports 0 elements although it is declared with 1.
    for (const char *absent : {"nothing", "hidden"}) {
        EXPECT_EQ(e.scalar(id32(absent)), 0.0f) << absent;
        EXPECT_EQ(e.vector2(id32(absent)).x, 0.0f) << absent;
        EXPECT_EQ(e.vector4(id32(absent)).w, 0.0f) << absent;
        EXPECT_EQ(e.array_elements(id32(absent)), 0u) << absent;
        EXPECT_EQ(e.variable_pointer(id32(absent)), nullptr) << absent;
        e.set_vector4(id32(absent), Vector4{1, 1, 1, 1});
    }
    // The vector4 read of a vector3 at 4 reaches the texture's first word, inside the settings.
    EXPECT_EQ(e.vector4(id32("tint")).x, 4.0f);
    // The proxy does not render, so the environment has no materials to find by name.
    EXPECT_EQ(e.material(5), nullptr);
}

// A message as the render world hands it over: the payload from the type id.
struct Message {
    std::vector<u8> payload;
    // Words are laid down one after another and the tail follows directly, so four words put the
    // tail at byte 16 and eight at byte 32. The third word of a message with a tail holds that
    // offset and the fourth the size of the data, so adding a word means changing the offset too.
    explicit Message(std::vector<u32> words, const std::vector<u8> &tail = {})
    {
        for (u32 w : words)
            put(payload, u32(payload.size()), w);
        payload.insert(payload.end(), tail.begin(), tail.end());
    }
};

// A lookup in which every handle misses, so messages can be applied without a render world and
// handles resolve to nothing.
class NoObjects final : public RenderObjectLookup {
public:
    RenderObject *object_by_handle(u32) const override { return nullptr; }
    u32 index_by_handle(u32) const override { return NO_INDEX; }
};

TEST(RenderShadingEnvironment, DeclaresItsBindingsAndTheFrustumLightsAndAppliesEachMessage)
{
    EXPECT_EQ(IdString32("frustum_lights").id, SHADING_FRUSTUM_LIGHTS);
    EXPECT_EQ(IdString32("n_frustum_lights").id, SHADING_N_FRUSTUM_LIGHTS);
    {
        // Without shader bindings, what is left in the block is what the render side declares by
        // itself, so the count below isolates the frustum light pair.
        test::ShadingEnvironmentDesc bare = environment_desc();
        bare.shader_bindings.clear();
        Loaded loaded(test::write_shading_environment(bare));
        RenderWorldProxy proxy;
        ShadingEnvironment environment(loaded.allocator);
        environment.set_resource(loaded.resource, proxy, nullptr);
        RenderShadingEnvironment render_side(environment, loaded.allocator);
        EXPECT_EQ(render_side.block.declarations().size(), 2u) << "the fixed two, without bindings";
        EXPECT_EQ(render_side.block.declaration(SHADING_FRUSTUM_LIGHTS).array_count, 25u);
        EXPECT_GE(render_side.block.find(SHADER_VARIABLE_SCALAR, SHADING_N_FRUSTUM_LIGHTS), 0);
    }

    Unrendered u;
    const NoObjects lookup;
    RenderShadingEnvironment render_side(u.environment, u.loaded.allocator);
    ShaderVariableBlock &block = render_side.block;
    // The render side points at the resource's own variable array instead of copying it, so the
    // resource must outlive it. Here u is declared earlier and is therefore destroyed later.
    EXPECT_EQ(render_side.variables, &u.loaded.resource->variables);
    // Of the three shader bindings only sky_map is a texture, so the block has a single resource
    // entry.
    ASSERT_EQ(block.resources().size(), 1u);
    EXPECT_GE(block.find(SHADER_VARIABLE_SCALAR_ARRAY, id32("weights")), 0);
    EXPECT_EQ(block.declaration(id32("weights")).array_count, 2u);

    const u32 type = RENDER_OBJECT_TYPE_SHADING_ENVIRONMENT;
    // Operation 2 grows the settings and never shrinks them.
    render_side.apply_message(2, Message({type, 0, 16, 8}, std::vector<u8>(8, 7)).payload.data(), lookup);
    // The second message is shorter: it overwrites bytes 0 to 3 with 9 and must leave the size at
    // 8. Bytes 3 and 4, checked below, are the last one replaced and the first one kept.
    render_side.apply_message(2, Message({type, 0, 16, 4}, std::vector<u8>(4, 9)).payload.data(), lookup);
    ASSERT_EQ(render_side.settings.size(), 8u);
    EXPECT_EQ(render_side.settings[3], 9);
    EXPECT_EQ(render_side.settings[4], 7);

    // Operation 1: a texture takes its slot's handle (masked to 24 bits); a value is copied into its declaration.
    std::vector<u8> texture(16, 0);
    // The handle is the word at byte 8 of the texture data. The top byte is set so that the mask
    // shows: 0xff000042 becomes 0x42.
    put(texture, 8, u32(0xff000042));
    // After the offset and size come the slot, the type and the name. The name is the shader's,
    // sky_map, not the variable's, because the block is declared from the bindings.
    Message sky({type, 0, 32, 16, 0, SHADING_TEXTURE, id32("sky_map"), 0}, texture);
    render_side.apply_message(1, sky.payload.data(), lookup);
    EXPECT_EQ(block.resources()[0].handle, 0x42u);
    std::vector<u8> fog(4);
    put(fog, 0, 2.5f);
    Message fog_message({type, 0, 32, 4, 0, SHADING_SCALAR, id32("fog"), 1}, fog);
    render_side.apply_message(1, fog_message.payload.data(), lookup);
    f32 stored;
    std::memcpy(&stored, block.find_value(SHADER_VARIABLE_SCALAR, id32("fog")), 4);
    EXPECT_EQ(stored, 2.5f);
    // A scalar sent with five elements writes only its declared four bytes (ASan checks the rest).
    std::vector<u8> five(20);
    for (u32 k = 0; k < 5; ++k)
        put(five, 4 * k, f32(k + 1));
    // The message claims 20 bytes, but the declaration of fog holds 4, so the copy is cut to the
    // declared size. The first element, 1, is what gets stored.
    Message oversized({type, 0, 32, 20, 0, SHADING_SCALAR, id32("fog"), 1}, five);
    render_side.apply_message(1, oversized.payload.data(), lookup);
    std::memcpy(&stored, block.find_value(SHADER_VARIABLE_SCALAR, id32("fog")), 4);
    EXPECT_EQ(stored, 1.0f);
    // A name the block does not declare, and a texture slot past its entries, change nothing.
    Message unknown({type, 0, 32, 4, 0, SHADING_SCALAR, id32("nothing"), 1}, fog);
    render_side.apply_message(1, unknown.payload.data(), lookup);
    // Slot 3 lies past the block's one resource entry, so the name matches but there is no entry
    // to write.
    Message far_slot({type, 0, 32, 16, 3, SHADING_TEXTURE, id32("sky_map"), 0}, texture);
    render_side.apply_message(1, far_slot.payload.data(), lookup);

    // Operation 0 lists the materials by name; a handle without a live material resolves to nothing.
    Message materials({type, 0, 0, 20, 2, 9, 4, 5, 3});
    render_side.apply_message(0, materials.payload.data(), lookup);
    ASSERT_EQ(render_side.materials.size(), 2u);
    EXPECT_EQ(render_side.materials[0].name, 5u);
    EXPECT_EQ(render_side.materials[0].handle, 3u);
    // Name 5 is in the list, but its handle 3 finds no object in the lookup. Name 6 is not in the
    // list at all. Both give null, so a caller cannot tell the two apart.
    EXPECT_EQ(render_side.find_render_material(5), nullptr);
    EXPECT_EQ(render_side.find_render_material(6), nullptr);
}

} // namespace shading_environment_test
} // namespace ironfern
