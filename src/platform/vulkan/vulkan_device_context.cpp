/*
 * Carries out the resource side of a Direct3D 11 device context with Vulkan commands: clears,
 * copies, updates, maps, mip generation and queries. An immediate context checks a call, then
 * records into the device's open command buffer, after barrier() has ended an open render pass and
 * use() has moved images to a transfer layout. Recorded work leaves the recording serial in the
 * resource's last_use, which Map compares with the completed serial to choose between waiting and
 * renaming. A deferred context mostly stores calls as lambdas in m_recording, to be replayed on
 * the immediate context, so pointed-to data is copied first.
 */
#include "platform/vulkan/vulkan_device_context.h"

#include "foundation/log.h"
#include "platform/d3d11/dxgi_format_table.h"
#include "platform/d3d11/dxgi_types.h"
#include "platform/d3d11/pixel_packing.h"
#include "platform/vulkan/vulkan_clear_values.h"
#include "platform/vulkan/vulkan_command_list.h"
#include "platform/vulkan/vulkan_device.h"
#include "platform/vulkan/vulkan_draw_state.h"
#include "platform/vulkan/vulkan_formats.h"
#include "platform/vulkan/vulkan_query.h"

#include <cstring>

namespace ironfern {

namespace {

constexpr const char *k_context_category = "Vulkan";

// Reports a void call that is dropped. These entry points have no return value, so the log is the
// only place where the caller learns that nothing was recorded.
void ignore_call(const char *call, const char *reason)
{
    log_warning(k_context_category, format_message("%s ignored: %s", call, reason));
}

// Edge length in texels of the unit the format stores: 4 for block-compressed formats, 1
// otherwise. Dividing a texel coordinate by it gives the block column or row, so one offset
// formula serves both kinds.
std::uint32_t block_size_of(DXGI_FORMAT format)
{
    return dxgi_format_info(format).block_compressed ? 4 : 1;
}

// A box inside a subresource, block-aligned where the format has blocks (an edge may end a partial block).
bool box_inside(const VulkanSubresource &s, DXGI_FORMAT format, const D3D11_BOX &box)
{
    // An empty or inverted box counts as outside. Later code subtracts these unsigned edges to get
    // extents, so left > right would wrap to a huge width.
    if (box.left >= box.right || box.top >= box.bottom || box.front >= box.back)
        return false;
    if (box.right > s.width || box.bottom > s.height || box.back > s.depth)
        return false;
    const std::uint32_t block = block_size_of(format);
    if (block > 1) {
        // The near corner must sit on a block boundary, since a copy can't start in the middle of
        // a block.
        if (box.left % block || box.top % block)
            return false;
        // A far edge off the block grid is accepted only where it is the subresource's own edge.
        // In a compressed mip 10 texels wide, right may be 4, 8 or 10, but not 9.
        if ((box.right % block && box.right != s.width) || (box.bottom % block && box.bottom != s.height))
            return false;
    }
    return true;
}

// Stands in for a null box, which in Direct3D 11 means the whole subresource.
D3D11_BOX whole_box(const VulkanSubresource &s)
{
    return {0, 0, 0, s.width, s.height, s.depth};
}

} // namespace

// The immediate context has no count of its own and passes references to the device, so holding
// either keeps both alive. A deferred context counts for itself.
ULONG VulkanDeviceContext::AddRef()
{
    return m_deferred ? ++m_references : m_device.AddRef();
}

ULONG VulkanDeviceContext::Release()
{
    if (!m_deferred)
        return m_device.Release();
    const ULONG left = --m_references;
    if (left == 0) {
        // The reference to the device is taken out first because m_device is a member and is gone
        // once make_delete has destroyed this object. The device's own reference is dropped last,
        // since its allocator is needed for the deletion.
        VulkanDevice &device = m_device;
        device.allocator().make_delete(this);
        device.Release();
    }
    return left;
}

void VulkanDeviceContext::GetDevice(ID3D11Device **out_device)
{
    if (!out_device)
        return;
    *out_device = &m_device;
    // The pointer handed out carries a reference that the caller must release, as COM getters
    // require.
    m_device.AddRef();
}

// Makes all earlier writes visible to whatever follows, over all stages, in place of tracking
// hazards for each resource. It does not change image layouts; use() does that, and must come
// after it because the pass has to be ended first.
void VulkanDeviceContext::barrier(VkCommandBuffer commands)
{
    // Every transfer starts here: a render pass left open by the draws ends first.
    m_draw->end_pass();
    VkMemoryBarrier barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER, nullptr, VK_ACCESS_MEMORY_WRITE_BIT,
                            VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT};
    vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 1,
                         &barrier, 0, nullptr, 0, nullptr);
}

// Gives access to the recording for a call that is not a draw. The draw state closes its current
// part first, so that the draws made so far keep their place before the call about to be added.
VulkanCommandRecording &VulkanDeviceContext::defer()
{
    m_draw->close_part();
    return *m_recording;
}

// Moves one mip of a run of layers to the given layout, one image barrier per layer, because
// layers may be in different layouts. The tracked layout changes when the command is recorded, not
// when it runs, so it is right only while command buffers execute in the order they were recorded.
void VulkanDeviceContext::use(VkCommandBuffer commands, VulkanResourceState &state, std::uint32_t mip,
                              std::uint32_t first_layer, std::uint32_t layers, VkImageLayout layout)
{
    for (std::uint32_t layer = first_layer; layer < first_layer + layers; ++layer) {
        // Layouts are stored mip by mip within each layer: with 4 mips, mip 1 of layer 2 is entry
        // 1 + 2 * 4 = 9.
        VkImageLayout &current = state.layouts[mip + layer * state.shape.mips];
        // No barrier is needed for the layout alone. Ordering against earlier writes in the same
        // layout comes from the memory barrier that barrier() or transfer_commands() recorded
        // before.
        if (current == layout)
            continue;
        VkImageMemoryBarrier barrier{};
        barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
        barrier.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
        barrier.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
        barrier.oldLayout = current;
        barrier.newLayout = layout;
        barrier.srcQueueFamilyIndex = barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        barrier.image = state.image;
        barrier.subresourceRange = {state.aspects, mip, 1, layer, 1};
        vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0,
                             nullptr, 0, nullptr, 1, &barrier);
        current = layout;
    }
}

// Puts stencil bytes that read_stencil had copied into separate buffers back into the top byte of
// each 4-byte host element. The CPU reads those buffers here, so the caller must first have waited
// for the copies that fill them.
void VulkanDeviceContext::merge_stencil(VulkanResourceState &state)
{
    for (std::uint32_t i = 0; i < state.pending_stencil_count; ++i) {
        VulkanResourceState::StencilMerge &m = state.pending_stencil[i];
        const std::uint8_t *stencil = m.memory.mapped;
        for (std::uint32_t z = 0; z < m.depth; ++z)
            for (std::uint32_t y = 0; y < m.height; ++y) {
                // The destination rows follow the host layout with its pitches, while the stencil
                // source is tightly packed and simply read on from byte to byte.
                std::uint8_t *row = state.memory.mapped + m.offset + z * m.slice_pitch + y * m.row_pitch;
                for (std::uint32_t x = 0; x < m.width; ++x)
                    row[x * 4 + 3] = *stencil++;
            }
        m_device.retire(m.buffer, VK_NULL_HANDLE, m.memory, 0);
    }
    // Dropping the count makes the slots free for new copies and keeps a second call from merging
    // retired buffers.
    state.pending_stencil_count = 0;
}

