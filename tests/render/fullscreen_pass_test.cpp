// Recording fullscreen passes: the targets, viewports and job of one run, the pass's size variables, inputs and UAVs
// bound by position with their sizes (and the older input names as fallbacks), and the quad's texture coordinates
// following the source viewport. A shader template built in memory stands in for a bound shader: its data image
// holds one constant buffer of 16-byte variables and resource slots, so the recorded job's copy can be read back.
#include "foundation/id_string.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/tagged_heap.h"
#include "recording_render_device.h"
#include "render/compute_kernel_modifier.h"
#include "render/draw_record.h"
#include "render/fullscreen_pass_state.h"
#include "render/layer_config.h"
#include "render/render_context.h"
#include "render/render_resource.h"
#include "render/render_resource_set.h"
#include "render/resource_generator.h"
#include "render/resource_generator_context.h"
#include "render/run_resource_binding.h"
#include "render/shader_instance.h"
#include "render/shader_template.h"
#include "render/shader_template_desc.h"
#include "render/shader_variable_block.h"
#include "render_config_blob.h"
#include "support/test_allocator.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace ironfern {
namespace fullscreen_pass_test {

// Shader variables, resource bindings, targets and pass inputs are matched by this id and not by
// their text, so both sides of a match in these tests have to be hashed here.
u32 id(const std::string &name)
{
    return IdString32(name.c_str()).id;
}

// Copies the bytes out, so the offset need not be aligned for T. T has to be trivially copyable,
// and nothing checks that offset + sizeof(T) stays inside the block.
template <class T> T at(const void *bytes, u32 offset)
{
    T v;
    std::memcpy(&v, static_cast<const char *>(bytes) + offset, sizeof(T));
    return v;
}

// Used both as the fixture's layer config index and as the slot the template's pass fills; if the
// two differed, the pass would not be found for the layer.
constexpr u32 CONFIG = 2;
// Has to hold the constant buffer's 1024 bytes from VALUES on: 512 + 1024 = 1536, which fits.
constexpr u32 IMAGE_SIZE = 2048;
constexpr u32 VALUES = 512; // the constant buffer's variables start here
// Fills the whole image before the pass runs, so four bytes nothing wrote read back as 0xabababab.
// This is how the tests tell "not bound" from "bound as zero".
constexpr u8 UNTOUCHED = 0xab;

// A template whose one pass is drawn in layer config CONFIG. Variables are 16 bytes apart in declaration order;
// resource slots are 4 bytes apart from byte 64.
struct PassShader {
    // Builds the layout, the data image and an instance of one layer. The parts point at each
    // other's members (shader at desc, block at image and desc, instance at shader and block), so
    // a PassShader must stay where it was built and must not be copied or moved.
    explicit PassShader(const std::vector<std::string> &variables, const std::vector<std::string> &resources = {})
        : desc(allocator), instance(allocator), image(IMAGE_SIZE, UNTOUCHED)
    {
        desc.layout.data_size = IMAGE_SIZE;
        // The constant buffer's binding sits at byte 0, the place where the reference is copied
        // below.
        desc.layout.bindings.push_back({id("pass_constants"), BINDING_CONSTANT_BUFFER, 0});
        desc.constant_buffer_layouts.push_back(ConstantBufferLayout(allocator));
        desc.constant_buffer_layouts.back().base_offset = VALUES;
        // Variable offsets count from base_offset, so variable 2 lies at image byte 512 + 32 =
        // 544. The position in the list is the index JobImage takes.
        for (u32 i = 0; i < variables.size(); ++i)
            desc.constant_buffer_layouts.back().variables.push_back(
                {SHADER_VARIABLE_VECTOR4, 1, id(variables[i]), 16 * i, 16});
        // Resource 2 gets byte 64 + 8 = 72. The slots must end before VALUES, which leaves room
        // for (512 - 64) / 4 = 112 of them.
        for (u32 i = 0; i < resources.size(); ++i)
            desc.layout.bindings.push_back({id(resources[i]), 3, 64 + 4 * i});
        // Points the binding at the variables, which start at VALUES in the same image. It is
        // copied to byte 0 and must end before byte 64, where the resource slots begin.
        const ConstantBufferReference reference{0x04000001, 0, VALUES, 1024, 0};
        std::memcpy(image.data(), &reference, sizeof reference);
        desc.passes.resize(1);
        desc.passes.back().slots[CONFIG] = {0, LAYER_SORT_EXPLICIT, 0x100};
        shader.handle = 0x0a000007;
        shader.desc = &desc;
        // Holds raw pointers into image and the layout vector, so it is filled last: growing
        // either vector afterwards would leave it dangling.
        block = {&desc.layout, image.data(), desc.constant_buffer_layouts.size(), desc.constant_buffer_layouts.data()};
        // The only layer, at index 0. A render context set to layer index 1 therefore finds no
        // binding in this instance.
        instance.layers.push_back({&shader, &block});
    }

