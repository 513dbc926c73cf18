#include "foundation/global_random_state.h"
#include "foundation/random_seed.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <latch>
#include <thread>
#include <vector>

namespace ironfern {
namespace {

TEST(GlobalRandomState, StepsFromZero)
{
    seed_global_random_state(0);
    const u32 expected[] = {1013904223u, 1196435762u, 3519870697u, 2868466484u};
    for (u32 value : expected) {
        EXPECT_EQ(advance_global_random_state(), value);
        EXPECT_EQ(global_random_state()->load(), value);
    }
    EXPECT_EQ(random_step(0), expected[0]);
    seed_global_random_state(0);
}

TEST(GlobalRandomState, ConcurrentStepsAreNeitherLostNorRepeated)
{
    constexpr u32 THREADS = 8;
    constexpr u32 STEPS = 20000;
    seed_global_random_state(12345);
    std::vector<std::vector<u32>> drawn(THREADS);
    std::latch start(THREADS);
    std::vector<std::thread> threads;
    for (u32 t = 0; t < THREADS; ++t)
        threads.emplace_back([&, t] {
            drawn[t].reserve(STEPS);
            start.arrive_and_wait();
            for (u32 i = 0; i < STEPS; ++i)
                drawn[t].push_back(advance_global_random_state());
        });
    for (std::thread &thread : threads)
        thread.join();

    // Oracle: the same number of steps run serially. Together the threads must have drawn exactly these values.
    std::vector<u32> serial;
    u32 x = 12345;
    for (u32 i = 0; i < THREADS * STEPS; ++i)
        serial.push_back(x = random_step(x));
    EXPECT_EQ(global_random_state()->load(), x);
    std::vector<u32> all;
    for (const std::vector<u32> &d : drawn)
        all.insert(all.end(), d.begin(), d.end());
    std::sort(all.begin(), all.end());
    std::sort(serial.begin(), serial.end());
    EXPECT_EQ(all, serial);
    seed_global_random_state(0);
}

TEST(GlobalRandomState, IndexAndFloatStayInRange)
{
    struct IndexCase {
        u32 x, n, expected;
    };
    const IndexCase index_cases[] = {
        {0, 10, 0},                       // the bottom of the range
        {0x80000000u, 10, 5},             // half way
        {0xffffffffu, 10, 9},             // the largest value stays below n
        {0xffffffffu, 0xffffffffu, 0xfffffffeu}, // even for the largest n
        {0x12345678u, 1, 0},              // n = 1 always gives 0
        {0x12345678u, 0, 0},              // n = 0 gives 0 rather than anything out of range
    };
    for (const IndexCase &c : index_cases)
        EXPECT_EQ(random_index(c.x, c.n), c.expected) << c.x << " " << c.n;

    struct FloatCase {
        u32 x;
        f32 lo, hi, expected;
    };
    const FloatCase float_cases[] = {
        {0, -1.0f, 1.0f, -1.0f},          // x = 0 gives lo
        {0x80000000u, 0.0f, 2.0f, 1.0f},  // half way
        {0x40000000u, 10.0f, 14.0f, 11.0f},
    };
    for (const FloatCase &c : float_cases)
        EXPECT_EQ(random_float(c.x, c.lo, c.hi), c.expected) << c.x;
    // The largest values round up to hi in single precision; the range must stay half-open.
    for (u32 x : {0xffffffffu, 0xffffff80u, 0xfffffff0u}) {
        EXPECT_LT(random_float(x, 0.0f, 1.0f), 1.0f) << x;
        EXPECT_LT(random_float(x, 3.0f, 7.0f), 7.0f) << x;
    }
}

TEST(RandomSeed, RunsDiffer)
{
    // Time, counter and kernel randomness all change between calls, as they do between runs.
    u32 a = make_random_seed();
    u32 b = make_random_seed();
    u32 c = make_random_seed();
    EXPECT_FALSE(a == b && b == c);
    EXPECT_NE(a, b);
}

TEST(RandomSeed, SameInputsSameSeed)
{
    u8 record[RANDOM_SEED_RECORD_SIZE] = {};
    record[0] = 7;
    u32 base = random_seed_from("/usr/bin:/bin", record);
    EXPECT_EQ(random_seed_from("/usr/bin:/bin", record), base);
    // Each input reaches the seed: the PATH text, a missing PATH, and a byte at the end of the record.
    EXPECT_NE(random_seed_from("/usr/bin", record), base);
    EXPECT_EQ(random_seed_from(nullptr, record), random_seed_from("", record));
    record[RANDOM_SEED_RECORD_SIZE - 1] = 1;
    EXPECT_NE(random_seed_from("/usr/bin:/bin", record), base);
}

} // namespace
} // namespace ironfern
