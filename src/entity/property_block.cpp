/*
 * Edits, compacts and checks blocks whose key and value tables grow up from the header while
 * payloads grow down from the end. The gap between the two is the free space that a set draws on.
 * Deleting a payload, or replacing it with a larger one, does not give its heap bytes back. A
 * caller that is told Full therefore rebuilds into another block, which takes over just the values
 * still in use.
 */
#include "entity/property_block.h"

#include <cstring>

namespace ironfern {

namespace {

using property_block_detail::load;
using property_block_detail::store;

enum : u32 { SIZE = 0, COUNT = 4, HEAP = 8, FRONT = 12 };

u32 key_offset(u32 index)
{
    return PROPERTY_BLOCK_HEADER_SIZE + 4 * index;
}
// The values start where the keys end, so a change of count moves the whole value table and
// offsets must be computed with the matching count.
u32 value_offset(u32 count, u32 index)
{
    return PROPERTY_BLOCK_HEADER_SIZE + 4 * count + 8 * index;
}

u32 free_space(const void *block)
{
    return load(block, SIZE) - load(block, FRONT) - load(block, HEAP);
}

} // namespace

void init_property_block(void *block, u32 size)
{
    std::memset(block, 0, size);
    store(block, SIZE, size);
    store(block, FRONT, PROPERTY_BLOCK_HEADER_SIZE);
}

u32 property_block_size(const void *block)
{
    return load(block, SIZE);
}
u32 property_block_count(const void *block)
{
    return load(block, COUNT);
}
u32 property_block_key(const void *block, u32 index)
{
    return load(block, key_offset(index));
}

PropertySetResult property_block_detail::set_value(void *block, u32 key, PropertyType type, u64 raw, u32 elements)
{
    const PropertyValue value = make_value(type, raw, elements);
    const u32 count = load(block, COUNT);
    i32 found = property_block_detail::find_index(block, key);
    if (value.type == PropertyType::None) {
        if (found < 0)
            return PropertySetResult::Stored;
        const u32 last = count - 1;
        u8 *b = static_cast<u8 *>(block);
        // The last entry fills the gap, so a delete changes the index of that entry. Both copies
        // use the old layout and must precede the shift: with 3 keys the values start at byte 28,
        // afterwards at 24.
        store(block, key_offset(u32(found)), load(block, key_offset(last)));
        std::memcpy(b + value_offset(count, u32(found)), b + value_offset(count, last), 8);
        // The values follow the keys directly: with one key less they start 4 bytes lower.
        std::memmove(b + value_offset(last, 0), b + value_offset(count, 0), u64(last) * 8);
        store(block, COUNT, last);
        // Only the table shrinks. HEAP stays as it is, so the payload of a deleted string or array
        // remains reserved until a rebuild.
        store(block, FRONT, load(block, FRONT) - 12);
        return PropertySetResult::Stored;
    }
    // An unknown type answers TooLarge and not Full, since growing the block would not help.
    if (u32(value.type) > u32(PropertyType::FloatArray))
        return PropertySetResult::TooLarge;

    // Payload length first: a value that could never fit is refused before the block changes. A null text is the
    // empty text, a null float array has no elements.
    const void *payload = nullptr;
    u64 length = 0;
    if (value.type == PropertyType::String) {
        payload = value.text ? value.text : "";
        length = std::strlen(static_cast<const char *>(payload)) + 1;
    } else if (value.type == PropertyType::FloatArray && value.floats) {
        payload = value.floats;
        length = u64(value.count) * 4;
    }
    // Rounding keeps the heap's start on a multiple of 4: a text of 5 characters needs 6 bytes
    // with its terminator and reserves 8. The limit below lets at most 65508 bytes through, so the
    // length fits the 16 high bits of the data word.
    const u64 reserve = (length + 3) & ~u64(3);
    if (PROPERTY_BLOCK_HEADER_SIZE + 12 + reserve > MAX_PROPERTY_BLOCK_SIZE)
        return PropertySetResult::TooLarge;

    u32 n = count;
    if (found < 0) {
        if (free_space(block) < 12)
            return PropertySetResult::Full;
        // A payload read from this very block lives in its heap, which the table growth never touches.
        u8 *b = static_cast<u8 *>(block);
        // The shift by 4 bytes frees the place of the new key and has to come before the key is
        // written. With 2 keys the values move from byte 24 to 28, and the third key goes to 24.
        std::memmove(b + value_offset(count + 1, 0), b + value_offset(count, 0), u64(count) * 8);
        n = count + 1;
        store(block, COUNT, n);
        store(block, key_offset(count), key);
        // The slot may hold stale bytes, and the code below reads the old type and data from it to
        // decide whether there is an area to reuse.
        store(block, value_offset(n, count), 0);
        store(block, value_offset(n, count) + 4, 0);
        store(block, FRONT, load(block, FRONT) + 12);
        found = i32(count);
    }
    const u32 at = value_offset(n, u32(found));
    u32 data = 0;
    if (value.type == PropertyType::Bool) {
        data = value.bits & 0xff ? 1 : 0;
    } else if (value.type == PropertyType::Float) {
        data = value.bits;
    } else {
        const u32 old_type = load(block, at);
        const u32 old_data = load(block, at + 4);
        u32 offset;
        u32 high;
        const bool has_area = old_type == u32(PropertyType::String) || old_type == u32(PropertyType::FloatArray);
        // An array's high bits hold its byte length, which may be less than the area it reserved; reusing by that
        // length is safe either way.
        if (has_area && (old_data >> 16) >= length) {
            offset = old_data & 0xffff;
            // A string keeps the full size of the area, so a longer text can use it again later.
            // An array records its exact length, because decode gets the element count from it.
            high = value.type == PropertyType::FloatArray ? u32(length) : (old_data >> 16);
        } else {
            if (free_space(block) < reserve)
                return PropertySetResult::Full;
            const u32 heap = load(block, HEAP) + u32(reserve);
            store(block, HEAP, heap);
            offset = load(block, SIZE) - heap;
            high = value.type == PropertyType::FloatArray ? u32(length) : u32(reserve);
        }
        // The payload may come from this same block and overlap its target, hence memmove. A null
        // float array has length 0 and is not touched.
        if (length)
            std::memmove(static_cast<u8 *>(block) + offset, payload, length);
        data = offset | (high << 16);
    }
    store(block, at, u32(value.type));
    store(block, at + 4, data);
    return PropertySetResult::Stored;
}

bool rebuild_property_block(void *new_block, u32 new_size, const void *old_block)
{
    // The new block is cleared before the old one is read, so the two must not overlap. On false
    // it holds just the entries that were stored before the failure.
    init_property_block(new_block, new_size);
    const u32 count = load(old_block, COUNT);
    for (u32 i = 0; i < count; ++i)
        if (set_property_value(new_block, load(old_block, key_offset(i)),
                               property_block_detail::decode(old_block, i)) != PropertySetResult::Stored)
            return false;
    return true;
}

bool validate_property_block(const void *block, u32 available)
{
    if (available < PROPERTY_BLOCK_HEADER_SIZE)
        return false;
    const u32 size = load(block, SIZE);
    const u32 count = load(block, COUNT);
    const u32 heap = load(block, HEAP);
    const u32 front = load(block, FRONT);
    if (size < PROPERTY_BLOCK_HEADER_SIZE || size > available || size > MAX_PROPERTY_BLOCK_SIZE || size % 4)
        return false;
    // The count is bounded by division first, so that 12 * count cannot overflow: a block of 64
    // bytes has room for 4 entries. This also proves front <= size, which the subtraction in the
    // heap check relies on.
    if (count > (size - PROPERTY_BLOCK_HEADER_SIZE) / 12 || front != PROPERTY_BLOCK_HEADER_SIZE + 12 * count)
        return false;
    if (heap > size - front)
        return false;
    const u8 *b = static_cast<const u8 *>(block);
    for (u32 i = 0; i < count; ++i) {
        const u32 at = value_offset(count, i);
        const u32 type = load(block, at);
        const u32 data = load(block, at + 4);
        if (type > u32(PropertyType::FloatArray))
            return false;
        if (type != u32(PropertyType::String) && type != u32(PropertyType::FloatArray))
            continue;
        const u32 offset = data & 0xffff;
        const u32 bytes = data >> 16;
        if (offset < size - heap || u64(offset) + bytes > size)
            return false;
        if (type == u32(PropertyType::FloatArray) && bytes % 4)
            return false;
        // The search stays within the reserved bytes, already known to lie in the block. Finding a
        // zero there means that strlen on the decoded text stops inside the block.
        if (type == u32(PropertyType::String) && (bytes == 0 || !std::memchr(b + offset, 0, bytes)))
            return false;
    }
    return true;
}

} // namespace ironfern
