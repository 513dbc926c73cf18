// The render side of a world as the generator runs see it before the render world is built: its frame number and
// its light list (render lights in list order, owned by the render world). The render world that replaces this keeps
// these names. Renderer thread.
#pragma once

#include "foundation/array.h"
#include "render/render_light.h"

namespace ironfern {

class RenderWorld {
public:
    explicit RenderWorld(Allocator &allocator) : lights(allocator) {}
    virtual ~RenderWorld() = default;
    RenderWorld(const RenderWorld &) = delete;
    RenderWorld &operator=(const RenderWorld &) = delete;

    u32 frame_number = 0;
    Array<RenderLight *> lights;
};

} // namespace ironfern
