/*
 * Stores named render values in tables sorted by name id and converts them from and to config
 * values. Stored objects enter through append_config, which pushes one entry per member and sorts
 * once at the end; lookups then binary search by id. A variable holds its string or array by raw
 * pointer and has no destructor, so copying one copies just the pointer: sorting can shift entries
 * as plain values, and whoever drops an entry must call release first. Appending and sorting move
 * entries, so a pointer or reference to one holds only until the next such call.
 */
#include "render/render_variable.h"

#include "foundation/allocator.h"
#include "foundation/config_value.h"
#include "foundation/id_string.h"

#include <cfloat>
#include <cmath>
#include <cstring>

namespace ironfern {

namespace {

// Callers write through the result without a check, so a failure has to end in allocation_failed
// and not in a null pointer.
void *allocate_or_fail(Allocator &allocator, u64 size, u32 alignment)
{
    MemoryBlock block = allocator.allocate(size, alignment);
    if (!block.pointer)
        allocation_failed(allocator, size, alignment);
    return block.pointer;
}

// The shared answer of a get that misses. It has no allocator, so it must stay const: set_string
// on it would go through a null pointer.
const RenderVariable g_nil_variable;

} // namespace

// Casting a double outside the float range is undefined in C++, so both ends are tested first:
// 1e39 gives INFINITY. NaN fails both tests and stays NaN through the cast.
f32 render_double_to_float(f64 value)
{
    if (value > f64(FLT_MAX))
        return INFINITY;
    if (value < -f64(FLT_MAX))
        return -INFINITY;
    return f32(value);
}

i32 render_float_to_int(f32 value)
{
    // NaN would fall through both range tests below, and casting it to an integer is undefined.
    if (std::isnan(value))
        return 0;
    // The bound is 2^31, which a float holds exactly while 2147483647 does not; the largest float
    // below it, 2147483520, still fits the cast.
    if (value >= 2147483648.0f)
        return 2147483647;
    if (value <= -2147483648.0f)
        return i32(0x80000000u);
    return i32(value);
}

f32 render_array_element(ConstConfigValue array, u32 i)
{
    ConstConfigValue e = array.element(i);
    switch (e.blob_type()) {
    case ConfigBlobType::Float: return e.float_value(0.0f);
    case ConfigBlobType::Integer: return f32(i32(e.value));
    case ConfigBlobType::Bool: return e.value ? 1.0f : 0.0f;
    default: return 0.0f; // a text or record offset is no number
    }
}

void RenderVariable::release()
{
    if (m_kind == RenderVariableKind::String && m_value.text)
        m_allocator->deallocate(m_value.text);
    else if (m_kind == RenderVariableKind::FloatArray && m_value.elements)
        m_allocator->deallocate(m_value.elements);
    // The name id and allocator stay, so the entry can still be found and set again. With the kind
    // back at Nil, a second release frees nothing.
    m_kind = RenderVariableKind::Nil;
    m_count = 0;
    m_value.elements = nullptr;
}

void RenderVariable::set_bool(bool value)
{
    release();
    m_kind = RenderVariableKind::Bool;
    m_value.boolean = value;
}

void RenderVariable::set_float(f32 value)
{
    release();
    m_kind = RenderVariableKind::Float;
    m_value.number = value;
}

void RenderVariable::set_string(const char *text)
{
    // The text may be this variable's own.
    const u64 length = std::strlen(text);
    char *copy = static_cast<char *>(allocate_or_fail(*m_allocator, length + 1, 4));
    std::memcpy(copy, text, length + 1);
    release();
    m_kind = RenderVariableKind::String;
    m_value.text = copy;
}

void RenderVariable::set_float_array(const f32 *elements, u32 count)
{
    // Copying before release lets elements point into this variable's own array. With a count of 0
    // nothing is allocated and elements may be null.
    f32 *copy = nullptr;
    if (count) {
        copy = static_cast<f32 *>(allocate_or_fail(*m_allocator, u64(count) * sizeof(f32), 4));
        std::memcpy(copy, elements, u64(count) * sizeof(f32));
    }
    release();
    m_kind = RenderVariableKind::FloatArray;
    // Must follow release, which zeroes the count.
    m_count = count;
    m_value.elements = copy;
}

const char *RenderVariable::c_str() const
{
    return m_kind == RenderVariableKind::String && m_value.text ? m_value.text : "";
}

void RenderVariable::assign_config_value(const ConfigValue &value)
{
    switch (value.kind()) {
    case ConfigKind::Number: set_float(render_double_to_float(value.number())); break;
    case ConfigKind::Bool: set_bool(value.bool_value()); break;
    case ConfigKind::String: set_string(value.c_str()); break;
    case ConfigKind::Array: {
        const Array<ConfigValue> &elements = *value.array();
        // Scratch space; set_float_array makes the copy that the variable keeps.
        Array<f32> numbers(*m_allocator);
        numbers.resize(elements.size());
        for (u32 i = 0; i < elements.size(); ++i)
            numbers[i] = render_double_to_float(elements[i].number());
        set_float_array(numbers.data(), numbers.size());
        break;
    }
    default: release(); break;
    }
}

void RenderVariable::to_config_value(ConfigValue &value) const
{
    value.release();
    switch (m_kind) {
    case RenderVariableKind::Float: value.set_number(m_value.number); break;
    case RenderVariableKind::Bool: value.set_bool(m_value.boolean); break;
    case RenderVariableKind::String: value.set_string(c_str()); break;
    case RenderVariableKind::FloatArray: {
        value.set_array(m_count);
        for (u32 i = 0; i < m_count; ++i)
            value.append_element().set_number(m_value.elements[i]);
        break;
    }
    case RenderVariableKind::Nil: break;
    }
}

const RenderVariable &RenderVariableTable::nil() { return g_nil_variable; }

// Index of the first entry whose id is not below name_id, or size() if there is none. For ids 10,
// 20, 30, 40, 50 and name_id 30, base stays at 0, moves to 1 (20), stays there, and the last line
// adds 1 because 20 < 30: index 2.
u32 RenderVariableTable::lower_bound(u32 name_id) const
{
    // Branch-free halving: name ids are hashes, so a branch on each comparison would be mispredicted half the time.
    const RenderVariable *base = m_entries.data();
    u32 n = m_entries.size();
    if (n == 0)
        return 0;
    while (n > 1) {
        const u32 half = n / 2;
        base = base[half].name_id() < name_id ? base + half : base;
        n -= half;
    }
    return u32(base - m_entries.data()) + (base->name_id() < name_id ? 1u : 0u);
}

RenderVariable *RenderVariableTable::find(u32 name_id)
{
    u32 i = lower_bound(name_id);
    // The index can be size(), so the range test has to come before the read.
    return i < m_entries.size() && m_entries[i].name_id() == name_id ? &m_entries[i] : nullptr;
}

const RenderVariable *RenderVariableTable::find(u32 name_id) const
{
    u32 i = lower_bound(name_id);
    return i < m_entries.size() && m_entries[i].name_id() == name_id ? &m_entries[i] : nullptr;
}

const RenderVariable &RenderVariableTable::get(u32 name_id) const
{
    const RenderVariable *v = find(name_id);
    return v ? *v : g_nil_variable;
}

void RenderVariableTable::clear()
{
    // Dropping the entries frees no text or array, so each is released first.
    for (RenderVariable &v : m_entries)
        v.release();
    m_entries.resize(0);
}

void RenderVariableTable::sort()
{
    // Insertion sort: stable, no scratch memory, and the tables hold a few hundred entries at most, appended in
    // runs after an already sorted prefix.
    RenderVariable *e = m_entries.data();
    for (u32 i = 1; i < m_entries.size(); ++i) {
        // An entry already in place costs one comparison, which keeps the sorted prefix cheap.
        if (e[i - 1].name_id() <= e[i].name_id())
            continue;
        // Copies the pointer and not the text or array; ownership simply travels with the bits.
        // The strict comparison below stops at an equal id, which keeps the sort stable.
        RenderVariable moving = e[i];
        u32 j = i;
        while (j > 0 && e[j - 1].name_id() > moving.name_id()) {
            e[j] = e[j - 1];
            --j;
        }
        e[j] = moving;
    }
}

RenderVariable &RenderVariableTable::add(u32 name_id)
{
    // The push may move the storage and the sort moves the entry, so it is looked up again by id
    // afterwards.
    m_entries.push_back(RenderVariable(*m_allocator, name_id));
    sort();
    // The new entry follows every other entry of its id.
    u32 i = lower_bound(name_id);
    while (i + 1 < m_entries.size() && m_entries[i + 1].name_id() == name_id)
        ++i;
    return m_entries[i];
}

void RenderVariableTable::append_config(ConstConfigValue object)
{
    if (!object.is_object())
        return;
    const u32 n = object.member_count();
    for (u32 i = 0; i < n; ++i) {
        ConstConfigValue value = object.member_value(i);
        m_entries.push_back(RenderVariable(*m_allocator, IdString32(object.member_name(i)).id));
        // Good for this pass of the loop only, since the next push_back may move the entries.
        RenderVariable &v = m_entries.back();
        switch (value.blob_type()) {
        case ConfigBlobType::Bool: v.set_bool(value.value != 0); break;
        case ConfigBlobType::Integer:
        case ConfigBlobType::Float: v.set_float(value.float_value(0.0f)); break;
        case ConfigBlobType::String: v.set_string(value.string_value()); break;
        case ConfigBlobType::Array: {
            const u32 count = value.array_size();
            // Makes the kind FloatArray even when the stored array is empty; otherwise the
            // variable would stay nil.
            v.set_float_array(nullptr, 0);
            if (count) {
                Array<f32> numbers(*m_allocator);
                numbers.resize(count);
                for (u32 k = 0; k < count; ++k)
                    numbers[k] = render_array_element(value, k);
                v.set_float_array(numbers.data(), count);
            }
            break;
        }
        default: break; // objects and nil declare a nil variable
        }
    }
    // Until this runs the new entries may be out of order and find can miss them.
    sort();
}

bool RenderVariableTable::matches(ConstConfigValue object) const
{
    const u32 n = object.member_count();
    for (u32 i = 0; i < n; ++i) {
        // For a name held twice, this compares the earlier entry only.
        const RenderVariable *v = find(IdString32(object.member_name(i)).id);
        if (!v)
            return false;
        ConstConfigValue value = object.member_value(i);
        switch (value.blob_type()) {
        case ConfigBlobType::Bool:
            if (v->kind() != RenderVariableKind::Bool || v->bool_value() != (value.value != 0))
                return false;
            break;
        case ConfigBlobType::Integer:
        case ConfigBlobType::Float:
            // Exact comparison suits values loaded by append_config, which come from the same
            // float_value call. A NaN does not match even itself.
            if (v->kind() != RenderVariableKind::Float || v->float_value() != value.float_value(0.0f))
                return false;
            break;
        case ConfigBlobType::String:
            if (v->kind() != RenderVariableKind::String || std::strcmp(v->c_str(), value.string_value()) != 0)
                return false;
            break;
        default: break;
        }
    }
    return true;
}

} // namespace ironfern
