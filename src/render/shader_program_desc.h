// One pass's compiled program as a shader library holds it: its render-state settings, its samplers, six stages
// (bytecode and the slot lists that say where each constant buffer, resource, UAV and sampler binds) in the order
// vertex, domain, hull, geometry, pixel, compute, the stream-output elements and the instance multiplier. The
// records stay in the loaded library and are used in place; the device links each program to its pass's
// instance-merge description when it builds the template. Plain data, filled while the renderer is idle, then read by
// any recording thread. Indices and sizes inside are game data: readers check them against what they index.
#pragma once

#include "foundation/array.h"
#include "render/shader_template_desc.h"
#include "render/state_setting.h"

namespace ironfern {

struct ConstantBufferSlotDesc {
    u32 binding; // index into the template's bindings
    u32 size;    // bytes
    u32 slot;    // register
    u32 reserved;
};

struct ResourceSlotDesc {
    u32 sampler_name; // the sampler paired with the resource, 0: none
    u32 binding;
    u32 slot;
    u32 reserved;
};

struct UnorderedAccessSlotDesc {
    u32 reserved;
    u32 binding;
    u32 slot;
    u32 reserved2;
};

struct SamplerSlotDesc {
    u32 sampler_name; // one of the program's samplers
    u32 slot;
    u32 reserved;
};

enum ProgramStage : u32 {
    PROGRAM_VERTEX = 0,
    PROGRAM_DOMAIN = 1,
    PROGRAM_HULL = 2,
    PROGRAM_GEOMETRY = 3,
    PROGRAM_PIXEL = 4,
    PROGRAM_COMPUTE = 5,
    PROGRAM_STAGE_COUNT = 6,
};

struct ShaderStageDesc {
    explicit ShaderStageDesc(Allocator &allocator)
        : bytecode(allocator), constant_buffers(allocator), resources(allocator), unordered_access(allocator),
          samplers(allocator)
    {}
    void assign(const ShaderStageDesc &other)
    {
        bytecode.assign(other.bytecode);
        constant_buffers.assign(other.constant_buffers);
        resources.assign(other.resources);
        unordered_access.assign(other.unordered_access);
        samplers.assign(other.samplers);
    }

    Array<u8> bytecode; // empty: the stage is absent
    Array<ConstantBufferSlotDesc> constant_buffers;
    Array<ResourceSlotDesc> resources;
    Array<UnorderedAccessSlotDesc> unordered_access;
    Array<SamplerSlotDesc> samplers;
};

struct StreamOutputElement {
    u32 semantic; // 0 POSITION, 1 NORMAL, 2 TEXCOORD; others name nothing
    u32 semantic_index;
    u32 start_component;
    u32 component_count;
    u32 output_slot;
};

struct ShaderProgramDesc {
    explicit ShaderProgramDesc(Allocator &allocator)
        : render_states(allocator), samplers(allocator),
          stages{ShaderStageDesc(allocator), ShaderStageDesc(allocator), ShaderStageDesc(allocator),
                 ShaderStageDesc(allocator), ShaderStageDesc(allocator), ShaderStageDesc(allocator)},
          stream_output(allocator)
    {}
    void assign(const ShaderProgramDesc &other)
    {
        render_states.assign(other.render_states);
        samplers.assign(other.samplers);
        for (u32 i = 0; i < PROGRAM_STAGE_COUNT; ++i)
            stages[i].assign(other.stages[i]);
        stream_output.assign(other.stream_output);
        instance_multiplier = other.instance_multiplier;
        instance_pass = other.instance_pass;
    }

    Array<StateSetting> render_states;
    Array<SamplerDesc> samplers;
    ShaderStageDesc stages[PROGRAM_STAGE_COUNT]; // indexed by ProgramStage
    Array<StreamOutputElement> stream_output;    // non-empty: the geometry stage streams out
    u32 instance_multiplier = 1;
    // Run-time: the pass whose instance-variable mapping, stride and constant offsets merge its jobs, linked when the
    // device builds the template.
    const ShaderPassDesc *instance_pass = nullptr;
};

} // namespace ironfern
