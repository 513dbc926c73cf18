// Typed reads and writes of a value node's slots. Compiled data checks only that the first four bytes of a slot
// lie in the instance data, so a slot that cannot hold the whole value (a vector, a quaternion or a string near the
// end of the data), or one past the node's slot count, counts as unconnected: it reads as the default and is never
// written. Main thread, inside flow evaluation.
//   ValueNodeSlots s(instance, slots, count);  s.write(2, s.read<f32>(0) + s.read<f32>(1));
#pragma once

#include "flow/flow_instance.h"
#include "foundation/math_types.h"

#include <cstring>

namespace ironfern {

class ValueNodeSlots {
public:
    ValueNodeSlots(const FlowInstance *instance, void *const *slots, u32 count)
        : m_slots(slots), m_count(count), m_end(instance->instance_data + instance->resource->instance_template_size())
    {}

    // The slot's address when it is connected and holds bytes bytes inside the instance data, else null.
    u8 *at(u32 i, u32 bytes) const
    {
        if (i >= m_count)
            return nullptr;
        u8 *p = static_cast<u8 *>(m_slots[i]);
        return p && bytes <= u64(m_end - p) ? p : nullptr;
    }
    bool connected(u32 i, u32 bytes = 4) const { return at(i, bytes) != nullptr; }

    template <class T> T read(u32 i, T fallback = T{}) const
    {
        const u8 *p = at(i, sizeof(T));
        if (!p)
            return fallback;
        T value;
        std::memcpy(&value, p, sizeof(T));
        return value;
    }
    template <class T> void write(u32 i, const T &value) const
    {
        if (u8 *p = at(i, sizeof(T)))
            std::memcpy(p, &value, sizeof(T));
    }
    bool read_bool(u32 i) const { return read<u32>(i) != 0; }
    void write_bool(u32 i, bool value) const { write<u32>(i, value ? 1u : 0u); }
    Quaternion read_rotation(u32 i) const { return read<Quaternion>(i, Quaternion::identity()); }

private:
    void *const *m_slots;
    u32 m_count;
    const u8 *m_end;
};

} // namespace ironfern
