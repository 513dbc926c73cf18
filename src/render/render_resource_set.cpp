/*
 * Builds a list of named render resources from configuration and passes the ones it owns to a
 * resource context for creation and release. Parsing turns each element into an entry, or expands
 * a static branch in place, and keeps the entries sorted by name id so that lookups can use binary
 * search. Only entries that are created, not external and not null are owned; these alone are
 * copied, freed, allocated and released, while set and add_all store borrowed pointers. References
 * between elements are resolved during parsing, so a followed or aliased resource has to come
 * first in the list. clear frees descriptions without recording releases, so release_all has to
 * run before it if GPU objects exist.
 */
#include "render/render_resource_set.h"

#include "foundation/id_string.h"
#include "foundation/log.h"
#include "render/render_config_conditions.h"
#include "render/render_globals.h"
#include "render/render_resource.h"
#include "render/render_resource_context.h"
#include "render/texture_description.h"
#include "render/texture_resource.h"

#include <cstring>

namespace ironfern {

namespace resource_set_detail {

struct Keyword {
    const char *text;
    u32 id;
};

// UNKNOWN has the same value as RenderResource::FORMAT_NONE, so a relative target with that
// keyword takes over the format of the target it follows.
constexpr Keyword RENDER_TARGET_FORMATS[] = {
    {"R8G8B8A8", 0},   {"R32F", 1},      {"DEPTH_STENCIL", 3},     {"R32G32B32A32F", 9},  {"SHADOW_MAP", 10},
    {"HDR_ACCUMULATION", 11}, {"BUFFER_32F", 12}, {"R16F", 13}, {"R16G16B16A16F", 14}, {"R8G8", 17},
    {"R16G16F", 19},   {"R8", 20},       {"DEPTH16", 21},          {"STENCIL8", 22},      {"R32UNORM", 33},
    {"R32G32UINT", 34}, {"R32UINT", 36}, {"UNKNOWN", 37},
};
constexpr Keyword TEXTURE_FORMATS[] = {
    {"R8G8B8A8", 0},   {"R32F", 1},      {"DEPTH_STENCIL", 3},     {"R32G32B32A32F", 9},  {"SHADOW_MAP", 10},
    {"HDR_ACCUMULATION", 11}, {"BUFFER_32F", 12}, {"R16F", 13}, {"R16G16B16A16F", 14}, {"R32G32UINT", 34},
    {"R16UINT", 35},   {"R32UINT", 36},  {"UNKNOWN", 37},
};
constexpr Keyword BUFFER_FORMATS[] = {
    {"R32G32B32F", 0}, {"R32G32B32A32F", 1}, {"R16G16B16A16F", 2}, {"R32UINT", 3}, {"R32G32UINT", 4},
    {"R32G32B32UINT", 5}, {"R32G32B32A32UINT", 6}, {"R16UINT", 7}, {"UNKNOWN", 8},
};
// Bytes per element, indexed by the ids of BUFFER_FORMATS: R32G32B32UINT is 5 and takes 12 bytes.
// UNKNOWN (8) has no slot, so a new format needs its size here and a higher bound in
// buffer_element_size.
constexpr u32 BUFFER_ELEMENT_SIZES[] = {12, 16, 8, 4, 8, 12, 16, 2};

template <u32 N> u32 lookup(const Keyword (&table)[N], const char *keyword)
{
    // The comparison is exact, case included. A keyword that is not in the table gives 0, which is
    // also the id of the table's first format.
    for (const Keyword &k : table)
        if (std::strcmp(k.text, keyword) == 0)
            return k.id;
    return 0;
}

bool is_type(ConstConfigValue v, ConfigBlobType t) { return v.blob_type() == t; }
bool is_number(ConstConfigValue v) { return is_type(v, ConfigBlobType::Integer) || is_type(v, ConfigBlobType::Float); }
i32 int_member(ConstConfigValue element, const char *name, i32 fallback)
{
    ConstConfigValue v = element.member(name);
    // Only an integer value counts; a float such as 2.0 gives the fallback, as a missing member
    // does.
    return is_type(v, ConfigBlobType::Integer) ? i32(v.value) : fallback;
}
u32 name_of(ConstConfigValue element, const char *member)
{
    return IdString32(element.member(member).string_value()).id;
}

// The render setting a member names, when it exists and is not nil.
const RenderVariable *named_setting(ConstConfigValue name)
{
    // The initialization test has to come before render_settings() is used; until then every name
    // counts as unknown.
    if (!is_type(name, ConfigBlobType::String) || !render_globals_initialized())
        return nullptr;
    const RenderVariable *v = render_settings().find(IdString32(name.string_value()).id);
    return v && v->kind() != RenderVariableKind::Nil ? v : nullptr;
}

f32 scale_member(ConstConfigValue element, const char *name)
{
    ConstConfigValue v = element.member(name);
    // A number in the configuration is used directly, a string names a render setting that
    // supplies the scale, and anything else leaves the size unscaled at 1.0.
    if (is_number(v))
        return v.float_value(1.0f);
    if (const RenderVariable *setting = named_setting(v))
        return setting->float_value();
    return 1.0f;
}

void size_from_setting(ConstConfigValue element, i32 &width, i32 &height)
{
    size_from_render_setting(element.member("size_from_render_setting"), width, height);
}

u32 image_type_of(ConstConfigValue element)
{
    // Anything other than the two keywords below, a missing member included, counts as a 2D image.
    const char *t = element.member("image_type").string_value();
    if (std::strcmp(t, "image_cube") == 0)
        return TEXTURE_CUBE;
    if (std::strcmp(t, "image_3d") == 0)
        return TEXTURE_VOLUME;
    return TEXTURE_2D;
}

u32 layers_of(ConstConfigValue element, u32 image_type)
{
    // A cube has its six faces whatever the configuration says; "layers" is read for volumes only.
    if (image_type == TEXTURE_CUBE)
        return 6;
    if (image_type == TEXTURE_VOLUME)
        return u32(int_member(element, "layers", 1));
    return 1;
}

// Works on a description of unknown type because each of them starts with its handle word, whose
// top byte tells which type it is.
u32 handle_type(const void *resource)
{
    u32 handle;
    std::memcpy(&handle, resource, 4);
    return handle >> 24;
}

// The one test of ownership. Freeing, copying, allocating and releasing all go through it, so an
// entry that borrows its pointer must fail it, or the description would be freed twice.
bool owned(const RenderResourceEntry &e) { return e.created && !e.external && e.resource; }

} // namespace resource_set_detail

using namespace resource_set_detail;

// Formats from 8 up have no known element size and give 0, which parse_buffer turns into a buffer
// of size 0.
u32 buffer_element_size(u32 format) { return format < 8 ? BUFFER_ELEMENT_SIZES[format] : 0; }
u32 render_target_format_from_keyword(const char *keyword) { return lookup(RENDER_TARGET_FORMATS, keyword); }
void size_from_render_setting(ConstConfigValue name, i32 &width, i32 &height)
{
    const RenderVariable *setting = named_setting(name);
    if (!setting)
        return;
    // Width and height are left as they came in when the setting is missing, and each is replaced
    // only if the setting has an element for it: an array with one element changes the width
    // alone.
    if (setting->array_length() > 0)
        width = render_float_to_int(setting->array_element(0));
    if (setting->array_length() > 1)
        height = render_float_to_int(setting->array_element(1));
}

u32 texture_format_from_keyword(const char *keyword) { return lookup(TEXTURE_FORMATS, keyword); }
u32 buffer_element_format_from_keyword(const char *keyword) { return lookup(BUFFER_FORMATS, keyword); }

RenderResourceSet::RenderResourceSet(Allocator &allocator)
    : m_allocator("RenderResourceSet", allocator, 1), m_entries(m_allocator), m_dependencies(m_allocator)
{
}

RenderResourceSet::RenderResourceSet(Allocator &allocator, const RenderResourceSet &source)
    : RenderResourceSet(allocator)
{
    m_entries.resize(source.m_entries.size());
    // Owned descriptions are duplicated, while borrowed and external pointers are shared with the
    // source and must outlive this set as well. Every entry keeps its position, which the second
    // loop depends on.
    for (u32 i = 0; i < source.m_entries.size(); ++i) {
        RenderResourceEntry e = source.m_entries[i];
        if (owned(e))
            e.resource = copy_description(e.resource);
        m_entries[i] = e;
    }
    // A copied target that follows one of the source's own descriptions follows its copy: the source's is never
    // given a GPU object on this set's behalf.
    for (u32 i = 0; i < m_entries.size(); ++i) {
        if (!owned(m_entries[i]) || handle_type(m_entries[i].resource) != HANDLE_RELATIVE_RENDER_TARGET)
            continue;
        auto *target = static_cast<RenderResource *>(m_entries[i].resource);
        // Position j in the source is position j here, so a match leads straight to the copy.
        // Without a match the target follows something the source does not own, such as a target
        // of a parent set, and keeps that pointer.
        for (u32 j = 0; j < source.m_entries.size(); ++j)
            if (owned(source.m_entries[j]) && source.m_entries[j].resource == target->follows) {
                target->follows = static_cast<RenderResource *>(m_entries[j].resource);
                break;
            }
    }
}

RenderResourceSet::~RenderResourceSet() { clear(); }

void RenderResourceSet::clear()
{
    // Borrowed and external descriptions are only dropped from the list; whoever owns them frees
    // them.
    for (const RenderResourceEntry &e : m_entries)
        if (owned(e))
            free_description(e.resource);
    m_entries.clear();
    m_dependencies.clear();
}

void *RenderResourceSet::copy_description(const void *resource)
{
    // The type byte decides which structure is copied, so it has to match the type the description
    // was made as. The copy keeps the source's handle word until an allocation replaces it.
    switch (handle_type(resource)) {
    case HANDLE_TEXTURE: {
        auto &source = *static_cast<const TextureDescription *>(resource);
        // The copy starts with an empty data array of its own, so the source's data pointers are
        // not carried over.
        auto *copy = m_allocator.make_new<TextureDescription>(TextureDescription{
            source.handle, source.core, Array<const void *>(m_allocator), source.category, source.resource_name});
        return copy;
    }
    case HANDLE_RAW_BUFFER:
        return m_allocator.make_new<RawBufferDescription>(*static_cast<const RawBufferDescription *>(resource));
    default:
        return m_allocator.make_new<RenderResource>(*static_cast<const RenderResource *>(resource));
    }
}

void RenderResourceSet::free_description(void *resource)
{
    // Must pick the same structure that was created. This still works after release_all, because
    // releasing clears only the index and leaves the type byte in place.
    switch (handle_type(resource)) {
    case HANDLE_TEXTURE: m_allocator.make_delete(static_cast<TextureDescription *>(resource)); return;
    case HANDLE_RAW_BUFFER: m_allocator.make_delete(static_cast<RawBufferDescription *>(resource)); return;
    default: m_allocator.make_delete(static_cast<RenderResource *>(resource)); return;
    }
}

// Gives the first position whose name is not below the one asked for, or the size of the list if
// there is none, so callers have to check both the bound and the name. The order is that of the
// numeric ids, not of the text.
u32 RenderResourceSet::lower_bound(u32 name) const
{
    u32 lo = 0, hi = m_entries.size();
    while (lo < hi) {
        u32 mid = lo + (hi - lo) / 2;
        if (m_entries[mid].name < name)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

void *RenderResourceSet::find(u32 name) const
{
    u32 i = lower_bound(name);
    // If several entries share the name, the first one answers. insert_sorted puts later ones
    // behind it, so the earliest parsed resource wins.
    return i < m_entries.size() && m_entries[i].name == name ? m_entries[i].resource : nullptr;
}

// After any entries of the same name, as appending and sorting stably would leave it.
void RenderResourceSet::insert_sorted(const RenderResourceEntry &entry)
{
    u32 i = lower_bound(entry.name);
    while (i < m_entries.size() && m_entries[i].name == entry.name)
        ++i;
    // The push only makes room, and its value is overwritten by the shift. Inserting 5 into 3, 5,
    // 5, 9 stops at position 3, moves 9 to position 4 and writes the new entry in the gap.
    m_entries.push_back(entry);
    for (u32 j = m_entries.size() - 1; j > i; --j)
        m_entries[j] = m_entries[j - 1];
    m_entries[i] = entry;
}

void RenderResourceSet::set(u32 name, void *resource)
{
    u32 i = lower_bound(name);
    // Only the first entry of the name is replaced, which is the one find returns. The new pointer
    // is marked as borrowed, so this set will not free it.
    if (i < m_entries.size() && m_entries[i].name == name)
        m_entries[i] = {name, resource, false, false};
    else
        insert_sorted({name, resource, false, false});
}

void RenderResourceSet::add_all(const RenderResourceSet &other)
{
    // set of each entry in order leaves, per name, other's last entry of that name in this set's first entry of
    // that name, or one new entry. Replacements happen in place on a forward walk; new names are merged in from
    // the back so nothing is moved twice.
    const Array<RenderResourceEntry> &in = other.m_entries;
    const u32 n = m_entries.size();
    if (n == 0) {
        // Into an empty set (a run's per-layer copy): one pass, the last entry of each name.
        m_entries.resize(in.size());
        // The write position never passes the read position and is cut to size at the end. Names
        // 2, 2, 5 leave two entries, the second 2 and the 5.
        u32 w = 0;
        for (u32 j = 0; j < in.size(); ++j)
            if (j + 1 == in.size() || in[j + 1].name != in[j].name)
                m_entries[w++] = {in[j].name, in[j].resource, false, false};
        m_entries.resize(w);
        return;
    }
    u32 added = 0;
    // Both lists are sorted, so i only moves forward and the whole pass is linear. It stops at the
    // first entry of a name, the one that find returns.
    u32 i = 0;
    for (u32 j = 0; j < in.size(); ++j) {
        // Later entries of the same name follow directly, so all but the last are passed over.
        if (j + 1 < in.size() && in[j + 1].name == in[j].name)
            continue;
        while (i < n && m_entries[i].name < in[j].name)
            ++i;
        if (i < n && m_entries[i].name == in[j].name)
            m_entries[i] = {in[j].name, in[j].resource, false, false};
        else
            ++added;
    }
    // With no new names the replacements above have already done everything.
    if (added == 0)
        return;
    // Merges from the back. Own names 2, 6 and incoming 4, 6: the first pass replaced 6 and
    // counted one new name. Now 6 moves from position 1 to 2, 4 is written at position 1, and 2
    // stays where it is. Own entries below the smallest new name are never touched.
    m_entries.resize(n + added);
    // Signed, because r reaches -1 when every own entry has been moved.
    i64 r = i64(n) - 1;
    u32 w = n + added;
    for (i64 j = i64(in.size()) - 1; j >= 0; --j) {
        if (j + 1 < i64(in.size()) && in[u32(j) + 1].name == in[u32(j)].name)
            continue;
        const u32 name = in[u32(j)].name;
        while (r >= 0 && m_entries[u32(r)].name > name)
            m_entries[--w] = m_entries[u32(r--)];
        // This name was already replaced in the first pass. Its entry is not moved here, but by
        // the next smaller incoming name that needs the room.
        if (r >= 0 && m_entries[u32(r)].name == name)
            continue;
        m_entries[--w] = {name, in[u32(j)].resource, false, false};
    }
}

void RenderResourceSet::swap_resources(u32 a, u32 b)
{
    u32 ia = lower_bound(a), ib = lower_bound(b);
    const u32 n = m_entries.size();
    // The bounds are tested before the names, so a position past the end is never read. Nothing is
    // changed unless both names exist.
    if (ia >= n || m_entries[ia].name != a || ib >= n || m_entries[ib].name != b) {
        log_error("RenderResourceSet",
                  format_message("Cannot swap resources %s and %s: the set lacks %s", format_id32(IdString32::from_id(a)),
                                 format_id32(IdString32::from_id(b)),
                                 format_id32(IdString32::from_id(ia >= n || m_entries[ia].name != a ? a : b))));
        return;
    }
    // A copy, because the first assignment below overwrites this entry before the second one needs
    // it.
    RenderResourceEntry ea = m_entries[ia];
    RenderResourceEntry &eb = m_entries[ib];
    // The names stay where they are, so the order holds. The ownership flags travel with the
    // pointer, so an owned description is still freed exactly once.
    m_entries[ia] = {a, eb.resource, eb.created, eb.external};
    eb = {b, ea.resource, ea.created, ea.external};
}

void RenderResourceSet::parse_resources(ConstConfigValue list, ResourceManager *manager,
                                        RenderResourceContext *context, const RenderResourceSet *parent)
{
    for (u32 i = 0; i < list.array_size(); ++i)
        parse_element(list.element(i), manager, context, parent, 0);
}

void RenderResourceSet::parse_resource(ConstConfigValue element, ResourceManager *manager,
                                       RenderResourceContext *context, const RenderResourceSet *parent)
{
    parse_element(element, manager, context, parent, 0);
}

void RenderResourceSet::parse_element(ConstConfigValue element, ResourceManager *manager,
                                      RenderResourceContext *context, const RenderResourceSet *parent, u32 depth)
{
    const char *type = element.member("type").string_value();
    if (std::strcmp(type, "static_branch") == 0) {
        // Elements of the list itself have depth 0 and each branch adds one, so this bounds the
        // recursion however deeply the configuration is nested.
        if (depth >= MAX_BRANCH_DEPTH) {
            log_error("RenderResourceSet",
                      format_message("Static branches nested deeper than %u; the inner branch is skipped",
                                     MAX_BRANCH_DEPTH));
            return;
        }
        // The elements chosen by the settings and capabilities go into this same set, as if they
        // stood in place of the branch.
        ConstConfigValue list = static_branch_elements(element, render_settings(), render_caps());
        for (u32 i = 0; i < list.array_size(); ++i)
            parse_element(list.element(i), manager, context, parent, depth + 1);
        return;
    }

    RenderResourceEntry entry;
    entry.name = name_of(element, "name");
    if (std::strcmp(type, "render_target") == 0) {
        entry.resource = parse_render_target(element, parent);
        entry.created = true;
    } else if (std::strcmp(type, "texture") == 0) {
        ConstConfigValue resource = element.member("resource");
        IdString64 texture_name(resource.string_value());
        // A texture that names a resource refers to a loaded one. Without a name, or with one
        // whose id is 0, the element describes a texture that this set creates itself.
        if (is_type(resource, ConfigBlobType::String) && texture_name.id != 0) {
            // Sets parsed without a resource manager (viewport templates) cannot reach loaded textures.
            entry.resource = manager ? get_texture_resource(texture_name.id, *manager) : nullptr;
            entry.created = true;
            // Keeps the entry from counting as owned, so the loaded texture is never freed,
            // allocated or released through this set.
            entry.external = true;
        } else {
            entry.resource = parse_texture(element);
            entry.created = true;
        }
    } else if (std::strcmp(type, "buffer") == 0) {
        entry.resource = parse_buffer(element);
        entry.created = true;
    } else if (std::strcmp(type, "alias") == 0) {
        // The pointer is looked up once, here, in this set only and not in the parent. If the
        // aliased name is replaced or swapped later, the alias keeps the earlier resource.
        entry.resource = find(name_of(element, "aliased_resource"));
    }
    // An element of an unrecognized type gets an entry under its name as well.
    insert_sorted(entry);
    // With a context the GPU object is requested straight away; without one the caller does it
    // later through allocate_all.
    if (context && owned(entry))
        allocate_entry(entry, *context);
}

void *RenderResourceSet::parse_render_target(ConstConfigValue element, const RenderResourceSet *parent)
{
    const i32 mips = int_member(element, "mip_levels", 1);
    const f32 w_scale = scale_member(element, "w_scale");
    const f32 h_scale = scale_member(element, "h_scale");
    // The mere presence of "depends_on" makes the target relative, and its "width" and "height"
    // are then not read. resolve_relative_size supplies the size from the followed resource.
    const bool relative = !element.member("depends_on").is_nil();
    auto *r = m_allocator.make_new<RenderResource>(relative ? HANDLE_RELATIVE_RENDER_TARGET : HANDLE_RENDER_TARGET);
    r->mip_levels = u32(mips);
    if (relative) {
        const u32 own_name = name_of(element, "name");
        const u32 parent_name = name_of(element, "depends_on");
        // This set is searched before the parent, so a local target hides a parent's target of the
        // same name.
        void *p = find(parent_name);
        if (!p && parent)
            p = parent->find(parent_name);
        // Tested before the new pair is stored, so the walk sees only earlier pairs. If A follows
        // B is stored and B now asks to follow A, the walk starts at A, steps to B and reports the
        // loop.
        if (closes_dependency_loop(own_name, parent_name)) {
            log_error("RenderConfig",
                      format_message("Render target `%s`: its \"depends_on\" chain leads back to it; it follows "
                                     "nothing and gets no size",
                                     element.member("name").string_value()));
            p = nullptr;
        }
        // The target's own name goes in the upper 32 bits and the followed name in the lower 32.
        // The pair is stored even when it closes a loop, so later walks may run into that loop and
        // need their step limit.
        m_dependencies.push_back(u64(own_name) << 32 | parent_name);
        r->follows = static_cast<RenderResource *>(p);
        r->width_scale = w_scale;
        r->height_scale = h_scale;
        // For a relative target the configured count is an upper limit: resolving replaces
        // mip_levels with the smaller of this and the full chain.
        r->mip_limit = u32(mips);
    } else {
        i32 width = int_member(element, "width", -1);
        i32 height = int_member(element, "height", -1);
        // Runs after the literal sizes are read and before scaling, so a render setting overrides
        // "width" and "height" and is itself scaled.
        size_from_setting(element, width, height);
        r->width = u32(render_float_to_int(f32(width) * w_scale));
        r->height = u32(render_float_to_int(f32(height) * h_scale));
    }
    r->image_type = image_type_of(element);
    r->layers = layers_of(element, r->image_type);
    ConstConfigValue format = element.member("format");
    r->format = is_type(format, ConfigBlobType::String) ? render_target_format_from_keyword(format.string_value())
                                                        : RenderResource::FORMAT_NONE;
    ConstConfigValue colour = element.member("clear_color");
    // Components 0.1, 0.2, 0.3, 0.4 are stored as 0.2, 0.3, 0.4, 0.1. A list with fewer than four
    // elements, or with elements that are not numbers, leaves the color at zeros.
    if (colour.array_size() >= 4 && (colour.element_type() == u32(ConfigBlobType::Integer) ||
                                     colour.element_type() == u32(ConfigBlobType::Float))) {
        // Stored with the first component last.
        for (u32 i = 0; i < 4; ++i)
            r->clear_color[(i + 3) % 4] = colour.element(i).float_value(0.0f);
    }
    return r;
}

bool RenderResourceSet::closes_dependency_loop(u32 name, u32 depends_on) const
{
    // Each step moves to a target parsed earlier, so a walk longer than the list has met a loop not through name.
    u32 current = depends_on;
    for (u32 step = 0; step <= m_dependencies.size(); ++step) {
        if (current == name)
            return true;
        bool found = false;
        for (u64 d : m_dependencies) {
            // The first stored pair of a name decides where the walk goes next, even if a later
            // target has the same name.
            if (u32(d >> 32) == current) {
                current = u32(d);
                found = true;
                break;
            }
        }
        // The chain ends at a name that follows nothing, so it cannot lead back.
        if (!found)
            return false;
    }
    return false;
}

void *RenderResourceSet::parse_texture(ConstConfigValue element)
{
    // Starts without a handle index and with an empty data array, so the texture is created
    // without initial data.
    auto *t = m_allocator.make_new<TextureDescription>(
        TextureDescription{TextureDescription::NO_HANDLE, {}, Array<const void *>(m_allocator), 0, 0});
    t->core.image_type = image_type_of(element);
    t->core.layers = layers_of(element, t->core.image_type);
    // A missing size stays at -1, which becomes 4294967295 in the unsigned field. allocate_entry
    // turns it back into -1 and refuses the texture.
    i32 width = int_member(element, "width", -1);
    i32 height = int_member(element, "height", -1);
    size_from_setting(element, width, height);
    t->core.width = u32(width);
    t->core.height = u32(height);
    t->core.mip_levels = u32(int_member(element, "mip_levels", 1));
    t->core.updatable = element.member("updatable").bool_value(false) ? 1 : 0;
    ConstConfigValue format = element.member("format");
    t->core.format = is_type(format, ConfigBlobType::String) ? texture_format_from_keyword(format.string_value())
                                                             : PIXEL_FORMAT_UNKNOWN;
    return t;
}

void *RenderResourceSet::parse_buffer(ConstConfigValue element)
{
    auto *b = m_allocator.make_new<RawBufferDescription>();
    const i32 elements = int_member(element, "elements", 1);
    ConstConfigValue format = element.member("format");
    // A format that is missing or not a string counts as unknown. Unknown elements have no size,
    // so such a buffer ends up with size 0 whatever its element count.
    b->element_format =
        is_type(format, ConfigBlobType::String) ? buffer_element_format_from_keyword(format.string_value()) : BUFFER_UNKNOWN;
    // A negative count or an oversized product would wrap into a huge or tiny buffer; such a buffer gets size 0.
    const u64 size = elements > 0 ? u64(elements) * buffer_element_size(b->element_format) : 0;
    // 100 elements of R32G32B32A32F give 1600 bytes. The product is formed in 64 bits, so this
    // comparison sees the true value before it is narrowed.
    b->size = size <= 0xffffffffu ? u32(size) : 0;
    b->uav = element.member("uav").bool_value(false);
    return b;
}

// Checks what the context does not check itself. A refused entry stays in the set with its
// description but gets no index, so find still returns it. Raw buffers pass without a test.
void RenderResourceSet::allocate_entry(const RenderResourceEntry &entry, RenderResourceContext &context)
{
    const u32 type = handle_type(entry.resource);
    if (type == HANDLE_RENDER_TARGET) {
        auto &r = *static_cast<RenderResource *>(entry.resource);
        // Read back as signed, so a negative size stored in the unsigned field fails the lower
        // bound and appears as a negative number in the log.
        const i32 w = i32(r.width), h = i32(r.height);
        if (w < 1 || w > MAX_TARGET_SIZE || h < 1 || h > MAX_TARGET_SIZE) {
            log_error("RenderResourceSet",
                      format_message("Render target %s is %d x %d pixels, outside 1..%d; it gets no GPU object",
                                     format_id32(IdString32::from_id(entry.name)), w, h, MAX_TARGET_SIZE));
            return;
        }
    } else if (type == HANDLE_TEXTURE) {
        // A texture without a size (or with a negative one) would reach the device as 4294967295 pixels a side.
        const auto &t = *static_cast<TextureDescription *>(entry.resource);
        const i32 w = i32(t.core.width), h = i32(t.core.height);
        if (w < 1 || w > MAX_TARGET_SIZE || h < 1 || h > MAX_TARGET_SIZE) {
            log_error("RenderResourceSet",
                      format_message("Texture %s is %d x %d pixels, outside 1..%d; it gets no GPU object",
                                     format_id32(IdString32::from_id(entry.name)), w, h, MAX_TARGET_SIZE));
            return;
        }
    } else if (type == HANDLE_RELATIVE_RENDER_TARGET && !static_cast<RenderResource *>(entry.resource)->follows) {
        // A relative target may have no size of its own yet, so the check is whether it follows
        // anything. The pointer is null after an unknown name as well as after a dependency loop.
        log_error("RenderResourceSet",
                  format_message("Render target %s depends on a resource that does not exist; it gets no GPU object",
                                 format_id32(IdString32::from_id(entry.name))));
        return;
    }
    // Writes the new handle into the shared description, so the entry in the list sees it although
    // parse_element passes a local copy.
    context.allocate(entry.resource);
}

void RenderResourceSet::allocate_all(RenderResourceContext &context)
{
    // Runs in order of name id, not in parsing order, so a relative target may be recorded before
    // the one it follows.
    for (const RenderResourceEntry &e : m_entries)
        if (owned(e))
            allocate_entry(e, context);
}

void RenderResourceSet::release_all(RenderResourceContext &context)
{
    // Releasing strips each handle of its index, so a second call records nothing, and
    // allocate_all can then create the same entries again.
    for (const RenderResourceEntry &e : m_entries)
        if (owned(e))
            context.release(e.resource);
}

} // namespace ironfern
