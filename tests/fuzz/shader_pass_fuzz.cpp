// A shader library's program records and a vertex declaration as game data gives them, through pass building, stage
// binding on the immediate executor and input-layout creation on the CPU device. The input, byte by byte: a 64-byte
// data image; then lists, each a u8 count cut to 16: bindings {kind, offset}, constant-buffer slots {binding,
// size (u16), register}, resource slots {paired sampler, binding, register}, UAV slots {binding, register}, sampler
// slots {sampler name, register}, samplers {name, then a u8 count of 13-byte settings}; then the declaration's 328
// bytes (zero past the input's end). Registers, bindings, offsets and sizes may name anything: nothing may crash,
// read outside the records or stay alive.
#include "checked_allocator.h"
#include "fuzz_target.h"
#include "quiet_d3d_settings.h"
#include "render/d3d11/d3d_context_executor.h"
#include "render/d3d11/d3d_render_device.h"
#include "render/d3d11/d3d_resource_manager.h"
#include "render/d3d11/d3d_shader.h"
#include "render/d3d11/d3d_shader_pass.h"
#include "render/d3d11/stage_binder.h"
#include "render/render_resource_context.h"
#include "render/shader_program_desc.h"
#include "render/shader_template.h"
#include "render/vertex_channel.h"
#include "writers/sbc1_writer.h"

#include <cstring>

namespace {

using namespace ironfern;

// Turns the fuzz bytes into one shader template and one vertex declaration, registers both with a
// D3D device's resource manager and drives the resulting passes on the immediate executor. A
// single cursor is handed through all the reading, so the order of the reads is the input format.
// Reads past the end give zero, so a short input still yields complete records, with the remaining
// lists empty. What is built from the input lives in an inner scope that ends before the device
// shuts down.
struct Input {
    const u8 *data;
    size_t size;
    size_t at = 0;
    u32 byte() { return at < size ? data[at++] : 0; }
    // The remainder keeps 16 as 16, while 17 wraps to 0 and 18 to 1.
    u32 count() { return byte() % 17; }
    // Little-endian: the bytes 01 02 00 00 give 0x201.
    u32 word()
    {
        u32 v = 0;
        for (int i = 0; i < 4; ++i)
            v |= byte() << (8 * i);
        return v;
    }
};

// Appends to the stage's lists, so the cap of 16 entries holds only for a stage that comes in
// empty. Values go in unchecked.
void read_stage_lists(Input &in, ShaderStageDesc &stage)
{
    for (u32 n = in.count(), i = 0; i < n; ++i) {
        const u32 binding = in.byte(), size = in.byte() | in.byte() << 8;
        stage.constant_buffers.push_back({binding, size, in.byte(), 0});
    }
    for (u32 n = in.count(), i = 0; i < n; ++i) {
        // Named locals fix the order of the first two bytes; the register byte follows, read
        // inside the braced list.
        const u32 sampler = in.byte(), binding = in.byte();
        stage.resources.push_back({sampler, binding, in.byte(), 0});
    }
    for (u32 n = in.count(), i = 0; i < n; ++i) {
        const u32 binding = in.byte();
        stage.unordered_access.push_back({0, binding, in.byte(), 0});
    }
    for (u32 n = in.count(), i = 0; i < n; ++i) {
        const u32 name = in.byte();
        stage.samplers.push_back({name, in.byte(), 0});
    }
}

void set_bytecode(ShaderStageDesc &stage, const std::vector<u8> &bytes)
{
    for (u8 b : bytes)
        stage.bytecode.push_back(b);
}

} // namespace

