// A case-insensitive MurmurHash64A and the inverses of the engine's hash functions. Resource names that may arrive
// in any case are hashed with murmur_hash_64_nocase; the inverses rebuild the short key behind a hash (names that
// are stored only as hashes are shown and looked up by such keys). Every step of the hashes is a bijection: a
// multiplication by an odd constant is undone by its inverse modulo 2^64 or 2^32, x ^ (x >> s) is undone from the
// top bits down. Pure functions, callable from any thread; nothing fails.
#pragma once

#include "foundation/types.h"

namespace ironfern {

inline constexpr u64 MURMUR_M_64_INVERSE = 0x5f7a0ea7e59b19bdull;
inline constexpr u32 MURMUR_M_32_INVERSE = 0xe59b19bdu;

// MurmurHash64A of the bytes after each is lower-cased (ASCII tolower), in the 8-byte blocks and the tail alike.
u64 murmur_hash_64_nocase(const void *data, i32 length, u64 seed);

// The 8-byte key (read little-endian) whose MurmurHash64A with seed is hash.
u64 murmur_hash_64_invert_8(u64 hash, u64 seed);
// The 4-byte key (read little-endian) whose MurmurHash2 with seed is hash.
u32 murmur_hash_32_invert_4(u32 hash, u32 seed);
// The x for which x ^ (x >> s) is the given value. The hashes use shifts of 8 to 16; any shift of 1 to 31 works.
u32 unxorshift_32(u32 x, u32 s);

} // namespace ironfern
