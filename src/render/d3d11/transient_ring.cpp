/*
 * Packs each draw's transient vertices or indices behind the previous ones in one dynamic buffer
 * and answers the element index at which they start. When they do not fit, append makes a larger
 * buffer and keeps the old one in a bounded retired list until release_retired runs. An answer of
 * 0 means either the start of the buffer or that nothing was written.
 */
#include "render/d3d11/transient_ring.h"

#include "render/d3d11/d3d_context_executor.h"
#include "render/d3d11/d3d_render_device.h"

#include <bit>
#include <cstring>

namespace ironfern {

TransientRing::TransientRing(D3DContextExecutor &executor, D3DRenderDevice &device, TransientRingKind kind)
    : m_executor(&executor), m_device(&device), m_kind(kind)
{}

void TransientRing::release_retired()
{
    for (u32 i = 0; i < m_retired_count; ++i)
        m_retired[i]->Release();
    m_retired_count = 0;
}

u32 TransientRing::append(const BufferRecord &record)
{
    u32 element = m_kind == TransientRingKind::vertex ? record.format : record.format == DXGI_FORMAT_R16_UINT ? 2u : 4u;
    u64 bytes = u64(record.count) * element;
    ID3D11DeviceContext *context = m_executor->context();
    // A zero element size also gives zero bytes, so the remainder and shift below never see an
    // element of 0.
    if (!record.transient || !record.transient_data || bytes == 0 || bytes > 0xffffffffull || !context)
        return 0;
    // Once per transient draw: a mask and a shift for the usual power-of-two sizes, 32-bit divisions for the others.
    const bool power_of_two = (element & (element - 1)) == 0;
    // Position 100 with 12-byte elements is 4 past a boundary, so the data go to 108 and the
    // answer is 108 / 12 = 9.
    u32 misalignment = power_of_two ? m_position & (element - 1) : m_position % element;
    u64 position = misalignment ? u64(m_position) + element - misalignment : m_position;
    // NO_OVERWRITE promises that bytes the GPU may still read are left alone, which holds because
    // writing starts at or after m_position.
    D3D11_MAP type = position ? D3D11_MAP_WRITE_NO_OVERWRITE : D3D11_MAP_WRITE_DISCARD;
    if (position + bytes > m_capacity) {
        u64 capacity = u64(m_capacity) * 2 > position + bytes ? u64(m_capacity) * 2 : position + bytes;
        // The cap still fits the data, because a new buffer starts at position 0 and bytes is at
        // most this value.
        if (capacity > 0xffffffffull)
            capacity = 0xffffffffull;
        ID3D11Device *device = m_device->device();
        u32 bind = m_kind == TransientRingKind::vertex ? D3D11_BIND_VERTEX_BUFFER : D3D11_BIND_INDEX_BUFFER;
        D3D11_BUFFER_DESC desc{u32(capacity), D3D11_USAGE_DYNAMIC, bind, D3D11_CPU_ACCESS_WRITE, 0, 0};
        m_capacity = 0;
        m_position = 0;
        bool owned = m_buffer.owned();
        if (ID3D11Buffer *old = m_buffer.detach(); old && owned) {
            if (m_retired_count < MAX_RETIRED)
                m_retired[m_retired_count++] = old;
            else
                old->Release();
        }
        m_buffer.reset();
        if (!device || FAILED(device->CreateBuffer(&desc, nullptr, m_buffer.out())) || !m_buffer) {
            m_buffer.reset();
            return 0;
        }
        m_capacity = u32(capacity);
        position = 0;
        type = D3D11_MAP_WRITE_DISCARD;
    }
    D3D11_MAPPED_SUBRESOURCE mapped{};
    if (FAILED(context->Map(m_buffer.get(), 0, type, 0, &mapped)) || !mapped.pData)
        return 0;
    std::memcpy(static_cast<u8 *>(mapped.pData) + position, record.transient_data, bytes);
    context->Unmap(m_buffer.get(), 0);
    m_position = u32(position + bytes);
    return power_of_two ? u32(position) >> std::countr_zero(element) : u32(position) / element;
}

} // namespace ironfern
