// Registration as a disabled proxy does it: a handle and the stream slot, no render side and no message.
#include "render/render_world_proxy.h"

#include "render/camera.h"
#include "render/light.h"
#include "render/lod_object.h"
#include "render/material.h"
#include "render/mesh_object.h"
#include "render/render_interface.h"
#include "render/state_reflection_stream.h"
#include "terrain/terrain.h"

namespace ironfern {

RenderWorldProxy::RenderWorldProxy(RenderInterface *render_interface, bool enabled)
    : m_render_interface(render_interface), m_enabled(enabled)
{}

void RenderWorldProxy::set_render_interface(RenderInterface *render_interface)
{
    m_render_interface = render_interface;
    m_enabled = m_enabled && render_interface && render_interface->rendering_enabled();
}

void RenderWorldProxy::discard_pending_reflection()
{
    ++m_discarded_reflections;
    if (!m_stream)
        return;
    // Writers keep an allocator to append to; the record still counts as not sent (frame -1).
    Allocator *frame_allocator = m_stream->frame_allocator;
    m_stream->reset();
    m_stream->attach(frame_allocator);
}

RenderDataCommands RenderWorldProxy::swap_render_data_commands(TaggedHeap *)
{
    RenderDataCommands filled = m_render_data_commands;
    m_render_data_commands = RenderDataCommands();
    return filled;
}

i32 RenderWorldProxy::take_handle()
{
    // No lock: the render side that would return handles from its own thread does not exist, so only the main
    // thread touches the counter.
    return i32(m_next_handle++);
}

namespace {

template <class T> void give_handle(T &object, i32 handle, StateReflectionStream *const *slot)
{
    object.handle = handle;
    object.stream_link = slot;
}

} // namespace

u32 RenderWorldProxy::create_render_data(const void *, i32)
{
    if (!m_free_render_data_ids.empty()) {
        const u32 id = m_free_render_data_ids.back();
        m_free_render_data_ids.pop_back();
        return id;
    }
    // The create command (type, scene-graph handle, render-side slot) has no render world to go to.
    return ++m_next_render_data_id;
}

void RenderWorldProxy::create_material(Material &material)
{
    if (material.handle == -1)
        give_handle(material, take_handle(), stream_slot());
}

void RenderWorldProxy::create_mesh_object(MeshObject &mesh)
{
    if (mesh.handle != -1)
        return;
    for (Material *material : mesh.materials)
        if (material)
            create_material(*material);
    give_handle(mesh, take_handle(), stream_slot());
}

void RenderWorldProxy::create_terrain(Terrain &terrain)
{
    if (terrain.handle == -1)
        give_handle(terrain, take_handle(), stream_slot());
}

void RenderWorldProxy::create_camera(Camera &camera)
{
    if (camera.handle == -1)
        give_handle(camera, take_handle(), stream_slot());
}

void RenderWorldProxy::create_light(Light &light)
{
    if (light.handle == -1)
        give_handle(light, take_handle(), stream_slot());
}

void RenderWorldProxy::create_lod_object(LODObject &lod_object, const Array<MeshObject *> &)
{
    if (lod_object.handle == -1)
        give_handle(lod_object, take_handle(), stream_slot());
}

} // namespace ironfern
