/*
 * Reads a material's record in a fixed order: shader names, textures, pairs, variables, values.
 * After a successful read the bytes of each variable lie inside values, and material_sets_variable
 * relies on that when it reads them without a check of its own. A failed read leaves out partly
 * filled.
 */
#include "render/material_data.h"

#include "foundation/id_string.h"
#include "foundation/log.h"
#include "render/record_reading.h"
#include "render/shader_variable_block.h"

#include <cstring>

namespace ironfern {

namespace material_data_detail {

constexpr u64 TEXTURE_BYTES = 12;
constexpr u64 PAIR_BYTES = 8;
constexpr u64 VARIABLE_BYTES = 20;

template <class T> bool read_count(StreamReader &reader, Array<T> &out, u64 bytes, const char *what, const char *&error)
{
    const u32 count = reader.read_u32();
    // Comes before the resize, so that a corrupt count is refused instead of sizing the array.
    if (!record_count_fits(reader, count, bytes, what, error))
        return false;
    out.resize(count);
    return true;
}

} // namespace material_data_detail

namespace mdd = material_data_detail;

u64 material_variable_size(const ShaderVariableDesc &variable)
{
    // Counts of 0 and 1 both mean a single element: a 4-byte type takes 4 bytes with either, and
    // 12 with a count of 3.
    const u64 count = variable.element_count > 1 ? variable.element_count : 1;
    return u64(shader_variable_element_size(variable.type)) * count;
}

bool read_material_data(StreamReader &reader, MaterialData &out, const char *&out_error)
{
    out.shader_name = reader.read_u32();
    out.shader_name64 = reader.read_u64();
    if (!mdd::read_count(reader, out.textures, mdd::TEXTURE_BYTES, "textures", out_error))
        return false;
    for (MaterialTexture &texture : out.textures) {
        texture.variable = reader.read_u32();
        texture.texture = reader.read_u64();
    }
    if (!mdd::read_count(reader, out.pairs, mdd::PAIR_BYTES, "pairs", out_error))
        return false;
    for (MaterialPair &pair : out.pairs) {
        pair.first = reader.read_u32();
        pair.second = reader.read_u32();
    }
    if (!mdd::read_count(reader, out.variables, mdd::VARIABLE_BYTES, "variables", out_error))
        return false;
    static_assert(sizeof(ShaderVariableDesc) == mdd::VARIABLE_BYTES, "five words");
    // The descriptors are copied as raw memory in one go, so their layout must match the five
    // stored words.
    reader.read_bytes(out.variables.data(), u32(out.variables.size() * mdd::VARIABLE_BYTES));
    if (!read_checked_byte_array(reader, out.values, "values", out_error))
        return false;
    // The single reads above are not tested one by one; this catches a short record before its
    // offsets are used.
    if (reader.failed()) {
        out_error = "the data ends inside a material";
        return false;
    }
    // Values are read at their offsets for their whole size when applied and when a condition tests them.
    for (const ShaderVariableDesc &v : out.variables)
        if (u64(v.offset) + material_variable_size(v) > out.values.size()) {
            // For example, 16 bytes at offset 8 end at 24 and do not fit in 20 bytes of values.
            // The sum is 64-bit, so an offset near 4 GiB cannot wrap and pass.
            out_error = format_message("variable %s (%llu bytes at %u) lies outside the %u bytes of values",
                                       format_id32(IdString32::from_id(v.name)),
                                       (unsigned long long)material_variable_size(v), v.offset, out.values.size());
            return false;
        }
    return true;
}

// True as soon as one word of a named variable has a bit set, so a float of -0.0 counts as set
// while 0.0 does not.
bool material_sets_variable(const MaterialData *data, const u32 *names, u32 count)
{
    if (!data)
        return false;
    for (const ShaderVariableDesc &v : data->variables) {
        bool named = false;
        for (u32 i = 0; i < count && !named; ++i)
            named = names[i] == v.name;
        if (!named)
            continue;
        const u64 words = material_variable_size(v) / 4;
        for (u64 w = 0; w < words; ++w) {
            u32 word;
            // Copied with memcpy because the offsets are checked for range but not for alignment.
            std::memcpy(&word, data->values.data() + v.offset + w * 4, 4);
            if (word != 0)
                return true;
        }
    }
    return false;
}

} // namespace ironfern
