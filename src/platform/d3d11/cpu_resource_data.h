// The bytes of one buffer or texture of the CPU render device, laid out subresource by subresource (slice by slice,
// mips from the largest; a volume mip holds all its depth slices), rows tightly packed. A subresource that was only
// ever cleared keeps the cleared element instead of bytes until it is read or partly written (`materialize`), so a
// full clear costs the same at any size. Owned by its resource object; used on the device's thread.
#pragma once

#include "platform/d3d11/d3d11_types.h"

namespace ironfern {

class Allocator;

struct CpuSubresource {
    std::uint64_t offset;               // from the start of the resource's bytes
    std::uint32_t width, height, depth; // in pixels (bytes for a buffer)
    std::uint32_t rows;                 // rows of pixels, or of 4x4 blocks
    std::uint64_t row_pitch;            // tight
    std::uint64_t slice_pitch;
    std::uint64_t size; // slice_pitch * depth
    bool cleared;       // the value is `cleared_element`, the bytes are stale
    std::uint8_t cleared_element[16];
};

class CpuResourceData {
public:
    explicit CpuResourceData(Allocator &allocator) : m_allocator(allocator) {}
    ~CpuResourceData();
    CpuResourceData(const CpuResourceData &) = delete;
    CpuResourceData &operator=(const CpuResourceData &) = delete;

    // Total bytes of a layout, without allocating; 0 when the format has no element size.
    static std::uint64_t layout_size(DXGI_FORMAT format, std::uint32_t width, std::uint32_t height, std::uint32_t depth,
                                     std::uint32_t mips, std::uint32_t slices);
    // Lays out and allocates zeroed bytes; false when out of memory. A buffer is format UNKNOWN of width bytes.
    bool initialize(DXGI_FORMAT format, std::uint32_t width, std::uint32_t height, std::uint32_t depth,
                    std::uint32_t mips, std::uint32_t slices);

    std::uint32_t subresource_count() const { return m_subresource_count; }
    std::uint32_t mip_levels() const { return m_mips; }
    std::uint32_t array_size() const { return m_slices; }
    DXGI_FORMAT format() const { return m_format; }
    std::uint32_t element_bytes() const { return m_element_bytes; }
    bool block_compressed() const { return m_block_compressed; }
    std::uint64_t size() const { return m_size; }
    CpuSubresource &subresource(std::uint32_t index) { return m_subresources[index]; }
    std::uint8_t *bytes(std::uint32_t index) { return m_bytes + m_subresources[index].offset; }

    // Writes a cleared subresource's element into its bytes; afterwards the bytes are its value.
    void materialize(std::uint32_t index);
    // Records a clear of a whole subresource to `element`.
    void clear_to(std::uint32_t index, const std::uint8_t *element);

    // Mapping state: at most one map per subresource at a time.
    struct Mapping {
        bool active = false;
        std::uint32_t subresource = 0;
        D3D11_MAP type = D3D11_MAP_READ;
        std::uint8_t *shadow = nullptr; // padded copy when the mapped row pitch differs from the tight one
        std::uint64_t shadow_row_pitch = 0;
    };
    Mapping &mapping() { return m_mapping; }
    Allocator &allocator() { return m_allocator; }

private:
    Allocator &m_allocator;
    std::uint8_t *m_bytes = nullptr;
    std::uint64_t m_size = 0;
    CpuSubresource *m_subresources = nullptr;
    std::uint32_t m_subresource_count = 0;
    std::uint32_t m_mips = 0;
    std::uint32_t m_slices = 0;
    std::uint32_t m_element_bytes = 1;
    bool m_block_compressed = false;
    DXGI_FORMAT m_format = DXGI_FORMAT_UNKNOWN;
    Mapping m_mapping;
};

} // namespace ironfern
