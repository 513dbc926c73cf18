// A named, typed set of shader values with its own storage: variable declarations (name, type, array count), one
// value block holding every variable's bytes, named render resource handles and named volume sets. Modifiers,
// kernels, the render world and shading environments fill blocks with per-view or per-pass values; a render job
// takes from its context block whatever its template does not compute itself.
//
// Declarations may be added freely; finalize_layout sorts them by (type, name), gives each its offset, zeroes the new
// storage and carries the values of variables that already had storage over. Look-ups and setters work on the layout
// of the last finalize; by-name setters write nothing for a name the block lacks, by-index ones trust the index.
//   ShaderVariableBlock b(a);  b.merge_declarations(outer);  b.add_variable({SHADER_VARIABLE_INTEGER, 1, name});
//   b.finalize_layout();  b.copy_matching_values(outer);  b.set_integer_by_name(name, 3);
// No lock: one thread (the renderer thread or the render job that owns the block) builds and writes it; several
// may read it afterwards while nobody writes. Names are IdString32 values.
//
// Every write (declarations, finalize, values, resources, and handing out writable value storage) gives the block a
// new generation, a number no other block or earlier state of this one had, so readers may keep what they made from
// the block's values for as long as its generation stays the same.
#pragma once

#include "foundation/array.h"
#include "foundation/math_types.h"

namespace ironfern {

class ResourceManager;
class ShadingPropertySource;

enum ShaderVariableType : u32 {
    SHADER_VARIABLE_SCALAR = 0,
    SHADER_VARIABLE_VECTOR2 = 1,
    SHADER_VARIABLE_VECTOR3 = 2,
    SHADER_VARIABLE_VECTOR4 = 3,
    SHADER_VARIABLE_MATRIX4X4 = 4, // stored transposed
    SHADER_VARIABLE_INTEGER = 5,
    SHADER_VARIABLE_WORD = 6, // four bytes copied without interpretation
    SHADER_VARIABLE_BOOLEAN = 7, // 32-bit 0 or 1
    // The arrays of the eight above, in the same order: type - 8 is the element type.
    SHADER_VARIABLE_SCALAR_ARRAY = 8,
    SHADER_VARIABLE_VECTOR2_ARRAY = 9,
    SHADER_VARIABLE_VECTOR3_ARRAY = 10,
    SHADER_VARIABLE_VECTOR4_ARRAY = 11,
    SHADER_VARIABLE_MATRIX4X4_ARRAY = 12,
    SHADER_VARIABLE_INTEGER_ARRAY = 13,
    SHADER_VARIABLE_WORD_ARRAY = 14,
    SHADER_VARIABLE_BOOLEAN_ARRAY = 15,
    SHADER_VARIABLE_NONE = 16, // what a look-up that finds nothing answers
};

constexpr u32 SHADER_VARIABLE_TYPE_COUNT = 16;
constexpr u32 SHADER_VARIABLE_NO_OFFSET = 0xffffffffu;
constexpr u32 SHADER_RESOURCE_NONE = 0xffffffu;

// Bytes of one element of the type (also the step between array elements); 0 for none and unknown types. Every
// type is 4-byte aligned.
u32 shader_variable_element_size(u32 type);
inline bool shader_variable_is_array(u32 type) { return type >= 8 && type < SHADER_VARIABLE_TYPE_COUNT; }

// The declaring form (add_variable): offset is ignored; padding is data carried for the block's readers and never
// widens storage or copies.
// Writes the matrix's 64 bytes transposed, the order shaders read a variable's matrix in.
void store_transposed(u8 *destination, const Matrix4x4 &m);

struct ShaderVariableDeclaration {
    u32 type;
    u32 array_count;
    u32 name_id;
    u32 offset = SHADER_VARIABLE_NO_OFFSET;
    u32 element_padding = 0;
};

// A stored declaration, parallel to the block's names. array_count is 1 for types outside the arrays; offset is
// SHADER_VARIABLE_NO_OFFSET until a finalize gives the variable storage of element size x max(count, 1) bytes.
struct ShaderVariableDecl {
    u32 type;
    u32 array_count;
    u32 offset;
    u32 element_padding;
};

struct ShaderResourceEntry {
    u32 name;
    u32 handle; // SHADER_RESOURCE_NONE: none
};

// One volume of a set, with no gaps: the pose's translation row is the volume's centre; radius_term is subtracted
// from the squared distance; the box is in the volume's local space.
struct VolumeRecord {
    u32 handle;
    Matrix4x4 pose;
    f32 radius_term;
    Vector3 box_min;
    Vector3 box_max;
};
static_assert(sizeof(VolumeRecord) == 96);

// Records belong to whoever adds the set and must outlive the block's use. The last record is the set's default.
struct VolumeSet {
    u32 name;
    const VolumeRecord *records;
    u32 record_count;
};

// Positions [first, first + count) of the declarations of one type, as of the last finalize.
struct ShaderVariableTypeRange {
    u32 first;
    u32 count;
};

class ShaderVariableBlock {
public:
    // Every array and the value block come from allocator.
    explicit ShaderVariableBlock(Allocator &allocator);
    ~ShaderVariableBlock();
    ShaderVariableBlock(const ShaderVariableBlock &) = delete;
    ShaderVariableBlock &operator=(const ShaderVariableBlock &) = delete;

