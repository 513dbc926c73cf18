/*
 * Checks the hash helpers against the hashes themselves: the nocase hash against the plain hash of
 * lower-cased text, and each inversion by hashing a random key and asking for it back. The
 * generators have fixed seeds, so a failing key turns up again on the next run.
 */
#include "resource/hash_helpers.h"

#include "foundation/murmur_hash.h"

#include <cctype>
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <string>

namespace ironfern {
namespace hash_helpers_test {

TEST(HashHelpers, NocaseHashEqualsTheHashOfTheLowerCasedBytes)
{
    // Lengths around the 8-byte block so the blocks and every tail length are covered.
    std::mt19937_64 random(7);
    // Length 0 covers empty input, and 33 is four whole blocks and one byte of tail.
    for (int length = 0; length <= 33; ++length) {
        std::string mixed(std::size_t(length), ' ');
        for (char &c : mixed)
            c = char("AbCdEfGhIjKlMnOpQrStUvWxYz_/.09"[random() % 31]);
        std::string lower = mixed;
        for (char &c : lower)
            c = char(std::tolower(static_cast<unsigned char>(c)));
        const u64 seed = random();
        EXPECT_EQ(murmur_hash_64_nocase(mixed.data(), length, seed), murmur_hash_64(lower.data(), length, seed))
            << mixed;
    }
}

TEST(HashHelpers, InversionsRoundTripRandomKeys)
{
    std::mt19937_64 random(11);
    for (int i = 0; i < 1000; ++i) {
        const u64 key = random();
        // Seed 0 gets a third of the rounds, since random() would practically never give it.
        const u64 seed = i % 3 == 0 ? 0 : random();
        const u64 hash = murmur_hash_64(&key, 8, seed);
        ASSERT_EQ(murmur_hash_64_invert_8(hash, seed), key) << "seed " << seed;

        const u32 key32 = u32(random());
        const u32 seed32 = i % 3 == 0 ? 0 : u32(random());
        const u32 hash32 = murmur_hash_32(&key32, 4, seed32);
        ASSERT_EQ(murmur_hash_32_invert_4(hash32, seed32), key32) << "seed " << seed32;
    }
}

TEST(HashHelpers, UnxorshiftUndoesEveryShiftTheHashesUse)
{
    std::mt19937 random(3);
    // Shift 0 is left out because x ^ x is 0 for every x, which nothing can undo.
    for (u32 s = 1; s < 32; ++s)
        for (int i = 0; i < 200; ++i) {
            const u32 x = u32(random());
            ASSERT_EQ(unxorshift_32(x ^ (x >> s), s), x) << "shift " << s;
        }
}

} // namespace hash_helpers_test
} // namespace ironfern
