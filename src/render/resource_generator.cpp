/*
 * Turns the entries of a configuration's modifier lists into modifier objects. The list walk hands
 * its elements to parse_modifier, which tries an insertion point, a built-in type, a static branch
 * and finally the extension factories. The two directives go back into the list walk one level
 * deeper with the same output array, so what they expand to lands in place and in order. One
 * ModifierParseArgs travels through the whole recursion and carries the entry budget and the
 * reported flags. Objects come from the owner's allocator and must be freed through the same one.
 */
#include "render/resource_generator.h"

#include "foundation/log.h"
#include "render/add_atlas_texture_modifier.h"
#include "render/atlased_shadow_mapping.h"
#include "render/cascaded_shadow_mapping.h"
#include "render/clustered_shading.h"
#include "render/compute_kernel_modifier.h"
#include "render/copy_resource_modifier.h"
#include "render/deferred_shading.h"
#include "render/dynamic_branch_modifier.h"
#include "render/extension_factory_registry.h"
#include "render/fence_modifier.h"
#include "render/find_global_light_modifier.h"
#include "render/fullscreen_pass_modifier.h"
#include "render/generate_mips_modifier.h"
#include "render/mesh_renderer_modifier.h"
#include "render/plugin_modifier.h"
#include "render/render_config_conditions.h"
#include "render/render_globals.h"
#include "render/resource_swap_modifier.h"
#include "render/stereo_mode_modifier.h"
#include "render/stream_capture.h"

#include <cstring>
#include <utility>

