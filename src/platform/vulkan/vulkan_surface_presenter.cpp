/*
 * Puts one source texture on a window's surface through a Vulkan swap chain. present() reads the
 * surface's size, waits for its frame slot, lets build() remake the chain if a setting changed,
 * then acquires, records the blit, submits and presents. Two sets of semaphores keep that order:
 * the acquire signals the slot's m_acquired for the submit, and the submit signals the image's
 * m_rendered for the present. check() turns failures into m_lost, m_out_of_date or a failed
 * device, and the HRESULTs follow from that state.
 */
#include "platform/vulkan/vulkan_surface_presenter.h"

#include "foundation/allocator.h"
#include "foundation/log.h"
#include "platform/vulkan/vulkan_device.h"
#include "platform/vulkan/vulkan_device_context.h"
#include "platform/vulkan/vulkan_instance.h"
#include "platform/window/window_present_bridge.h"

#include <cstring>

namespace ironfern {

namespace {

// False also for formats that are not 8-bit at all, so build() tests for the four 8-bit formats
// before it compares this answer with the buffer's kind.
bool srgb_format(VkFormat format)
{
    return format == VK_FORMAT_B8G8R8A8_SRGB || format == VK_FORMAT_R8G8B8A8_SRGB;
}

} // namespace

VulkanSurfacePresenter *VulkanSurfacePresenter::create(Allocator &allocator, VulkanDevice &device,
                                                       WindowPresentBridge &bridge, HWND window, UINT buffer_count,
                                                       bool *out_later)
{
    *out_later = false;
    const char *reason = nullptr;
    VkInstance instance = vulkan_instance(vulkan_validation_enabled(), &reason);
    // These failures leave *out_later false, so the caller does not wait for a surface that will
    // not come.
    if (!instance || !device.swapchains() || device.removed())
        return nullptr;
    std::uint64_t handle = 0;
    const SurfaceAnswer answer = bridge.make_vulkan_surface(window, instance, &handle);
    *out_later = answer == SurfaceAnswer::later;
    if (answer != SurfaceAnswer::made)
        return nullptr;
    VkSurfaceKHR surface;
    // VkSurfaceKHR is a pointer type on some targets and a 64-bit integer on others; copying the
    // bytes works for both, as long as the sizes agree.
    static_assert(sizeof surface == sizeof handle, "a surface handle is 64 bits");
    std::memcpy(&surface, &handle, sizeof surface);
    VkBool32 supported = VK_FALSE;
    if (vkGetPhysicalDeviceSurfaceSupportKHR(device.physical(), device.queue_family(), surface, &supported) !=
            VK_SUCCESS ||
        !supported) {
        log_warning("Vulkan", "The device's queue cannot present to the window: its frames are read back instead");
        // No presenter owns the surface yet, so it has to be destroyed here; from the constructor
        // on, the presenter's destructor does it.
        vkDestroySurfaceKHR(instance, surface, nullptr);
        return nullptr;
    }
    return allocator.make_new<VulkanSurfacePresenter>(device, surface, buffer_count);
}

VulkanSurfacePresenter::VulkanSurfacePresenter(VulkanDevice &device, VkSurfaceKHR surface, UINT buffer_count)
    : m_device(device), m_surface(surface), m_buffer_count(buffer_count)
{
    const VkSemaphoreCreateInfo info{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO, nullptr, 0};
    // One per frame slot and not per image, because the semaphore is handed to the acquire before
    // the image index is known.
    for (VkSemaphore &semaphore : m_acquired)
        check(vkCreateSemaphore(m_device.vk(), &info, nullptr, &semaphore), "vkCreateSemaphore");
}

VulkanSurfacePresenter::~VulkanSurfacePresenter()
{
    // Comes first: it waits for the device to be idle, which the acquire semaphores need before
    // they go, and a swap chain must be destroyed before its surface.
    drop_swapchain();
    for (VkSemaphore semaphore : m_acquired)
        vkDestroySemaphore(m_device.vk(), semaphore, nullptr);
    const char *reason = nullptr;
    vkDestroySurfaceKHR(vulkan_instance(vulkan_validation_enabled(), &reason), m_surface, nullptr);
}

// Success and the positive codes, such as VK_SUBOPTIMAL_KHR and VK_INCOMPLETE, change nothing
// here; callers that care about them test for them themselves.
void VulkanSurfacePresenter::check(VkResult result, const char *call)
{
    if (result == VK_ERROR_SURFACE_LOST_KHR) {
        // The warning is logged at the first loss only; m_lost is not cleared again, so the
        // presenter has to be replaced.
        if (!m_lost)
            log_warning("Vulkan", format_message("%s: the window's surface was lost", call));
        m_lost = true;
    } else if (result == VK_ERROR_OUT_OF_DATE_KHR) {
        m_out_of_date = true;
    } else if (result < 0) {
        m_device.fail(call, result);
    }
}

void VulkanSurfacePresenter::drop_swapchain()
{
    // Nothing may still wait on the images or their semaphores.
    vkDeviceWaitIdle(m_device.vk());
    for (std::uint32_t i = 0; i < m_image_count; ++i)
        vkDestroySemaphore(m_device.vk(), m_rendered[i], nullptr);
    // With the count at zero and the handle null, a second call destroys nothing, so build() and
    // the destructor may call this whether or not a chain exists.
    m_image_count = 0;
    if (m_swapchain)
        vkDestroySwapchainKHR(m_device.vk(), m_swapchain, nullptr);
    m_swapchain = VK_NULL_HANDLE;
}

VkPresentModeKHR VulkanSurfacePresenter::wanted_mode(UINT sync_interval) const
{
    if (sync_interval > 0)
        return VK_PRESENT_MODE_FIFO_KHR; // every driver has it
    VkPresentModeKHR modes[8];
    std::uint32_t count = 8;
    // More than eight modes give VK_INCOMPLETE, which is positive, and the first eight are used. A
    // real failure leaves no modes and so ends in FIFO.
    if (vkGetPhysicalDeviceSurfacePresentModesKHR(m_device.physical(), m_surface, &count, modes) < 0)
        count = 0;
    bool mailbox = false;
    // IMMEDIATE returns at once, while MAILBOX is only remembered in case IMMEDIATE comes later:
    // FIFO, MAILBOX, IMMEDIATE gives IMMEDIATE, and FIFO, MAILBOX gives MAILBOX.
    for (std::uint32_t i = 0; i < count; ++i) {
        if (modes[i] == VK_PRESENT_MODE_IMMEDIATE_KHR)
            return modes[i];
        mailbox = mailbox || modes[i] == VK_PRESENT_MODE_MAILBOX_KHR;
    }
    return mailbox ? VK_PRESENT_MODE_MAILBOX_KHR : VK_PRESENT_MODE_FIFO_KHR;
}

bool VulkanSurfacePresenter::build(VkExtent2D extent, VkPresentModeKHR mode, bool srgb,
                                   const VkSurfaceCapabilitiesKHR &caps)
{
    VkSurfaceFormatKHR formats[32];
    std::uint32_t count = 32;
    VkResult result = vkGetPhysicalDeviceSurfaceFormatsKHR(m_device.physical(), m_surface, &count, formats);
    if (result < 0 || count == 0) {
        // A surface that lists no format is treated as lost, so the owner replaces the presenter.
        check(result < 0 ? result : VK_ERROR_SURFACE_LOST_KHR, "vkGetPhysicalDeviceSurfaceFormatsKHR");
        return false;
    }
    // Of the buffer's kind, so the blit moves the bytes unchanged; else what the surface has first.
    VkSurfaceFormatKHR chosen = formats[0];
    for (std::uint32_t i = 0; i < count; ++i) {
        const VkFormat f = formats[i].format;
        const bool eight_bit = f == VK_FORMAT_B8G8R8A8_UNORM || f == VK_FORMAT_R8G8B8A8_UNORM || srgb_format(f);
        if (eight_bit && srgb_format(f) == srgb) {
            chosen = formats[i];
            break;
        }
    }
    // A maxImageCount of 0 means no upper limit. With 2 buffers and a minimum of 3 this asks for
    // 3; with 16 buffers, a minimum of 2 and no limit it asks for k_max_images, 8. A minimum above
    // 8 is still requested, since fewer would be invalid, and the image query below then rejects
    // the chain.
    std::uint32_t images = m_buffer_count > caps.minImageCount ? m_buffer_count : caps.minImageCount;
    if (caps.maxImageCount && images > caps.maxImageCount)
        images = caps.maxImageCount;
    if (images > k_max_images)
        images = k_max_images > caps.minImageCount ? k_max_images : caps.minImageCount;
    VkSwapchainCreateInfoKHR info{};
    info.sType = VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR;
    info.surface = m_surface;
    info.minImageCount = images;
    info.imageFormat = chosen.format;
    info.imageColorSpace = chosen.colorSpace;
    info.imageExtent = extent;
    info.imageArrayLayers = 1;
    info.imageUsage = VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    info.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
    info.preTransform = caps.currentTransform;
    info.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
    // Without opaque support the lowest supported bit is taken: for a mask of 2 and 8, bit 1 fails
    // and bit 2 is chosen.
    if (!(caps.supportedCompositeAlpha & VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR))
        for (std::uint32_t bit = 1; bit <= VK_COMPOSITE_ALPHA_INHERIT_BIT_KHR; bit <<= 1)
            if (caps.supportedCompositeAlpha & bit) {
                info.compositeAlpha = VkCompositeAlphaFlagBitsKHR(bit);
                break;
            }
    info.presentMode = mode;
    info.clipped = VK_TRUE;
    // A surface takes one live chain at a time, so the old one is handed over. The call retires it
    // even when it fails, which is why drop_swapchain() runs before the result is looked at, and
    // not before the call.
    info.oldSwapchain = m_swapchain;
    vkDeviceWaitIdle(m_device.vk());
    VkSwapchainKHR made = VK_NULL_HANDLE;
    result = vkCreateSwapchainKHR(m_device.vk(), &info, nullptr, &made);
    drop_swapchain();
    if (result != VK_SUCCESS) {
        check(result, "vkCreateSwapchainKHR");
        return false;
    }
    m_swapchain = made;
    // In: the room in m_images. Out: the images really made, which may be more than minImageCount
    // asked for.
    std::uint32_t image_count = k_max_images;
    result = vkGetSwapchainImagesKHR(m_device.vk(), m_swapchain, &image_count, m_images);
    if (result != VK_SUCCESS) {
        // More images than the presenter keeps would hand out indices it cannot follow.
        if (result == VK_INCOMPLETE)
            log_warning("Vulkan", "The driver made more swap chain images than a presenter keeps");
        check(result, "vkGetSwapchainImagesKHR");
        vkDestroySwapchainKHR(m_device.vk(), m_swapchain, nullptr);
        // A null handle makes the next present() build again.
        m_swapchain = VK_NULL_HANDLE;
        return false;
    }
    const VkSemaphoreCreateInfo semaphore{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO, nullptr, 0};
    // The member itself is the loop counter, so after a failure it counts just the semaphores that
    // exist and drop_swapchain() destroys no others.
    for (m_image_count = 0; m_image_count < image_count; ++m_image_count) {
        result = vkCreateSemaphore(m_device.vk(), &semaphore, nullptr, &m_rendered[m_image_count]);
        if (result != VK_SUCCESS) {
            check(result, "vkCreateSemaphore");
            return false;
        }
    }
    // Recorded only once the chain is complete; present() compares these values with what it wants
    // to decide on a rebuild.
    m_format = chosen.format;
    m_srgb = srgb;
    m_mode = mode;
    m_extent = extent;
    m_out_of_date = false;
    ++m_builds;
    return true;
}

HRESULT VulkanSurfacePresenter::present(VulkanDeviceContext &context, VulkanResourceState &source, bool srgb,
                                        UINT sync_interval)
{
    if (m_lost)
        return DXGI_STATUS_OCCLUDED;
    VkSurfaceCapabilitiesKHR caps;
    VkResult result = vkGetPhysicalDeviceSurfaceCapabilitiesKHR(m_device.physical(), m_surface, &caps);
    if (result != VK_SUCCESS) {
        check(result, "vkGetPhysicalDeviceSurfaceCapabilitiesKHR");
        return m_device.removed() ? DXGI_ERROR_DEVICE_REMOVED : DXGI_STATUS_OCCLUDED;
    }
    VkExtent2D extent = caps.currentExtent;
    // This value means the surface has no size of its own and takes the chain's, so the source's
    // size is used and nothing is stretched.
    if (extent.width == 0xffffffffu)
        extent = {source.shape.width, source.shape.height};
    if (extent.width == 0 || extent.height == 0)
        return DXGI_STATUS_OCCLUDED; // minimised: nothing to show on
    const VkPresentModeKHR mode = wanted_mode(sync_interval);
    // Frame 4 gets slot 1, last used by frame 1. A serial of 0 marks a slot that no frame has used
    // yet.
    const std::uint32_t slot = m_frame % k_frames;
    // The frame three back used this slot's semaphore; it must be done before the semaphore is signalled again.
    if (m_serials[slot] && !m_device.wait_for(m_serials[slot], "Present"))
        return DXGI_ERROR_DEVICE_REMOVED;
    std::uint32_t index = 0;
    for (int attempt = 0;; ++attempt) {
        if ((!m_swapchain || m_out_of_date || mode != m_mode || srgb != m_srgb || extent.width != m_extent.width ||
             extent.height != m_extent.height) &&
            !build(extent, mode, srgb, caps))
            return m_device.removed() ? DXGI_ERROR_DEVICE_REMOVED : DXGI_STATUS_OCCLUDED;
        result =
            vkAcquireNextImageKHR(m_device.vk(), m_swapchain, UINT64_MAX, m_acquired[slot], VK_NULL_HANDLE, &index);
        // One retry with a fresh size. The failed acquire left the semaphore unsignalled, so the
        // slot can be used again; a second failure goes to check() and the frame is given up as
        // occluded.
        if (result == VK_ERROR_OUT_OF_DATE_KHR && attempt == 0) {
            m_out_of_date = true;
            if (vkGetPhysicalDeviceSurfaceCapabilitiesKHR(m_device.physical(), m_surface, &caps) == VK_SUCCESS &&
                caps.currentExtent.width != 0xffffffffu)
                extent = caps.currentExtent;
            if (extent.width == 0 || extent.height == 0)
                return DXGI_STATUS_OCCLUDED;
            continue;
        }
        break;
    }
    // The image was acquired and its semaphore will be signalled, so the frame must go on to the
    // submit that waits on it.
    if (result == VK_SUBOPTIMAL_KHR)
        m_out_of_date = true; // shown this time, made again for the next
    else if (result != VK_SUCCESS) {
        check(result, "vkAcquireNextImageKHR");
        return m_device.removed() ? DXGI_ERROR_DEVICE_REMOVED : DXGI_STATUS_OCCLUDED;
    }
    VkCommandBuffer commands = m_device.commands();
    if (!commands)
        return DXGI_ERROR_DEVICE_REMOVED;
    context.order_work(commands);
    context.to_general(commands, source, 0, 0, 1);
    color_layout_barrier(commands, source.image, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    // UNDEFINED lets the driver discard the old pixels, which is fine as the blit covers the whole
    // image.
    color_layout_barrier(commands, m_images[index], VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    VkImageBlit region{};
    region.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.srcOffsets[1] = {std::int32_t(source.shape.width), std::int32_t(source.shape.height), 1};
    region.dstSubresource = region.srcSubresource;
    region.dstOffsets[1] = {std::int32_t(m_extent.width), std::int32_t(m_extent.height), 1};
    // At equal sizes nearest filtering takes each texel as it is; linear is for stretching.
    const bool same_size = source.shape.width == m_extent.width && source.shape.height == m_extent.height;
    vkCmdBlitImage(commands, source.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, m_images[index],
                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region, same_size ? VK_FILTER_NEAREST : VK_FILTER_LINEAR);
    color_layout_barrier(commands, source.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_GENERAL);
    color_layout_barrier(commands, m_images[index], VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR);
    // Has to be read before submit(), which moves recording on to the next serial.
    source.last_use = m_device.recording_serial();
    if (!m_device.submit("Present", m_acquired[slot], m_rendered[index]))
        return DXGI_ERROR_DEVICE_REMOVED;
    // If the frame was recorded under serial 41, recording is now at 42, so 41 is the one to wait
    // for.
    m_serials[slot] = m_device.recording_serial() - 1;
    ++m_frame;
    VkPresentInfoKHR info{};
    info.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
    info.waitSemaphoreCount = 1;
    // Kept per image because nothing tells when the present has finished its wait; getting the
    // same image from a later acquire does.
    info.pWaitSemaphores = &m_rendered[index];
    info.swapchainCount = 1;
    info.pSwapchains = &m_swapchain;
    info.pImageIndices = &index;
    result = vkQueuePresentKHR(m_device.queue(), &info);
    if (result == VK_ERROR_OUT_OF_DATE_KHR || result == VK_SUBOPTIMAL_KHR)
        m_out_of_date = true; // the window changed under the chain: made again at the next present
    else if (result != VK_SUCCESS)
        check(result, "vkQueuePresentKHR");
    // A surface lost in the queue call still gives S_OK here; the owner finds out through lost().
    return m_device.removed() ? DXGI_ERROR_DEVICE_REMOVED : S_OK;
}

} // namespace ironfern
