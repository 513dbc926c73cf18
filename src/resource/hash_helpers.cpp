#include "resource/hash_helpers.h"

#include "foundation/murmur_hash.h"

#include <cctype>
#include <cstring>

namespace ironfern {

namespace hash_helpers_detail {

inline u8 lower(u8 c)
{
    return u8(std::tolower(c));
}

inline u64 load_lower_u64(const u8 *p)
{
    u8 block[8];
    for (u32 i = 0; i < 8; ++i)
        block[i] = lower(p[i]);
    u64 v;
    std::memcpy(&v, block, 8);
    return v;
}

// x ^ (x >> s) for s >= 32 is its own inverse: the shifted copy holds only bits the xor left untouched.
inline u64 unxorshift_64_47(u64 x)
{
    return x ^ (x >> 47);
}

} // namespace hash_helpers_detail

u64 murmur_hash_64_nocase(const void *data, i32 length, u64 seed)
{
    using namespace hash_helpers_detail;
    const u8 *p = static_cast<const u8 *>(data);
    u64 h = seed ^ (u64(i64(length)) * MURMUR_M_64);
    u32 n = length > 0 ? u32(length) : 0;
    for (; n >= 8; n -= 8, p += 8) {
        u64 k = load_lower_u64(p);
        k *= MURMUR_M_64;
        k ^= k >> 47;
        k *= MURMUR_M_64;
        h ^= k;
        h *= MURMUR_M_64;
    }
    switch (n) {
    case 7: h ^= u64(lower(p[6])) << 48; [[fallthrough]];
    case 6: h ^= u64(lower(p[5])) << 40; [[fallthrough]];
    case 5: h ^= u64(lower(p[4])) << 32; [[fallthrough]];
    case 4: h ^= u64(lower(p[3])) << 24; [[fallthrough]];
    case 3: h ^= u64(lower(p[2])) << 16; [[fallthrough]];
    case 2: h ^= u64(lower(p[1])) << 8; [[fallthrough]];
    case 1:
        h ^= u64(lower(p[0]));
        h *= MURMUR_M_64;
        break;
    default: break;
    }
    h ^= h >> 47;
    h *= MURMUR_M_64;
    h ^= h >> 47;
    return h;
}

u64 murmur_hash_64_invert_8(u64 hash, u64 seed)
{
    using namespace hash_helpers_detail;
    // Forward, for one 8-byte block: h = seed ^ 8m; k = mix(key); h = (h ^ k) * m; then the final mix.
    u64 h = unxorshift_64_47(hash);
    h *= MURMUR_M_64_INVERSE;
    h = unxorshift_64_47(h);
    h *= MURMUR_M_64_INVERSE;
    u64 k = h ^ (seed ^ (8 * MURMUR_M_64));
    k *= MURMUR_M_64_INVERSE;
    k = unxorshift_64_47(k);
    k *= MURMUR_M_64_INVERSE;
    return k;
}

u32 murmur_hash_32_invert_4(u32 hash, u32 seed)
{
    // Forward, for one 4-byte block: h = seed ^ 4; k = mix(key); h = h * m ^ k; then the final mix.
    u32 h = unxorshift_32(hash, 15);
    h *= MURMUR_M_32_INVERSE;
    h = unxorshift_32(h, 13);
    u32 k = h ^ ((seed ^ 4u) * MURMUR_M_32);
    k *= MURMUR_M_32_INVERSE;
    k = unxorshift_32(k, 24);
    k *= MURMUR_M_32_INVERSE;
    return k;
}

u32 unxorshift_32(u32 x, u32 s)
{
    // Each pass fixes s more bits below the top ones, which x ^ (x >> s) leaves as they were.
    u32 result = x;
    for (u32 fixed = s; fixed < 32; fixed += s)
        result = x ^ (result >> s);
    return result;
}

} // namespace ironfern
