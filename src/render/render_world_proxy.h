// The game side's door into a world's render side, as the engine has it while no render world exists: a disabled
// proxy. Registering a scene graph does nothing, so the graph keeps render handle 0xffffffff and no stream slot, and
// no world-transforms message is ever posted for it; line-object managers and particle worlds are never given a
// render handle, and destroy messages have no stream to go to. Main thread only. The render world that replaces
// this keeps these names. The frame's state-reflection record does not exist either: there is nothing to reserve
// update lists in, and dropping the pending record is only counted.
#pragma once

#include "foundation/types.h"

namespace ironfern {

class LineObjectManager;
struct MessageList;
class ParticleWorld;
class SceneGraph;

class RenderWorldProxy {
public:
    // Nothing while the proxy is disabled.
    void create_scene_graph(SceneGraph &) {}
    void create_line_objects(LineObjectManager &) {}
    void create_particle_world(ParticleWorld &) {}
    void destroy_object(u32 /*render_handle*/) {}
    // Drops the state changes recorded for the frame (a world that does not render this frame).
    void discard_pending_reflection() { ++m_discarded_reflections; }
    // count update lists appended to the frame's record, one per reflection job; null while disabled.
    MessageList *reserve_update_lists(u32 /*count*/) { return nullptr; }
    // The record's last update list, one reserved first when there is none; null while disabled.
    MessageList *last_update_list() { return nullptr; }
    u32 discarded_reflections() const { return m_discarded_reflections; }
    // Whether the proxy is enabled and its render interface renders: never, here.
    bool rendering_enabled() const { return false; }

private:
    u32 m_discarded_reflections = 0;
};

} // namespace ironfern
