/*
 * Loads a binary mapping from shading properties to shader variables and uses it to fill a
 * variable block. Loading keeps the bytes as they are behind a stored size and accepts them only
 * after the check has bounded every region and used index. Views are then rebuilt from the block
 * on demand and point into it, so they must not outlive it. Applying takes two passes over the
 * instances: the first collects declarations, the layout is finalized once, and the second
 * converts each instance's properties into values.
 */
#include "render/shading_environment_mapping.h"

#include "foundation/id_string.h"
#include "foundation/log.h"
#include "foundation/temp_allocator.h"
#include "render/shader_variable_block.h"
#include "render/texture_resource.h"
#include "resource/resource_manager.h"
#include "resource/stream_reader.h"

#include <cmath>
#include <cstring>

namespace ironfern {

namespace shading_environment_mapping_detail {

// The loaded block: the byte size, then the resource's bytes at a 16-byte boundary.
constexpr u64 HEADER = 16;
// Steps between records in the resource. The bounds check multiplies the counts by these numbers
// and the readers index with them, so both must agree. An entry is two 16-bit fields and 16 bytes
// of keys: 2 + 2 + 16 = 20.
constexpr u64 DECLARATION_SIZE = 20;
constexpr u64 ENTRY_SIZE = 20;

// Copies instead of casting because no offset in the resource is checked for alignment. T has to
// be trivially copyable.
template <class T> T read_at(const u8 *bytes, u64 offset)
{
    T value;
    std::memcpy(&value, bytes + offset, sizeof value);
    return value;
}

// Testing the offset first keeps size - offset from wrapping below zero. With size 100 and offset
// 60, two 20-byte records fit (40 <= 40) and three do not; an empty region may start right at the
// end.
bool region_fits(u64 size, u64 offset, u64 count, u64 record_size)
{
    return offset <= size && count * record_size <= size - offset;
}

// The handle is the first four bytes of the texture resource. Null gives 0xffffff, the same value
// as SHADER_RESOURCE_NONE.
u32 texture_handle(const void *texture)
{
    u32 handle = 0xffffffu;
    if (texture)
        std::memcpy(&handle, texture, 4);
    return handle;
}

} // namespace shading_environment_mapping_detail

namespace semd = shading_environment_mapping_detail;

// No range test here or in the two readers below: i must be under the matching count, and the view
// must have passed the check.
ShadingMappingDeclaration ShadingMappingView::variable(u32 i) const
{
    return semd::read_at<ShadingMappingDeclaration>(variables, u64(i) * semd::DECLARATION_SIZE);
}

u32 ShadingMappingView::resource(u32 i) const
{
    return semd::read_at<u32>(resources, u64(i) * 4);
}

ShadingMappingEntry ShadingMappingView::entry(u32 i) const
{
    ShadingMappingEntry e;
    const u8 *at = entries + u64(i) * semd::ENTRY_SIZE;
    e.kind = semd::read_at<u16>(at, 0);
    e.target = semd::read_at<u16>(at, 2);
    std::memcpy(e.keys, at + 4, 16);
    return e;
}

// Returns null when the bytes are usable, otherwise the end of a sentence that the loader puts
// after the mapping's name, so new messages must read on from there. On failure out may be only
// partly filled and must not be read.
const char *check_shading_environment_mapping(const u8 *bytes, u64 size, ShadingMappingView &out)
{
    if (size < 24)
        return "is shorter than its header";
    // The header is three 8-byte groups, each a 16-bit count and, four bytes in, a 32-bit offset
    // from the start of the resource. Counts of 16 bits keep count * record_size far from
    // overflow.
    out.variable_count = semd::read_at<u16>(bytes, 0);
    out.resource_count = semd::read_at<u16>(bytes, 8);
    out.entry_count = semd::read_at<u16>(bytes, 16);
    const u64 variables = semd::read_at<u32>(bytes, 4), resources = semd::read_at<u32>(bytes, 12),
              entries = semd::read_at<u32>(bytes, 20);
    if (!semd::region_fits(size, variables, out.variable_count, semd::DECLARATION_SIZE))
        return "has variable declarations outside its bytes";
    if (!semd::region_fits(size, resources, out.resource_count, 4))
        return "has resource names outside its bytes";
    if (!semd::region_fits(size, entries, out.entry_count, semd::ENTRY_SIZE))
        return "has entries outside its bytes";
    // Pointers are formed only once all three regions are known to fit, since the loops below read
    // through them.
    out.variables = bytes + variables;
    out.resources = bytes + resources;
    out.entries = bytes + entries;
    for (u32 i = 0; i < out.variable_count; ++i) {
        const ShadingMappingDeclaration d = out.variable(i);
        if (d.type >= SHADER_VARIABLE_TYPE_COUNT)
            return "declares a variable of no shader variable type";
        if (d.array_count > SHADING_MAPPING_MAX_ELEMENTS)
            return "declares an array of more elements than a shading value holds";
    }
    for (u32 i = 0; i < out.entry_count; ++i) {
        const ShadingMappingEntry e = out.entry(i);
        // A texture entry's target indexes the resource names, while the other kinds up to
        // SHADING_MAPPING_PAIRS index the variables. Higher kinds pass with any target because
        // apply_environment_mappings skips them before using it.
        if (e.kind == SHADING_MAPPING_TEXTURE ? e.target >= out.resource_count
                                              : e.kind <= SHADING_MAPPING_PAIRS && e.target >= out.variable_count)
            return "has an entry whose target it does not declare";
    }
    return nullptr;
}

// Takes only a block made by the loader, which begins with the size. The check runs again just to
// fill the view; its answer is dropped because the loader keeps no block that failed it.
ShadingMappingView shading_environment_mapping_view(const void *resource)
{
    const u8 *block = static_cast<const u8 *>(resource);
    ShadingMappingView view{};
    check_shading_environment_mapping(block + semd::HEADER, semd::read_at<u64>(block, 0), view);
    return view;
}

void *shading_environment_mapping_load(void *, u64 name, StreamReader &reader, Allocator &allocator, void *)
{
    const u64 size = reader.remaining();
    // The limit comes from read_bytes, whose count is passed as 32 bits; a larger size would be
    // cut short.
    const char *why = size > 0xffffffffull ? "is larger than 4 GiB" : nullptr;
    u8 *block = nullptr;
    if (!why) {
        block = static_cast<u8 *>(allocator.allocate(semd::HEADER + size, 16).pointer);
        // Running out of memory returns null without the log line below, which is for faulty
        // resources.
        if (!block)
            return nullptr;
        std::memcpy(block, &size, 8);
        reader.read_bytes(block + semd::HEADER, u32(size));
        ShadingMappingView view;
        // A failed read is tested first, so the check never judges bytes that did not arrive.
        why = reader.failed() ? "cannot be read whole"
                              : check_shading_environment_mapping(block + semd::HEADER, size, view);
    }
    if (why) {
        log_error("ShadingEnvironment", format_message("shading environment mapping `%s` %s; it is not loaded",
                                                       format_id64(IdString64::from_id(name)), why));
        allocator.deallocate(block);
        return nullptr;
    }
    return block;
}

void shading_environment_mapping_unload(void *, void *resource, Allocator &allocator, void *)
{
    // Size and bytes share one allocation, so a single call frees both; it has to be the allocator
    // that loaded them.
    allocator.deallocate(resource);
}

// Declared with the block, whose values it fills; it lives here beside the mapping it reads.
void ShaderVariableBlock::apply_environment_mappings(ResourceManager &resources, ShadingPropertySource &source,
                                                     const u32 *rows, u32 count)
{
    TempAllocator scratch;
    // Pass 1: each row's mapping (null: skipped in both passes); each mapping's declarations once.
    Array<const void *> mappings(scratch);
    Array<const void *> seen(scratch);
    mappings.resize(count);
    for (u32 r = 0; r < count; ++r) {
        // Set at once, so that each continue below leaves the row marked as skipped for pass 2.
        mappings[r] = nullptr;
        const PropertyValue name = source.property(rows[r], SHADING_MAPPING_PROPERTY, scratch);
        if (name.type != PropertyType::String || !name.text)
            continue;
        const u64 id = IdString64(name.text).id;
        if (!resources.can_get(SHADING_ENVIRONMENT_MAPPING_RESOURCE_TYPE, id))
            continue;
        const void *mapping = resources.get(SHADING_ENVIRONMENT_MAPPING_RESOURCE_TYPE, id);
        if (!mapping)
            continue;
        mappings[r] = mapping;
        bool declared = false;
        // Compares by pointer, so instances sharing a mapping declare it once. This only saves
        // work, as repeated declarations add nothing; pass 2 still fills values for every such
        // row.
        for (const void *s : seen)
            declared = declared || s == mapping;
        if (declared)
            continue;
        seen.push_back(mapping);
        const ShadingMappingView view = shading_environment_mapping_view(mapping);
        for (u32 i = 0; i < view.variable_count; ++i) {
            const ShadingMappingDeclaration d = view.variable(i);
            // Fields go in the order of ShaderVariableDeclaration, where the name follows the
            // count. The mapping's offset is passed along but ignored, because finalize_layout
            // assigns the real one.
            add_variable({d.type, d.array_count, d.name, d.offset, d.element_padding});
        }
        for (u32 i = 0; i < view.resource_count; ++i)
            add_resource(view.resource(i));
    }
    // Must stand between the passes: the setters and find work on the last finalized layout, so
    // they would miss variables declared just above. New variables start at zero, which is what
    // remains when no property supplies a value.
    finalize_layout();

    // Pass 2: the values, row by row, entry by entry.
    for (u32 r = 0; r < count; ++r) {
        // Rows write in order into the same block, so where two instances set the same variable
        // the later one wins.
        if (!mappings[r])
            continue;
        const ShadingMappingView view = shading_environment_mapping_view(mappings[r]);
        for (u32 i = 0; i < view.entry_count; ++i) {
            const ShadingMappingEntry e = view.entry(i);
            if (e.kind > SHADING_MAPPING_PAIRS)
                continue;
            PropertyValue p[4];
            // All four keys are looked up whatever the kind needs; the type tests below decide
            // which results count.
            for (u32 k = 0; k < 4; ++k)
                p[k] = source.property(rows[r], e.keys[k], scratch);
            const auto is_number = [](const PropertyValue &v) { return v.type == PropertyType::Float; };
            // Longer arrays are accepted and their tail ignored, so four floats can fill a
            // three-component vector.
            const auto floats = [](const PropertyValue &v, u32 n) {
                return v.type == PropertyType::FloatArray && v.floats && v.count >= n;
            };
            if (e.kind == SHADING_MAPPING_TEXTURE) {
                // Unlike the numeric kinds, which leave the old value when a property has the
                // wrong type, this one still writes: without a string property the fallback
                // texture is used.
                const void *texture = p[0].type == PropertyType::String && p[0].text
                                          ? get_texture_resource(IdString64(p[0].text).id, resources)
                                          : resources.get_fallback(TEXTURE_RESOURCE_TYPE);
                set_resource_by_name(view.resource(e.target), semd::texture_handle(texture));
                continue;
            }
            const ShadingMappingDeclaration d = view.variable(e.target);
            const u32 n = d.name;
            switch (e.kind) {
            // One property supplies the whole value, and the declared type chooses how it is read.
            // A boolean becomes 1 or 0 in a scalar; a pairing not listed changes nothing.
            case SHADING_MAPPING_VALUE:
                if (d.type == SHADER_VARIABLE_SCALAR && p[0].type == PropertyType::Bool)
                    set_scalar_by_name(n, p[0].bits ? 1.0f : 0.0f);
                else if (d.type == SHADER_VARIABLE_SCALAR && is_number(p[0]))
                    set_scalar_by_name(n, p[0].number);
                else if (d.type == SHADER_VARIABLE_VECTOR2 && floats(p[0], 2))
                    set_vector2_by_name(n, p[0].floats[0], p[0].floats[1]);
                else if (d.type == SHADER_VARIABLE_VECTOR3 && floats(p[0], 3))
                    set_vector3_by_name(n, Vector3{p[0].floats[0], p[0].floats[1], p[0].floats[2]});
                else if (d.type == SHADER_VARIABLE_VECTOR4 && floats(p[0], 4))
                    set_vector4_by_name(n, Vector4{p[0].floats[0], p[0].floats[1], p[0].floats[2], p[0].floats[3]});
                break;
            // One number property per component. All of them must be numbers, otherwise the vector
            // keeps its old value instead of being half written.
            case SHADING_MAPPING_COMPONENTS:
                if (d.type == SHADER_VARIABLE_VECTOR2 && is_number(p[0]) && is_number(p[1]))
                    set_vector2_by_name(n, p[0].number, p[1].number);
                else if (d.type == SHADER_VARIABLE_VECTOR3 && is_number(p[0]) && is_number(p[1]) && is_number(p[2]))
                    set_vector3_by_name(n, Vector3{p[0].number, p[1].number, p[2].number});
                else if (d.type == SHADER_VARIABLE_VECTOR4 && is_number(p[0]) && is_number(p[1]) && is_number(p[2]) &&
                         is_number(p[3]))
                    set_vector4_by_name(n, Vector4{p[0].number, p[1].number, p[2].number, p[3].number});
                break;
            // A colour times a strength: {1, 0.5, 0.25} with 4 stores {4, 2, 1}.
            case SHADING_MAPPING_SCALED_COLOR:
                if (floats(p[0], 3) && is_number(p[1]))
                    set_vector3_by_name(n, Vector3{p[0].floats[0] * p[1].number, p[0].floats[1] * p[1].number,
                                                   p[0].floats[2] * p[1].number});
                break;
            case SHADING_MAPPING_CASCADE_SPLITS: {
                if (!is_number(p[0]) || !is_number(p[1]))
                    break;
                const u32 splits = declaration(n).array_count;
                const i32 index = find(SHADER_VARIABLE_VECTOR2_ARRAY, n);
                if (index < 0)
                    break;
                const f32 far = p[0].number, lambda = p[1].number;
                // find answers a position within the type's range, so the range's first is added
                // to reach the declaration.
                const u32 stored =
                    declarations()[type_range(SHADER_VARIABLE_VECTOR2_ARRAY).first + u32(index)].array_count;
                auto *out = static_cast<f32 *>(value_pointer(SHADER_VARIABLE_VECTOR2_ARRAY, index));
                f32 previous = 0.0f;
                // Stopping at the smaller count keeps the writes inside the array's storage, and
                // with no splits the division is never reached.
                for (u32 s = 0; s < splits && s < stored; ++s) {
                    // Each pair holds the near and far distance of one split, the far one mixed
                    // from a logarithmic and a linear curve; lambda 1 is fully linear. With far
                    // 1000, lambda 0.5 and 4 splits, the first has t = 0.25, logarithmic 0.1 * 10
                    // = 1 and linear 250.075, so it stores {0, 125.5375}. The last split has t =
                    // 1, where both curves reach far.
                    const f32 t = f32(s + 1) / f32(splits);
                    const f32 logarithmic = 0.1f * std::pow(far / 0.1f, t);
                    const f32 linear = 0.1f + (far - 0.1f) * t;
                    const f32 split = logarithmic * (1.0f - lambda) + linear * lambda;
                    out[2 * s] = previous;
                    out[2 * s + 1] = split;
                    // Each split begins where the one before ended, so the ranges leave no gap;
                    // the first begins at 0, although both curves start at 0.1.
                    previous = split;
                }
                break;
            }
            case SHADING_MAPPING_PAIRS: {
                if (p[0].type != PropertyType::FloatArray || !p[0].floats)
                    break;
                const i32 index = find(SHADER_VARIABLE_VECTOR2_ARRAY, n);
                if (index < 0)
                    break;
                const u32 stored =
                    declarations()[type_range(SHADER_VARIABLE_VECTOR2_ARRAY).first + u32(index)].array_count;
                auto *out = static_cast<f32 *>(value_pointer(SHADER_VARIABLE_VECTOR2_ARRAY, index));
                // Only whole pairs are copied: five floats into four stored elements fill two, the
                // fifth float is dropped and the remaining elements keep their values.
                for (u32 s = 0; s < stored && 2 * s + 1 < p[0].count; ++s) {
                    out[2 * s] = p[0].floats[2 * s];
                    out[2 * s + 1] = p[0].floats[2 * s + 1];
                }
                break;
            }
            default: break;
            }
        }
    }
}

} // namespace ironfern
