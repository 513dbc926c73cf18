// Updates and copies the immediate context makes on the host. Where a resource's bytes sit in mapped, coherent
// memory and no recorded or running command uses it, writing them now is what the queue would do at this point of
// call order: later commands are recorded after the write and submitted after it, and a submission makes coherent
// host writes visible to the device. The copy of a round trip through a READ staging resource then needs no staging
// upload, no queued copy and no fence wait.
#include "platform/d3d11/dxgi_format_table.h"
#include "platform/vulkan/vulkan_device.h"
#include "platform/vulkan/vulkan_device_context.h"

#include <cstring>

namespace ironfern {

namespace {

// Bytes the host may touch now: mapped, coherent memory (cached, to be read: reads of write-combined memory crawl)
// that nothing recorded or running uses.
bool host_ready(const VulkanResourceState &state, bool read, std::uint64_t completed)
{
    VkMemoryPropertyFlags needed = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    if (read)
        needed |= VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
    return !state.image && state.memory.mapped && (state.memory.properties & needed) == needed &&
           state.last_use <= completed && !state.pending_stencil_count;
}

} // namespace

bool VulkanDeviceContext::update_on_host(VulkanResourceState &state, const D3D11_BOX &box, const std::uint8_t *data)
{
    if (state.shape.dimension != D3D11_RESOURCE_DIMENSION_BUFFER ||
        !host_ready(state, false, m_device.completed_serial()))
        return false;
    std::memcpy(state.memory.mapped + box.left, data, box.right - box.left);
    m_device.count_host_transfer();
    return true;
}

bool VulkanDeviceContext::copy_on_host(VulkanResourceState &destination, UINT destination_index, UINT x, UINT y, UINT z,
                                       VulkanResourceState &source, UINT source_index, const D3D11_BOX &box)
{
    if (source.image || destination.image)
        return false;
    const std::uint64_t completed = m_device.completed_serial();
    if (!host_ready(source, true, completed) || !host_ready(destination, false, completed))
        return false;
    const std::uint32_t width = box.right - box.left, height = box.bottom - box.top, depth = box.back - box.front;
    if (source.shape.dimension == D3D11_RESOURCE_DIMENSION_BUFFER) {
        std::memcpy(destination.memory.mapped + x, source.memory.mapped + box.left, width);
    } else {
        const DXGI_FORMAT format = source.shape.format;
        const std::uint32_t block = dxgi_format_info(format).block_compressed ? 4 : 1;
        const std::uint64_t element = dxgi_format_info(format).element_bytes;
        const std::uint64_t row_bytes = format_row_bytes(format, width);
        const std::uint32_t rows = format_row_count(format, height);
        const VulkanSubresource s = source.subresource(source_index);
        const VulkanSubresource d = destination.subresource(destination_index);
        for (std::uint32_t slice = 0; slice < depth; ++slice)
            for (std::uint32_t r = 0; r < rows; ++r)
                std::memcpy(destination.memory.mapped + d.offset + (z + slice) * d.slice_pitch +
                                (y / block + r) * d.row_pitch + (x / block) * element,
                            source.memory.mapped + s.offset + (box.front + slice) * s.slice_pitch +
                                (box.top / block + r) * s.row_pitch + (box.left / block) * element,
                            row_bytes);
    }
    // On the queue, a Map that reads the copy would wait for it and so for all work recorded before it: here it
    // waits for that work alone, if any still runs.
    if (destination.usage == D3D11_USAGE_STAGING && (destination.cpu_access & D3D11_CPU_ACCESS_READ)) {
        const std::uint64_t newest = m_device.newest_serial();
        if (newest > destination.last_use)
            destination.last_use = newest;
    }
    m_device.count_host_transfer();
    return true;
}

} // namespace ironfern
