// The shader manager: which candidate a bind selects and which templates a load admits, rebinding with carried
// values, reference counts of templates, shaders and shared buffers over loads, reloads and unloads, resource work
// recorded outside the lock, and binds on many threads while libraries come and go. Libraries are built in code; a
// recording device executes the resource contexts.
#include "foundation/expression_compiler.h"
#include "foundation/id_string.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/tagged_heap.h"
#include "recording_render_device.h"
#include "render/render_resource_context.h"
#include "render/shader_manager.h"
#include "render/shader_variable_block.h"
#include "support/log_lines.h"
#include "support/test_allocator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace ironfern {
namespace shader_manager_test {

using test::TestAllocator;

// Tests name things by string while the manager and the descs work with 32-bit ids, so lookups and
// library data both go through this one hash.
u32 id(const char *name)
{
    return IdString32(name).id;
}

// Slots of every template here: an own constant buffer at 0 whose values lie at 32 (a vector4 "tint" and a scalar
// "gloss"), a texture handle at 24, and optionally a shared buffer "camera" whose reference sits at 64.
constexpr u32 OWN_BUFFER_SLOT = 0, TEXTURE_SLOT = 24, VALUES = 32, SHARED_SLOT = 64, DATA_SIZE = 96;

// A null condition leaves the candidate's condition array empty; any other text is compiled into
// it when the shader is added.
struct Candidate {
    const char *template_name;
    const char *condition; // null: always
};
struct Layer {
    const char *name;
    std::vector<Candidate> candidates;
};

// One library's templates and selectors, in memory the library owns as loaded data would be.
struct Library {
    // Both arrays come from the default allocator, not from the fixture's counting one, so
    // live_blocks() in the tests is not moved by the arrays of a library growing.
    Library() : templates(*default_allocator()), selectors(*default_allocator()) {}

    // The reference returned points into the templates array, so finish with it before the next
    // add_template, which resizes that array. gloss_offset counts from the start of the own
    // buffer: the default 16 puts "gloss" at byte 32 + 16 = 48 of a block, and 20 puts it at 52.
    ShaderTemplateDesc &add_template(const char *name, bool shared = false, u32 gloss_offset = 16)
    {
        templates.resize(templates.size() + 1);
        ShaderTemplateDesc &t = templates.back();
        t.name = id(name);
        t.layout.data_size = DATA_SIZE;
        t.layout.bindings.push_back({id("material"), BINDING_CONSTANT_BUFFER, OWN_BUFFER_SLOT});
        t.layout.bindings.push_back({id("diffuse"), 3, TEXTURE_SLOT});
        t.constant_buffer_layouts.resize(1);
        ConstantBufferLayout &own = t.constant_buffer_layouts.back();
        own.variables.push_back({SHADER_VARIABLE_VECTOR4, 1, id("tint"), 0, 16});
        own.variables.push_back({SHADER_VARIABLE_SCALAR, 1, id("gloss"), gloss_offset, 4});
        own.size = 32;
        own.base_offset = VALUES;
        // The shared buffer's layout comes second, which is why tests look at constant_buffers[1]
        // for "camera" and at [0] for the own buffer. It declares a size but no variables.
        if (shared) {
            t.layout.bindings.push_back({id("camera"), BINDING_SHARED_CONSTANT_BUFFER, SHARED_SLOT});
            t.constant_buffer_layouts.resize(2);
            t.constant_buffer_layouts.back().size = 128;
        }
        return t;
    }
    // Order matters in both lists: candidates are tried in the order given, and layers new to the
    // manager are numbered in the order they are first met. The compile check covers syntax alone,
    // so a condition such as a call to an unknown function gets through here and fails when it is
    // evaluated.
    void add_shader(const char *name, const std::vector<Layer> &layers)
    {
        selectors.resize(selectors.size() + 1);
        ShaderSelector &s = selectors.back();
        s.name = id(name);
        for (const Layer &l : layers) {
            s.layers.resize(s.layers.size() + 1);
            ShaderLayerDesc &layer = s.layers.back();
            layer.layer_name = id(l.name);
            for (const Candidate &c : l.candidates) {
                layer.candidates.resize(layer.candidates.size() + 1);
                layer.candidates.back().template_name = id(c.template_name);
                if (c.condition) {
                    EXPECT_EQ(compile(layer.candidates.back().condition, c.condition).status, 0) << c.condition;
                }
            }
        }
    }
    // Passes the library's own arrays, so loading one Library twice hands over the same addresses,
    // which the tests expect to count as a reload and not as a second reference. The callbacks
    // used are those given to set_callbacks.
    void load(ShaderManager &m)
    {
        m.add_shaders(selectors.data(), selectors.size(), templates.data(), templates.size(), nullptr);
    }
    // The same load with callbacks for this one call, in place of those the fixture installed.
    void add_shaders_with(ShaderManager &m, const ShaderResourceCallbacks &c)
    {
        m.add_shaders(selectors.data(), selectors.size(), templates.data(), templates.size(), nullptr, c);
    }
    // Takes back what load added, found through the same two arrays. Tests also call it on
    // libraries that were never loaded, were loaded without their selectors or were unloaded
    // before, and expect that to change nothing.
    void unload(ShaderManager &m)
    {
        m.remove_templates(templates.data(), templates.size());
        m.remove_shaders(selectors.data(), selectors.size());
    }

