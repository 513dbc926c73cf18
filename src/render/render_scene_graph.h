// The render thread's copy of a scene graph's world matrices: current ones as last applied, last frame's, and the
// nodes the last world-transforms message changed (bit i + 1 for node i, bit 0 when any). Built on the game thread
// at registration from the stream's render allocator, which owns all three arrays; from the create message on it is
// touched by the render thread only. A message naming a node past the copy grows the copy (never shrinks it); new
// nodes start at the identity. Indices of 65536 and up cannot come from a graph: they fail an assert and are skipped.
#pragma once

#include "foundation/array.h"
#include "foundation/math_types.h"
#include "render/render_object.h"
#include "scene/bit_array.h"

namespace ironfern {

class SceneGraph;

class RenderSceneGraph : public RenderObject {
public:
    // current and previous are copies of the graph's world matrices; every node counts as changed.
    RenderSceneGraph(const SceneGraph &graph, Allocator &render_allocator);
    ~RenderSceneGraph() override = default;

    // payload: a world-transforms message from its type id on (the message start + 24).
    void apply_world_transforms(const void *payload);
    // A world-transforms message (sub-operation 0); others are not the graph's.
    void apply(u32 sub_operation, const void *payload) override;
    // previous := current, after a frame in which the graph changed.
    void keep_previous();
    // Last frame's matrices when they cover the same nodes as the current ones, else the current ones.
    const Array<Matrix4x4> &previous_or_current() const
    {
        return previous.size() == current.size() ? previous : current;
    }

    Array<Matrix4x4> current;
    Array<Matrix4x4> previous;
    BitArray changed;
    Allocator *allocator;
};

} // namespace ironfern
