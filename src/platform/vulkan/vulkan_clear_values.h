// Clear values for Vulkan's clear commands that write exactly the bytes the shared packing rules made
// (pixel_packing.h), so a clear through a command writes what an upload of the packed element would. The command
// encodes by the image's format, not the view's, and rounds by the driver's rules: each element is decoded back into
// the value the image's format encodes to those bytes, with unorm values placed a quarter step above the wanted code
// so rounding and truncating drivers agree. Where no value is certain to give the bytes (a NaN or subnormal pattern
// in a float image, a 24-bit depth strictly between 0 and 1) they answer false and the caller uploads the element.
// Pure functions, any thread.
#pragma once

#include <cstdint>
#include <vulkan/vulkan.h>

namespace ironfern {

// `element` holds one element of the image's size (the view shares its family's layout).
bool vulkan_exact_clear_colour(VkFormat image_format, const std::uint8_t *element, VkClearColorValue *out);
// The depth of a depth element as the image's depth format stores it (16 or 24 bits).
bool vulkan_exact_clear_depth(VkFormat image_format, std::uint32_t stored, float *out);

} // namespace ironfern
