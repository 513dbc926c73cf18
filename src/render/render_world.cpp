#include "render/render_world.h"

#include "render/render_material.h"
#include "render/render_object.h"
#include "render/render_scene_graph.h"
#include "render/render_world_proxy.h"
#include "render/state_reflection_stream.h"

#include <cstring>

namespace ironfern {

RenderWorld::RenderWorld(Allocator &allocator)
    : lights(allocator), m_allocator("RenderWorld", allocator, 1),
      m_state_reflection_allocator("state_reflection", allocator, 1), m_streams(m_allocator),
      m_free_streams(m_allocator), m_objects(m_allocator), m_changed_scene_graphs(m_allocator),
      m_materials(m_allocator)
{}

RenderWorld::~RenderWorld()
{
    for (RenderObject *object : m_objects)
        m_allocator.make_delete(object);
    m_objects.clear();
    // Objects of create messages never applied (a record still lent out) go with their record.
    for (StateReflectionStream *stream : m_streams) {
        stream->destroy_created_objects();
        m_allocator.make_delete(stream);
    }
}

StateReflectionStream *RenderWorld::acquire_state_stream(u32 number, Allocator *message_allocator, FrameTag *tag)
{
    StateReflectionStream *stream;
    {
        ScopedCriticalSection guard(m_lock);
        if (!m_free_streams.empty()) {
            stream = m_free_streams.back();
            m_free_streams.pop_back();
        } else {
            stream = m_allocator.make_new<StateReflectionStream>(m_state_reflection_allocator);
            stream->render_allocator = &m_allocator;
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
    stream->reset();
    ScopedCriticalSection guard(m_lock);
    m_free_streams.push_back(stream);
}

u32 RenderWorld::streams_lent()
{
    ScopedCriticalSection guard(m_lock);
    return m_streams.size() - m_free_streams.size();
}

u32 RenderWorld::streams_made()
{
    ScopedCriticalSection guard(m_lock);
    return m_streams.size();
}

RenderObject *RenderWorld::object(u32 handle) const
{
    return handle < m_objects.size() ? m_objects[handle] : nullptr;
}

void RenderWorld::release_gpu_resources(RenderResourceContext *context)
{
    for (RenderObject *object : m_objects)
        if (object)
            object->release_resources(context);
}

void RenderWorld::apply_frame_state(f32, f32, StateReflectionStream *stream, RenderResourceContext **resource_contexts,
                                    RenderContext **, RenderDevice &, ResourceStreamingManager *, u32,
                                    RenderDataCommands &, bool frame_step)
{
    ++frame_states_applied;
    frame_steps += frame_step ? 1 : 0;
    messages_applied = 0;
    if (!stream)
        return;
    RenderResourceContext *context = resource_contexts ? resource_contexts[0] : nullptr;
    apply_list(stream->create_list, context);
    for (u32 i = 0; i < stream->update_list_count; ++i)
        apply_list(stream->update_lists[i], context);
    apply_list(stream->final_list, context);
}

void RenderWorld::apply_list(const MessageList &list, RenderResourceContext *context)
{
    for (const MessageHeader *message = list.first; message; message = message->next) {
        ++messages_applied;
        const char *payload = message_payload(message);
        u32 words[2];
        std::memcpy(words, payload, sizeof(words));
        const u32 type_id = words[0], handle = words[1];
        if (type_id == RENDER_OBJECT_TYPE_RENDER_WORLD) {
            if (message->operation == CREATE_OBJECT_OPERATION) {
                RenderObject *made;
                std::memcpy(&made, payload + MESSAGE_PAYLOAD_HEADER + 8, sizeof(made));
                create_object(handle, made, context);
            } else if (message->operation == DESTROY_OBJECT_OPERATION) {
                destroy_object(handle, context);
            }
            continue;
        }
        RenderObject *target = object(handle);
        if (!target || target->type_id != type_id)
            continue;
        target->apply(message->operation, payload);
        if (type_id == RENDER_OBJECT_TYPE_SCENE_GRAPH)
            m_changed_scene_graphs.push_back(target);
    }
}

void RenderWorld::create_object(u32 handle, RenderObject *made, RenderResourceContext *context)
{
    if (!made)
        return;
    if (handle >= m_objects.size()) {
        const u32 old = m_objects.size();
        m_objects.resize(handle + 1);
        for (u32 i = old; i < m_objects.size(); ++i)
            m_objects[i] = nullptr;
    }
    // A handle is reused only after its destroy was applied, so the slot is free; should a second create come, the
    // object it replaces must not leak.
    if (RenderObject *replaced = m_objects[handle])
        free_object(replaced, context);
    m_objects[handle] = made;
    ++m_live_objects;
    if (made->type_id == RENDER_OBJECT_TYPE_MATERIAL)
        m_materials.add(static_cast<RenderMaterial *>(made));
    made->create_resources(context);
}

void RenderWorld::destroy_object(u32 handle, RenderResourceContext *context)
{
    if (RenderObject *gone = object(handle)) {
        free_object(gone, context);
        m_objects[handle] = nullptr;
    }
    // Kinds without a render side yet post destroys too: their handles come back all the same.
    if (proxy)
        proxy->free_handle(handle);
}

void RenderWorld::free_object(RenderObject *gone, RenderResourceContext *context)
{
    for (u32 i = 0; i < m_changed_scene_graphs.size();) {
        if (m_changed_scene_graphs[i] == gone) {
            m_changed_scene_graphs[i] = m_changed_scene_graphs.back();
            m_changed_scene_graphs.pop_back();
        } else {
            ++i;
        }
    }
    if (gone->type_id == RENDER_OBJECT_TYPE_MATERIAL)
        m_materials.remove(static_cast<RenderMaterial *>(gone));
    gone->release_resources(context);
    m_allocator.make_delete(gone);
    --m_live_objects;
}

void RenderWorld::rebind_materials(ShaderManager &manager)
{
    for (RenderObject *object : m_objects)
        if (object && object->type_id == RENDER_OBJECT_TYPE_MATERIAL)
            static_cast<RenderMaterial *>(object)->rebind(manager);
}

void RenderWorld::end_frame()
{
    for (RenderObject *graph : m_changed_scene_graphs)
        static_cast<RenderSceneGraph *>(graph)->keep_previous();
    m_changed_scene_graphs.resize(0);
}

} // namespace ironfern
