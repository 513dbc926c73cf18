/*
 * Makes a plain Modifier for the one type it accepts and null for the rest; running it does
 * nothing, whatever it is given.
 */
#include "render/lighting_kernel_modifiers.h"

#include "foundation/allocator.h"

namespace ironfern {

Modifier *create_lighting_kernel_modifier(u32 type, Allocator &allocator, ConstConfigValue, ModifierParseArgs &)
{
    switch (type) {
    case MODIFIER_DEFERRED_SHADING: return allocator.make_new<Modifier>(type);
    default: return nullptr;
    }
}

void run_lighting_kernel_modifier(Modifier &, RenderContext &, u64, u32 *, ResourceGeneratorContext &) {}

} // namespace ironfern
