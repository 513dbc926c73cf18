// HLSL source to the byte code the Vulkan render device runs (platform/vulkan/vulkan_shader_container.h): shaderc's
// HLSL front end compiles one entry point to SPIR-V, its resources placed by the device's slot rule
// (platform/vulkan/vulkan_slot_bindings.h), and SPIRV-Cross reflects the signatures and resources into the container.
// Errors name the source and carry the compiler's message. Tools and tests only; each call is independent, so any
// thread may call it.
#pragma once

#include "platform/vulkan/vulkan_shader_container.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ironfern::tools {

struct ShaderCompileResult {
    bool ok = false;
    std::vector<std::uint8_t> container; // the byte code, when ok
    std::string error;                   // when not ok: "<source name>: <why>"
};

// Compiles `entry_point` of `source` (named `source_name` in errors) for `stage`.
ShaderCompileResult compile_hlsl_shader(const std::string &source, const std::string &source_name, ShaderStage stage,
                                        const std::string &entry_point);

// The SPIR-V words of an HLSL entry point, bindings placed by the slot rule; false with *out_error.
bool hlsl_to_spirv(const std::string &source, const std::string &source_name, ShaderStage stage,
                   const std::string &entry_point, std::vector<std::uint32_t> *out_words, std::string *out_error);

// Reflects SPIR-V words into container bytes; false with *out_error when a resource lies outside the slot rule or an
// input or output has no semantic.
bool spirv_to_container(const std::vector<std::uint32_t> &words, ShaderStage stage, const std::string &entry_point,
                        std::vector<std::uint8_t> *out_container, std::string *out_error);

} // namespace ironfern::tools