namespace ironfern {

namespace resource_generator_detail {

struct TypeName {
    const char *text;
    u32 type;
};

// Names are matched exactly, and two of them share the deferred shading type. A new row also needs
// a case in make_builtin: without one the entry yields nothing, because a name found here is not
// offered to the extension factories.
constexpr TypeName BUILTIN_TYPES[] = {
    {"dynamic_branch", MODIFIER_DYNAMIC_BRANCH},
    {"fullscreen_pass", MODIFIER_FULLSCREEN_PASS},
    {"cascaded_shadow_mapping", MODIFIER_CASCADED_SHADOW_MAPPING},
    {"atlased_shadow_mapping", MODIFIER_ATLASED_SHADOW_MAPPING},
    {"mesh_renderer", MODIFIER_MESH_RENDERER},
    {"generate_mips", MODIFIER_GENERATE_MIPS},
    {"plugin", MODIFIER_PLUGIN},
    {"deferred_shading", MODIFIER_DEFERRED_SHADING},
    {"shadow_masked_deferred_shading", MODIFIER_DEFERRED_SHADING},
    {"clustered_shading", MODIFIER_CLUSTERED_SHADING},
    {"compute_kernel", MODIFIER_COMPUTE_KERNEL},
    {"stream_capture", MODIFIER_STREAM_CAPTURE},
    {"resource_swap", MODIFIER_RESOURCE_SWAP},
    {"find_global_light", MODIFIER_FIND_GLOBAL_LIGHT},
    {"fence", MODIFIER_FENCE},
    {"copy_resource", MODIFIER_COPY_RESOURCE},
    {"nv_set_single_pass_stereo_mode", MODIFIER_NV_SET_SINGLE_PASS_STEREO_MODE},
    {"add_atlas_texture", MODIFIER_ADD_ATLAS_TEXTURE},
};

bool too_deep(ModifierParseArgs &args, u32 depth)
{
    // Depth is the number of directives around the entry, so 16 nested directives expand (depths 0
    // to 15) and the 17th is refused.
    if (depth < MAX_MODIFIER_NESTING)
        return false;
    if (!args.depth_reported)
        log_error("ResourceGenerator",
                  format_message("Resource generator \"%s\" nests insertion points or static branches deeper than "
                                 "%u; the inner ones are not expanded",
                                 args.generator_name, MAX_MODIFIER_NESTING));
    args.depth_reported = true;
    return true;
}

// Takes one entry from the generator's budget; false (reported once) when it is spent.
bool take_entry(ModifierParseArgs &args)
{
    // The budget covers 4096 entries. The next one sets budget_reported, which is also what stops
    // the list walks.
    if (args.elements_left > 0) {
        --args.elements_left;
        return true;
    }
    if (!args.budget_reported)
        log_error("ResourceGenerator",
                  format_message("Resource generator \"%s\" expands to more than %u modifier entries through its "
                                 "insertion points and static branches; the rest is left out",
                                 args.generator_name, MAX_MODIFIER_ELEMENTS));
    args.budget_reported = true;
    return false;
}

// Makes an object of a type whose parser reads only the entry.
template <class T, class... Extra> Modifier *make_parsed(Allocator &a, ConstConfigValue entry, Extra &&...extra)
{
    // The extra arguments go to the constructor; parsing is a second step on the finished object.
    auto *m = a.make_new<T>(std::forward<Extra>(extra)...);
    m->parse(entry);
    return m;
}

// Makes an object of a type whose parser may refuse the entry; null (the object freed) when it does.
template <class T, class... Extra>
Modifier *make_checked(Allocator &a, ConstConfigValue entry, const ModifierParseArgs &args, Extra &&...extra)
{
    auto *m = a.make_new<T>(std::forward<Extra>(extra)...);
    if (m->parse(entry, args))
        return m;
    // Nothing else holds the object yet, so it is freed here and the caller sees just the null.
    a.make_delete(m);
    return nullptr;
}

// The built-in object of a type, parsed; null when its parser refuses the entry.
Modifier *make_builtin(u32 type, ResourceGenerator &owner, ConstConfigValue entry, ModifierParseArgs &args, u32 depth)
{
    Allocator &a = owner.allocator();
    // The cases differ in what the type's constructor and parser take. Those ending in
    // make_checked may return null, which parse_modifier treats as an entry to leave out.
    switch (type) {
    case MODIFIER_DYNAMIC_BRANCH: {
        auto *m = a.make_new<DynamicBranchModifier>(a, owner);
        m->parse(entry, args, depth); // its nested lists are not directives: same depth
        return m;
    }
    case MODIFIER_FULLSCREEN_PASS: {
        auto *m = a.make_new<FullscreenPassModifier>(a);
        m->parse(entry, args);
        return m;
    }
    case MODIFIER_MESH_RENDERER: {
        auto *m = a.make_new<MeshRendererModifier>(a);
        m->parse(entry, args);
        return m;
    }
    case MODIFIER_GENERATE_MIPS: {
        // Receives the owner and the depth as the dynamic branch does, the two values a call of
        // parse_modifier_list needs besides the list and args.
        auto *m = a.make_new<GenerateMipsModifier>(a, owner);
        m->parse(entry, args, depth);
        return m;
    }
    case MODIFIER_COMPUTE_KERNEL: {
        auto *m = a.make_new<ComputeKernelModifier>(a);
        m->parse(entry, args);
        return m;
    }
    case MODIFIER_PLUGIN: return make_parsed<PluginModifier>(a, entry);
    // The last argument is forwarded to the constructor; the first is the allocator the object is
    // made from.
    case MODIFIER_RESOURCE_SWAP: return make_parsed<ResourceSwapModifier>(a, entry, a);
    case MODIFIER_FIND_GLOBAL_LIGHT: return make_parsed<FindGlobalLightModifier>(a, entry);
    case MODIFIER_NV_SET_SINGLE_PASS_STEREO_MODE: return make_parsed<StereoModeModifier>(a, entry);
    case MODIFIER_FENCE: return make_checked<FenceModifier>(a, entry, args);
    case MODIFIER_COPY_RESOURCE: return make_checked<CopyResourceModifier>(a, entry, args);
    case MODIFIER_ADD_ATLAS_TEXTURE: return make_checked<AddAtlasTextureModifier>(a, entry, args, a);
    case MODIFIER_CASCADED_SHADOW_MAPPING: {
        auto *m = a.make_new<CascadedShadowMapping>(a);
        m->parse(entry, args);
        return m;
    }
    case MODIFIER_ATLASED_SHADOW_MAPPING: {
        auto *m = a.make_new<AtlasedShadowMapping>(a);
        m->parse(entry, args);
        return m;
    }
    case MODIFIER_CLUSTERED_SHADING: {
        auto *m = a.make_new<ClusteredShading>(a);
        m->parse(entry, args.resource_context);
        return m;
    }
    case MODIFIER_DEFERRED_SHADING: {
        auto *m = a.make_new<DeferredShading>(a);
        m->parse(entry, args);
        return m;
    }
    case MODIFIER_STREAM_CAPTURE: return make_checked<StreamCapture>(a, entry, args, a);
    default: return nullptr;
    }
}

} // namespace resource_generator_detail

using namespace resource_generator_detail;

i32 builtin_modifier_type(const char *type_text)
{
    for (const TypeName &t : BUILTIN_TYPES)
        if (std::strcmp(t.text, type_text) == 0)
            return i32(t.type);
    return -1;
}

ResourceGenerator::ResourceGenerator(Allocator &allocator) : m_allocator(&allocator), m_modifiers(allocator) {}

ResourceGenerator::~ResourceGenerator()
{
    destroy_modifiers(*m_allocator, m_modifiers);
}

void destroy_modifiers(Allocator &allocator, Array<Modifier *> &modifiers)
{
    for (Modifier *m : modifiers)
        allocator.make_delete(m);
    // Emptying the array keeps the freed pointers from being deleted again by a second call, such
    // as the one in the destructor.
    modifiers.clear();
}

void ResourceGenerator::parse_modifier_list(ResourceGenerator &owner, Array<Modifier *> &out, ConstConfigValue list,
                                            ModifierParseArgs &args, u32 depth)
{
    // The flag is tested before each element, so once the budget is spent the enclosing walks end
    // too, instead of trying their remaining entries.
    for (u32 i = 0; i < list.array_size() && !args.budget_reported; ++i)
        parse_modifier(owner, out, list.element(i), args, depth);
}

void ResourceGenerator::parse_modifier(ResourceGenerator &owner, Array<Modifier *> &out, ConstConfigValue entry,
                                       ModifierParseArgs &args, u32 depth)
{
    // Elements that are not objects cost nothing. A directive costs one entry itself, so a static
    // branch choosing a list of three modifiers uses four.
    if (!entry.is_object() || !take_entry(args))
        return;
    ConstConfigValue point = entry.member("extension_insertion_point");
    // Checked before "type", so an entry with both keys is treated as an insertion point and its
    // type is ignored.
    if (point.blob_type() == ConfigBlobType::String) {
        for (u32 e = 0; e < args.extension_count; ++e) {
            ConstConfigValue insertion = args.extension_roots[e].member("insert_at").member(point.string_value());
            if (!insertion.is_object())
                continue;
            // An extension may insert into its own point; the depth bound ends that.
            if (too_deep(args, depth))
                return;
            // Both limits are needed. A list that inserts itself once stops at the depth bound
            // after a few entries, but one that inserts itself twice doubles per level, to 65536
            // entries at depth 16, and is cut off by the budget.
            parse_modifier_list(owner, out, insertion.member("modifiers"), args, depth + 1);
        }
        return;
    }
    ConstConfigValue type_value = entry.member("type");
    if (type_value.blob_type() != ConfigBlobType::String)
        return;
    const char *type = type_value.string_value();
    // Built-in names come first, so an extension cannot replace one. When a built-in parser
    // refuses the entry, the search ends here as well.
    const i32 builtin = builtin_modifier_type(type);
    if (builtin >= 0) {
        if (Modifier *m = make_builtin(u32(builtin), owner, entry, args, depth))
            out.push_back(m);
        return;
    }
    if (std::strcmp(type, "static_branch") == 0) {
        if (too_deep(args, depth))
            return;
        // The key is chosen separately for each side, so "pass_modifiers" can be paired with
        // "fail". A value that is present but empty still hides the shorter key.
        const bool has_pass = !entry.member("pass_modifiers").is_nil();
        const bool has_fail = !entry.member("fail_modifiers").is_nil();
        // The branch is decided now, from the current render settings and capabilities. A later
        // change of a setting does not alter the list until the entry is parsed again.
        ConstConfigValue list =
            static_branch_elements(entry, render_settings(), render_caps(), has_pass ? "pass_modifiers" : "pass",
                                   has_fail ? "fail_modifiers" : "fail");
        parse_modifier_list(owner, out, list, args, depth + 1);
        return;
    }
    // Any type name left over is offered to the extensions; a null answer adds nothing to the
    // list.
    if (Modifier *m = create_extension_modifier(type, entry, args.resource_context, args.render_interface,
                                                owner.allocator(), args.generator_name))
        out.push_back(m);
}

} // namespace ironfern
