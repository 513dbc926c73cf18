#include "render/compute_kernel_modifier.h"

#include "foundation/log.h"
#include "render/draw_record.h"
#include "render/modifier_keys.h"
#include "render/resource_generator.h"
#include "render/shader_manager.h"

#include <cstring>

namespace ironfern {

namespace compute_kernel_detail {

DrawRecord empty_job()
{
    DrawRecord header;
    std::memset(&header, 0, sizeof header);
    return header;
}

} // namespace compute_kernel_detail

ComputeKernelModifier::ComputeKernelModifier(Allocator &allocator)
    : Modifier(MODIFIER_COMPUTE_KERNEL), allocator(&allocator), input(allocator), uav(allocator), shader(allocator),
      job(DrawRecord::create(allocator, compute_kernel_detail::empty_job(), nullptr, 0))
{
}

ComputeKernelModifier::~ComputeKernelModifier()
{
    if (shader.manager)
        shader.manager->release(shader);
    allocator->deallocate(job);
}

void ComputeKernelModifier::parse(ConstConfigValue entry, ModifierParseArgs &args)
{
    material = name_id_of(entry.member("material"));
    if (material == 0)
        bind_modifier_shader(entry, shader, args.shader_manager);
    ConstConfigValue inputs = entry.member("input");
    if (inputs.is_array())
        parse_name_list(inputs, ' ', input);
    ConstConfigValue uavs = entry.member("uav");
    if (uavs.is_array())
        parse_name_list(uavs, ' ', uav);
    thread_counts[0] = entry.member("thread_count_x");
    thread_counts[1] = entry.member("thread_count_y");
    thread_counts[2] = entry.member("thread_count_z");

    ConstConfigValue dividers = entry.member("thread_count_divider");
    if (dividers.element_type() == u32(ConfigBlobType::Integer)) {
        // Missing elements keep 1.
        for (u32 axis = 0; axis < 3 && axis < dividers.array_size(); ++axis) {
            const u32 divider = dividers.element(axis).value;
            if (divider == 0)
                log_warning("ResourceGenerator",
                            format_message("A compute_kernel of generator \"%s\" has 0 as element %u of thread_count_divider, "
                                           "which would divide by zero; 1 is used",
                                           args.generator_name, axis));
            thread_count_dividers[axis] = divider == 0 ? 1 : divider;
        }
    }
    job->compute = std::strcmp(entry.member("queue").string_value(), "compute") == 0 ? 1 : 0;
}

} // namespace ironfern