// Clears by upload: fills a buffer with the packed element and copies it into each layer. This
// writes the exact bytes of the element, whatever format the image has. The buffer holds one
// layer's worth of texels, and the layers all read the same bytes.
void VulkanDeviceContext::fill_image(const char *call, VulkanResourceState &state, std::uint32_t mip,
                                     std::uint32_t first_layer, std::uint32_t layers, std::uint32_t first_depth,
                                     std::uint32_t depths, const std::uint8_t *element, std::uint32_t element_bytes,
                                     VkImageAspectFlags aspect)
{
    const VulkanSubresource s = state.subresource(mip);
    // Widened before multiplying, as width times height times depths may exceed 32 bits.
    const std::uint64_t texels = std::uint64_t(s.width) * s.height * depths;
    VkBuffer upload = VK_NULL_HANDLE;
    std::uint8_t *bytes = nullptr;
    if (!m_device.upload_buffer(texels * element_bytes, &upload, &bytes, call))
        return;
    // One texel, then the filled part copied onto the rest in doubling runs: a copy call per texel costs several
    // milliseconds a frame for a full-screen clear.
    const std::uint64_t total = texels * element_bytes;
    if (total > 0) {
        std::memcpy(bytes, element, element_bytes);
        for (std::uint64_t filled = element_bytes; filled < total;) {
            // The run is what is already filled, cut to what is left. For 20 bytes of 4-byte
            // texels, filled goes 4, 8, 16, and the last run is 4 rather than 16, so the copy ends
            // exactly at the end of the buffer.
            const std::uint64_t run = filled < total - filled ? filled : total - filled;
            std::memcpy(bytes + filled, bytes, run);
            filled += run;
        }
    }
    VkCommandBuffer commands = m_device.commands();
    if (!commands)
        return;
    // The barrier comes before the layout change, since neither the image barrier nor the copies
    // may be recorded inside the render pass it ends.
    barrier(commands);
    use(commands, state, mip, first_layer, layers, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    for (std::uint32_t layer = first_layer; layer < first_layer + layers; ++layer) {
        VkBufferImageCopy region{};
        region.imageSubresource = {aspect, mip, layer, 1};
        region.imageOffset = {0, 0, std::int32_t(first_depth)};
        region.imageExtent = {s.width, s.height, depths};
        vkCmdCopyBufferToImage(commands, upload, state.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
    }
    // Marks the image as used by the commands being recorded, so that it counts as busy until this
    // serial completes.
    state.last_use = m_device.recording_serial();
}

// On a deferred context: the call is recorded, to be made on the immediate context, and the caller returns; the
// objects it names are held first.
#define IRONFERN_DEFERRED(...)                                                                                         \
    do {                                                                                                               \
        if (m_recording) {                                                                                             \
            defer().add([=](VulkanDeviceContext &c) { c.__VA_ARGS__; });                                               \
            return;                                                                                                    \
        }                                                                                                              \
    } while (0)

// Clears a view in one of two ways. Where a clear value reproduces the packed colour, or the image
// is multisampled, vkCmdClearColorImage does it; otherwise fill_image uploads the packed texels.
// The split exists because the view's format may differ from the image's, and the clear command
// encodes by the image's format.
void VulkanDeviceContext::ClearRenderTargetView(ID3D11RenderTargetView *view, const FLOAT colour[4])
{
    if (m_recording) {
        // An array parameter is really a pointer, and the lambda would capture only that. Wrapping
        // the four floats in a struct makes the capture copy the values, so the caller's array may
        // go away after the call.
        struct Colour {
            FLOAT c[4];
        } value{};
        // Checked while recording, because the colour is read right here and not at replay.
        if (!colour) {
            ignore_call("ClearRenderTargetView", "no colour");
            return;
        }
        std::memcpy(value.c, colour, sizeof value.c);
        hold(view);
        IRONFERN_DEFERRED(ClearRenderTargetView(view, value.c));
    }
    auto *target = dynamic_cast<VulkanRenderTargetView *>(view);
    VulkanResourceState *state = target ? vulkan_resource_of(target->resource()) : nullptr;
    if (!state || !colour || !state->image) {
        ignore_call("ClearRenderTargetView", "null or foreign view, or a buffer view");
        return;
    }
    const CpuViewRange &range = target->range();
    std::uint8_t element[16] = {};
    // Encodes the colour as the view's format stores it; 16 bytes is room for four 32-bit
    // channels.
    if (!pack_clear_colour(range.format, colour, element)) {
        ignore_call("ClearRenderTargetView", "view format cannot be cleared");
        return;
    }
    const std::uint32_t element_bytes = dxgi_format_info(range.format).element_bytes;
    // A volume has a single array layer, and its view selects depth slices instead. The
    // first_slice and slice_count of the range therefore apply only to the other dimensions.
    const bool volume = state->shape.dimension == D3D11_RESOURCE_DIMENSION_TEXTURE3D;
    const std::uint32_t mip_depth = state->subresource(range.first_mip).depth;
    // A clear command reaches whole layers: a volume view of some of its depth slices needs the upload.
    const bool whole_layers = !volume || (range.first_depth == 0 && range.depth_count >= mip_depth);
    VkClearColorValue value{};
    bool exact = whole_layers && vulkan_exact_clear_colour(vulkan_format(state->shape.format), element, &value);
    // Buffer-to-image copies cannot reach the samples of a multisampled image; there the clear command takes the
    // colour as given, encoded by the image's format.
    if (!exact && state->shape.samples > 1) {
        const ClearPacking packing = dxgi_format_info(range.format).packing;
        const bool view_srgb = dxgi_format_info(range.format).srgb;
        const bool image_srgb = dxgi_format_info(state->shape.format).srgb;
        for (int c = 0; c < 4; ++c) {
            // The union member has to match the image's numeric type: integer formats read the
            // uint32 or int32 member, the rest float32.
            if (packing == ClearPacking::uint_)
                value.uint32[c] = std::uint32_t(colour[c]);
            else if (packing == ClearPacking::sint_)
                value.int32[c] = std::int32_t(colour[c]);
            else if (c < 3 && view_srgb != image_srgb)
                value.float32[c] = view_srgb ? linear_to_srgb(colour[c]) : srgb_to_linear(colour[c]);
            else
                value.float32[c] = colour[c];
        }
        exact = true;
    }
    if (exact) {
        const std::uint32_t first_layer = volume ? 0 : range.first_slice, layers = volume ? 1 : range.slice_count;
        VkCommandBuffer commands = clear_commands(*state, range.first_mip, first_layer, layers);
        if (!commands)
            return;
        const VkImageSubresourceRange cleared{VK_IMAGE_ASPECT_COLOR_BIT, range.first_mip, 1, first_layer, layers};
        vkCmdClearColorImage(commands, state->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &value, 1, &cleared);
        // Set only after the command buffer was obtained, so a clear that recorded nothing does
        // not make the image look busy.
        state->last_use = m_device.recording_serial();
        return;
    }
    fill_image("ClearRenderTargetView", *state, range.first_mip, volume ? 0 : range.first_slice,
               volume ? 1 : range.slice_count, volume ? range.first_depth : 0, volume ? range.depth_count : mip_depth,
               element, element_bytes, VK_IMAGE_ASPECT_COLOR_BIT);
}

// Prepares the open command buffer for a clear command: render pass ended, earlier writes visible,
// and the chosen layers in TRANSFER_DST_OPTIMAL, the layout the callers then name. Returns null
// when there is no command buffer, and nothing has been changed then.
VkCommandBuffer VulkanDeviceContext::clear_commands(VulkanResourceState &state, std::uint32_t mip,
                                                    std::uint32_t first_layer, std::uint32_t layers)
{
    VkCommandBuffer commands = m_device.commands();
    if (!commands)
        return VK_NULL_HANDLE;
    barrier(commands);
    use(commands, state, mip, first_layer, layers, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    return commands;
}

// Clears depth and stencil separately where needed. Stencil is an integer and can go through the
// clear command as it is; depth does so only if a float gives exactly the stored bits, and is
// uploaded otherwise. One call may thus record a stencil clear followed by a depth upload.
void VulkanDeviceContext::ClearDepthStencilView(ID3D11DepthStencilView *view, UINT flags, FLOAT depth, UINT8 stencil)
{
    hold(view);
    IRONFERN_DEFERRED(ClearDepthStencilView(view, flags, depth, stencil));
    auto *target = dynamic_cast<VulkanDepthStencilView *>(view);
    VulkanResourceState *state = target ? vulkan_resource_of(target->resource()) : nullptr;
    if (!state || !state->image) {
        ignore_call("ClearDepthStencilView", "null or foreign view");
        return;
    }
    const CpuViewRange &range = target->range();
    std::uint8_t element[4] = {};
    if (!pack_depth_stencil(range.format, flags, depth, stencil, element)) {
        ignore_call("ClearDepthStencilView", "view format cannot be cleared");
        return;
    }
    const bool d16 = range.format == DXGI_FORMAT_D16_UNORM;
    // Rebuilds the integer depth from the little-endian bytes: D16 bytes FF 7F give 32767, and D24
    // bytes FF FF FF give 16777215. The fourth byte is left out, since it holds the stencil.
    const std::uint32_t stored = d16 ? element[0] | std::uint32_t(element[1]) << 8
                                     : element[0] | std::uint32_t(element[1]) << 8 | std::uint32_t(element[2]) << 16;
    VkClearDepthStencilValue value{0.0f, element[3]};
    VkImageAspectFlags by_command = 0;
    // The function also writes the float to use into value.depth, which is why it is called only
    // when depth is to be cleared.
    if ((flags & D3D11_CLEAR_DEPTH) && vulkan_exact_clear_depth(vulkan_format(state->shape.format), stored, &value.depth))
        by_command |= VK_IMAGE_ASPECT_DEPTH_BIT;
    // D16 has no stencil aspect, so a stencil flag on such a view is dropped without a message.
    if ((flags & D3D11_CLEAR_STENCIL) && !d16)
        by_command |= VK_IMAGE_ASPECT_STENCIL_BIT;
    if (by_command) {
        VkCommandBuffer commands = clear_commands(*state, range.first_mip, range.first_slice, range.slice_count);
        if (!commands)
            return;
        const VkImageSubresourceRange cleared{by_command, range.first_mip, 1, range.first_slice, range.slice_count};
        vkCmdClearDepthStencilImage(commands, state->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &value, 1, &cleared);
        state->last_use = m_device.recording_serial();
    }
    // Nothing is left to do if depth wasn't asked for or the command above has cleared it. The
    // upload below names the depth aspect alone, so it leaves a stencil cleared just before
    // untouched.
    if (!(flags & D3D11_CLEAR_DEPTH) || (by_command & VK_IMAGE_ASPECT_DEPTH_BIT))
        return;
    // D24S8: the depth aspect takes 32-bit texels (depth in the low 24 bits).
    fill_image("ClearDepthStencilView", *state, range.first_mip, range.first_slice, range.slice_count, 0, 1, element,
               d16 ? 2 : 4, VK_IMAGE_ASPECT_DEPTH_BIT);
}

// Chooses where a transfer is recorded. With no buffer given it is the device's open one, where
// barrier() also ends a render pass. A buffer supplied by the caller gets only the memory barrier,
// because the pass of the draw state is not the caller's concern; it must not be inside a render
// pass itself.
VkCommandBuffer VulkanDeviceContext::transfer_commands(VkCommandBuffer into)
{
    if (!into) {
        VkCommandBuffer commands = m_device.commands();
        if (commands)
            barrier(commands);
        return commands;
    }
    VkMemoryBarrier all{VK_STRUCTURE_TYPE_MEMORY_BARRIER, nullptr, VK_ACCESS_MEMORY_WRITE_BIT,
                        VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT};
    vkCmdPipelineBarrier(into, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 1, &all, 0,
                         nullptr, 0, nullptr);
    return into;
}

// Writes caller data into one subresource. Host-resident memory is written directly by the CPU;
// anything else goes through an upload buffer and a copy command. The data starts at the box's
// first texel, not at the subresource's, and the pitches describe the caller's rows and slices. A
// non-null `into` receives the commands instead of the device's open buffer.
void VulkanDeviceContext::write_region(VulkanResourceState &state, UINT index, const D3D11_BOX *given, const void *data,
                                       UINT row_pitch, UINT depth_pitch, const char *call, VkCommandBuffer into)
{
    if (index >= state.subresource_count() || !data) {
        ignore_call(call, "subresource outside the resource or no data");
        return;
    }
    const VulkanSubresource s = state.subresource(index);
    const D3D11_BOX box = given ? *given : whole_box(s);
    const bool buffer = state.shape.dimension == D3D11_RESOURCE_DIMENSION_BUFFER;
    // A buffer is one-dimensional, so only left and right are looked at, in bytes. The other edges
    // of a buffer's box are ignored.
    if (buffer ? (box.left >= box.right || box.right > s.width) : !box_inside(s, state.shape.format, box)) {
        ignore_call(call, "box outside the subresource");
        return;
    }
    const auto *source = static_cast<const std::uint8_t *>(data);
    if (buffer) {
        const std::uint64_t size = box.right - box.left;
        if (state.host) {
            std::memcpy(state.memory.mapped + box.left, source, size);
            return;
        }
        // update_on_host may finish the update without any command. It is tried only when the
        // caller has not asked for the commands to go into a buffer of its own.
        if (!into && update_on_host(state, box, source))
            return;
        VkBuffer upload = VK_NULL_HANDLE;
        std::uint8_t *bytes = nullptr;
        if (!m_device.upload_buffer(size, &upload, &bytes, call))
            return;
        std::memcpy(bytes, source, size);
        VkCommandBuffer commands = transfer_commands(into);
        if (!commands)
            return;
        VkBufferCopy region{0, box.left, size};
        vkCmdCopyBuffer(commands, upload, state.buffer, 1, &region);
        state.last_use = m_device.recording_serial();
        return;
    }
    const DXGI_FORMAT format = state.shape.format;
    // From here on rows are rows of blocks and element is the size of one block for compressed
    // formats. A 16 by 16 box of such a format has 4 rows, each 4 elements long.
    const std::uint32_t block = block_size_of(format);
    const std::uint32_t width = box.right - box.left, height = box.bottom - box.top, depth = box.back - box.front;
    const std::uint64_t row_bytes = format_row_bytes(format, width);
    const std::uint32_t rows = format_row_count(format, height);
    const std::uint64_t element = dxgi_format_info(format).element_bytes;
    if (state.host) {
        // The box's corner is turned into block units before the pitches apply. With 8-byte
        // blocks, left 8 and top 4 land one row_pitch plus 16 bytes into the slice.
        std::uint8_t *base = state.memory.mapped + s.offset + box.front * s.slice_pitch +
                             (box.top / block) * s.row_pitch + (box.left / block) * element;
        // Rows are copied one at a time because the caller's pitches and the host layout's may
        // differ, and only row_bytes of each row belong to the box.
        for (std::uint32_t z = 0; z < depth; ++z)
            for (std::uint32_t r = 0; r < rows; ++r)
                std::memcpy(base + z * s.slice_pitch + r * s.row_pitch,
                            source + std::uint64_t(z) * depth_pitch + std::uint64_t(r) * row_pitch, row_bytes);
        return;
    }
    const bool depth_stencil = (state.aspects & VK_IMAGE_ASPECT_STENCIL_BIT) != 0;
    // Size of the tightly packed texel data. For a depth-stencil image one extra byte per texel
    // follows it, to hold the stencil on its own.
    const std::uint64_t packed = row_bytes * rows * depth;
    const std::uint64_t texels = std::uint64_t(width) * height * depth;
    VkBuffer upload = VK_NULL_HANDLE;
    std::uint8_t *bytes = nullptr;
    if (!m_device.upload_buffer(packed + (depth_stencil ? texels : 0), &upload, &bytes, call))
        return;
    // Packs the rows without gaps, which is what a bufferRowLength and bufferImageHeight of 0 in
    // the zeroed region below tell Vulkan to expect.
    for (std::uint32_t z = 0; z < depth; ++z)
        for (std::uint32_t r = 0; r < rows; ++r)
            std::memcpy(bytes + (std::uint64_t(z) * rows + r) * row_bytes,
                        source + std::uint64_t(z) * depth_pitch + std::uint64_t(r) * row_pitch, row_bytes);
    VkCommandBuffer commands = transfer_commands(into);
    if (!commands)
        return;
    use(commands, state, s.mip, s.layer, 1, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    VkBufferImageCopy region{};
    // A buffer-to-image copy may name just one aspect, so the stencil bit is removed here and the
    // stencil gets a copy of its own below.
    region.imageSubresource = {state.aspects & ~VkImageAspectFlags(VK_IMAGE_ASPECT_STENCIL_BIT), s.mip, s.layer, 1};
    region.imageOffset = {std::int32_t(box.left), std::int32_t(box.top), std::int32_t(box.front)};
    region.imageExtent = {width, height, depth};
    vkCmdCopyBufferToImage(commands, upload, state.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
    // A 2 by 2 D24S8 box has packed = 16 and texels = 4: bytes 3, 7, 11 and 15 are gathered into
    // 16 to 19. Filling them after the first copy was recorded works because the GPU reads the
    // buffer only once the commands are submitted.
    if (depth_stencil) {
        // The stencil aspect reads bytes of its own: the high byte of every D24S8 element.
        for (std::uint64_t i = 0; i < texels; ++i)
            bytes[packed + i] = bytes[i * 4 + 3];
        region.bufferOffset = packed;
        region.imageSubresource.aspectMask = VK_IMAGE_ASPECT_STENCIL_BIT;
        vkCmdCopyBufferToImage(commands, upload, state.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
    }
    state.last_use = m_device.recording_serial();
}

void VulkanDeviceContext::UpdateSubresource(ID3D11Resource *destination, UINT subresource, const D3D11_BOX *box,
                                            const void *data, UINT row_pitch, UINT depth_pitch)
{
    // The pitches aren't passed on, since a deferred update accepts only buffers, which have a
    // single row.
    if (m_recording) {
        update_deferred(destination, subresource, box, data);
        return;
    }
    VulkanResourceState *state = vulkan_resource_of(destination);
    if (!state || m_device.removed()) {
        ignore_call("UpdateSubresource", "null or foreign resource, or a removed device");
        return;
    }
    // DYNAMIC and STAGING resources are written through Map, and IMMUTABLE ones not at all.
    // Buffer-to-image copies can't write multisampled images, hence the sample check.
    if (state->usage != D3D11_USAGE_DEFAULT || state->shape.samples > 1) {
        ignore_call("UpdateSubresource", "only a single-sampled DEFAULT resource can be updated");
        return;
    }
    write_region(*state, subresource, box, data, row_pitch, depth_pitch, "UpdateSubresource");
}

// Reads back the stencil that belongs to a depth copy into host memory. The depth aspect leaves
// the top byte of each 32-bit texel undefined, so the stencil goes into a buffer of its own, and
// merge_stencil puts it in place on the CPU later. The region passed in is that of the depth copy.
void VulkanDeviceContext::read_stencil(VkCommandBuffer commands, VulkanResourceState &destination,
                                       const VkBufferImageCopy &depth_region, VulkanResourceState &source)
{
    if (destination.pending_stencil_count == VulkanResourceState::k_stencil_merges) {
        // Rarely many copies before a Map: finish the earlier ones first.
        if (!m_device.wait_for(destination.last_use, "CopyResource"))
            return;
        merge_stencil(destination);
    }
    const VkExtent3D &e = depth_region.imageExtent;
    const std::uint64_t texels = std::uint64_t(e.width) * e.height * e.depth;
    VulkanResourceState::StencilMerge m{};
    if (m_device.make_buffer(texels, VK_BUFFER_USAGE_TRANSFER_DST_BIT, true, true, &m.buffer, &m.memory,
                             "CopyResource") != S_OK)
        return;
    VkBufferImageCopy region = depth_region;
    // Offset 0 and zero lengths mean tightly packed, one byte per texel. merge_stencil relies on
    // this when it reads the bytes in sequence.
    region.bufferOffset = 0;
    region.bufferRowLength = 0;
    region.bufferImageHeight = 0;
    region.imageSubresource.aspectMask = VK_IMAGE_ASPECT_STENCIL_BIT;
    vkCmdCopyImageToBuffer(commands, source.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, m.buffer, 1, &region);
    // Remembers where the depth went, so that the merge finds the same texels. Row length and
    // image height are in texels and rows: 64 texels give a row pitch of 256 bytes, and 32 such
    // rows a slice pitch of 8192.
    m.offset = depth_region.bufferOffset;
    m.row_pitch = std::uint64_t(depth_region.bufferRowLength) * 4;
    m.slice_pitch = m.row_pitch * depth_region.bufferImageHeight;
    m.width = e.width;
    m.height = e.height;
    m.depth = e.depth;
    destination.pending_stencil[destination.pending_stencil_count++] = m;
}

// The counterpart of read_stencil: gathers the top byte of each host element into an upload buffer
// and copies it to the image's stencil aspect. Unlike a copy command, the gathering happens right
// now on the CPU, so GPU writes to the source have to be finished before it.
void VulkanDeviceContext::write_stencil(VkCommandBuffer commands, VulkanResourceState &destination,
                                        const VkBufferImageCopy &depth_region, VulkanResourceState &source,
                                        std::uint64_t source_previous_use)
{
    // The stencil aspect reads bytes of its own: the top byte of each host element, gathered once the host bytes
    // hold what earlier work wrote into them.
    if (source_previous_use > m_device.completed_serial() || source.pending_stencil_count) {
        if (!m_device.wait_for(source_previous_use, "CopyResource"))
            return;
        merge_stencil(source);
        // The wait may have submitted the command buffer that was open, so it is asked for again
        // instead of recording into the old handle.
        commands = m_device.commands();
        if (!commands)
            return;
    }
    const VkExtent3D &e = depth_region.imageExtent;
    VkBuffer upload = VK_NULL_HANDLE;
    std::uint8_t *bytes = nullptr;
    if (!m_device.upload_buffer(std::uint64_t(e.width) * e.height * e.depth, &upload, &bytes, "CopyResource"))
        return;
    const std::uint64_t row_pitch = std::uint64_t(depth_region.bufferRowLength) * 4;
    const std::uint64_t slice_pitch = row_pitch * depth_region.bufferImageHeight;
    for (std::uint32_t z = 0; z < e.depth; ++z)
        for (std::uint32_t y = 0; y < e.height; ++y) {
            const std::uint8_t *row =
                source.memory.mapped + depth_region.bufferOffset + z * slice_pitch + y * row_pitch;
            for (std::uint32_t x = 0; x < e.width; ++x)
                *bytes++ = row[x * 4 + 3];
        }
    // Keeps the image side of the depth region, its offset, extent, mip and layer, and replaces
    // only the buffer side with the packed layout gathered above.
    VkBufferImageCopy region = depth_region;
    region.bufferOffset = 0;
    region.bufferRowLength = 0;
    region.bufferImageHeight = 0;
    region.imageSubresource.aspectMask = VK_IMAGE_ASPECT_STENCIL_BIT;
    vkCmdCopyBufferToImage(commands, upload, destination.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
}

// Copies one box between two subresources that the callers have already checked. Either side may
// be an image or host-resident memory behind a buffer, which gives four cases, each with a Vulkan
// command of its own. Two host-resident sides may be served by the CPU without any command.
void VulkanDeviceContext::copy_region(const char *call, VulkanResourceState &destination, UINT destination_index,
                                      UINT x, UINT y, UINT z, VulkanResourceState &source, UINT source_index,
                                      const D3D11_BOX &box)
{
    if (!source.image && !destination.image) {
        // Stencil bytes read back into either wait in buffers of their own for a Map to merge them: the copy must
        // read them from the source and must not have them merged over its bytes in the destination later.
        for (VulkanResourceState *held : {&source, &destination})
            if (held->pending_stencil_count) {
                if (!m_device.wait_for(held->last_use, call))
                    return;
                merge_stencil(*held);
            }
        // A false result means the CPU could not do the copy, and it is recorded as commands
        // below.
        if (copy_on_host(destination, destination_index, x, y, z, source, source_index, box))
            return;
    }
    VkCommandBuffer commands = m_device.commands();
    if (!commands)
        return;
    barrier(commands);
    const VulkanSubresource d = destination.subresource(destination_index);
    const VulkanSubresource s = source.subresource(source_index);
    const std::uint32_t width = box.right - box.left, height = box.bottom - box.top, depth = box.back - box.front;
    // Saved before the next line overwrites it, as write_stencil needs the serial of the last work
    // before this copy.
    const std::uint64_t source_previous_use = source.last_use;
    destination.last_use = source.last_use = m_device.recording_serial();
    if (source.shape.dimension == D3D11_RESOURCE_DIMENSION_BUFFER) {
        // The buffer offsets are added because a resource may occupy only a slice of a larger
        // Vulkan buffer, as a renamed constant buffer does.
        VkBufferCopy region{source.buffer_offset + box.left, destination.buffer_offset + x, width};
        vkCmdCopyBuffer(commands, source.buffer, destination.buffer, 1, &region);
        return;
    }
    const DXGI_FORMAT format = source.shape.format;
    const std::uint32_t block = block_size_of(format);
    const std::uint64_t element = dxgi_format_info(format).element_bytes;
    // Where a texel box starts in a host-resident subresource, and that layout in texels.
    auto host_region = [&](const VulkanSubresource &sub, std::uint32_t left, std::uint32_t top, std::uint32_t front,
                           VkImageAspectFlags aspect) {
        VkBufferImageCopy region{};
        region.bufferOffset =
            sub.offset + front * sub.slice_pitch + (top / block) * sub.row_pitch + (left / block) * element;
        // Vulkan counts the buffer layout in texels, not bytes or blocks. With 8-byte blocks, a
        // row pitch of 64 holds 8 blocks, thus 32 texels; the height is scaled from block rows in
        // the same way.
        region.bufferRowLength = std::uint32_t(sub.row_pitch / element) * block;
        region.bufferImageHeight = sub.rows * block;
        region.imageSubresource = {aspect, 0, 0, 1};
        region.imageExtent = {width, height, depth};
        return region;
    };
    // Only images have layouts. A side that lives in a buffer is covered by the memory barrier
    // recorded above.
    if (source.image)
        use(commands, source, s.mip, s.layer, 1, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    if (destination.image)
        use(commands, destination, d.mip, d.layer, 1, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    if (source.image && destination.image) {
        VkImageCopy region{};
        // An image-to-image copy may name depth and stencil together, so no separate stencil step
        // is needed here.
        region.srcSubresource = {source.aspects, s.mip, s.layer, 1};
        region.srcOffset = {std::int32_t(box.left), std::int32_t(box.top), std::int32_t(box.front)};
        region.dstSubresource = {destination.aspects, d.mip, d.layer, 1};
        region.dstOffset = {std::int32_t(x), std::int32_t(y), std::int32_t(z)};
        region.extent = {width, height, depth};
        vkCmdCopyImage(commands, source.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, destination.image,
                       VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
    } else if (source.image) {
        // Only the depth of a depth-stencil image reaches host memory: its stencil would need a merge of its own.
        const VkImageAspectFlags aspect = source.aspects & ~VkImageAspectFlags(VK_IMAGE_ASPECT_STENCIL_BIT);
        // The lambda fills in the buffer side; mip, layer and offset of the image side are set
        // afterwards, because the host box and the image box start at different places.
        VkBufferImageCopy region = host_region(d, x, y, z, aspect);
        region.imageSubresource.mipLevel = s.mip;
        region.imageSubresource.baseArrayLayer = s.layer;
        region.imageOffset = {std::int32_t(box.left), std::int32_t(box.top), std::int32_t(box.front)};
        vkCmdCopyImageToBuffer(commands, source.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, destination.buffer, 1,
                               &region);
        // The stencil takes its separate way, reusing the finished depth region to know where its
        // bytes belong.
        if (source.aspects & VK_IMAGE_ASPECT_STENCIL_BIT)
            read_stencil(commands, destination, region, source);
    } else if (destination.image) {
        VkBufferImageCopy region = host_region(s, box.left, box.top, box.front,
                                               destination.aspects & ~VkImageAspectFlags(VK_IMAGE_ASPECT_STENCIL_BIT));
        region.imageSubresource.mipLevel = d.mip;
        region.imageSubresource.baseArrayLayer = d.layer;
        region.imageOffset = {std::int32_t(x), std::int32_t(y), std::int32_t(z)};
        vkCmdCopyBufferToImage(commands, source.buffer, destination.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1,
                               &region);
        if (destination.aspects & VK_IMAGE_ASPECT_STENCIL_BIT)
            write_stencil(commands, destination, region, source, source_previous_use);
    } else {
        // Both sides are linear memory, but their pitches may differ, so each row of blocks
        // becomes a copy of its own. The offsets use block units for x and y and plain slices for
        // z.
        const std::uint64_t row_bytes = format_row_bytes(format, width);
        const std::uint32_t rows = format_row_count(format, height);
        for (std::uint32_t slice = 0; slice < depth; ++slice)
            for (std::uint32_t r = 0; r < rows; ++r) {
                VkBufferCopy region{s.offset + (box.front + slice) * s.slice_pitch +
                                        (box.top / block + r) * s.row_pitch + (box.left / block) * element,
                                    d.offset + (z + slice) * d.slice_pitch + (y / block + r) * d.row_pitch +
                                        (x / block) * element,
                                    row_bytes};
                vkCmdCopyBuffer(commands, source.buffer, destination.buffer, 1, &region);
            }
    }
}

void VulkanDeviceContext::CopyResource(ID3D11Resource *destination, ID3D11Resource *source)
{
    hold(destination);
    hold(source);
    IRONFERN_DEFERRED(CopyResource(destination, source));
    VulkanResourceState *d = vulkan_resource_of(destination);
    VulkanResourceState *s = vulkan_resource_of(source);
    // Copying a resource onto itself is refused, as source and destination would need two layouts
    // at once.
    if (!d || !s || d == s || m_device.removed()) {
        ignore_call("CopyResource", "null, foreign or identical resources");
        return;
    }
    // The formats need only share a family, so a typed resource can be copied to one of another
    // type in the same family. The extents, mips, slices and samples have to match exactly.
    const ResourceShape &a = d->shape, &b = s->shape;
    if (a.dimension != b.dimension || a.width != b.width || a.height != b.height || a.depth != b.depth ||
        a.mips != b.mips || a.slices != b.slices || a.samples != b.samples ||
        dxgi_format_info(a.format).family != dxgi_format_info(b.format).family || d->usage == D3D11_USAGE_IMMUTABLE) {
        ignore_call("CopyResource", "resources of different shapes, or an immutable destination");
        return;
    }
    // With equal shapes, index i names the same mip and layer on both sides.
    for (std::uint32_t i = 0; i < s->subresource_count(); ++i)
        copy_region("CopyResource", *d, i, 0, 0, 0, *s, i, whole_box(s->subresource(i)));
}

// Checks a box copy, cuts it at a compressed destination's edge where needed, and passes it to
// copy_region. Unlike CopyResource it asks only for equal element sizes, not for the same format
// family.
void VulkanDeviceContext::CopySubresourceRegion(ID3D11Resource *destination, UINT destination_index, UINT x, UINT y,
                                                UINT z, ID3D11Resource *source, UINT source_index,
                                                const D3D11_BOX *given)
{
    if (m_recording) {
        // The box is copied because the caller's pointer need not outlive the call. The flag keeps
        // a null box null, so that the replay takes the whole subresource and not the zeroed box,
        // which would be empty.
        const D3D11_BOX box = given ? *given : D3D11_BOX{};
        const bool boxed = given != nullptr;
        hold(destination);
        hold(source);
        IRONFERN_DEFERRED(CopySubresourceRegion(destination, destination_index, x, y, z, source, source_index,
                                                boxed ? &box : nullptr));
    }
    VulkanResourceState *d = vulkan_resource_of(destination);
    VulkanResourceState *s = vulkan_resource_of(source);
    if (!d || !s || m_device.removed() || d->shape.dimension != s->shape.dimension ||
        destination_index >= d->subresource_count() || source_index >= s->subresource_count() ||
        d->usage == D3D11_USAGE_IMMUTABLE ||
        dxgi_format_info(d->shape.format).element_bytes != dxgi_format_info(s->shape.format).element_bytes) {
        ignore_call("CopySubresourceRegion", "null or foreign resources, or resources that cannot be copied");
        return;
    }
    const VulkanSubresource ss = s->subresource(source_index);
    const VulkanSubresource ds = d->subresource(destination_index);
    const D3D11_BOX box = given ? *given : whole_box(ss);
    const D3D11_BOX target{x, y, z, x + (box.right - box.left), y + (box.bottom - box.top), z + (box.back - box.front)};
    const bool buffer = s->shape.dimension == D3D11_RESOURCE_DIMENSION_BUFFER;
    // A block-compressed destination holds whole blocks: a region may run into the partial block at its edge, and
    // is then cut at the edge. Any other region must fit whole.
    const bool blocks = block_size_of(d->shape.format) > 1;
    // Rounds up to whole blocks: 5 becomes 8, and 8 stays 8.
    const auto rounded = [](std::uint32_t n) { return (n + 3) & ~3u; };
    bool fits = false;
    D3D11_BOX copied = box;
    if (buffer) {
        fits = box.left < box.right && box.right <= ss.width && target.right <= ds.width;
    } else if (blocks) {
        // The destination corner has to start a block, and the region may reach the end of the
        // last, partial block but not beyond it.
        fits = box_inside(ss, s->shape.format, box) && x % 4 == 0 && y % 4 == 0 && target.right <= rounded(ds.width) &&
               target.bottom <= rounded(ds.height) && target.back <= ds.depth;
        // For a mip 6 texels wide, whose blocks reach to 8, a box 4 wide placed at x = 4 ends at
        // 8. It passes the check, and its width is then cut to 6 - 4 = 2. If the region doesn't
        // fit, the cut box is meaningless, but it is refused below before use.
        if (target.right > ds.width)
            copied.right = box.left + (ds.width - x);
        if (target.bottom > ds.height)
            copied.bottom = box.top + (ds.height - y);
    } else {
        fits = box_inside(ss, s->shape.format, box) && box_inside(ds, d->shape.format, target);
    }
    // A copy within one subresource is refused even if the two boxes don't overlap. Two different
    // subresources of the same resource are accepted.
    if (!fits || (d == s && destination_index == source_index)) {
        ignore_call("CopySubresourceRegion", "box outside a subresource");
        return;
    }
    copy_region("CopySubresourceRegion", *d, destination_index, x, y, z, *s, source_index, copied);
}

// Gives the CPU a pointer to host memory without disturbing work the GPU still has to do. On a
// busy resource, DISCARD switches to other memory, NO_OVERWRITE goes straight through on the
// caller's promise, and the remaining types wait.
HRESULT VulkanDeviceContext::Map(ID3D11Resource *resource, UINT index, D3D11_MAP type, UINT flags,
                                 D3D11_MAPPED_SUBRESOURCE *out)
{
    if (m_recording)
        return map_deferred(resource, index, type, out);
    // Cleared before any check, so that a caller who ignores the failure finds a null pointer and
    // not an old one.
    if (out)
        *out = {};
    if (m_device.removed())
        return DXGI_ERROR_DEVICE_REMOVED;
    VulkanResourceState *state = vulkan_resource_of(resource);
    if (!state || !out || index >= state->subresource_count()) {
        m_device.refuse("Map", E_INVALIDARG, "null or foreign resource, or subresource outside it");
        return E_INVALIDARG;
    }
    const bool buffer = state->shape.dimension == D3D11_RESOURCE_DIMENSION_BUFFER;
    // DEFAULT and IMMUTABLE resources match neither branch and stay refused. READ_WRITE needs both
    // CPU access bits, which is why the mask is compared with the full pair and not just tested
    // for non-zero.
    bool allowed = false;
    if (state->usage == D3D11_USAGE_DYNAMIC)
        allowed = type == D3D11_MAP_WRITE_DISCARD || (type == D3D11_MAP_WRITE_NO_OVERWRITE && buffer);
    else if (state->usage == D3D11_USAGE_STAGING)
        allowed =
            (type == D3D11_MAP_READ && (state->cpu_access & D3D11_CPU_ACCESS_READ)) ||
            (type == D3D11_MAP_WRITE && (state->cpu_access & D3D11_CPU_ACCESS_WRITE)) ||
            (type == D3D11_MAP_READ_WRITE && (state->cpu_access & (D3D11_CPU_ACCESS_READ | D3D11_CPU_ACCESS_WRITE)) ==
                                                 (D3D11_CPU_ACCESS_READ | D3D11_CPU_ACCESS_WRITE));
    if (!allowed) {
        m_device.refuse("Map", E_INVALIDARG, "map type not allowed by the resource's usage and CPU access");
        return E_INVALIDARG;
    }
    // Busy covers work that is only recorded as well as work that was submitted: with serial 7
    // completed, a last_use of 8 is busy either way. A DISCARD of an idle resource hands out the
    // same memory again.
    const bool busy = state->last_use > m_device.completed_serial();
    // A constant buffer (bound as nothing else) is renamed to a slice the draws reach at a dynamic offset.
    const bool constants =
        buffer && state->usage == D3D11_USAGE_DYNAMIC && state->shape.binds == D3D11_BIND_CONSTANT_BUFFER;
    if (type == D3D11_MAP_WRITE_DISCARD && busy && constants) {
        if (!m_draw->rename_constants(*state))
            return E_OUTOFMEMORY;
    } else if (type == D3D11_MAP_WRITE_DISCARD && busy) {
        // Renaming: the GPU keeps reading the old memory; the caller writes fresh memory.
        VkBuffer fresh = VK_NULL_HANDLE;
        VulkanAllocation memory;
        VkBufferUsageFlags usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT |
                                   VK_BUFFER_USAGE_VERTEX_BUFFER_BIT | VK_BUFFER_USAGE_INDEX_BUFFER_BIT |
                                   VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
        // Buffers renamed away earlier come back once the work that read them completed: after the first frames a
        // DISCARD makes nothing.
        if (!m_draw->take_renamed(state->byte_size, &fresh, &memory)) {
            const HRESULT made = m_device.make_buffer(state->byte_size, usage, true, false, &fresh, &memory, "Map");
            if (made != S_OK)
                return made;
        }
        // The old buffer goes away together with its last_use, which tells when it can be taken
        // again. This comes only after the new one was obtained, so a failed allocation leaves the
        // resource as it was.
        m_draw->keep_renamed(state->buffer, state->memory, state->byte_size, state->last_use);
        state->buffer = fresh;
        state->memory = memory;
        // No recorded work uses the fresh buffer yet, so the next Map finds it idle until
        // something names it again.
        state->last_use = 0;
    } else if (type != D3D11_MAP_WRITE_NO_OVERWRITE && type != D3D11_MAP_WRITE_DISCARD && busy) {
        if (flags & D3D11_MAP_FLAG_DO_NOT_WAIT) {
            // Work still in the open command buffer can't complete by itself. Without this submit,
            // a caller polling with DO_NOT_WAIT would get the same answer over and over.
            if (state->last_use == m_device.recording_serial())
                m_device.submit("Map");
            return DXGI_ERROR_WAS_STILL_DRAWING;
        }
        if (!m_device.wait_for(state->last_use, "Map"))
            return DXGI_ERROR_DEVICE_REMOVED;
    }
    // Also needed when the resource isn't busy: the copy may have completed long ago, but the
    // stencil bytes reach the host elements only through this merge, and the caller is about to
    // see them.
    if (state->pending_stencil_count) {
        if (!m_device.wait_for(state->last_use, "Map"))
            return DXGI_ERROR_DEVICE_REMOVED;
        merge_stencil(*state);
    }
    const VulkanSubresource s = state->subresource(index);
    // The memory stays mapped for good, so a map is only address arithmetic: the start of the
    // memory plus the subresource's offset.
    out->pData = state->memory.mapped + s.offset;
    out->RowPitch = UINT(s.row_pitch);
    out->DepthPitch = UINT(s.slice_pitch);
    ++state->maps;
    return S_OK;
}

void VulkanDeviceContext::Unmap(ID3D11Resource *resource, UINT)
{
    if (m_recording) {
        unmap_deferred(resource);
        return;
    }
    VulkanResourceState *state = vulkan_resource_of(resource);
    if (!state || !state->maps) {
        ignore_call("Unmap", "resource not mapped");
        return;
    }
    // There is nothing to unmap or copy back, as the caller wrote straight into the resource's
    // memory. The count serves to tell an unmatched Unmap.
    --state->maps;
}

// Builds each mip of the view from the one before it with a linear blit. The view's first mip is
// the input and stays unchanged, so mips 0 to 3 write levels 1, 2 and 3, and a view of a single
// mip records nothing.
void VulkanDeviceContext::GenerateMips(ID3D11ShaderResourceView *view)
{
    hold(view);
    IRONFERN_DEFERRED(GenerateMips(view));
    auto *srv = dynamic_cast<VulkanShaderResourceView *>(view);
    VulkanResourceState *state = srv ? vulkan_resource_of(srv->resource()) : nullptr;
    if (!state || !state->image || !(state->shape.misc & D3D11_RESOURCE_MISC_GENERATE_MIPS)) {
        ignore_call("GenerateMips", "view of a resource made without GENERATE_MIPS");
        return;
    }
    VkCommandBuffer commands = m_device.commands();
    if (!commands)
        return;
    const CpuViewRange &range = srv->range();
    const bool volume = state->shape.dimension == D3D11_RESOURCE_DIMENSION_TEXTURE3D;
    const std::uint32_t first_layer = volume ? 0 : range.first_slice;
    const std::uint32_t layers = volume ? 1 : range.slice_count;
    for (std::uint32_t mip = range.first_mip + 1; mip < range.first_mip + range.mip_count; ++mip) {
        // Repeated in each round, because the level written by one blit is read by the next and
        // its contents have to be visible by then.
        barrier(commands);
        use(commands, *state, mip - 1, first_layer, layers, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
        use(commands, *state, mip, first_layer, layers, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
        const VulkanSubresource from = state->subresource(mip - 1), to = state->subresource(mip);
        VkImageBlit blit{};
        blit.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, mip - 1, first_layer, layers};
        // Offset 0 stays at the origin from the zeroed struct, so both boxes cover their whole
        // level. For a volume the depth shrinks along with width and height; array layers are
        // blitted one to one.
        blit.srcOffsets[1] = {std::int32_t(from.width), std::int32_t(from.height), std::int32_t(from.depth)};
        blit.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, mip, first_layer, layers};
        blit.dstOffsets[1] = {std::int32_t(to.width), std::int32_t(to.height), std::int32_t(to.depth)};
        vkCmdBlitImage(commands, state->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, state->image,
                       VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &blit, VK_FILTER_LINEAR);
    }
    state->last_use = m_device.recording_serial();
}

void VulkanDeviceContext::Begin(ID3D11Asynchronous *async)
{
    hold(async);
    IRONFERN_DEFERRED(Begin(async));
    // Only a disjoint query has a beginning, and nothing needs recording for it: the tick rate never changes.
    auto *query = dynamic_cast<VulkanQuery *>(async);
    // A disjoint query passes silently. Any other query, or a null one, only gets a log line and
    // is left unchanged.
    if (!query || query->kind() != D3D11_QUERY_TIMESTAMP_DISJOINT)
        ignore_call("Begin", query ? "event and timestamp queries are only ended" : "null or foreign query");
}

// Ties the query to the current recording. GetData compares the serial stored here with the
// completed one, which is all an event query needs; only a query with a slot also has a timestamp
// written.
void VulkanDeviceContext::End(ID3D11Asynchronous *async)
{
    hold(async);
    IRONFERN_DEFERRED(End(async));
    auto *query = dynamic_cast<VulkanQuery *>(async);
    if (!query) {
        ignore_call("End", "null or foreign query");
        return;
    }
    // The open command buffer carries the query even when nothing else was recorded.
    VkCommandBuffer commands = m_device.commands();
    if (!commands)
        return;
    // The slot is reset before it is written, which a render pass left open by the draws does not allow.
    m_draw->end_pass();
    // A slot of ~0u means the query has none, so there is no timestamp to write. Its serial is
    // stored all the same.
    if (query->slot() != ~0u)
        m_device.timestamps().write(commands, query->slot());
    query->serial = m_device.recording_serial();
}

// Polls a query without blocking. It returns S_FALSE while the recording that ended the query has
// not completed, and otherwise copies out a result whose form depends on the kind of query.
HRESULT VulkanDeviceContext::GetData(ID3D11Asynchronous *async, void *out_data, UINT data_size, UINT flags)
{
    if (m_recording) {
        m_device.refuse("GetData", DXGI_ERROR_INVALID_CALL, "a deferred context cannot read a query");
        return DXGI_ERROR_INVALID_CALL;
    }
    auto *query = dynamic_cast<VulkanQuery *>(async);
    if (!query) {
        m_device.refuse("GetData", E_INVALIDARG, "null or foreign query");
        return E_INVALIDARG;
    }
    if (m_device.removed())
        return DXGI_ERROR_DEVICE_REMOVED;
    // Either a buffer of exactly the query's size, or null with size 0, which only asks whether
    // the result is there.
    if ((out_data && data_size != query->GetDataSize()) || (!out_data && data_size != 0)) {
        m_device.refuse("GetData", E_INVALIDARG, "data size is not the query's");
        return E_INVALIDARG;
    }
    // Serial 0 stands for a query that End has never reached, so there is nothing that could
    // complete.
    if (!query->serial) {
        m_device.refuse("GetData", E_INVALIDARG, "query never ended");
        return E_INVALIDARG;
    }
    if (query->serial > m_device.completed_serial()) {
        // If End was recorded into the still open command buffer, it is submitted, or the result
        // would never arrive. DONOTFLUSH leaves that to the caller.
        if (!(flags & D3D11_ASYNC_GETDATA_DONOTFLUSH) && query->serial == m_device.recording_serial())
            m_device.submit("GetData");
        // Compared again, since the submit may have moved things on or lost the device. The latter
        // has to be told apart, or the caller would poll forever.
        if (query->serial > m_device.completed_serial())
            return m_device.removed() ? DXGI_ERROR_DEVICE_REMOVED : S_FALSE;
    }
    if (!out_data)
        return S_OK;
    switch (query->kind()) {
    case D3D11_QUERY_TIMESTAMP: {
        std::uint64_t ticks = 0;
        // A query without a slot reports 0 ticks and succeeds. One with a slot whose value can't
        // be read yet is reported as not ready.
        if (query->slot() != ~0u && !m_device.timestamps().read(query->slot(), &ticks))
            return S_FALSE;
        std::memcpy(out_data, &ticks, sizeof ticks);
        break;
    }
    case D3D11_QUERY_TIMESTAMP_DISJOINT: {
        // The disjoint flag is set when the timestamps aren't counting, which tells the caller to
        // disregard the tick values.
        const D3D11_QUERY_DATA_TIMESTAMP_DISJOINT disjoint{m_device.timestamps().frequency(),
                                                           BOOL(!m_device.timestamps().counting())};
        std::memcpy(out_data, &disjoint, sizeof disjoint);
        break;
    }
    // Reaching this point means the serial has completed, so the answer for an event is simply
    // true.
    default: {
        const BOOL done = 1;
        std::memcpy(out_data, &done, sizeof done);
    }
    }
    return S_OK;
}

void VulkanDeviceContext::Flush()
{
    if (!m_recording) // a deferred context has nothing to submit
        m_device.submit("Flush");
}

#undef IRONFERN_DEFERRED

// Maps a dynamic buffer while a command list is recorded. The caller gets bytes belonging to the
// list, never the buffer's own memory, which the immediate context may be using meanwhile. m_maps
// holds one entry per buffer with its latest bytes and whether they are mapped now.
HRESULT VulkanDeviceContext::map_deferred(ID3D11Resource *resource, UINT index, D3D11_MAP type,
                                          D3D11_MAPPED_SUBRESOURCE *out)
{
    if (out)
        *out = {};
    VulkanResourceState *state = vulkan_resource_of(resource);
    if (!state || !out || index != 0 || state->shape.dimension != D3D11_RESOURCE_DIMENSION_BUFFER ||
        state->usage != D3D11_USAGE_DYNAMIC ||
        (type != D3D11_MAP_WRITE_DISCARD && type != D3D11_MAP_WRITE_NO_OVERWRITE)) {
        m_device.refuse("Map", E_INVALIDARG,
                        "a deferred context maps only dynamic buffers, with WRITE_DISCARD or WRITE_NO_OVERWRITE");
        return E_INVALIDARG;
    }
    DeferredMap *latest = nullptr;
    for (std::uint32_t i = 0; i < m_maps.size() && !latest; ++i)
        if (m_maps[i].resource == resource)
            latest = &m_maps[i];
    // The open flag allows one map at a time per buffer, where the immediate context counts nested
    // ones.
    if (latest && latest->open) {
        m_device.refuse("Map", E_INVALIDARG, "the buffer is mapped already");
        return E_INVALIDARG;
    }
    if (type == D3D11_MAP_WRITE_NO_OVERWRITE) {
        if (!latest) {
            m_device.refuse("Map", E_INVALIDARG,
                            "WRITE_NO_OVERWRITE on a deferred context needs a WRITE_DISCARD of the buffer before it");
            return E_INVALIDARG;
        }
        // Hands out the bytes of the latest DISCARD again, with what was written before still in
        // them. That is why a DISCARD in this context has to come first: without it there are no
        // bytes to add to.
        latest->open = true;
        *out = {latest->bytes, UINT(latest->size), UINT(latest->size)};
        return S_OK;
    }
    // Fresh bytes of the list's own, which the draws after this map read in place of the buffer's; later
    // WRITE_NO_OVERWRITE maps add to them.
    const std::uint64_t size = state->shape.width;
    void *bytes = m_draw->map_discard(*state);
    if (!bytes) {
        m_device.refuse("Map", E_OUTOFMEMORY, "out of memory for the bytes of a deferred map");
        return E_OUTOFMEMORY;
    }
    // Zeroed so that parts the caller leaves unwritten have a defined value when the draws read
    // them.
    std::memset(bytes, 0, size);
    // The list refers to the buffer until it is replayed, so it takes hold of it in case the
    // application releases it earlier.
    m_recording->hold(resource);
    // The existing entry is pointed at the new bytes instead of adding a second one, as the search
    // above stops at the first match.
    if (latest) {
        latest->bytes = bytes;
        latest->open = true;
    } else {
        m_maps.push_back({resource, bytes, size, true});
    }
    *out = {bytes, UINT(size), UINT(size)};
    return S_OK;
}

// Closes the map but keeps the entry and its bytes, since a later NO_OVERWRITE map continues with
// them. An entry that is already closed is reported just like a buffer that was never mapped.
void VulkanDeviceContext::unmap_deferred(ID3D11Resource *resource)
{
    for (std::uint32_t i = 0; i < m_maps.size(); ++i)
        if (m_maps[i].resource == resource) {
            if (!m_maps[i].open)
                break;
            m_maps[i].open = false;
            return;
        }
    ignore_call("Unmap", "resource not mapped");
}

// Records an update of a buffer together with a copy of its data, because the caller may reuse or
// free that data as soon as the call returns. The usage of the buffer isn't checked here;
// UpdateSubresource checks it when the call is replayed.
bool VulkanDeviceContext::update_deferred(ID3D11Resource *destination, UINT subresource, const D3D11_BOX *box,
                                          const void *data)
{
    VulkanResourceState *state = vulkan_resource_of(destination);
    if (!state || !data || subresource != 0 || state->shape.dimension != D3D11_RESOURCE_DIMENSION_BUFFER) {
        ignore_call("UpdateSubresource", "a deferred context updates only buffers, with data");
        return false;
    }
    const std::uint64_t width = state->shape.width;
    // Tested before the subtraction below, which would wrap for an inverted box and copy far too
    // many bytes.
    if (box && (box->left >= box->right || box->right > width)) {
        ignore_call("UpdateSubresource", "box outside the buffer");
        return false;
    }
    const std::uint64_t size = box ? box->right - box->left : width;
    // A null box means the full width of the buffer. The copy belongs to the recording, so the
    // lambda can hold a plain pointer to it.
    const void *bytes = m_recording->copy(static_cast<const std::uint8_t *>(data), size);
    if (!bytes)
        return false;
    m_recording->hold(destination);
    const D3D11_BOX kept = box ? *box : D3D11_BOX{};
    const bool boxed = box != nullptr;
    // The box is captured by value, with a flag telling whether there was one, and the replay
    // passes a pointer to the captured copy. Both pitches are 0 because write_region doesn't use
    // them for buffers.
    defer().add([destination, subresource, kept, boxed, bytes](VulkanDeviceContext &c) {
        c.UpdateSubresource(destination, subresource, boxed ? &kept : nullptr, bytes, 0, 0);
    });
    return true;
}

} // namespace ironfern
