// Filling a render job's data image: automatic matrices against products and inverses computed here, resource slots
// from local, global (through the swap chain's aliases) and volume-set resources, and the context block's values and
// resources over what the instance set, including arrays of other lengths and strides.
#include "foundation/id_string.h"
#include "foundation/memory.h"
#include "foundation/tagged_heap.h"
#include "recording_render_device.h"
#include "render/render_resource.h"
#include "render/render_resource_set.h"
#include "render/shader_instance.h"
#include "render/shader_job_context.h"
#include "render/shader_template.h"
#include "render/shader_variable_block.h"
#include "render/variable_mapping.h"
#include "support/test_allocator.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace ironfern {
namespace shader_job_context_test {

using test::TestAllocator;

u32 id(const char *name)
{
    return IdString32(name).id;
}

// The id under which the first test's template declares its integer variable. A job fills it from
// the context's flag as 1 or 0, so a flag of 7 reads back as 1.
constexpr u32 FLAG_NAME = 0x5535c51f;
// Being non-zero, the filler tells a written 0 from a byte left alone. A job that wrote 0xab
// itself would still pass for untouched, so untouched() suits ranges where a write would show
// other bytes.
constexpr u8 UNTOUCHED = 0xab;

// A template built in code with its mapping, and one job image laid out by it (filled with UNTOUCHED).
struct Job {
    // The image and the layout's data_size start out equal. A block smaller than the template gets
    // no writes at all, so the tests that expect values depend on this.
    explicit Job(u32 data_size) : desc(allocator), mapping(allocator), image(data_size, UNTOUCHED)
    {
        desc.layout.data_size = data_size;
    }
    // Adds a binding and its layout together, so that the n-th constant buffer binding belongs to
    // the n-th layout. Variable offsets count from base, not from the start of the image. Finish
    // with the returned reference before the next buffer() call, because the resize there may move
    // the layouts.
    ConstantBufferLayout &buffer(u32 kind, u32 slot, u32 base)
    {
        desc.layout.bindings.push_back({id("cb"), kind, slot});
        desc.constant_buffer_layouts.resize(desc.constant_buffer_layouts.size() + 1);
        desc.constant_buffer_layouts.back().base_offset = base;
        return desc.constant_buffer_layouts.back();
    }
    // The slot is a byte offset into the image, where the job writes a 32-bit handle; a resource
    // at slot 300 is read back with word(300). Unlike variables, it is not shifted by a buffer's
    // base.
    void resource(const char *name, u32 slot) { desc.layout.bindings.push_back({id(name), 3, slot}); }
    void build()
    {
        // Must follow the last buffer() and resource() call: the mapping is made from the finished
        // description, and the block keeps raw pointers to the image and the layouts. Later
        // refills of the image keep its size, so its address in the block stays valid.
        mapping.build(desc);
        block = {&desc.layout, image.data(), desc.constant_buffer_layouts.size(), desc.constant_buffer_layouts.data()};
        context.block = &block;
    }
    void apply() { apply_variables(mapping, context); }

    Matrix4x4 matrix(u32 at) const // reads a transposed matrix back
    {
        Matrix4x4 m;
        // Swaps rows and columns while reading. A translation's x is element 12 (r = 3, c = 0) and
        // is fetched from byte 4 * (4 * 0 + 3) = 12 of the stored matrix; without the
        // transposition it would lie at byte 48.
        for (u32 r = 0; r < 4; ++r)
            for (u32 c = 0; c < 4; ++c)
                std::memcpy(&m.m[4 * r + c], image.data() + at + 4 * (4 * c + r), 4);
        return m;
    }
    u32 word(u32 at) const
    {
        u32 v;
        // Copying the bytes works at whatever offset a test picks and avoids reading a u8 buffer
        // through a pointer to another type.
        std::memcpy(&v, image.data() + at, 4);
        return v;
    }
    f32 number(u32 at) const
    {
        f32 v;
        std::memcpy(&v, image.data() + at, 4);
        return v;
    }
    bool untouched(u32 at, u32 bytes) const
    {
        for (u32 i = 0; i < bytes; ++i)
            if (image[at + i] != UNTOUCHED)
                return false;
        return true;
    }

