#include "resource/float_to_half_table.h"

#include <bit>
#include <gtest/gtest.h>

namespace ironfern {
namespace float_to_half_table_test {

struct FloatToHalfTableTest : ::testing::Test {
    void SetUp() override { ASSERT_TRUE(init_float_to_half_table()); }
    void TearDown() override { free_float_to_half_table(); }
};

TEST_F(FloatToHalfTableTest, ConvertsTheNamedValues)
{
    struct Case {
        f32 value;
        u16 half;
    };
    const Case cases[] = {
        {1.0f, 0x3c00},                            // exponent 127: an entry of the table
        {-2.0f, 0xc000},                           // the sign half of the table
        {1.00048828125f, 0x3c01},                  // half a half step above 1.0: the tie rounds away from zero
        {32768.0f, 0x7800},                        // exponent 142 is not in the table: the full conversion answers
        {std::bit_cast<f32>(0x46ffffffu), 0x7800}, // largest float below 32,768: rounding carries into exponent 30
        {0.0f, 0x0000},                            // zero goes to the full conversion
        {65520.0f, 0x7c00}, // rounds past the largest half: infinity, through the full conversion
    };
    for (const Case &c : cases)
        EXPECT_EQ(float_to_half_fast(c.value), c.half) << c.value;
}

TEST_F(FloatToHalfTableTest, HoldsExponentFieldsOneToTwentyNineOnly)
{
    struct Case {
        u32 index;
        u16 entry;
    };
    const Case cases[] = {
        {112, 0x0000}, // would be the exponent field 0 (subnormal halves)
        {113, 0x0400}, // the first normal half exponent
        {141, 0x7400}, // exponent field 29, the last in the table
        {142, 0x0000}, // field 30 may round up to infinity: not in the table
        {255, 0x0000}, // infinities and NaN
        {369, 0x8400}, // 113 with the sign bit
        {397, 0xf400}, // 141 with the sign bit
        {398, 0x0000},
    };
    for (const Case &c : cases)
        EXPECT_EQ(float_to_half_table[c.index], c.entry) << c.index;
}

TEST_F(FloatToHalfTableTest, AgreesWithTheFullConversionAcrossTheRange)
{
    // A stride coprime to 2^32 visits every exponent with varied mantissas; the low bits 0x1000 and 0x0fff are
    // the rounding ties and their neighbours.
    for (u64 bits = 0; bits <= 0xffffffffull; bits += 0x10003) {
        for (u32 low : {0u, 0xfffu, 0x1000u, 0x1fffu}) {
            u32 pattern = (u32(bits) & ~0x1fffu) | low;
            f32 value = std::bit_cast<f32>(pattern);
            ASSERT_EQ(float_to_half_fast(value), float_to_half(value)) << std::hex << pattern;
        }
    }
}

TEST_F(FloatToHalfTableTest, InitIsOnceAndFreeClearsThePointer)
{
    u16 *first = float_to_half_table;
    EXPECT_TRUE(init_float_to_half_table());
    EXPECT_EQ(float_to_half_table, first);
    free_float_to_half_table();
    EXPECT_EQ(float_to_half_table, nullptr);
    free_float_to_half_table();
}

} // namespace float_to_half_table_test
} // namespace ironfern
