// The render side of a viewport: its rectangle (from the game side, then from its messages), layer config and output
// names, and its own copy of the template's render resources (descriptions the template owns are duplicated on the
// render allocator, aliases shared), whose GPU objects it makes at creation and releases at destruction. Built on
// the main thread by the proxy from the render allocator; used only on the renderer thread after its create message.
#pragma once

#include "render/render_context.h"
#include "render/render_object.h"
#include "render/render_resource_set.h"

namespace ironfern {

class Viewport;

class RenderViewport final : public RenderObject {
public:
    RenderViewport(const Viewport &viewport, Allocator &render_allocator);

    void create_resources(RenderResourceContext *context) override;
    void release_resources(RenderResourceContext *context) override;
    // Sub-operation 0 takes the four floats of the rectangle; others are ignored.
    void apply(u32 sub_operation, const void *payload) override;

    // The camera's aspect for an output of output_aspect: the rectangle's width / height scaled by it.
    f32 aspect(f32 output_aspect) const { return rect[2] / rect[3] * output_aspect; }
    // The rectangle as fractions of the target, depth 0 to 1.
    NormalizedViewport viewport_rect() const { return {rect[0], rect[1], rect[2], rect[3], 0.0f, 1.0f}; }

    f32 rect[4];
    u32 layer_config;
    u32 output_render_target;
    u32 output_destination;
    RenderResourceSet resources;
    Allocator *allocator;
};

} // namespace ironfern
