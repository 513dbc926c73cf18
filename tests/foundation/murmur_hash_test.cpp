/*
 * Compares the engine's MurmurHash functions with two plain reference versions that share no code
 * with them. One-call hashes are checked over block counts, tail lengths, seeds and misaligned
 * addresses; the streaming form must give the same result however the input is cut. The total
 * length goes to the begin call because the algorithm mixes it into the starting state, before the
 * first byte. The combine function is checked by hashing its result and expecting the chosen hash
 * back.
 */
#include "foundation/murmur_hash.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace ironfern {
namespace {

// Austin Appleby's published MurmurHash2 and MurmurHash64A, transcribed as plainly as possible: blocks assembled
// byte by byte (little-endian), tails through the original fall-through switch. Independent of the engine's code.
uint32_t reference_murmur2(const void *key, int len, uint32_t seed)
{
    const uint32_t m = 0x5bd1e995;
    const int r = 24;
    // The length is part of the starting state, so keys that differ only in trailing zero bytes
    // start differently. An empty key with seed 0 keeps h at 0 to the end.
    uint32_t h = seed ^ uint32_t(len);
    const unsigned char *data = static_cast<const unsigned char *>(key);
    while (len >= 4) {
        // Each byte is widened to unsigned before its shift; a byte of 0x80 or more shifted by 24
        // would not fit a signed int. Bytes 80 01 02 03 give 0x03020180.
        uint32_t k = uint32_t(data[0]) | uint32_t(data[1]) << 8 | uint32_t(data[2]) << 16 | uint32_t(data[3]) << 24;
        k *= m;
        k ^= k >> r;
        k *= m;
        // The state is multiplied before the block goes in; the 64-bit version does it after.
        h *= m;
        h ^= k;
        data += 4;
        len -= 4;
    }
    // len is now 0 to 3. A tail enters from its last byte down to the first, and the multiply in
    // case 1 runs once for any tail but not for an empty one.
    switch (len) {
    case 3: h ^= uint32_t(data[2]) << 16; [[fallthrough]];
    case 2: h ^= uint32_t(data[1]) << 8; [[fallthrough]];
    case 1: h ^= data[0]; h *= m;
    }
    h ^= h >> 13;
    h *= m;
    h ^= h >> 15;
    return h;
}

uint64_t reference_murmur64a(const void *key, int len, uint64_t seed)
{
    const uint64_t m = 0xc6a4a7935bd1e995ull;
    const int r = 47;
    uint64_t h = seed ^ (uint64_t(int64_t(len)) * m);
    const unsigned char *data = static_cast<const unsigned char *>(key);
    // Rounds down to whole blocks: 37 bytes give 32, and data then points at the 5 tail bytes.
    const unsigned char *end = data + (len / 8) * 8;
    while (data != end) {
        uint64_t k = 0;
        // Starts at the highest byte so that data[0] ends up lowest, whatever the machine's byte
        // order.
        for (int i = 7; i >= 0; --i)
            k = k << 8 | data[i];
        k *= m;
        k ^= k >> r;
        k *= m;
        h ^= k;
        h *= m;
        data += 8;
    }
    // len still holds the full length here, unlike in the 32-bit loop, so the mask extracts the
    // tail: 37 & 7 is 5.
    switch (len & 7) {
    case 7: h ^= uint64_t(data[6]) << 48; [[fallthrough]];
    case 6: h ^= uint64_t(data[5]) << 40; [[fallthrough]];
    case 5: h ^= uint64_t(data[4]) << 32; [[fallthrough]];
    case 4: h ^= uint64_t(data[3]) << 24; [[fallthrough]];
    case 3: h ^= uint64_t(data[2]) << 16; [[fallthrough]];
    case 2: h ^= uint64_t(data[1]) << 8; [[fallthrough]];
    case 1: h ^= uint64_t(data[0]); h *= m;
    }
    h ^= h >> r;
    h *= m;
    h ^= h >> r;
    return h;
}

// Bytes with the high bit set in every tail position, so a signed read of a tail byte would show.
std::vector<unsigned char> high_bytes(size_t n, unsigned salt)
{
    std::vector<unsigned char> bytes(n);
    // With salt 5, index 1 gives 37 + 55 = 92, or 0x5c, and the high bit makes it 0xdc. As 37 is
    // odd, values repeat only after 128 bytes, so swapped or skipped bytes change the input.
    for (size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<unsigned char>(0x80 | ((i * 37 + salt * 11) & 0x7f));
    return bytes;
}

TEST(MurmurHash, ThirtyTwoBitMatchesPublishedForEveryTailLength)
{
    const uint32_t seeds[] = {0, 1, 0x9747b28c};
    for (uint32_t seed : seeds)
        for (size_t blocks = 0; blocks < 3; ++blocks)
            for (size_t tail = 0; tail < 4; ++tail) {
                // Lengths run from 0 to 11; the tail length is also the salt, so inputs with
                // different tails differ from the first byte on.
                std::vector<unsigned char> bytes = high_bytes(blocks * 4 + tail, unsigned(tail));
                int n = int(bytes.size());
                EXPECT_EQ(murmur_hash_32(bytes.data(), n, seed), reference_murmur2(bytes.data(), n, seed))
                    << "length " << n << " seed " << seed;
            }
}

TEST(MurmurHash, SixtyFourBitMatchesPublishedForEveryTailLength)
{
    const uint64_t seeds[] = {0, 1, 0xdeadbeefcafef00dull};
    for (uint64_t seed : seeds)
        for (size_t blocks = 0; blocks < 3; ++blocks)
            for (size_t tail = 0; tail < 8; ++tail) {
                std::vector<unsigned char> bytes = high_bytes(blocks * 8 + tail, unsigned(tail));
                int n = int(bytes.size());
                EXPECT_EQ(murmur_hash_64(bytes.data(), n, seed), reference_murmur64a(bytes.data(), n, seed))
                    << "length " << n << " seed " << seed;
            }
}

TEST(MurmurHash, UnalignedInputHashesLikeAligned)
{
    alignas(8) unsigned char buffer[64];
    std::vector<unsigned char> bytes = high_bytes(37, 5);
    // The buffer is 8-aligned, so offsets 1 to 7 are all misaligned for 64-bit reads. The furthest
    // copy ends at 7 + 37 = 44, within the 64 bytes.
    for (size_t offset = 1; offset < 8; ++offset) {
        std::memcpy(buffer + offset, bytes.data(), bytes.size());
        EXPECT_EQ(murmur_hash_64(buffer + offset, 37, 0), reference_murmur64a(bytes.data(), 37, 0));
        EXPECT_EQ(murmur_hash_32(buffer + offset, 37, 0), reference_murmur2(bytes.data(), 37, 0));
    }
}

TEST(MurmurHash, StreamingInPiecesEqualsOneCall)
{
    // 1000 bytes: not a multiple of 8, of 3 or of 100, so pieces straddle blocks and a tail is left pending.
    std::vector<unsigned char> bytes = high_bytes(1003, 1);
    for (size_t i = 0; i < bytes.size(); i += 5)
        bytes[i] = static_cast<unsigned char>(i); // some low bytes as well
    const uint64_t seed = 0x1234;
    const uint64_t expected = reference_murmur64a(bytes.data(), int(bytes.size()), seed);
    const size_t piece_sizes[] = {1, 3, 8, 100, 1003};
    for (size_t piece : piece_sizes) {
        MurmurHash64State state = murmur_hash_64_begin(bytes.size(), seed);
        for (size_t at = 0; at < bytes.size(); at += piece) {
            // The last piece may be short: in pieces of 100, the one at 1000 has 3 bytes.
            size_t n = bytes.size() - at < piece ? bytes.size() - at : piece;
            state = murmur_hash_64_update(state, bytes.data() + at, n);
        }
        // The count announced at the start must be used up before the end call, even while tail
        // bytes are pending.
        EXPECT_EQ(state.remaining, 0u);
        EXPECT_EQ(murmur_hash_64_end(state), expected) << "pieces of " << piece;
    }
}

TEST(MurmurHash, StreamingEveryShortLengthAndNothingFed)
{
    std::vector<unsigned char> bytes = high_bytes(17, 3);
    for (size_t n = 0; n <= bytes.size(); ++n) {
        MurmurHash64State state = murmur_hash_64_begin(n, 0);
        // Uneven pieces (2, then the rest) and an empty update must not disturb the pending block.
        size_t first = n < 2 ? n : 2;
        // For n = 17 the pieces are 2, 0 and 15: the last one completes the pending block with 6
        // bytes and leaves 9, a whole block and one tail byte. For n = 0 all three are empty.
        state = murmur_hash_64_update(state, bytes.data(), first);
        state = murmur_hash_64_update(state, bytes.data() + first, 0);
        state = murmur_hash_64_update(state, bytes.data() + first, n - first);
        EXPECT_EQ(murmur_hash_64_end(state), reference_murmur64a(bytes.data(), int(n), 0)) << "length " << n;
    }
}

TEST(MurmurHash, CombineGivesTheSecondWordOfAKeyWithThatHash)
{
    // hash_combine_64(x, block) inverts MurmurHash64A over 16 bytes: hashing {block, result} gives x back.
    const uint64_t xs[] = {0, 1, 0xffffffffffffffffull, 0xa14e8dfa2cd117e2ull, 0x8000000000000000ull};
    const uint64_t blocks[] = {0, 0x215f455250444923ull, 0x7e5f455250444923ull, 0x0123456789abcdefull};
    for (uint64_t x : xs)
        for (uint64_t block : blocks) {
            // The reference reads these words as little-endian bytes, so the check holds on a
            // little-endian machine. Sixteen bytes are two blocks without a tail, and the seed is
            // 0.
            uint64_t key[2] = {block, hash_combine_64(x, block)};
            EXPECT_EQ(reference_murmur64a(key, 16, 0), x) << std::hex << x << " " << block;
        }
}

} // namespace
} // namespace ironfern