    // A registered template's desc points at an element of this array, so the array must neither
    // grow nor be destroyed between load and unload.
    Array<ShaderTemplateDesc> templates;
    Array<ShaderSelector> selectors;
};

// A manager over a counting allocator whose resource contexts a recording device executes at release.
struct Fixture {
    // shared: an allocator other threads may use at once (the test allocator counts without a lock).
    explicit Fixture(Allocator *shared = nullptr) : manager(shared ? *shared : allocator, 0)
    {
        device.set_tagged_heap(&heap);
        // The callbacks capture nothing and reach the fixture through user_data, which holds its
        // address, so a Fixture must stay where it was built.
        ShaderResourceCallbacks c;
        c.user_data = this;
        c.acquire_context = [](void *user) { return static_cast<Fixture *>(user)->device.new_resource_context(); };
        // The context is executed before it is given back, so the packets of a load are already in
        // device.packets by the time its flush runs.
        c.release_context = [](void *user, RenderResourceContext *context) {
            auto *f = static_cast<Fixture *>(user);
            f->device.execute_resource_contexts(1, &context, 0);
            f->device.release_resource_context(context);
            ++f->releases;
        };
        c.flush = [](void *user) { ++static_cast<Fixture *>(user)->flushes; };
        manager.set_callbacks(c);
    }

    // Counts over the whole life of the fixture, since no test here clears device.packets. A test
    // that wants the packets of one step takes the count beforehand and compares.
    u32 packets(u32 kind) const
    {
        u32 n = 0;
        for (const test::RecordedPacket &p : device.packets)
            n += p.kind == kind ? 1 : 0;
        return n;
    }

