/*
 * Checks the growth, ownership and failure rules of Array, the string built on the same growth
 * rule, and the text-appending calls of a character array. Most cases build their containers on a
 * TestAllocator, which records the last alignment, counts live blocks and can be told to refuse
 * requests. Block counts are read after a container has shrunk or left its scope, since that is
 * when its memory must be back. The two refusal cases end the process, so they run as exit tests.
 */
#include "foundation/array.h"
#include "foundation/dynamic_string.h"
#include "support/test_allocator.h"

#include <gtest/gtest.h>

namespace ironfern {
namespace {

TEST(Array, NewArrayIsEmptyAndFirstPushGivesTen)
{
    test::TestAllocator a;
    Array<int> array(a);
    EXPECT_EQ(array.size(), 0u);
    EXPECT_EQ(array.capacity(), 0u);
    EXPECT_EQ(array.data(), nullptr);
    array.push_back(1);
    EXPECT_EQ(array.capacity(), 10u);
}

TEST(Array, GrowthRule)
{
    struct Case {
        u32 capacity;
        u32 request;
        u32 expected;
    };
    // The next capacity is the larger of the request and 2c + 10, capped at the 32-bit maximum.
    // From 0x7ffffffa, doubling gives 0xfffffff4 and adding 10 gives 0xfffffffe; one more element
    // of capacity would reach 2^32 and wrap to 0.
    const Case cases[] = {
        {0, 1, 10},                    // the first growth
        {20, 21, 50},                  // a push at capacity 20
        {20, 100, 100},                // a request above 2c + 10 is taken as asked
        {20, 45, 50},                  // a request below 2c + 10 gets 2c + 10
        {0x7ffffffa, 0x7ffffffb, 0xfffffffe}, // the last doubling that still fits
        {0x7ffffffb, 0x7ffffffc, 0xffffffff}, // saturates from here on
        {0xfffffff0, 0xfffffff1, 0xffffffff},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Array<int>::grown_capacity(c.capacity, c.request), c.expected) << c.capacity << " " << c.request;
}

TEST(Array, GrowAndSetCapacityOnRealBlocks)
{
    test::TestAllocator a;
    Array<u64> array(a);
    array.set_capacity(20);
    array.grow(45);
    EXPECT_EQ(array.capacity(), 50u);
    array.grow(10); // never shrinks
    EXPECT_EQ(array.capacity(), 50u);
    // Thirty elements fit in the 50 slots, so no push reallocates, and the later cut to 5 has live
    // elements to drop.
    for (u32 i = 0; i < 30; ++i)
        array.push_back(i);
    const u64 *before = array.data();
    array.set_capacity(50); // same capacity: nothing happens
    EXPECT_EQ(array.data(), before);
    EXPECT_EQ(a.last_alignment(), 8u);
    array.set_capacity(5); // below size: truncates first
    EXPECT_EQ(array.size(), 5u);
    EXPECT_EQ(array[4], 4u);
    array.set_capacity(0);
    EXPECT_EQ(array.data(), nullptr);
    EXPECT_EQ(a.live_blocks(), 0u);
}

TEST(Array, BlocksOfCharactersAreAlignedToFour)
{
    test::TestAllocator a;
    Array<char> chars(a);
    chars.push_back('x');
    // A char needs an alignment of only 1, so the 4 is a floor set by the array; the u64 case
    // above gets its natural 8.
    EXPECT_EQ(a.last_alignment(), 4u);
}

TEST(Array, PushBackOfOwnElementSurvivesReallocation)
{
    test::TestAllocator a;
    Array<u64> array(a);
    for (u64 i = 0; i < 10; ++i)
        array.push_back(i * 1000);
    // Only a full array reallocates on the next push; without this check the case could pass
    // without touching the risky path.
    ASSERT_EQ(array.size(), array.capacity());
    array.push_back(array[3]); // reference into the block that is about to be returned
    EXPECT_EQ(array.back(), 3000u);

    // These elements own memory, so the pushed one must be copied before the old block's elements
    // are given up.
    Array<DynamicString> strings(a);
    for (int i = 0; i < 10; ++i)
        strings.push_back(DynamicString(a, "a string long enough to own a block"));
    strings.push_back(strings[0]);
    EXPECT_STREQ(strings.back().c_str(), "a string long enough to own a block");
}

TEST(Array, OwnedElementsAreBuiltOnTheOuterAllocatorAndFreed)
{
    test::TestAllocator outer;
    test::TestAllocator other;
    {
        Array<DynamicString> strings(outer);
        strings.resize(3);
        EXPECT_EQ(&strings[2].allocator(), &outer);
        strings[0].assign("zero");
        strings[2].assign("two");
        DynamicString source(other, "from another allocator");
        strings.push_back(source);
        EXPECT_EQ(&strings[3].allocator(), &outer);
        // The text has 22 characters and its terminator makes 23, which is above the first
        // growth's 10 and so is taken exactly.
        EXPECT_EQ(strings[3].capacity(), 23u);
        strings.resize(1); // destroys the last three
        EXPECT_STREQ(strings[0].c_str(), "zero");
        EXPECT_EQ(outer.live_blocks(), 2u); // the outer block and "zero"
    }
    EXPECT_EQ(outer.live_blocks(), 0u);
}

TEST(Array, RefusedAllocationEndsTheProcessNamingTheAllocator)
{
    // The statement runs in a child process, so its exit leaves the test run alive, and the
    // allocator's name is matched against the child's stderr.
    EXPECT_EXIT(
        {
            test::TestAllocator a("refusing_allocator");
            a.fail_all();
            Array<int> array(a);
            array.push_back(1);
        },
        ::testing::ExitedWithCode(1), "refusing_allocator");
}

struct WideElement {
    u64 low;
    u64 high;
};

TEST(Array, ByteCountsAreComputedIn64Bits)
{
    // 0x20000000 elements of 16 bytes is 8 GiB: in 32 bits the request would wrap to 0.
    test::TestAllocator a("big_request");
    // Refusing everything means no 8 GiB block is ever needed; the byte count is read from the
    // failure message instead.
    a.fail_all();
    EXPECT_EXIT(
        {
            Array<WideElement> array(a);
            array.set_capacity(0x20000000);
        },
        ::testing::ExitedWithCode(1), "8589934592 bytes");
}

TEST(DynamicString, Rules)
{
    test::TestAllocator a;
    DynamicString s(a);
    EXPECT_STREQ(s.c_str(), "");
    s.assign("abc");
    // The size includes the terminator, except that an empty string has size 0.
    EXPECT_EQ(s.size(), 4u);
    s.assign("");
    EXPECT_EQ(s.size(), 0u);
    EXPECT_NE(s.capacity(), 0u); // the block stays
    EXPECT_STREQ(s.c_str(), "");

    // Four bytes are raised to the first growth's 10, while 20 characters plus terminator exceed
    // it and get exactly 21.
    DynamicString short_text(a, "abc");
    EXPECT_EQ(short_text.capacity(), 10u);
    DynamicString long_text(a, "01234567890123456789");
    EXPECT_EQ(long_text.capacity(), 21u);

    DynamicString resized(a);
    // The argument counts characters, so the terminator makes the size 6.
    resized.resize(5);
    EXPECT_EQ(resized.size(), 6u);
    EXPECT_EQ(resized.data()[0], '\0');
    EXPECT_EQ(resized.data()[5], '\0');

    // Assigning a piece of itself after growth.
    DynamicString self(a, "0123456789");
    // The source lies inside the string's own block, so its bytes must not be lost before they are
    // copied.
    self.assign(self.c_str() + 2);
    EXPECT_STREQ(self.c_str(), "23456789");
}

TEST(TextBuffer, Appends)
{
    test::TestAllocator a;
    Array<char> buffer(a);
    // Unlike DynamicString, the buffer counts no terminator, so text is read back by pointer and
    // size.
    buffer.append_cstring("");
    EXPECT_EQ(buffer.size(), 0u);
    buffer.append_u32(7);
    EXPECT_EQ(buffer.size(), 1u);
    EXPECT_EQ(buffer[0], '7');
    // Floats are written with 9 significant digits and doubles with 17, enough to read the same
    // value back, which is why 0.1 shows its rounding error.
    buffer.append_cstring(" ").append_int(-12).append_cstring(" ").append_float(0.1f).append_cstring(" ");
    buffer.append_double(0.1);
    buffer.append_format(" %s=%d", "x", 3);
    std::string text(buffer.data(), buffer.size());
    EXPECT_EQ(text, "7 -12 0.100000001 0.10000000000000001 x=3");

    // A piece longer than the stack buffer is formatted straight into the array.
    Array<char> big(a);
    std::string long_piece(1000, 'q');
    big.append_format("<%s>", long_piece.c_str());
    EXPECT_EQ(std::string(big.data(), big.size()), "<" + long_piece + ">");
}

TEST(TextBuffer, PaddingAndExtend)
{
    test::TestAllocator a;
    Array<char> buffer(a);
    buffer.append_cstring("line\n");
    // The column is counted from the last newline, so it is 0 here and four spaces are added.
    buffer.pad_to_column(4);
    EXPECT_EQ(std::string(buffer.data(), buffer.size()), "line\n    ");
    Array<char> six(a);
    six.append_cstring("abcdef");
    // Column 6 is already past 4, so nothing is added or cut.
    six.pad_to_column(4);
    EXPECT_EQ(six.size(), 6u);
    six.pad_to_multiple(4);
    EXPECT_EQ(six.size(), 8u);
    EXPECT_EQ(six[7], '\0');
    // The returned pointer is the start of the new bytes, at the old size of 8.
    char *tail = six.extend(3);
    EXPECT_EQ(tail, six.data() + 8);
    EXPECT_EQ(six.size(), 11u);
}

} // namespace
} // namespace ironfern
