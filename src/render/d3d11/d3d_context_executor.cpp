#include "render/d3d11/d3d_context_executor.h"

namespace ironfern {

D3DContextExecutor::D3DContextExecutor(D3DRenderDevice &device, D3DResourceManager &manager, Allocator &allocator)
    : m_allocator(&allocator), m_manager(&manager), m_device(&device),
      m_vertex_ring(*this, device, TransientRingKind::vertex), m_index_ring(*this, device, TransientRingKind::index)
{}

void D3DContextExecutor::rewind_transient_rings()
{
    m_vertex_ring.rewind();
    m_index_ring.rewind();
}

} // namespace ironfern