    // Declared first because desc and instance are constructed with it and must be destroyed
    // before it.
    test::TestAllocator allocator{"shader"};
    ShaderTemplateDesc desc;
    ShaderTemplate shader;
    ShaderInstance instance;
    std::vector<u8> image;
    ShaderDataBlock block{};
};

// The constants of the one recorded job, read by variable or resource position.
struct JobImage {
    // Owns nothing: both pointers reach into the recorded packet, so values have to be read while
    // that packet is alive.
    const char *bytes = nullptr;
    const DrawRecord *job = nullptr;
    // Component 3 of variable 4 is read at byte 512 + 64 + 12 = 588. The offsets must agree with
    // those PassShader declares.
    f32 number(u32 variable, u32 component = 0) const { return at<f32>(bytes, VALUES + 16 * variable + 4 * component); }
    // Reads the same bytes as number(variable), but as an integer; element counts of buffers are
    // stored that way and would be meaningless as floats.
    u32 word(u32 variable) const { return at<u32>(bytes, VALUES + 16 * variable); }
    u32 slot(u32 resource) const { return at<u32>(bytes, 64 + 4 * resource); }
    // Looks at the first component only, which is enough to show that no size was written to the
    // variable.
    bool untouched(u32 variable) const { return at<u32>(bytes, VALUES + 16 * variable) == 0xabababab; }
};

class FullscreenPassTest : public ::testing::Test {
protected:
    // Wires the device, packet allocator, layer config and resource set together so that a pass
    // can be recorded with no window or GPU. The state is created with neither a resource context
    // nor a rect; the last test passes both.
    FullscreenPassTest()
    {
        config.index = CONFIG;
        device.set_tagged_heap(&heap);
        render_context.set_packet_allocator(packets);
        render_context.set_layer_config(&config, &resources);
        render_context.set_render_layer_index(0);
        context.device = &device;
        context.resources = &resources;
        // A part of the target and not the whole, so a pass that ignored the viewport would give
        // different numbers.
        context.viewport = {0.25f, 0.5f, 0.5f, 0.25f, 0.0f, 1.0f};
        FullscreenPassState::create(state, memory, nullptr, nullptr);
    }
    // Runs while the members are still alive, which destroy needs in order to give its allocations
    // back to memory. The heap is released by tag number, so this relies on the fixture's one
    // new_tag() call having returned 0.
    ~FullscreenPassTest() override
    {
        FullscreenPassState::destroy(state, memory, nullptr);
        heap.free_tag(0);
        heap.release_tag(0);
        heap.release_allocator(packets);
    }

