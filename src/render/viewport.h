// The game side of a viewport: the rectangle of the output it draws into (fractions of the output size), the layer
// config it runs, its output render target and destination (all from its template at first), and its script data.
// A world makes it from a template and registers it at once with its RenderWorldProxy, which builds the render side;
// set_rect stores the rectangle and posts it as a viewport message (sub-operation 0) to update list 0 of the world's
// current state-reflection record; an unregistered viewport only stores it. Main thread only.
//
// Viewport message 0, after the type id and handle: f32 x, y, width, height.
#pragma once

#include "foundation/property_blob.h"
#include "foundation/proxy_allocator.h"

namespace ironfern {

class StateReflectionStream;
class ViewportTemplate;

class Viewport {
public:
    static constexpr u32 TAG = 0x8d6f3510u;
    static constexpr u32 SET_RECT = 0;

    Viewport(Allocator &allocator, const ViewportTemplate &viewport_template);
    ~Viewport();
    Viewport(const Viewport &) = delete;
    Viewport &operator=(const Viewport &) = delete;

    void set_rect(f32 x, f32 y, f32 width, f32 height);

    u32 tag = TAG;
    i32 handle = -1;
    StateReflectionStream *const *stream_link = nullptr;
    ProxyAllocator allocator;
    f32 rect[4];
    u32 layer_config;
    u32 output_render_target;
    u32 output_destination;
    const ViewportTemplate *viewport_template;
    PropertyBlob data;
};

} // namespace ironfern
