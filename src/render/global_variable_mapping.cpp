/*
 * Fills shared constant buffers with values the engine knows, matched to shader variables by name
 * id. The constructor builds a sorted table of names; build_global_mapping looks up a buffer's
 * variables in it and keeps one entry per match, with a byte position and a code. For each view,
 * update_shared_constant_buffers walks the buffers and hands each to update_buffer, which runs the
 * entries into the CPU data and then records the upload. The mapping must therefore be built
 * before an update can write anything, and rebuilt when the variable list changes.
 */
#include "render/global_variable_mapping.h"

#include "foundation/id_string.h"
#include "render/frame_constants.h"
#include "render/render_camera.h"
#include "render/render_context.h"
#include "render/render_device.h"
#include "render/render_globals.h"
#include "render/shader_manager.h"
#include "render/shader_variable_block.h"
#include "scene/matrix_product.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <utility>

namespace ironfern {

namespace global_variable_mapping_detail {

// One row of the built-in names; the constructor hashes the name and copies the other fields into
// a GlobalVariable whose value is 0.
struct FixedName {
    const char *name;
    u32 type;
    u32 code;
    u32 count;
};

// A count of 2 means one element per eye. The rows need no particular order, since the constructor
// sorts the finished table by name id.
const FixedName FIXED_NAMES[] = {
    {"camera_pos", SHADER_VARIABLE_VECTOR3_ARRAY, GLOBAL_CAMERA_POS, 2},
    {"camera_near_far", SHADER_VARIABLE_VECTOR3, GLOBAL_CAMERA_NEAR_FAR, 1},
    {"camera_unprojection", SHADER_VARIABLE_VECTOR3, GLOBAL_CAMERA_UNPROJECTION, 1},
    {"camera_world", SHADER_VARIABLE_MATRIX4X4_ARRAY, GLOBAL_CAMERA_WORLD, 2},
    {"camera_inv_world", SHADER_VARIABLE_MATRIX4X4_ARRAY, GLOBAL_CAMERA_INV_WORLD, 2},
    {"camera_view", SHADER_VARIABLE_MATRIX4X4_ARRAY, GLOBAL_CAMERA_VIEW, 2},
    {"camera_inv_view", SHADER_VARIABLE_MATRIX4X4_ARRAY, GLOBAL_CAMERA_INV_VIEW, 2},
    {"camera_projection", SHADER_VARIABLE_MATRIX4X4_ARRAY, GLOBAL_CAMERA_PROJECTION, 2},
    {"camera_inv_projection", SHADER_VARIABLE_MATRIX4X4_ARRAY, GLOBAL_CAMERA_INV_PROJECTION, 2},
    {"camera_view_projection", SHADER_VARIABLE_MATRIX4X4_ARRAY, GLOBAL_CAMERA_VIEW_PROJECTION, 2},
    {"camera_last_view", SHADER_VARIABLE_MATRIX4X4_ARRAY, GLOBAL_CAMERA_LAST_VIEW, 2},
    {"camera_last_view_projection", SHADER_VARIABLE_MATRIX4X4_ARRAY, GLOBAL_CAMERA_LAST_VIEW_PROJECTION, 2},
    {"delta_time", SHADER_VARIABLE_SCALAR, GLOBAL_DELTA_TIME, 1},
    {"time", SHADER_VARIABLE_SCALAR, GLOBAL_TIME, 1},
    {"frame_number", SHADER_VARIABLE_SCALAR, GLOBAL_FRAME_NUMBER, 1},
    {"back_buffer_size", SHADER_VARIABLE_VECTOR2, GLOBAL_BACK_BUFFER_SIZE, 1},
    {"viewport", SHADER_VARIABLE_VECTOR4, GLOBAL_VIEWPORT, 1},
    {"stereo_render_mode", SHADER_VARIABLE_INTEGER, GLOBAL_STEREO_RENDER_MODE, 1},
    {"vr_sli_camera_index", SHADER_VARIABLE_INTEGER, GLOBAL_VR_SLI_CAMERA_INDEX, 1},
};
// One row for each GlobalVariableCode except GLOBAL_RENDER_SETTING, whose names come from the
// settings table. A new code with a fixed name needs a row above and a case in run_entry.
static_assert(std::size(FIXED_NAMES) == 19);

constexpr u32 VR_SLI_STEREO_MODE = 3;

// The buffer's CPU data; every write is bounded by its size, because the positions come from library data and the
// shader's declaration of a name may be smaller than what the engine writes for it.
struct Destination {
    u8 *data;
    u32 size;

