/*
 * Computes where each mip and slice of a resource lies in one block of bytes, allocates that block
 * together with its table, and handles postponed clears. One layout walk serves both the size
 * query and the real allocation, so the two agree. clear_to only stores an element and raises a
 * flag; materialize later turns it into bytes, so it has to run before a cleared subresource's
 * bytes are used.
 */
#include "platform/d3d11/cpu_resource_data.h"

#include "foundation/allocator.h"
#include "platform/d3d11/dxgi_format_table.h"

#include <cstring>

namespace ironfern {

namespace {

std::uint32_t mip_extent(std::uint32_t extent, std::uint32_t mip)
{
    // Shifting a 32-bit value by 32 or more is undefined, so that case counts as 0, and 0 becomes
    // 1: width 5 gives 5, 2, 1, 1.
    const std::uint32_t v = mip >= 32 ? 0 : extent >> mip;
    return v ? v : 1;
}

// Fills the subresource table (when `out` is not null) and answers the total size.
std::uint64_t lay_out(DXGI_FORMAT format, std::uint32_t width, std::uint32_t height, std::uint32_t depth,
                      std::uint32_t mips, std::uint32_t slices, CpuSubresource *out)
{
    std::uint64_t offset = 0;
    const bool buffer = format == DXGI_FORMAT_UNKNOWN;
    for (std::uint32_t slice = 0; slice < slices; ++slice) {
        // With 4 bytes a pixel, a 4x4 texture of two mips puts mip 0 at offset 0 with 64 bytes and
        // mip 1 at 64 with 16, 80 in total.
        for (std::uint32_t mip = 0; mip < mips; ++mip) {
            CpuSubresource s{};
            s.width = buffer ? width : mip_extent(width, mip);
            s.height = buffer ? 1 : mip_extent(height, mip);
            s.depth = buffer ? 1 : mip_extent(depth, mip);
            s.rows = buffer ? 1 : format_row_count(format, s.height);
            s.row_pitch = buffer ? width : format_row_bytes(format, s.width);
            s.slice_pitch = s.row_pitch * s.rows;
            s.size = s.slice_pitch * s.depth;
            s.offset = offset;
            offset += s.size;
            if (out)
                out[slice * mips + mip] = s;
        }
    }
    return offset;
}

} // namespace

CpuResourceData::~CpuResourceData()
{
    // Each pointer is tested by itself because initialize can fail between its two allocations; a
    // shadow still held by a mapping is freed here too.
    if (m_mapping.shadow)
        m_allocator.deallocate(m_mapping.shadow);
    if (m_bytes)
        m_allocator.deallocate(m_bytes);
    if (m_subresources)
        m_allocator.deallocate(m_subresources);
}

std::uint64_t CpuResourceData::layout_size(DXGI_FORMAT format, std::uint32_t width, std::uint32_t height,
                                           std::uint32_t depth, std::uint32_t mips, std::uint32_t slices)
{
    return lay_out(format, width, height, depth, mips, slices, nullptr);
}

bool CpuResourceData::initialize(DXGI_FORMAT format, std::uint32_t width, std::uint32_t height, std::uint32_t depth,
                                 std::uint32_t mips, std::uint32_t slices)
{
    m_format = format;
    m_mips = mips;
    m_slices = slices;
    if (format != DXGI_FORMAT_UNKNOWN) {
        const DxgiFormatInfo &info = dxgi_format_info(format);
        m_element_bytes = info.element_bytes;
        m_block_compressed = info.block_compressed;
    }
    m_subresource_count = mips * slices;
    MemoryBlock table = m_allocator.allocate(sizeof(CpuSubresource) * std::uint64_t(m_subresource_count), 8);
    if (!table.pointer)
        return false;
    // Stored before the second allocation, so the destructor frees the table if that one fails.
    m_subresources = static_cast<CpuSubresource *>(table.pointer);
    m_size = lay_out(format, width, height, depth, mips, slices, m_subresources);
    // An empty layout still asks for 16 bytes, so a null pointer here means out of memory and
    // nothing else.
    MemoryBlock block = m_allocator.allocate(m_size ? m_size : 16, 16);
    if (!block.pointer)
        return false;
    m_bytes = static_cast<std::uint8_t *>(block.pointer);
    std::memset(m_bytes, 0, m_size);
    return true;
}

void CpuResourceData::materialize(std::uint32_t index)
{
    CpuSubresource &s = m_subresources[index];
    if (!s.cleared)
        return;
    s.cleared = false;
    std::uint8_t *out = m_bytes + s.offset;
    const std::uint32_t e = m_element_bytes;
    bool uniform = true;
    for (std::uint32_t i = 1; i < e; ++i)
        uniform = uniform && s.cleared_element[i] == s.cleared_element[0];
    if (uniform) {
        std::memset(out, s.cleared_element[0], s.size);
        return;
    }
    // Doubling copies: one element, then 2, 4, ... of the already written prefix.
    const std::uint64_t total = s.size - s.size % e;
    if (total == 0)
        return;
    std::memcpy(out, s.cleared_element, e);
    std::uint64_t done = e;
    // With a 4-byte element and 20 bytes, done goes 4, 8, 16, and the last copy is cut to the 4
    // bytes left.
    while (done < total) {
        const std::uint64_t n = done < total - done ? done : total - done;
        std::memcpy(out + done, out, n);
        done += n;
    }
}

void CpuResourceData::clear_to(std::uint32_t index, const std::uint8_t *element)
{
    // The stored element has room for 16 bytes, which bounds the element size; the old bytes stay
    // in place, stale, until materialize.
    CpuSubresource &s = m_subresources[index];
    s.cleared = true;
    std::memcpy(s.cleared_element, element, m_element_bytes);
}

} // namespace ironfern