    // Each target is allocated on its own because the resource set keeps its address: the vector
    // of owners may grow without moving it. Handles combine the type in the top byte with a count
    // from 1, so no two targets share one. Tests rely on targets[] being in creation order.
    RenderResource &target(const std::string &name, u32 width, u32 height, u32 mips = 1)
    {
        targets.push_back(std::make_unique<RenderResource>(HANDLE_RENDER_TARGET));
        RenderResource &t = *targets.back();
        t.handle = HANDLE_RENDER_TARGET << 24 | u32(targets.size());
        t.width = width;
        t.height = height;
        t.mip_levels = mips;
        resources.set(id(name), &t);
        return t;
    }
    // Works like target() with its own list and count. The size is in bytes; the element format
    // decides how many elements that makes.
    RawBufferDescription &buffer(const std::string &name, u32 size, u32 format)
    {
        buffers.push_back(std::make_unique<RawBufferDescription>());
        RawBufferDescription &b = *buffers.back();
        b.handle = HANDLE_RAW_BUFFER << 24 | u32(buffers.size());
        b.size = size;
        b.element_format = format;
        resources.set(id(name), &b);
        return b;
    }
    // The description points into the fixture's outputs vector, so it stays usable after the
    // argument is gone, but the next call to pass() rewrites the list that earlier descriptions
    // point at. Descriptions kept side by side must name the same outputs.
    FullscreenPassDescription pass(const PassShader &shader, const std::vector<u32> &outputs_, u32 mip = 0)
    {
        outputs = outputs_;
        FullscreenPassDescription d;
        d.shader = &shader.instance;
        d.outputs = outputs.data();
        d.output_count = u32(outputs.size());
        d.output_mip_level = mip;
        d.instance_count = 1;
        return d;
    }
    void render(const FullscreenPassDescription &d, u64 key = 0x500)
    {
        FullscreenPassState::render(state, d, render_context, key, context);
    }
    // Walks the entries in order and, within each, the packets chained by next, so the tests can
    // index one flat list across entry borders.
    std::vector<const RenderPacket *> recorded()
    {
        std::vector<const RenderPacket *> out;
        for (const RenderContextEntry &e : render_context.entries())
            for (const RenderPacket *p = e.packet; p; p = p->next)
                out.push_back(p);
        return out;
    }
    std::vector<u32> kinds()
    {
        std::vector<u32> out;
        for (const RenderPacket *p : recorded())
            out.push_back(p->kind);
        return out;
    }
    // The image of the run's job; bytes null when no job was recorded.
    JobImage job()
    {
        // constants_offset counts from the start of the DrawRecord, not of the packet. If a run
        // recorded several jobs, the last one would be returned.
        JobImage image;
        for (const RenderPacket *p : recorded())
            if (p->kind == PACKET_RENDER_JOB) {
                image.job = reinterpret_cast<const DrawRecord *>(const_cast<RenderPacket *>(p)->payload());
                image.bytes = reinterpret_cast<const char *>(image.job) + image.job->constants_offset;
            }
        return image;
    }
    u32 count(u32 kind)
    {
        u32 n = 0;
        for (u32 k : kinds())
            n += k == kind;
        return n;
    }

