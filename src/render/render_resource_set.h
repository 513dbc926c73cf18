// A set of named render resources (render targets, textures, raw buffers), each known by the IdString32 of its
// name, in one array sorted by name. The set owns the descriptions its resource lists create (from its own locked
// "RenderResourceSet" proxy allocator); entries added with set, add_all or an alias share someone else's, and
// textures held by the resource manager are never freed here. GPU objects come and go only through a
// RenderResourceContext (allocate_all / release_all). No lock of its own: one thread changes a set at a time.
// Parsing reports nothing for malformed elements (members of the wrong kind take their defaults); only targets that
// cannot get a GPU object, "depends_on" chains that loop back (the target that closes the loop follows nothing, so
// no size is derived from an arbitrary point of the loop), nesting past a fixed depth and unknown names in
// swap_resources are logged.
#pragma once

#include "foundation/array.h"
#include "foundation/const_config_value.h"
#include "foundation/proxy_allocator.h"

namespace ironfern {

class RenderResourceContext;
class ResourceManager;

struct RenderResourceEntry {
    u32 name = 0;
    void *resource = nullptr;
    bool created = false;  // made by this set from a resource element, owned by it
    bool external = false; // a texture the resource manager holds
};

// Element formats of a "buffer" element.
enum BufferElementFormat : u32 {
    BUFFER_R32G32B32F = 0,
    BUFFER_R32G32B32A32F = 1,
    BUFFER_R16G16B16A16F = 2,
    BUFFER_R32UINT = 3,
    BUFFER_R32G32UINT = 4,
    BUFFER_R32G32B32UINT = 5,
    BUFFER_R32G32B32A32UINT = 6,
    BUFFER_R16UINT = 7,
    BUFFER_UNKNOWN = 8,
};

// Bytes per element; 0 for UNKNOWN and ids past the table.
u32 buffer_element_size(u32 format);
// Keyword lookups of "format" members, exact and case-sensitive; a keyword the element's table lacks gives 0.
u32 render_target_format_from_keyword(const char *keyword);
u32 texture_format_from_keyword(const char *keyword);
u32 buffer_element_format_from_keyword(const char *keyword);
// "size_from_render_setting": when name is a string naming a RenderSettings variable that is not nil, width becomes
// its first component and height its second (each truncated to an integer); otherwise both are left alone.
void size_from_render_setting(ConstConfigValue name, i32 &width, i32 &height);

class RenderResourceSet {
public:
    // How deep static branches may nest inside one another before the rest is refused.
    static constexpr u32 MAX_BRANCH_DEPTH = 16;
    // Render targets and textures wider or higher than this (or below 1 pixel) get no GPU object.
    static constexpr i32 MAX_TARGET_SIZE = 16384;

    explicit RenderResourceSet(Allocator &allocator);
    // Entries keep their names and flags; created, non-external descriptions are copied into the new set's
    // allocator (a texture's initial-data list starts empty), every other entry shares the source's pointer.
    RenderResourceSet(Allocator &allocator, const RenderResourceSet &source);
    ~RenderResourceSet();
    RenderResourceSet(const RenderResourceSet &) = delete;
    RenderResourceSet &operator=(const RenderResourceSet &) = delete;

    // Frees the owned descriptions and empties the set; GPU objects must have been released before.
    void clear();
    void *find(u32 name) const;
    // An entry of that name takes the resource and loses both flags (its old description is neither released nor
    // freed); otherwise a shared entry is added.
    void set(u32 name, void *resource);
    // The same result as set of each of other's entries in order, done as one merge of the two sorted arrays.
    void add_all(const RenderResourceSet &other);
    // The two entries exchange resources and flags; a name the set lacks is logged and nothing changes.
    void swap_resources(u32 a, u32 b);

    // Each element of the array list in order. manager, context and parent may be null.
    void parse_resources(ConstConfigValue list, ResourceManager *manager, RenderResourceContext *context,
                         const RenderResourceSet *parent);
    void parse_resource(ConstConfigValue element, ResourceManager *manager, RenderResourceContext *context,
                        const RenderResourceSet *parent);

    // Allocate / release the GPU object of every created, non-external entry, in entry order. Render targets and
    // textures sized outside 1..MAX_TARGET_SIZE, and relative targets without a parent, are logged and skipped.
    void allocate_all(RenderResourceContext &context);
    void release_all(RenderResourceContext &context);

    u32 size() const { return m_entries.size(); }
    const RenderResourceEntry &operator[](u32 i) const { return m_entries[i]; }
    Allocator &allocator() { return m_allocator; }

private:
    u32 lower_bound(u32 name) const;
    void insert_sorted(const RenderResourceEntry &entry);
    void free_description(void *resource);
    void *copy_description(const void *resource);
    void parse_element(ConstConfigValue element, ResourceManager *manager, RenderResourceContext *context,
                       const RenderResourceSet *parent, u32 depth);
    void *parse_render_target(ConstConfigValue element, const RenderResourceSet *parent);
    // Whether following the "depends_on" names of the targets parsed so far from depends_on leads back to name.
    bool closes_dependency_loop(u32 name, u32 depends_on) const;
    void *parse_texture(ConstConfigValue element);
    void *parse_buffer(ConstConfigValue element);
    void allocate_entry(const RenderResourceEntry &entry, RenderResourceContext &context);

    ProxyAllocator m_allocator;
    Array<RenderResourceEntry> m_entries;
    // Name id in the high half, the id of the name it depends on in the low half, one per following target parsed.
    Array<u64> m_dependencies;
};

} // namespace ironfern
