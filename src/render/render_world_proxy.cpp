/*
 * Gives the game side's objects their render handles, builds their render-side counterparts and
 * posts creates and destroys into the frame's record. An object that already has a handle is left
 * alone; otherwise it takes one first, and a render side is built and posted only while rendering
 * is enabled and a record is attached. Handles come from a free list under a lock, and a posted
 * destroy does not return its handle here: the render world does so after reading the message.
 * Render data takes a second path, through a command list that is swapped out whole.
 */
#include "render/render_world_proxy.h"

#include "render/callback_object.h"
#include "render/camera.h"
#include "render/light.h"
#include "render/line_object_manager.h"
#include "render/lod_object.h"
#include "render/material.h"
#include "render/mesh_object.h"
#include "render/render_interface.h"
#include "render/render_object.h"
#include "render/render_camera.h"
#include "render/render_light.h"
#include "render/render_line_objects.h"
#include "render/render_lod_object.h"
#include "render/render_viewport.h"
#include "render/render_material.h"
#include "render/render_mesh_object.h"
#include "render/render_scene_graph.h"
#include "render/render_shading_environment.h"
#include "render/shading_environment.h"
#include "render/state_reflection_stream.h"
#include "render/viewport.h"
#include "scene/scene_graph.h"
#include "terrain/terrain.h"

#include <cstring>

