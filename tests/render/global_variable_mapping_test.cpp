// Shared constant buffers filled per view: which variables a buffer's mapping takes, what the camera, frame and
// render-setting variables hold after an update, which buffers the update records for upload, and the once-only
// per-GPU index of the VR SLI mode.
#include "foundation/config_object.h"
#include "foundation/id_string.h"
#include "foundation/memory.h"
#include "foundation/tagged_heap.h"
#include "recording_render_device.h"
#include "render/frame_constants.h"
#include "render/global_variable_mapping.h"
#include "render/render_camera.h"
#include "render/render_context.h"
#include "render/render_globals.h"
#include "render/shader_manager.h"
#include "support/test_allocator.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace ironfern {
namespace global_variable_mapping_test {

using test::TestAllocator;

u32 id(const char *name)
{
    return IdString32(name).id;
}

// Render globals with three settings of different kinds: a number, a boolean and a string. The
// string one is there to show that it takes no part in the mapping. The tests declare this before
// their buffers, so it is built first and destroyed last; the settings must exist before a buffer
// is made, because the buffer's table is filled at that moment.
struct Globals {
    Globals()
    {
        render_globals_init();
        render_settings().add(id("exposure")).set_float(1.5f);
        render_settings().add(id("ssr_enabled")).set_bool(true);
        render_settings().add(id("quality_name")).set_string("high");
    }
    ~Globals() { render_globals_shutdown(); }
};

// A shader manager without a device behind it, and readers for the memory its shared buffers point
// at. The readers take byte offsets into the buffer.
struct Buffers {
    Buffers() : manager(allocator, 0) {}

    // A shared buffer of `size` bytes with the variables {name, offset}.
    SharedConstantBuffer &buffer(const char *name, u32 size, std::vector<std::pair<const char *, u32>> variables,
                                 u32 base = 0)
    {
        // Each variable is declared as one scalar of 4 bytes, whatever it is in the table of
        // global names. A test using this helper therefore checks names and offsets, while types
        // and counts are left to the update test, which builds its own layout.
        ConstantBufferLayout layout(allocator);
        layout.size = size;
        layout.base_offset = base;
        for (auto &[v, offset] : variables)
            layout.variables.push_back({SHADER_VARIABLE_SCALAR, 1, id(v), offset, 4});
        return *manager.get_shared_constant_buffer(id(name), layout, nullptr);
    }
    static const u8 *data(const SharedConstantBuffer &b)
    {
        // The reference stores the address of the buffer's memory as an integer, so it is turned
        // back into a pointer here. What is read is the live content, not a snapshot: a second
        // update changes what the same call returns.
        return reinterpret_cast<const u8 *>(uintptr_t(b.reference.values));
    }
    static f32 number(const SharedConstantBuffer &b, u32 at)
    {
        // Copied bytewise, so that the raw buffer is not read through a float pointer.
        f32 v;
        std::memcpy(&v, data(b) + at, 4);
        return v;
    }
    static Matrix4x4 matrix(const SharedConstantBuffer &b, u32 at) // reads a transposed matrix back
    {
        Matrix4x4 m;
        for (u32 r = 0; r < 4; ++r)
            for (u32 c = 0; c < 4; ++c)
                std::memcpy(&m.m[4 * r + c], data(b) + at + 4 * (4 * c + r), 4);
        return m;
    }

