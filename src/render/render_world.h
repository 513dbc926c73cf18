// The render side of a world, as far as it is built: its frame number, its light list (render lights in list order,
// owned by the render world), its proxy, the pool of state-reflection records it lends to the proxy, and the objects
// that create messages hand over. Applying a record walks its create list, its update lists by index and its final
// list: a create message's object is kept under its handle, every other message goes to the object of its handle
// (messages for a handle with no object are passed over), and a destroy message releases and frees its object and
// gives the handle back to the proxy. Drawing, culling and the render-data commands are not built: rendering a view
// and the GPU resources of the world itself do nothing.
//
// Threads: the render interface makes it on the main thread; the records come back on the renderer thread while the
// main thread takes new ones, so the pool is guarded by the world's lock (spin count 4000). Everything else runs on
// the renderer thread, or on the main thread when there is none. No operation fails.
#pragma once

#include "foundation/array.h"
#include "foundation/proxy_allocator.h"
#include "os/critical_section.h"
#include "render/render_light.h"
#include "render/render_material_lookup.h"

namespace ironfern {

class FrameTag;
class RenderContext;
class RenderDataCommands;
class RenderDevice;
class RenderObject;
class RenderResourceContext;
class RenderWorldProxy;
class ResourceStreamingManager;
class ShaderManager;
class StateReflectionStream;
struct MessageList;

class RenderWorld {
public:
    explicit RenderWorld(Allocator &allocator);
    // Frees the objects still held and every record made.
    virtual ~RenderWorld();
    RenderWorld(const RenderWorld &) = delete;
    RenderWorld &operator=(const RenderWorld &) = delete;

    // A record from the free pool (a new one when the pool is empty), stamped with the frame number and attached to
    // the message allocator (and to the frame tag it belongs to, when there is one).
    StateReflectionStream *acquire_state_stream(u32 frame_number, Allocator *message_allocator, FrameTag *tag = nullptr);
    // Resets the record and puts it back into the pool.
    void release_state_stream(StateReflectionStream *stream);

    void create_gpu_resources(RenderResourceContext *) {}
    // The objects held release their device resources (the world is about to go).
    void release_gpu_resources(RenderResourceContext *context);
    // Applies the record: create list, update lists by index, final list. Resource context 0 goes to the objects
    // made and released; the render-data commands are not applied yet.
    void apply_frame_state(f32 time, f32 time_step, StateReflectionStream *stream,
                           RenderResourceContext **resource_contexts, RenderContext **render_contexts,
                           RenderDevice &device, ResourceStreamingManager *streaming, u32 streaming_id,
                           RenderDataCommands &commands, bool frame_step);
    // The scene graphs changed since the last frame keep their matrices as last frame's.
    void end_frame();

    // Records handed out and not yet back, and records made so far.
    u32 streams_lent();
    u32 streams_made();
    // The object a create message handed over under the handle, null for none.
    RenderObject *object(u32 handle) const;
    u32 object_count() const { return m_live_objects; }
    // The render materials created and not yet destroyed, by name.
    const RenderMaterialLookup &materials() const { return m_materials; }
    // Every render material binds its shader again (after shaders were reloaded).
    void rebind_materials(ShaderManager &manager);

    u32 frame_number = 0;
    Array<RenderLight *> lights;
    // Calls seen on the renderer thread (read after a fence): frame states applied, and those with the frame step.
    u32 frame_states_applied = 0;
    u32 frame_steps = 0;
    // Messages read by the last frame states applied, every list counted.
    u32 messages_applied = 0;
    RenderWorldProxy *proxy = nullptr;

private:
    void apply_list(const MessageList &list, RenderResourceContext *context);
    void create_object(u32 handle, RenderObject *object, RenderResourceContext *context);
    void destroy_object(u32 handle, RenderResourceContext *context);
    // Released, freed and forgotten by the changed list; the slot is the caller's.
    void free_object(RenderObject *gone, RenderResourceContext *context);

    ProxyAllocator m_allocator;
    ProxyAllocator m_state_reflection_allocator;
    CriticalSection m_lock{CriticalSection::DEFAULT_SPIN_COUNT};
    Array<StateReflectionStream *> m_streams;
    Array<StateReflectionStream *> m_free_streams;
    Array<RenderObject *> m_objects; // by handle
    u32 m_live_objects = 0;
    Array<RenderObject *> m_changed_scene_graphs;
    RenderMaterialLookup m_materials;
};

} // namespace ironfern
