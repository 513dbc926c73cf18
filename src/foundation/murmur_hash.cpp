/*
 * Computes 32-bit and 64-bit multiply-and-xor hashes over byte ranges, and solves the 64-bit one
 * backwards for a chosen result. The 64-bit hash runs in four stages: length and seed mix, whole
 * 8-byte blocks, the tail of up to 7 bytes, then a finishing scramble. The one-shot and streaming
 * forms share the block, tail and finish helpers, so they agree as long as the streaming form cuts
 * its blocks at the same offsets. Nothing is shared between calls; the streaming state travels by
 * value.
 */
#include "foundation/murmur_hash.h"

#include "foundation/unaligned_read.h"

#include <cstring>

namespace ironfern {

namespace murmur_hash_detail {

// x86_64 is little-endian, so a word read as it lies (read_u32, read_u64) is the published block read.

inline u64 mix_block_64(u64 h, u64 k)
{
    k *= MURMUR_M_64;
    k ^= k >> 47;
    k *= MURMUR_M_64;
    h ^= k;
    h *= MURMUR_M_64;
    return h;
}

// The tail switch of MurmurHash64A: bytes 1..7 of the last partial block, then one multiply.
inline u64 mix_tail_64(u64 h, const u8 *tail, u32 count)
{
    // With count 3, bytes 2, 1 and 0 land at bits 16, 8 and 0 before the multiply. A count of 0
    // leaves h untouched, without even the multiply.
    switch (count) {
    case 7: h ^= u64(tail[6]) << 48; [[fallthrough]];
    case 6: h ^= u64(tail[5]) << 40; [[fallthrough]];
    case 5: h ^= u64(tail[4]) << 32; [[fallthrough]];
    case 4: h ^= u64(tail[3]) << 24; [[fallthrough]];
    case 3: h ^= u64(tail[2]) << 16; [[fallthrough]];
    case 2: h ^= u64(tail[1]) << 8; [[fallthrough]];
    case 1:
        h ^= u64(tail[0]);
        h *= MURMUR_M_64;
        break;
    default: break;
    }
    return h;
}

inline u64 finish_64(u64 h)
{
    h ^= h >> 47;
    h *= MURMUR_M_64;
    h ^= h >> 47;
    return h;
}

} // namespace murmur_hash_detail

u32 murmur_hash_32(const void *data, i32 length, u32 seed)
{
    using namespace murmur_hash_detail;
    const u8 *p = static_cast<const u8 *>(data);
    u32 h = seed ^ u32(length);
    u32 n = length > 0 ? u32(length) : 0;
    for (; n >= 4; n -= 4, p += 4) {
        u32 k = read_u32(p);
        k *= MURMUR_M_32;
        k ^= k >> 24;
        k *= MURMUR_M_32;
        h *= MURMUR_M_32;
        h ^= k;
    }
    switch (n) {
    case 3: h ^= u32(p[2]) << 16; [[fallthrough]];
    case 2: h ^= u32(p[1]) << 8; [[fallthrough]];
    case 1:
        h ^= u32(p[0]);
        h *= MURMUR_M_32;
        break;
    default: break;
    }
    h ^= h >> 13;
    h *= MURMUR_M_32;
    h ^= h >> 15;
    return h;
}

u64 murmur_hash_64(const void *data, i32 length, u64 seed)
{
    using namespace murmur_hash_detail;
    const u8 *p = static_cast<const u8 *>(data);
    // Widening through i64 sign-extends a negative length; for other lengths this equals the mix
    // in murmur_hash_64_begin.
    u64 h = seed ^ (u64(i64(length)) * MURMUR_M_64);
    u32 n = length > 0 ? u32(length) : 0;
    for (; n >= 8; n -= 8, p += 8)
        h = mix_block_64(h, read_u64(p));
    return finish_64(mix_tail_64(h, p, n));
}

MurmurHash64State murmur_hash_64_begin(u64 total_length, u64 seed)
{
    MurmurHash64State state;
    state.h = seed ^ (total_length * MURMUR_M_64);
    state.remaining = total_length;
    return state;
}

MurmurHash64State murmur_hash_64_update(MurmurHash64State state, const void *bytes, u64 n)
{
    using namespace murmur_hash_detail;
    const u8 *p = static_cast<const u8 *>(bytes);
    state.remaining -= n;
    if (state.pending_count) {
        // Completes the block an earlier piece left open. After a piece of 5 bytes, a piece of 6
        // gives 3 here, and its other 3 wait in pending.
        u32 take = 8 - state.pending_count;
        if (take > n)
            take = u32(n);
        std::memcpy(state.pending + state.pending_count, p, take);
        state.pending_count += take;
        p += take;
        n -= take;
        // Still short of a block, so the piece is used up and h must not change yet.
        if (state.pending_count < 8)
            return state;
        state.h = mix_block_64(state.h, read_u64(state.pending));
        state.pending_count = 0;
    }
    for (; n >= 8; n -= 8, p += 8)
        state.h = mix_block_64(state.h, read_u64(p));
    // pending is empty by now, so the leftover, under 8 bytes, goes to its start.
    if (n) {
        std::memcpy(state.pending, p, n);
        state.pending_count = u32(n);
    }
    return state;
}

u64 murmur_hash_64_end(const MurmurHash64State &state)
{
    using namespace murmur_hash_detail;
    return finish_64(mix_tail_64(state.h, state.pending, state.pending_count));
}

u64 hash_combine_64(u64 x, u64 block)
{
    // Inverse of MURMUR_M_64 modulo 2^64. A xor with a shift of 47 (>= 32) is its own inverse.
    constexpr u64 C = 0x5f7a0ea7e59b19bdull;
    // Undoes the finish from its last step back; 16 bytes leave no tail to undo.
    u64 a = (x ^ (x >> 47)) * C;
    u64 k = block * MURMUR_M_64;
    k = (k ^ (k >> 47)) * MURMUR_M_64;
    // 16 x MURMUR_M_64: the seed mix of a 16-byte key with seed 0, then the first block.
    u64 h = (k ^ 0x6a4a7935bd1e9950ull) * MURMUR_M_64;
    // The multiply here undoes the one that closes the second block, leaving h xor the mixed k.
    a = (a ^ (a >> 47)) * C;
    // The xor isolates the mixed k, whose two multiplies and shift are then unwound.
    u64 r = (h ^ a) * C;
    return (r ^ (r >> 47)) * C;
}

} // namespace ironfern
