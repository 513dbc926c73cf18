#include "render/render_context.h"

namespace ironfern {

RenderContext::RenderContext(Allocator &device_allocator)
    : m_allocator("RenderContext", device_allocator, 1), m_entries(m_allocator)
{}

void RenderContext::reset()
{
    m_chain = 0;
    m_last = m_first = nullptr;
    m_entries.clear();
    m_render_layer_index = -1;
}

} // namespace ironfern
