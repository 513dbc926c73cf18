// Typed reads and writes of a value node's slots, from a trigger's slots array (ValueNodeSlots) or from a value
// routine's slot offsets (ValueNodeOffsets). Compiled data checks only that the first four bytes of a slot lie in
// the instance data, so a slot that cannot hold the whole value (a vector, a quaternion or a string near the end of
// the data), or one past the node's slot count, counts as unconnected: it reads as the default and is never
// written. Main thread, inside flow evaluation.
//   ValueNodeSlots s(instance, slots, count);  s.write(2, s.read<f32>(0) + s.read<f32>(1));
#pragma once

#include "flow/flow_instance.h"
#include "foundation/math_types.h"

#include <cstdint>
#include <cstring>
#include <type_traits>

namespace ironfern {

// The typed accessors over Slots::locate(i, bytes, out): whether the slot is connected and holds bytes bytes inside
// the instance data, and then its address.
template <class Slots> class ValueSlotAccess {
public:
    // The slot's address, or null.
    u8 *at(u32 i, u32 bytes) const
    {
        u8 *p = nullptr;
        return self().locate(i, bytes, p) ? p : nullptr;
    }
    bool connected(u32 i, u32 bytes = 4) const
    {
        u8 *p;
        return self().locate(i, bytes, p);
    }

    // Connected slots are the rule: their loads and stores are laid out in a straight line, the fallbacks aside.
    template <class T> T read(u32 i, T fallback = T{}) const
    {
        u8 *p;
        if (self().locate(i, sizeof(T), p)) [[likely]]
            return load<T>(p);
        return fallback;
    }
    template <class T> void write(u32 i, const T &value) const
    {
        u8 *p;
        if (self().locate(i, sizeof(T), p)) [[likely]]
            store(p, value);
    }

    // Vectors and quaternions move a float at a time: copied whole, a 12-byte vector went to the stack as 8 + 4
    // bytes and came back as 4 + 8, and the load that straddled the two stores waited for both to retire, which
    // cost a chain of vector nodes more than its arithmetic.
    template <class T> static T load(const u8 *p)
    {
        if constexpr (std::is_same_v<T, Vector3>) {
            return {load_f32(p), load_f32(p + 4), load_f32(p + 8)};
        } else if constexpr (std::is_same_v<T, Quaternion>) {
            return {load_f32(p), load_f32(p + 4), load_f32(p + 8), load_f32(p + 12)};
        } else {
            T value;
            std::memcpy(&value, p, sizeof(T));
            return value;
        }
    }
    template <class T> static void store(u8 *p, const T &value)
    {
        if constexpr (std::is_same_v<T, Vector3>) {
            store_f32(p, value.x);
            store_f32(p + 4, value.y);
            store_f32(p + 8, value.z);
        } else if constexpr (std::is_same_v<T, Quaternion>) {
            store_f32(p, value.x);
            store_f32(p + 4, value.y);
            store_f32(p + 8, value.z);
            store_f32(p + 12, value.w);
        } else {
            std::memcpy(p, &value, sizeof(T));
        }
    }
    static f32 load_f32(const u8 *p)
    {
        f32 value;
        std::memcpy(&value, p, 4);
        return value;
    }
    static void store_f32(u8 *p, f32 value) { std::memcpy(p, &value, 4); }
    bool read_bool(u32 i) const { return read<u32>(i) != 0; }
    void write_bool(u32 i, bool value) const { write<u32>(i, value ? 1u : 0u); }
    Quaternion read_rotation(u32 i) const { return read<Quaternion>(i, Quaternion::identity()); }

private:
    const Slots &self() const { return static_cast<const Slots &>(*this); }
};

class ValueNodeSlots : public ValueSlotAccess<ValueNodeSlots> {
public:
    ValueNodeSlots(const FlowInstance *instance, void *const *slots, u32 count)
        : m_slots(slots), m_count(count), m_begin(instance->instance_data),
          m_size(instance->resource->instance_template_size())
    {}

    bool locate(u32 i, u32 bytes, u8 *&out) const
    {
        if (i >= m_count)
            return false;
        out = static_cast<u8 *>(m_slots[i]);
        // One unsigned compare refuses null (and anything below the data), which lies a whole address space away
        // from the data: a value is at most a few hundred bytes, far less than the data's own address.
        return u64(reinterpret_cast<uintptr_t>(out) - reinterpret_cast<uintptr_t>(m_begin)) + bytes <= m_size;
    }

private:
    void *const *m_slots;
    u32 m_count;
    const u8 *m_begin;
    u64 m_size;
};

// The arguments of a value routine (FlowValueFunction).
class ValueNodeOffsets : public ValueSlotAccess<ValueNodeOffsets> {
public:
    ValueNodeOffsets(u8 *data, u64 size, const u8 *offsets, u32 count)
        : m_data(data), m_offsets(offsets), m_size(size), m_count(count)
    {}

    bool locate(u32 i, u32 bytes, u8 *&out) const
    {
        if (i >= m_count)
            return false;
        // FLOW_UNCONNECTED plus any value's size passes every data size, which fits in 32 bits.
        const u64 offset = flow_read_u32(m_offsets + 4 * i);
        out = m_data + offset;
        return offset + bytes <= m_size;
    }

private:
    u8 *m_data;
    const u8 *m_offsets;
    u64 m_size;
    u32 m_count;
};

} // namespace ironfern