    // Member order matters: the manager is built from the allocator and so comes after it, and
    // being declared after the heap and the device as well, it is destroyed before all three.
    TestAllocator allocator{"shaders"};
    TaggedHeap heap{*default_allocator(), 4096, 0x20000};
    test::RecordingRenderDevice device;
    ShaderManager manager;
    u32 releases = 0;
    u32 flushes = 0;
};

// Copies the bytes out, so the offset needs no alignment for T. Nothing checks the range: offset +
// sizeof(T) must stay within the block's DATA_SIZE of 96, and the layer must have a block.
template <class T> T at(const ShaderInstanceLayer *layer, u32 offset)
{
    T v{};
    std::memcpy(&v, static_cast<const char *>(layer->block->data) + offset, sizeof v);
    return v;
}

// Null has two meanings here: the manager does not know the layer name (index -1, caught before
// the cast to u32), or the instance was last bound before that layer was registered. The entry
// belongs to the instance, so fetch it again after a bind.
const ShaderInstanceLayer *bound(const ShaderInstance &instance, ShaderManager &m, const char *layer)
{
    const i32 index = m.layer_index(id(layer));
    return index < 0 ? nullptr : instance.layer(u32(index));
}

// One library covers the two separate decisions: the load asks whether a condition is a valid 0,
// the bind whether it is exactly 1. A value of 2 tells them apart, as it is registered but never
// selected.
TEST(ShaderManager, CandidatesAndConditions)
{
    Fixture f;
    Library lib;
    for (const char *t : {"t_two", "t_one", "t_zero", "t_fails", "t_plain", "t_absent_desc"})
        lib.add_template(t);
    lib.templates.pop_back(); // "t_absent_desc" is named by a candidate but not in the library
    // Each shader ends with the unconditional "t_plain", so a candidate that is passed over shows
    // up as "t_plain" in the bound layer and not as a failed bind.
    lib.add_shader("two_passes_on", {{"default", {{"t_two", "2"}, {"t_plain", nullptr}}}});
    lib.add_shader("one_selects", {{"default", {{"t_one", "1"}, {"t_plain", nullptr}}}});
    lib.add_shader("failure_passes_on", {{"default", {{"t_fails", "no_such_function(3)"}, {"t_plain", nullptr}}}});
    lib.add_shader("kept_out_passed_over",
                   {{"default", {{"t_zero", "0"}, {"t_absent_desc", nullptr}, {"t_plain", nullptr}}}});
    lib.load(f.manager);

    // At load, only a valid 0 keeps a template out.
    struct Loaded {
        const char *name;
        bool registered;
    };
    for (Loaded l : {Loaded{"t_two", true},
                     {"t_one", true},
                     {"t_zero", false},
                     {"t_fails", true},
                     {"t_plain", true},
                     {"t_absent_desc", false}})
        EXPECT_EQ(f.manager.find_template(id(l.name)) != nullptr, l.registered) << l.name;
    // The four are "t_two", "t_one", "t_fails" and "t_plain". All four shaders name "t_plain", yet
    // it is made once.
    EXPECT_EQ(f.packets(CREATE_SHADER), 4u);
    EXPECT_EQ(f.releases, 1u) << "one context for the library";
    EXPECT_EQ(f.flushes, 1u);

    // At bind, only exactly 1 selects a conditional candidate; unregistered ones are passed over.
    struct Bind {
        const char *shader;
        const char *chosen;
    };
    // In "kept_out_passed_over" the bind goes past two unregistered names, one kept out by its 0
    // and one without a desc, before it reaches "t_plain".
    for (Bind b : {Bind{"two_passes_on", "t_plain"},
                   {"one_selects", "t_one"},
                   {"failure_passes_on", "t_plain"},
                   {"kept_out_passed_over", "t_plain"}}) {
        ShaderInstance instance(*default_allocator());
        ASSERT_TRUE(f.manager.bind_shader(id(b.shader), instance)) << b.shader;
        EXPECT_EQ(instance.state, u32(SHADER_INSTANCE_BOUND));
        const ShaderInstanceLayer *layer = bound(instance, f.manager, "default");
        ASSERT_NE(layer, nullptr);
        EXPECT_EQ(layer->shader_template, f.manager.find_template(id(b.chosen))) << b.shader;
        instance.release();
    }

    // An unknown name warns and leaves a bound instance as it was.
    ShaderInstance instance(*default_allocator());
    ASSERT_TRUE(f.manager.bind_shader(id("one_selects"), instance));
    // A copy of the entry, not a pointer to it: had the failed bind replaced the block, a pointer
    // would see the new value and the comparison below could not fail.
    const ShaderInstanceLayer before = *instance.layer(0);
    {
        // The scope limits the capture to the one failing bind, so exactly one warning is
        // expected.
        test::LogLines log;
        EXPECT_FALSE(f.manager.bind_shader(id("nowhere"), instance));
        ASSERT_EQ(log.warnings.size(), 1u);
        char expected[64];
        // The warning carries the id as eight zero-padded hex digits, because the manager is given
        // the hash and not the name.
        std::snprintf(expected, sizeof expected, "Shaders: Can't find shader: `#ID[%08x]`", id("nowhere"));
        EXPECT_EQ(log.warnings[0], expected);
    }
    EXPECT_EQ(instance.state, u32(SHADER_INSTANCE_BOUND));
    EXPECT_EQ(instance.layer(0)->block, before.block);
    instance.release();
    EXPECT_EQ(instance.state, u32(SHADER_INSTANCE_UNBOUND));
    lib.unload(f.manager);
}

// Looks at a block straight after the first bind, with no earlier values to carry over, so each
// byte checked comes from the template's layout or from the shared buffer.
TEST(ShaderManager, ABlockStartsFromItsTemplateLayout)
{
    Fixture f;
    Library lib;
    lib.add_template("t", true);
    lib.add_shader("s", {{"default", {{"t", nullptr}}}});
    lib.load(f.manager);
    ShaderInstance instance(*default_allocator());
    ASSERT_TRUE(f.manager.bind_shader(id("s"), instance));
    const ShaderInstanceLayer *layer = instance.layer(0);
    ASSERT_NE(layer, nullptr);
    EXPECT_EQ(layer->block->data_size(), DATA_SIZE);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(layer->block->data) % 16, 0u);
    // For an own buffer, values is an offset within the block itself, here 32, where for the
    // shared buffer it is only checked to be non-zero.
    const ConstantBufferReference own = at<ConstantBufferReference>(layer, OWN_BUFFER_SLOT);
    // All of the low 24 bits set marks a handle with no device object behind it. The texture slot
    // starts with the same low bits, and other tests rule them out for shader handles after a
    // load.
    EXPECT_EQ(own.handle, 0x04ffffffu);
    EXPECT_EQ(own.values, VALUES);
    EXPECT_EQ(own.size, 32u);
    EXPECT_EQ(at<u32>(layer, TEXTURE_SLOT), 0xffffffu);
    const ConstantBufferReference shared = at<ConstantBufferReference>(layer, SHARED_SLOT);
    // The load fills in the reference in the library's desc, and the bind copies it into the slot
    // byte for byte, so all blocks of the template refer to the same shared buffer.
    EXPECT_EQ(std::memcmp(&shared, &lib.templates[0].constant_buffers[1], sizeof shared), 0);
    EXPECT_NE(shared.values, 0u);
    EXPECT_EQ(at<f32>(layer, VALUES), 0.0f) << "no defaults: zeros";
    instance.release();
    lib.unload(f.manager);
}

