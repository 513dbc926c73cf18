// What the render interface reads of a world it hands frames over for: the proxy that gathers the world's render
// state, whether rendering is on for it, and the times of its last render. The world implements it; the render
// interface otherwise keeps a world only as the key of its records. Main thread only.
#pragma once

#include "foundation/types.h"

namespace ironfern {

class RenderWorldProxy;

class RenderedWorld {
public:
    virtual RenderWorldProxy &render_world() = 0;
    virtual bool is_render_enabled() const = 0;
    virtual f32 render_delta_time() const = 0;
    virtual f32 time_at_last_render() const = 0;

protected:
    ~RenderedWorld() = default;
};

} // namespace ironfern
