/*
 * Decides which parts of a render configuration apply, in two ways. For static branches,
 * static_branch_elements tests the conditions through static_branch_holds and hands back one of
 * two lists. For compiled expressions, evaluate_render_condition runs the machine, which uses
 * resolve_render_intrinsic to turn a name id into a function and its user data, such as
 * read_variable with a variable table. The condition names resolve only if
 * register_render_condition_intrinsics has put them into a table of the chain being searched.
 */
#include "render/render_config_conditions.h"

#include "foundation/expression_machine.h"
#include "foundation/id_string.h"
#include "render/render_variable.h"
#include "render/renderer_names.h"

#include <cstring>

namespace ironfern {

namespace {

bool is_string(ConstConfigValue v) { return v.blob_type() == ConfigBlobType::String; }

// The word a single-name read gives: a string's IdString32, a float truncated toward zero, a bool 1 or 0. Float
// arrays and nil have no scalar and read 0.
u32 variable_word(const RenderVariable &v)
{
    switch (v.kind()) {
    case RenderVariableKind::String: return IdString32(v.c_str()).id;
    // The signed result is reinterpreted as unsigned: 2.7 reads 2, while -1.5 reads 0xffffffff.
    case RenderVariableKind::Float: return u32(render_float_to_int(v.float_value()));
    case RenderVariableKind::Bool: return v.bool_value() ? 1u : 0u;
    default: return 0;
    }
}

// One name yields the variable's word, so a float of 3 gives 3; any other count yields just 1 or
// 0. With no names the loop has nothing to refuse and the result is 1.
u32 read_variable(const u32 *arguments, u32 count, void *table_pointer)
{
    const RenderVariableTable &table = *static_cast<const RenderVariableTable *>(table_pointer);
    if (count == 1) {
        const RenderVariable *v = table.find(arguments[0]);
        return v ? variable_word(*v) : 0;
    }
    // Several names (or none): all must be true bools.
    for (u32 i = 0; i < count; ++i) {
        const RenderVariable *v = table.find(arguments[i]);
        if (!v || !v->bool_value())
            return 0;
    }
    return 1;
}

// Compares words, not typed values: a string matches by its id, and a float of 2.7 equals 2. A
// missing variable is unequal even to 0, whereas a nil one that is present equals 0. Arguments
// after the second are ignored.
u32 variable_equals(const u32 *arguments, u32 count, void *table_pointer)
{
    if (count < 2)
        return 0;
    const RenderVariableTable &table = *static_cast<const RenderVariableTable *>(table_pointer);
    const RenderVariable *v = table.find(arguments[0]);
    return v && variable_word(*v) == arguments[1] ? 1 : 0;
}

// True when at least one argument is the id of a listed profile; no arguments give 0, unlike
// read_variable. The list holds profile indices, so each is range-checked before shader_profile_id
// turns it into an id.
u32 on_profile(const u32 *arguments, u32 count, void *list_pointer)
{
    const Array<u32> &profiles = *static_cast<const Array<u32> *>(list_pointer);
    for (u32 i = 0; i < count; ++i)
        for (u32 profile : profiles)
            if (profile < SHADER_PROFILE_COUNT && arguments[i] == shader_profile_id(profile))
                return 1;
    return 0;
}

} // namespace

bool is_static_branch(ConstConfigValue element)
{
    ConstConfigValue type = element.member("type");
    // The string test must come before strcmp, which needs real text.
    return element.is_object() && is_string(type) && std::strcmp(type.string_value(), "static_branch") == 0;
}

// Each condition can only rule the branch out, so a branch with no usable condition members holds.
bool static_branch_holds(ConstConfigValue branch, const RenderVariableTable &settings,
                         const RenderVariableTable &caps)
{
    // The game data is built for the "win32" platform, so "win" stands for this platform in both forms.
    ConstConfigValue platform = branch.member("platform");
    ConstConfigValue platforms = branch.member("platforms");
    // A string "platform" decides alone and "platforms" is then not consulted. "win32" passes here
    // because it contains "win", but as an element of "platforms" it would not match.
    if (is_string(platform)) {
        if (!std::strstr(platform.string_value(), "win"))
            return false;
    } else if (platforms.is_array()) {
        bool found = false;
        // The element type is checked once for the whole array before any string is read. An empty
        // array or one of another type finds nothing, so the branch fails.
        if (platforms.element_type() == u32(ConfigBlobType::String))
            for (u32 i = 0; i < platforms.array_size() && !found; ++i)
                found = std::strcmp(platforms.element(i).string_value(), "win") == 0;
        if (!found)
            return false;
    }
    ConstConfigValue wanted_settings = branch.member("render_settings");
    if (wanted_settings.is_object() && !settings.matches(wanted_settings))
        return false;
    ConstConfigValue wanted_caps = branch.member("render_caps");
    if (wanted_caps.is_object() && !caps.matches(wanted_caps))
        return false;
    return true;
}

// The chosen list is returned as it stands: a static branch nested inside it is not resolved here.
ConstConfigValue static_branch_elements(ConstConfigValue branch, const RenderVariableTable &settings,
                                        const RenderVariableTable &caps, const char *pass_name,
                                        const char *fail_name)
{
    ConstConfigValue list = branch.member(static_branch_holds(branch, settings, caps) ? pass_name : fail_name);
    return list.is_array() ? list : ConstConfigValue{};
}

// Being at the front, the new entries win over older ones with the same id, since the resolver
// takes the first match. Another call inserts five more instead of replacing these.
void register_render_condition_intrinsics(Array<RenderIntrinsic> &entries, RenderVariableTable &settings,
                                          RenderVariableTable &caps, const Array<u32> &shader_profiles)
{
    // Each user_data must be of the type its function casts it to: a variable table for the first
    // four, the profile list for on_profile, which casts it back to const and only reads it.
    const RenderIntrinsic added[5] = {
        {IdString32("render_setting").id, &read_variable, &settings},
        {IdString32("render_setting_equal").id, &variable_equals, &settings},
        {IdString32("render_cap").id, &read_variable, &caps},
        {IdString32("render_cap_equal").id, &variable_equals, &caps},
        {IdString32("on_profile").id, &on_profile, const_cast<Array<u32> *>(&shader_profiles)},
    };
    const u32 old_size = entries.size();
    entries.resize(old_size + 5);
    // Moves from the last entry down so that none is overwritten before it has moved: with 7 old
    // entries, 6 goes to 11 first and 0 to 5 last, after old entry 5 has gone to 10.
    for (u32 i = old_size; i > 0; --i)
        entries[i - 1 + 5] = entries[i - 1];
    for (u32 i = 0; i < 5; ++i)
        entries[i] = added[i];
}

ResolvedIntrinsic resolve_render_intrinsic(u32 name_id, void *resolver_data)
{
    const RenderIntrinsicResolver &resolver = *static_cast<const RenderIntrinsicResolver *>(resolver_data);
    ResolvedIntrinsic result{nullptr, nullptr};
    // The break leaves only the current table; the outer loop then stops because a function was
    // found. A matching entry with a null function lets the search go on to the next node.
    for (const RenderIntrinsicNode *node = resolver.first; node && !result.function; node = node->next)
        for (u32 i = 0; i < node->count; ++i)
            if (node->entries[i].name_id == name_id) {
                result = {node->entries[i].function, node->entries[i].user_data};
                break;
            }
    // The function still comes from the table; only its user data is replaced, with null when the
    // caller gave no context.
    if (name_id == RENDER_CONTEXT_INTRINSIC_ID)
        result.context = resolver.context ? resolver.context[1] : nullptr;
    return result;
}

// The value is passed on even when the run failed, so callers must check ok before using it. The
// resolver lives only for this call.
RenderConditionResult evaluate_render_condition(const void *expression, const RenderIntrinsicNode *first,
                                                void *const *context)
{
    u32 stack[32];
    RenderIntrinsicResolver resolver{first, context};
    ExpressionResult r = ExpressionMachine::run(expression, stack, sizeof stack, &resolve_render_intrinsic, &resolver);
    return {r.value, r.status == EXPRESSION_OK};
}

} // namespace ironfern
