// A viewport template of the render configuration's "viewports" section: the rectangle (fractions of the output),
// the layer config to run, the output render target and destination, and the render resources it declares. The
// render interface makes, owns and destroys them (its own allocator); they are read-only once parsed, so the main
// thread and the renderer may both read them. A member of another kind leaves its default; a missing name member
// is warned about (naming the viewport) and stored as 0.
#pragma once

#include "foundation/const_config_value.h"
#include "foundation/proxy_allocator.h"
#include "render/render_resource_set.h"

namespace ironfern {

class ResourceManager;
class RenderResourceContext;

class ViewportTemplate {
public:
    explicit ViewportTemplate(Allocator &allocator);
    // The source's rectangle, layer config and outputs; the resource set starts empty.
    ViewportTemplate(Allocator &allocator, const ViewportTemplate &source);
    ~ViewportTemplate();
    ViewportTemplate(const ViewportTemplate &) = delete;
    ViewportTemplate &operator=(const ViewportTemplate &) = delete;

    // "resources" (a resource list) into the set with the given manager and context (either may be null), then
    // the IdString32 of "layer_config", "output_rt" and "output_dst". name (the entry's key, may be null) is what
    // the warnings call the viewport.
    void parse(ConstConfigValue entry, ResourceManager *manager, RenderResourceContext *context,
               const char *name = nullptr);

    f32 rect[4] = {0.0f, 0.0f, 1.0f, 1.0f}; // x, y, width, height
    u32 layer_config = 0;
    u32 output_render_target = 0;
    u32 output_destination = 0;

    RenderResourceSet &resources() { return m_resources; }
    const RenderResourceSet &resources() const { return m_resources; }

private:
    ProxyAllocator m_allocator;
    RenderResourceSet m_resources;
};

} // namespace ironfern
