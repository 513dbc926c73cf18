// Read-only view of one value inside a compiled settings blob (see compiled_settings.h for the layout). A view is
// {blob, type, value word}; it borrows the blob, which must outlive it. Any thread may read a finished blob.
// Lookups that miss, and reads of the wrong type, answer the null view or the caller's fallback; they never fail.
//   ConstConfigValue vsync = ConstConfigValue::root(blob).member("win32").member("renderer").member("vsync");
//   bool on = vsync.bool_value(true);
#pragma once

#include "foundation/types.h"

#include <cstring>

namespace ironfern {

// Type codes of the blob.
enum class ConfigBlobType : u32 { Nil = 0, Bool = 1, Integer = 2, Float = 3, String = 4, Array = 5, Object = 6 };

struct ConstConfigValue {
    const u8 *blob = nullptr; // null for the null view
    u32 type = 0;
    u32 value = 0;

    static ConstConfigValue root(const void *blob)
    {
        const u8 *b = static_cast<const u8 *>(blob);
        return {b, read_u32(b, 0), read_u32(b, 4)};
    }

    ConfigBlobType blob_type() const { return ConfigBlobType(type); }
    bool is_nil() const { return type == u32(ConfigBlobType::Nil); }
    bool is_object() const { return type == u32(ConfigBlobType::Object); }
    bool is_array() const { return type == u32(ConfigBlobType::Array); }

    // The first member whose name equals name byte for byte; the null view when there is none or this is not an
    // object.
    ConstConfigValue member(const char *name) const
    {
        u32 n = member_count();
        for (u32 i = 0; i < n; ++i)
            if (std::strcmp(member_name(i), name) == 0)
                return member_value(i);
        return {};
    }
    // Members in stored order; 0 for a non-object. member_name and member_value take i below member_count().
    u32 member_count() const { return is_object() ? read_u32(blob, value) : 0; }
    const char *member_name(u32 i) const { return text_at(read_u32(blob, value + 4 + 12 * i)); }
    ConstConfigValue member_value(u32 i) const
    {
        return {blob, read_u32(blob, value + 8 + 12 * i), read_u32(blob, value + 12 + 12 * i)};
    }

    // Arrays: one element type for every element. size 0 for a non-array; element(i) past the end is the null view.
    u32 array_size() const { return is_array() ? read_u32(blob, value + 4) : 0; }
    u32 element_type() const { return is_array() ? read_u32(blob, value) : 0; }
    ConstConfigValue element(u32 i) const
    {
        if (i >= array_size())
            return {};
        return {blob, read_u32(blob, value), read_u32(blob, value + 8 + 4 * i)};
    }

    // Scalars. Numbers convert between integer and float; any other type answers the fallback.
    bool bool_value(bool fallback) const { return type == u32(ConfigBlobType::Bool) ? value != 0 : fallback; }
    i32 int_value(i32 fallback) const
    {
        if (type == u32(ConfigBlobType::Integer))
            return i32(value);
        if (type == u32(ConfigBlobType::Float)) {
            f32 f = float_bits(value);
            // Out-of-range floats answer the integer form of the blob's own out-of-range marker.
            return f >= -2147483648.0f && f < 2147483648.0f ? i32(f) : i32(0x80000000u);
        }
        return fallback;
    }
    f32 float_value(f32 fallback) const
    {
        if (type == u32(ConfigBlobType::Float))
            return float_bits(value);
        if (type == u32(ConfigBlobType::Integer))
            return f32(i32(value));
        return fallback;
    }
    // The text of a string; "" for any other type.
    const char *string_value() const { return type == u32(ConfigBlobType::String) ? text_at(value) : ""; }

    static u32 read_u32(const u8 *blob, u32 offset)
    {
        u32 v;
        std::memcpy(&v, blob + offset, 4);
        return v;
    }

private:
    const char *text_at(u32 offset) const { return reinterpret_cast<const char *>(blob + offset); }
    static f32 float_bits(u32 bits)
    {
        f32 f;
        std::memcpy(&f, &bits, 4);
        return f;
    }
};

} // namespace ironfern
