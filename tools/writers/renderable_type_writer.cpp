/*
 * Reserves a zeroed header, appends the arrays while noting where each begins, and fills in the
 * header words last. Names and entries are parallel arrays, as are property ids and offsets, so
 * the same index in both belongs to one item.
 */
#include "writers/renderable_type_writer.h"

#include <algorithm>
#include <cstring>

namespace ironfern::test {

namespace renderable_type_writer_detail {

void put32(std::vector<u8> &out, u32 value)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(u8(value >> (8 * i)));
}

void put64(std::vector<u8> &out, u64 value)
{
    put32(out, u32(value));
    put32(out, u32(value >> 32));
}

void set32(std::vector<u8> &out, size_t at, u32 value)
{
    std::memcpy(out.data() + at, &value, 4);
}

} // namespace renderable_type_writer_detail

namespace rtwd = renderable_type_writer_detail;

u64 renderable_variable_entry(const RenderableVariableDesc &v)
{
    // Kind takes bits 0-1, default index 2-9, word count 10-21, destination 32-45 and further
    // offset 49-52; the masks drop excess bits. Kind 0, default 255, one word and destination 4
    // give 0x4000007fc.
    return u64(v.kind & 3) | (u64(v.default_index & 0xff) << 2) | (u64(v.word_count & 0xfff) << 10) |
           (u64(v.destination & 0x3fff) << 32) | (u64(v.further_offset & 0xf) << 49);
}

std::vector<u8> write_renderable_type(RenderableTypeDesc type)
{
    // The type is taken by value, so the caller's order survives; properties with equal ids keep
    // their relative order.
    std::stable_sort(type.properties.begin(), type.properties.end(),
                     [](const RenderablePropertyDesc &a, const RenderablePropertyDesc &b) { return a.id < b.id; });
    return write_renderable_type_raw(type);
}

std::vector<u8> write_renderable_type_raw(const RenderableTypeDesc &type)
{
    std::vector<u8> out(28, 0);
    const u32 names = u32(out.size());
    for (const RenderableVariableDesc &v : type.variables)
        rtwd::put32(out, v.name);
    for (const RenderableVariableDesc &v : type.variables)
        rtwd::put64(out, renderable_variable_entry(v));
    const u32 properties = u32(out.size());
    for (const RenderablePropertyDesc &p : type.properties)
        rtwd::put32(out, p.id);
    for (const RenderablePropertyDesc &p : type.properties)
        rtwd::put32(out, p.offset);
    const u32 defaults = u32(out.size());
    for (u32 word : type.defaults)
        rtwd::put32(out, word);
    // Overrides change only the header word, never where the data lies. With 2 variables and 1
    // property the true offsets are 28, 28 + 2 * 12 = 52 and 52 + 8 = 60.
    rtwd::set32(out, 4, type.names_offset.value_or(names));
    rtwd::set32(out, 8, type.variable_count.value_or(u32(type.variables.size())));
    rtwd::set32(out, 12, type.properties_offset.value_or(properties));
    rtwd::set32(out, 16, type.property_count.value_or(u32(type.properties.size())));
    rtwd::set32(out, 20, type.data_size);
    rtwd::set32(out, 24, type.defaults_offset.value_or(defaults));
    return out;
}

} // namespace ironfern::test
