// The modifier type of the deferred lighting kernel (deferred_shading 7) as the engine has it before that kernel is
// built:
// each entry makes a modifier of its type that keeps its place in the generator, reads nothing and records nothing
// when run. The object comes from the owning generator's allocator and is destroyed with it. Any thread.
#pragma once

#include "foundation/const_config_value.h"
#include "render/modifier.h"

namespace ironfern {

class Allocator;
class RenderContext;
struct ModifierParseArgs;
struct ResourceGeneratorContext;

// Null for a type that is not one of the three.
Modifier *create_lighting_kernel_modifier(u32 type, Allocator &allocator, ConstConfigValue entry,
                                          ModifierParseArgs &args);

// The run of one of the three types: records nothing and leaves counter alone.
void run_lighting_kernel_modifier(Modifier &modifier, RenderContext &render_context, u64 base_key, u32 *counter,
                                  ResourceGeneratorContext &context);

} // namespace ironfern
