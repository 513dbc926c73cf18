/*
 * Keeps shader variable values in one byte buffer, described by parallel arrays of names and
 * declarations, next to lists of resource handles and volume sets. Declaring or merging only
 * appends entries; finalize_layout then sorts them by type and name, assigns offsets, moves old
 * values into new storage and rebuilds the per-type ranges. Lookups by type and name go through
 * those ranges, so a new variable can be set only after finalizing. Indices from find count within
 * one type's range and may shift at the next finalize.
 */
#include "render/shader_variable_block.h"

#include <atomic>
#include <cstring>
#include <xmmintrin.h>

namespace ironfern {

namespace shader_variable_block_detail {

constexpr u32 ELEMENT_SIZES[SHADER_VARIABLE_TYPE_COUNT] = {4, 8, 12, 16, 64, 4, 4, 4, 4, 8, 12, 16, 64, 4, 4, 4};

// An array declared with count 0 still gets one element of storage, though the array writers put
// nothing in it.
u32 storage_elements(u32 array_count) { return array_count ? array_count : 1; }

bool sorts_before(u32 type_a, u32 name_a, u32 type_b, u32 name_b)
{
    // Type comes first so that a type's variables form one contiguous run; names ascend within it,
    // which lets find_value stop early.
    return type_a != type_b ? type_a < type_b : name_a < name_b;
}

u64 mix(u64 h, u64 word)
{
    h ^= word + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    h ^= h >> 31;
    h *= 0xbf58476d1ce4e5b9ull;
    return h ^ (h >> 29);
}

} // namespace shader_variable_block_detail

// Swaps rows and columns on the way: source element 1 lands at element 4. Unaligned loads and
// stores are needed because value storage is requested with 4-byte alignment only.
void store_transposed(u8 *destination, const Matrix4x4 &m)
{
    __m128 r0 = _mm_loadu_ps(m.m), r1 = _mm_loadu_ps(m.m + 4), r2 = _mm_loadu_ps(m.m + 8), r3 = _mm_loadu_ps(m.m + 12);
    _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
    f32 *out = reinterpret_cast<f32 *>(destination);
    _mm_storeu_ps(out, r0);
    _mm_storeu_ps(out + 4, r1);
    _mm_storeu_ps(out + 8, r2);
    _mm_storeu_ps(out + 12, r3);
}

using namespace shader_variable_block_detail;

u32 shader_variable_element_size(u32 type) { return type < SHADER_VARIABLE_TYPE_COUNT ? ELEMENT_SIZES[type] : 0; }

u64 ShaderVariableBlock::next_generation()
{
    // One counter for every block: a block made where another one died never takes up that one's generation.
    static std::atomic<u64> s_generations{0};
    return s_generations.fetch_add(1, std::memory_order_relaxed) + 1;
}

ShaderVariableBlock::ShaderVariableBlock(Allocator &allocator)
    : m_allocator(&allocator), m_resources(allocator), m_names(allocator), m_declarations(allocator),
      m_volume_sets(allocator)
{
}

ShaderVariableBlock::~ShaderVariableBlock()
{
    if (m_values)
        m_allocator->deallocate(m_values);
}

// --- Declaring --------------------------------------------------------------------------------------------------

void ShaderVariableBlock::add_variable(const ShaderVariableDeclaration &d)
{
    // The key is name and type together. A repeat is ignored even when its array count differs, so
    // the first count stays.
    for (u32 i = 0; i < m_names.size(); ++i)
        if (m_names[i] == d.name_id && m_declarations[i].type == d.type)
            return;
    m_names.push_back(d.name_id);
    // A non-array type is forced to count 1. The missing offset marks an entry without storage,
    // which keeps finalize_layout from copying an old value for it.
    m_declarations.push_back(
        {d.type, shader_variable_is_array(d.type) ? d.array_count : 1u, SHADER_VARIABLE_NO_OFFSET, d.element_padding});
    m_finalized = false;
    touch();
}

void ShaderVariableBlock::add_resource(u32 name)
{
    if (find_resource(name) >= 0)
        return;
    m_resources.push_back({name, SHADER_RESOURCE_NONE});
    m_finalized = false;
    touch();
}

void ShaderVariableBlock::add_volume_set(u32 name, const VolumeRecord *records, u32 record_count)
{
    m_volume_sets.push_back({name, records, record_count});
    touch();
}

void ShaderVariableBlock::finalize_layout()
{
    // Without new declarations nothing moves, so value pointers and indices handed out earlier
    // stay good.
    if (m_finalized)
        return;
    touch();
    const u32 n = m_names.size();
    // Insertion sort of the two parallel arrays: blocks hold tens of variables, and the old offsets ride along in
    // the declarations, so no scratch list is needed to carry values over.
    for (u32 i = 1; i < n; ++i) {
        const u32 name = m_names[i];
        const ShaderVariableDecl decl = m_declarations[i];
        u32 j = i;
        for (; j > 0 && sorts_before(decl.type, name, m_declarations[j - 1].type, m_names[j - 1]); --j) {
            m_names[j] = m_names[j - 1];
            m_declarations[j] = m_declarations[j - 1];
        }
        m_names[j] = name;
        m_declarations[j] = decl;
    }

    // Rebuilt from the sorted order: types 0, 0, 3 give type 0 first 0 and count 2, type 3 first 2
    // and count 1.
    for (ShaderVariableTypeRange &r : m_type_ranges)
        r = {0, 0};
    // Each offset is the running size rounded up to 4: elements of 4, 12 and 64 bytes go to 0, 4
    // and 16, for a total of 80. The sum is 64-bit so that an oversized total is noticed before it
    // is narrowed.
    u64 size = 0;
    for (u32 i = 0; i < n; ++i) {
        const ShaderVariableDecl &d = m_declarations[i];
        if (d.type < SHADER_VARIABLE_TYPE_COUNT) {
            if (i == 0 || m_declarations[i - 1].type != d.type)
                m_type_ranges[d.type].first = i;
            ++m_type_ranges[d.type].count;
        }
        size = (size + 3) & ~u64(3);
        size += u64(shader_variable_element_size(d.type)) * storage_elements(d.array_count);
    }
    if (size > 0xffffffffull)
        allocation_failed(*m_allocator, size, 4);

    // Fresh storage is zeroed: shaders read every byte of it, and variables new to this layout have no value yet.
    u8 *fresh = nullptr;
    if (size) {
        fresh = static_cast<u8 *>(m_allocator->allocate(size, 4).pointer);
        if (!fresh)
            allocation_failed(*m_allocator, size, 4);
        std::memset(fresh, 0, size);
    }
    // This pass must round and add exactly as the sizing pass did, or the copies would run past
    // the fresh storage.
    u32 offset = 0;
    for (u32 i = 0; i < n; ++i) {
        ShaderVariableDecl &d = m_declarations[i];
        offset = (offset + 3) & ~3u;
        // A declaration's count never changes once made, so its old and new storage have the same size.
        const u32 bytes = shader_variable_element_size(d.type) * storage_elements(d.array_count);
        // d.offset still refers to the old storage here and is replaced just below; the old
        // storage can be freed only after the loop. Entries without an offset keep their zeros.
        if (d.offset != SHADER_VARIABLE_NO_OFFSET && m_values && bytes)
            std::memcpy(fresh + offset, m_values + d.offset, bytes);
        d.offset = offset;
        offset += bytes;
    }
    if (m_values)
        m_allocator->deallocate(m_values);
    m_values = fresh;
    m_value_size = u32(size);
    m_finalized = true;

    // The stamp covers the total size and each entry's name, type, count and offset, but no values
    // or resources, so blocks with equal layouts get equal stamps.
    u64 stamp = mix(0x6c62272e07bb0142ull, m_value_size);
    for (u32 i = 0; i < n; ++i) {
        const ShaderVariableDecl &d = m_declarations[i];
        stamp = mix(stamp, u64(m_names[i]) << 32 | d.type);
        stamp = mix(stamp, u64(d.array_count) << 32 | d.offset);
    }
    // Results 0 and 1 become 2 and 3, so a finalized layout never has either as its stamp.
    m_layout_stamp = stamp < 2 ? stamp + 2 : stamp;
}

void ShaderVariableBlock::merge_declarations(const ShaderVariableBlock &other)
{
    touch();
    // Fixed before the loop: appended entries need no comparison, since other's name and type
    // pairs are already unique among themselves.
    const u32 own = m_names.size();
    for (u32 i = 0; i < other.m_names.size(); ++i) {
        const u32 name = other.m_names[i];
        const ShaderVariableDecl &d = other.m_declarations[i];
        bool present = false;
        for (u32 k = 0; k < own && !present; ++k)
            present = m_names[k] == name && m_declarations[k].type == d.type;
        if (present)
            continue;
        m_names.push_back(name);
        // Only the declaration is taken over; to bring the value too, call finalize_layout and
        // then copy_matching_values.
        m_declarations.push_back({d.type, d.array_count, SHADER_VARIABLE_NO_OFFSET, d.element_padding});
    }
    m_finalized = false;
    for (const ShaderResourceEntry &r : other.m_resources)
        if (find_resource(r.name) < 0)
            m_resources.push_back({r.name, SHADER_RESOURCE_NONE});
    // Sets are appended without a name check; find_volume_set returns the first match, so a set
    // already here hides a later one of the same name.
    for (const VolumeSet &set : other.m_volume_sets)
        m_volume_sets.push_back(set);
}

// Copies what both blocks hold under the same name and type. Both should be finalized first:
// variables without storage here are skipped, and other is searched through its type ranges.
// Variables without a match keep their values.
void ShaderVariableBlock::copy_matching_values(const ShaderVariableBlock &other)
{
    touch();
    for (u32 i = 0; i < m_names.size(); ++i) {
        const ShaderVariableDecl &d = m_declarations[i];
        if (d.offset == SHADER_VARIABLE_NO_OFFSET || !m_values)
            continue;
        const i32 at = other.find_in_range(d.type, m_names[i]);
        if (at < 0)
            continue;
        const ShaderVariableDecl &source = other.m_declarations[other.m_type_ranges[d.type].first + u32(at)];
        if (source.offset == SHADER_VARIABLE_NO_OFFSET || !other.m_values)
            continue;
        // Either side may be the shorter array; neither storage may be passed.
        const u32 mine = storage_elements(d.array_count), theirs = storage_elements(source.array_count);
        // With 4 vectors here and 2 in other, 32 bytes are copied and the last two elements stay
        // as they were.
        const u32 elements = mine < theirs ? mine : theirs;
        std::memcpy(m_values + d.offset, other.m_values + source.offset,
                    u64(shader_variable_element_size(d.type)) * elements);
    }
    // Resources match by name alone, and other's handle replaces the one here even when it is
    // SHADER_RESOURCE_NONE.
    for (const ShaderResourceEntry &r : other.m_resources) {
        const i32 at = find_resource(r.name);
        if (at >= 0)
            m_resources[u32(at)].handle = r.handle;
    }
}

// --- Looking up -------------------------------------------------------------------------------------------------

i32 ShaderVariableBlock::find_in_range(u32 type, u32 name) const
{
    if (type >= SHADER_VARIABLE_TYPE_COUNT)
        return -1;
    // The result counts from the start of the type's range: a match at position 7 in a range
    // starting at 5 returns 2.
    const ShaderVariableTypeRange r = m_type_ranges[type];
    for (u32 i = 0; i < r.count; ++i)
        if (m_names[r.first + i] == name)
            return i32(i);
    return -1;
}

i32 ShaderVariableBlock::find(u32 type, u32 name) const { return find_in_range(type, name); }

const void *ShaderVariableBlock::find_value(u32 type, u32 name) const
{
    if (type >= SHADER_VARIABLE_TYPE_COUNT)
        return nullptr;
    const ShaderVariableTypeRange r = m_type_ranges[type];
    for (u32 i = r.first; i < r.first + r.count; ++i) {
        if (m_names[i] == name)
            return m_values + m_declarations[i].offset;
        if (m_names[i] > name)
            break; // sorted by name within the type
    }
    return nullptr;
}

void *ShaderVariableBlock::value_pointer(u32 type, i32 index) { return slot(type, index); }

// Nothing is checked: index must come from find for the same type on the current layout, and must
// not be its -1.
const void *ShaderVariableBlock::value_pointer(u32 type, i32 index) const
{
    return m_values + m_declarations[m_type_ranges[type].first + u32(index)].offset;
}

ShaderVariableDecl ShaderVariableBlock::declaration(u32 name) const
{
    // Matches by name only. When a name is declared with several types, the finalized order makes
    // the lowest type number win.
    for (u32 i = 0; i < m_names.size(); ++i)
        if (m_names[i] == name)
            return m_declarations[i];
    return {SHADER_VARIABLE_NONE, 0, 0, 0};
}

// finalize_layout does not reorder resources, so an index from here survives it, unlike one from
// find.
i32 ShaderVariableBlock::find_resource(u32 name) const
{
    for (u32 i = 0; i < m_resources.size(); ++i)
        if (m_resources[i].name == name)
            return i32(i);
    return -1;
}

const VolumeSet *ShaderVariableBlock::find_volume_set(u32 name) const
{
    for (const VolumeSet &set : m_volume_sets)
        if (set.name == name)
            return &set;
    return nullptr;
}

// --- Setting values ---------------------------------------------------------------------------------------------

u8 *ShaderVariableBlock::named_slot(u32 type, u32 name)
{
    // A name not declared with this type, or not finalized yet, gives null, and the by-name
    // setters then write nothing.
    const i32 at = find_in_range(type, name);
    return at < 0 ? nullptr : slot(type, at);
}

void ShaderVariableBlock::set_scalar(i32 index, f32 value)
{
    std::memcpy(slot(SHADER_VARIABLE_SCALAR, index), &value, 4);
}

void ShaderVariableBlock::set_scalar_by_name(u32 name, f32 value)
{
    if (u8 *p = named_slot(SHADER_VARIABLE_SCALAR, name))
        std::memcpy(p, &value, 4);
}

void ShaderVariableBlock::set_vector2(i32 index, f32 x, f32 y)
{
    const f32 v[2] = {x, y};
    std::memcpy(slot(SHADER_VARIABLE_VECTOR2, index), v, 8);
}

void ShaderVariableBlock::set_vector2_by_name(u32 name, f32 x, f32 y)
{
    const f32 v[2] = {x, y};
    if (u8 *p = named_slot(SHADER_VARIABLE_VECTOR2, name))
        std::memcpy(p, v, 8);
}

void ShaderVariableBlock::set_vector3(i32 index, Vector3 value)
{
    // Exactly the 12 bytes this type has in storage; the next variable may start right behind
    // them, as offsets are only rounded to 4.
    std::memcpy(slot(SHADER_VARIABLE_VECTOR3, index), &value, 12);
}

void ShaderVariableBlock::set_vector3_by_name(u32 name, Vector3 value)
{
    if (u8 *p = named_slot(SHADER_VARIABLE_VECTOR3, name))
        std::memcpy(p, &value, 12);
}

void ShaderVariableBlock::set_vector4(i32 index, Vector4 value)
{
    std::memcpy(slot(SHADER_VARIABLE_VECTOR4, index), &value, 16);
}

void ShaderVariableBlock::set_vector4_by_name(u32 name, Vector4 value)
{
    if (u8 *p = named_slot(SHADER_VARIABLE_VECTOR4, name))
        std::memcpy(p, &value, 16);
}

void ShaderVariableBlock::set_matrix4x4(i32 index, const Matrix4x4 &value)
{
    store_transposed(slot(SHADER_VARIABLE_MATRIX4X4, index), value);
}

void ShaderVariableBlock::set_matrix4x4_by_name(u32 name, const Matrix4x4 &value)
{
    if (u8 *p = named_slot(SHADER_VARIABLE_MATRIX4X4, name))
        store_transposed(p, value);
}

void ShaderVariableBlock::set_integer_by_name(u32 name, i32 value)
{
    if (u8 *p = named_slot(SHADER_VARIABLE_INTEGER, name))
        std::memcpy(p, &value, 4);
}

void ShaderVariableBlock::set_word_by_name(u32 name, u32 bits)
{
    if (u8 *p = named_slot(SHADER_VARIABLE_WORD, name))
        std::memcpy(p, &bits, 4);
}

void ShaderVariableBlock::set_bool_by_name(u32 name, bool value)
{
    // Storage holds a 4-byte word, so the bool is widened to 1 or 0 instead of being copied as a
    // single byte.
    const u32 word = value ? 1u : 0u;
    if (u8 *p = named_slot(SHADER_VARIABLE_BOOLEAN, name))
        std::memcpy(p, &word, 4);
}

// position indexes the declarations, not the type's range. The declared count caps the write and
// the number written is returned: 10 matrices for an array of 8 give 8. After a shorter input the
// remaining elements keep their old values.
u32 ShaderVariableBlock::write_matrices(u32 position, const Matrix4x4 *values, u32 count)
{
    touch();
    const ShaderVariableDecl &d = m_declarations[position];
    const u32 written = d.array_count < count ? d.array_count : count;
    for (u32 i = 0; i < written; ++i)
        store_transposed(m_values + d.offset + 64 * i, values[i]);
    return written;
}

u32 ShaderVariableBlock::write_vectors(u32 position, const Vector4 *values, u32 count)
{
    touch();
    const ShaderVariableDecl &d = m_declarations[position];
    const u32 written = d.array_count < count ? d.array_count : count;
    if (written)
        std::memcpy(m_values + d.offset, values, u64(written) * 16);
    return written;
}

u32 ShaderVariableBlock::set_matrix4x4_array(i32 index, const Matrix4x4 *values, u32 count)
{
    // index counts within the type's range, so the range's start is added to get the position
    // write_matrices expects.
    return write_matrices(m_type_ranges[SHADER_VARIABLE_MATRIX4X4_ARRAY].first + u32(index), values, count);
}

u32 ShaderVariableBlock::set_matrix4x4_array_by_name(u32 name, const Matrix4x4 *values, u32 count)
{
    const i32 at = find_in_range(SHADER_VARIABLE_MATRIX4X4_ARRAY, name);
    return at < 0 ? 0 : set_matrix4x4_array(at, values, count);
}

u32 ShaderVariableBlock::set_vector4_array(i32 index, const Vector4 *values, u32 count)
{
    return write_vectors(m_type_ranges[SHADER_VARIABLE_VECTOR4_ARRAY].first + u32(index), values, count);
}

u32 ShaderVariableBlock::set_vector4_array_by_name(u32 name, const Vector4 *values, u32 count)
{
    const i32 at = find_in_range(SHADER_VARIABLE_VECTOR4_ARRAY, name);
    return at < 0 ? 0 : set_vector4_array(at, values, count);
}

void ShaderVariableBlock::set_resource(i32 index, u32 handle)
{
    touch();
    // index must be a find_resource result other than -1; it is not checked here.
    m_resources[u32(index)].handle = handle;
}

void ShaderVariableBlock::set_resource_by_name(u32 name, u32 handle)
{
    touch();
    const i32 at = find_resource(name);
    if (at >= 0)
        m_resources[u32(at)].handle = handle;
}

} // namespace ironfern
