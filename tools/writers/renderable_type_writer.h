// Writes renderable types: the 28-byte header, the variable names and their u64 entries, the property ids (in
// ascending order, as written: write_renderable_type sorts them, the raw form keeps the given order so fixtures can
// break it) with their data offsets, then the default words. Header fields may be overridden to make hostile
// fixtures. Plain functions, any thread.
//   RenderableTypeDesc t;
//   t.data_size = 32;
//   t.variables.push_back({IdString32("intensity").id, 0, 255, 1, 4});
//   t.properties.push_back({0xabd4d74b, 16});
//   write_renderable_type(t);
#pragma once

#include "foundation/types.h"

#include <optional>
#include <vector>

namespace ironfern::test {

struct RenderableVariableDesc {
    u32 name;
    u32 kind;          // 0 copy words, 1 colour temperature, 2-3 nothing
    u32 default_index; // 255: none
    u32 word_count;
    u32 destination; // word offset in the data block
    u32 further_offset = 0;
};

struct RenderablePropertyDesc {
    u32 id;
    u32 offset; // 0xffffffff: no storage
};

struct RenderableTypeDesc {
    std::vector<RenderableVariableDesc> variables;
    std::vector<RenderablePropertyDesc> properties;
    u32 data_size = 0;
    std::vector<u32> defaults;
    // Header words written in place of the true ones.
    std::optional<u32> names_offset, variable_count, properties_offset, property_count, defaults_offset;
};

u64 renderable_variable_entry(const RenderableVariableDesc &variable);
std::vector<u8> write_renderable_type(RenderableTypeDesc type);
std::vector<u8> write_renderable_type_raw(const RenderableTypeDesc &type);

} // namespace ironfern::test
