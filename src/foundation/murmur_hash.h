// Austin Appleby's MurmurHash2 (32-bit) and MurmurHash64A, bit for bit as published, plus a streaming form of
// MurmurHash64A whose result equals one call over the concatenated bytes. Names, resource ids and text keys of hash
// maps are built on these, so their values are data: they must never change. Blocks are read little-endian and
// unaligned; tail bytes are read as unsigned. All functions are pure and callable from any thread; nothing
// allocates and nothing fails. A negative length hashes no bytes (the length still enters the seed mix).
#pragma once

#include "foundation/types.h"

namespace ironfern {

inline constexpr u32 MURMUR_M_32 = 0x5bd1e995u;
inline constexpr u64 MURMUR_M_64 = 0xc6a4a7935bd1e995ull;

u32 murmur_hash_32(const void *data, i32 length, u32 seed);
u64 murmur_hash_64(const void *data, i32 length, u64 seed);

// Streaming MurmurHash64A. The total length must be announced up front because it enters the seed mix:
//   MurmurHash64State s = murmur_hash_64_begin(total, seed);
//   s = murmur_hash_64_update(s, piece, n);   // any number of pieces adding up to total
//   u64 hash = murmur_hash_64_end(s);
struct MurmurHash64State {
    u64 h = 0;
    // Total announced minus the bytes fed so far; bookkeeping only, it does not enter the hash.
    u64 remaining = 0;
    u8 pending[8] = {};
    u32 pending_count = 0;
};

MurmurHash64State murmur_hash_64_begin(u64 total_length, u64 seed);
MurmurHash64State murmur_hash_64_update(MurmurHash64State state, const void *bytes, u64 n);
u64 murmur_hash_64_end(const MurmurHash64State &state);

// The 8-byte word k for which MurmurHash64A (seed 0) of the 16 bytes {block, k} is x: every step of the hash is
// inverted (0x5f7a0ea7e59b19bd is the inverse of MURMUR_M_64 modulo 2^64). Identifier key strings are built on it.
u64 hash_combine_64(u64 x, u64 block);

} // namespace ironfern
