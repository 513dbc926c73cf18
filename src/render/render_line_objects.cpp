/*
 * Keeps the lines of many line objects as one packed vertex array and records them as a single
 * line-list draw. Lines come in through apply or update_line_objects, and both end in set_lines,
 * which keeps m_ranges in step with the bytes of m_vertices and copies a changed count to the
 * buffer description and the draw record. Lines may be set before create_resources has made that
 * record, but render draws nothing without it. render looks up the shader binding of the context's
 * layer and fills a job with matrices before it records.
 */
#include "render/render_line_objects.h"

#include "foundation/memory.h"
#include "render/draw_record.h"
#include "render/line_object_manager.h"
#include "render/render_camera.h"
#include "render/render_context.h"
#include "render/shader_job_context.h"
#include "render/shader_manager.h"
#include "render/shader_template.h"
#include "scene/line_object.h"

#include <cstring>

namespace ironfern {

namespace render_line_objects_detail {

constexpr u32 POSITION_TYPE = 2; // three 32-bit floats
constexpr u32 COLOUR_TYPE = 4;   // four bytes, the packed colour
constexpr u32 UPDATABLE_BUFFER = 1;

u32 read_u32(const char *p)
{
    u32 v;
    std::memcpy(&v, p, 4);
    return v;
}

// The two vertices of a 28-byte line record.
void write_line(char *out, const char *line)
{
    // A record holds the start at bytes 0 to 11, the end at 12 to 23 and the colour at 24 to 27;
    // the colour goes into both vertices, so 28 bytes in become 32 bytes out.
    std::memcpy(out, line, 12);
    std::memcpy(out + 12, line + 24, 4);
    std::memcpy(out + 16, line + 12, 12);
    std::memcpy(out + 28, line + 24, 4);
}

} // namespace render_line_objects_detail

namespace rlod = render_line_objects_detail;

RenderLineObjects::RenderLineObjects(Allocator &allocator, const LineObjectManager &manager, ShaderManager *shaders)
    : RenderObject(RENDER_OBJECT_TYPE_LINE_OBJECTS), m_allocator(&allocator), m_shader(allocator),
      m_vertices(allocator), m_ranges(allocator), m_line_objects(allocator), m_sort_depth(manager.sort_depth()),
      m_screen_space(manager.screen_space())
{
    init(manager.shader(), shaders);
}

RenderLineObjects::RenderLineObjects(Allocator &allocator, bool screen_space, f32 sort_depth, ShaderManager *shaders)
    : RenderObject(RENDER_OBJECT_TYPE_LINE_OBJECTS), m_allocator(&allocator), m_shader(allocator),
      m_vertices(allocator), m_ranges(allocator), m_line_objects(allocator), m_sort_depth(sort_depth),
      m_screen_space(screen_space)
{
    init(LineObjectManager::DEFAULT_SHADER, shaders);
}

void RenderLineObjects::init(u32 shader_name, ShaderManager *shaders)
{
    // Every world makes line drawers whether or not its game draws debug lines: a render configuration without the
    // line shader leaves them unbound (they draw nothing) rather than warning for each.
    if (shaders && shaders->has_shader(shader_name))
        shaders->bind_shader(shader_name, m_shader);
    std::memset(&m_vertex_buffer, 0, sizeof m_vertex_buffer);
    std::memset(&m_vertex_description, 0, sizeof m_vertex_description);
    // Set after the memset, which would wipe it; without a resource context this placeholder is
    // also the handle the draw record gets.
    m_vertex_buffer.handle = NO_VERTEX_BUFFER;
    m_vertex_buffer.fields[0] = rlod::UPDATABLE_BUFFER;
    m_vertex_buffer.stride = VERTEX_SIZE;
    m_vertex_buffer.data_mode = 0;
    // The address of the array object, not of its bytes, so it stays right when a resize moves the
    // storage; this object must stay where it is in memory.
    m_vertex_buffer.data = u64(reinterpret_cast<uintptr_t>(&m_vertices));
    m_vertex_description.handle = NO_VERTEX_DESCRIPTION;
    m_vertex_description.slots[0] = {VERTEX_SEMANTIC_POSITION, rlod::POSITION_TYPE, 0, 0, 0};
    m_vertex_description.slots[1] = {VERTEX_SEMANTIC_COLOR, rlod::COLOUR_TYPE, 0, 0, 0};
    m_vertex_description.channel_count = 2;
}

RenderLineObjects::~RenderLineObjects()
{
    for (LineObject *line_object : m_line_objects)
        m_allocator->make_delete(line_object);
    if (m_draw_record)
        m_allocator->deallocate(m_draw_record);
    m_shader.release();
}

void RenderLineObjects::create_resources(RenderResourceContext *context)
{
    if (context) {
        context->allocate(&m_vertex_buffer);
        context->allocate(&m_vertex_description);
    }
    if (m_draw_record)
        m_allocator->deallocate(m_draw_record);
    DrawRecord header;
    std::memset(&header, 0, sizeof header);
    header.primitive_type = PRIMITIVE_LINE_LIST;
    header.instance_count = 1;
    const u32 handles[2] = {m_vertex_buffer.handle, m_vertex_description.handle};
    m_draw_record = DrawRecord::create(*m_allocator, header, handles, 2);
    // The new record starts with zero counts; lines set before it existed are counted here.
    sync_counts();
}

void RenderLineObjects::release_resources(RenderResourceContext *context)
{
    if (context) {
        context->release(&m_vertex_buffer);
        context->release(&m_vertex_description);
    }
    if (m_draw_record)
        m_allocator->deallocate(m_draw_record);
    // Cleared so that the destructor does not free it again and render sees there is nothing to
    // draw.
    m_draw_record = nullptr;
}

void RenderLineObjects::apply(u32 sub_operation, const void *payload)
{
    if (sub_operation != LineObjectManager::SET_LINES)
        return;
    const char *p = static_cast<const char *>(payload);
    const u32 id = rlod::read_u32(p + 8);
    const u32 n = rlod::read_u32(p + 12);
    // Counted from the start of the payload, not from this field.
    const u32 offset = rlod::read_u32(p + 16);
    set_lines(id, n, p + offset);
}

void RenderLineObjects::sync_counts()
{
    const u32 vertices = vertex_count();
    m_vertex_buffer.count = vertices;
    if (m_draw_record) {
        m_draw_record->primitive_count = vertices / 2;
        m_draw_record->vertex_count = vertices;
    }
}

void RenderLineObjects::set_lines(u32 id, u32 n, const void *lines)
{
    const char *in = static_cast<const char *>(lines);
    // Widened first: 0x08000000 lines need 4 GiB, which would wrap to 0 in 32 bits.
    const u64 bytes = u64(n) * 2 * VERTEX_SIZE;
    for (u32 r = 0; r < m_ranges.size(); ++r) {
        Range &range = m_ranges[r];
        if (range.id != id)
            continue;
        const u32 held = range.end_vertex - range.first_vertex;
        // Ranges are never empty, so a count of 0 never matches here and goes on to the removal.
        // On a match no count changes, so sync_counts is not needed.
        if (u64(held) == u64(n) * 2) {
            char *out = m_vertices.data() + u64(range.first_vertex) * VERTEX_SIZE;
            for (u32 i = 0; i < n; ++i)
                rlod::write_line(out + u64(i) * 2 * VERTEX_SIZE, in + u64(i) * LineObjectManager::LINE_RECORD_SIZE);
            return;
        }
        // Closes the gap. With ranges of 4, 6 and 2 vertices, replacing the second moves 32 tail
        // bytes from 160 to 64 and cuts the array from 192 to 96 bytes; the third range becomes 4
        // to 6, and one new line then goes to 6 to 8.
        const u32 first_byte = range.first_vertex * VERTEX_SIZE;
        const u32 end_byte = range.end_vertex * VERTEX_SIZE;
        const u32 tail = m_vertices.size() - end_byte;
        if (tail)
            std::memmove(m_vertices.data() + first_byte, m_vertices.data() + end_byte, tail);
        m_vertices.resize(m_vertices.size() - (end_byte - first_byte));
        for (u32 later = r + 1; later < m_ranges.size(); ++later) {
            m_ranges[later - 1] = {m_ranges[later].id, m_ranges[later].first_vertex - held,
                                   m_ranges[later].end_vertex - held};
        }
        m_ranges.pop_back();
        break;
    }
    // A vertex array past 4 GiB could not be counted or drawn: such a dispatch is left out.
    if (n > 0 && u64(m_vertices.size()) + bytes <= 0xffffffffu) {
        const u32 first_vertex = vertex_count();
        const u32 old_size = m_vertices.size();
        m_vertices.resize(u32(old_size + bytes));
        char *out = m_vertices.data() + old_size;
        for (u32 i = 0; i < n; ++i)
            rlod::write_line(out + u64(i) * 2 * VERTEX_SIZE, in + u64(i) * LineObjectManager::LINE_RECORD_SIZE);
        m_ranges.push_back({id, first_vertex, first_vertex + 2 * n});
    }
    sync_counts();
}

LineObject *RenderLineObjects::create_line_object()
{
    // The counter is not stepped back on destroy, so a new object does not take over the id of a
    // destroyed one.
    LineObject *line_object = m_allocator->make_new<LineObject>(*m_allocator, m_next_id++);
    m_line_objects.push_back(line_object);
    return line_object;
}

void RenderLineObjects::destroy_line_object(LineObject *line_object)
{
    for (u32 i = 0; i < m_line_objects.size(); ++i) {
        if (m_line_objects[i] != line_object)
            continue;
        // Takes the range out while the object and its id can still be read; with a count of 0 the
        // null pointer is not read.
        set_lines(line_object->id, 0, nullptr);
        m_line_objects[i] = m_line_objects.back();
        m_line_objects.pop_back();
        m_allocator->make_delete(line_object);
        return;
    }
}

void RenderLineObjects::update_line_objects()
{
    static_assert(sizeof(Line) == LineObjectManager::LINE_RECORD_SIZE, "line records are copied as they are");
    // An object whose lines were emptied loses its range here, and one that gets lines again is
    // put at the end.
    for (LineObject *line_object : m_line_objects)
        set_lines(line_object->id, line_object->lines.size(), line_object->lines.data());
}

void RenderLineObjects::screen_space_matrices(f32 w, f32 h, Matrix4x4 &world, Matrix4x4 &view,
                                              Matrix4x4 &projection)
{
    // Vectors are rows, so elements 12 to 14 are the translation. For 1920 by 1080, x = 1920
    // becomes 1.7778 - 0.3889 = 1.3889 in world space, then 1.3889 * 1.125 - 0.5625 = 1 in clip
    // space; z = 540 becomes 0.5, then 0.5 * 2 - 1 = 0.
    world = Matrix4x4::identity();
    world.m[0] = 1.0f / h;
    world.m[10] = 1.0f / h;
    world.m[12] = -(w - h) / (2.0f * h);
    view = Matrix4x4::identity();
    projection = Matrix4x4::identity();
    const f32 rows[16] = {2.0f * h / w, 0, 0, 0, 0, 0, 0, 0, 0, 2.0f, 0, 0, -h / w, -1.0f, 0, 1.0f};
    std::memcpy(projection.m, rows, sizeof rows);
}

void RenderLineObjects::render(RenderContext &context, const RenderCamera &camera, RenderDevice *device,
                               const RenderResourceSet *resources, const ShaderVariableBlock *variables)
{
    if (!m_draw_record || m_draw_record->primitive_count == 0)
        return;
    const i32 layer = context.render_layer_index();
    const ShaderInstanceLayer *binding = layer < 0 ? nullptr : m_shader.layer(u32(layer));
    if (!binding || !binding->shader_template)
        return;

    ShaderJobContext job;
    job.resolver = device;
    job.block = binding->block;
    job.global_resources = resources;
    job.context_block = variables;
    // The screen-space matrices divide by both sizes, so an empty viewport falls back to the
    // camera's own matrices.
    if (m_screen_space && camera.width > 0.0f && camera.height > 0.0f) {
        screen_space_matrices(camera.width, camera.height, job.world, job.view, job.proj);
        job.last_world = job.world;
        job.flag = 1;
    } else {
        job.view = camera.view;
        job.proj = camera.projection;
    }
    if (binding->block && binding->shader_template->mapping)
        apply_variables(*binding->shader_template->mapping, job);

    // Recorded ahead of the draw, so the draw finds the current vertices.
    context.update_resource(&m_vertex_buffer, GPU_ALL);
    context.render(*m_draw_record, binding, 0, 0, m_sort_depth, GPU_ALL);
}

} // namespace ironfern
