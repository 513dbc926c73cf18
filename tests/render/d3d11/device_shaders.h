// Byte code of a test shader for the device the engine's device choice makes. The CPU device takes SBC1 (its draw log
// names the shader). The Vulkan device takes its container: compiled from a small HLSL entry point of the same
// stage that reads the same vertex inputs, the name folded into a constant so that shaders of different names differ
// as their SBC1 does. A shader marked to fail is SBC1 with the fail marker on both devices: the Vulkan device refuses
// every byte code but its container, as the CPU device refuses the marker. Hull and domain stages have no HLSL here
// (none of the tests that run on the Vulkan device makes one); they stay SBC1, which the Vulkan device refuses.
// Compiled containers are kept for the process; a shader that does not compile is reported on stderr and comes back
// empty, which the device refuses. Tests and benchmarks; the calling thread only.
#pragma once

#include "platform/vulkan/render_device_choice.h"
#include "platform/vulkan/vulkan_device.h"
#include "platform/vulkan/vulkan_instance.h"
#include "shader_compiler/shader_compiler.h"
#include "writers/sbc1_writer.h"

#include <cstdio>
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

// The kind of device the engine's choice makes: the one IRONFERN_RENDER_DEVICE names, else the Vulkan device when a
// Vulkan adapter with a graphics queue answers (test programs always name one; benchmarks may not).
inline RenderDeviceKind chosen_render_device_kind()
{
    RenderDeviceKind kind = RenderDeviceKind::vulkan;
    if (render_device_requested(&kind))
        return kind;
    const char *reason = nullptr;
    VulkanAdapterInfo adapter;
    return vulkan_instance(vulkan_validation_wanted(), &reason) && vulkan_adapter(0, &adapter) &&
                   adapter.graphics_queue_family != ~0u
               ? RenderDeviceKind::vulkan
               : RenderDeviceKind::cpu;
}

} // namespace device_shader_detail

inline std::vector<std::uint8_t> device_shader_bytecode(ShaderStage stage, const std::string &name,
                                                        const std::vector<Sbc1Input> &inputs = {},
                                                        bool fail = false)
{
    const RenderDeviceKind kind = device_shader_detail::chosen_render_device_kind();
    const std::string source = device_shader_detail::hlsl_source(stage, name, inputs);
    if (kind == RenderDeviceKind::cpu || fail || source.empty())
        return sbc1_bytecode(stage, name, inputs, fail);
    static std::map<std::pair<int, std::string>, std::vector<std::uint8_t>> compiled;
    auto found = compiled.find({int(stage), source});
    if (found != compiled.end())
        return found->second;
    tools::ShaderCompileResult made = tools::compile_hlsl_shader(source, name + ".hlsl", stage, "main");
    if (!made.ok) // no byte code: the device refuses the shader and the test fails there
        std::fprintf(stderr, "test shader %s: %s\n", name.c_str(), made.error.c_str());
    compiled[{int(stage), source}] = made.container;
    return made.container;
}

} // namespace ironfern::test
