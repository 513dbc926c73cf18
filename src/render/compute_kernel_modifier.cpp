/*
 * Keeps one draw record as a reusable dispatch job and fills in its thread groups each time it
 * runs. Parsing stores names, dividers and the queue byte, but leaves the thread counts as
 * configuration values, because a count may name a resource whose size is known only during a run.
 * Running then works out the groups, unbinds the targets, records the job and binds resources into
 * the constants of the recorded copy. The job outlives each run, so whatever a run does not
 * overwrite carries over to the next.
 */
#include "render/compute_kernel_modifier.h"

#include "foundation/id_string.h"
#include "foundation/log.h"
#include "render/draw_record.h"
#include "render/modifier_keys.h"
#include "render/render_context.h"
#include "render/resource_generator.h"
#include "render/resource_generator_context.h"
#include "render/run_resource_binding.h"
#include "render/shader_manager.h"

#include <cstring>

namespace ironfern {

namespace compute_kernel_detail {

// The job starts from all zero bytes, so an axis that never gets a usable count stays at 0 thread
// groups.
DrawRecord empty_job()
{
    DrawRecord header;
    std::memset(&header, 0, sizeof header);
    return header;
}

// The thread count one axis asks for; false when it gives none.
bool thread_count(ConstConfigValue count, u32 axis, ResourceGeneratorContext &context, u64 &out)
{
    if (count.blob_type() == ConfigBlobType::Integer) {
        // A negative count from data dispatches nothing rather than four billion groups.
        out = i32(count.value) < 0 ? 0 : count.value;
        return true;
    }
    if (count.blob_type() != ConfigBlobType::String)
        return false;
    // The name is looked up on each run, so the count follows the resource's present size. A
    // missing resource or an unknown extent leaves out unset, and the caller must not read it
    // then.
    const void *resource = find_run_resource(context, IdString32(count.string_value()).id);
    if (!resource)
        return false;
    const RunResourceExtent extent = run_resource_extent(resource);
    if (!extent.known)
        return false;
    out = axis == 0 ? extent.width : axis == 1 ? extent.height : extent.depth;
    return true;
}

} // namespace compute_kernel_detail

ComputeKernelModifier::ComputeKernelModifier(Allocator &allocator)
    : Modifier(MODIFIER_COMPUTE_KERNEL), allocator(&allocator), input(allocator), uav(allocator), shader(allocator),
      job(DrawRecord::create(allocator, compute_kernel_detail::empty_job(), nullptr, 0))
{
}

// The job was created from this same allocator and has to go back to it, so the allocator must
// outlive the modifier.
ComputeKernelModifier::~ComputeKernelModifier()
{
    shader.release();
    allocator->deallocate(job);
}

void ComputeKernelModifier::parse(ConstConfigValue entry, ModifierParseArgs &args)
{
    // A material takes precedence: the entry's own shader is bound only when no material is named.
    material = name_id_of(entry.member("material"));
    if (material == 0)
        bind_modifier_shader(entry, shader, args.shader_manager);
    ConstConfigValue inputs = entry.member("input");
    if (inputs.is_array())
        parse_name_list(inputs, ' ', input);
    ConstConfigValue uavs = entry.member("uav");
    if (uavs.is_array())
        parse_name_list(uavs, ' ', uav);
    warn_past_bound_resources("compute_kernel", args.generator_name, input.size(), uav.size());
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
    // Only the exact string "compute" sets the byte; another name gives 0.
    job->compute = std::strcmp(entry.member("queue").string_value(), "compute") == 0 ? 1 : 0;
}

void ComputeKernelModifier::run(RenderContext &render_context, u64 key, ResourceGeneratorContext &context)
{
    const ShaderInstanceLayer *binding = run_layer_binding(context, render_context, material, shader);
    for (u32 axis = 0; axis < 3; ++axis) {
        u64 count;
        // Adding divider - 1 rounds up: 100 threads with a divider of 8 give 107 / 8 = 13 groups.
        // The sum is made in 64 bits so that a large count cannot wrap. On false the groups of the
        // previous run remain.
        if (compute_kernel_detail::thread_count(thread_counts[axis], axis, context, count))
            job->thread_groups[axis] = u32((count + thread_count_dividers[axis] - 1) / thread_count_dividers[axis]);
    }
    // The unbinding is recorded ahead of the dispatch under the same key, so that a resource last
    // used as a target can be read or written by the shader. It happens even when there is no
    // binding to dispatch with.
    render_context.begin_commands(key, GPU_ALL);
    for (u32 slot = 0; slot < 8; ++slot)
        render_context.set_render_target(slot, nullptr, 0, 0);
    render_context.set_depth_stencil_target(nullptr, 0, 0);
    render_context.end_commands();
    DrawRecord *recorded = binding ? render_context.render(*job, binding, key, 0, 0.0f, GPU_ALL) : nullptr;
    if (!recorded || !recorded->constants_offset || !binding->block)
        return;
    // A copy of the block is pointed at the constants inside the recorded job, so binding writes
    // there and the shared block keeps its own data pointer.
    ShaderDataBlock constants = *binding->block;
    constants.data = reinterpret_cast<char *>(recorded) + recorded->constants_offset;
    if (!input.empty())
        bind_inputs(context, constants, input.data(), input.size(), 0);
    if (!uav.empty())
        bind_uavs(context, constants, uav.data(), uav.size(), 0);
}

} // namespace ironfern
