// Shader variables reaching the stand-in device: a sampler bound to a template variable takes the value the job's
// image holds (set by name through the template's mapping), and a view's update of the shared constant buffers
// uploads exactly their CPU data.
// On the CPU device only (the other tests run on both devices, on_each_device.h):
// - a_sampler_bound_to_a_variable_takes_the_value_the_job_image_holds: reads the draw log.
#include "d3d_target_bench.h"
#include "on_each_device.h"
#include "executor_packets.h"
#include "shader_fixture.h"

#include "foundation/id_string.h"
#include "foundation/tagged_heap.h"
#include "platform/d3d11/cpu_device_context.h"
#include "render/d3d11/d3d_context_executor.h"
#include "render/draw_record.h"
#include "render/frame_constants.h"
#include "render/global_variable_mapping.h"
#include "render/shader_manager.h"
#include "render/variable_mapping.h"

namespace ironfern::test {
namespace shader_variables_device_test {

// Shader variables are followed along two routes to the device. On the first, a VariableMapping
// writes a value into the fixture's data image, run_job copies the image behind a draw record, and
// the resulting sampler is read from the CPU context's draw log. On the second, a ShaderManager
// creates a shared constant buffer through resource contexts, an update records its upload in a
// render context, and the buffer is read back after dispatch. Variables are named by the 32-bit
// hash throughout, so a declaration and its use must hash the same string.
u32 id(const char *name)
{
    return IdString32(name).id;
}

// A draw of one triangle through the fixture's template, its data image following the record.
void run_job(TargetBench &b, ShaderFixture &f, PacketList &packets)
{
    DrawRecord record{};
    record.primitive_type = PRIMITIVE_TRIANGLE_LIST;
    record.primitive_count = 1;
    record.vertex_count = 3;
    record.instance_count = 1;
    record.size = DrawRecord::HEADER_SIZE;
    record.handle_offset = DrawRecord::HEADER_SIZE;
    // Rounds the record's size up to a multiple of 16 for the image: a size of 100 would give 115
    // & ~15 = 112, while 96 stays 96.
    const u32 at = (record.size + 15) & ~15u;
    record.constants_offset = at;
    record.shader_handle = f.shader_template.handle;
    // The record carries the template's address, so the fixture has to stay alive until the draw
    // has been executed.
    record.shader_template = &f.shader_template;
    std::vector<u8> payload(at + f.image.size());
    std::memcpy(payload.data(), &record, sizeof record);
    std::memcpy(payload.data() + at, f.image.data(), f.image.size());
    RenderContextEntry entry{1, packets.add(17, static_cast<const void *>(payload.data()), u32(payload.size())), 0};
    b.device->immediate_executor()->execute(1, &entry);
}

// Adds nothing to its base. It gives the TEST_P below a suite of its own, since GoogleTest does
// not let one suite mix TEST with fixture tests.
class ShaderVariablesOnEachDevice : public test::OnEachDevice {};
IRONFERN_ON_EACH_DEVICE(ShaderVariablesOnEachDevice);

TEST(ShaderVariablesOnTheDevice, a_sampler_bound_to_a_variable_takes_the_value_the_job_image_holds)
{
    TargetBench b;
    TestAllocator memory{"shader records"};
    ShaderFixture f{memory};
    f.add_programs(1);
    ShaderProgramDesc &p = f.program(0);
    ShaderFixture::set_stage(p, PROGRAM_VERTEX, "vs", false, {{"POSITION", 0}});
    ShaderFixture::set_stage(p, PROGRAM_PIXEL, "ps");
    p.samplers.resize(1);
    p.samplers[0].name = id("linear");
    // AddressU follows the variable "address"; the pass is built with WRAP.
    p.samplers[0].settings.push_back({1, STATE_VARIABLE_BOUND, D3D11_TEXTURE_ADDRESS_WRAP, id("address")});
    // Refers to the sampler by the same id as p.samplers[0]; address_u below looks for it at slot
    // 0 of the pixel stage.
    p.stages[PROGRAM_PIXEL].samplers.push_back({id("linear"), 0, 0});
    f.add_binding(BINDING_CONSTANT_BUFFER, 0, id("material"));
    f.desc.constant_buffer_layouts.resize(1);
    f.desc.constant_buffer_layouts[0].base_offset = 64;
    f.desc.constant_buffer_layouts[0].size = 16;
    // The buffer's contents take image bytes 64 to 79, so this variable, at offset 4 of the
    // layout, lies at byte 68. The reference written at offset 0 takes bytes 0 to 15 and does not
    // overlap it.
    f.desc.constant_buffer_layouts[0].variables.push_back({SHADER_VARIABLE_INTEGER, 1, id("address"), 4, 4});
    // The 64 has to equal base_offset above, so that the reference points at the bytes the layout
    // describes.
    f.write_buffer_reference(0, 0x04ffffff, 64);
    f.create(b.manager(), 1);

    VariableMapping mapping(memory);
    mapping.build(f.desc);
    // Changes only the fixture's image. Each run_job copies the image afresh, so the value reaches
    // the device with the next draw.
    set_integer(mapping, f.image.data(), id("address"), D3D11_TEXTURE_ADDRESS_CLAMP);

    PacketList packets;
    CpuDeviceContext &context = *cpu_context_of(b.device->immediate_context());
    // Answers -1 unless exactly one draw was logged and -2 if that draw has no pixel sampler at
    // slot 0. Direct3D's address modes are positive, so neither can pass for a real one.
    auto address_u = [&]() -> i32 {
        const CpuDrawLog &draws = context.draw_log();
        if (draws.size() != 1)
            return -1;
        for (const CpuLoggedSampler &s : draws[0].samplers)
            if (s.stage == ShaderStage::pixel && s.slot == 0)
                return s.desc.AddressU;
        return -2;
    };
    // While the setting names a variable the template does not declare, the pass's built value is bound.
    p.samplers[0].settings[0].extra = id("not_declared");
    // address_u accepts a log of exactly one draw, so the log is emptied before each run.
    context.clear_logs();
    run_job(b, f, packets);
    EXPECT_EQ(address_u(), D3D11_TEXTURE_ADDRESS_WRAP);

    // Only the name in the setting changes, and the shader is not created again. The image already
    // held CLAMP during the first run, so the different result comes from the setting now naming a
    // declared variable.
    p.samplers[0].settings[0].extra = id("address");
    context.clear_logs();
    run_job(b, f, packets);
    EXPECT_EQ(address_u(), D3D11_TEXTURE_ADDRESS_CLAMP) << "the variable's value";
}

TEST_P(ShaderVariablesOnEachDevice, a_views_update_uploads_the_shared_buffers_cpu_data)
{
    TestAllocator heap_memory{"packets"};
    TaggedHeap heap{heap_memory, 4096, 0x20000}; // outlives the device, which frees its contexts' tags
    TargetBench b;
    D3DRenderDevice &device = *b.device;
    device.set_tagged_heap(&heap);
    const u64 tag = heap.new_tag();
    TaggedHeapAllocator *packets = heap.acquire_allocator(tag);
    device.set_frame_packet_allocator(packets);
    {
        TestAllocator memory{"shader manager"};
        ShaderManager manager(memory, 0);
        ShaderResourceCallbacks callbacks;
        callbacks.user_data = &device;
        callbacks.acquire_context = [](void *d) { return static_cast<D3DRenderDevice *>(d)->new_resource_context(); };
        // Executes the context before giving it back, so whatever the manager recorded in it has
        // been submitted to the device when the callback returns. The buffer lookup right after
        // add_templates relies on this.
        callbacks.release_context = [](void *d, RenderResourceContext *c) {
            auto *dev = static_cast<D3DRenderDevice *>(d);
            dev->execute_resource_contexts(1, &c, 0);
            dev->release_resource_context(c);
        };
        manager.set_callbacks(callbacks);

        ShaderTemplateDesc desc(memory);
        desc.name = id("t");
        desc.layout.data_size = 32;
        desc.layout.bindings.push_back({id("per_view"), BINDING_SHARED_CONSTANT_BUFFER, 0});
        desc.constant_buffer_layouts.resize(1);
        // The variables take bytes 0 to 15, 16 to 19, 20 to 23 and 32 to 39. The size of 48 keeps
        // to Direct3D 11's rule that a constant buffer is a multiple of 16 bytes.
        ConstantBufferLayout &layout = desc.constant_buffer_layouts[0];
        layout.size = 48;
        layout.variables.push_back({SHADER_VARIABLE_VECTOR4, 1, id("viewport"), 0, 16});
        layout.variables.push_back({SHADER_VARIABLE_SCALAR, 1, id("time"), 16, 4});
        layout.variables.push_back({SHADER_VARIABLE_SCALAR, 1, id("frame_number"), 20, 4});
        layout.variables.push_back({SHADER_VARIABLE_VECTOR2, 1, id("back_buffer_size"), 32, 8});
        manager.add_templates(&desc, 1, nullptr, callbacks);
        ASSERT_EQ(desc.constant_buffers.size(), 1u);
        const ConstantBufferReference reference = desc.constant_buffers[0];
        const ConstantBufferSlot *slot = b.manager().constant_buffer(reference.handle);
        ASSERT_TRUE(slot && slot->gpu0);

        FrameConstants frame;
        frame.device = &device;
        frame.back_buffer_width = 1920;
        frame.back_buffer_height = 1080;
        frame.time = 2.5f;
        frame.frame_number = 41;
        RenderContext *context = device.new_render_context();
        // Only records the upload; the device's buffer gets the data at the dispatch below.
        update_shared_constant_buffers(manager, frame, context);
        ASSERT_EQ(context->entries().size(), 1u) << "the buffer's upload is recorded";
        device.dispatch(1, &context, 0);
        device.release_render_context(context);

        // The reference holds the address of the CPU data as an integer. The bytes are copied
        // here, before remove_templates below.
        const u8 *cpu = reinterpret_cast<const u8 *>(uintptr_t(reference.values));
        const std::vector<u8> expected(cpu, cpu + reference.size);
        std::vector<u8> uploaded = b.read(slot->gpu0->resource(), 0);
        // Cut to the size of the CPU data, so that the two vectors compare byte for byte.
        uploaded.resize(reference.size);
        EXPECT_EQ(uploaded, expected);
        // The comparison above would also hold if both sides were still zero. Finding 2.5 at
        // offset 16, where "time" is declared, shows that the frame's values were really written.
        f32 time;
        std::memcpy(&time, uploaded.data() + 16, 4);
        EXPECT_EQ(time, 2.5f);
        manager.remove_templates(&desc, 1);
    }
    // The device lets go of the packet allocator before the tag's memory is freed, and the
    // allocator itself is released last.
    device.set_frame_packet_allocator(nullptr);
    heap.free_tag(tag);
    heap.release_tag(tag);
    heap.release_allocator(packets);
}

} // namespace shader_variables_device_test
} // namespace ironfern::test
