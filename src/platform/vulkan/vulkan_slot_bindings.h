// The one fixed rule that places the API's per-stage slots in Vulkan descriptor sets: every slot of every stage lives
// in set 0 at binding  stage * SLOT_STAGE_STRIDE + class base + slot, the class bases being constant buffers 0
// (slots 0-13), samplers 16 (0-15), shader resources 32 (0-127) and unordered access views 160 (0-7). The shader
// compiler decorates SPIR-V with these bindings and the device makes its set layouts from them, so the two always
// agree. One set for all graphics stages keeps within the four sets every Vulkan device binds. Only register
// space 0 is placed. Pure, header only; any thread.
#pragma once

#include "platform/vulkan/vulkan_shader_container.h"

namespace ironfern {

enum class SlotClass : std::uint8_t { constant_buffer, sampler, shader_resource, unordered_access, count };

constexpr std::uint32_t SLOT_STAGE_STRIDE = 256;
constexpr std::uint32_t SLOT_SET = 0;

constexpr std::uint32_t slot_class_base(SlotClass c)
{
    return c == SlotClass::constant_buffer   ? 0
           : c == SlotClass::sampler         ? 16
           : c == SlotClass::shader_resource ? 32
                                             : 160;
}

constexpr std::uint32_t slot_class_count(SlotClass c)
{
    return c == SlotClass::constant_buffer   ? 14
           : c == SlotClass::sampler         ? 16
           : c == SlotClass::shader_resource ? 128
                                             : 8;
}

constexpr SlotClass slot_class_of(ShaderResourceKind kind)
{
    switch (kind) {
    case ShaderResourceKind::constant_buffer: return SlotClass::constant_buffer;
    case ShaderResourceKind::sampler: return SlotClass::sampler;
    case ShaderResourceKind::texture:
    case ShaderResourceKind::typed_buffer:
    case ShaderResourceKind::structured_buffer: return SlotClass::shader_resource;
    default: return SlotClass::unordered_access;
    }
}

constexpr std::uint32_t slot_binding(ShaderStage stage, SlotClass c, std::uint32_t slot)
{
    return std::uint32_t(stage) * SLOT_STAGE_STRIDE + slot_class_base(c) + slot;
}

} // namespace ironfern