IRONFERN_FUZZ_TARGET(shader_pass)
{
    // Locals are destroyed in reverse order, so both allocators outlive the settings and the
    // device declared after them.
    fuzz::CheckedAllocator device_memory("shader_pass device"), memory("shader_pass");
    fuzz::QuietD3DSettings quiet(device_memory, memory);
    quiet.dxgi().adapters = &dxgi_fixed_adapter_table();
    D3DRenderDevice device(nullptr);
    if (!device.initialize(RenderDeviceSettings()))
        return;
    D3DResourceManager &manager = device.resource_manager();
    D3DContextExecutor &executor = *device.immediate_executor();
    Input in{data, size};
    u8 image[64] = {};
    for (u8 &b : image)
        b = u8(in.byte());
    {
        ShaderTemplateDesc desc(memory);
        Array<ShaderProgramDesc> programs(memory);
        programs.resize(1);
        desc.passes.resize(1);
        desc.programs = &programs;
        // The layout's size matches the image passed as constants below, while a binding's offset
        // byte can reach 255, past those 64 bytes.
        desc.layout.data_size = sizeof image;
        for (u32 n = in.count(), i = 0; i < n; ++i) {
            const u32 kind = in.byte();
            // The loop index goes in as the first field, so no two bindings share it.
            desc.layout.bindings.push_back({i, kind, in.byte()});
        }
        ShaderProgramDesc &program = programs[0];
        read_stage_lists(in, program.stages[PROGRAM_PIXEL]);
        // The pixel lists are reused for the other two stages, so the input holds them once. Copy
        // before any bytecode is set: set_bytecode appends and expects a stage without any.
        program.stages[PROGRAM_VERTEX].assign(program.stages[PROGRAM_PIXEL]);
        program.stages[PROGRAM_COMPUTE].assign(program.stages[PROGRAM_PIXEL]);
        for (u32 n = in.count(), i = 0; i < n; ++i) {
            program.samplers.resize(i + 1);
            program.samplers[i].name = in.byte();
            for (u32 m = in.count(), j = 0; j < m; ++j) {
                StateSetting s;
                s.id = in.word();
                s.kind = u8(in.byte());
                s.value = in.word();
                s.extra = in.word();
                program.samplers[i].settings.push_back(s);
            }
        }
        // Bytecode comes from the test writer, not from the input, so the input varies just the
        // records around it.
        set_bytecode(program.stages[PROGRAM_VERTEX],
                     test::sbc1_bytecode(ShaderStage::vertex, "vs", {{"POSITION", 0}, {"TEXCOORD", 1}}));
        set_bytecode(program.stages[PROGRAM_PIXEL], test::sbc1_bytecode(ShaderStage::pixel, "ps"));
        set_bytecode(program.stages[PROGRAM_COMPUTE], test::sbc1_bytecode(ShaderStage::compute, "cs"));

        ShaderTemplate shader_template;
        // The resource type sits above bit 24 and the index below it; the template takes 1 and the
        // declaration 2.
        shader_template.handle = (HANDLE_SHADER << 24) | 1;
        shader_template.desc = &desc;
        manager.create_resource(&shader_template, nullptr);

        VertexDeclaration declaration{};
        u8 bytes[sizeof declaration] = {};
        for (u8 &b : bytes)
            b = u8(in.byte());
        std::memcpy(&declaration, bytes, sizeof declaration);
        // Set after the copy, so the input's bytes cannot choose the handle that the look-up and
        // release below use.
        declaration.handle = (HANDLE_VERTEX_DESCRIPTION << 24) | 2;
        manager.create_resource(&declaration, nullptr);

        // Without a shader under the handle, the run goes straight to the releases.
        if (D3DShader *shader = manager.shader(shader_template.handle)) {
            const ConstantData constants{image, sizeof image};
            for (D3DShaderPass *pass : shader->passes) {
                for (D3DShaderStage *stage : pass->stages) {
                    if (!stage)
                        continue;
                    stage->binder->collect_unordered_access_views(executor, shader_template, constants);
                    stage->binder->bind_samplers(executor);
                    stage->binder->bind(executor, shader_template, constants);
                }
                const VertexDeclarationRecord *record = manager.declaration(declaration.handle);
                if (record && pass->stages[STAGE_VS]) {
                    // The key borrows the record's element array, so the record has to stay in
                    // place while the key is used.
                    InputLayoutKey key{pass->stages[STAGE_VS], record->elements.size(), record->elements.data()};
                    if (ID3D11InputLayout *layout = manager.get_input_layout(key))
                        manager.record_input_layout(declaration.handle, pass->stages[STAGE_VS], layout);
                }
            }
        }
        // Release while desc and programs, which the template points to, are still in scope; the
        // executor is reset before the device shuts down.
        manager.release_resource(&shader_template);
        manager.release_resource(&declaration);
        executor.reset();
    }
    device.shutdown();
}