    // --- Declaring (each clears the finalized flag when it adds something) -----------------------------------------
    // Nothing happens when (name, type) is declared already; one name with two types is two variables.
    void add_variable(const ShaderVariableDeclaration &declaration);
    // A resource entry with no handle, unless the name is listed already.
    void add_resource(u32 name);
    // No check for an existing name: the first set with a name wins in look-ups.
    void add_volume_set(u32 name, const VolumeRecord *records, u32 record_count);
    // Sorts, places and zeroes; values of variables that had storage move to their new offsets. Nothing happens on a
    // finalized block.
    void finalize_layout();
    // Declares the variables and resource names of the "shading_environment_mapping" each render-data instance
    // (rows) names, finalizes, and fills them from the instances' properties (shading_environment_mapping.h).
    void apply_environment_mappings(ResourceManager &resources, ShadingPropertySource &source, const u32 *rows,
                                    u32 count);
    // Adds other's missing (name, type) declarations and missing resource names (without handles), then all of its
    // volume sets after this block's. Always leaves the block unfinalized.
    void merge_declarations(const ShaderVariableBlock &other);
    // For each of this block's variables that other holds with the same type, copies the smaller of the two storages'
    // element counts; then other's resource handles into the entries with the same names. Both blocks finalized.
    void copy_matching_values(const ShaderVariableBlock &other);

    // --- Looking up (finalized block; an index is a position within the type's range) -------------------------------
    i32 find(u32 type, u32 name) const;
    const void *find_value(u32 type, u32 name) const;
    // The writable form counts as a write (the block takes a new generation now); write through the pointer before
    // the block is read again.
    void *value_pointer(u32 type, i32 index);
    const void *value_pointer(u32 type, i32 index) const;
    // The first declaration with that name, any type, in array order; {SHADER_VARIABLE_NONE, 0, 0, 0} when none.
    ShaderVariableDecl declaration(u32 name) const;
    i32 find_resource(u32 name) const;
    // The first set with that name, or null.
    const VolumeSet *find_volume_set(u32 name) const;

    // --- Setting values ------------------------------------------------------------------------------------------
    void set_scalar(i32 index, f32 value);
    void set_scalar_by_name(u32 name, f32 value);
    void set_vector2(i32 index, f32 x, f32 y);
    void set_vector2_by_name(u32 name, f32 x, f32 y);
    void set_vector3(i32 index, Vector3 value);
    void set_vector3_by_name(u32 name, Vector3 value);
    void set_vector4(i32 index, Vector4 value);
    void set_vector4_by_name(u32 name, Vector4 value);
    // Matrices are stored transposed: element [r][c] of the argument lands at [c][r].
    void set_matrix4x4(i32 index, const Matrix4x4 &value);
    void set_matrix4x4_by_name(u32 name, const Matrix4x4 &value);
    void set_integer_by_name(u32 name, i32 value);
    void set_word_by_name(u32 name, u32 bits);
    void set_bool_by_name(u32 name, bool value);
    // The array setters write the first min(declared count, count) elements and return how many (0 when absent).
    u32 set_matrix4x4_array(i32 index, const Matrix4x4 *values, u32 count);
    u32 set_matrix4x4_array_by_name(u32 name, const Matrix4x4 *values, u32 count);
    u32 set_vector4_array(i32 index, const Vector4 *values, u32 count);
    u32 set_vector4_array_by_name(u32 name, const Vector4 *values, u32 count);
    void set_resource(i32 index, u32 handle);
    void set_resource_by_name(u32 name, u32 handle);

    // --- What readers walk ---------------------------------------------------------------------------------------
    const Array<u32> &names() const { return m_names; }
    const Array<ShaderVariableDecl> &declarations() const { return m_declarations; }
    ShaderVariableTypeRange type_range(u32 type) const
    {
        return type < SHADER_VARIABLE_TYPE_COUNT ? m_type_ranges[type] : ShaderVariableTypeRange{0, 0};
    }
    const Array<ShaderResourceEntry> &resources() const { return m_resources; }
    const Array<VolumeSet> &volume_sets() const { return m_volume_sets; }
    const u8 *values() const { return m_values; }
    // All value bytes for writing, a write like value_pointer's: the block takes a new generation now.
    u8 *writable_values()
    {
        touch();
        return m_values;
    }
    u32 value_size() const { return m_value_size; }
    // Changes with every write; unique across blocks, never 0.
    u64 generation() const { return m_generation; }
    bool finalized() const { return m_finalized; }
    // Names the layout of the last finalize (sorted names, types, counts, offsets, value size): equal layouts, in
    // this block or another, give equal stamps. 0 before the first finalize; never 1.
    u64 layout_stamp() const { return m_layout_stamp; }
    Allocator &allocator() const { return *m_allocator; }

private:
    // A write: the block's values (or layout) differ from what readers saw under the old generation.
    void touch() { m_generation = next_generation(); }
    static u64 next_generation();

    // Position of the first declaration of that type and name within the type's range, or -1.
    i32 find_in_range(u32 type, u32 name) const;
    // Storage to write into: a write.
    u8 *slot(u32 type, i32 index)
    {
        touch();
        return m_values + m_declarations[m_type_ranges[type].first + u32(index)].offset;
    }
    u8 *named_slot(u32 type, u32 name);
    u32 write_matrices(u32 position, const Matrix4x4 *values, u32 count);
    u32 write_vectors(u32 position, const Vector4 *values, u32 count);

    Allocator *m_allocator;
    Array<ShaderResourceEntry> m_resources;
    u8 *m_values = nullptr;
    u32 m_value_size = 0;
    Array<u32> m_names;
    Array<ShaderVariableDecl> m_declarations;
    bool m_finalized = false;
    ShaderVariableTypeRange m_type_ranges[SHADER_VARIABLE_TYPE_COUNT] = {};
    Array<VolumeSet> m_volume_sets;
    u64 m_layout_stamp = 0;
    u64 m_generation = next_generation();
};

} // namespace ironfern
