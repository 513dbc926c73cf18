// "generate_mips" (type 5): either the device builds the mip chain of one named render target, or a nested list of
// modifiers runs once per mip level of [first, end). Made and parsed once per parse of the render configuration; it
// owns its nested modifiers (from the owning generator's allocator) and destroys them with itself. The nested list is
// parsed like a generator's own, directives included. One thread at a time.
#pragma once

#include "foundation/array.h"
#include "foundation/const_config_value.h"
#include "render/modifier.h"

namespace ironfern {

class RenderContext;
class ResourceGenerator;
struct ModifierParseArgs;
struct ResourceGeneratorContext;

class GenerateMipsModifier : public Modifier {
public:
    // Levels of "output_mip_range" are clamped to 0..MAX_MIP_LEVEL.
    static constexpr u32 MAX_MIP_LEVEL = 16;

    GenerateMipsModifier(Allocator &allocator, ResourceGenerator &owner);
    ~GenerateMipsModifier() override;

    // depth: the directives around the entry, carried into the nested list.
    void parse(ConstConfigValue entry, ModifierParseArgs &args, u32 depth);
    // A named target: the device builds its mip chain (key base | counter << 46, every GPU). Nested modifiers: for
    // each level m of [first, end), run with output mip level m under a variable block that adds the source level
    // m - 1 (SOURCE_MIP_VARIABLE) to the context's, advancing counter after each nested modifier.
    void run(RenderContext &render_context, u64 base_key, u32 *counter, ResourceGeneratorContext &context);

    static constexpr u32 SOURCE_MIP_VARIABLE = 0x1d5eaa6b;

    u32 render_target = 0;
    Array<Modifier *> modifiers;
    ResourceGenerator *owner;
    bool by_modifiers = false;
    u32 first_mip = 0;
    u32 end_mip = 0;

private:
    static u32 mip_level(ConstConfigValue value);
};

} // namespace ironfern
