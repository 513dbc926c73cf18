// The game side's door into a world's render side, as the engine has it while no render world exists: a disabled
// proxy. Registering a scene graph does nothing, so the graph keeps render handle 0xffffffff and no stream slot, and
// no world-transforms message is ever posted for it; line-object managers and particle worlds are never given a
// render handle, and destroy messages have no stream to go to. Main thread only. The render world that replaces
// this keeps these names.
#pragma once

#include "foundation/types.h"

namespace ironfern {

class LineObjectManager;
class ParticleWorld;
class SceneGraph;

class RenderWorldProxy {
public:
    // Nothing while the proxy is disabled.
    void create_scene_graph(SceneGraph &) {}
    void create_line_objects(LineObjectManager &) {}
    void create_particle_world(ParticleWorld &) {}
    void destroy_object(u32 /*render_handle*/) {}
    // Whether the proxy is enabled and its render interface renders: never, here.
    bool rendering_enabled() const { return false; }
};

} // namespace ironfern
