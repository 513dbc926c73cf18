// How the render configuration adapts to platform, settings and capabilities: static branches (an element
// {"type": "static_branch", condition members, "pass", "fail"} of a layer, resource or modifier list, replaced by
// one of its lists at parse time) and the five condition intrinsics compiled expressions call ("render_setting",
// "render_setting_equal", "render_cap", "render_cap_equal", "on_profile"). Stateless apart from the tables they
// read, which the caller keeps alive; no lock (the tables' writers keep to their own times). Nothing here fails:
// malformed members are ignored, missing variables read 0, and machine errors come back as ok false.
#pragma once

#include "foundation/array.h"
#include "foundation/const_config_value.h"
#include "foundation/expression_bytecode.h"

namespace ironfern {

class RenderVariableTable;

// True for an object whose member "type" is the string "static_branch".
bool is_static_branch(ConstConfigValue element);
// The branch's condition: "platform" (holds when the text contains "win") or else "platforms" (an element exactly
// "win"), then "render_settings" against settings, then "render_caps" against caps.
bool static_branch_holds(ConstConfigValue branch, const RenderVariableTable &settings,
                         const RenderVariableTable &caps);
// The list taking the branch's place: pass_name's when the condition holds, else fail_name's; the null view when
// that member is absent or not an array, so it contributes no elements.
ConstConfigValue static_branch_elements(ConstConfigValue branch, const RenderVariableTable &settings,
                                        const RenderVariableTable &caps, const char *pass_name = "pass",
                                        const char *fail_name = "fail");

struct RenderIntrinsic {
    u32 name_id;
    IntrinsicFunction function;
    void *user_data;
};

// One link of a chain of intrinsic tables, searched in order.
struct RenderIntrinsicNode {
    const RenderIntrinsic *entries;
    u32 count;
    const RenderIntrinsicNode *next;
};

// What resolve_render_intrinsic receives: the chain and the caller's context, whose second pointer-sized word is
// the user data of the intrinsic with id RENDER_CONTEXT_INTRINSIC_ID.
struct RenderIntrinsicResolver {
    const RenderIntrinsicNode *first;
    void *const *context;
};

// An intrinsic of the shader side that takes the evaluation's context instead of its table entry's user data.
inline constexpr u32 RENDER_CONTEXT_INTRINSIC_ID = 0x4f56db15u;

// Inserts the five intrinsics at the front of entries, in the order above. The tables and the list must outlive
// every evaluation that resolves them.
void register_render_condition_intrinsics(Array<RenderIntrinsic> &entries, RenderVariableTable &settings,
                                          RenderVariableTable &caps, const Array<u32> &shader_profiles);
// The first entry of the chain with that id; {null, null} when none (the machine's unresolved intrinsic).
// resolver_data points to a RenderIntrinsicResolver.
ResolvedIntrinsic resolve_render_intrinsic(u32 name_id, void *resolver_data);

struct RenderConditionResult {
    u32 value;
    bool ok;
};

// Runs a compiled condition with a 128-byte stack; ok is false on any machine status but success (stack overflow,
// unresolved intrinsic, bytecode version, malformed blob).
RenderConditionResult evaluate_render_condition(const void *expression, const RenderIntrinsicNode *first,
                                                void *const *context);

} // namespace ironfern
