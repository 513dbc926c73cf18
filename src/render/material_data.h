// One material as a material resource stores it: its textures by variable name, pairs of words the engine keeps but
// never reads, its shader (a 64-bit name whose upper half wins when it is not zero, else the 32-bit name), its
// variable descriptors and the bytes of their values. The records live in the material resource's memory, are
// read on the loader thread and read-only afterwards (any thread, while the resource stays loaded).
//
// Encoding, little-endian, no padding: u32 shader name, u64 64-bit shader name, textures (u32 count, then
// {u32 variable, u64 texture resource name}), pairs (u32 count, then {u32, u32}), variables (u32 count, then
// {u32 type, u32 element count, u32 name, u32 byte offset, u32 fifth word}), values (u32 count, then the bytes).
// Every count is checked against the bytes left before it sizes anything, and every variable's value (element size
// x max(count, 1) bytes at its offset) must lie inside the values.
#pragma once

#include "foundation/array.h"
#include "render/shader_template_desc.h"

namespace ironfern {

class StreamReader;

struct MaterialTexture {
    u32 variable;
    u64 texture; // IdString64 of a texture resource; 0: none
};

struct MaterialPair {
    u32 first;
    u32 second;
};

struct MaterialData {
    explicit MaterialData(Allocator &allocator)
        : textures(allocator), pairs(allocator), variables(allocator), values(allocator)
    {}
    void assign(const MaterialData &other)
    {
        textures.assign(other.textures);
        pairs.assign(other.pairs);
        shader_name64 = other.shader_name64;
        shader_name = other.shader_name;
        variables.assign(other.variables);
        values.assign(other.values);
    }

    // The name id the material binds.
    u32 shader() const { return shader_name64 != 0 ? u32(shader_name64 >> 32) : shader_name; }

    Array<MaterialTexture> textures;
    Array<MaterialPair> pairs;
    u64 shader_name64 = 0;
    u32 shader_name = 0;
    Array<ShaderVariableDesc> variables;
    Array<u8> values;
};

// Bytes a variable's value spans: element size x max(count, 1); 0 for a type without values.
u64 material_variable_size(const ShaderVariableDesc &variable);

// Reads one material in the encoding above; false with out_error (a format_message text) at the first count that
// cannot fit, a read past the data or a variable outside the values. What was read stays for the caller to free.
bool read_material_data(StreamReader &reader, MaterialData &out, const char *&out_error);

// True when data has a variable named in names whose value holds a non-zero 32-bit word; false for null data.
bool material_sets_variable(const MaterialData *data, const u32 *names, u32 count);

} // namespace ironfern
