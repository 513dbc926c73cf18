// The CPU render device driven by a program of calls (tests/support/cpu_device_ops.h): the engine's data reaches
// the descriptions it is asked to create, so none may crash it, read outside a buffer or leave an object alive.
// The device runs with a 16 MiB budget. The same bytes also go to the shader bytecode reader as bytecode of a
// vertex shader, and any inputs it declares to the input-layout rules.
#include "checked_allocator.h"
#include "fuzz_target.h"
#include "platform/d3d11/pipeline_rules.h"
#include "support/cpu_device_ops.h"

#include <cstring>

IRONFERN_FUZZ_TARGET(cpu_render_device)
{
    using namespace ironfern;
    // Every object the input made is released by its end: the allocator fails the target on a block left live.
    fuzz::CheckedAllocator allocator("cpu_render_device");
    CpuDeviceSettings &settings = cpu_device_settings();
    const CpuDeviceSettings kept = settings;
    settings.allocator = &allocator;
    settings.memory_budget = 16u << 20;
    settings.report = [](const CpuDeviceProblem &, void *) {};
    settings.live_report = [](const char *, void *) {};
    ID3D11Device *device = nullptr;
    ID3D11DeviceContext *context = nullptr;
    if (D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION, &device,
                          nullptr, &context) == S_OK) {
        test::run_cpu_device_ops(device, context, data, size);
        context->Release();
        device->Release();
    }
    settings = kept;

    ShaderBytecodeInfo info;
    if (check_shader(data, size, ShaderStage::vertex, &info).result == S_OK && info.kind == BytecodeKind::sbc1) {
        // Declared inputs may repeat or hold NULs, so whether the layout passes is not known here: it must only
        // be decided without reading past the declarations.
        char names[SBC1_MAX_INPUTS][256];
        D3D11_INPUT_ELEMENT_DESC elements[SBC1_MAX_INPUTS];
        for (std::uint32_t i = 0; i < info.input_count; ++i) {
            std::memcpy(names[i], info.inputs[i].semantic, info.inputs[i].semantic_length);
            names[i][info.inputs[i].semantic_length] = 0;
            elements[i] = {names[i], info.inputs[i].semantic_index, DXGI_FORMAT_R32G32B32A32_FLOAT,
                           0,        D3D11_APPEND_ALIGNED_ELEMENT,  D3D11_INPUT_PER_VERTEX_DATA,
                           0};
        }
        for (UINT fed = 0; fed <= info.input_count; ++fed)
            check_input_layout(elements, fed, info);
    }
}
