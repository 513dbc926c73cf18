// What the render interface reads of a world it hands frames over for: the proxy that gathers the world's render
// state, whether rendering is on for it, the times of its last render and the shading values of its render data. The world implements it; the render
// interface otherwise keeps a world only as the key of its records. Main thread only.
#pragma once

#include "foundation/types.h"

namespace ironfern {

class RenderWorldProxy;
class ShaderVariableBlock;

class RenderedWorld {
public:
    virtual RenderWorldProxy &render_world() = 0;
    virtual bool is_render_enabled() const = 0;
    virtual f32 render_delta_time() const = 0;
    virtual f32 time_at_last_render() const = 0;
    // Fills a view's fresh block from the world's "shading_environment" render data; a world without any leaves it.
    virtual void apply_shading_environment_mappings(ShaderVariableBlock &) {}

protected:
    ~RenderedWorld() = default;
};

} // namespace ironfern