TEST(ShaderManager, RebindingCarriesValuesAndFreesWhatItReplaces)
{
    Fixture f;
    {
        Library lib;
        lib.add_template("t_a");
        lib.add_template("t_b", false, 20); // "gloss" moved: copied to its new place
        // "s" fills two layers and "s_b" just one, so going from "s" to "s_b" tests both a change
        // of template in one layer and the emptying of another.
        lib.add_shader("s", {{"default", {{"t_a", nullptr}}}, {"shadow", {{"t_a", nullptr}}}});
        lib.add_shader("s_b", {{"default", {{"t_b", nullptr}}}});
        lib.load(f.manager);
        ShaderInstance instance(*default_allocator());
        ASSERT_TRUE(f.manager.bind_shader(id("s"), instance));
        EXPECT_EQ(instance.layers.size(), 2u);
        // This pointer serves for the writes before the next bind only. Rebinding replaces the
        // blocks, so the checks fetch the entry again through bound().
        ShaderInstanceLayer *def = &instance.layers[u32(f.manager.layer_index(id("default")))];
        const f32 tint[4] = {1, 2, 3, 4}, gloss = 0.5f;
        const u32 texture = 7;
        // The values go where "t_a" keeps them: "tint" at bytes 32 to 47, "gloss" at 48 and the
        // texture handle at 24.
        std::memcpy(static_cast<char *>(def->block->data) + VALUES, tint, 16);
        std::memcpy(static_cast<char *>(def->block->data) + VALUES + 16, &gloss, 4);
        std::memcpy(static_cast<char *>(def->block->data) + TEXTURE_SLOT, &texture, 4);
        // Taken with both layers bound, as the baseline for the two counts below.
        const u64 bound_blocks = f.allocator.live_blocks();

        // Same shader again: same values, fresh blocks, nothing left behind.
        ASSERT_TRUE(f.manager.bind_shader(id("s"), instance));
        const ShaderInstanceLayer *again = bound(instance, f.manager, "default");
        // Byte 32 + 12 = 44 holds the fourth component of "tint", so this also shows that the
        // vector was carried to its end.
        EXPECT_EQ(at<f32>(again, VALUES + 12), 4.0f);
        EXPECT_EQ(at<u32>(again, TEXTURE_SLOT), 7u);
        EXPECT_EQ(f.allocator.live_blocks(), bound_blocks);

        // Fewer layers: the shadow layer's block goes and its entry is empty.
        ASSERT_TRUE(f.manager.bind_shader(id("s_b"), instance));
        const ShaderInstanceLayer *b = bound(instance, f.manager, "default");
        EXPECT_EQ(b->shader_template, f.manager.find_template(id("t_b")));
        // "gloss" was written at byte 48 under "t_a" and is read at 52 under "t_b". It is matched
        // by name, as a plain copy of the block would have left it at 48.
        EXPECT_EQ(at<f32>(b, VALUES + 20), 0.5f);
        EXPECT_EQ(at<f32>(b, VALUES), 1.0f);
        const ShaderInstanceLayer *shadow = bound(instance, f.manager, "shadow");
        ASSERT_NE(shadow, nullptr);
        EXPECT_EQ(shadow->shader_template, nullptr);
        EXPECT_EQ(shadow->block, nullptr);
        // The default layer swaps one block for another, and the shadow layer's storage goes. The
        // drop of two means that one bound layer accounts for two live allocations.
        EXPECT_EQ(f.allocator.live_blocks(), bound_blocks - 2);

        // A layer registered later shows only after the next bind.
        Library later;
        later.add_template("t_c");
        later.add_shader("late", {{"late_layer", {{"t_c", nullptr}}}});
        later.load(f.manager);
        // "default" and "shadow" took indices 0 and 1 when the first library was loaded, so the
        // next new name gets 2.
        EXPECT_EQ(f.manager.layer_index(id("late_layer")), 2);
        // The instance still has the two entries of its last bind, so index 2 lies past its end
        // and gives null.
        EXPECT_EQ(instance.layer(2), nullptr);
        ASSERT_TRUE(f.manager.bind_shader(id("s_b"), instance));
        ASSERT_NE(instance.layer(2), nullptr);
        // "s_b" has nothing for "late_layer", so after the bind the entry exists but is empty. A
        // caller must therefore check the block as well as the entry.
        EXPECT_EQ(instance.layer(2)->block, nullptr);
        instance.release();
        later.unload(f.manager);
        lib.unload(f.manager);
    }
    EXPECT_EQ(f.manager.layer_index(id("absent")), -1);
    EXPECT_EQ(f.manager.layer_count(), 3u) << "layers are never dropped";
}