    // The order of these members matters: heap draws on backing, and packets is taken from heap in
    // its own initializer. Destruction runs the other way round.
    test::TestAllocator backing{"passes"};
    test::TestAllocator memory{"pass state"};
    TaggedHeap heap{backing, 4096, 0x20000};
    TaggedHeapAllocator *packets = heap.acquire_allocator(heap.new_tag());
    test::RecordingRenderDevice device;
    LayerConfigSetEntry config{*default_allocator()};
    RenderResourceSet resources{*default_allocator()};
    std::vector<std::unique_ptr<RenderResource>> targets;
    std::vector<std::unique_ptr<RawBufferDescription>> buffers;
    std::vector<u32> outputs;
    std::vector<u32> names;
    RenderContext render_context{*default_allocator()};
    ResourceGeneratorContext context;
    FullscreenPassState state;
};

// Checks the exact packet sequence of a run, then reads single payloads by their place in it.
TEST_F(FullscreenPassTest, TargetsAndViewportsOfOneRun)
{
    std::vector<std::string> nine;
    for (u32 i = 0; i < 9; ++i) {
        nine.push_back("o" + std::to_string(i));
        target(nine.back(), 64, 64);
    }
    const RenderResource &depth = target("depth", 64, 64);
    // With uv_scale_bias no vertex buffer update is recorded, which would otherwise shift the
    // packet indices used below.
    PassShader shader({"uv_scale_bias"}); // the quad's coordinates are not rewritten
    struct Case {
        const char *name;
        u32 outputs;
        bool depth;
        u32 clear_flags;
        bool respect_dest;
    };
    const Case cases[] = {
        {"nine outputs: the first eight bound", 9, false, 0, true},
        {"two outputs: the other slots unbound, a clear", 2, true, CLEAR_SURFACE | CLEAR_DEPTH, true},
        {"the depth-stencil target alone is the reference", 0, true, 0, true},
        {"the destination's viewport ignored and restored after", 1, false, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the packets of the previous case, so recorded() sees one run; the layer index is
        // set anew each time.
        render_context.reset();
        render_context.set_render_layer_index(0);
        std::vector<u32> out;
        for (u32 i = 0; i < c.outputs; ++i)
            out.push_back(id(nine[i]));
        FullscreenPassDescription d = pass(shader, out, 0);
        d.depth_stencil_target = c.depth ? id("depth") : 0;
        d.clear_flags = c.clear_flags;
        d.respect_dest_viewport = c.respect_dest;
        render(d);

        // All eight target slots get a packet whatever the output count, since an unbound slot
        // must be cleared of what an earlier pass left there. The clear follows the binding, as it
        // acts on the bound targets.
        std::vector<u32> expected = {PACKET_VIEW_COUNT};
        expected.insert(expected.end(), 8, PACKET_SET_RENDER_TARGET);
        expected.push_back(PACKET_SET_DEPTH_STENCIL_TARGET);
        if (c.clear_flags)
            expected.push_back(PACKET_CLEAR);
        expected.insert(expected.end(), {PACKET_SET_VIEWPORTS, PACKET_SET_SCISSOR_RECTS, PACKET_RENDER_JOB});
        if (!c.respect_dest)
            expected.insert(expected.end(), {PACKET_SET_VIEWPORTS, PACKET_SET_SCISSOR_RECTS});
        // An assertion and not an expectation, because the lines below index the packets and would
        // run past the end of a shorter list.
        ASSERT_EQ(kinds(), expected);

        const std::vector<const RenderPacket *> p = recorded();
        auto payload = [](const RenderPacket *packet) { return const_cast<RenderPacket *>(packet)->payload(); };
        EXPECT_EQ(at<u32>(payload(p[0]), 0), 1u); // one draw per instance
        // The payload carries the slot number at byte 0 and the resource pointer at byte 8. In the
        // nine-output case the loop shows o0 to o7 bound; the exact sequence above already rules
        // out a ninth packet.
        for (u32 slot = 0; slot < 8; ++slot) {
            EXPECT_EQ(at<u32>(payload(p[1 + slot]), 0), slot);
            const RenderResource *bound = at<const RenderResource *>(payload(p[1 + slot]), 8);
            EXPECT_EQ(bound, slot < c.outputs ? targets[slot].get() : nullptr) << "slot " << slot;
        }
        EXPECT_EQ(at<const RenderResource *>(payload(p[9]), 0), c.depth ? &depth : nullptr);
        if (c.clear_flags)
            EXPECT_EQ(at<u32>(payload(p[10]), 0), c.clear_flags);
        // Packet 0 is the view count, 1 to 8 the targets and 9 the depth-stencil target, so the
        // viewport is packet 10, or 11 when a clear comes between.
        const u32 v = c.clear_flags ? 11 : 10;
        const NormalizedViewport drawn = at<NormalizedViewport>(payload(p[v]), 8);
        const NormalizedRect scissor = at<NormalizedRect>(payload(p[v + 1]), 8);
        // Ignoring the destination viewport means drawing to the whole target, which is the unit
        // rectangle in normalized coordinates.
        const NormalizedViewport expected_viewport =
            c.respect_dest ? context.viewport : NormalizedViewport{0, 0, 1, 1, 0, 1};
        EXPECT_EQ(std::memcmp(&drawn, &expected_viewport, sizeof drawn), 0);
        EXPECT_EQ(scissor.x, expected_viewport.x);
        EXPECT_EQ(scissor.height, expected_viewport.height);

        const std::vector<RenderContextEntry> entries(render_context.entries().begin(), render_context.entries().end());
        // The restore is an entry of its own under the run's key plus one: 0x500 + 1 = 0x501. Its
        // viewport is packet v + 3, after the viewport, the scissor and the job.
        if (!c.respect_dest) {
            ASSERT_EQ(entries.size(), 3u);
            EXPECT_EQ(entries[2].sort_key, 0x501u);
            const NormalizedViewport restored = at<NormalizedViewport>(payload(p[v + 3]), 8);
            EXPECT_EQ(std::memcmp(&restored, &context.viewport, sizeof restored), 0);
        }
    }
}

// The reference is the first output or, with no outputs, the depth-stencil target; its size feeds
// the size variables.
TEST_F(FullscreenPassTest, PassVariablesFollowTheReferenceAndTheMip)
{
    target("hdr", 1024, 512, 4);
    target("shadow_depth", 300, 200, 1);
    PassShader shader(
        {"output_target_size", "output_target_base_size", "input_mip_level", "output_mip_level", "uv_scale_bias"});
    struct Case {
        const char *name;
        const char *output; // empty: only the depth-stencil target
        u32 mip;
        bool recorded;
        f32 size[2], base[2], input_mip;
    };
    // At mip 2 the size is 1024 >> 2 = 256 by 512 >> 2 = 128, while the base size stays whole. The
    // input mip is the output mip minus one: 2 gives 1, and 0 wraps to 4294967295, which a 32-bit
    // float rounds to 4294967296. A chain of 4 levels ends at mip 3, so mip 4 is refused.
    const Case cases[] = {
        {"mip 2 of 1024 x 512", "hdr", 2, true, {256, 128}, {1024, 512}, 1.0f},
        {"mip 0: the input mip wraps", "hdr", 0, true, {1024, 512}, {1024, 512}, 4294967296.0f},
        {"a mip past the chain", "hdr", 4, false, {}, {}, 0},
        {"the depth-stencil target's size", "", 0, true, {300, 200}, {300, 200}, 4294967296.0f},
        {"a missing reference", "missing", 0, false, {}, {}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        render_context.reset();
        render_context.set_render_layer_index(0);
        FullscreenPassDescription d =
            pass(shader, *c.output ? std::vector<u32>{id(c.output)} : std::vector<u32>{}, c.mip);
        d.depth_stencil_target = *c.output ? 0 : id("shadow_depth");
        d.instance_count = 3;
        render(d);
        // A refused run records nothing at all, not even targets or viewports, so no half-set
        // state is left for later passes.
        if (!c.recorded) {
            EXPECT_TRUE(render_context.entries().empty());
            continue;
        }
        const JobImage image = job();
        ASSERT_NE(image.bytes, nullptr);
        // Indices follow the names given to the shader above: 0 is the size at the mip, 1 the base
        // size, 2 the input mip and 3 the output mip.
        EXPECT_EQ(image.number(0, 0), c.size[0]);
        EXPECT_EQ(image.number(0, 1), c.size[1]);
        EXPECT_EQ(image.number(1, 0), c.base[0]);
        EXPECT_EQ(image.number(1, 1), c.base[1]);
        EXPECT_EQ(image.number(2), c.input_mip);
        EXPECT_EQ(image.number(3), f32(c.mip));
        // The source viewport scales and biases the coordinates.
        EXPECT_EQ(image.number(4, 0), 0.25f);
        EXPECT_EQ(image.number(4, 3), 0.25f);
        EXPECT_EQ(image.job->instance_count, 3u);
    }
}

// Differs from a missing reference, which records nothing: here the target is valid and only the
// shader has no pass for the layer.
TEST_F(FullscreenPassTest, ALayerWithoutThePassRecordsTargetsButNoJob)
{
    target("hdr", 64, 64);
    PassShader shader({"output_target_size"});
    render_context.set_render_layer_index(1); // the instance has no binding there
    render(pass(shader, {id("hdr")}));
    // One packet binds hdr and seven unbind the other slots.
    EXPECT_EQ(count(PACKET_SET_RENDER_TARGET), 8u);
    EXPECT_EQ(count(PACKET_SET_VIEWPORTS), 1u);
    EXPECT_EQ(count(PACKET_RENDER_JOB), 0u);
}

// An input's index in the list picks the names it binds to, so a missing or unusable entry must
// not shift the ones after it.
TEST_F(FullscreenPassTest, InputsAndUavsBindByPosition)
{
    target("hdr", 1024, 512, 4);
    target("small", 2, 2, 1);
    const RawBufferDescription &counted = buffer("counted", 48, BUFFER_R32G32B32F);
    const RawBufferDescription &unknown = buffer("unknown", 48, BUFFER_UNKNOWN);
    // Variables: 0 input0_size, 1 input0_inv_size, 2 input_texture1_size (fallback), 3 inv_input_texture1_size,
    // 4 input1_base_size, 5 input2_size, 6 input2_inv_size, 7 uav0_size, 8 input16_size, 9 input15_size.
    PassShader shader({"input0_size", "input0_inv_size", "input_texture1_size", "inv_input_texture1_size",
                       "input1_base_size", "input2_size", "input2_inv_size", "uav0_size", "input16_size",
                       "input15_size"},
                      {"input0", "input_texture1", "input2", "uav0", "input16", "input15", "input3"});
    // Positions 0 to 3 cover a sized buffer, a texture, a buffer without an element size and a
    // name absent from the resource set.
    std::vector<u32> inputs = {id("counted"), id("hdr"), id("unknown"), id("missing")};
    // Fills positions 4 to 14 so that small lands exactly on 15, the last position with a name.
    for (u32 i = 4; i < 15; ++i)
        inputs.push_back(id("hdr"));
    inputs.push_back(id("small")); // position 15
    inputs.push_back(id("hdr"));   // position 16: past the tables
    const std::vector<u32> uavs = {id("small")};
    // Mip 2 applies to inputs and UAVs as well as to the output, which is why hdr is expected as
    // 256 x 128 below.
    FullscreenPassDescription d = pass(shader, {id("hdr")}, 2);
    d.inputs = inputs.data();
    d.input_count = u32(inputs.size());
    d.uavs = uavs.data();
    d.uav_count = 1;
    render(d);

    // Slots follow the shader's resource list: 0 input0, 1 input_texture1, 2 input2, 3 uav0, 4
    // input16, 5 input15, 6 input3.
    const JobImage image = job();
    ASSERT_NE(image.bytes, nullptr);
    // A 48-byte buffer of three-float elements holds 4: an integer count and its inverse.
    EXPECT_EQ(image.slot(0), counted.handle);
    // Three floats take 12 bytes and 48 / 12 = 4. The count is read as an integer, its inverse 1 /
    // 4 as a float.
    EXPECT_EQ(image.word(0), 4u);
    EXPECT_EQ(image.number(1), 0.25f);
    // A shader knowing only the older names still gets input 1, at the pass's mip.
    EXPECT_EQ(image.slot(1), targets[0]->handle);
    EXPECT_EQ(image.number(2, 0), 256.0f);
    EXPECT_EQ(image.number(2, 1), 128.0f);
    EXPECT_EQ(image.number(3, 0), 1.0f / 256);
    // The base size ignores the pass's mip and stays at the full width.
    EXPECT_EQ(image.number(4, 0), 1024.0f);
    // A buffer of no element size binds its handle only; a missing name binds nothing.
    EXPECT_EQ(image.slot(2), unknown.handle);
    EXPECT_TRUE(image.untouched(5));
    EXPECT_TRUE(image.untouched(6));
    EXPECT_EQ(image.slot(6), 0xabababab);
    // A target smaller than the mip is at least one pixel; UAVs take their own table.
    EXPECT_EQ(image.number(9, 0), 1.0f);
    EXPECT_EQ(image.number(7, 1), 1.0f);
    EXPECT_EQ(image.slot(3), targets[1]->handle);
    // The 17th input has no name to bind to.
    EXPECT_EQ(image.slot(4), 0xabababab);
    EXPECT_TRUE(image.untouched(8));
}

// The steps share one state and must run in order: whether a step uploads depends on the viewport
// of the step before it.
TEST_F(FullscreenPassTest, TextureCoordinatesFollowTheSourceViewportOncePerChange)
{
    target("hdr", 1000, 400);
    PassShader plain({"output_target_size"});
    // The size 1000 x 400 is chosen so that edges snapped to whole pixels differ from the raw
    // viewport fractions.
    const FullscreenPassDescription d = pass(plain, {id("hdr")});
    struct Step {
        NormalizedViewport viewport;
        bool upload;
        f32 left, mid, right, top, bottom;
    };
    const Step steps[] = {
        // x0 = floor(1000 * 0.25) = 250, x1 = 250 + floor(1000 * 0.5) = 750, y0 = 200, y1 = 200 + 100.
        {{0.25f, 0.5f, 0.5f, 0.25f, 0, 1}, true, 0.25f, 0.5f, 0.75f, 0.5f, 0.75f},
        {{0.25f, 0.5f, 0.5f, 0.25f, 0, 0.5f}, false, 0.25f, 0.5f, 0.75f, 0.5f, 0.75f}, // depth alone: no change
        // x0 = floor(333.3) = 333, x1 = 333 + 333 = 666, xm = 499.5.
        {{0.3333f, 0, 0.3333f, 1, 0, 1}, true, 0.333f, 0.4995f, 0.666f, 0, 1},
    };
    for (const Step &s : steps) {
        render_context.reset();
        render_context.set_render_layer_index(0);
        context.viewport = s.viewport;
        render(d);
        // The second step changes only the maximum depth, which has no part in the coordinates, so
        // nothing is uploaded and the old coordinates still hold.
        EXPECT_EQ(count(PACKET_UPDATE_VERTEX_BUFFER), s.upload ? 1u : 0u);
        // The quad is two halves of four vertices each, split down the middle, so the mid column
        // occurs in both. Mid is the mean of the snapped edges: (250 + 750) / 2 / 1000 = 0.5 in
        // the first step.
        const f32 expected[8][2] = {{s.mid, s.bottom},   {s.mid, s.top},   {s.left, s.top}, {s.left, s.bottom},
                                    {s.right, s.bottom}, {s.right, s.top}, {s.mid, s.top},  {s.mid, s.bottom}};
        for (u32 k = 0; k < 8; ++k) {
            f32 u, v;
            state.texture_coordinate(k, u, v);
            EXPECT_FLOAT_EQ(u, expected[k][0]) << "vertex " << k;
            EXPECT_FLOAT_EQ(v, expected[k][1]) << "vertex " << k;
        }
    }

    // A shader that scales by uv_scale_bias, or a pass that ignores the source viewport, leaves the quad alone.
    PassShader scaling({"uv_scale_bias"});
    FullscreenPassDescription whole = pass(plain, {id("hdr")});
    whole.respect_src_viewport = false;
    for (const FullscreenPassDescription &other : {pass(scaling, {id("hdr")}), whole}) {
        render_context.reset();
        render_context.set_render_layer_index(0);
        // Differs from the last step's viewport, so a pass that followed it would have to upload;
        // the zero below is then not merely an unchanged viewport.
        context.viewport = {0, 0, 0.5f, 0.5f, 0, 1};
        render(other);
        EXPECT_EQ(count(PACKET_RENDER_JOB), 1u);
        EXPECT_EQ(count(PACKET_UPDATE_VERTEX_BUFFER), 0u);
    }
}

// A kernel has no output to take a mip from, so hdr is expected at its full 640 x 360.
TEST_F(FullscreenPassTest, ComputeKernelsBindTheirInputsAndUavsAtTheTopMip)
{
    target("hdr", 640, 360);
    const RawBufferDescription &lights = buffer("lights", 160, BUFFER_R32G32B32A32F);
    test::RenderConfigBlob blob(R"(e = {type = "compute_kernel" input = ["hdr"] uav = ["lights"] thread_count_x = 1})");
    ModifierParseArgs args;
    ComputeKernelModifier kernel(memory);
    kernel.parse(blob["e"], args);
    PassShader shader({"input0_size", "uav0_size"}, {"input0", "uav0"});
    // The parsed block names no shader, so the in-memory one is put in as layer 0, the layer the
    // fixture's context is set to.
    kernel.shader.layers.push_back(shader.instance.layers[0]);
    kernel.run(render_context, 0x500, context);

    const JobImage image = job();
    ASSERT_NE(image.bytes, nullptr);
    EXPECT_EQ(image.slot(0), targets[0]->handle);
    EXPECT_EQ(image.number(0, 0), 640.0f);
    EXPECT_EQ(image.number(0, 1), 360.0f);
    EXPECT_EQ(image.slot(1), lights.handle);
    // Elements of four floats take 16 bytes, so 160 bytes hold 10.
    EXPECT_EQ(image.word(1), 10u);
}

// Creation and release are recorded into resource contexts and reach the device's packet list on
// execute, so each half of the test executes its context before counting.
TEST_F(FullscreenPassTest, TheQuadIsMadeAndReleasedThroughResourceContexts)
{
    RenderResourceContext *making = device.new_resource_context();
    ASSERT_NE(making, nullptr);
    FullscreenPassState made;
    const FullscreenRect right_half{0.5f, 0.0f, 0.5f, 1.0f};
    FullscreenPassState::create(made, memory, making, &right_half);
    device.execute_resource_contexts(1, &making, 0);
    device.release_resource_context(making);
    ASSERT_EQ(device.packets.size(), 3u);
    EXPECT_EQ(device.packets[0].kind, u32(CREATE_VERTEX_BUFFER));
    EXPECT_EQ(device.packets[1].kind, u32(CREATE_VERTEX_DESCRIPTION));
    EXPECT_EQ(device.packets[2].kind, u32(CREATE_INDEX_BUFFER));
    // The geometry must refer to the vertex buffer the state holds, or later coordinate updates
    // would go to a buffer that is not drawn.
    EXPECT_EQ(made.geometry->handles()[0], made.vertex_buffer.handle);
    EXPECT_NE(made.vertex_buffer.handle, FullscreenPassState::NO_VERTEX_BUFFER);
    // Two triangles for each half of the quad.
    EXPECT_EQ(made.geometry->primitive_count, 4u);

    // Forgets the creation packets, so the count below covers releases alone.
    device.packets.clear();
    RenderResourceContext *releasing = device.new_resource_context();
    FullscreenPassState::destroy(made, memory, releasing);
    FullscreenPassState::destroy(made, memory, releasing); // the second releases nothing
    device.execute_resource_contexts(1, &releasing, 0);
    device.release_resource_context(releasing);
    // One release for each of the three resources made above; a second destroy that released again
    // would give six. The cleared geometry pointer marks the state as empty.
    EXPECT_EQ(device.packets.size(), 3u);
    EXPECT_EQ(made.geometry, nullptr);
}

} // namespace fullscreen_pass_test
} // namespace ironfern