namespace ironfern {

namespace render_world_proxy_detail {

// Equals a signed handle of -1 cast to u32, which is how destroy_object recognises an object that
// was never given a handle.
inline constexpr u32 NO_HANDLE = 0xffffffffu;

// The object keeps the address of the stream pointer, not the stream, so it follows whichever
// record the slot holds when it posts a change. The slot must outlive that use.
template <class T> void give_handle(T &object, u32 handle, StateReflectionStream *const *slot)
{
    object.handle = i32(handle);
    object.stream_link = slot;
}

} // namespace render_world_proxy_detail

namespace rwpd = render_world_proxy_detail;

RenderWorldProxy::RenderWorldProxy()
    : m_free_handles(*default_allocator()), m_free_render_data_ids(*default_allocator())
{}

// The free lists keep the allocator chosen here; set_render_interface does not move them. When it
// is the interface's, it has to outlive the proxy.
RenderWorldProxy::RenderWorldProxy(RenderInterface *render_interface, bool enabled)
    : m_render_interface(render_interface), m_enabled(enabled),
      m_free_handles(render_interface ? static_cast<Allocator &>(render_interface->allocator()) : *default_allocator()),
      m_free_render_data_ids(render_interface ? static_cast<Allocator &>(render_interface->allocator())
                                              : *default_allocator())
{}

// This can only clear m_enabled, never set it: after a call with null or with an interface that
// does not render, a later call with one that does leaves the proxy disabled.
void RenderWorldProxy::set_render_interface(RenderInterface *render_interface)
{
    m_render_interface = render_interface;
    m_enabled = m_enabled && render_interface && render_interface->rendering_enabled();
}

bool RenderWorldProxy::rendering_enabled() const
{
    return m_enabled && m_render_interface && m_render_interface->rendering_enabled();
}

// The last freed handle goes out first: after 3 and then 7 are freed, the next calls return 7, 3
// and then a new number. The lock is needed because the render world gives handles back from the
// renderer thread.
u32 RenderWorldProxy::take_handle()
{
    ScopedCriticalSection guard(m_lock);
    if (!m_free_handles.empty()) {
        const u32 handle = m_free_handles.back();
        m_free_handles.pop_back();
        return handle;
    }
    return m_next_handle++;
}

// No check for duplicates is made, so a handle must be given back once only; listed twice, it
// would go to two objects.
void RenderWorldProxy::free_handle(u32 render_handle)
{
    ScopedCriticalSection guard(m_lock);
    m_free_handles.push_back(render_handle);
}

u32 RenderWorldProxy::handle_count()
{
    ScopedCriticalSection guard(m_lock);
    return m_next_handle;
}

u32 RenderWorldProxy::free_handle_count()
{
    ScopedCriticalSection guard(m_lock);
    return m_free_handles.size();
}

// --- Create operations -------------------------------------------------------------------------------------------

void RenderWorldProxy::create_scene_graph(SceneGraph &graph)
{
    // This also holds for a graph whose first create posted nothing: it has its handle, so a later
    // call does not build the render side.
    if (graph.render_handle != SceneGraph::NO_RENDER_HANDLE)
        return;
    graph.render_handle = take_handle();
    // The graph follows m_stream from one record to the next through this address, so the proxy
    // must stay in place while the graph uses it.
    graph.reflection_stream = &m_stream;
    if (!rendering_enabled() || !m_stream)
        return;
    // The render side is built on the calling thread from the game object as it is now. Posting
    // the create hands it over: the render world destroys and frees it.
    Allocator &render_allocator = *m_stream->render_allocator;
    RenderSceneGraph *render_side = render_allocator.make_new<RenderSceneGraph>(graph, render_allocator);
    m_stream->post_create(graph.render_handle, RENDER_OBJECT_TYPE_SCENE_GRAPH, render_side);
}

void RenderWorldProxy::create_callback_object(CallbackObject &object, void *user_argument)
{
    if (object.handle != -1)
        return;
    rwpd::give_handle(object, take_handle(), stream_slot());
    if (!rendering_enabled() || !m_stream)
        return;
    Allocator &render_allocator = *m_stream->render_allocator;
    CallbackRenderObject *render_side =
        render_allocator.make_new<CallbackRenderObject>(object, render_allocator, m_render_interface, user_argument);
    m_stream->post_create(u32(object.handle), RENDER_OBJECT_TYPE_CALLBACK_OBJECT, render_side);
}

// For kinds without a render class of their own: a plain RenderObject carries just the kind. The
// caller has already taken the handle.
void RenderWorldProxy::post_bare_object(u32 handle, u32 kind)
{
    if (!rendering_enabled() || !m_stream)
        return;
    m_stream->post_create(handle, kind, m_stream->render_allocator->make_new<RenderObject>(kind));
}

void RenderWorldProxy::create_line_objects(LineObjectManager &manager)
{
    if (manager.render_handle() != LineObjectManager::NO_RENDER_HANDLE)
        return;
    manager.set_render_handle(take_handle());
    if (!rendering_enabled() || !m_stream)
        return;
    Allocator &render_allocator = *m_stream->render_allocator;
    // m_render_interface can be used unchecked, since rendering_enabled is true only when there is
    // one.
    RenderLineObjects *render_side =
        render_allocator.make_new<RenderLineObjects>(render_allocator, manager, m_render_interface->shader_manager());
    m_stream->post_create(manager.render_handle(), RENDER_OBJECT_TYPE_LINE_OBJECTS, render_side);
}

void RenderWorldProxy::create_viewport(Viewport &viewport)
{
    if (viewport.handle != -1)
        return;
    rwpd::give_handle(viewport, take_handle(), stream_slot());
    if (!rendering_enabled() || !m_stream)
        return;
    Allocator &render_allocator = *m_stream->render_allocator;
    RenderViewport *render_side = render_allocator.make_new<RenderViewport>(viewport, render_allocator);
    m_stream->post_create(u32(viewport.handle), RENDER_OBJECT_TYPE_VIEWPORT, render_side);
}

void RenderWorldProxy::create_material(Material &material)
{
    if (material.handle != -1)
        return;
    rwpd::give_handle(material, take_handle(), stream_slot());
    if (!rendering_enabled() || !m_stream)
        return;
    Allocator &render_allocator = *m_stream->render_allocator;
    RenderMaterial *render_side =
        render_allocator.make_new<RenderMaterial>(render_allocator, material, m_render_interface->shader_manager());
    m_stream->post_create(u32(material.handle), RENDER_OBJECT_TYPE_MATERIAL, render_side);
}

void RenderWorldProxy::create_mesh_object(MeshObject &mesh)
{
    if (mesh.handle != -1)
        return;
    // Materials are posted before the mesh, because the create list is applied in order and the
    // mesh takes its materials when its own create is read. A material shared with an earlier mesh
    // already has its handle and is not posted again.
    for (Material *material : mesh.materials)
        if (material)
            create_material(*material);
    rwpd::give_handle(mesh, take_handle(), stream_slot());
    if (!rendering_enabled() || !m_stream)
        return;
    Allocator &render_allocator = *m_stream->render_allocator;
    RenderMeshObject *render_side = render_allocator.make_new<RenderMeshObject>(render_allocator, mesh);
    m_stream->post_create(u32(mesh.handle), RENDER_OBJECT_TYPE_MESH, render_side);
}

void RenderWorldProxy::create_terrain(Terrain &terrain)
{
    if (terrain.handle != -1)
        return;
    rwpd::give_handle(terrain, take_handle(), stream_slot());
    post_bare_object(u32(terrain.handle), RENDER_OBJECT_TYPE_TERRAIN);
}

void RenderWorldProxy::create_camera(Camera &camera)
{
    if (camera.handle != -1)
        return;
    rwpd::give_handle(camera, take_handle(), stream_slot());
    if (!rendering_enabled() || !m_stream)
        return;
    RenderCamera *render_side = m_stream->render_allocator->make_new<RenderCamera>(camera);
    m_stream->post_create(u32(camera.handle), RENDER_OBJECT_TYPE_CAMERA, render_side);
}

void RenderWorldProxy::create_light(Light &light)
{
    if (light.handle != -1)
        return;
    rwpd::give_handle(light, take_handle(), stream_slot());
    if (!rendering_enabled() || !m_stream)
        return;
    RenderLight *render_side = m_stream->render_allocator->make_new<RenderLight>(light);
    m_stream->post_create(u32(light.handle), RENDER_OBJECT_TYPE_LIGHT, render_side);
}

void RenderWorldProxy::create_lod_object(LODObject &lod_object, const Array<MeshObject *> &meshes)
{
    if (lod_object.handle != -1)
        return;
    // Without a render side to read them, the object's changes have nowhere to go: it gets no stream link.
    rwpd::give_handle(lod_object, take_handle(), rendering_enabled() ? stream_slot() : nullptr);
    if (!rendering_enabled() || !m_stream)
        return;
    // The render side links its references when its create is applied, so the meshes should have
    // been created before this call.
    Allocator &render_allocator = *m_stream->render_allocator;
    RenderLODObject *render_side = render_allocator.make_new<RenderLODObject>(render_allocator, lod_object, meshes);
    m_stream->post_create(u32(lod_object.handle), RENDER_OBJECT_TYPE_LOD_OBJECT, render_side);
}

void RenderWorldProxy::create_shading_environment(ShadingEnvironment &environment)
{
    if (environment.handle != -1)
        return;
    rwpd::give_handle(environment, take_handle(), stream_slot());
    if (!rendering_enabled() || !m_stream)
        return;
    Allocator &render_allocator = *m_stream->render_allocator;
    RenderShadingEnvironment *render_side =
        render_allocator.make_new<RenderShadingEnvironment>(environment, render_allocator);
    m_stream->post_create(u32(environment.handle), RENDER_OBJECT_TYPE_SHADING_ENVIRONMENT, render_side);
}

// --- Destroy ------------------------------------------------------------------------------------------------------

void RenderWorldProxy::destroy_object(u32 render_handle)
{
    // The handle is not put on the free list here. Were it reused at once, messages for the new
    // object could mix with those still addressed to the old one. The game object's own handle
    // field stays as it was.
    if (render_handle == rwpd::NO_HANDLE || !recording())
        return;
    m_stream->post_destroy(render_handle);
}

void RenderWorldProxy::destroy_mesh_object(MeshObject &mesh)
{
    // The counterpart of create_mesh_object: the materials go with the mesh. One without a handle
    // is filtered out by destroy_object.
    for (Material *material : mesh.materials)
        if (material)
            destroy_object(u32(material->handle));
    destroy_object(u32(mesh.handle));
}

// --- The frame's record -------------------------------------------------------------------------------------------

void RenderWorldProxy::discard_pending_reflection()
{
    // Counts every call, also those that find no record to empty.
    ++m_discarded_reflections;
    if (m_stream)
        m_stream->drop_messages();
}

MessageList *RenderWorldProxy::reserve_update_lists(u32 count)
{
    if (count == 0 || !recording())
        return nullptr;
    // The reservation yields an index, and the caller gets the address of the list there. Callers
    // must be ready for null, which a count of zero or a proxy that is not recording gives.
    return &m_stream->update_lists[m_stream->reserve_update_lists(count)];
}

MessageList *RenderWorldProxy::last_update_list()
{
    return recording() ? &m_stream->last_update_list() : nullptr;
}

// --- Render data --------------------------------------------------------------------------------------------------

RenderWorldProxy::~RenderWorldProxy()
{
    // The handles named by pending creates need no return, as the free list goes with the proxy.
    m_render_data_commands.release();
}

const void *RenderWorldProxy::find_renderable_type(u32 name_id) const
{
    const RenderableType *type = m_render_interface ? m_render_interface->find_renderable_type(name_id) : nullptr;
    return type ? type->resource : nullptr;
}

RenderDataCommands RenderWorldProxy::swap_render_data_commands(TaggedHeap *heap)
{
    // The pending list is copied out before the member is replaced and is not released here, so
    // that duty passes to the caller.
    RenderDataCommands filled = m_render_data_commands;
    m_render_data_commands = heap ? RenderDataCommands(*heap) : RenderDataCommands();
    return filled;
}

void RenderWorldProxy::discard_render_data(RenderDataCommands &commands)
{
    commands.for_each([this](const RenderDataCommand &command) {
        // The handle fills payload bytes 12 to 15, so the command must hold at least 16 bytes
        // after its header. It is given back here because no render side will be made to do it.
        if (command.kind == RENDER_DATA_CREATE && command.size >= RENDER_DATA_COMMAND_HEADER + 16) {
            u32 handle;
            std::memcpy(&handle, command.payload + 12, 4);
            free_handle(handle);
        }
    });
    commands.release();
}

u32 RenderWorldProxy::create_render_data(const void *type, i32 scene_graph_handle)
{
    u32 id;
    // Unlike handles, ids are taken without the lock, so calls must not overlap.
    if (!m_free_render_data_ids.empty()) {
        id = m_free_render_data_ids.back();
        m_free_render_data_ids.pop_back();
    } else {
        id = ++m_next_render_data_id;
    }
    const u32 handle = take_handle();
    const u32 graph = scene_graph_handle < 0 ? RENDER_DATA_NO_SCENE_GRAPH : u32(scene_graph_handle);
    // A dropped create leaves no render side to give the handle back.
    if (!m_render_data_commands.create(id, type, graph, handle))
        free_handle(handle);
    // The id is returned even when the create was dropped; the render world lets later commands
    // for such an id change nothing.
    return id;
}

} // namespace ironfern
