// "dynamic_branch" (type 0): two nested modifier lists and three condition objects ("render_settings",
// "render_caps", "shading_environment"); each run of the generator lets the conditions choose which list runs. The
// conditions stay views into the render configuration, which must stay loaded while the modifier exists. It owns its
// nested modifiers (from the owning generator's allocator) and destroys them with itself; their GPU resources are
// released before (release_modifier, pass list then fail list). Made and parsed once per parse of the render
// configuration; one thread at a time. Nothing is reported: a list that is not an array is empty.
#pragma once

#include "foundation/array.h"
#include "foundation/const_config_value.h"
#include "render/modifier.h"

namespace ironfern {

class RenderContext;
class ResourceGenerator;
struct ModifierParseArgs;
struct ResourceGeneratorContext;

class DynamicBranchModifier : public Modifier {
public:
    DynamicBranchModifier(Allocator &allocator, ResourceGenerator &owner);
    ~DynamicBranchModifier() override;

    // "pass_modifiers" before "pass", "fail_modifiers" before "fail"; nested entries are parsed like a generator's
    // own (directives included) at depth, the directives around the entry.
    void parse(ConstConfigValue entry, ModifierParseArgs &args, u32 depth);
    // True when "render_settings" and "render_caps" match the tables and each member of "shading_environment" equals
    // the scalar of its name in the context's variables (a member of another kind, a missing variable, or no
    // variables at all fail).
    bool holds(ResourceGeneratorContext &context) const;
    // Runs the pass list when the conditions hold, else the fail list, advancing counter after each modifier.
    void run(RenderContext &render_context, u64 base_key, u32 *counter, ResourceGeneratorContext &context);

    ResourceGenerator *owner;
    ConstConfigValue render_settings;
    ConstConfigValue render_caps;
    ConstConfigValue shading_environment;
    Array<Modifier *> pass_modifiers;
    Array<Modifier *> fail_modifiers;
};

} // namespace ironfern
