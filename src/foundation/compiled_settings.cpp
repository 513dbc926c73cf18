// The blob is written in one depth-first pass: a record's words are reserved at the end of the buffer, then each
// member or element fills its word, appending its own texts and records behind. Words are addressed by offset, never
// by pointer, since the buffer moves as it grows.
#include "foundation/compiled_settings.h"

#include "foundation/config_value.h"
#include "foundation/const_config_value.h"
#include "foundation/hash_map.h"
#include "foundation/log.h"
#include "foundation/temp_allocator.h"

#include <cmath>

namespace ironfern {

namespace compiled_settings_detail {

constexpr u32 NIL = u32(ConfigBlobType::Nil);

struct BlobWriter {
    Array<char> &out;
    // IdString64 of a text -> offset of its stored copy (0 until stored: no text can lie at offset 0).
    HashMap<u64, u32> &texts;
    // Set when the tree cannot be compiled: too deep, or too large for 32-bit offsets.
    bool too_deep = false;
    bool too_large = false;
};

// Infinities and NaN count as integral, and, being outside the i32 range, become -2147483648.
bool is_integral(f64 x)
{
    return !std::isfinite(x) || std::floor(x) == x;
}

u32 integer_word(f64 x)
{
    if (x >= -2147483648.0 && x < 2147483648.0)
        return u32(i32(x));
    return 0x80000000u;
}

u32 float_word(f64 x)
{
    f32 f = f32(x);
    u32 bits;
    std::memcpy(&bits, &f, 4);
    return bits;
}

u32 type_code(const ConfigValue &value)
{
    switch (value.kind()) {
    case ConfigKind::Nil: return u32(ConfigBlobType::Nil);
    case ConfigKind::Bool: return u32(ConfigBlobType::Bool);
    case ConfigKind::Number:
        return is_integral(value.number()) ? u32(ConfigBlobType::Integer) : u32(ConfigBlobType::Float);
    case ConfigKind::String: return u32(ConfigBlobType::String);
    case ConfigKind::Array: return u32(ConfigBlobType::Array);
    case ConfigKind::Object: return u32(ConfigBlobType::Object);
    }
    return NIL;
}

// The first element's type, or float when any element is a number with a fraction.
u32 element_type(const Array<ConfigValue> &elements)
{
    if (elements.empty())
        return NIL;
    for (const ConfigValue &e : elements)
        if (e.is_number() && !is_integral(e.number()))
            return u32(ConfigBlobType::Float);
    return type_code(elements[0]);
}

void put_word(Array<char> &out, u32 at, u32 word)
{
    std::memcpy(out.data() + at, &word, 4);
}

// Appends `bytes` zero bytes and answers where they start.
bool reserve(BlobWriter &w, u64 bytes, u32 &out_at)
{
    if (bytes > 0x7fffffffull - w.out.size()) {
        w.too_large = true;
        return false;
    }
    out_at = w.out.size();
    std::memset(w.out.extend(u32(bytes)), 0, bytes);
    return true;
}

u32 intern(BlobWriter &w, const char *text, u32 length)
{
    u32 &offset = w.texts.get_or_insert(IdString64::from_data(length, text).id);
    if (offset == 0) {
        offset = w.out.size();
        w.out.append(text, length);
        w.out.push_back('\0');
        w.out.pad_to_multiple(4);
    }
    return offset;
}

bool write_value(BlobWriter &w, const ConfigValue &value, u32 at, u32 depth);

// Elements that match the array's type are written as such; others become that type's empty value.
bool write_element(BlobWriter &w, const ConfigValue &element, u32 type, u32 at, u32 depth)
{
    if (type == u32(ConfigBlobType::Float) && element.is_number()) {
        // Integral numbers too: f32 straight from the double, so 3e9 stays 3e9 rather than the i32 marker.
        put_word(w.out, at, float_word(element.number()));
        return true;
    }
    if (type_code(element) == type)
        return write_value(w, element, at, depth);
    u32 record;
    switch (ConfigBlobType(type)) {
    case ConfigBlobType::String: put_word(w.out, at, intern(w, "", 0)); return true;
    case ConfigBlobType::Array:
        if (!reserve(w, 8, record))
            return false;
        put_word(w.out, at, record);
        return true;
    case ConfigBlobType::Object:
        if (!reserve(w, 4, record))
            return false;
        put_word(w.out, at, record);
        return true;
    default: return true; // the word stays 0
    }
}

bool write_value(BlobWriter &w, const ConfigValue &value, u32 at, u32 depth)
{
    switch (value.kind()) {
    case ConfigKind::Nil: return true;
    case ConfigKind::Bool: put_word(w.out, at, value.bool_value() ? 1 : 0); return true;
    case ConfigKind::Number: {
        f64 x = value.number();
        put_word(w.out, at, is_integral(x) ? integer_word(x) : float_word(x));
        return true;
    }
    case ConfigKind::String: put_word(w.out, at, intern(w, value.c_str(), value.string_length())); return true;
    case ConfigKind::Array: {
        if (depth > CONFIG_MAX_DEPTH) {
            w.too_deep = true;
            return false;
        }
        const Array<ConfigValue> &elements = *value.array();
        u32 n = elements.size();
        u32 record;
        if (!reserve(w, 8 + 4ull * n, record))
            return false;
        put_word(w.out, at, record);
        u32 type = element_type(elements);
        put_word(w.out, record, type);
        put_word(w.out, record + 4, n);
        for (u32 i = 0; i < n; ++i)
            if (!write_element(w, elements[i], type, record + 8 + 4 * i, depth + 1))
                return false;
        return true;
    }
    case ConfigKind::Object: {
        if (depth > CONFIG_MAX_DEPTH) {
            w.too_deep = true;
            return false;
        }
        const ConfigObject &object = *value.object();
        u32 n = object.size();
        u32 record;
        if (!reserve(w, 4 + 12ull * n, record))
            return false;
        put_word(w.out, at, record);
        put_word(w.out, record, n);
        u32 entry_at = record + 4;
        for (const auto &entry : object) {
            put_word(w.out, entry_at, intern(w, entry.key.c_str(), entry.key.length()));
            put_word(w.out, entry_at + 4, type_code(entry.value));
            if (!write_value(w, entry.value, entry_at + 8, depth + 1))
                return false;
            entry_at += 12;
        }
        return true;
    }
    }
    return true;
}

} // namespace compiled_settings_detail

ConfigBlob config_to_blob(Allocator &allocator, const ConfigValue &root)
{
    TempAllocator scratch;
    Array<char> out(scratch);
    HashMap<u64, u32> texts(scratch);
    compiled_settings_detail::BlobWriter w{out, texts};
    u32 header;
    compiled_settings_detail::reserve(w, 8, header);
    compiled_settings_detail::put_word(out, 0, compiled_settings_detail::type_code(root));
    if (!compiled_settings_detail::write_value(w, root, 4, 1)) {
        if (w.too_deep)
            log_error("Config",
                      format_message("Cannot compile settings nested deeper than %u levels", CONFIG_MAX_DEPTH));
        else
            log_error("Config", "Settings too large for a compiled blob");
        return {};
    }
    MemoryBlock block = allocator.allocate(out.size(), 4);
    if (!block.pointer) {
        log_error("Config", format_message("Allocator \"%s\" refused %u bytes for a compiled settings blob",
                                           allocator.name() ? allocator.name() : "", out.size()));
        return {};
    }
    std::memcpy(block.pointer, out.data(), out.size());
    return {block.pointer, out.size()};
}

} // namespace ironfern
