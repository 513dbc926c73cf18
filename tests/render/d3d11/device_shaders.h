// Byte code of a test shader for the device IRONFERN_RENDER_DEVICE names. The CPU device takes SBC1 (its draw log
// names the shader). The Vulkan device takes its container: compiled from a small HLSL entry point of the same
// stage that reads the same vertex inputs, the name folded into a constant so that shaders of different names differ
// as their SBC1 does. A shader marked to fail is SBC1 with the fail marker on both devices: the Vulkan device refuses
// every byte code but its container, as the CPU device refuses the marker. Hull and domain stages have no HLSL here
// (none of the tests that run on the Vulkan device makes one); they stay SBC1, which the Vulkan device refuses.
// Compiled containers are kept for the process. The test's thread only.
#pragma once

#include "platform/vulkan/render_device_choice.h"
#include "shader_compiler/shader_compiler.h"
#include "writers/sbc1_writer.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace ironfern::test {

namespace device_shader_detail {

inline std::string hlsl_source(ShaderStage stage, const std::string &name, const std::vector<Sbc1Input> &inputs)
{
    unsigned hash = 2166136261u;
    for (char c : name)
        hash = (hash ^ unsigned(static_cast<unsigned char>(c))) * 16777619u;
    const std::string mark = std::to_string(hash % 100000) + ".0 / 100000.0";
    switch (stage) {
    case ShaderStage::vertex: {
        std::string parameters, sum = "float4(0, 0, 0, " + mark + ")";
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            parameters += (i ? ", " : "") + std::string("float4 i") + std::to_string(i) + " : " + inputs[i].semantic +
                          std::to_string(inputs[i].index);
            sum += " + i" + std::to_string(i);
        }
        return "float4 main(" + parameters + ") : SV_Position { return " + sum + "; }\n";
    }
    case ShaderStage::pixel:
        return "float4 main() : SV_Target { return float4(" + mark + ", 0, 0, 1); }\n";
    case ShaderStage::geometry:
        return "struct Out { float4 p : SV_Position; };\n"
               "[maxvertexcount(1)] void main(point float4 p[1] : SV_Position, inout PointStream<Out> s)\n"
               "{ Out o; o.p = p[0] + " +
               mark + "; s.Append(o); }\n";
    case ShaderStage::compute:
        return "RWByteAddressBuffer output : register(u0);\n"
               "[numthreads(1, 1, 1)] void main() { output.Store(0, asuint(float(" +
               mark + "))); }\n";
    default:
        return {};
    }
}

} // namespace device_shader_detail

inline std::vector<std::uint8_t> device_shader_bytecode(ShaderStage stage, const std::string &name,
                                                        const std::vector<Sbc1Input> &inputs = {},
                                                        bool fail = false)
{
    RenderDeviceKind kind = RenderDeviceKind::cpu;
    render_device_requested(&kind);
    const std::string source = device_shader_detail::hlsl_source(stage, name, inputs);
    if (kind == RenderDeviceKind::cpu || fail || source.empty())
        return sbc1_bytecode(stage, name, inputs, fail);
    static std::map<std::pair<int, std::string>, std::vector<std::uint8_t>> compiled;
    auto found = compiled.find({int(stage), source});
    if (found != compiled.end())
        return found->second;
    tools::ShaderCompileResult made = tools::compile_hlsl_shader(source, name + ".hlsl", stage, "main");
    EXPECT_TRUE(made.ok) << made.error;
    compiled[{int(stage), source}] = made.container;
    return made.container;
}

} // namespace ironfern::test
