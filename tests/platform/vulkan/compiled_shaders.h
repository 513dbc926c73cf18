// Shaders for the Vulkan device's tests, compiled from HLSL by the shader compiler library.
#pragma once

#include "shader_compiler/shader_compiler.h"

#include <gtest/gtest.h>

namespace ironfern::test {

// The container of `main` in `source`; a failure to compile fails the calling test.
inline std::vector<std::uint8_t> compiled_shader(const char *source, ShaderStage stage)
{
    tools::ShaderCompileResult made = tools::compile_hlsl_shader(source, "test.hlsl", stage, "main");
    EXPECT_TRUE(made.ok) << made.error;
    return made.container;
}

} // namespace ironfern::test
