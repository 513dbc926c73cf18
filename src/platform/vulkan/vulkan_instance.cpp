/*
 * Keeps one Vulkan instance for the process and answers questions about its physical devices. A
 * successful vulkan_instance fills the shared state and sets g_instance near the end; the adapter
 * queries test that handle, so before then they report no devices. vulkan_adapter reads a device's
 * properties, heaps and queue families into a VulkanAdapterInfo, and vulkan_adapter_desc turns
 * that into the DXGI form without asking Vulkan again.
 */
#include "platform/vulkan/vulkan_instance.h"

#include "foundation/log.h"
#include "foundation/utf8.h"

#include <atomic>
#include <cstring>

namespace ironfern {

namespace {

constexpr const char *k_category = "Vulkan";
constexpr const char *k_validation_layer = "VK_LAYER_KHRONOS_validation";

VkInstance g_instance = VK_NULL_HANDLE;
bool g_validation = false;
VkDebugUtilsMessengerEXT g_messenger = VK_NULL_HANDLE;
// Atomic because Vulkan may call on_message from whichever thread made the offending call. Relaxed
// order is enough, as the count publishes no other data.
std::atomic<std::uint64_t> g_messages{0};
VkPhysicalDevice g_physical[16];
std::uint32_t g_physical_count = 0;

VKAPI_ATTR VkBool32 VKAPI_CALL on_message(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                          VkDebugUtilsMessageTypeFlagsEXT,
                                          const VkDebugUtilsMessengerCallbackDataEXT *data, void *)
{
    // The severity bits grow with severity, so this comparison takes warnings and errors and drops
    // info and verbose messages.
    if (severity >= VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT) {
        g_messages.fetch_add(1, std::memory_order_relaxed);
        log_error(k_category, data && data->pMessage ? data->pMessage : "validation message without text");
    }
    // VK_FALSE lets the Vulkan call that caused the message go on; VK_TRUE would ask the layer to
    // abort it.
    return VK_FALSE;
}

// The surface extensions of the window systems SDL draws on; each is enabled when the loader offers it.
const char *const k_surface_extensions[] = {"VK_KHR_surface", "VK_KHR_xlib_surface", "VK_KHR_xcb_surface",
                                            "VK_KHR_wayland_surface"};
bool g_surfaces = false;

bool extension_present(const VkExtensionProperties *extensions, std::uint32_t count, const char *name)
{
    for (std::uint32_t i = 0; i < count; ++i)
        if (std::strcmp(extensions[i].extensionName, name) == 0)
            return true;
    return false;
}

bool layer_present(const char *name)
{
    std::uint32_t count = 0;
    if (vkEnumerateInstanceLayerProperties(&count, nullptr) != VK_SUCCESS)
        return false;
    VkLayerProperties layers[64];
    if (count > 64)
        count = 64;
    // Only negative results are errors. VK_INCOMPLETE is positive and means the array was filled
    // but more layers exist, so the search goes on over those that fit.
    if (vkEnumerateInstanceLayerProperties(&count, layers) < 0)
        return false;
    for (std::uint32_t i = 0; i < count; ++i)
        if (std::strcmp(layers[i].layerName, name) == 0)
            return true;
    return false;
}

} // namespace

VkInstance vulkan_instance(bool validation, const char **out_reason)
{
    // On this path *out_reason is left as it was, so callers should read it only after a null
    // return.
    if (g_instance)
        return g_instance;
    // Checked before creation so that a missing layer gets its own reason, not the general one for
    // a failed vkCreateInstance.
    if (validation && !layer_present(k_validation_layer)) {
        *out_reason = "the Khronos validation layer is not installed (vulkan-validationlayers)";
        return VK_NULL_HANDLE;
    }
    VkApplicationInfo application{
        VK_STRUCTURE_TYPE_APPLICATION_INFO, nullptr, "Ironfern", 1, "Ironfern", 1, VK_API_VERSION_1_1};
    VkDebugUtilsMessengerCreateInfoEXT messenger{};
    messenger.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT;
    messenger.messageSeverity =
        VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
    messenger.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT |
                            VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                            VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
    messenger.pfnUserCallback = on_message;
    const char *layers[] = {k_validation_layer};
    // At most five are used: debug utils, VK_KHR_surface and the three window system extensions. A
    // longer k_surface_extensions must still fit.
    const char *extensions[8];
    std::uint32_t extension_count = 0;
    if (validation)
        extensions[extension_count++] = VK_EXT_DEBUG_UTILS_EXTENSION_NAME;
    // Swap chains on windows need the surface extensions; without them the device presents through its sinks.
    VkExtensionProperties offered[64];
    std::uint32_t offered_count = 64;
    // A failed query counts as nothing offered: the instance is still made, without surfaces.
    // VK_INCOMPLETE is not negative, so a list cut at 64 is searched as it stands.
    if (vkEnumerateInstanceExtensionProperties(nullptr, &offered_count, offered) < 0)
        offered_count = 0;
    // The window system extensions depend on VK_KHR_surface, entry 0. Without it the loop does not
    // start, and none of them is enabled.
    bool surfaces = extension_present(offered, offered_count, k_surface_extensions[0]);
    for (std::uint32_t i = 1; surfaces && i < sizeof k_surface_extensions / sizeof k_surface_extensions[0]; ++i)
        if (extension_present(offered, offered_count, k_surface_extensions[i]))
            extensions[extension_count++] = k_surface_extensions[i];
    if (surfaces)
        extensions[extension_count++] = k_surface_extensions[0];
    VkInstanceCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    info.pApplicationInfo = &application;
    info.enabledExtensionCount = extension_count;
    info.ppEnabledExtensionNames = extensions;
    if (validation) {
        info.pNext = &messenger; // messages of instance creation itself
        info.enabledLayerCount = 1;
        info.ppEnabledLayerNames = layers;
    }
    VkInstance instance = VK_NULL_HANDLE;
    const VkResult result = vkCreateInstance(&info, nullptr, &instance);
    if (result != VK_SUCCESS) {
        *out_reason = result == VK_ERROR_INCOMPATIBLE_DRIVER ? "no Vulkan driver answers (mesa-vulkan-drivers)"
                                                             : "vkCreateInstance failed";
        return VK_NULL_HANDLE;
    }
    if (validation) {
        // The messenger chained to the create info covers only the creation and destruction of the
        // instance, so messages in between need this one. Its create function belongs to an
        // extension and has to be fetched through the instance; if it is not found, the instance
        // is used without a messenger.
        auto create = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
            vkGetInstanceProcAddr(instance, "vkCreateDebugUtilsMessengerEXT"));
        if (create)
            create(instance, &messenger, nullptr, &g_messenger);
    }
    g_physical_count = 16;
    // The count goes in as the array's capacity and comes out as the number written. With more
    // than 16 devices the result is VK_INCOMPLETE, which passes, and the first 16 are used.
    if (vkEnumeratePhysicalDevices(instance, &g_physical_count, g_physical) < 0 || g_physical_count == 0) {
        g_physical_count = 0;
        vkDestroyInstance(instance, nullptr);
        *out_reason = "no Vulkan physical device (mesa-vulkan-drivers brings lavapipe)";
        return VK_NULL_HANDLE;
    }
    // Set only now that a device has answered, so a failed attempt leaves g_instance null and the
    // next call tries again from the start.
    g_instance = instance;
    g_validation = validation;
    g_surfaces = surfaces;
    return g_instance;
}

