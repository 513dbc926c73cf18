#include "script/temp_value_ring.h"

#include "foundation/assert.h"
#include "foundation/log.h"
#include "script/lua_stack.h"
#include "support/test_allocator.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <lua.hpp>
#include <string>
#include <vector>

namespace ironfern {
namespace temp_value_ring_test {

u32 word_at(const void *p)
{
    u32 v;
    std::memcpy(&v, p, 4);
    return v;
}

f32 float_at(const void *p, u32 i)
{
    f32 v;
    std::memcpy(&v, static_cast<const u8 *>(p) + 4 + 4 * i, 4);
    return v;
}

struct LoggedLine {
    LogLevel level;
    std::string category;
    std::string text;
};

void record_line(LogLevel level, const char *category, const char *text, void *user)
{
    static_cast<std::vector<LoggedLine> *>(user)->push_back({level, category, text});
}

// A ring on a test allocator (the ring is 10 MB: never on the stack) and a log recorder.
class TempValueRingTest : public ::testing::Test {
protected:
    TempValueRingTest() { set_log_sink(record_line, &log); }
    ~TempValueRingTest() override
    {
        allocator.make_delete(ring);
        set_log_sink(nullptr, nullptr);
        EXPECT_EQ(allocator.live_blocks(), 0u);
    }

    u8 *push(u32 n, u32 tag)
    {
        u8 *p = static_cast<u8 *>(ring->push_temp_value(n));
        std::memcpy(p, &tag, 4);
        std::memset(p + 4, 0x11, n - 4);
        return p;
    }
    // Fills the ring with IdString32 temporaries until the write position is at `offset`.
    void fill_to(u32 offset)
    {
        while (ring->write_offset() < offset)
            push(ID_STRING32_TEMP_SIZE, ID_STRING32_TAG);
        ASSERT_EQ(ring->write_offset(), offset);
    }
    bool in_ring(const void *p) const { return p >= ring->ring_data() && p < ring->ring_data() + TEMP_RING_SIZE; }

    test::TestAllocator allocator{"LuaEnvironment"};
    TempValueRing *ring = allocator.make_new<TempValueRing>(allocator);
    std::vector<LoggedLine> log;
};

TEST_F(TempValueRingTest, PlacementAtTheRingsEnd)
{
    struct Case {
        const char *what;
        u32 stale_bytes;  // made and staled first, so the read position sits this far into the ring
        u32 write_before; // write position when the Vector3 is pushed
        bool in_ring;     // the Vector3 lands in the ring (at its start when it wraps)
        bool wraps;       // placed at the ring's start
        bool marker;      // the end marker is written where it would have gone
    };
    const Case cases[] = {
        // 8 bytes left: the value goes to the start, after an end marker.
        {"wrap with the end marker", 32, TEMP_RING_SIZE - 8, true, true, true},
        // Exactly 16 bytes left: it ends exactly at the end; the next value wraps without a marker.
        {"exact end", 32, TEMP_RING_SIZE - 16, true, false, false},
        // Read position at the ring's start: wrapping would land on the oldest live value, so it overflows.
        {"wrap at the start", 0, TEMP_RING_SIZE - 8, false, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        allocator.make_delete(ring);
        ring = allocator.make_new<TempValueRing>(allocator);
        while (ring->write_offset() < c.stale_bytes)
            push(VECTOR3_TEMP_SIZE, VECTOR3_TAG);
        ring->stale_temp_values();
        ASSERT_EQ(ring->read_offset(), c.stale_bytes);
        fill_to(c.write_before);
        const u8 *oldest = ring->ring_data() + c.stale_bytes;
        const u32 oldest_word = word_at(oldest + 4);

        u8 *v = push(VECTOR3_TEMP_SIZE, VECTOR3_TAG);
        EXPECT_EQ(in_ring(v), c.in_ring);
        if (c.wraps) {
            EXPECT_EQ(v, ring->ring_data());
            EXPECT_EQ(ring->write_offset(), VECTOR3_TEMP_SIZE);
        } else if (c.in_ring) {
            EXPECT_EQ(v, ring->ring_data() + c.write_before);
            EXPECT_EQ(ring->write_offset(), TEMP_RING_SIZE);
            // The next value wraps with no room for (and no need of) a marker.
            u8 *next = push(ID_STRING32_TEMP_SIZE, ID_STRING32_TAG);
            EXPECT_EQ(next, ring->ring_data());
        } else {
            EXPECT_EQ(ring->overflow_block_count(), 1u);
            EXPECT_EQ(ring->write_offset(), c.write_before);
            EXPECT_EQ(word_at(oldest), ID_STRING32_TAG);
            EXPECT_EQ(word_at(oldest + 4), oldest_word);
        }
        EXPECT_EQ(word_at(ring->ring_data() + c.write_before) == TEMP_END_MARKER, c.marker);

        // Staling walks across the wrap (or marker) and poisons the last value wherever it went.
        ring->stale_temp_values();
        EXPECT_EQ(word_at(v), VECTOR3_TAG + STALE_TAG_OFFSET);
        EXPECT_EQ(word_at(ring->ring_data() + c.write_before - 8), ID_STRING32_TAG + STALE_TAG_OFFSET);
        EXPECT_EQ(ring->ring_bytes_in_use(), 0u);
    }
}

TEST_F(TempValueRingTest, AFullRingGoesToOverflowBlocksThatAreKeptPoisonedAndReused)
{
    // With 0xA00000 - 8 bytes live, an 8-byte temporary overflows.
    fill_to(TEMP_RING_SIZE - 8);
    EXPECT_EQ(ring->overflow_block_count(), 0u);
    u8 *first = push(ID_STRING32_TEMP_SIZE, ID_STRING32_TAG);
    EXPECT_FALSE(in_ring(first));
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].level, LogLevel::Warning);
    EXPECT_EQ(log[0].category, "Lua");
    // format_byte_size prints exactly 1 MB in KB.
    EXPECT_EQ(log[0].text, "Allocated 1024.00 KB for temporary Lua variables");

