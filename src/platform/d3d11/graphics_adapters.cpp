#include "platform/d3d11/graphics_adapters.h"

namespace ironfern {

// No render device yet: no adapter can be opened.
bool visit_graphics_adapters(GraphicsAdapterVisitor, void *)
{
    return false;
}

} // namespace ironfern
