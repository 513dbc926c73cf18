// The buffers, textures and views of the Vulkan render device. A resource is either on the device (a VkBuffer or an
// optimal-tiling VkImage kept in the GENERAL layout) or, for STAGING and DYNAMIC usage, host resident: a VkBuffer
// in mapped host memory holding its subresources one after another (slice by slice, mips from the largest, rows
// tightly packed), the layout the CPU device uses. vulkan_resource_of() finds the state behind any ID3D11Resource of
// this device and answers null for foreign ones. Made on any thread (creation is free-threaded; a state's shape never
// changes after); the rest of a state is used on the immediate context's thread.
#pragma once

#include "platform/d3d11/creation_rules.h"
#include "platform/vulkan/vulkan_memory.h"
#include "platform/vulkan/vulkan_object.h"

namespace ironfern {

// Where one subresource lives: an image's mip and layer, or a range of a host-resident buffer.
struct VulkanSubresource {
    std::uint32_t mip, layer;
    std::uint32_t width, height, depth; // pixels (bytes for a buffer)
    std::uint64_t offset;               // host resident: from the buffer's start
    std::uint64_t row_pitch, slice_pitch, size;
    std::uint32_t rows; // rows of pixels, or of 4x4 blocks
};

struct VulkanResourceState {
    ResourceShape shape{};
    D3D11_USAGE usage = D3D11_USAGE_DEFAULT;
    UINT cpu_access = 0;
    bool host = false; // host resident (a mapped VkBuffer)
    VkBuffer buffer = VK_NULL_HANDLE;
    VkImage image = VK_NULL_HANDLE;
    VkFormat vk_format = VK_FORMAT_UNDEFINED;
    VkImageAspectFlags aspects = 0;
    VulkanAllocation memory;
    std::uint64_t byte_size = 0;
    std::uint64_t last_use = 0; // the serial of the last submission that touched it
    std::uint32_t maps = 0;     // subresources mapped now
    // A DYNAMIC constant buffer renamed by Map(DISCARD) lives in a slice of one of the draw state's constant chunks:
    // `buffer` is the chunk's, its bytes start at `buffer_offset`, and `memory` only points at them (`constant_chunk`
    // names the chunk, which owns the memory). Zero and none for every other resource.
    std::uint64_t buffer_offset = 0;
    std::uint32_t constant_chunk = ~0u;
    // Images: the layout of each subresource (index mip + layer * mips), kept by the device; the caller never sees
    // them.
    VkImageLayout *layouts = nullptr;
    // A D24S8 image copied to host memory: its stencil bytes wait in an upload of their own until the Map that
    // merges them into the top byte of each element.
    struct StencilMerge {
        VkBuffer buffer;
        VulkanAllocation memory;
        std::uint64_t offset; // of the first element in the host resource
        std::uint64_t row_pitch, slice_pitch;
        std::uint32_t width, height, depth;
    };
    static constexpr std::uint32_t k_stencil_merges = 8;
    StencilMerge pending_stencil[k_stencil_merges]{};
    std::uint32_t pending_stencil_count = 0;

    std::uint32_t subresource_count() const { return shape.mips * shape.slices; }
    VulkanSubresource subresource(std::uint32_t index) const;
};

// Hands the resource's buffer, image and memory to the device, which frees them once no submission uses them.
void vulkan_device_retire(VulkanDevice &device, VulkanResourceState &state);

template <class Interface, class Desc, D3D11_RESOURCE_DIMENSION Dimension>
class VulkanResource final : public VulkanObject<Interface> {
public:
    VulkanResource(VulkanDevice &device, CpuObjectKind kind, const Desc &desc, std::uint64_t bytes)
        : VulkanObject<Interface>(device, kind, bytes), m_desc(desc)
    {}
    ~VulkanResource() override { vulkan_device_retire(this->m_device, state); }
    void GetType(D3D11_RESOURCE_DIMENSION *out) override { *out = Dimension; }
    void GetDesc(Desc *out) override { *out = m_desc; }
    const Desc &desc() const { return m_desc; }
    VulkanResourceState state;

private:
    Desc m_desc;
};

using VulkanBuffer = VulkanResource<ID3D11Buffer, D3D11_BUFFER_DESC, D3D11_RESOURCE_DIMENSION_BUFFER>;
using VulkanTexture1D = VulkanResource<ID3D11Texture1D, D3D11_TEXTURE1D_DESC, D3D11_RESOURCE_DIMENSION_TEXTURE1D>;
using VulkanTexture2D = VulkanResource<ID3D11Texture2D, D3D11_TEXTURE2D_DESC, D3D11_RESOURCE_DIMENSION_TEXTURE2D>;
using VulkanTexture3D = VulkanResource<ID3D11Texture3D, D3D11_TEXTURE3D_DESC, D3D11_RESOURCE_DIMENSION_TEXTURE3D>;

// Null for null or foreign resources.
VulkanResourceState *vulkan_resource_of(ID3D11Resource *resource);
// The view rules' source for this device's resources (creation_rules.h).
bool vulkan_resource_shape(ID3D11Resource *resource, ResourceShape *out_shape);

template <class Interface, class Desc> class VulkanView final : public VulkanObject<Interface> {
public:
    VulkanView(VulkanDevice &device, CpuObjectKind kind, ID3D11Resource *resource, const Desc &desc,
               const CpuViewRange &range)
        : VulkanObject<Interface>(device, kind, 0), m_resource(resource), m_desc(desc), m_range(range)
    {
        m_resource->AddRef();
    }
    ~VulkanView() override { m_resource->Release(); }
    void GetResource(ID3D11Resource **out) override
    {
        if (!out)
            return;
        *out = m_resource;
        m_resource->AddRef();
    }
    void GetDesc(Desc *out) override { *out = m_desc; }
    ID3D11Resource *resource() const { return m_resource; }
    const CpuViewRange &range() const { return m_range; }

private:
    ID3D11Resource *m_resource;
    Desc m_desc;
    CpuViewRange m_range;
};

using VulkanShaderResourceView = VulkanView<ID3D11ShaderResourceView, D3D11_SHADER_RESOURCE_VIEW_DESC>;
using VulkanRenderTargetView = VulkanView<ID3D11RenderTargetView, D3D11_RENDER_TARGET_VIEW_DESC>;
using VulkanDepthStencilView = VulkanView<ID3D11DepthStencilView, D3D11_DEPTH_STENCIL_VIEW_DESC>;
using VulkanUnorderedAccessView = VulkanView<ID3D11UnorderedAccessView, D3D11_UNORDERED_ACCESS_VIEW_DESC>;

} // namespace ironfern
