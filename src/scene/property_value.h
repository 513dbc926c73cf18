// The tagged value that component properties are set and read with: none, bool, float, text or an array of
// floats (3 for a Vector3, 4 for a Quaternion). A value does not own what it points to: a text or float array
// passed to set_property belongs to the caller for the call; one returned by get_property lives in the instance
// (until the manager next moves its instances) or in the allocator the caller passed. Plain data, any thread.
#pragma once

#include "foundation/types.h"

namespace ironfern {

enum class PropertyType : u32 { None = 0, Bool = 1, Float = 2, String = 3, FloatArray = 4 };

struct PropertyValue {
    PropertyType type = PropertyType::None;
    // Bool and Float use the first 4 bytes (0 or 1, the float's bits); String and FloatArray the pointer.
    union {
        u32 bits;
        f32 number;
        const char *text;
        const f32 *floats;
        u64 raw = 0;
    };
    // FloatArray only.
    u32 count = 0;

    static PropertyValue none() { return {}; }
    static PropertyValue boolean(bool b)
    {
        PropertyValue v;
        v.type = PropertyType::Bool;
        v.bits = b ? 1u : 0u;
        return v;
    }
    static PropertyValue from_float(f32 f)
    {
        PropertyValue v;
        v.type = PropertyType::Float;
        v.number = f;
        return v;
    }
    static PropertyValue string(const char *s)
    {
        PropertyValue v;
        v.type = PropertyType::String;
        v.text = s;
        return v;
    }
    static PropertyValue float_array(const f32 *f, u32 n)
    {
        PropertyValue v;
        v.type = PropertyType::FloatArray;
        v.floats = f;
        v.count = n;
        return v;
    }
};

} // namespace ironfern
