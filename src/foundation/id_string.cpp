#include "foundation/id_string.h"

#include "foundation/id_string_names.h"
#include "foundation/murmur_hash.h"

#include <cstdio>
#include <cstring>

namespace ironfern {

namespace id_string_detail {

// MurmurHash64A over an unsigned length: a length past the i32 range goes through the streaming form, which takes
// the length unsigned, so it is not mistaken for a negative one.
u64 hash_name(const void *bytes, u32 length)
{
    if (length <= 0x7fffffffu)
        return murmur_hash_64(bytes, i32(length), 0);
    MurmurHash64State state = murmur_hash_64_begin(length, 0);
    state = murmur_hash_64_update(state, bytes, length);
    return murmur_hash_64_end(state);
}

constexpr u32 RING_SIZE = 200;

struct PrintRing {
    char text[RING_SIZE];
    u32 cursor;
};

// One pair of rings per thread: a text printed on one thread is never overwritten by another thread's printing
// while it is still being read.
constinit thread_local PrintRing t_ring64 = {{}, 0};
constinit thread_local PrintRing t_ring32 = {{}, 0};

// Reserves `length` bytes (NUL included). The cursor returns to the start when fewer than `wrap_below` bytes remain;
// the thresholds (27 and 19) are wider than the texts, which fixes how many texts fit before the ring comes round.
char *reserve(PrintRing &ring, u32 length, u32 wrap_below)
{
    const u32 start = RING_SIZE - ring.cursor < wrap_below ? 0 : ring.cursor;
    ring.cursor = start + length;
    return ring.text + start;
}

IdKeyString key_string(u64 x)
{
    // "#IDPRE_" little-endian in the low seven bytes; the eighth (highest) byte is the search character.
    constexpr u64 PREFIX = 0x5f455250444923ull;
    IdKeyString result = {};
    u64 k = 0;
    u64 block = 0;
    for (u64 c = '!'; c <= '~'; ++c) {
        block = PREFIX | (c << 56);
        k = hash_combine_64(x, block);
        bool has_zero = false;
        for (int i = 0; i < 8; ++i)
            has_zero |= ((k >> (8 * i)) & 0xff) == 0;
        if (!has_zero)
            break;
    }
    // Should every character give a zero byte (odds about 0.03^94), the last candidate's zero bytes become 0x01: the
    // text keeps its 16 characters and its prefix; it just no longer hashes back to the identifier.
    for (int i = 0; i < 8; ++i)
        if (((k >> (8 * i)) & 0xff) == 0)
            k |= u64(1) << (8 * i);
    std::memcpy(result.text, &block, 8);
    std::memcpy(result.text + 8, &k, 8);
    return result;
}

} // namespace id_string_detail

IdString64::IdString64(const char *text)
    : id(id_string_detail::hash_name(text ? text : "", text ? u32(std::strlen(text)) : 0))
{}

IdString64 IdString64::from_data(u32 length, const void *bytes)
{
    return from_id(id_string_detail::hash_name(bytes, length));
}

IdString32::IdString32(const char *text) : id(u32(IdString64(text).id >> 32)) {}

IdString32 IdString32::from_data(u32 length, const void *bytes)
{
    return from_id(u32(IdString64::from_data(length, bytes).id >> 32));
}

const char *format_id64(IdString64 id)
{
    if (const char *name = id_string64_name(id.id))
        return name;
    char *text = id_string_detail::reserve(id_string_detail::t_ring64, 22, 27);
    std::snprintf(text, 22, "#ID[%016llx]", (unsigned long long)id.id);
    return text;
}

const char *format_id32(IdString32 id)
{
    if (const char *name = id_string32_name(id.id))
        return name;
    char *text = id_string_detail::reserve(id_string_detail::t_ring32, 14, 19);
    std::snprintf(text, 14, "#ID[%08x]", id.id);
    return text;
}

IdKeyString id64_key_string(IdString64 id)
{
    return id_string_detail::key_string(id.id);
}

IdKeyString id32_key_string(IdString32 id)
{
    return id_string_detail::key_string(u64(id.id) << 32);
}

} // namespace ironfern
