// The render side of a world, as the engine has it until render worlds are built: its frame number, its light list
// (render lights in list order, owned by the render world), its proxy and the pool of state-reflection records it
// lends to the proxy. The frame operations (applying a frame's state, rendering a view, ending a frame, its GPU
// resources) do nothing. The render interface makes and destroys it; the pool is guarded by the world's lock because
// records come back on the renderer thread while the main thread takes new ones. No operation fails.
#pragma once

#include "foundation/array.h"
#include "foundation/proxy_allocator.h"
#include "os/critical_section.h"
#include "render/render_light.h"

namespace ironfern {

class RenderContext;
class RenderDataCommands;
class RenderDevice;
class RenderResourceContext;
class RenderWorldProxy;
class ResourceStreamingManager;
class StateReflectionStream;

class RenderWorld {
public:
    explicit RenderWorld(Allocator &allocator);
    virtual ~RenderWorld();
    RenderWorld(const RenderWorld &) = delete;
    RenderWorld &operator=(const RenderWorld &) = delete;

    // A record from the free pool (a new one when the pool is empty), stamped with the frame number and attached to
    // the frame allocator.
    StateReflectionStream *acquire_state_stream(u32 frame_number, Allocator *frame_allocator);
    // Resets the record and puts it back into the pool.
    void release_state_stream(StateReflectionStream *stream);

    // Nothing is drawn yet: these do nothing (apply_frame_state only counts).
    void create_gpu_resources(RenderResourceContext *) {}
    void release_gpu_resources(RenderResourceContext *) {}
    void apply_frame_state(f32 /*time*/, f32 /*time_step*/, StateReflectionStream *, RenderResourceContext **,
                           RenderContext **, RenderDevice &, ResourceStreamingManager *, u32 /*streaming_id*/,
                           RenderDataCommands &, bool frame_step)
    {
        ++frame_states_applied;
        frame_steps += frame_step ? 1 : 0;
    }
    void end_frame() {}

    // Records handed out and not yet back, and records made so far.
    u32 streams_lent();
    u32 streams_made();

    u32 frame_number = 0;
    Array<RenderLight *> lights;
    // Calls seen on the renderer thread (read after a fence): frame states applied, and those with the frame step.
    u32 frame_states_applied = 0;
    u32 frame_steps = 0;
    RenderWorldProxy *proxy = nullptr;

private:
    ProxyAllocator m_state_reflection_allocator;
    CriticalSection m_lock{4000};
    Array<StateReflectionStream *> m_streams;
    Array<StateReflectionStream *> m_free_streams;
};

} // namespace ironfern