// Follows two libraries that share a template, a shader name and a buffer through load, second
// load, reload and unload. Counts go up per library, not per candidate or per load.
TEST(ShaderManager, CountsOncePerLibraryAndReloadsKeepTheirObjects)
{
    Fixture f;
    {
        Library first, second;
        first.add_template("shared", true);
        first.add_template("only_first", true);
        // Two candidates naming one template count once.
        first.add_shader("s", {{"default", {{"shared", "render_setting(x)"}, {"shared", nullptr}}},
                               {"shadow", {{"shared", nullptr}}}});
        first.add_shader("f", {{"default", {{"only_first", nullptr}}}});
        second.add_template("shared", true);
        second.add_shader("s", {{"default", {{"shared", nullptr}}}});
        first.load(f.manager);
        // Three candidates in two layers name "shared", and the count is still 1.
        EXPECT_EQ(f.manager.template_reference_count(id("shared")), 1u);
        ShaderTemplate *shared = f.manager.find_template(id("shared"));
        const u32 first_handle = shared->handle;
        EXPECT_NE(first_handle & 0xffffff, 0xffffffu) << "the device has it on return";

        second.load(f.manager);
        EXPECT_EQ(f.manager.find_template(id("shared")), shared) << "one template";
        EXPECT_EQ(f.manager.template_reference_count(id("shared")), 2u);
        EXPECT_EQ(f.manager.shader_reference_count(id("s")), 2u);
        // The object stays and its desc moves to the library loaded last; the shader made from the
        // first desc is released, which is the one RELEASE_SHADER packet below.
        EXPECT_EQ(shared->desc, &second.templates[0]) << "GPU objects from the second desc";
        EXPECT_EQ(f.packets(RELEASE_SHADER), 1u);
        // One shared buffer name: one handle and one CPU block for every template.
        EXPECT_EQ(std::memcmp(&first.templates[0].constant_buffers[1], &second.templates[0].constant_buffers[1],
                              sizeof(ConstantBufferReference)),
                  0);
        EXPECT_EQ(std::memcmp(&first.templates[1].constant_buffers[1], &second.templates[0].constant_buffers[1],
                              sizeof(ConstantBufferReference)),
                  0);
        // Three templates over two loads use "camera", and the device is asked for the buffer
        // once.
        EXPECT_EQ(f.packets(CREATE_CONSTANT_BUFFER), 1u);

        ShaderInstance instance(*default_allocator());
        // Bound before the reload, so that the instance outlives the registration of its template
        // "only_first".
        ASSERT_TRUE(f.manager.bind_shader(id("f"), instance));
        // Reloading the first library: "only_first" is now kept out; "shared" stays the same object.
        first.selectors[1].layers[0].candidates[0].condition.clear();
        EXPECT_EQ(compile(first.selectors[1].layers[0].candidates[0].condition, "0").status, 0);
        // The same arrays as in the first load, so this replaces the first library's holdings:
        // "shared" stays at 2, while "only_first" loses its single reference because its one
        // candidate now evaluates to 0.
        first.load(f.manager);
        EXPECT_EQ(f.manager.find_template(id("shared")), shared);
        EXPECT_EQ(f.manager.template_reference_count(id("shared")), 2u);
        EXPECT_EQ(f.manager.find_template(id("only_first")), nullptr);
        EXPECT_EQ(f.manager.shader_reference_count(id("f")), 0u) << "nothing left to draw it with";
        EXPECT_EQ(f.manager.shader_reference_count(id("s")), 2u);
        instance.release(); // its template is gone; the block goes all the same

        // The second library leaves first: the template must not keep its desc.
        second.unload(f.manager);
        // From 2 to 1, with the same object left in place for the first library and its desc
        // pointing into that library's array.
        EXPECT_EQ(f.manager.template_reference_count(id("shared")), 1u);
        EXPECT_EQ(shared->desc, &first.templates[0]);
        first.unload(f.manager);
        EXPECT_EQ(f.manager.find_template(id("shared")), nullptr);
        EXPECT_EQ(f.manager.shader_reference_count(id("s")), 0u);
        // The buffer goes with the last template that uses it. Neither the reload nor the unload
        // of the second library released it.
        EXPECT_EQ(f.packets(RELEASE_CONSTANT_BUFFER), 1u);
        // Unloading again changes nothing.
        first.unload(f.manager);
    }
}

// The renderer binds under the manager's lock while it applies world streams; a flush that waits for it must not
// hold that lock.
TEST(ShaderManager, AddShadersFlushesOutsideTheLock)
{
    Fixture f;
    Library lib;
    lib.add_template("t");
    lib.add_shader("s", {{"default", {{"t", nullptr}}}});
    lib.load(f.manager);
    struct Renderer {
        ShaderManager *manager;
        // A plain bool is enough, since join() orders the other thread's write before the read
        // after the load.
        bool bound = false;
    } renderer{&f.manager};
    // Sets flush alone and leaves the context callbacks at their defaults, because this test looks
    // at no packets.
    ShaderResourceCallbacks c;
    c.user_data = &renderer;
    c.flush = [](void *user) {
        auto *r = static_cast<Renderer *>(user);
        std::thread applying([r] {
            ShaderInstance material(*default_allocator());
            // "s" was registered by the earlier load, so this bind does not depend on the library
            // still being added.
            r->bound = r->manager->bind_shader(id("s"), material);
            material.release();
        });
        applying.join();
    };
    Library more;
    more.add_template("u");
    more.add_shader("m", {{"default", {{"u", nullptr}}}});
    more.add_shaders_with(f.manager, c);
    EXPECT_TRUE(renderer.bound);
    more.unload(f.manager);
    lib.unload(f.manager);
}