    // Declared first because desc and mapping are constructed with it: members are built in
    // declaration order and destroyed in reverse, so it outlives both.
    TestAllocator allocator{"job"};
    ShaderTemplateDesc desc;
    VariableMapping mapping;
    std::vector<u8> image;
    ShaderDataBlock block{};
    ShaderJobContext context;
};

// Row-major product for row vectors: a is applied first, then b. World to clip space is therefore
// product(product(world, view), proj).
Matrix4x4 product(const Matrix4x4 &a, const Matrix4x4 &b)
{
    Matrix4x4 out;
    for (u32 r = 0; r < 4; ++r)
        for (u32 c = 0; c < 4; ++c) {
            f32 sum = 0;
            for (u32 k = 0; k < 4; ++k)
                sum += a.m[4 * r + k] * b.m[4 * k + c];
            out.m[4 * r + c] = sum;
        }
    return out;
}

Matrix4x4 translation(f32 x, f32 y, f32 z)
{
    // With row vectors the offset sits in the last row, elements 12 to 14, not in the last column.
    Matrix4x4 m = Matrix4x4::identity();
    m.m[12] = x;
    m.m[13] = y;
    m.m[14] = z;
    return m;
}

void expect_near(const Matrix4x4 &a, const Matrix4x4 &b, f32 tolerance)
{
    // An absolute tolerance per element, for matrices that the job multiplies or inverts. Rounding
    // may differ there from the sums in product(), while matrices that are merely passed through
    // are compared bit by bit.
    for (u32 i = 0; i < 16; ++i)
        EXPECT_NEAR(a.m[i], b.m[i], tolerance) << "element " << i;
}

TEST(ApplyVariables, AutomaticMatricesAreTheJobsProductsAndInversesTransposed)
{
    // The image holds two buffers. The first starts at 64 and ends with the integer at 64 + 768,
    // so its last byte is below 836; the second starts at 900 and declares "world" again, to show
    // that one name may be filled in several buffers.
    Job j(1024);
    ConstantBufferLayout &own = j.buffer(BINDING_CONSTANT_BUFFER, 0, 64);
    const char *const matrices[] = {"world",         "inv_world",       "view",           "inv_view",
                                    "proj",          "world_view",      "inv_world_view", "view_proj",
                                    "inv_view_proj", "world_view_proj", "last_world",     "bounding_volume"};
    // The place in the list gives the offset used by the checks below: "world_view" is entry 5, so
    // it lies at 5 * 64 = 320 from the buffer's base. Reordering the names means changing those
    // offsets too.
    for (u32 i = 0; i < 12; ++i)
        own.variables.push_back({SHADER_VARIABLE_MATRIX4X4, 1, id(matrices[i]), 64 * i, 64});
    own.variables.push_back({SHADER_VARIABLE_INTEGER, 1, FLAG_NAME, 768, 4});
    j.buffer(BINDING_CONSTANT_BUFFER_2, 24, 900)
        .variables.push_back({SHADER_VARIABLE_MATRIX4X4, 1, id("world"), 0, 64});
    j.build();

    // A rotation about z, a scale of 2 along z and a translation. The scale makes the inverse
    // differ from a transposed rotation, so a shortcut for rigid matrices would fail the inverse
    // checks.
    const Matrix4x4 world = {{0.8f, 0.6f, 0, 0, -0.6f, 0.8f, 0, 0, 0, 0, 2, 0, 3, -4, 5, 1}};
    const Matrix4x4 view = {{1, 0, 0, 0, 0, 0, -1, 0, 0, 1, 0, 0, -7, 2, 9, 1}};
    // The last column is 0, 0, 1, 0 instead of 0, 0, 0, 1, so inverting view_proj takes a full 4x4
    // inverse; one that assumes an affine matrix would give a wrong result.
    const Matrix4x4 proj = {{1.5f, 0, 0, 0, 0, 2.5f, 0, 0, 0, 0, 1.01f, 1, 0, 0, -0.101f, 0}};
    const JobBoundingBox box = {{-1, -2, -3}, {4, 5, 6}, 9};
    j.context.world = world;
    j.context.view = view;
    j.context.proj = proj;
    j.context.last_world = translation(1, 2, 3);
    j.context.bounding_box = &box;
    j.context.flag = 7;
    j.apply();

    const u32 base = 64;
    // World, view, proj and last_world are expected bit for bit, since the job only rearranges
    // their elements and does no arithmetic on them.
    EXPECT_EQ(std::memcmp(j.matrix(base).m, world.m, 64), 0);
    EXPECT_EQ(std::memcmp(j.matrix(900).m, world.m, 64), 0) << "the second buffer's world is written too";
    EXPECT_EQ(std::memcmp(j.matrix(base + 128).m, view.m, 64), 0);
    EXPECT_EQ(std::memcmp(j.matrix(base + 256).m, proj.m, 64), 0);
    EXPECT_EQ(std::memcmp(j.matrix(base + 640).m, j.context.last_world.m, 64), 0);
    expect_near(j.matrix(base + 320), product(world, view), 1e-4f);
    expect_near(j.matrix(base + 448), product(view, proj), 1e-4f);
    expect_near(j.matrix(base + 576), product(product(world, view), proj), 1e-4f);
    // Each inverse times its matrix is the identity.
    const struct {
        u32 at;
        Matrix4x4 of;
    } inverses[] = {
        {base + 64, world}, {base + 192, view}, {base + 384, product(world, view)}, {base + 512, product(view, proj)}};
    // Multiplying back to the identity checks an inverse without a second inversion routine in the
    // test. The matrices in the table are built with product(), independently of what the job
    // stored for world_view and view_proj.
    for (const auto &inv : inverses) {
        SCOPED_TRACE(inv.at);
        expect_near(product(j.matrix(inv.at), inv.of), Matrix4x4::identity(), 1e-4f);
    }
    // Rows 0 and 1 are the box's minimum and maximum, row 2 is maximum minus minimum: 4 - (-1) =
    // 5, 5 - (-2) = 7, 6 - (-3) = 9. The matrix is stored transposed like the others.
    const Matrix4x4 volume = {{-1, -2, -3, 0, 4, 5, 6, 0, 5, 7, 9, 0, 0, 0, 0, 0}};
    EXPECT_EQ(std::memcmp(j.matrix(base + 704).m, volume.m, 64), 0);
    EXPECT_EQ(j.word(base + 768), 1u);

    // Without a box the volume is left as it was; a zero flag writes 0.
    std::fill(j.image.begin(), j.image.end(), UNTOUCHED);
    j.context.bounding_box = nullptr;
    j.context.flag = 0;
    j.apply();
    EXPECT_TRUE(j.untouched(base + 704, 64));
    EXPECT_EQ(j.word(base + 768), 0u);

    // An image smaller than the template's (a block of another template) is not written at all.
    std::fill(j.image.begin(), j.image.end(), UNTOUCHED);
    // 512 bytes are fewer than the 1024 of the template the mapping was built from. The refusal is
    // for the whole job: even "world" at 64, which would fit in 512 bytes, stays unwritten.
    ShaderTemplateLayout smaller(j.allocator);
    smaller.data_size = 512;
    j.block.layout = &smaller;
    j.apply();
    EXPECT_TRUE(j.untouched(0, 1024));
}

// Records of a volume set: a pose at a centre, a radius term and a local box.
VolumeRecord volume(u32 handle, Vector3 centre, f32 radius_term, f32 half_extent)
{
    // The box is given relative to the pose and the pose only translates, so in world space it
    // spans centre plus and minus half_extent. A centre at x = 50 with a half extent of 5 covers
    // 45 to 55.
    const Matrix4x4 pose = translation(centre.x, centre.y, centre.z);
    return {
        handle, pose, radius_term, {-half_extent, -half_extent, -half_extent}, {half_extent, half_extent, half_extent}};
}

TEST(ApplyVariables, ResourceSlotsTakeLocalThenGlobalThenVolumeResources)
{
    // The device is given the heap and the heap its backing allocator, so they are declared in
    // that order and destroyed in reverse.
    TestAllocator backing{"device"};
    TaggedHeap heap{backing, 4096, 0x20000};
    test::RecordingRenderDevice device;
    device.set_tagged_heap(&heap);
    RenderResource back_buffer(HANDLE_BACK_BUFFER);
    // The kind goes in the top byte and the index, 9 here, in the low 24 bits. A handle whose low
    // 24 bits are all set has no index, which is why 0xffffff is the value expected of a slot that
    // nothing fills.
    back_buffer.handle = HANDLE_BACK_BUFFER << 24 | 9;
    device.add_swap_chain_aliases(0, &back_buffer);
    device.select_swap_chain(0);

    Job j(64);
    // One name for each way a slot can be resolved. Slot i is written at byte 4 * i, so "unbound",
    // the last, is checked at 28.
    const char *const slots[] = {"diffuse", "normal", "scene", "missing", "light", "probe", "single", "unbound"};
    for (u32 i = 0; i < 8; ++i)
        j.resource(slots[i], 4 * i);
    j.build();

    ShaderLocalResources local(j.allocator);
    // Names and handles are parallel arrays, so each name is pushed together with its handle.
    local.names.push_back(id("diffuse"));
    local.handles.push_back(0x00000011);
    local.names.push_back(id("unbound"));
    local.handles.push_back(0x00ffffff); // no index: the global one is looked for
    u32 global_texture = 0x00000022, global_diffuse = 0x00000033, global_unbound = 0x00000044;
    RenderResourceSet globals(j.allocator);
    globals.set(id("normal"), &global_texture);
    globals.set(id("diffuse"), &global_diffuse);
    // The set holds the device's proxy, not back_buffer itself. The expected handle is that of the
    // selected swap chain's back_buffer, so the job has to resolve the proxy through the device.
    globals.set(id("scene"), device.back_buffer_proxy());
    globals.set(id("unbound"), &global_unbound);

    ShaderVariableBlock context(j.allocator);
    context.finalize_layout();
    // The last record of a set is its fallback, taken when none before it contains the object, and
    // its own extent is not tested. For "light" that is 0x1ff.
    const VolumeRecord light[] = {volume(0x101, {0, 0, 0}, 100, 5), volume(0x102, {50, 0, 0}, 100, 5),
                                  volume(0x1ff, {0, 0, 0}, 0, 0)};
    const VolumeRecord probe[] = {volume(0x201, {100, 0, 0}, 1, 1), volume(0x2ff, {0, 0, 0}, 0, 0)};
    // With a single record that record is also the fallback, so 0x301 is expected although the
    // objects are far from x = 1000.
    const VolumeRecord single[] = {volume(0x301, {1000, 0, 0}, 0, 0)};
    context.add_volume_set(id("light"), light, 3);
    context.add_volume_set(id("probe"), probe, 2);
    context.add_volume_set(id("single"), single, 1);

    j.context.resolver = &device;
    j.context.local_resources = &local;
    j.context.global_resources = &globals;
    j.context.context_block = &context;
    const JobBoundingBox box = {{-1, -1, -1}, {1, 1, 1}, 1.7f};
    j.context.bounding_box = &box;
    j.context.world = translation(1, 1, 1);
    j.apply();
    EXPECT_EQ(j.word(0), 0x11u) << "the local resource beats the global one of the same name";
    EXPECT_EQ(j.word(4), 0x22u);
    EXPECT_EQ(j.word(8), back_buffer.handle) << "a global render target is written as the swap chain's instance";
    EXPECT_EQ(j.word(12), 0xffffffu);
    EXPECT_EQ(j.word(28), 0x44u);

    // Volume sets, with the object's box and centre moved about.
    struct Case {
        // A volume is taken when it contains the object's whole box. At (1, 1, 1) a half extent of
        // 1 spans 0 to 2, within the first light's -5 to 5; a half extent of 4.5 reaches 5.5 and
        // falls through to 0x1ff, though the centre is inside.
        const char *what;
        Vector3 at;
        f32 half_extent;
        u32 light, probe, single;
    } cases[] = {
        {"inside the first volume", {1, 1, 1}, 1, 0x101, 0x2ff, 0x301},
        {"inside the second volume", {49, 0, 0}, 1, 0x102, 0x2ff, 0x301},
        {"centre inside, box sticking out", {1, 1, 1}, 4.5f, 0x1ff, 0x2ff, 0x301},
        {"outside every volume", {25, 0, 0}, 1, 0x1ff, 0x2ff, 0x301},
        {"inside the probe", {100, 0, 0}, 0.5f, 0x1ff, 0x201, 0x301},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The context holds just the address of this box, which dies at the end of the iteration.
        // The pointer is replaced before the next job and set to null after the loop.
        const JobBoundingBox b = {
            {-c.half_extent, -c.half_extent, -c.half_extent}, {c.half_extent, c.half_extent, c.half_extent}, 0};
        j.context.bounding_box = &b;
        j.context.world = translation(c.at.x, c.at.y, c.at.z);
        j.apply();
        EXPECT_EQ(j.word(16), c.light);
        EXPECT_EQ(j.word(20), c.probe);
        EXPECT_EQ(j.word(24), c.single);
    }
    // Without a box only the spheres count.
    j.context.bounding_box = nullptr;
    j.context.world = translation(1, 1, 1);
    EXPECT_EQ(select_volume_resource(j.context, id("light")), 0x101u);
    // An unknown set name, or no context block, gives the handle without an index. That differs
    // from a known set in which nothing matches, which gives its last record.
    EXPECT_EQ(select_volume_resource(j.context, id("nothing")), 0xffffffu);
    j.context.context_block = nullptr;
    EXPECT_EQ(select_volume_resource(j.context, id("light")), 0xffffffu);
    // back_buffer is declared after the device and so destroyed before it; the alias to it is
    // taken out while both still exist.
    device.remove_swap_chain_aliases(0);
}

TEST(ApplyVariables, ContextValuesOverrideInstanceValuesByTypeAndName)
{
    // The first buffer starts at 32, hence the 32 added to offsets in the checks. "tint" is
    // declared in both buffers and "diffuse" in two slots, so the job has to fill every place and
    // not stop at the first match.
    Job j(512);
    ConstantBufferLayout &own = j.buffer(BINDING_CONSTANT_BUFFER, 0, 32);
    own.variables.push_back({SHADER_VARIABLE_SCALAR, 1, id("gloss"), 0, 4});
    own.variables.push_back({SHADER_VARIABLE_SCALAR, 1, id("kept"), 4, 4});
    own.variables.push_back({SHADER_VARIABLE_VECTOR4, 1, id("tint"), 16, 16});
    own.variables.push_back({SHADER_VARIABLE_VECTOR3_ARRAY, 2, id("offsets"), 32, 16});
    own.variables.push_back({SHADER_VARIABLE_SCALAR_ARRAY, 4, id("weights"), 64, 4});
    own.variables.push_back({SHADER_VARIABLE_VECTOR4_ARRAY, 2, id("colors"), 80, 16});
    own.variables.push_back({SHADER_VARIABLE_VECTOR4, 1, id("gloss"), 112, 16}); // same name, other type
    j.buffer(BINDING_CONSTANT_BUFFER_2, 8, 256).variables.push_back({SHADER_VARIABLE_VECTOR4, 1, id("tint"), 0, 16});
    j.resource("diffuse", 300);
    j.resource("diffuse", 304);
    j.build();

    ShaderVariableBlock context(j.allocator);
    // Names the template lacks are mixed with "gloss", so values have to be matched by name and
    // not by position, and the unmatched ones must be passed over.
    for (const char *name : {"aaa", "gloss", "zzz", "weights_unrelated"})
        context.add_variable({SHADER_VARIABLE_SCALAR, 1, id(name)});
    context.add_variable({SHADER_VARIABLE_VECTOR4, 1, id("tint")});
    context.add_variable({SHADER_VARIABLE_VECTOR3_ARRAY, 2, id("offsets")});
    context.add_variable({SHADER_VARIABLE_SCALAR_ARRAY, 2, id("weights")}); // shorter than the template's 4
    context.add_variable({SHADER_VARIABLE_VECTOR4_ARRAY, 5, id("colors")}); // longer than the template's 2
    context.add_resource(id("diffuse"));
    context.add_resource(id("other"));
    // Gives the declared variables their storage, so it comes after the last add_variable and
    // before values are set.
    context.finalize_layout();
    context.set_scalar_by_name(id("gloss"), 0.5f);
    context.set_vector4_by_name(id("tint"), {1, 2, 3, 4});
    const f32 offsets[6] = {1, 2, 3, 4, 5, 6};
    // The block stores the array packed: 2 elements of 12 bytes make 24. The template's stride is
    // 16, so a job cannot copy the array in one piece.
    std::memcpy(context.value_pointer(SHADER_VARIABLE_VECTOR3_ARRAY, context.find(SHADER_VARIABLE_VECTOR3_ARRAY, id("offsets"))),
                offsets, 24);
    const f32 weights[2] = {7, 8};
    std::memcpy(context.value_pointer(SHADER_VARIABLE_SCALAR_ARRAY, context.find(SHADER_VARIABLE_SCALAR_ARRAY, id("weights"))),
                weights, 8);
    Vector4 colors[5];
    for (u32 i = 0; i < 5; ++i)
        colors[i] = {f32(i), f32(i), f32(i), f32(i)};
    context.set_vector4_array_by_name(id("colors"), colors, 5);
    context.set_resource_by_name(id("diffuse"), 0x55);

    // The instance's values: what the context does not name stays.
    set_scalar(j.mapping, j.image.data(), id("kept"), 9);
    set_scalar(j.mapping, j.image.data(), id("gloss"), 1);
    ShaderLocalResources local(j.allocator);
    local.names.push_back(id("diffuse"));
    local.handles.push_back(0x11);
    j.context.local_resources = &local;
    j.context.context_block = &context;
    j.apply();

    EXPECT_EQ(j.number(32 + 0), 0.5f) << "context values override instance values";
    EXPECT_EQ(j.number(32 + 4), 9.0f);
    for (u32 at : {32u + 16, 256u}) {
        SCOPED_TRACE(at);
        for (u32 c = 0; c < 4; ++c)
            EXPECT_EQ(j.number(at + 4 * c), f32(c + 1)) << "every declaration of a name is written";
    }
    EXPECT_TRUE(j.untouched(32 + 112, 16)) << "a name matches within its type only";
    // vector3_array of 2 into a stride of 16: elements at 0 and 16, the padding untouched.
    for (u32 c = 0; c < 3; ++c) {
        EXPECT_EQ(j.number(64 + 4 * c), offsets[c]);
        EXPECT_EQ(j.number(64 + 16 + 4 * c), offsets[3 + c]);
    }
    EXPECT_TRUE(j.untouched(64 + 12, 4));
    EXPECT_TRUE(j.untouched(64 + 28, 4));
    // A shorter context array copies only its elements; a longer one only the template's.
    EXPECT_EQ(j.number(96), 7.0f);
    EXPECT_EQ(j.number(100), 8.0f);
    // "weights" covers 96 to 112 in the image. The context's two elements fill 96 to 104, and the
    // other two must be left alone instead of being cleared or read from beyond the context's
    // array.
    EXPECT_TRUE(j.untouched(104, 8));
    // Elements 0 and 1 land at 112 and 128. A third would land at 144, where the vector4 "gloss"
    // was checked above to be untouched.
    for (u32 e = 0; e < 2; ++e)
        EXPECT_EQ(j.number(112 + 16 * e), f32(e));
    EXPECT_EQ(j.word(300), 0x55u) << "the context's resource beats the local one";
    EXPECT_EQ(j.word(304), 0x55u);
}

// What a job keeps of a context block's values lasts only while the block is unchanged: after a write through any
// path, both forms write what a mapping that never met the block writes, and the write shows in the image.
TEST(ApplyVariables, ContextWritesReachTheNextJob)
{
    Job j(448);
    ConstantBufferLayout &own = j.buffer(BINDING_CONSTANT_BUFFER, 0, 32);
    // One table declares the variables in the template and, apart from "late", in each case's
    // context block, so types and counts agree. Offsets and strides matter to the template alone.
    const struct {
        u32 type, count;
        const char *name;
        u32 offset, stride;
    } variables[] = {{SHADER_VARIABLE_SCALAR, 1, "s", 0, 4},
                     {SHADER_VARIABLE_VECTOR2, 1, "v2", 16, 8},
                     {SHADER_VARIABLE_VECTOR3, 1, "v3", 32, 12},
                     {SHADER_VARIABLE_VECTOR4, 1, "v4", 48, 16},
                     {SHADER_VARIABLE_MATRIX4X4, 1, "m", 64, 64},
                     {SHADER_VARIABLE_INTEGER, 1, "i", 128, 4},
                     {SHADER_VARIABLE_WORD, 1, "w", 132, 4},
                     {SHADER_VARIABLE_BOOLEAN, 1, "b", 136, 4},
                     {SHADER_VARIABLE_MATRIX4X4_ARRAY, 2, "ma", 144, 64},
                     {SHADER_VARIABLE_VECTOR4_ARRAY, 2, "va", 272, 16},
                     {SHADER_VARIABLE_SCALAR_ARRAY, 3, "sa", 304, 16},
                     {SHADER_VARIABLE_SCALAR, 1, "late", 352, 4}};
    for (const auto &v : variables)
        own.variables.push_back({v.type, v.count, id(v.name), v.offset, v.stride});
    j.resource("tex", 400);
    j.resource("vol", 404);
    j.build();

    const Matrix4x4 m = translation(1, 2, 3);
    const Matrix4x4 two[2] = {translation(4, 5, 6), translation(7, 8, 9)};
    const Vector4 vectors[2] = {{1, 2, 3, 4}, {5, 6, 7, 8}};
    const VolumeRecord volumes[1] = {volume(0x77, {0, 0, 0}, 0, 1)};
    using Write = void (*)(ShaderVariableBlock &, const void *);
    // The lambdas capture nothing, so they convert to plain function pointers; a case that needs
    // the matrices, vectors or volumes above gets them through data. Those objects outlive the
    // loop that runs the cases.
    const struct {
        const char *what;
        Write write;
        const void *data = nullptr;
    } cases[] = {
        {"set_scalar", [](ShaderVariableBlock &b, const void *) { b.set_scalar(b.find(0, id("s")), 2); }},
        {"set_scalar_by_name", [](ShaderVariableBlock &b, const void *) { b.set_scalar_by_name(id("s"), 3); }},
        {"set_vector2", [](ShaderVariableBlock &b, const void *) { b.set_vector2(b.find(1, id("v2")), 1, 2); }},
        {"set_vector2_by_name", [](ShaderVariableBlock &b, const void *) { b.set_vector2_by_name(id("v2"), 3, 4); }},
        {"set_vector3", [](ShaderVariableBlock &b, const void *) { b.set_vector3(b.find(2, id("v3")), {1, 2, 3}); }},
        {"set_vector3_by_name",
         [](ShaderVariableBlock &b, const void *) { b.set_vector3_by_name(id("v3"), {4, 5, 6}); }},
        {"set_vector4", [](ShaderVariableBlock &b, const void *) { b.set_vector4(b.find(3, id("v4")), {1, 2, 3, 4}); }},
        {"set_vector4_by_name",
         [](ShaderVariableBlock &b, const void *) { b.set_vector4_by_name(id("v4"), {5, 6, 7, 8}); }},
        {"set_matrix4x4",
         [](ShaderVariableBlock &b, const void *d) {
             b.set_matrix4x4(b.find(4, id("m")), *static_cast<const Matrix4x4 *>(d));
         },
         &m},
        {"set_matrix4x4_by_name",
         [](ShaderVariableBlock &b, const void *d) {
             b.set_matrix4x4_by_name(id("m"), *static_cast<const Matrix4x4 *>(d));
         },
         &m},
        {"set_integer_by_name", [](ShaderVariableBlock &b, const void *) { b.set_integer_by_name(id("i"), -5); }},
        {"set_word_by_name", [](ShaderVariableBlock &b, const void *) { b.set_word_by_name(id("w"), 0xdeadbeef); }},
        {"set_bool_by_name", [](ShaderVariableBlock &b, const void *) { b.set_bool_by_name(id("b"), true); }},
        {"set_matrix4x4_array",
         [](ShaderVariableBlock &b, const void *d) {
             // The type number passed to find has to be the one "ma" was declared with, since a
             // name is looked up within its type.
             b.set_matrix4x4_array(b.find(12, id("ma")), static_cast<const Matrix4x4 *>(d), 2);
         },
         two},
        {"set_matrix4x4_array_by_name",
         [](ShaderVariableBlock &b, const void *d) {
             b.set_matrix4x4_array_by_name(id("ma"), static_cast<const Matrix4x4 *>(d), 2);
         },
         two},
        {"set_vector4_array",
         [](ShaderVariableBlock &b, const void *d) {
             b.set_vector4_array(b.find(11, id("va")), static_cast<const Vector4 *>(d), 2);
         },
         vectors},
        {"set_vector4_array_by_name",
         [](ShaderVariableBlock &b, const void *d) {
             b.set_vector4_array_by_name(id("va"), static_cast<const Vector4 *>(d), 2);
         },
         vectors},
        {"value_pointer",
         [](ShaderVariableBlock &b, const void *) {
             // The values are copied in after value_pointer has returned, so the block cannot see
             // the copy itself. Handing out the pointer has to count as a change, and the same
             // goes for writable_values.
             const f32 weights[3] = {7, 8, 9};
             std::memcpy(b.value_pointer(8, b.find(8, id("sa"))), weights, sizeof weights);
         }},
        {"writable_values",
         [](ShaderVariableBlock &b, const void *) { std::memset(b.writable_values(), 0x3c, b.value_size()); }},
        {"copy_matching_values",
         [](ShaderVariableBlock &b, const void *) {
             // Holds "s" alone, so the copy replaces one value of the target and the rest keep
             // theirs.
             ShaderVariableBlock other(b.allocator());
             other.add_variable({SHADER_VARIABLE_SCALAR, 1, id("s")});
             other.finalize_layout();
             other.set_scalar_by_name(id("s"), 11);
             b.copy_matching_values(other);
         }},
        // A new layout: the variable the block did not hold until now gets storage (zeroed).
        {"add_variable and finalize_layout",
         [](ShaderVariableBlock &b, const void *) {
             // "late" lies at 32 + 352 = 384 in the image. Before this it is not in the block and
             // stays UNTOUCHED; afterwards the job writes its zeroed storage there.
             b.add_variable({SHADER_VARIABLE_SCALAR, 1, id("late")});
             b.finalize_layout();
         }},
        {"set_resource", [](ShaderVariableBlock &b, const void *) { b.set_resource(b.find_resource(id("tex")), 5); }},
        {"set_resource_by_name", [](ShaderVariableBlock &b, const void *) { b.set_resource_by_name(id("tex"), 6); }},
        {"add_volume_set",
         [](ShaderVariableBlock &b, const void *d) { b.add_volume_set(id("vol"), static_cast<const VolumeRecord *>(d), 1); },
         volumes},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A new block for each case, used with the same j.mapping. It may well sit at the address
        // of the previous one, so an address alone does not show that a block is unchanged.
        ShaderVariableBlock context(j.allocator);
        for (const auto &v : variables)
            if (std::strcmp(v.name, "late") != 0)
                context.add_variable({v.type, v.count, id(v.name)});
        context.add_resource(id("tex"));
        context.finalize_layout();
        // A known starting pattern that differs from what the cases write, so that a write alters
        // the image.
        std::memset(context.writable_values(), 0x21, context.value_size());
        j.context.context_block = &context;

        std::vector<u8> before;
        // The first pass meets a new block, and the next two run on what the mapping may have kept
        // from it, in both forms. The three images must agree before a write is tried.
        for (auto apply : {apply_variables, apply_variables_four_lanes, apply_variables}) {
            j.image.assign(j.image.size(), UNTOUCHED);
            apply(j.mapping, j.context);
            ASSERT_TRUE(before.empty() || j.image == before);
            before = j.image;
        }
        c.write(context, c.data);

        // Built from the same description but without any earlier job, so nothing kept can reach
        // the expected image.
        VariableMapping fresh(j.allocator);
        fresh.build(j.desc);
        j.image.assign(j.image.size(), UNTOUCHED);
        apply_variables(fresh, j.context);
        const std::vector<u8> expected = j.image;
        // Guards against an empty test: if the write did not change the image, a stale result
        // would pass the comparison below.
        EXPECT_NE(expected, before) << "the write changes what a job takes from the block";
        for (auto apply : {apply_variables, apply_variables_four_lanes}) {
            j.image.assign(j.image.size(), UNTOUCHED);
            apply(j.mapping, j.context);
            EXPECT_EQ(j.image, expected) << (apply == apply_variables ? "apply_variables" : "four lanes");
        }
    }
}

} // namespace shader_job_context_test
} // namespace ironfern
