// Shows a swap chain's frames on a Vulkan surface of its window (VK_KHR_swapchain): each present acquires an image
// of the Vulkan swap chain, blits buffer 0 onto it (stretched to the window's size when the two differ; the bytes
// pass unchanged, as the image's format is taken of the same kind, UNORM or sRGB, as the buffer's) and queues it
// for the display. Sync interval 0 asks for IMMEDIATE, else MAILBOX, else FIFO; 1 to 4 for FIFO. The Vulkan swap
// chain is made again when the window's size, the present mode or the buffer's kind changed, or the driver said it
// is out of date. At most three frames are in flight. A window with no area (minimised) answers
// DXGI_STATUS_OCCLUDED; a lost surface is reported by lost() and the owner makes a new presenter; a lost device is
// the device's (DXGI_ERROR_DEVICE_REMOVED). Used on the device's thread; made on the window system's thread.
#pragma once

#include "platform/d3d11/dxgi_types.h"

#include <vulkan/vulkan.h>

namespace ironfern {

class Allocator;
class VulkanDevice;
class VulkanDeviceContext;
class WindowPresentBridge;
struct VulkanResourceState;

class VulkanSurfacePresenter {
public:
    // Null when the window cannot show this device's frames (no surface from the window system, no
    // VK_KHR_swapchain, a queue that cannot present to it), or not yet: *out_later is set when the window system
    // makes the surface at its next pump (asked from another thread), and a later create takes it.
    static VulkanSurfacePresenter *create(Allocator &allocator, VulkanDevice &device, WindowPresentBridge &bridge,
                                          HWND window, UINT buffer_count, bool *out_later);
    VulkanSurfacePresenter(VulkanDevice &device, VkSurfaceKHR surface, UINT buffer_count);
    ~VulkanSurfacePresenter();
    VulkanSurfacePresenter(const VulkanSurfacePresenter &) = delete;
    VulkanSurfacePresenter &operator=(const VulkanSurfacePresenter &) = delete;

    // `source`: a single-sampled 2D texture of the device.
    HRESULT present(VulkanDeviceContext &context, VulkanResourceState &source, bool srgb, UINT sync_interval);
    bool lost() const { return m_lost; }
    // Inspection for tests: the present mode and extent of the Vulkan swap chain, and how often it was made.
    VkPresentModeKHR mode() const { return m_mode; }
    VkExtent2D extent() const { return m_extent; }
    std::uint32_t builds() const { return m_builds; }

private:
    static constexpr std::uint32_t k_frames = 3;
    static constexpr std::uint32_t k_max_images = 8;

    VkPresentModeKHR wanted_mode(UINT sync_interval) const;
    // False when the surface is lost or the device failed (m_lost or the device's removal say which).
    bool build(VkExtent2D extent, VkPresentModeKHR mode, bool srgb, const VkSurfaceCapabilitiesKHR &caps);
    void drop_swapchain();
    void check(VkResult result, const char *call);

    VulkanDevice &m_device;
    VkSurfaceKHR m_surface;
    UINT m_buffer_count;
    VkSwapchainKHR m_swapchain = VK_NULL_HANDLE;
    VkImage m_images[k_max_images] = {};
    VkSemaphore m_rendered[k_max_images] = {}; // per image: its blit is done, it may be shown
    std::uint32_t m_image_count = 0;
    VkSemaphore m_acquired[k_frames] = {}; // per frame in flight: its image may be written
    std::uint64_t m_serials[k_frames] = {};
    std::uint32_t m_frame = 0;
    VkFormat m_format = VK_FORMAT_UNDEFINED;
    bool m_srgb = false;
    VkPresentModeKHR m_mode = VK_PRESENT_MODE_FIFO_KHR;
    VkExtent2D m_extent{0, 0};
    bool m_out_of_date = false;
    bool m_lost = false;
    std::uint32_t m_builds = 0;
};

} // namespace ironfern
