// Named values that steer the render pipeline (RenderSettings, RenderCaps): a RenderVariable holds nil, a float, a
// float array, a string or a bool under an IdString32 name id; a RenderVariableTable keeps them sorted by id.
// The table owns its entries and their strings and arrays, all from the allocator it was made with. Lookups that
// miss answer null (find) or the shared nil (get). No lock: one thread writes at a time (loading on the main
// thread while the renderer idles, command 15 on the renderer thread). Allocation failure is fatal; nothing else
// fails: values of unexpected kinds convert or answer 0 as each operation says.
#pragma once

#include "foundation/array.h"
#include "foundation/const_config_value.h"

namespace ironfern {

class ConfigValue;

enum class RenderVariableKind : u32 { Nil = 0, Float = 1, FloatArray = 2, String = 3, Bool = 4 };

class RenderVariable {
public:
    RenderVariable() = default;
    RenderVariable(Allocator &allocator, u32 name_id) : m_name_id(name_id), m_allocator(&allocator) {}

    RenderVariableKind kind() const { return m_kind; }
    u32 name_id() const { return m_name_id; }

    // Each releases the old string or array first; the variable takes the new value's kind. Texts and arrays are
    // copied into the table's allocator.
    void set_bool(bool value);
    void set_float(f32 value);
    void set_string(const char *text);
    void set_float_array(const f32 *elements, u32 count);
    // Frees a string or array; the variable becomes nil.
    void release();

    // Reads answer the kind's value, or false / 0 / "" for a variable of another kind.
    bool bool_value() const { return m_kind == RenderVariableKind::Bool && m_value.boolean; }
    f32 float_value() const { return m_kind == RenderVariableKind::Float ? m_value.number : 0.0f; }
    const char *c_str() const;
    u32 array_length() const { return m_kind == RenderVariableKind::FloatArray ? m_count : 0; }
    // i below array_length().
    f32 array_element(u32 i) const { return m_value.elements[i]; }
    f32 *array_elements() { return m_kind == RenderVariableKind::FloatArray ? m_value.elements : nullptr; }

    // number -> float (rounded to f32), bool -> bool, string -> string, array -> float array of its elements'
    // numbers (non-numbers read 0); nil and object -> nil.
    void assign_config_value(const ConfigValue &value);
    // value becomes nil first; then float -> number, bool -> bool, string -> string, float array -> numbers.
    void to_config_value(ConfigValue &value) const;

private:
    RenderVariableKind m_kind = RenderVariableKind::Nil;
    u32 m_name_id = 0;
    u32 m_count = 0; // elements of a float array
    union {
        f32 number;
        bool boolean;
        char *text;
        f32 *elements;
    } m_value = {};
    Allocator *m_allocator = nullptr;
};

class RenderVariableTable {
public:
    explicit RenderVariableTable(Allocator &allocator) : m_allocator(&allocator), m_entries(allocator) {}
    ~RenderVariableTable() { clear(); }
    RenderVariableTable(const RenderVariableTable &) = delete;
    RenderVariableTable &operator=(const RenderVariableTable &) = delete;

    // The first entry of that id (entries of one id keep their order of appending), or null.
    RenderVariable *find(u32 name_id);
    const RenderVariable *find(u32 name_id) const;
    bool has(u32 name_id) const { return find(name_id) != nullptr; }
    // find, or the shared nil variable, for callers that read a value either way.
    const RenderVariable &get(u32 name_id) const;
    static const RenderVariable &nil();

    // Releases every value; the capacity is kept.
    void clear();
    // Stable: entries of one id keep their relative order.
    void sort();
    // One entry per member of a stored object, in stored order, then sorted. Entries already present stay, so a
    // name declared again is held twice and lookups find the earlier declaration. A non-object adds nothing.
    void append_config(ConstConfigValue object);
    // Appends an entry and sorts; the new entry is nil.
    RenderVariable &add(u32 name_id);
    // Whether every member of a stored object names an entry of the same value: a bool member a true/false bool
    // entry, a number member a float entry of that value, a string member a string entry of that text; members of
    // other types only need the entry. A nil value and an empty object match.
    bool matches(ConstConfigValue object) const;

    u32 size() const { return m_entries.size(); }
    const RenderVariable &operator[](u32 i) const { return m_entries[i]; }
    RenderVariable &operator[](u32 i) { return m_entries[i]; }
    Allocator &allocator() const { return *m_allocator; }

private:
    u32 lower_bound(u32 name_id) const;

    Allocator *m_allocator;
    Array<RenderVariable> m_entries;
};

// Conversions shared by the readers of stored and user values. Doubles beyond the f32 range round to infinity;
// floats beyond the i32 range saturate and NaN truncates to 0.
f32 render_double_to_float(f64 value);
i32 render_float_to_int(f32 value);
// Element i of a stored array as a float: float elements as they are, integers and bools converted, other
// element types 0.
f32 render_array_element(ConstConfigValue array, u32 i);

} // namespace ironfern