// Both ways of adding a library record its template work into one context per call and hand it over before the
// flush, which runs outside the lock (a renderer binding meanwhile gets through) and finds the templates made.
TEST(ShaderManager, AddingTemplatesOrShadersRecordsOneContextAndFlushesOutsideTheLock)
{
    struct Case {
        const char *operation;
        std::function<void(ShaderManager &, Library &, const ShaderResourceCallbacks &)> add;
        u32 registered; // templates of the library that end up registered
    };
    // The library has three distinct templates. add_templates takes all of them, while add_shaders
    // registers just "t_a" and "t_b", which its selectors name.
    const Case cases[] = {
        {"add_templates",
         [](ShaderManager &m, Library &l, const ShaderResourceCallbacks &c) {
             m.add_templates(l.templates.data(), l.templates.size(), nullptr, c);
         },
         3},
        {"add_shaders",
         [](ShaderManager &m, Library &l, const ShaderResourceCallbacks &c) { l.add_shaders_with(m, c); }, 2},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.operation);
        Fixture f;
        Library base;
        base.add_template("t_base");
        base.add_shader("base", {{"default", {{"t_base", nullptr}}}});
        base.load(f.manager);
        Library lib;
        lib.add_template("t_a", true);
        lib.add_template("t_b");
        lib.add_template("t_a"); // one id twice in a library: held once, through the first desc
        lib.add_template("t_unselected");
        lib.add_shader("s", {{"default", {{"t_a", nullptr}, {"t_b", nullptr}}}, {"shadow", {{"t_b", nullptr}}}});

        struct Renderer {
            Fixture *fixture;
            // These are copied inside flush because totals read after the call could not tell
            // whether the context was released before the flush or after it.
            u32 releases_at_flush = 0;
            u32 made_at_flush = 0;
            bool bound = false;
        } renderer{&f};
        ShaderResourceCallbacks c;
        c.user_data = &renderer;
        c.acquire_context = [](void *user) {
            return static_cast<Renderer *>(user)->fixture->device.new_resource_context();
        };
        c.release_context = [](void *user, RenderResourceContext *context) {
            Fixture &fx = *static_cast<Renderer *>(user)->fixture;
            fx.device.execute_resource_contexts(1, &context, 0);
            fx.device.release_resource_context(context);
            // These callbacks stand in for the fixture's own during the call, so they have to keep
            // its release count going themselves.
            ++fx.releases;
        };
        c.flush = [](void *user) {
            auto *r = static_cast<Renderer *>(user);
            r->releases_at_flush = r->fixture->releases;
            r->made_at_flush = r->fixture->packets(CREATE_SHADER);
            std::thread applying([r] {
                ShaderInstance material(*default_allocator());
                r->bound = r->fixture->manager.bind_shader(id("base"), material);
                material.release();
            });
            applying.join();
        };

        // Loading "base" has already released one context and made one shader, so the flush should
        // see 2 releases and 1 + 3 = 4 shaders for add_templates, or 1 + 2 = 3 for add_shaders.
        const u32 releases = f.releases, made = f.packets(CREATE_SHADER);
        tc.add(f.manager, lib, c);
        EXPECT_TRUE(renderer.bound) << "the flush ran with the lock held";
        EXPECT_EQ(renderer.releases_at_flush, releases + 1) << "one context, released before the flush";
        EXPECT_EQ(renderer.made_at_flush, made + tc.registered);
        for (const char *name : {"t_a", "t_b", "t_unselected"}) {
            // strcmp gives non-zero for the other two names, so they are expected in both cases
            // and "t_unselected" only where three templates are registered.
            const bool expected = std::strcmp(name, "t_unselected") || tc.registered == 3;
            EXPECT_EQ(f.manager.template_reference_count(id(name)), expected ? 1u : 0u) << name;
        }
        ShaderTemplate *a = f.manager.find_template(id("t_a"));
        ASSERT_NE(a, nullptr);
        // "t_a" is also the name of the third desc, which has no shared buffer. Taking that one
        // would show here and in the reference check below.
        EXPECT_EQ(a->desc, &lib.templates[0]);
        EXPECT_NE(a->handle & 0xffffff, 0xffffffu);
        EXPECT_NE(lib.templates[0].constant_buffers[1].values, 0u) << "shared buffer references filled";

        // The same arrays again: a reload, the same objects with their GPU objects made again, still one reference.
        tc.add(f.manager, lib, c);
        EXPECT_EQ(f.manager.find_template(id("t_a")), a);
        EXPECT_EQ(f.manager.template_reference_count(id("t_a")), 1u);
        EXPECT_EQ(f.packets(RELEASE_SHADER), tc.registered);
        // Each registered template is released once and made twice: 1 + 2 * 3 = 7 shaders in all
        // for add_templates, 1 + 2 * 2 = 5 for add_shaders.
        EXPECT_EQ(f.packets(CREATE_SHADER), made + 2 * tc.registered);

        // In the add_templates case the selectors were never registered, so their removal has to
        // pass without effect.
        lib.unload(f.manager);
        for (const char *name : {"t_a", "t_b", "t_unselected"})
            EXPECT_EQ(f.manager.find_template(id(name)), nullptr) << name;
        // "t_a" alone uses "camera", and the reload kept the buffer, so a single release is
        // expected at the end.
        EXPECT_EQ(f.packets(RELEASE_CONSTANT_BUFFER), 1u);
        base.unload(f.manager);
    }
}

