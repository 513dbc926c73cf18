/*
 * Walks a compiled blob depth-first from its root value, following offsets only after testing them
 * against the size. value dispatches on the type code and recurses through array and object, while
 * text ends a branch. They share one visit budget, and the first failure records its reason and
 * unwinds the whole walk as false.
 */
#include "foundation/config_blob_check.h"

#include "foundation/config_value.h"
#include "foundation/const_config_value.h"

#include <cstring>

namespace ironfern {

namespace config_blob_check_detail {

struct BlobCheck {
    const u8 *bytes;
    u64 size;
    // An honest blob stores each value once, in at least 4 bytes; more visits than that means shared records.
    u64 visits_left;
    const char *reason = nullptr;

    bool fail(const char *why)
    {
        reason = why;
        return false;
    }
    // Subtracting avoids the overflow that offset + length could have. With size 24, offset 16 and
    // length 8 pass, while offset 20 leaves only 4 bytes and fails.
    bool has(u64 offset, u64 length) const { return offset <= size && length <= size - offset; }
    // Makes no bounds test itself: callers first prove with has that the word lies inside.
    u32 word(u64 offset) const { return ConstConfigValue::read_u32(bytes, u32(offset)); }

    bool text(u32 offset)
    {
        if (offset >= size || !std::memchr(bytes + offset, 0, size_t(size - offset)))
            return fail("a text is outside the data or not terminated");
        return true;
    }

    bool value(u32 type, u32 word_value, u32 depth)
    {
        if (visits_left == 0)
            return fail("more values than the data can hold");
        --visits_left;
        switch (ConfigBlobType(type)) {
        case ConfigBlobType::Nil:
        case ConfigBlobType::Bool:
        case ConfigBlobType::Integer:
        case ConfigBlobType::Float: return true;
        case ConfigBlobType::String: return text(word_value);
        case ConfigBlobType::Array:
        case ConfigBlobType::Object:
            // The root is at depth 0 and each record adds 1, so CONFIG_MAX_DEPTH nested records
            // pass and one more fails, which also bounds the recursion.
            if (depth >= CONFIG_MAX_DEPTH)
                return fail("nested too deeply");
            return type == u32(ConfigBlobType::Array) ? array(word_value, depth + 1) : object(word_value, depth + 1);
        }
        return fail("a value of an unknown type");
    }

    bool array(u32 offset, u32 depth)
    {
        if (!has(offset, 8))
            return fail("an array record is outside the data");
        const u32 element_type = word(offset);
        // Held in 64 bits so that n * 4 cannot wrap: a count of 0x40000000 would give 0 in 32 bits
        // and pass.
        const u64 n = word(offset + 4);
        if (!has(u64(offset) + 8, n * 4))
            return fail("an array's elements are outside the data");
        for (u64 i = 0; i < n; ++i)
            if (!value(element_type, word(offset + 8 + 4 * i), depth))
                return false;
        return true;
    }

    bool object(u32 offset, u32 depth)
    {
        if (!has(offset, 4))
            return fail("an object record is outside the data");
        const u64 n = word(offset);
        if (!has(u64(offset) + 4, n * 12))
            return fail("an object's members are outside the data");
        for (u64 i = 0; i < n; ++i) {
            // For a record at offset 8, the first two members start at 12 and 24.
            const u64 at = offset + 4 + 12 * i;
            if (!text(word(at)) || !value(word(at + 4), word(at + 8), depth))
                return false;
        }
        return true;
    }
};

} // namespace config_blob_check_detail

using namespace config_blob_check_detail;

const char *check_config_blob(const void *blob, u64 size)
{
    if (!blob || size < 8)
        return "shorter than its header";
    // Offsets are 32-bit: a blob past 4 GB could not be addressed whole.
    if (size > 0xffffffffull)
        return "larger than 4 GB";
    BlobCheck check{static_cast<const u8 *>(blob), size, size / 4 + 1};
    const ConstConfigValue root = ConstConfigValue::root(blob);
    // The answer can be ignored, since reason stays null unless fail was called.
    check.value(root.type, root.value, 0);
    return check.reason;
}

} // namespace ironfern
