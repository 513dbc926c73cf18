/*
 * Connects a list of resource names to a shader's job data by position: entry i of the list goes
 * to the slot and variables whose names carry the number i. The hashed names are built once per
 * family and then shared by every call. bind_inputs and bind_uavs choose the families and hand
 * over to bind_resources, which finds each resource, stores its handle and derives its sizes from
 * the kind in the handle's top byte. Sizes go through write_job_variable, whose result decides
 * whether the fallback name is tried.
 */
#include "render/run_resource_binding.h"

#include "foundation/id_string.h"
#include "foundation/log.h"
#include "render/render_resource.h"
#include "render/render_resource_context.h"
#include "render/render_resource_set.h"
#include "render/resource_generator_context.h"
#include "render/shader_instance.h"
#include "render/shader_template.h"

#include <cstdio>
#include <cstring>

namespace ironfern {

namespace run_resource_binding_detail {

// Each table's names with i in place of %u.
ResourceBindingNames make_names(const char *resource, const char *size, const char *inverse_size, const char *base_size)
{
    ResourceBindingNames names;
    // The longest name made here, "input_texture15_base_size", has 25 characters, so none is cut
    // short before hashing.
    char text[64];
    for (u32 i = 0; i < MAX_BOUND_RESOURCES; ++i) {
        std::snprintf(text, sizeof text, resource, i);
        names.resource[i] = IdString32(text).id;
        std::snprintf(text, sizeof text, size, i);
        names.size[i] = IdString32(text).id;
        std::snprintf(text, sizeof text, inverse_size, i);
        names.inverse_size[i] = IdString32(text).id;
        std::snprintf(text, sizeof text, base_size, i);
        names.base_size[i] = IdString32(text).id;
    }
    return names;
}

// The primary name's positions, or the fallback's when the primary has none.
bool write_with_fallback(ShaderDataBlock &constants, u32 primary, const u32 *fallback, const void *value, u32 size)
{
    if (write_job_variable(constants, primary, value, size))
        return true;
    return fallback && write_job_variable(constants, *fallback, value, size);
}

// Halves size once per mip and stops at 1: 1920 at mip 3 gives 240, while 5 at mip 3 shifts to 0
// and gives 1. Callers divide by the result, so it must not be 0.
u32 level_size(u32 size, u32 mip)
{
    // Shifting a 32-bit value by 32 or more is undefined in C++, hence the test before the shift.
    const u32 v = mip < 32 ? size >> mip : 0;
    return v ? v : 1;
}

} // namespace run_resource_binding_detail

namespace rrb = run_resource_binding_detail;

const ResourceBindingNames &input_binding_names()
{
    // Built on the first call; C++ makes that initialization happen once even when threads race to
    // it, and the reference stays valid afterwards.
    static const ResourceBindingNames names =
        rrb::make_names("input%u", "input%u_size", "input%u_inv_size", "input%u_base_size");
    return names;
}

const ResourceBindingNames &input_binding_fallback_names()
{
    static const ResourceBindingNames names = rrb::make_names("input_texture%u", "input_texture%u_size",
                                                              "inv_input_texture%u_size", "input_texture%u_base_size");
    return names;
}

const ResourceBindingNames &uav_binding_names()
{
    static const ResourceBindingNames names =
        rrb::make_names("uav%u", "uav%u_size", "uav%u_inv_size", "uav%u_base_size");
    return names;
}

bool write_job_variable(ShaderDataBlock &constants, u32 name, const void *value, u32 size)
{
    const VariableLocations found = find_variable_locations(constants, name);
    // An empty first position means the name was not found. Past this point the result is true
    // even if the bounds test below skips every position, so a caller's fallback is then not
    // tried.
    if (found.positions[0] == VariableLocations::NONE)
        return false;
    const u64 image = constants.data_size();
    // The sum is taken in 64 bits: position 0xfffffffc plus 8 would wrap to 4 in 32 bits and pass
    // the test.
    for (u32 position : found.positions)
        if (position != VariableLocations::NONE && u64(position) + size <= image)
            std::memcpy(static_cast<char *>(constants.data) + position, value, size);
    return true;
}

void warn_past_bound_resources(const char *type, const char *generator, u32 input_count, u32 uav_count)
{
    const struct {
        const char *what;
        u32 count;
    } lists[] = {{"inputs", input_count}, {"UAVs", uav_count}};
    // Each list is judged alone, so one modifier can give two warnings; 16 entries give none, 17
    // do.
    for (const auto &list : lists)
        if (list.count > MAX_BOUND_RESOURCES)
            log_warning("ResourceGenerator",
                        format_message("A %s of generator \"%s\" lists %u %s; only the first %u are bound", type,
                                       generator, list.count, list.what, MAX_BOUND_RESOURCES));
}

void bind_resources(ResourceGeneratorContext &context, ShaderDataBlock &constants, const u32 *names, u32 count,
                    u32 mip_level, const ResourceBindingNames &primary, const ResourceBindingNames *fallback)
{
    if (count > MAX_BOUND_RESOURCES)
        count = MAX_BOUND_RESOURCES;
    for (u32 i = 0; i < count; ++i) {
        // A skipped entry keeps its place: with names {a, 0, c}, c still binds as number 2, not 1.
        const void *resource = names[i] != 0 ? find_run_resource(context, names[i]) : nullptr;
        if (!resource)
            continue;
        // A resource description starts with its 4-byte handle, whatever its kind.
        u32 handle;
        std::memcpy(&handle, resource, 4);
        void *slot = find_block(constants, primary.resource[i]);
        if (!slot && fallback)
            slot = find_block(constants, fallback->resource[i]);
        // A shader may use only the sizes, so a missing slot does not end the work for this entry.
        // Slot and variables also fall back separately, each by its own name.
        if (slot)
            std::memcpy(slot, &handle, 4);

        const u32 *size_fallback = fallback ? &fallback->size[i] : nullptr;
        const u32 *inverse_fallback = fallback ? &fallback->inverse_size[i] : nullptr;
        const u32 *base_fallback = fallback ? &fallback->base_size[i] : nullptr;
        switch (handle >> 24) {
        case HANDLE_RAW_BUFFER: {
            const auto *buffer = static_cast<const RawBufferDescription *>(resource);
            const u32 element = buffer_element_size(buffer->element_format);
            if (element == 0)
                break; // a format without an element size has no count to give
            // Whole elements only: 100 bytes of 16-byte elements count as 6. A buffer smaller than
            // one element gets count 0 and inverse 0, avoiding a division by zero.
            const u32 n = buffer->size / element;
            const f32 inverse = n ? 1.0f / f32(n) : 0.0f;
            rrb::write_with_fallback(constants, primary.size[i], size_fallback, &n, 4);
            rrb::write_with_fallback(constants, primary.inverse_size[i], inverse_fallback, &inverse, 4);
            break;
        }
        case HANDLE_TEXTURE:
        case HANDLE_RENDER_TARGET:
        case HANDLE_RELATIVE_RENDER_TARGET:
        case HANDLE_BACK_BUFFER: {
            // The extent is that of the full-size resource; mip_level reduces size and inverse
            // below, while base keeps the extent as it is.
            const RunResourceExtent extent = run_resource_extent(resource);
            const u32 w = rrb::level_size(extent.width, mip_level), h = rrb::level_size(extent.height, mip_level);
            const f32 size[2] = {f32(w), f32(h)};
            const f32 inverse[2] = {1.0f / f32(w), 1.0f / f32(h)};
            const f32 base[2] = {f32(extent.width), f32(extent.height)};
            rrb::write_with_fallback(constants, primary.size[i], size_fallback, size, 8);
            rrb::write_with_fallback(constants, primary.inverse_size[i], inverse_fallback, inverse, 8);
            rrb::write_with_fallback(constants, primary.base_size[i], base_fallback, base, 8);
            break;
        }
        default: break;
        }
    }
}

void bind_inputs(ResourceGeneratorContext &context, ShaderDataBlock &constants, const u32 *names, u32 count,
                 u32 mip_level)
{
    bind_resources(context, constants, names, count, mip_level, input_binding_names(), &input_binding_fallback_names());
}

void bind_uavs(ResourceGeneratorContext &context, ShaderDataBlock &constants, const u32 *names, u32 count,
               u32 mip_level)
{
    // Without a fallback family, a shader that lacks the "uav" names gets nothing written for that
    // entry.
    bind_resources(context, constants, names, count, mip_level, uav_binding_names(), nullptr);
}

} // namespace ironfern
