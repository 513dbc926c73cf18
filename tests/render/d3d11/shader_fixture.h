// Shader templates built in memory for device tests: a template description with its bindings and one program per pass
// (stages from test bytecode of the device the environment names, device_shaders.h), a data image laid out by the
// bindings, and the ShaderTemplate that a shader handle's creation reads. Add every program before filling any (the
// program array may move while it grows). The records allocate from the given test allocator and must go before it; the
// device may outlive them.
#pragma once

#include "device_shaders.h"

#include "render/d3d11/d3d_resource_manager.h"
#include "render/shader_program_desc.h"
#include "render/shader_template.h"

#include <cstring>
#include <string>
#include <vector>

namespace ironfern::test {

class ShaderFixture {
public:
    explicit ShaderFixture(Allocator &memory, u32 data_size = 256) : desc(memory), programs(memory), image(data_size)
    {
        desc.programs = &programs;
        desc.layout.data_size = data_size;
    }

    // `count` programs (and passes) at once, so their addresses stay put.
    void add_programs(u32 count)
    {
        programs.resize(count);
        desc.passes.resize(count);
    }
    ShaderProgramDesc &program(u32 i) { return programs[i]; }

    static void set_bytecode(ShaderStageDesc &stage, const std::vector<u8> &bytes)
    {
        stage.bytecode.clear();
        for (u8 b : bytes)
            stage.bytecode.push_back(b);
    }
    static void set_stage(ShaderProgramDesc &p, ProgramStage stage, const std::string &name, bool fail = false,
                          const std::vector<Sbc1Input> &inputs = {})
    {
        static const ShaderStage k_kinds[PROGRAM_STAGE_COUNT] = {ShaderStage::vertex,   ShaderStage::domain,
                                                                 ShaderStage::hull,     ShaderStage::geometry,
                                                                 ShaderStage::pixel,    ShaderStage::compute};
        set_bytecode(p.stages[stage], device_shader_bytecode(k_kinds[stage], name, inputs, fail));
    }

    // A binding whose value sits at `offset` of the data image; answers its index.
    u32 add_binding(u32 kind, u32 offset, u32 name = 0)
    {
        desc.layout.bindings.push_back({name, kind, offset});
        return desc.layout.bindings.size() - 1;
    }
    // Value of a constant-buffer binding: a handle (0x04ffffff for the template's own buffer) and where its
    // contents lie in the image.
    void write_buffer_reference(u32 offset, u32 handle, u64 contents)
    {
        std::memcpy(image.data() + offset, &handle, 4);
        std::memset(image.data() + offset + 4, 0, 4);
        std::memcpy(image.data() + offset + 8, &contents, 8);
    }
    void write_u32(u32 offset, u32 value) { std::memcpy(image.data() + offset, &value, 4); }

    // Creates the shader handle `index` on the manager.
    u32 create(D3DResourceManager &manager, u32 index)
    {
        shader_template.handle = (HANDLE_SHADER << 24) | index;
        shader_template.desc = &desc;
        manager.create_resource(&shader_template, nullptr);
        return shader_template.handle;
    }

    ShaderTemplateDesc desc;
    Array<ShaderProgramDesc> programs;
    ShaderTemplate shader_template;
    std::vector<u8> image;
};

} // namespace ironfern::test