    // The manager allocates from this, so it has to be declared first: members are destroyed in
    // reverse order and the allocator outlives the manager.
    TestAllocator allocator{"shader manager"};
    ShaderManager manager;
};

// A uniform scale with the translation (tx, 2 tx, 3 tx) in the last row. The three parts differ
// for a nonzero tx, so swapped components or a wrong eye show up in the expected values.
Matrix4x4 scaled(f32 s, f32 tx)
{
    Matrix4x4 m = Matrix4x4::identity();
    m.m[0] = m.m[5] = m.m[10] = s;
    m.m[12] = tx;
    m.m[13] = 2 * tx;
    m.m[14] = 3 * tx;
    return m;
}

TEST(GlobalVariableMapping, ABuffersMappingTakesTheNamesOfTheTableAndTheSettingsOfItsBirth)
{
    Globals g;
    Buffers t;
    // Seven variables of which four are mapped. "delta_time" is a known name, but its 4 bytes at
    // 64 would end at 68 in a buffer of 64 bytes.
    SharedConstantBuffer &b = t.buffer("per_view", 64,
                                       {{"time", 0},
                                        {"exposure", 4},
                                        {"unknown", 8},
                                        {"quality_name", 12},
                                        {"vr_sli_camera_index", 16},
                                        {"viewport", 32},
                                        {"delta_time", 64}}); // starts past the buffer
    ASSERT_NE(b.global_mapping, nullptr);
    const Array<GlobalMappingEntry> &e = b.global_mapping->entries();
    ASSERT_EQ(e.size(), 4u) << "a string setting, an unknown name and a variable outside the buffer take nothing";
    // For a render setting the value is the id of the setting, so that an update can look it up
    // again; the fixed names carry 0 there. The VR SLI index is the one entry here that is not
    // refilled at each update.
    const struct {
        u32 destination, mode, code;
        u64 value;
    } expected[] = {{0, GLOBAL_EVERY_UPDATE, GLOBAL_TIME, 0},
                    {4, GLOBAL_EVERY_UPDATE, GLOBAL_RENDER_SETTING, id("exposure")},
                    {16, GLOBAL_ONCE, GLOBAL_VR_SLI_CAMERA_INDEX, 0},
                    {32, GLOBAL_EVERY_UPDATE, GLOBAL_VIEWPORT, 0}};
    for (u32 i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(e[i].destination, expected[i].destination);
        EXPECT_EQ(e[i].mode, expected[i].mode);
        EXPECT_EQ(e[i].code, expected[i].code);
        EXPECT_EQ(e[i].value, expected[i].value);
        // No update has run yet, so the once-only entry is still open too.
        EXPECT_EQ(e[i].done, 0);
    }
    // 21 names: the 19 fixed ones plus "exposure" and "ssr_enabled". "quality_name" is a string
    // and is not counted.
    EXPECT_EQ(b.global_mapping->table().size(), 19u + 2) << "the fixed names and the number and boolean settings";
    // The table answers for a name the buffer does not declare, since it holds the known names and
    // not just the mapped ones. The count of 2 is one position per eye.
    const GlobalVariable *pos = b.global_mapping->find(id("camera_pos"));
    ASSERT_NE(pos, nullptr);
    EXPECT_EQ(pos->type, u32(SHADER_VARIABLE_VECTOR3_ARRAY));
    EXPECT_EQ(pos->count, 2u);

    // A setting that appears later is no global variable of an existing buffer, but is of a new one.
    render_settings().add(id("late")).set_float(2);
    // The table was filled when the buffer was made and does not follow later additions; the
    // buffer made next sees the new setting.
    EXPECT_EQ(b.global_mapping->find(id("late")), nullptr);
    SharedConstantBuffer &later = t.buffer("later", 16, {{"late", 0}});
    EXPECT_EQ(later.global_mapping->entries().size(), 1u);
}

TEST(GlobalVariableMapping, AnUpdateWritesTheViewsCameraFrameAndSettings)
{
    Globals g;
    Buffers t;
    test::RecordingRenderDevice device;
    ConstantBufferLayout layout(t.allocator);
    // The last variable starts at 368 and one matrix of 64 bytes ends exactly at 432, so a write
    // for a second eye would run past the buffer.
    layout.size = 432;
    const struct {
        const char *name;
        u32 type, count, offset;
    } variables[] = {
        {"viewport", SHADER_VARIABLE_VECTOR4, 1, 0},
        {"time", SHADER_VARIABLE_SCALAR, 1, 16},
        {"delta_time", SHADER_VARIABLE_SCALAR, 1, 20},
        {"frame_number", SHADER_VARIABLE_SCALAR, 1, 24},
        {"stereo_render_mode", SHADER_VARIABLE_INTEGER, 1, 28},
        {"back_buffer_size", SHADER_VARIABLE_VECTOR2, 1, 32},
        {"exposure", SHADER_VARIABLE_SCALAR, 1, 40},
        {"ssr_enabled", SHADER_VARIABLE_SCALAR, 1, 44},
        {"camera_near_far", SHADER_VARIABLE_VECTOR3, 1, 48},
        {"camera_unprojection", SHADER_VARIABLE_VECTOR3, 1, 64},
        {"camera_pos", SHADER_VARIABLE_VECTOR3_ARRAY, 2, 80},
        {"camera_view_projection", SHADER_VARIABLE_MATRIX4X4_ARRAY, 2, 112},
        {"camera_inv_world", SHADER_VARIABLE_MATRIX4X4_ARRAY, 2, 240},
        // Declared as one matrix at the buffer's end: eye 1 would lie past it.
        {"camera_last_view", SHADER_VARIABLE_MATRIX4X4, 1, 368},
    };
    for (const auto &v : variables)
        layout.variables.push_back({v.type, v.count, id(v.name), v.offset, 16});
    SharedConstantBuffer &b = *t.manager.get_shared_constant_buffer(id("per_view"), layout, nullptr);

    RenderCamera camera;
    camera.mode = RenderCamera::MODE_STEREO;
    camera.near_range = 0.1f;
    camera.far_range = 500;
    for (u32 eye = 0; eye < 2; ++eye) {
        // The eyes get different values throughout, so that data of the wrong eye is noticed. The
        // world positions are (1, 2, 3) and (2, 4, 6), and the projection scales are 0.5 and 1.5.
        camera.eyes[eye].world = scaled(1, f32(eye + 1));
        camera.eyes[eye].view = scaled(2, f32(eye));
        camera.eyes[eye].projection = scaled(0.5f + eye, 0);
        camera.eyes[eye].last_view = scaled(4, f32(eye + 7));
    }
    camera.eyes[0].projection.m[9] = 0.25f;
    FrameConstants frame;
    frame.device = &device;
    frame.camera = &camera;
    frame.back_buffer_width = 1920;
    frame.back_buffer_height = 1080;
    frame.time = 12.5f;
    frame.delta_time = 0.016f;
    frame.frame_number = 77;
    // Fractions of the back buffer in the order x, y, width, height. With 1920 by 1080 this is the
    // right half: 0.5 * 1920 = 960, 0, 960 and 1080.
    const f32 viewport[4] = {0.5f, 0, 0.5f, 1};
    std::memcpy(frame.viewport, viewport, sizeof viewport);
    update_shared_constant_buffers(t.manager, frame, nullptr);

    // Pairs of byte offset and value. The two camera positions start 16 bytes apart, at 80 and 96,
    // although each has three floats. The unprojection follows eye 0: its first value is 1 / 0.5,
    // where the scale 1.5 of eye 1 would give about 0.67.
    const f32 expected[][2] = {{0, 960},  {4, 0},     {8, 960},       {12, 1080}, {16, 12.5f}, {20, 0.016f},
                               {24, 77},  {32, 1920}, {36, 1080},     {40, 1.5f}, {44, 1},     {48, 0.1f},
                               {52, 500}, {56, 0},    {64, 1 / 0.5f}, {68, 1},    {72, 4},     {80, 1},
                               {84, 2},   {88, 3},    {96, 2},        {100, 4},   {104, 6}};
    for (const auto &[at, value] : expected)
        EXPECT_EQ(Buffers::number(b, u32(at)), value) << "at " << at;
    // Declared as an integer, so it is read as one and kept out of the float table above.
    i32 stereo;
    std::memcpy(&stereo, Buffers::data(b) + 28, 4);
    EXPECT_EQ(stereo, 1) << "the device's stereo mode, for a stereo camera";
    for (u32 eye = 0; eye < 2; ++eye) {
        SCOPED_TRACE(eye);
        // The product is view times projection, in that order, and the matrices of the two eyes
        // follow each other 64 bytes apart.
        const Matrix4x4 vp = Buffers::matrix(b, 112 + 64 * eye);
        const RenderCameraEye &e = camera.eyes[eye];
        for (u32 r = 0; r < 4; ++r)
            for (u32 c = 0; c < 4; ++c) {
                f32 sum = 0;
                for (u32 k = 0; k < 4; ++k)
                    sum += e.view.m[4 * r + k] * e.projection.m[4 * k + c];
                EXPECT_NEAR(vp.m[4 * r + c], sum, 1e-5f);
            }
        const Matrix4x4 inv = Buffers::matrix(b, 240 + 64 * eye);
        // The world matrices have scale 1, so the inverse merely negates the translation: -1, -2,
        // -3 for eye 0 and -2, -4, -6 for eye 1.
        for (u32 i = 0; i < 3; ++i)
            EXPECT_NEAR(inv.m[12 + i], -f32(eye + 1) * f32(i + 1), 1e-5f);
    }
    EXPECT_EQ(std::memcmp(Buffers::matrix(b, 368).m, camera.eyes[0].last_view.m, 64), 0);

    // Viewports are truncated to whole pixels; settings are read at every update, a gone one as 0.
    const f32 odd[4] = {0.1f, 0.25f, 0.3f, 0.5f};
    // With 1919 by 1079 the products are 191.9, 269.75, 575.7 and 539.5. Rounding to nearest would
    // give 192, 270, 576 and 540, so truncation is what the expected 191, 269, 575 and 539 prove.
    std::memcpy(frame.viewport, odd, sizeof odd);
    frame.back_buffer_width = 1919;
    frame.back_buffer_height = 1079;
    camera.mode = 0;
    render_settings().find(id("exposure"))->set_float(3);
    // The buffer still has its entry for this setting. The lookup at the next update finds no
    // value and writes 0 over the old 1.
    render_settings().find(id("ssr_enabled"))->release();
    update_shared_constant_buffers(t.manager, frame, nullptr);
    const f32 expected_viewport[4] = {191, 269, 575, 539};
    for (u32 i = 0; i < 4; ++i)
        EXPECT_EQ(Buffers::number(b, 4 * i), expected_viewport[i]);
    EXPECT_EQ(Buffers::number(b, 40), 3.0f);
    EXPECT_EQ(Buffers::number(b, 44), 0.0f);
    std::memcpy(&stereo, Buffers::data(b) + 28, 4);
    EXPECT_EQ(stereo, 0) << "a mono camera";
}

// A device whose stereo mode a test sets, keeping what its dispatches carried.
class StereoDevice : public test::RecordingRenderDevice {
public:
    void set_mode(u32 mode) { m_stereo_mode = mode; }
    // Replaces the execution of the contexts: the flags and the index are copied out at once, as
    // the packets need not outlive the call. The buffer's content starts 32 bytes into the payload
    // and the index sits at byte 4 of it, so a buffer used with this device must declare its index
    // at offset 4.
    void dispatch(u32 count, RenderContext **contexts, u32) override
    {
        for (u32 i = 0; i < count; ++i)
            for (const RenderContextEntry &e : contexts[i]->entries()) {
                i32 index;
                std::memcpy(&index, e.packet->payload() + 32 + 4, 4);
                dispatched.push_back({e.flags, index});
            }
    }
    std::vector<std::pair<u32, i32>> dispatched;
};

TEST(GlobalVariableMapping, TheViewUpdateRecordsBuffersButNotOnesWithTheVrSliIndex)
{
    Globals g;
    Buffers t;
    TestAllocator backing{"packets"};
    TaggedHeap heap{backing, 4096, 0x20000};
    const u64 tag = heap.new_tag();
    TaggedHeapAllocator *packets = heap.acquire_allocator(tag);
    StereoDevice device;
    // The contexts made by the device take their packets from here, so this must be set before an
    // update records anything.
    device.set_frame_packet_allocator(packets);
    SharedConstantBuffer &plain = t.buffer("plain", 16, {{"time", 0}});
    SharedConstantBuffer &indexed = t.buffer("indexed", 16, {{"time", 0}, {"vr_sli_camera_index", 4}});
    t.buffer("no_globals", 16, {{"unknown", 0}});
    // Handles set by hand, with the kind in the top byte and a number below, so that a recorded
    // packet can be matched to its buffer.
    plain.reference.handle = HANDLE_CONSTANT_BUFFER << 24 | 1;
    indexed.reference.handle = HANDLE_CONSTANT_BUFFER << 24 | 2;

    FrameConstants frame;
    frame.device = &device;
    frame.time = 3;
    // The order matters. The update in mode 1 uses up the once-only entry of `indexed`, and so the
    // pass in mode 3 finds nothing left to dispatch for it.
    for (u32 mode : {1u, 3u}) {
        SCOPED_TRACE(mode);
        device.set_mode(mode);
        RenderContext *context = device.new_render_context();
        update_shared_constant_buffers(t.manager, frame, context);
        ASSERT_EQ(context->entries().size(), 1u) << "only the buffer without the index, and one with globals";
        EXPECT_EQ(context->entries()[0].flags, GPU_ALL | 0x24);
        u32 handle;
        std::memcpy(&handle, context->entries()[0].packet->payload(), 4);
        EXPECT_EQ(handle, plain.reference.handle);
        EXPECT_EQ(Buffers::number(indexed, 0), 3.0f) << "the buffer is written all the same";
        device.release_render_context(context);
        // The index is written once per buffer lifetime: outside stereo mode 3 it never is.
        EXPECT_TRUE(device.dispatched.empty());
    }

    // A new buffer in stereo mode 3: one upload per GPU, each carrying its index, dispatched at once; then never again.
    SharedConstantBuffer &fresh = t.buffer("fresh", 16, {{"vr_sli_camera_index", 4}});
    fresh.reference.handle = HANDLE_CONSTANT_BUFFER << 24 | 3;
    // Without a context the plain upload is not recorded, yet the uploads per GPU still go out,
    // because they are dispatched through the device itself. The device is still in mode 3 from
    // the loop.
    update_shared_constant_buffers(t.manager, frame, nullptr);
    ASSERT_EQ(device.dispatched.size(), 2u);
    // The top byte of the flags picks the GPU: 0x01 gets index 0 and 0x02 gets index 1. The same
    // buffer is uploaded twice with different content.
    EXPECT_EQ(device.dispatched[0], std::make_pair(u32(0x01000000 | 0x24), 0));
    EXPECT_EQ(device.dispatched[1], std::make_pair(u32(0x02000000 | 0x24), 1));
    update_shared_constant_buffers(t.manager, frame, nullptr);
    EXPECT_EQ(device.dispatched.size(), 2u);
    // The device lets go of the allocator before the packet memory behind it is freed.
    device.set_frame_packet_allocator(nullptr);
    heap.free_tag(tag);
    heap.release_tag(tag);
    heap.release_allocator(packets);
}

} // namespace global_variable_mapping_test
} // namespace ironfern
