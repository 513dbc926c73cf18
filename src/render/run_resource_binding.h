// Binding a modifier's named inputs and unordered-access resources to a render job: each name is looked up in the
// run's resource set (render targets resolved through the device's current alias row), its handle written into the
// job's resource slot for its position in the list, and its size, inverse size and base size into the job's
// variables of that position ("input0_size" ...). Input names fall back to the older "input_texture0" family when
// the shader lacks the newer one. At most MAX_BOUND_RESOURCES of a list are bound (the parsers warn about longer
// lists); a name the set lacks is skipped and reported once per name.
//
// Threads: whoever records the job (the renderer thread under the modifier runner); writes only the job's image.
#pragma once

#include "foundation/types.h"

namespace ironfern {

struct ResourceGeneratorContext;
struct ShaderDataBlock;

inline constexpr u32 MAX_BOUND_RESOURCES = 16;

// The IdString32 names of one family, indexed by the position in the list.
struct ResourceBindingNames {
    u32 resource[MAX_BOUND_RESOURCES];
    u32 size[MAX_BOUND_RESOURCES];
    u32 inverse_size[MAX_BOUND_RESOURCES];
    u32 base_size[MAX_BOUND_RESOURCES];
};

// The input family ("input0" ...), its fallbacks ("input_texture0" ...) and the UAV family ("uav0" ...).
const ResourceBindingNames &input_binding_names();
const ResourceBindingNames &input_binding_fallback_names();
const ResourceBindingNames &uav_binding_names();

// Writes into constants (the job's copy of its data image). Raw buffers give their element count as a u32 size and
// its inverse as a float, and nothing when their element format has no size; textures and render targets give
// float2 sizes of mip_level (each at least 1), their inverse and their full size; other kinds bind their handle only.
void bind_resources(ResourceGeneratorContext &context, ShaderDataBlock &constants, const u32 *names, u32 count,
                    u32 mip_level, const ResourceBindingNames &primary, const ResourceBindingNames *fallback);
void bind_inputs(ResourceGeneratorContext &context, ShaderDataBlock &constants, const u32 *names, u32 count,
                 u32 mip_level);
void bind_uavs(ResourceGeneratorContext &context, ShaderDataBlock &constants, const u32 *names, u32 count,
               u32 mip_level);

// Warns (category "ResourceGenerator") when a modifier of the type in generator lists more inputs or UAVs than are
// bound; the parsers call it, so a configuration is told once rather than every run.
void warn_past_bound_resources(const char *type, const char *generator, u32 input_count, u32 uav_count);

// Writes size bytes of value at every position of the named variable in constants that lies wholly inside the
// image; false when the variable has no position.
bool write_job_variable(ShaderDataBlock &constants, u32 name, const void *value, u32 size);

} // namespace ironfern
