// What a render-side object is given to find the other objects of its world: by render handle (what messages carry)
// the object, and its dense index (what culling sets and kernels use). A handle with no live object answers null and
// NO_INDEX. Renderer thread, and the jobs it starts and waits for.
#pragma once

#include "foundation/types.h"

namespace ironfern {

class RenderObject;

class RenderObjectLookup {
public:
    static constexpr u32 NO_INDEX = 0xffffffffu;

    virtual ~RenderObjectLookup() = default;
    virtual RenderObject *object_by_handle(u32 handle) const = 0;
    virtual u32 index_by_handle(u32 handle) const = 0;
};

} // namespace ironfern
