// The game side's door into a world's render side, as the engine has it while no render world exists: a disabled
// proxy. Registering a scene graph does nothing, so the graph keeps render handle 0xffffffff and no stream slot, and
// no world-transforms message is ever posted for it. Main thread only. The render world that replaces this keeps
// these names.
#pragma once

namespace ironfern {

class SceneGraph;

class RenderWorldProxy {
public:
    // Nothing while the proxy is disabled.
    void create_scene_graph(SceneGraph &) {}
};

} // namespace ironfern
