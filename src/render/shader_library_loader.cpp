/*
 * Brings groups of shader libraries into the shader manager and takes them out again. Loading
 * fetches the group and its libraries from the resource manager, links each template to its
 * programs, computes its pass keys and only then hands the records over. A list of loaded groups,
 * sorted by name, tells reload and unload what is present, and lets unload keep libraries that
 * another loaded group still lists.
 */
#include "render/shader_library_loader.h"

#include "foundation/id_string.h"
#include "foundation/log.h"
#include "render/layer_config_set.h"
#include "render/render_globals.h"
#include "render/shader_library.h"
#include "render/shader_library_group.h"
#include "render/shader_manager.h"
#include "render/shader_pass_flags.h"
#include "resource/resource_manager.h"

#include <algorithm>

namespace ironfern {

// Fills, for every pass, one slot per layer configuration with the sort key and pass mask used
// there. Slots whose configuration is not in the set are left as they were.
void compute_pass_keys(ShaderTemplateDesc &desc, const LayerConfigSet &layer_configs, const ShaderPassFlags *flags)
{
    const u32 shift = desc.pass_key_mode != 0 ? SHADER_PASS_KEY_SHIFT_MODE_1 : 0;
    for (u32 j = 0; j < desc.passes.size(); ++j) {
        ShaderPassDesc &pass = desc.passes[j];
        for (u32 c = 0; c < layer_configs.size(); ++c) {
            const LayerConfigSetEntry &config = layer_configs[c];
            // The set holds at most MAX_LAYER_CONFIGS configs, numbered below it.
            if (config.index >= MAX_LAYER_CONFIGS)
                continue;
            ShaderPassSlot &slot = pass.slots[config.index];
            // Numbered from 1, so a real pass never has a number of 0: the third pass gives 3 <<
            // shift. The layer's key is or-ed in below, so it must leave these bits clear.
            u64 key = u64(j + 1) << shift;
            if (pass.layer_name != 0) {
                const Layer *layer = nullptr;
                for (const Layer &l : config.layers)
                    if (l.name_id == pass.layer_name) {
                        // The first layer of that name wins.
                        layer = &l;
                        break;
                    }
                if (!layer) {
                    // This configuration lacks the pass's layer, so the whole slot is zeroed. Pass
                    // numbers start at 1, so a sort key of 0 tells such a slot from a used one.
                    slot = {0, 0, 0};
                    continue;
                }
                key |= layer->sort_key;
                slot.layer_value = layer->sort_mode;
            }
            if (pass.merge)
                key |= SHADER_PASS_MERGE_BIT;
            // A pass without a flag name gets a mask of 0; with a name but no flag table, the mask
            // is SHADER_PASS_FLAG_UNKNOWN.
            slot.pass_mask = pass.pass_flag_name == 0 ? 0
                             : flags                  ? flags->mask_of(pass.pass_flag_name)
                                                      : SHADER_PASS_FLAG_UNKNOWN;
            slot.sort_key = key;
        }
    }
}

ShaderLibraryLoader::ShaderLibraryLoader(Allocator &parent, ResourceManager &resources, ShaderManager &shaders)
    : m_allocator("ShaderLibraryLoader", parent, 1), m_resources(&resources), m_shaders(&shaders), m_groups(m_allocator)
{}

ShaderLibraryLoader::~ShaderLibraryLoader()
{
    // Returns the list's memory to m_allocator while that still exists. The manager is not told,
    // so shaders leave it only through unload_group.
    m_groups.set_capacity(0);
}

// A binary search, so it depends on m_groups staying sorted by name; load_group sorts after adding
// and unload_group keeps the order. Answers -1 for a name that is not loaded.
i32 ShaderLibraryLoader::position(u64 name) const
{
    const GroupRecord *end = m_groups.end();
    const GroupRecord *at =
        std::lower_bound(m_groups.begin(), end, name, [](const GroupRecord &r, u64 n) { return r.name < n; });
    return at != end && at->name == name ? i32(at - m_groups.begin()) : -1;
}

const ShaderLibraryGroup *ShaderLibraryLoader::group_of(u64 name, const char *operation)
{
    const auto *group =
        static_cast<const ShaderLibraryGroup *>(m_resources->get(SHADER_LIBRARY_GROUP_RESOURCE_TYPE, name));
    if (!group)
        log_error("ShaderLibraryLoader", format_message("Shader library group %s cannot be had; nothing to %s",
                                                        format_id64(IdString64::from_id(name)), operation));
    return group;
}

// Libraries come in the group's order. One that cannot be had is logged and passed over, so the
// others still reach f.
template <class F> void ShaderLibraryLoader::for_each_library(u64 group_name, const ShaderLibraryGroup &group, F &&f)
{
    for (u64 library_name : group.libraries) {
        auto *library = static_cast<ShaderLibrary *>(m_resources->get(SHADER_LIBRARY_RESOURCE_TYPE, library_name));
        if (!library) {
            log_error("ShaderLibraryLoader", format_message("Shader library %s of group %s cannot be had; skipped",
                                                            format_id64(IdString64::from_id(library_name)),
                                                            format_id64(IdString64::from_id(group_name))));
            continue;
        }
        f(library_name, *library);
    }
}

void ShaderLibraryLoader::load_group(u64 name, const LayerConfigSet &layer_configs)
{
    const ShaderLibraryGroup *group = group_of(name, "load");
    if (!group)
        return;
    const ShaderPassFlags *flags = render_globals_initialized() ? &render_globals_shader_pass_flags() : nullptr;
    u32 libraries = 0, templates = 0, shaders = 0;
    for_each_library(name, *group, [&](u64, ShaderLibrary &library) {
        ++libraries;
        templates += library.templates.size();
        shaders += library.selectors.size();
        Array<Array<ShaderProgramDesc>> &lists = library.program_lists->lists;
        // Links and keys must be in place before add_shaders below receives the templates. The
        // programs pointer leads into the library's own lists, so it is good only while the
        // library stays loaded.
        for (u32 i = 0; i < library.templates.size(); ++i) {
            // The reader refuses a library whose lists do not match its templates.
            library.templates[i].programs = i < lists.size() ? &lists[i] : nullptr;
            compute_pass_keys(library.templates[i], layer_configs, flags);
        }
        m_shaders->add_shaders(library.selectors.data(), library.selectors.size(), library.templates.data(),
                               library.templates.size(), nullptr);
    });
    log_info("ShaderLibraryLoader",
             format_message("Shader library group %s loaded: %u libraries, %u templates, %u shaders",
                            format_id64(IdString64::from_id(name)), libraries, templates, shaders));
    // Loading a name again only replaces its group pointer. A second record would survive
    // unload_group and make its libraries look listed elsewhere.
    const i32 at = position(name);
    if (at >= 0) {
        m_groups[u32(at)].group = group;
        return;
    }
    m_groups.push_back({name, group});
    std::sort(m_groups.begin(), m_groups.end(),
              [](const GroupRecord &a, const GroupRecord &b) { return a.name < b.name; });
}

// Takes no layer configurations, so pass keys stay as they are; a change of configurations needs
// load_group again.
void ShaderLibraryLoader::reload_group(u64 name)
{
    // Only a loaded group has its programs linked and its pass keys computed.
    if (position(name) < 0)
        return;
    const ShaderLibraryGroup *group = group_of(name, "reload");
    if (!group)
        return;
    // The manager takes a library it holds again as a reload: templates it keeps stay the same objects (bound
    // instances keep pointing at them) with their GPU objects made anew, and every condition is evaluated again.
    for_each_library(name, *group, [&](u64, ShaderLibrary &library) {
        m_shaders->add_shaders(library.selectors.data(), library.selectors.size(), library.templates.data(),
                               library.templates.size(), nullptr);
    });
}

void ShaderLibraryLoader::unload_group(u64 name)
{
    const i32 at = position(name);
    if (at < 0)
        return;
    // Uses the group recorded at load, but its libraries are fetched anew below, so this must run
    // while they can still be had.
    const ShaderLibraryGroup *group = m_groups[u32(at)].group;
    // The manager holds a library once however many groups list it: it stays while another loaded group lists it.
    auto listed_elsewhere = [&](u64 library_name) {
        // With A listing 1 and 2 and B listing 2 and 3, unloading A removes 1 and keeps 2;
        // unloading B afterwards removes 2 and 3.
        for (u32 g = 0; g < m_groups.size(); ++g)
            if (g != u32(at))
                for (u64 other : m_groups[g].group->libraries)
                    if (other == library_name)
                        return true;
        return false;
    };
    for_each_library(name, *group, [&](u64 library_name, ShaderLibrary &library) {
        if (listed_elsewhere(library_name))
            return;
        m_shaders->remove_templates(library.templates.data(), library.templates.size());
        m_shaders->remove_shaders(library.selectors.data(), library.selectors.size());
    });
    // Moves the later records down by one, which keeps them sorted for position(); putting the
    // last one into the gap would not.
    for (u32 k = u32(at) + 1; k < m_groups.size(); ++k)
        m_groups[k - 1] = m_groups[k];
    m_groups.pop_back();
}

} // namespace ironfern
