// The game side's door into a world's render side. A proxy the render interface makes (create_render_world) carries
// the world's current state-reflection record, lent by its render world, and is enabled when the world and the run
// render; a default-constructed proxy has neither. Until render worlds are built, registering a scene graph does
// nothing, so the graph keeps render handle 0xffffffff, and no world-transforms message is ever posted for it;
// line-object managers and particle worlds are never given a render handle, and nothing writes messages into the
// record. Unit render objects (meshes and their materials, materials, terrains, cameras, lights, LOD objects) each
// take the next handle (0, 1, 2, ...) and the address of the stream slot, so a new frame's record reaches all of
// them. Handles are never returned while no render side exists. No render configuration declares renderable types,
// so no tag names one; render-data ids are still handed out and taken back as the render world will (the command
// buffers stay empty, see RenderDataCommands). Main thread only.
#pragma once

#include "foundation/array.h"
#include "foundation/memory.h"
#include "render/render_data_commands.h"

namespace ironfern {

class Camera;
class LODObject;
class Light;
class LineObjectManager;
class Material;
class MeshObject;
struct MessageList;
class ParticleWorld;
class SceneGraph;
class StateReflectionStream;
class Terrain;

class RenderInterface;
class TaggedHeap;

class RenderWorldProxy {
public:
    RenderWorldProxy() = default;
    RenderWorldProxy(RenderInterface *render_interface, bool enabled);
    // Enabled stays enabled only when the render interface renders.
    void set_render_interface(RenderInterface *render_interface);

    // Nothing while the proxy is disabled.
    void create_scene_graph(SceneGraph &) {}
    void create_line_objects(LineObjectManager &) {}
    void create_particle_world(ParticleWorld &) {}
    void destroy_object(u32 /*render_handle*/) {}
    // Drops the state changes recorded for the frame (a world that does not render this frame): the current record
    // is reset.
    void discard_pending_reflection();
    // count update lists appended to the frame's record, one per reflection job; null while disabled.
    MessageList *reserve_update_lists(u32 /*count*/) { return nullptr; }
    // The record's last update list, one reserved first when there is none; null while disabled.
    MessageList *last_update_list() { return nullptr; }
    u32 discarded_reflections() const { return m_discarded_reflections; }
    // Whether the proxy is enabled and its render interface renders.
    bool rendering_enabled() const { return m_enabled; }
    // Whether destroy and change messages have a stream to go to: never, here.
    bool recording() const { return m_stream != nullptr; }

    // Each gives an object without a handle the next one and the stream slot; an object that has one is left as it
    // is. A mesh registers its materials first, in slot order.
    void create_material(Material &material);
    void create_mesh_object(MeshObject &mesh);
    void create_terrain(Terrain &terrain);
    void create_camera(Camera &camera);
    void create_light(Light &light);
    void create_lod_object(LODObject &lod_object, const Array<MeshObject *> &meshes);
    // Posts the destroys of a mesh's materials and then of the mesh; nothing without a stream.
    void destroy_mesh_object(MeshObject &) {}

    // The renderable type that a name id (a render-data tag) names, null for none: always none here.
    const void *find_renderable_type(u32 /*name_id*/) const { return nullptr; }
    // A render-data object of the type, hung on the scene graph of that render handle (-1: none): its id is the
    // last freed one, else one past the highest handed out; the create command goes to the command buffer.
    u32 create_render_data(const void *type, i32 scene_graph_handle);
    // An id whose object was destroyed, handed out again by a later create.
    void free_render_data_id(u32 id) { m_free_render_data_ids.push_back(id); }
    RenderDataCommands &render_data_commands() { return m_render_data_commands; }
    // The filled buffer, replaced by a fresh one.
    RenderDataCommands swap_render_data_commands(TaggedHeap *heap);

    // The world's current record (null for a proxy the render interface did not make); the render interface swaps
    // it at each hand-over.
    StateReflectionStream *current_stream() const { return m_stream; }
    void set_current_stream(StateReflectionStream *stream) { m_stream = stream; }
    RenderInterface *render_interface() const { return m_render_interface; }
    u32 free_render_data_id_count() const { return m_free_render_data_ids.size(); }

    // The slot every registered object keeps the address of, so a new frame's stream reaches all of them.
    StateReflectionStream *const *stream_slot() const { return &m_stream; }
    // Handles given so far.
    u32 handle_count() const { return m_next_handle; }

private:
    i32 take_handle();

    RenderInterface *m_render_interface = nullptr;
    bool m_enabled = false;
    StateReflectionStream *m_stream = nullptr;
    RenderDataCommands m_render_data_commands;
    Array<u32> m_free_render_data_ids{*default_allocator()};
    u32 m_next_render_data_id = 0;
    u32 m_next_handle = 0;
    u32 m_discarded_reflections = 0;
};

} // namespace ironfern