// remove_shader drops one library's reference, the library that registered the name last; that library then no
// longer holds it, so adding it again counts anew and removing its selectors drops nothing more.
TEST(ShaderManager, RemoveShaderDropsOneLibrarysReference)
{
    struct Case {
        const char *steps;
        std::function<void(ShaderManager &, Library &, Library &)> run;
        u32 count; // of shader "s" afterwards
    };
    // Captured by reference in the cases, so it has to be declared before them and outlive their
    // runs.
    auto remove = [](ShaderManager &m, const char *name) { m.remove_shader(id(name)); };
    const Case cases[] = {
        {"a, b, remove", [&](ShaderManager &m, Library &a, Library &b) { a.load(m), b.load(m), remove(m, "s"); }, 1},
        {"a, b, remove twice",
         [&](ShaderManager &m, Library &a, Library &b) { a.load(m), b.load(m), remove(m, "s"), remove(m, "s"); }, 0},
        {"a, remove an unknown name", [&](ShaderManager &m, Library &a, Library &) { a.load(m), remove(m, "x"); }, 1},
        {"a, remove, a again", [&](ShaderManager &m, Library &a, Library &) { a.load(m), remove(m, "s"), a.load(m); },
         1},
        {"a, b, remove, b's selectors",
         [&](ShaderManager &m, Library &a, Library &b) {
             a.load(m), b.load(m), remove(m, "s");
             // "b" registered "s" last, so remove_shader took its reference (2 to 1). Its
             // selectors have nothing left to drop, and the count stays at 1.
             m.remove_shaders(b.selectors.data(), b.selectors.size());
         },
         1},
        {"a, b, remove, a's selectors",
         [&](ShaderManager &m, Library &a, Library &b) {
             a.load(m), b.load(m), remove(m, "s");
             // remove_shader took the reference of "b", so "a" still holds its own and removing
             // its selectors brings the count from 1 to 0.
             m.remove_shaders(a.selectors.data(), a.selectors.size());
         },
         0},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.steps);
        Fixture f;
        Library a, b;
        a.add_template("t");
        a.add_shader("s", {{"default", {{"t", nullptr}}}});
        // A second shader in the same library, to show at the end that dropping "s" alone does not
        // stop the library from giving up the rest.
        a.add_shader("only_a", {{"default", {{"t", nullptr}}}});
        b.add_template("t");
        b.add_shader("s", {{"default", {{"t", nullptr}}}});
        tc.run(f.manager, a, b);
        EXPECT_EQ(f.manager.shader_reference_count(id("s")), tc.count);
        ShaderInstance instance(*default_allocator());
        {
            // Captures the warning that the bind gives in the cases where the count has reached 0.
            test::LogLines quiet;
            EXPECT_EQ(f.manager.bind_shader(id("s"), instance), tc.count > 0);
        }
        // Also reached when the bind failed, so release has to accept an instance that was never
        // bound.
        instance.release();
        // Some steps have already dropped references or never loaded "b", so the unloads must take
        // just what is still held and leave the counts at 0.
        a.unload(f.manager);
        b.unload(f.manager);
        EXPECT_EQ(f.manager.shader_reference_count(id("s")), 0u);
        EXPECT_EQ(f.manager.shader_reference_count(id("only_a")), 0u);
        EXPECT_EQ(f.manager.find_template(id("t")), nullptr);
    }
}

// A single shader resource registers a selector it frees right after; the next resource's selector may lie at the
// same address and must not be taken for a reload of the first.
TEST(ShaderManager, TemporarySelectorsAtOneAddressStayApart)
{
    Fixture f;
    Library first, second;
    first.add_template("t_first");
    second.add_template("t_second");
    // One object serves for both resources, which makes the address equal for certain instead of
    // leaving it to the allocator.
    ShaderSelector selector(*default_allocator());
    auto add = [&](Library &l, const char *shader, const char *t) {
        Library temporary;
        temporary.add_shader(shader, {{"default", {{t, nullptr}}}});
        // New contents at the same address. The temporary library supplies only the selector,
        // while the templates come from the library passed in, which lives on.
        selector.assign(temporary.selectors[0]);
        f.manager.add_shaders(&selector, 1, l.templates.data(), l.templates.size(), nullptr);
        // Empties the selector as freeing it would. The bind of "second" further down comes after
        // this, so it cannot rely on these layers.
        selector.layers.clear();
    };
    add(first, "first", "t_first");
    add(second, "second", "t_second");
    EXPECT_EQ(f.manager.shader_reference_count(id("first")), 1u);
    EXPECT_EQ(f.manager.shader_reference_count(id("second")), 1u);
    f.manager.remove_templates(first.templates.data(), first.templates.size());
    // Removal goes by name, because the selector that was registered no longer exists to be handed
    // to remove_shaders.
    f.manager.remove_shader(id("first"));
    EXPECT_EQ(f.manager.shader_reference_count(id("first")), 0u);
    // Had the second add been taken for a reload of the first, the two names would share one
    // registration and this count would not stand apart from that of "first".
    EXPECT_EQ(f.manager.shader_reference_count(id("second")), 1u);
    ShaderInstance instance(*default_allocator());
    ASSERT_TRUE(f.manager.bind_shader(id("second"), instance));
    EXPECT_EQ(instance.layer(0)->shader_template, f.manager.find_template(id("t_second")));
    instance.release();
    f.manager.remove_templates(second.templates.data(), second.templates.size());
    f.manager.remove_shader(id("second"));
    EXPECT_EQ(f.manager.shader_reference_count(id("second")), 0u);
}