bool vulkan_validation_enabled()
{
    return g_validation;
}

bool vulkan_surfaces_enabled()
{
    return g_surfaces;
}

std::uint64_t vulkan_validation_messages()
{
    return g_messages.load(std::memory_order_relaxed);
}

std::uint32_t vulkan_adapter_count()
{
    return g_instance ? g_physical_count : 0;
}

// Tests run from the highest level down, and a device that misses one limit falls to the next
// test. With 16384 texels, 512 compute invocations and 2048 layers it misses 11_0 but gets 10_1;
// with 1024 layers it would get 10_0. Sizes below 4096 still answer 9_1.
D3D_FEATURE_LEVEL vulkan_feature_level(const VkPhysicalDeviceLimits &limits)
{
    if (limits.maxImageDimension2D >= 16384 && limits.maxComputeWorkGroupInvocations >= 1024)
        return D3D_FEATURE_LEVEL_11_0;
    if (limits.maxImageDimension2D >= 8192)
        return limits.maxImageArrayLayers >= 2048 ? D3D_FEATURE_LEVEL_10_1 : D3D_FEATURE_LEVEL_10_0;
    if (limits.maxImageDimension2D >= 4096)
        return D3D_FEATURE_LEVEL_9_3;
    return D3D_FEATURE_LEVEL_9_1;
}

bool vulkan_adapter(std::uint32_t index, VulkanAdapterInfo *out)
{
    if (index >= vulkan_adapter_count())
        return false;
    VkPhysicalDevice device = g_physical[index];
    VkPhysicalDeviceProperties properties;
    vkGetPhysicalDeviceProperties(device, &properties);
    VkPhysicalDeviceMemoryProperties memory;
    vkGetPhysicalDeviceMemoryProperties(device, &memory);
    *out = {};
    out->physical_device = device;
    std::memcpy(out->name, properties.deviceName, sizeof out->name);
    out->name[sizeof out->name - 1] = 0;
    out->vendor_id = properties.vendorID;
    out->device_id = properties.deviceID;
    // Each heap is added to one of the two sums by its flag: a device-local heap of 8 GiB and
    // another of 16 GiB give 8 dedicated and 16 shared. Where all heaps are device-local,
    // shared_bytes stays 0.
    for (std::uint32_t i = 0; i < memory.memoryHeapCount; ++i)
        (memory.memoryHeaps[i].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT ? out->dedicated_bytes : out->shared_bytes) +=
            memory.memoryHeaps[i].size;
    out->level = vulkan_feature_level(properties.limits);
    // Stays in place if the loop below finds no graphics family; the function still returns true,
    // so whoever makes a device must test for it.
    out->graphics_queue_family = ~0u;
    std::uint32_t families = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(device, &families, nullptr);
    VkQueueFamilyProperties family[16];
    if (families > 16)
        families = 16;
    vkGetPhysicalDeviceQueueFamilyProperties(device, &families, family);
    // The first match wins: if family 0 has only transfer and families 1 and 2 have graphics, the
    // result is 1.
    for (std::uint32_t i = 0; i < families; ++i)
        if (family[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) { // graphics implies transfer
            out->graphics_queue_family = i;
            break;
        }
    return true;
}

void vulkan_adapter_desc(const VulkanAdapterInfo &info, DXGI_ADAPTER_DESC *out)
{
    *out = {};
    // The driver's name is UTF-8.
    WCHAR wide[VK_MAX_PHYSICAL_DEVICE_NAME_SIZE + 1];
    utf8_decode(info.name, wide);
    // Description holds 128 characters. Stopping at 127 keeps the last one zero from the clearing
    // above, so a longer name is cut but still terminated.
    for (std::uint32_t i = 0; i < 127 && wide[i]; ++i)
        out->Description[i] = wide[i];
    out->VendorId = info.vendor_id;
    out->DeviceId = info.device_id;
    out->DedicatedVideoMemory = SIZE_T(info.dedicated_bytes);
    out->SharedSystemMemory = SIZE_T(info.shared_bytes);
}

} // namespace ironfern
