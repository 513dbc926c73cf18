// HLSL source to the byte code the Vulkan render device runs (platform/vulkan/vulkan_shader_container.h): shaderc's
// HLSL front end compiles one entry point to SPIR-V, its resources placed by the device's slot rule
// (platform/vulkan/vulkan_slot_bindings.h), and SPIRV-Cross reflects the signatures and resources into the container.
// Errors name the source and carry the compiler's message. Tools and tests only; each call is independent, so any
// thread may call it.
#pragma once

#include "platform/vulkan/vulkan_shader_container.h"

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace ironfern::tools {

struct ShaderCompileResult {
    bool ok = false;
    std::vector<std::uint8_t> container; // the byte code, when ok
    std::string error;                   // when not ok: "<source name>: <why>"
};

// An #include of `requested` (`standard`: written <...>) from the source named `includer` -> the included source's
// name (which later includes and errors use) and text, or false with *out_error, which the compiler reports at the
// line of the #include.
using HlslInclude = std::function<bool(const std::string &requested, bool standard, const std::string &includer,
                                       std::string *out_name, std::string *out_text, std::string *out_error)>;

struct HlslOptions {
    std::vector<std::pair<std::string, std::string>> defines; // {name, value}; an empty value defines the name as 1
    HlslInclude include;                                      // none: every #include fails
};

// Compiles `entry_point` of `source` (named `source_name` in errors) for `stage`.
ShaderCompileResult compile_hlsl_shader(const std::string &source, const std::string &source_name, ShaderStage stage,
                                        const std::string &entry_point, const HlslOptions &options = {});

// The SPIR-V words of an HLSL entry point, bindings placed by the slot rule; false with *out_error.
bool hlsl_to_spirv(const std::string &source, const std::string &source_name, ShaderStage stage,
                   const std::string &entry_point, std::vector<std::uint32_t> *out_words, std::string *out_error,
                   const HlslOptions &options = {});

// Names what makes the bytes of a compiled shader besides its inputs: the compiler's library, the SPIR-V it writes,
// the container's version and the slot rule. Compiled results kept from another version must not be reused.
std::string shader_compiler_version();

// Reflects SPIR-V words into container bytes; false with *out_error when a resource lies outside the slot rule or an
// input or output has no semantic.
bool spirv_to_container(const std::vector<std::uint32_t> &words, ShaderStage stage, const std::string &entry_point,
                        std::vector<std::uint8_t> *out_container, std::string *out_error);

} // namespace ironfern::tools