// The first layer, by index, whose own constant buffers declare a vector3 of the name answers.
TEST(ShaderManager, GetVector3ReadsTheFirstLayerDeclaringIt)
{
    Fixture f;
    Library lib;
    lib.add_template("t_plain");
    // The reference is taken from the last add_template call, so no later resize of the array can
    // move the desc while it is edited.
    ShaderTemplateDesc &coloured = lib.add_template("t_coloured", true);
    // Bytes 20 to 31 fill the 32-byte own buffer exactly, after "gloss" at 16. In the block that
    // is 52 to 63, just below the shared slot at 64.
    coloured.constant_buffer_layouts[0].variables.push_back({SHADER_VARIABLE_VECTOR3, 1, id("colour"), 20, 12});
    coloured.constant_buffer_layouts[0].variables.push_back({SHADER_VARIABLE_VECTOR4, 1, id("wrong_type"), 0, 16});
    coloured.constant_buffer_layouts[1].variables.push_back({SHADER_VARIABLE_VECTOR3, 1, id("in_shared"), 0, 12});
    // Library data placing a variable past the image is not read.
    coloured.constant_buffer_layouts[0].variables.push_back({SHADER_VARIABLE_VECTOR3, 1, id("outside"), 60, 12});
    lib.add_shader("s", {{"default", {{"t_plain", nullptr}}},
                         {"shadow", {{"t_coloured", nullptr}}},
                         {"third", {{"t_coloured", nullptr}}}});
    lib.load(f.manager);
    ShaderInstance instance(*default_allocator());
    Vector3 v{};
    EXPECT_FALSE(instance.get_vector3(id("colour"), v)) << "unbound";
    ASSERT_TRUE(f.manager.bind_shader(id("s"), instance));
    // "default", "shadow" and "third" get indices 0, 1 and 2. The first does not declare "colour"
    // and the other two do, with different values, so the result tells which layer answered.
    const f32 shadow[3] = {1, 2, 3}, third[3] = {4, 5, 6};
    std::memcpy(static_cast<char *>(bound(instance, f.manager, "shadow")->block->data) + VALUES + 20, shadow, 12);
    std::memcpy(static_cast<char *>(bound(instance, f.manager, "third")->block->data) + VALUES + 20, third, 12);
    ASSERT_TRUE(instance.get_vector3(id("colour"), v));
    EXPECT_EQ(v.x, 1.0f);
    EXPECT_EQ(v.z, 3.0f);
    // Each name fails for its own reason: a vector4, a variable of the shared buffer, bytes 32 +
    // 60 = 92 to 103 of a 96-byte image, and a name nobody declares.
    for (const char *absent : {"wrong_type", "in_shared", "outside", "nowhere"})
        EXPECT_FALSE(instance.get_vector3(id(absent), v)) << absent;
    instance.release();
    lib.unload(f.manager);
}

// Eight threads bind and release while the main thread loads, reloads and unloads; ThreadSanitizer checks the rest.
TEST(ShaderManager, BindsOnManyThreadsWhileLibrariesComeAndGo)
{
    // The default allocator is passed because all the threads allocate blocks through the manager
    // at once.
    Fixture f(default_allocator());
    Library base, extra;
    base.add_template("t");
    base.add_shader("s", {{"default", {{"t", nullptr}}}});
    extra.add_template("t");
    extra.add_template("u");
    // Redefines "s" with another template and a second layer, so binds meet changes of both the
    // template and the number of layers as this library comes and goes.
    extra.add_shader("s", {{"default", {{"u", nullptr}}}, {"other", {{"t", nullptr}}}});
    base.load(f.manager);
    std::atomic<bool> stop{false};
    std::atomic<u32> binds{0};
    std::vector<std::thread> threads;
    for (u32 i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            // One instance per thread, rebound over and over, so that the manager is the shared
            // object under test and not the instance.
            ShaderInstance instance(*default_allocator());
            while (!stop.load()) {
                if (f.manager.bind_shader(id("s"), instance))
                    binds.fetch_add(1);
                (void)f.manager.layer_index(id("other"));
                const ShaderInstanceLayer *layer = instance.layer(0);
                // The entry may be missing or empty, so both are checked. The write then goes to
                // this thread's own block, and a race reported on it would mean that two threads
                // were given the same memory.
                if (layer && layer->block)
                    static_cast<char *>(layer->block->data)[VALUES] = 1;
            }
            instance.release();
        });
    // Goes on until there have been both 200 rounds and 100 successful binds, so slow thread
    // starts cannot let the loop finish with nothing bound meanwhile.
    for (u32 round = 0; round < 200 || binds.load() < 100; ++round) {
        extra.load(f.manager);
        // Loading the same arrays again is a reload and adds no reference, so one unload balances
        // both calls.
        extra.load(f.manager);
        extra.unload(f.manager);
    }
    // The threads must stop and release their instances before the base library goes, and be
    // joined before the fixture and the counters they refer to leave scope.
    stop.store(true);
    for (std::thread &t : threads)
        t.join();
    base.unload(f.manager);
    // "t" was held by both libraries. It is gone only if the loads and unloads of "extra" balanced
    // in all rounds and the base library's reference was the last.
    EXPECT_EQ(f.manager.find_template(id("t")), nullptr);
}

} // namespace shader_manager_test
} // namespace ironfern
