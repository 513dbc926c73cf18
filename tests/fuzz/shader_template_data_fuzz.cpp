// A shader template's data image from library data: variable layouts and a library defaults block. Byte 0 gives the
// number of variables of the template's own buffer (mod 16) and byte 1 its data size (64 + 4 x byte); then the
// variables as stored (five u32 each); the rest is the defaults block. The mapping, the default image, the look-ups
// and every setter run over an image of exactly the data size, so a write past it is seen. A render job's fill of that
// image runs against a context block declaring the same variables (types and counts from the same words), and a
// shared buffer of the data size whose variables are given global names takes a view's update.
#include "checked_allocator.h"
#include "foundation/math_types.h"
#include "fuzz_target.h"
#include "render/frame_constants.h"
#include "render/global_variable_mapping.h"
#include "render/render_camera.h"
#include "render/shader_instance.h"
#include "render/shader_job_context.h"
#include "render/shader_manager.h"
#include "render/shader_template.h"
#include "render/shader_template_desc.h"
#include "render/variable_mapping.h"

#include <cstring>

namespace shader_template_data_fuzz {

using namespace ironfern;
constexpr const char *NAME = "shader_template_data";

void run(const u8 *data, size_t size, Allocator &allocator)
{
    const u32 variables = data[0] % 16;
    const u32 data_size = 64 + 4u * data[1];
    if (size < 2 + u64(variables) * 20)
        return;
    ShaderTemplateDesc desc(allocator);
    desc.layout.data_size = data_size;
    desc.layout.bindings.push_back({1, BINDING_CONSTANT_BUFFER, 0});
    desc.layout.bindings.push_back({2, BINDING_SHARED_CONSTANT_BUFFER, 24});
    desc.layout.bindings.push_back({3, 3, 48});
    desc.constant_buffer_layouts.resize(2);
    desc.constant_buffer_layouts[0].base_offset = 64;
    for (u32 i = 0; i < variables; ++i) {
        ShaderVariableDesc v;
        std::memcpy(&v, data + 2 + i * 20, 20);
        desc.constant_buffer_layouts[0].variables.push_back(v);
    }
    const u64 used = 2 + u64(variables) * 20;
    const ShaderLibraryDefaults defaults{data + used, size - used};

    VariableMapping mapping(allocator);
    ShaderTemplate t;
    t.desc = &desc;
    t.allocator = &allocator;
    t.mapping = &mapping;
    build_mapping(t);
    build_default_values(t, &defaults);
    FUZZ_CHECK(NAME, t.default_values != nullptr);
    FUZZ_CHECK(NAME, mapping.data_size() == data_size);
    u32 handle;
    std::memcpy(&handle, t.default_values, 4);
    FUZZ_CHECK(NAME, handle == 0x04ffffff);

    const ShaderDataBlock block{&desc.layout, t.default_values, desc.constant_buffer_layouts.size(),
                                desc.constant_buffer_layouts.data()};
    Matrix4x4 matrices[4] = {};
    u8 source[256] = {};
    for (u32 i = 0; i < variables; ++i) {
        const ShaderVariableDesc &v = desc.constant_buffer_layouts[0].variables[i];
        (void)find_variable_locations(block, v.name);
        (void)find_block(block, v.name);
        set_scalar(mapping, t.default_values, v.name, 1);
        set_vector4(mapping, t.default_values, v.name, {1, 2, 3, 4});
        set_matrix4x4(mapping, t.default_values, v.name, matrices[0]);
        set_matrix4x4_array(mapping, t.default_values, v.name, matrices, 4);
        set_integer(mapping, t.default_values, v.name, 1);
        set_scalar_element(mapping, t.default_values, v.name, v.offset & 0xff, 1);
        set_array(mapping, t.default_values, v.name, v.stride & 0xff, sizeof source, source);
        set_array(mapping, t.default_values, v.name, 4, sizeof source, source);
    }

    ShaderVariableBlock context(allocator);
    for (const ShaderVariableDesc &v : desc.constant_buffer_layouts[0].variables)
        context.add_variable({v.type % SHADER_VARIABLE_TYPE_COUNT, v.element_count % 9, v.name});
    context.add_resource(3);
    context.finalize_layout();
    if (context.value_size())
        std::memset(context.writable_values(), 0x3f, context.value_size());
    context.set_resource_by_name(3, 7);
    const VolumeRecord volumes[2] = {{5, Matrix4x4::identity(), 1, {-1, -1, -1}, {1, 1, 1}},
                                     {6, Matrix4x4::identity(), 0, {}, {}}};
    context.add_volume_set(3, volumes, 2);
    const JobBoundingBox box = {{-0.5f, -0.5f, -0.5f}, {0.5f, 0.5f, 0.5f}, 0.5f};
    ShaderDataBlock job_block = block;
    ShaderJobContext job;
    job.block = &job_block;
    job.context_block = &context;
    job.bounding_box = &box;
    apply_variables(mapping, job);
    apply_variables(mapping, job); // stores the merged bytes the first job kept
    build_default_values(t, nullptr);

    ShaderManager manager(allocator, 0);
    ConstantBufferLayout shared(allocator);
    shared.size = data_size;
    shared.base_offset = data[1] & 0x3f;
    const GlobalVariableMapping names(allocator);
    for (ShaderVariableDesc v : desc.constant_buffer_layouts[0].variables) {
        v.name = names.table()[v.name % names.table().size()].name;
        shared.variables.push_back(v);
    }
    manager.get_shared_constant_buffer(9, shared, nullptr);
    RenderCamera camera;
    FrameConstants frame;
    frame.camera = &camera;
    update_shared_constant_buffers(manager, frame, nullptr);
    manager.release_shared_constant_buffer(9, nullptr);
}

} // namespace shader_template_data_fuzz

IRONFERN_FUZZ_TARGET(shader_template_data)
{
    using namespace ironfern;
    if (size < 2)
        return;
    fuzz::CheckedAllocator allocator(shader_template_data_fuzz::NAME);
    shader_template_data_fuzz::run(data, size, allocator);
}
