// The common shape of a resource generator's steps: every modifier object starts with a virtual destructor and its
// stored type id (the table below), then its type's own fields. Modifiers are made by the parse of a generator from
// the owning generator's allocator and destroyed with it (make_delete on that allocator); the ids are what the run
// dispatches on and are never read from the configuration. Plain objects, used by one thread at a time.
#pragma once

#include "foundation/types.h"

namespace ironfern {

enum ModifierType : u32 {
    MODIFIER_DYNAMIC_BRANCH = 0,
    MODIFIER_FULLSCREEN_PASS = 1,
    MODIFIER_CASCADED_SHADOW_MAPPING = 2,
    MODIFIER_ATLASED_SHADOW_MAPPING = 3,
    MODIFIER_MESH_RENDERER = 4,
    MODIFIER_GENERATE_MIPS = 5,
    MODIFIER_PLUGIN = 6,
    MODIFIER_DEFERRED_SHADING = 7, // "deferred_shading" and "shadow_masked_deferred_shading"
    MODIFIER_CLUSTERED_SHADING = 8,
    MODIFIER_COMPUTE_KERNEL = 9,
    MODIFIER_STREAM_CAPTURE = 10,
    MODIFIER_RESOURCE_SWAP = 11,
    MODIFIER_FIND_GLOBAL_LIGHT = 12,
    MODIFIER_FENCE = 13,
    MODIFIER_COPY_RESOURCE = 14,
    MODIFIER_EXTENSION = 15,
    MODIFIER_NV_SET_SINGLE_PASS_STEREO_MODE = 16,
    MODIFIER_ADD_ATLAS_TEXTURE = 17,
};

class Modifier {
public:
    explicit Modifier(u32 type) : m_type(type) {}
    virtual ~Modifier() = default;
    Modifier(const Modifier &) = delete;
    Modifier &operator=(const Modifier &) = delete;

    u32 type() const { return m_type; }

private:
    u32 m_type;
};

// The type id of a built-in "type" text; -1 for any other text (static branches and extension types included).
i32 builtin_modifier_type(const char *type_text);

} // namespace ironfern