    void put(u64 at, const void *bytes, u32 n) const
    {
        // A write that would cross the end is dropped whole, not cut: with a size of 64, 12 bytes
        // fit at 52 but not at 56. The position is 64-bit, so the sum cannot wrap for positions
        // taken from an entry.
        if (data && at + n <= size)
            std::memcpy(data + at, bytes, n);
    }
    void matrix(u64 at, const Matrix4x4 &m) const
    {
        // A matrix takes 64 bytes and is stored transposed. Each eye is checked by itself, so a
        // buffer with room for one matrix gets the first eye and skips the second.
        if (data && at + 64 <= size)
            store_transposed(data + at, m);
    }
};

// The matrix of one eye a camera-matrix code names.
Matrix4x4 eye_matrix(u32 code, const RenderCameraEye &eye)
{
    switch (code) {
    case GLOBAL_CAMERA_WORLD: return eye.world;
    case GLOBAL_CAMERA_INV_WORLD: return Matrix4x4::inverse(eye.world);
    case GLOBAL_CAMERA_VIEW: return eye.view;
    case GLOBAL_CAMERA_INV_VIEW: return Matrix4x4::inverse(eye.view);
    case GLOBAL_CAMERA_PROJECTION: return eye.projection;
    case GLOBAL_CAMERA_INV_PROJECTION: return Matrix4x4::inverse(eye.projection);
    case GLOBAL_CAMERA_VIEW_PROJECTION: return matrix_product(eye.view, eye.projection);
    case GLOBAL_CAMERA_LAST_VIEW: return eye.last_view;
    // Of the codes run_entry passes here, only GLOBAL_CAMERA_LAST_VIEW_PROJECTION reaches the
    // default.
    default: return matrix_product(eye.last_view, eye.last_projection);
    }
}

// Looks the setting up again on each call, so a changed value reaches the buffer at the next
// update. Missing globals or a missing setting give 0, and a boolean becomes 1 or 0.
f32 setting_value(u32 name)
{
    if (!render_globals_initialized())
        return 0.0f;
    const RenderVariable *v = render_settings().find(name);
    if (!v)
        return 0.0f;
    if (v->kind() == RenderVariableKind::Bool)
        return v->bool_value() ? 1.0f : 0.0f;
    return v->float_value();
}

// Both GPUs of the VR SLI mode get their own index, each through an upload to that GPU alone.
void write_vr_sli_camera_index(SharedConstantBuffer &buffer, const FrameConstants &frame, const Destination &out,
                               u32 at)
{
    RenderDevice *device = frame.device;
    if (!device || device->stereo_mode() != VR_SLI_STEREO_MODE)
        return;
    RenderContext *context = device->new_render_context();
    if (!context)
        return;
    const u32 gpu_masks[2] = {0x01000000, 0x02000000};
    // Both rounds write the same four bytes, so each index must be recorded for its GPU before the
    // next one replaces it. The CPU data ends up holding 1.
    for (i32 index = 0; index < 2; ++index) {
        out.put(at, &index, 4);
        context->update_resource(&buffer.reference, gpu_masks[index]);
    }
    device->dispatch(1, &context, 0);
    device->release_render_context(context);
}

// Writes one entry's value at its byte position. Camera values are skipped without a camera, which
// leaves the bytes from the previous update in place.
void run_entry(SharedConstantBuffer &buffer, const FrameConstants &frame, const GlobalMappingEntry &e,
               const Destination &out)
{
    const u64 at = e.destination;
    const RenderCamera *camera = frame.camera;
    switch (e.code) {
    case GLOBAL_CAMERA_POS:
        // Elements of the array start 16 bytes apart, but only 12 bytes are written: eye 0 fills 0
        // to 11 and eye 1 fills 16 to 27. The position is the translation part of the eye's world
        // matrix.
        if (camera)
            for (u32 eye = 0; eye < 2; ++eye)
                out.put(at + 16 * eye, &camera->eyes[eye].world.m[12], 12);
        return;
    case GLOBAL_CAMERA_NEAR_FAR:
        if (camera) {
            const f32 v[3] = {camera->near_range, camera->far_range, 0.0f};
            out.put(at, v, 12);
        }
        return;
    case GLOBAL_CAMERA_UNPROJECTION:
        if (camera) {
            // Only the first eye's projection is used, for both eyes. With m[0] = 2 and m[9] = 4
            // the result is 0.5, 1, 0.25.
            const Matrix4x4 &p = camera->eyes[0].projection;
            const f32 v[3] = {1.0f / p.m[0], 1.0f, 1.0f / p.m[9]};
            out.put(at, v, 12);
        }
        return;
    case GLOBAL_CAMERA_WORLD:
    case GLOBAL_CAMERA_INV_WORLD:
    case GLOBAL_CAMERA_VIEW:
    case GLOBAL_CAMERA_INV_VIEW:
    case GLOBAL_CAMERA_PROJECTION:
    case GLOBAL_CAMERA_INV_PROJECTION:
    case GLOBAL_CAMERA_VIEW_PROJECTION:
    case GLOBAL_CAMERA_LAST_VIEW:
    case GLOBAL_CAMERA_LAST_VIEW_PROJECTION:
        if (camera)
            for (u32 eye = 0; eye < 2; ++eye)
                out.matrix(at + 64 * eye, eye_matrix(e.code, camera->eyes[eye]));
        return;
    case GLOBAL_DELTA_TIME: out.put(at, &frame.delta_time, 4); return;
    case GLOBAL_TIME: out.put(at, &frame.time, 4); return;
    case GLOBAL_FRAME_NUMBER: {
        const f32 v = f32(frame.frame_number);
        out.put(at, &v, 4);
        return;
    }
    case GLOBAL_RENDER_SETTING: {
        const f32 v = setting_value(u32(e.value));
        out.put(at, &v, 4);
        return;
    }
    case GLOBAL_BACK_BUFFER_SIZE: {
        const f32 v[2] = {frame.back_buffer_width, frame.back_buffer_height};
        out.put(at, v, 8);
        return;
    }
    case GLOBAL_VIEWPORT: {
        const f32 w = frame.back_buffer_width, h = frame.back_buffer_height;
        // The frame's viewport is in fractions of the back buffer; the shader gets whole pixels,
        // rounded toward zero. Half of a height of 1081 is 540.5 and becomes 540.
        const f32 v[4] = {std::trunc(frame.viewport[0] * w), std::trunc(frame.viewport[1] * h),
                          std::trunc(frame.viewport[2] * w), std::trunc(frame.viewport[3] * h)};
        out.put(at, v, 16);
        return;
    }
    case GLOBAL_STEREO_RENDER_MODE: {
        // The device's stereo mode counts only while the view's camera is itself in stereo; in the
        // other cases the shader reads 0.
        const i32 v =
            camera && camera->mode == RenderCamera::MODE_STEREO && frame.device ? i32(frame.device->stereo_mode()) : 0;
        out.put(at, &v, 4);
        return;
    }
    case GLOBAL_VR_SLI_CAMERA_INDEX: write_vr_sli_camera_index(buffer, frame, out, e.destination); return;
    default: return;
    }
}

void update_buffer(SharedConstantBuffer &buffer, void *data)
{
    // The walk passes a single untyped pointer, so frame and context travel as a pair. The cast
    // must match the type built in update_shared_constant_buffers exactly.
    const auto &[frame, context] = *static_cast<const std::pair<const FrameConstants *, RenderContext *> *>(data);
    GlobalVariableMapping *mapping = buffer.global_mapping;
    if (!mapping)
        return;
    const Destination out{reinterpret_cast<u8 *>(uintptr_t(buffer.reference.values)), buffer.reference.size};
    // An empty mapping writes nothing, so it starts with no upload due.
    bool upload = !mapping->entries().empty();
    for (GlobalMappingEntry &e : mapping->entries()) {
        if (e.mode == GLOBAL_EVERY_UPDATE) {
            run_entry(buffer, *frame, e, out);
            continue;
        }
        // Cleared even when the entry ran long ago: an upload to all GPUs would give both the same
        // camera index and undo the separate uploads.
        upload = false;
        if (!e.done) {
            // The mark lasts until the mapping is rebuilt, which makes new entries with done at 0.
            e.done = 1;
            run_entry(buffer, *frame, e, out);
        }
    }
    if (upload && context)
        context->update_resource(&buffer.reference, GPU_ALL);
}

} // namespace global_variable_mapping_detail

namespace gvmd = global_variable_mapping_detail;

GlobalVariableMapping::GlobalVariableMapping(Allocator &allocator) : m_entries(allocator), m_table(allocator)
{
    for (const gvmd::FixedName &f : gvmd::FIXED_NAMES)
        m_table.push_back({IdString32(f.name).id, f.type, f.code, 0, f.count});
    if (render_globals_initialized()) {
        const RenderVariableTable &settings = render_settings();
        for (u32 i = 0; i < settings.size(); ++i) {
            const RenderVariable &v = settings[i];
            // Other kinds of setting have no scalar form here and stay out of the table. The name
            // id is stored as the value as well, because run_entry sees the entry's value and not
            // its name.
            if (v.kind() == RenderVariableKind::Float || v.kind() == RenderVariableKind::Bool)
                m_table.push_back({v.name_id(), SHADER_VARIABLE_SCALAR, GLOBAL_RENDER_SETTING, v.name_id(), 1});
        }
    }
    // Stable: a setting named like a fixed variable comes after it, and the fixed one is found first.
    std::stable_sort(m_table.begin(), m_table.end(),
                     [](const GlobalVariable &a, const GlobalVariable &b) { return a.name < b.name; });
}

// Binary search for the first record whose name is not below the wanted one, so the table must
// stay sorted. With names 3, 5, 5, 9 and a search for 5, the range shrinks to index 1, the first
// of the equals. An empty table gives null.
const GlobalVariable *GlobalVariableMapping::find(u32 name) const
{
    u32 lo = 0, hi = m_table.size();
    while (lo < hi) {
        const u32 mid = (lo + hi) / 2;
        if (m_table[mid].name < name)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo < m_table.size() && m_table[lo].name == name ? &m_table[lo] : nullptr;
}

void build_global_mapping(SharedConstantBuffer &buffer)
{
    GlobalVariableMapping *mapping = buffer.global_mapping;
    if (!mapping)
        return;
    // Starting from empty lets a rebuild replace the old entries instead of doubling them.
    mapping->entries().clear();
    for (const ShaderVariableDesc &v : buffer.variables) {
        const GlobalVariable *g = mapping->find(v.name);
        // Added in 64 bits so that large offsets cannot wrap back into the buffer: 0xfffffff0 +
        // 0x20 gives 0x100000010, not 0x10.
        const u64 destination = u64(buffer.base_offset) + v.offset;
        // Library data: a variable that does not start inside the buffer has nothing to fill.
        if (!g || destination >= buffer.size)
            continue;
        const u32 mode = g->code == GLOBAL_VR_SLI_CAMERA_INDEX ? GLOBAL_ONCE : GLOBAL_EVERY_UPDATE;
        mapping->entries().push_back({u32(destination), mode, g->value, g->code, 0});
    }
}

void update_shared_constant_buffers(ShaderManager &manager, const FrameConstants &frame, RenderContext *context)
{
    // Lives on this stack frame, so the callback may use it only during the walk.
    std::pair<const FrameConstants *, RenderContext *> data(&frame, context);
    manager.for_each_shared_constant_buffer(gvmd::update_buffer, &data);
}

} // namespace ironfern
