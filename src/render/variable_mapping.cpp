/*
 * Turns a shader template's layout into tables saying where each variable lies in a flat data
 * image, and writes values into such images through them. build() sends resources and
 * automatically filled matrices to an entry list, bone palettes to fixed slots, and other
 * variables to arrays sorted by type and name. group_entries() then orders the entries by kind.
 * The setters look up the sorted arrays, so they only work after build(). Threads sharing a built
 * mapping can add context plans to it through an atomic key per slot. build_default_values() makes
 * the starting image from the layout and the library's defaults.
 */
#include "render/variable_mapping.h"

#include "foundation/id_string.h"
#include "render/shader_instance.h"
#include "render/shader_template.h"
#include "render/shader_template_desc.h"
#include "render/shader_variable_block.h"

#include <algorithm>
#include <cstring>

namespace ironfern {

namespace variable_mapping_detail {

// Written into the reference of each own constant buffer in a default image, in place of a real
// buffer.
constexpr u32 NO_CONSTANT_BUFFER = 0x04ffffff;
constexpr u32 NO_RESOURCE = 0xffffff;
constexpr u32 OBJECT_FLAG_NAME = 0x5535c51f;

bool is_own_buffer(u32 kind)
{
    return kind == BINDING_CONSTANT_BUFFER || kind == BINDING_CONSTANT_BUFFER_2;
}
// Wider than is_own_buffer: every kind accepted here uses up one index of constant_buffer_layouts,
// whether or not its layout is read.
bool is_buffer(u32 kind)
{
    return kind <= BINDING_CONSTANT_BUFFER_2;
}
bool is_resource(u32 kind)
{
    return kind >= 3 && kind <= 6;
}

// An array declared with count 0 is taken as one element, and a non-array type ignores its count.
// The result is at least 1, so storage() can subtract 1 from it.
u32 element_count(u32 type, u32 count)
{
    return shader_variable_is_array(type) && count ? count : 1;
}

// Bytes from a declaration's position to the end of its last element.
u64 storage(u32 type, u32 count, u32 stride)
{
    // The last element has no padding behind it: three elements of 4 bytes at stride 16 take 2 *
    // 16 + 4 = 36 bytes, not 48.
    return u64(element_count(type, count) - 1) * stride + shader_variable_element_size(type);
}

// Arguments are 64-bit so that sums of 32-bit offsets and sizes from the layout cannot wrap and
// pass the test. Ending exactly at size is allowed.
bool fits(u64 position, u64 bytes, u64 size)
{
    return position + bytes <= size;
}

// A variable that build() found and has yet to sort; position is already absolute in the image,
// base offset included.
struct Collected {
    u32 type;
    u32 count;
    u32 name;
    u32 position;
    u32 stride;
};

// Positions [first, end) of the declarations with that name in the type's range.
template <class F> void each_declaration(const VariableMapping &mapping, u32 type, u32 name, F &&write)
{
    // find() answers relative to the type's range, hence the added range.first below. The loop
    // stops at the end of the range, so an equal name under the next type is not written.
    const i32 found = mapping.find(type, name);
    if (found < 0)
        return;
    const ShaderVariableTypeRange range = mapping.type_range(type);
    for (u32 i = range.first + u32(found); i < range.first + range.count && mapping.names()[i] == name; ++i)
        write(mapping.declarations()[i]);
}

// The first run of consecutive declarations with the name, over all types in declaration order.
template <class F> void each_in_first_run(const VariableMapping &mapping, u32 name, F &&write)
{
    // Names are sorted only within each type, and the caller gives no type, so this has to be a
    // linear scan instead of a binary search.
    const Array<u32> &names = mapping.names();
    u32 i = 0;
    while (i < names.size() && names[i] != name)
        ++i;
    for (; i < names.size() && names[i] == name; ++i)
        write(mapping.declarations()[i]);
}

// Bytes an entry writes: a resource handle and the object flag are one word, everything else one matrix.
u32 entry_bytes(const MappingEntry &e)
{
    // group_entries() derives the overlap test from these sizes, so they must agree with what is
    // really written and with the bounds checked when the entry was added.
    return e.mode == MAPPING_RESOURCE || (e.mode == MAPPING_COMPUTED && e.source == AUTOMATIC_OBJECT_FLAG) ? 4 : 64;
}

// Only plain job matrices and the two world-view products get groups of their own. Inverses, the
// other computed values and the object flag all land in ENTRY_GROUP_OTHER.
u32 entry_group(const MappingEntry &e)
{
    switch (e.mode) {
    case MAPPING_RESOURCE: return ENTRY_GROUP_RESOURCE;
    case MAPPING_JOB_MATRIX:
        switch (e.source) {
        case JOB_WORLD: return ENTRY_GROUP_WORLD;
        case JOB_VIEW: return ENTRY_GROUP_VIEW;
        case JOB_PROJ: return ENTRY_GROUP_PROJ;
        default: return ENTRY_GROUP_LAST_WORLD;
        }
    case MAPPING_COMPUTED:
        if (e.source == AUTOMATIC_WORLD_VIEW)
            return ENTRY_GROUP_WORLD_VIEW;
        if (e.source == AUTOMATIC_WORLD_VIEW_PROJ)
            return ENTRY_GROUP_WORLD_VIEW_PROJ;
        return ENTRY_GROUP_OTHER;
    default: return ENTRY_GROUP_OTHER;
    }
}

// A half-open byte range. It is 64-bit because a destination near the top of the 32-bit range plus
// 64 would wrap.
struct Span {
    u64 begin, end;
};

} // namespace variable_mapping_detail

VariableMapping::VariableMapping(Allocator &allocator)
    : m_entries(allocator), m_grouped(allocator), m_automatic_names(allocator), m_names(allocator), m_declarations(allocator),
      m_plan_copies(allocator)
{
    using namespace variable_mapping_detail;
    // The position of a name in this list becomes its code, so the order has to match the
    // AUTOMATIC_ enumerators that register_automatic() switches on. The loop's 14 has to follow
    // the length of the list.
    static const char *const NAMES[] = {"bones",
                                        "last_bones",
                                        "world",
                                        "inv_world",
                                        "view",
                                        "inv_view",
                                        "proj",
                                        "world_view",
                                        "inv_world_view",
                                        "view_proj",
                                        "inv_view_proj",
                                        "world_view_proj",
                                        "bounding_volume",
                                        "last_world"};
    for (u32 code = 0; code < 14; ++code)
        m_automatic_names.push_back({IdString32(NAMES[code]).id, code});
    m_automatic_names.push_back({OBJECT_FLAG_NAME, AUTOMATIC_OBJECT_FLAG});
    // automatic_code() searches by halving, so the table must be in ascending order of name id,
    // not of code.
    for (u32 i = 1; i < m_automatic_names.size(); ++i)
        for (u32 j = i; j > 0 && m_automatic_names[j].name < m_automatic_names[j - 1].name; --j) {
            const AutomaticName t = m_automatic_names[j];
            m_automatic_names[j] = m_automatic_names[j - 1];
            m_automatic_names[j - 1] = t;
        }
    // NONE marks a free place; register_automatic() takes the first free one in each list.
    for (MatrixSlotList &list : m_matrix_slots)
        for (u32 i = 0; i < 8; ++i) {
            list.offsets[i] = MatrixSlotList::NONE;
            list.counts[i] = 0;
        }
}

// Binary search over the half-open range [lo, hi). -1 tells build() that the name is an ordinary
// variable, to be filled through the setters.
i32 VariableMapping::automatic_code(u32 name) const
{
    using namespace variable_mapping_detail;
    u32 lo = 0, hi = m_automatic_names.size();
    while (lo < hi) {
        const u32 mid = (lo + hi) / 2;
        if (name > m_automatic_names[mid].name)
            lo = mid + 1;
        else if (name == m_automatic_names[mid].name)
            return i32(m_automatic_names[mid].code);
        else
            hi = mid;
    }
    return -1;
}

// A lower-bound search inside the type's part of m_names. The result counts from the start of that
// part: with a range starting at 10, a name stored at 12 gives 2.
i32 VariableMapping::find(u32 type, u32 name) const
{
    using namespace variable_mapping_detail;
    const ShaderVariableTypeRange range = type_range(type);
    u32 lo = range.first, hi = range.first + range.count;
    // The first of equal names: several buffers may declare one.
    while (lo < hi) {
        const u32 mid = (lo + hi) / 2;
        if (m_names[mid] < name)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo < range.first + range.count && m_names[lo] == name ? i32(lo - range.first) : -1;
}

// Files one automatic variable by its code: bones into a palette slot, everything else as an entry
// for later filling. A destination that does not fit the image is dropped without a report.
void VariableMapping::register_automatic(u32 code, u32 destination, u32 element_count)
{
    using namespace variable_mapping_detail;
    // The object flag is one word; everything else, a skinning destination included, is at least one matrix.
    if (!fits(destination, code == AUTOMATIC_OBJECT_FLAG ? 4 : 64, m_data_size))
        return;
    switch (code) {
    case AUTOMATIC_BONES:
    case AUTOMATIC_LAST_BONES:
        for (u32 i = 0; i < 8; ++i) {
            MatrixSlotList &list = m_matrix_slots[code];
            if (list.offsets[i] != MatrixSlotList::NONE)
                continue;
            // A palette never runs past its declaration nor out of the image.
            const u32 room = (m_data_size - destination) / 64;
            // The check at the top guarantees room for at least one matrix. In an image of 1024
            // bytes a palette at 256 has room for (1024 - 256) / 64 = 12, so a declared count of
            // 64 becomes 12, and a count of 0 becomes 1.
            list.offsets[i] = destination;
            list.counts[i] = element_count < 1 ? 1 : (element_count < room ? element_count : room);
            return;
        }
        return; // a ninth destination is dropped
    case AUTOMATIC_WORLD: m_entries.push_back({destination, MAPPING_JOB_MATRIX, JOB_WORLD}); return;
    case AUTOMATIC_VIEW: m_entries.push_back({destination, MAPPING_JOB_MATRIX, JOB_VIEW}); return;
    case AUTOMATIC_PROJ: m_entries.push_back({destination, MAPPING_JOB_MATRIX, JOB_PROJ}); return;
    case AUTOMATIC_LAST_WORLD: m_entries.push_back({destination, MAPPING_JOB_MATRIX, JOB_LAST_WORLD}); return;
    case AUTOMATIC_INV_WORLD: m_entries.push_back({destination, MAPPING_JOB_INVERSE, JOB_WORLD}); return;
    case AUTOMATIC_INV_VIEW: m_entries.push_back({destination, MAPPING_JOB_INVERSE, JOB_VIEW}); return;
    // The remaining codes keep their own value as the source, which is how entry_bytes() and
    // entry_group() recognise the object flag and the world-view products.
    default: m_entries.push_back({destination, MAPPING_COMPUTED, code}); return;
    }
}

// Can be called again on the same mapping: everything from the previous build is dropped first.
// These resets are not synchronised, so no other thread may use the mapping until build() returns.
void VariableMapping::build(const ShaderTemplateDesc &desc)
{
    using namespace variable_mapping_detail;
    m_entries.clear();
    m_names.clear();
    m_declarations.clear();
    m_plan_copies.clear();
    // Key 0 makes a slot claimable again. The old plans have to go because their copies point into
    // m_plan_copies, which is resized below.
    for (ContextPlanSlot &slot : m_plans) {
        slot.key.store(0, std::memory_order_relaxed);
        slot.plan = {};
    }
    for (ShaderVariableTypeRange &r : m_type_ranges)
        r = {0, 0};
    for (MatrixSlotList &list : m_matrix_slots)
        for (u32 i = 0; i < 8; ++i) {
            list.offsets[i] = MatrixSlotList::NONE;
            list.counts[i] = 0;
        }
    // Must be set before the bindings are walked, since register_automatic() checks destinations
    // against it.
    m_data_size = desc.layout.data_size;
    // One counter for every mapping: what a job kept from an earlier build, or from a mapping that lived at this
    // address before, never matches.
    static std::atomic<u64> s_serials{0};
    // Adding 1 makes the first serial 1. Relaxed order is enough, as only the uniqueness of the
    // number matters.
    m_serial = s_serials.fetch_add(1, std::memory_order_relaxed) + 1;

    Array<Collected> plain(m_names.allocator());
    // Index into constant_buffer_layouts. It advances for every buffer binding, own or not, and
    // never for resources, so a skipped buffer still keeps later ones paired with their layouts.
    u32 k = 0;
    for (const ShaderBinding &b : desc.layout.bindings) {
        if (is_resource(b.kind)) {
            if (fits(b.slot_offset, 4, m_data_size))
                m_entries.push_back({b.slot_offset, MAPPING_RESOURCE, b.name});
            continue;
        }
        if (!is_buffer(b.kind))
            continue;
        if (is_own_buffer(b.kind) && k < desc.constant_buffer_layouts.size()) {
            const ConstantBufferLayout &layout = desc.constant_buffer_layouts[k];
            for (const ShaderVariableDesc &v : layout.variables) {
                // Summed in 64 bits; a position beyond 32 bits is skipped instead of wrapping
                // round to the start of the image.
                const u64 position = u64(layout.base_offset) + v.offset;
                if (position > 0xffffffffull)
                    continue;
                // The name alone decides, whatever the declared type. An automatic variable never
                // reaches the sorted arrays, so the setters do not find it.
                const i32 code = automatic_code(v.name);
                if (code >= 0) {
                    register_automatic(u32(code), u32(position), v.element_count);
                    continue;
                }
                // The type is tested first because it later indexes m_type_ranges. The storage
                // test is what lets the setters write at a declaration's offset without knowing
                // the image size.
                if (v.type >= SHADER_VARIABLE_TYPE_COUNT ||
                    !fits(position, storage(v.type, v.element_count, v.stride), m_data_size))
                    continue;
                plain.push_back({v.type, v.element_count, v.name, u32(position), v.stride});
            }
        }
        ++k;
    }

    // Insertion sort keeps the declaration order among equal (type, name): the first run is the first declared.
    for (u32 i = 1; i < plain.size(); ++i)
        for (u32 j = i; j > 0; --j) {
            const Collected &a = plain[j - 1], &b = plain[j];
            if (a.type < b.type || (a.type == b.type && a.name <= b.name))
                break;
            const Collected t = plain[j];
            plain[j] = plain[j - 1];
            plain[j - 1] = t;
        }
    for (u32 i = 0; i < plain.size(); ++i) {
        const Collected &c = plain[i];
        // Sorted types 0, 0, 2 give the ranges {0, 2}, {0, 0} and {2, 1}; a type with no variables
        // keeps an empty range, in which find() finds nothing. m_names and m_declarations stay
        // parallel, index for index.
        if (i == 0 || plain[i - 1].type != c.type)
            m_type_ranges[c.type].first = i;
        ++m_type_ranges[c.type].count;
        m_names.push_back(c.name);
        m_declarations.push_back({c.type, shader_variable_is_array(c.type) ? c.count : 1, c.position, c.stride});
    }
    // Each declaration gives at most one copy, so a slot never needs more room than this.
    m_plan_copies.resize(CONTEXT_PLAN_SLOTS * m_declarations.size());
    // Needs the complete entry list, so it comes after all bindings.
    group_entries();
}

// Makes a copy of the entries ordered by group. Reordering is only harmless when no two entries
// write the same bytes, so on an overlap it returns early with m_grouped empty and every first at
// NONE.
void VariableMapping::group_entries()
{
    using namespace variable_mapping_detail;
    m_grouped.clear();
    m_groups = {};
    for (u32 &first : m_groups.first)
        first = GroupedEntries::NONE;
    const u32 n = m_entries.size();
    Array<Span> spans(m_entries.allocator());
    spans.resize(n);
    for (u32 i = 0; i < n; ++i)
        spans[i] = {m_entries[i].destination, u64(m_entries[i].destination) + entry_bytes(m_entries[i])};
    std::sort(spans.begin(), spans.end(), [](const Span &a, const Span &b) { return a.begin < b.begin; });
    // Sorted by start: a span overlaps an earlier one when it starts before the furthest end so far.
    u64 furthest = 0;
    for (u32 i = 0; i < n; ++i) {
        // Ranges that merely touch are fine. With [0, 64), [64, 128) and [100, 104) the third
        // starts before 128, so grouping is given up.
        if (i > 0 && spans[i].begin < furthest)
            return;
        furthest = std::max(furthest, spans[i].end);
    }
    m_grouped.resize(n);
    u32 at = 0;
    // One pass per group keeps the entries of a group in the order build() added them.
    for (u32 g = 0; g < ENTRY_GROUPS; ++g) {
        const u32 begin = at;
        for (const MappingEntry &e : m_entries)
            if (entry_group(e) == g)
                m_grouped[at++] = e;
        m_groups.first[g] = at > begin ? m_grouped[begin].destination : GroupedEntries::NONE;
        // A matrix group with several destinations cannot be served from first[g] alone, and this
        // flag says so. Resources and the mixed group are left out, as their entries differ in
        // what they write.
        if (g != ENTRY_GROUP_RESOURCE && g != ENTRY_GROUP_OTHER && at - begin > 1)
            m_groups.repeated = true;
        // A group starts where the one before it ends: sizes 2, 0 and 1 give the ends 2, 2 and 3.
        m_groups.ends[g] = at;
    }
    // Points into m_grouped, so that array must not grow or shrink until the next grouping.
    m_groups.entries = m_grouped.data();
}

// Reserves a free plan slot and returns its storage for copies, or null with slot untouched when
// all are taken. A key of 0 means free, 1 means claimed and still being filled, and other values
// are the stamp of a published plan. Only build() frees slots here.
ContextCopy *VariableMapping::claim_context_plan(u32 &slot) const
{
    for (u32 i = 0; i < CONTEXT_PLAN_SLOTS; ++i) {
        u64 free = 0;
        // The plain load skips taken slots cheaply; the exchange then lets just one of several
        // competing threads win the slot.
        if (m_plans[i].key.load(std::memory_order_relaxed) == 0 &&
            m_plans[i].key.compare_exchange_strong(free, 1, std::memory_order_acquire)) {
            slot = i;
            // Each slot owns a stretch as long as the declaration list: with 5 declarations, slot
            // 1 starts at copy 5.
            return m_plan_copies.data() + u64(i) * m_declarations.size();
        }
    }
    return nullptr;
}

// Second half of claim_context_plan(), for the thread that got the slot. The stamp must be neither
// 0 nor 1, which already mean free and claimed.
const ContextPlan *VariableMapping::publish_context_plan(u32 slot, u64 stamp, u32 value_size,
                                                         const ContextPlan &plan) const
{
    ContextPlanSlot &s = m_plans[slot % CONTEXT_PLAN_SLOTS];
    s.value_size = value_size;
    s.plan = plan;
    // Replaces whatever pointer the caller's plan held with the slot's own storage, where the
    // copies must have been written.
    s.plan.copies = m_plan_copies.data() + u64(slot % CONTEXT_PLAN_SLOTS) * m_declarations.size();
    // Has to come last: a thread that reads this stamp with acquire order then also sees the
    // finished plan and its copies.
    s.key.store(stamp, std::memory_order_release);
    return &s.plan;
}

// --- Templates --------------------------------------------------------------------------------------------------

void build_mapping(ShaderTemplate &t)
{
    using namespace variable_mapping_detail;
    if (t.mapping && t.desc)
        t.mapping->build(*t.desc);
}

// Frees the old image and builds a new one in layers: zeros, then the markers for absent resources
// and buffers, then the library's values on top. Without defaults, description or allocator the
// template is left with no image.
void build_default_values(ShaderTemplate &t, const ShaderLibraryDefaults *defaults)
{
    using namespace variable_mapping_detail;
    if (t.default_values && t.allocator)
        t.allocator->deallocate(t.default_values);
    t.default_values = nullptr;
    if (!defaults || !defaults->data || !t.desc || !t.allocator)
        return;
    const ShaderTemplateDesc &desc = *t.desc;
    const u32 size = desc.layout.data_size;
    // An empty layout still gets 16 bytes, so default_values is not null for it.
    MemoryBlock block = t.allocator->allocate(size ? size : 16, 16);
    if (!block.pointer)
        allocation_failed(*t.allocator, size ? size : 16, 16);
    u8 *image = static_cast<u8 *>(block.pointer);
    std::memset(image, 0, size);

    // Counted as in build(), so that both pair the same binding with the same layout.
    u32 k = 0;
    for (const ShaderBinding &b : desc.layout.bindings) {
        if (is_resource(b.kind) && fits(b.slot_offset, 4, size)) {
            const u32 none = variable_mapping_detail::NO_RESOURCE;
            std::memcpy(image + b.slot_offset, &none, 4);
        }
        if (!is_buffer(b.kind))
            continue;
        if (is_own_buffer(b.kind) && k < desc.constant_buffer_layouts.size() &&
            fits(b.slot_offset, sizeof(ConstantBufferReference), size)) {
            const ConstantBufferLayout &l = desc.constant_buffer_layouts[k];
            const ConstantBufferReference r = {variable_mapping_detail::NO_CONSTANT_BUFFER, 0, l.base_offset, l.size,
                                               0};
            std::memcpy(image + b.slot_offset, &r, sizeof r);
        }
        ++k;
    }

    // Header, records and entries are library data: each read is bounded by the block's size, and a value that
    // does not lie inside the block, or a position its floats do not fit at, is skipped.
    const u8 *data = static_cast<const u8 *>(defaults->data);
    const u64 bytes = defaults->size;
    u32 counts[2];
    if (bytes >= 8) {
        std::memcpy(counts, data, 8);
        // The block starts with two counts, then counts[0] records of 16 bytes, which are stepped
        // over, then counts[1] entries of 12 bytes. With counts 2 and 5 the entries start at 8 + 2
        // * 16 = 40, and the third lies at 64.
        const u64 first_entry = 8 + u64(counts[0]) * 16;
        // Stops at the first entry that runs past the block, so an oversized count costs no more
        // than the block's length.
        for (u32 e = 0; e < counts[1] && fits(first_entry + u64(e) * 12, 12, bytes); ++e) {
            u32 entry[3];
            std::memcpy(entry, data + first_entry + u64(e) * 12, 12);
            // value is a byte offset from the start of the block, not the number itself.
            const u32 name = entry[0], components = entry[1], value = entry[2];
            if (components < 1 || components > 4 || !fits(value, u64(components) * 4, bytes))
                continue;
            // The description is searched instead of the mapping, so variables with automatic
            // names get their defaults too. A later entry for the same name overwrites an earlier
            // one.
            u32 found = 0, layout = 0;
            for (const ShaderBinding &b : desc.layout.bindings) {
                if (!is_buffer(b.kind))
                    continue;
                if (is_own_buffer(b.kind) && layout < desc.constant_buffer_layouts.size()) {
                    const ConstantBufferLayout &l = desc.constant_buffer_layouts[layout];
                    for (const ShaderVariableDesc &v : l.variables) {
                        const u64 position = u64(l.base_offset) + v.offset;
                        if (v.name != name || found == 8)
                            continue;
                        // Counted before the bounds test, so a match that does not fit still uses
                        // up one of the eight.
                        ++found;
                        if (fits(position, u64(components) * 4, size))
                            std::memcpy(image + position, data + value, u64(components) * 4);
                    }
                }
                ++layout;
            }
        }
    }
    // The template owns the image from here on; the next call gives it back to t.allocator.
    t.default_values = image;
}

// --- Setters on one image ---------------------------------------------------------------------------------------

namespace variable_mapping_detail {

// Writes the value to every declaration of that name under this type, and does nothing for an
// unknown name. T must not be larger than the type's element, because build() checked only that
// size against the image.
template <class T> void set_typed(const VariableMapping &mapping, void *image, u32 type, u32 name, const T &value)
{
    each_declaration(mapping, type, name, [&](const ShaderVariableDecl &d) {
        std::memcpy(static_cast<u8 *>(image) + d.offset, &value, sizeof value);
    });
}

} // namespace variable_mapping_detail

void set_scalar(const VariableMapping &mapping, void *image, u32 name, f32 value)
{
    using namespace variable_mapping_detail;
    set_typed(mapping, image, SHADER_VARIABLE_SCALAR, name, value);
}

// Taken as a reference to an array so that sizeof in set_typed() is 8 bytes, not the size of a
// pointer.
void set_vector2(const VariableMapping &mapping, void *image, u32 name, const f32 (&value)[2])
{
    using namespace variable_mapping_detail;
    set_typed(mapping, image, SHADER_VARIABLE_VECTOR2, name, value);
}

void set_vector3(const VariableMapping &mapping, void *image, u32 name, const Vector3 &value)
{
    using namespace variable_mapping_detail;
    set_typed(mapping, image, SHADER_VARIABLE_VECTOR3, name, value);
}

void set_vector4(const VariableMapping &mapping, void *image, u32 name, const Vector4 &value)
{
    using namespace variable_mapping_detail;
    set_typed(mapping, image, SHADER_VARIABLE_VECTOR4, name, value);
}

// Does not go through set_typed() because the matrix is transposed on its way into the image.
void set_matrix4x4(const VariableMapping &mapping, void *image, u32 name, const Matrix4x4 &value)
{
    using namespace variable_mapping_detail;
    each_declaration(mapping, SHADER_VARIABLE_MATRIX4X4, name, [&](const ShaderVariableDecl &d) {
        store_transposed(static_cast<u8 *>(image) + d.offset, value);
    });
}

void set_matrix4x4_array(const VariableMapping &mapping, void *image, u32 name, const Matrix4x4 *values, u32 count)
{
    using namespace variable_mapping_detail;
    each_declaration(mapping, SHADER_VARIABLE_MATRIX4X4_ARRAY, name, [&](const ShaderVariableDecl &d) {
        const u64 end = storage(d.type, d.array_count, d.element_padding);
        // Ends at whichever comes first: the caller's count, the declared count or the end of the
        // storage. Six matrices for an array of four at stride 64 write the first four.
        for (u32 i = 0; i < count && i < d.array_count && fits(u64(i) * 64, 64, end); ++i)
            store_transposed(static_cast<u8 *>(image) + d.offset + u64(i) * 64, values[i]);
    });
}

void set_integer(const VariableMapping &mapping, void *image, u32 name, i32 value)
{
    using namespace variable_mapping_detail;
    set_typed(mapping, image, SHADER_VARIABLE_INTEGER, name, value);
}

void set_word(const VariableMapping &mapping, void *image, u32 name, u32 value)
{
    using namespace variable_mapping_detail;
    set_typed(mapping, image, SHADER_VARIABLE_WORD, name, value);
}

void set_boolean(const VariableMapping &mapping, void *image, u32 name, bool value)
{
    using namespace variable_mapping_detail;
    // Widened to a 32-bit 0 or 1, so four bytes are written, not the one of a C++ bool.
    set_typed(mapping, image, SHADER_VARIABLE_BOOLEAN, name, u32(value ? 1 : 0));
}

// The index counts 4-byte words from the start of the variable, not elements at their stride. With
// 36 bytes of storage, index 8 is the last accepted (32 + 4 = 36) and 9 is ignored.
void set_scalar_element(const VariableMapping &mapping, void *image, u32 name, u32 index, f32 value)
{
    using namespace variable_mapping_detail;
    each_in_first_run(mapping, name, [&](const ShaderVariableDecl &d) {
        // The index comes from scripts: past the declaration's storage it would reach another variable.
        if (fits(u64(index) * 4, 4, storage(d.type, d.array_count, d.element_padding)))
            std::memcpy(static_cast<u8 *>(image) + d.offset + u64(index) * 4, &value, 4);
    });
}

// Copies packed source elements into the variable's own spacing. Source data beyond the declared
// array is ignored, and elements the source does not cover keep their old contents.
void set_array(const VariableMapping &mapping, void *image, u32 name, u32 element_size, u32 byte_count,
               const void *data)
{
    using namespace variable_mapping_detail;
    const u8 *source = static_cast<const u8 *>(data);
    each_in_first_run(mapping, name, [&](const ShaderVariableDecl &d) {
        u8 *destination = static_cast<u8 *>(image) + d.offset;
        const u64 stride = d.element_padding, n = d.array_count;
        // The last element of an array has no padding after it: its storage ends with the element.
        const u64 end = storage(d.type, d.array_count, d.element_padding);
        if (element_size == stride) {
            // Equal spacing allows a single copy, cut at the storage end: three 12-byte elements
            // at stride 16 end at 44, so a 48-byte source loses its last 4 bytes.
            const u64 bytes = std::min<u64>(std::min<u64>(byte_count, stride * n), end);
            std::memcpy(destination, source, bytes);
            return;
        }
        // Guards the division below.
        if (!element_size)
            return;
        // Rounds down, so an incomplete element at the end of the source is dropped.
        const u64 elements = std::min<u64>(byte_count / element_size, n);
        for (u64 i = 0; i < elements; ++i) {
            const u64 at = i * stride;
            if (at >= end)
                break;
            // Limited by the stride so that an element never spills into the next one, and by the
            // storage end for the last. With 4-byte elements at stride 16, source bytes 0, 4 and 8
            // go to 0, 16 and 32.
            const u64 bytes = std::min<u64>(std::min<u64>(element_size, stride), end - at);
            std::memcpy(destination + at, source + i * element_size, bytes);
        }
    });
}

} // namespace ironfern
