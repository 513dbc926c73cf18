// RenderWorld: construction, the record pool, the object table, the frame update, refreshing materials and shutdown.
// The application of records is in render_world_state.cpp.
#include "render/render_world.h"

#include "foundation/memory.h"
#include "render/callback_object.h"
#include "render/render_globals.h"
#include "render/render_interface.h"
#include "render/render_line_objects.h"
#include "render/render_material.h"
#include "render/render_scene_graph.h"
#include "render/state_reflection_stream.h"

#include <cmath>
#include <cstring>

namespace ironfern {

namespace render_world_detail {

// A world made without a render interface draws its memory from the default allocator.
Allocator &backing_of(RenderInterface *render_interface)
{
    return render_interface ? static_cast<Allocator &>(render_interface->allocator()) : *default_allocator();
}

// A name and description pair that the RenderWorld constructor registers with the render globals.
struct DebugState {
    const char *name;
    const char *description;
};

constexpr DebugState DEBUG_STATES[] = {
    {"debug_draw_lights", "Enable/disable light debug drawing"},
    {"debug_draw_shadow_lights", "Enable/disable shadow light debug drawing"},
    {"debug_draw_culling", "Enable/disable culling debug drawing"},
    {"debug_draw_occluders", "Enable/disable occluders debug drawing"},
    {"debug_draw_occludees", "Enable/disable occludees debug drawing"},
};

} // namespace render_world_detail

namespace rwd = render_world_detail;

// The node's current pose, or own_pose when there is no such node, with its first three rows
// scaled to unit length. A row (0, 3, 4) has length 5 and becomes (0, 0.6, 0.8). The fourth row
// and the fourth element of each row are copied unchanged.
Matrix4x4 normalized_node_pose(const RenderSceneGraph *graph, i32 node, const Matrix4x4 &own_pose)
{
    // The sign test must precede the cast: node -1 would otherwise turn into a huge unsigned
    // index.
    const bool attached = graph && node >= 0 && u32(node) < graph->current.size();
    const Matrix4x4 &pose = attached ? graph->current[u32(node)] : own_pose;
    Matrix4x4 out = pose;
    for (u32 r = 0; r < 3; ++r) {
        f32 *row = out.m + 4 * r;
        const f32 length = std::sqrt(row[0] * row[0] + row[1] * row[1] + row[2] * row[2]);
        // A row shorter than 0.0001 becomes zero, since dividing by a length near zero would give
        // huge values, infinity or NaN.
        for (u32 c = 0; c < 3; ++c)
            row[c] = length < 0.0001f ? 0.0f : row[c] / length;
    }
    return out;
}

RenderWorld::RenderWorld(RenderInterface *render_interface, ShaderManager *shader_manager, JobManager *job_manager)
    : RenderObject(RENDER_OBJECT_TYPE_RENDER_WORLD),
      // Locked: the game side builds render-side objects from it while the renderer frees others.
      m_allocator("RenderWorld", rwd::backing_of(render_interface), 1), m_lookup(*this),
      m_render_interface(render_interface), m_job_manager(job_manager), m_shader_manager(shader_manager),
      m_objects(m_allocator), m_types(m_allocator), m_free_indices(m_allocator), m_index_by_handle(m_allocator),
      m_changed_scene_graphs(m_allocator), m_viewport_set(m_allocator), m_shadow_caster_set(m_allocator),
      m_occluder_set(m_allocator), m_always_drawn(m_allocator), m_always_drawn_shadow_casters(m_allocator),
      m_lights_set(m_allocator), m_state_reflection_allocator("state_reflection", m_allocator, 1),
      m_streams(m_allocator), m_free_streams(m_allocator), m_materials(m_allocator), m_render_data(m_allocator),
      lights(m_allocator),
      culling_scratch(m_allocator), visible_lights(m_allocator)
{
    m_update_state_job.set_kernel(update_state_kernel);
    m_render_kernel_job.set_kernel(render_kernel);
    // Without initialized render globals there is nowhere to register the debug states, so the
    // world is built without them.
    if (render_globals_initialized())
        for (const rwd::DebugState &state : rwd::DEBUG_STATES)
            render_globals_register_debug_state(state.name, state.description);
}

RenderWorld::~RenderWorld()
{
    // After an earlier shutdown the object table is already empty, but this call still frees
    // records that came back since. Without one, the objects release their resources with a null
    // context.
    shutdown(nullptr);
    // Objects of create messages never applied (a record still lent out) go with their record.
    for (StateReflectionStream *stream : m_streams) {
        stream->destroy_created_objects();
        m_allocator.make_delete(stream);
    }
    // Freed here and not in shutdown, so the camera lasts as long as the world.
    m_allocator.make_delete(m_default_camera);
}

// --- Record pool --------------------------------------------------------------------------------------------------

StateReflectionStream *RenderWorld::acquire_state_stream(u32 number, Allocator *message_allocator, FrameTag *tag)
{
    StateReflectionStream *stream;
    {
        // The lock covers the two lists only. Once a record is off the free list it belongs to
        // this caller, so it is filled in after the lock is dropped.
        ScopedCriticalSection guard(m_lock);
        if (!m_free_streams.empty()) {
            stream = m_free_streams.back();
            m_free_streams.pop_back();
        } else {
            stream = m_allocator.make_new<StateReflectionStream>(m_state_reflection_allocator);
            stream->render_allocator = &m_allocator;
            // m_streams lists the records whether lent or free, and m_free_streams only those that
            // can be handed out; the destructor and streams_lent rely on that.
            m_streams.push_back(stream);
        }
    }
    stream->frame_number = i32(number);
    stream->attach(message_allocator, tag);
    return stream;
}

void RenderWorld::release_state_stream(StateReflectionStream *stream)
{
    if (!stream)
        return;
    // The reset has to come before the push: as soon as the record is on the free list another
    // thread may acquire it.
    stream->reset();
    ScopedCriticalSection guard(m_lock);
    m_free_streams.push_back(stream);
}

u32 RenderWorld::streams_lent()
{
    ScopedCriticalSection guard(m_lock);
    // With 5 records made and 3 of them free, 2 are lent. Both sizes are read under one lock so
    // that they belong together.
    return m_streams.size() - m_free_streams.size();
}

u32 RenderWorld::streams_made()
{
    ScopedCriticalSection guard(m_lock);
    return m_streams.size();
}

// --- Object table -------------------------------------------------------------------------------------------------

u32 RenderWorld::index_by_handle(u32 handle) const
{
    if (handle >= m_index_by_handle.size())
        return RenderObjectLookup::NO_INDEX;
    const u32 index = m_index_by_handle[handle];
    // The mapped index may lie past the table or name an emptied slot; both answer NO_INDEX, so
    // callers can use a returned index without further tests.
    return index < m_objects.size() && m_objects[index] ? index : RenderObjectLookup::NO_INDEX;
}

RenderObject *RenderWorld::object_by_handle(u32 handle) const
{
    const u32 index = index_by_handle(handle);
    return index == RenderObjectLookup::NO_INDEX ? nullptr : m_objects[index];
}

RenderSceneGraph *RenderWorld::scene_graph_by_handle(u32 handle) const
{
    RenderObject *object = object_by_handle(handle);
    // The type id decides whether the static_cast is valid, so a handle of another object type
    // answers null.
    return object && object->type_id == RENDER_OBJECT_TYPE_SCENE_GRAPH ? static_cast<RenderSceneGraph *>(object)
                                                                        : nullptr;
}

void RenderWorld::free_object(RenderObject *object)
{
    // The material list holds a plain pointer, so the material leaves it before its memory goes.
    // The object's slot in m_objects is left to the caller, which must clear it.
    if (object->type_id == RENDER_OBJECT_TYPE_MATERIAL)
        m_materials.remove(static_cast<RenderMaterial *>(object));
    m_allocator.make_delete(object);
    --m_live_objects;
}

// --- Debug lines --------------------------------------------------------------------------------------------------

void RenderWorld::create_gpu_resources(RenderResourceContext *context)
{
    // The line objects are made once; further calls do nothing until shutdown has cleared the
    // pointer.
    if (m_debug_lines)
        return;
    m_debug_lines = m_allocator.make_new<RenderLineObjects>(m_allocator, false, 0.95f, m_shader_manager);
    // The loop variable is a reference to the pointer, so the assignment fills m_debug_line_sets
    // itself.
    for (LineObject *&set : m_debug_line_sets)
        set = m_debug_lines->create_line_object();
    m_debug_lines->create_resources(context);
}

LineObject *RenderWorld::debug_line_set(u32 index) const
{
    return m_debug_lines && index < 2 ? m_debug_line_sets[index] : nullptr;
}

void RenderWorld::render_debug_lines(RenderContext &context, const RenderCamera &camera, RenderDevice *device,
                                     const RenderResourceSet *resources, const ShaderVariableBlock *variables)
{
    if (!m_debug_lines)
        return;
    m_debug_lines->update_line_objects();
    m_debug_lines->render(context, camera, device, resources, variables);
}

// --- Frame update, materials, shutdown ----------------------------------------------------------------------------

void RenderWorld::frame_update(u32 number)
{
    // An object may have been destroyed since its index was listed and the slot emptied or reused,
    // so range, pointer and type are checked again before the cast.
    for (u32 index : m_changed_scene_graphs)
        if (index < m_objects.size() && m_objects[index] && m_types[index] == RENDER_OBJECT_TYPE_SCENE_GRAPH)
            static_cast<RenderSceneGraph *>(m_objects[index])->keep_previous();
    // Emptied once handled, so a graph has to be listed again to be treated in a later frame.
    m_changed_scene_graphs.resize(0);
    frame_number = number;
}

void RenderWorld::refresh_materials()
{
    for (u32 i = 0; i < m_objects.size(); ++i) {
        if (!m_objects[i] || m_types[i] != RENDER_OBJECT_TYPE_MATERIAL)
            continue;
        auto *material = static_cast<RenderMaterial *>(m_objects[i]);
        // The world's shader manager comes first, then the material's own; with neither, the
        // material is not rebound.
        if (ShaderManager *manager = m_shader_manager ? m_shader_manager : material->manager)
            material->rebind(*manager);
    }
}

void RenderWorld::shutdown(RenderResourceContext *context)
{
    // Resources are released while the object still exists, then it is freed and its slot nulled,
    // so index_by_handle stops finding it even before the table is emptied.
    for (u32 i = 0; i < m_objects.size(); ++i) {
        RenderObject *object = m_objects[i];
        if (!object)
            continue;
        // A callback object's release callback runs here, its destroy callback in its destructor.
        object->release_resources(context);
        free_object(object);
        m_objects[i] = nullptr;
        m_types[i] = 0xffffffffu;
    }
    m_objects.set_capacity(0);
    m_types.set_capacity(0);
    m_free_indices.set_capacity(0);
    m_index_by_handle.set_capacity(0);
    m_changed_scene_graphs.set_capacity(0);
    m_always_drawn.set_capacity(0);
    m_always_drawn_shadow_casters.set_capacity(0);
    // Must follow the loop above, because free_object still removes materials from this list.
    m_materials.clear();
    m_render_data.clear();
    culling_scratch.set_capacity(0);
    lights.set_capacity(0);
    visible_lights.set_capacity(0);
    for (CullableObjects *set : {&m_viewport_set, &m_shadow_caster_set, &m_occluder_set, &m_lights_set})
        set->release_memory();
    if (m_debug_lines) {
        // The GPU side is released before the owner is deleted. The set pointers came from that
        // owner and are nulled with it.
        m_debug_lines->release_resources(context);
        m_allocator.make_delete(m_debug_lines);
        m_debug_lines = nullptr;
        m_debug_line_sets[0] = m_debug_line_sets[1] = nullptr;
    }
    // The pooled records not lent out: a world that has shut down renders no more frames. A record still lent
    // goes when it comes back (the destructor).
    ScopedCriticalSection guard(m_lock);
    // Each free record is also taken out of m_streams, or the destructor would delete it a second
    // time. The last entry fills the gap: removing B from A, B, C, D leaves A, D, C.
    for (StateReflectionStream *stream : m_free_streams) {
        for (u32 i = 0; i < m_streams.size(); ++i)
            if (m_streams[i] == stream) {
                m_streams[i] = m_streams.back();
                m_streams.pop_back();
                break;
            }
        // Objects made for create messages that were not applied are not in the object table, so
        // the loop above did not free them.
        stream->destroy_created_objects();
        m_allocator.make_delete(stream);
    }
    m_free_streams.set_capacity(0);
    // While a record is still lent its entry must stay, because the destructor finds it through
    // this list.
    if (m_streams.empty())
        m_streams.set_capacity(0);
}

} // namespace ironfern