    // Fill the first block with Vector3s; the next one needs a second block.
    u8 *last_in_first = first;
    for (u32 used = ID_STRING32_TEMP_SIZE; used + VECTOR3_TEMP_SIZE <= TEMP_OVERFLOW_BLOCK_SIZE;
         used += VECTOR3_TEMP_SIZE)
        last_in_first = push(VECTOR3_TEMP_SIZE, VECTOR3_TAG);
    EXPECT_EQ(ring->overflow_block_count(), 1u);
    u8 *second = push(MATRIX4X4_TEMP_SIZE, MATRIX4X4_TAG);
    ASSERT_EQ(ring->overflow_block_count(), 2u);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1].text, "Allocated 2.00 MB for temporary Lua variables");

    // Staling poisons the overflow values too; the blocks stay, so an old pointer reads poison, not freed memory.
    ring->stale_temp_values();
    EXPECT_EQ(ring->overflow_block_count(), 2u);
    EXPECT_EQ(word_at(first), ID_STRING32_TAG + STALE_TAG_OFFSET);
    EXPECT_EQ(word_at(first + 4), 0xFFFFFFFFu);
    EXPECT_EQ(word_at(last_in_first), VECTOR3_TAG + STALE_TAG_OFFSET);
    EXPECT_EQ(word_at(second), MATRIX4X4_TAG + STALE_TAG_OFFSET);
    for (u32 i = 0; i < 16; ++i)
        EXPECT_TRUE(std::isinf(float_at(second, i))) << i;

    // A second full frame (read now sits 8 bytes before the end, so the ring wraps) reuses the blocks without new
    // warnings.
    ASSERT_EQ(ring->read_offset(), TEMP_RING_SIZE - 8);
    do
        push(ID_STRING32_TEMP_SIZE, ID_STRING32_TAG);
    while (ring->write_offset() != TEMP_RING_SIZE - 16);
    EXPECT_EQ(ring->ring_bytes_in_use(), TEMP_RING_SIZE - 8);
    u8 *again = push(ID_STRING32_TEMP_SIZE, ID_STRING32_TAG);
    EXPECT_EQ(again, first);
    EXPECT_EQ(log.size(), 2u);
}

TEST_F(TempValueRingTest, StaledValuesCarryTheirStaleTagsAndPoisonInEveryComponent)
{
    lua_State *state = luaL_newstate();
    bind_temp_value_ring(state, ring);
    LuaStack stack = LuaStack::from_top(state);
    stack.push_vector2(1, 2);
    stack.push_vector3(1, 2, 3);
    stack.push_vector4(1, 2, 3, 4);
    stack.push_matrix4x4(Matrix4x4::identity());
    stack.push_id32(0x1234);
    stack.push_id64(0x1122334455667788ull);
    ring->stale_temp_values();

    struct Case {
        i32 argument;
        const char *type_name;
        u32 floats; // components poisoned to +infinity
    };
    const Case cases[] = {
        {1, "Stale Vector2", 2},    {2, "Stale Vector3", 3},    {3, "Stale Vector4", 4},
        {4, "Stale Matrix4x4", 16}, {5, "Stale IdString32", 0}, {6, "Stale IdString64", 0},
    };
    for (const Case &c : cases) {
        EXPECT_STREQ(stack.type_name(c.argument), c.type_name);
        const f32 *payload = stack.temp_payload(c.argument);
        for (u32 i = 0; i < c.floats; ++i)
            EXPECT_EQ(payload[i], INFINITY) << c.type_name << " component " << i;
    }
    EXPECT_EQ(stack.read_id_string32(5), 0xFFFFFFFFu);
    EXPECT_EQ(stack.read_id_string64(6), ~0ull);
    lua_close(state);
}

void count_failed_check(const AssertFailure &, void *user)
{
    ++*static_cast<int *>(user);
}

TEST_F(TempValueRingTest, AStateWithoutARingFailsACheckAndPushesNil)
{
    lua_State *state = luaL_newstate();
    EXPECT_EQ(temp_value_ring(state), nullptr);
    int failed_checks = 0;
    set_assert_handler(count_failed_check, &failed_checks);
    LuaStack::from_top(state).push_vector3(1, 2, 3);
    set_assert_handler(nullptr, nullptr);
    EXPECT_EQ(failed_checks, 1);
    EXPECT_TRUE(lua_isnil(state, -1));

    bind_temp_value_ring(state, ring);
    EXPECT_EQ(temp_value_ring(state), ring);
    bind_temp_value_ring(state, nullptr);
    EXPECT_EQ(temp_value_ring(state), nullptr);
    lua_close(state);
}

} // namespace temp_value_ring_test
} // namespace ironfern
