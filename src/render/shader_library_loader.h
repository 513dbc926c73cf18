// Loads the shader library groups a render configuration names into the shader manager: per library of a group, it
// links each template to its program list, computes every pass's sort key, layer value and shader-pass mask per
// layer config, and adds the library's selectors and templates to the manager. Reloading adds them again (their
// conditions evaluated anew, their GPU objects made again) and unloading removes them. The groups and libraries are
// the resource manager's; the loader keeps a table of the groups it loaded, sorted by name.
// Threads: the thread that applies the render configuration (the main thread), one operation at a time; no lock of
// its own (the shader manager locks its tables). Failures: a group or library that cannot be had is logged under
// "ShaderLibraryLoader" with its name and skipped; an unknown name to unload or reload does nothing.
#pragma once

#include "foundation/array.h"
#include "foundation/proxy_allocator.h"

namespace ironfern {

class LayerConfigSet;
class ResourceManager;
class ShaderManager;
class ShaderPassFlags;
struct ShaderLibraryGroup;
struct ShaderTemplateDesc;

// Bits of a pass's sort key the shader system sets.
inline constexpr u64 SHADER_PASS_MERGE_BIT = 0x80000;
inline constexpr u32 SHADER_PASS_KEY_SHIFT_MODE_1 = 52;

// The slots of every pass of the template, one per layer config of the set (by its index): the key is the pass
// number plus one (shifted by 52 with pass-key mode 1) with the layer's sort bits and the merge bit; a pass whose
// layer the config lacks gets key, value and mask 0. flags: the shader pass flag registry (null: an empty one).
void compute_pass_keys(ShaderTemplateDesc &desc, const LayerConfigSet &layer_configs, const ShaderPassFlags *flags);

class ShaderLibraryLoader {
public:
    ShaderLibraryLoader(Allocator &parent, ResourceManager &resources, ShaderManager &shaders);
    // Frees the table; the groups still listed stay with the shader manager.
    ~ShaderLibraryLoader();
    ShaderLibraryLoader(const ShaderLibraryLoader &) = delete;
    ShaderLibraryLoader &operator=(const ShaderLibraryLoader &) = delete;

    // Adds every library of the group and records the group (a second load replaces the record's object; the manager
    // takes the libraries again as a reload).
    void load_group(u64 name, const LayerConfigSet &layer_configs);
    // A loaded group's libraries added again, keeping links and keys; a group not loaded is left alone.
    void reload_group(u64 name);
    // Removes the recorded group's templates and selectors from the manager (but those of a library another loaded
    // group lists too) and forgets the group.
    void unload_group(u64 name);

    u32 group_count() const { return m_groups.size(); }
    bool has_group(u64 name) const { return position(name) >= 0; }

private:
    struct GroupRecord {
        u64 name;
        const ShaderLibraryGroup *group;
    };

    i32 position(u64 name) const;
    // The group's data, or null (logged) when the resource manager has none.
    const ShaderLibraryGroup *group_of(u64 name, const char *operation);
    template <class F> void for_each_library(u64 group_name, const ShaderLibraryGroup &group, F &&f);

    ProxyAllocator m_allocator;
    ResourceManager *m_resources;
    ShaderManager *m_shaders;
    Array<GroupRecord> m_groups; // ascending by name
};

} // namespace ironfern
