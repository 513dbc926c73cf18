/*
 * Copies the game-side viewport's values at construction, takes later rectangles through apply,
 * and passes resource creation and release on to its resource set.
 */
#include "render/render_viewport.h"

#include "render/viewport.h"
#include "render/viewport_template.h"

#include <cstring>

namespace ironfern {

RenderViewport::RenderViewport(const Viewport &viewport, Allocator &render_allocator)
    : RenderObject(RENDER_OBJECT_TYPE_VIEWPORT), layer_config(viewport.layer_config),
      output_render_target(viewport.output_render_target), output_destination(viewport.output_destination),
      resources(render_allocator, viewport.viewport_template->resources()), allocator(&render_allocator)
{
    std::memcpy(rect, viewport.rect, sizeof rect);
}

void RenderViewport::create_resources(RenderResourceContext *context)
{
    // Without a context the resource set is left as it is.
    if (context)
        resources.allocate_all(*context);
}

void RenderViewport::release_resources(RenderResourceContext *context)
{
    if (context)
        resources.release_all(*context);
}

void RenderViewport::apply(u32 sub_operation, const void *payload)
{
    if (sub_operation != 0)
        return;
    // The floats follow the type id and handle.
    std::memcpy(rect, static_cast<const char *>(payload) + 8, sizeof rect);
}

} // namespace ironfern
