// "compute_kernel" (type 9): a compute shader dispatched over a grid of thread groups, reading named inputs and
// writing named unordered-access resources. Each axis's thread count is kept as the entry's own member (an integer,
// or a string naming a resource whose size the run reads), so the configuration must stay loaded while the modifier
// exists. It owns its name lists, its shader instance and its draw record (whose compute byte is the queue). Made and
// parsed once per parse of the render configuration; one thread at a time. A divider of 0 is replaced by 1 with a
// warning; nothing else is reported.
#pragma once

#include "foundation/array.h"
#include "foundation/const_config_value.h"
#include "render/modifier.h"
#include "render/shader_instance.h"

namespace ironfern {

class RenderContext;
struct DrawRecord;
struct ModifierParseArgs;
struct ResourceGeneratorContext;

class ComputeKernelModifier : public Modifier {
public:
    explicit ComputeKernelModifier(Allocator &allocator);
    ~ComputeKernelModifier() override;

    void parse(ConstConfigValue entry, ModifierParseArgs &args);
    // Sets the job's thread groups per axis (the count, or the named resource's size on that axis, divided by the
    // axis's divider and rounded up; an axis without either keeps its groups), unbinds every target in a command
    // stream at key, records the job with the material's or the shader's binding and binds its inputs and UAVs at
    // mip 0.
    void run(RenderContext &render_context, u64 key, ResourceGeneratorContext &context);

    Allocator *allocator;
    Array<u32> input;
    Array<u32> uav;
    u32 material = 0;
    ConstConfigValue thread_counts[3];
    u32 thread_count_dividers[3] = {1, 1, 1};
    ShaderInstance shader;
    DrawRecord *job;
};

} // namespace ironfern
