// The game side's door into a world's render side. Every registered render object gets a render handle from one
// counter per world shared by all kinds (a handle the render side gave back is reused first, the last one given
// back first) and the address of the proxy's stream slot, so each frame's new state-reflection record reaches all
// of them at once. An enabled proxy also builds the object's render side on the calling thread, from the record's
// render allocator, and hands it over in a create message; destroy messages go to the record's final list, and the
// render side gives the handle back once it has destroyed the object, so a handle is never reused while a message
// for its previous owner may be in flight. Scene graphs, callback objects, materials, meshes, cameras, line objects,
// viewports, LOD objects, lights and shading environments have render sides; the other kinds take their handles the
// same way and post their creation with their render side.
//
// A proxy the render interface makes (create_render_world) is enabled when the world is drawn and the run renders,
// and carries the world's current record; a default-constructed one has neither. A disabled proxy still hands out
// handles, builds nothing and posts nothing; handles are then never given back.
//
// Threads: everything but free_handle on the thread that owns the world for the moment (the main thread, or a job
// that writes only its own reserved update list); free_handle comes from the renderer thread, and the lock guards
// the counter and the free handles only. Render-data commands go to the proxy's RenderDataCommands, which the render
// interface swaps for a fresh buffer at each hand-off; a proxy without a render interface (or tagged heap) has a
// buffer that drops them.
#pragma once

#include "foundation/array.h"
#include "foundation/memory.h"
#include "os/critical_section.h"
#include "render/render_data_commands.h"

namespace ironfern {

class Camera;
struct CallbackObject;
class LODObject;
class Light;
class LineObjectManager;
class Material;
class MeshObject;
struct MessageList;
class ParticleWorld;
class SceneGraph;
class ShadingEnvironment;
class StateReflectionStream;
class Terrain;
class Viewport;

class RenderInterface;
class TaggedHeap;

class RenderWorldProxy {
public:
    // Disabled, with no render interface and no record.
    RenderWorldProxy();
    RenderWorldProxy(RenderInterface *render_interface, bool enabled);
    // Releases the frame's render-data commands.
    ~RenderWorldProxy();
    RenderWorldProxy(const RenderWorldProxy &) = delete;
    RenderWorldProxy &operator=(const RenderWorldProxy &) = delete;
    // Enabled stays enabled only when the render interface renders.
    void set_render_interface(RenderInterface *render_interface);
    // Enabled, and the render interface has a render device.
    bool rendering_enabled() const;
    // Whether destroy and change messages have a record to go to.
    bool recording() const { return rendering_enabled() && m_stream != nullptr; }

    // Each gives an object without a handle the next one and the stream slot; an object that has one is left as it
    // is. Enabled, scene graphs, callback objects, materials, meshes, cameras, line objects, viewports, LOD objects
    // and lights also get their render side and a create message; terrains, whose render sides are not built yet,
    // get a bare RenderObject of their kind, so that the render world holds their handle and gives it back at the
    // destroy.
    void create_scene_graph(SceneGraph &graph);
    // user_argument goes to the description's create callback.
    void create_callback_object(CallbackObject &object, void *user_argument);
    // Builds the manager's RenderLineObjects with the render interface's shader manager.
    void create_line_objects(LineObjectManager &manager);
    // Builds the RenderViewport, with its copy of the template's resources.
    void create_viewport(Viewport &viewport);
    // Particle worlds register when they have a render side, which the particle subsystem will bring: nothing yet.
    void create_particle_world(ParticleWorld &) {}
    // A mesh registers its materials first, in slot order; its render side posts the materials' data (message 8)
    // before the create message goes to the create list.
    void create_material(Material &material);
    void create_mesh_object(MeshObject &mesh);
    void create_terrain(Terrain &terrain);
    void create_camera(Camera &camera);
    void create_light(Light &light);
    // meshes: the unit's, registered before (the steps' mesh indices name them). A disabled proxy leaves the object
    // without a stream link, so its setters post nothing.
    void create_lod_object(LODObject &lod_object, const Array<MeshObject *> &meshes);
    // Builds the RenderShadingEnvironment from the environment's resource.
    void create_shading_environment(ShadingEnvironment &environment);

    // A destroy message for the handle in the final list: nothing while disabled, without a record, or for
    // 0xffffffff (an object never registered). The handle stays taken until the render side gives it back.
    void destroy_object(u32 render_handle);
    // The destroys of a mesh's materials, in slot order, then of the mesh.
    void destroy_mesh_object(MeshObject &mesh);
    // From the render side, once it has destroyed the object: the handle can be handed out again.
    void free_handle(u32 render_handle);

    // Drops the state changes recorded for the frame (a world that does not render this frame); the render sides
    // that create messages carried are destroyed.
    void discard_pending_reflection();
    // count update lists reserved in the current record, one per parallel writer; the first of them, or null while
    // the proxy does not render. The pointers hold until the next reservation.
    MessageList *reserve_update_lists(u32 count);
    // The record's last update list, one reserved first when only list 0 is in use; null while not rendering.
    MessageList *last_update_list();
    u32 discarded_reflections() const { return m_discarded_reflections; }

    // The renderable type (its checked resource) that a name id (a render-data tag) names in the render
    // configuration's "renderable_types"; null for none, or without a render interface.
    const void *find_renderable_type(u32 name_id) const;
    // A render-data object of the type, hung on the scene graph of that render handle (-1: none): its id is the
    // last freed one, else one past the highest handed out; it takes a render handle and the create command goes
    // to the command buffer (a buffer that drops it gives the handle back at once).
    u32 create_render_data(const void *type, i32 scene_graph_handle);
    // An id whose object was destroyed, handed out again by a later create.
    void free_render_data_id(u32 id) { m_free_render_data_ids.push_back(id); }
    RenderDataCommands &render_data_commands() { return m_render_data_commands; }
    // The filled buffer, replaced by a fresh one of the heap (one that drops commands without a heap).
    RenderDataCommands swap_render_data_commands(TaggedHeap *heap);
    // A buffer that will never be applied (its world is not drawn): the render handles of its creates come back
    // here, and the buffer is released.
    void discard_render_data(RenderDataCommands &commands);

    // The world's current record (null for a proxy the render interface did not make); the render interface swaps
    // it at each hand-off.
    StateReflectionStream *current_stream() const { return m_stream; }
    void set_current_stream(StateReflectionStream *stream) { m_stream = stream; }
    RenderInterface *render_interface() const { return m_render_interface; }
    u32 free_render_data_id_count() const { return m_free_render_data_ids.size(); }

    // The slot every registered object keeps the address of, so a new frame's record reaches all of them.
    StateReflectionStream *const *stream_slot() const { return &m_stream; }
    // Handles never handed out before start here; and the handles given back and not yet reused.
    u32 handle_count();
    u32 free_handle_count();

private:
    // A create message with a bare render object of the kind (nothing while not recording).
    void post_bare_object(u32 handle, u32 kind);
    u32 take_handle();

    RenderInterface *m_render_interface = nullptr;
    bool m_enabled = false;
    StateReflectionStream *m_stream = nullptr;
    CriticalSection m_lock{CriticalSection::DEFAULT_SPIN_COUNT};
    u32 m_next_handle = 0;
    Array<u32> m_free_handles;
    RenderDataCommands m_render_data_commands;
    Array<u32> m_free_render_data_ids;
    u32 m_next_render_data_id = 0;
    u32 m_discarded_reflections = 0;
};

} // namespace ironfern
