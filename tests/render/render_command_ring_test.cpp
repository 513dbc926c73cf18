#include "render/render_command_ring.h"

#include "render/render_command.h"
#include "support/test_allocator.h"

#include <cstdint>
#include <cstring>
#include <deque>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

namespace ironfern {
namespace {

constexpr u32 SMALL_CAPACITY = 64;

enum class Outcome { Fits, Wraps, Refused, Took, Empty };

const char *outcome_name(Outcome o)
{
    switch (o) {
    case Outcome::Fits: return "fits";
    case Outcome::Wraps: return "wraps";
    case Outcome::Refused: return "refused";
    case Outcome::Took: return "took";
    case Outcome::Empty: return "empty";
    }
    return "?";
}

// The ring's rule on plain offsets. Takes pop a queue of the entries pushed, so a wrong link word in the real ring
// shows as a different read position or different bytes.
struct RingModel {
    struct Entry {
        u32 link;
        u32 command;
        u32 size;
        u32 serial;
    };

    explicit RingModel(u32 capacity_) : capacity(capacity_) {}

    u32 capacity;
    u32 write = 0;
    u32 read = 0;
    std::deque<Entry> queued;

    Outcome push(u32 size, u32 serial, Entry &out)
    {
        const u32 entry = size + 8;
        const u32 count = u32(queued.size());
        if (write == read && count != 0)
            return Outcome::Refused;
        Outcome outcome = Outcome::Fits;
        u32 link = write;
        if (write < read) {
            if (read - write < entry)
                return Outcome::Refused;
        } else if (capacity - write < entry) {
            if (read < entry)
                return Outcome::Refused;
            outcome = Outcome::Wraps;
            write = 0;
        }
        const u32 command = outcome == Outcome::Wraps ? 0 : write + 8;
        write = command + size;
        out = {link, command, size, serial};
        queued.push_back(out);
        return outcome;
    }

    Outcome take(Entry &out)
    {
        if (queued.empty())
            return Outcome::Empty;
        out = queued.front();
        queued.pop_front();
        read = out.command + out.size;
        return Outcome::Took;
    }
};

std::vector<char> make_command(u32 serial, u32 size)
{
    std::vector<char> bytes(size);
    write_render_command_header(bytes.data(), {serial, size});
    for (u32 i = RENDER_COMMAND_HEADER_SIZE; i < size; ++i)
        bytes[i] = char(serial * 31 + i);
    return bytes;
}

bool is_set(Event &event) { return event.wait_timeout(0); }

struct Op {
    u32 push_size; // 0: take
    Outcome expected;
};

struct Case {
    const char *name;
    std::vector<Op> ops;
};

constexpr u32 TAKE = 0;

// Runs ops on a 64-byte ring and the model side by side: every result, position, count, event, link word and
// command byte must agree.
void run_against_model(const std::vector<Op> &ops, const char *name, bool check_expected)
{
    test::TestAllocator allocator("ring");
    RenderCommandRing ring(allocator, SMALL_CAPACITY, RenderCommandRing::RENDER_INTERFACE_NAME);
    RingModel model(SMALL_CAPACITY);
    u32 serial = 1;
    char destination[MAX_RENDER_COMMAND_SIZE];
    for (size_t i = 0; i < ops.size(); ++i) {
        SCOPED_TRACE(std::string(name) + ", step " + std::to_string(i));
        const Op &op = ops[i];
        if (op.push_size != TAKE) {
            RingModel::Entry entry{};
            const Outcome expected = model.push(op.push_size, serial, entry);
            if (check_expected) {
                ASSERT_STREQ(outcome_name(expected), outcome_name(op.expected)) << "the case does not show its row";
            }
            const std::vector<char> command = make_command(serial, op.push_size);
            ASSERT_EQ(ring.try_push(command.data()), expected != Outcome::Refused);
            if (expected != Outcome::Refused) {
                std::uintptr_t link;
                std::memcpy(&link, ring.buffer() + entry.link, sizeof link);
                EXPECT_EQ(link, reinterpret_cast<std::uintptr_t>(ring.buffer() + entry.command));
                EXPECT_EQ(0, std::memcmp(ring.buffer() + entry.command, command.data(), op.push_size));
                ++serial;
            }
        } else {
            RingModel::Entry entry{};
            const Outcome expected = model.take(entry);
            if (check_expected) {
                ASSERT_STREQ(outcome_name(expected), outcome_name(op.expected));
            }
            std::memset(destination, 0, sizeof destination);
            ASSERT_EQ(ring.try_take(destination), expected == Outcome::Took);
            if (expected == Outcome::Took) {
                const std::vector<char> command = make_command(entry.serial, entry.size);
                EXPECT_EQ(0, std::memcmp(destination, command.data(), entry.size));
            }
        }
        const u32 count = u32(model.queued.size());
        ASSERT_EQ(ring.count(), count);
        ASSERT_EQ(ring.write_offset(), model.write);
        ASSERT_EQ(ring.read_offset(), model.read);
        ASSERT_EQ(is_set(ring.empty_event()), count == 0);
        ASSERT_EQ(is_set(ring.has_data_event()), count != 0);
    }
}

TEST(RenderCommandRingTest, FollowsTheRingRuleOnASmallRing)
{
    using O = Outcome;
    const Case cases[] = {
        // Equal positions with count 0: empty; the first push sets has-data, the last take sets empty again.
        {"empty", {{TAKE, O::Empty}, {8, O::Fits}, {TAKE, O::Took}, {TAKE, O::Empty}}},
        // A command with exactly capacity - 8 bytes fills the ring; then nothing fits until a take.
        {"whole ring", {{56, O::Fits}, {8, O::Refused}, {TAKE, O::Took}, {8, O::Wraps}}},
        // Equal positions with count 3: full, even for the smallest command; three takes empty it.
        {"equal positions full",
         {{24, O::Fits}, {24, O::Fits}, {TAKE, O::Took}, {8, O::Wraps}, {16, O::Fits}, {8, O::Refused},
          {TAKE, O::Took}, {TAKE, O::Took}, {TAKE, O::Took}, {TAKE, O::Empty}, {8, O::Fits}}},
        // Empty at offset 40: 16 bytes + link end exactly at the capacity; one byte more wraps to the start.
        {"exact fit at the end", {{16, O::Fits}, {8, O::Fits}, {TAKE, O::Took}, {TAKE, O::Took}, {16, O::Fits}}},
        {"one byte more wraps",
         {{16, O::Fits}, {8, O::Fits}, {TAKE, O::Took}, {TAKE, O::Took}, {17, O::Wraps}, {TAKE, O::Took}}},
        // Empty at offset 24: 32 bytes fit up to the end, 33 neither there nor in the 24 bytes before the reader.
        {"one byte more is refused",
         {{16, O::Fits}, {TAKE, O::Took}, {33, O::Refused}, {32, O::Fits}, {TAKE, O::Took}}},
        // Write at 48, reader at 16: a 9-byte command would fit before the reader, but the wrap test also asks for the
        // link word's 8 bytes there; an 8-byte one fits up to the end.
        {"wrap asks for the link too",
         {{8, O::Fits}, {24, O::Fits}, {TAKE, O::Took}, {9, O::Refused}, {8, O::Fits}, {TAKE, O::Took},
          {TAKE, O::Took}, {TAKE, O::Empty}}},
        // At offset 60 the link word of a wrapped command lies in the 8 spare bytes past the capacity.
        {"link in the spare bytes", {{52, O::Fits}, {TAKE, O::Took}, {8, O::Wraps}, {TAKE, O::Took}}},
        // 9-byte commands put link words at odd offsets (17, 34, 51, 9), before and after a wrap.
        {"nine-byte commands",
         {{9, O::Fits}, {9, O::Fits}, {9, O::Fits}, {9, O::Refused}, {TAKE, O::Took}, {TAKE, O::Took},
          {9, O::Wraps}, {9, O::Fits}, {TAKE, O::Took}, {TAKE, O::Took}, {TAKE, O::Took}, {TAKE, O::Empty}}},
    };
    for (const Case &c : cases)
        run_against_model(c.ops, c.name, true);
}

TEST(RenderCommandRingTest, LongRandomRunsAgreeWithTheModel)
{
    for (u32 seed : {1u, 2u, 3u}) {
        std::mt19937 random(seed);
        std::vector<Op> ops;
        for (int i = 0; i < 5000; ++i) {
            const bool push = random() % 5 < 3;
            ops.push_back({push ? u32(8 + random() % 49) : TAKE, Outcome::Fits});
        }
        run_against_model(ops, ("seed " + std::to_string(seed)).c_str(), false);
    }
}

TEST(RenderCommandRingTest, RefusesCommandsThatCouldNeverBeTaken)
{
    test::TestAllocator allocator("ring");
    {
        RenderCommandRing ring(allocator, RenderCommandRing::RENDER_INTERFACE_CAPACITY, "ring");
        EXPECT_EQ(allocator.bytes(), RenderCommandRing::RENDER_INTERFACE_CAPACITY + 8u);
        for (u32 size : {0u, 7u, MAX_RENDER_COMMAND_SIZE + 1, 0xffffffffu}) {
            char command[8];
            write_render_command_header(command, {1, size});
            EXPECT_FALSE(ring.try_push(command)) << size;
        }
        EXPECT_EQ(ring.count(), 0u);
        const std::vector<char> largest = make_command(FIRST_REGISTERED_RENDER_COMMAND, MAX_RENDER_COMMAND_SIZE);
        ASSERT_TRUE(ring.try_push(largest.data()));
        // Exactly the receive buffer's size: ASan reports any byte written past it.
        std::vector<char> destination(RENDER_RECEIVE_BUFFER_SIZE);
        ASSERT_TRUE(ring.try_take(destination.data()));
        EXPECT_EQ(destination, largest);
    }
    EXPECT_EQ(allocator.live_blocks(), 0u);
}

TEST(RenderCommandRingTest, ResetDropsEverythingAndRewindLeavesQueuedCommandsAlone)
{
    test::TestAllocator allocator("ring");
    RenderCommandRing ring(allocator, SMALL_CAPACITY, "ring");
    const std::vector<char> command = make_command(5, 20);
    ASSERT_TRUE(ring.try_push(command.data()));
    EXPECT_FALSE(ring.rewind_if_empty());
    EXPECT_EQ(ring.write_offset(), 28u);
    ring.reset();
    EXPECT_EQ(ring.count(), 0u);
    EXPECT_EQ(ring.write_offset(), 0u);
    EXPECT_EQ(ring.read_offset(), 0u);
    EXPECT_TRUE(is_set(ring.empty_event()));
    EXPECT_FALSE(is_set(ring.has_data_event()));

    // Empty at offset 28 a 56-byte command fits neither before nor after the positions; rewound, it does.
    ASSERT_TRUE(ring.try_push(command.data()));
    char destination[MAX_RENDER_COMMAND_SIZE];
    ASSERT_TRUE(ring.try_take(destination));
    const std::vector<char> whole = make_command(6, 56);
    EXPECT_FALSE(ring.try_push(whole.data()));
    EXPECT_TRUE(ring.rewind_if_empty());
    EXPECT_TRUE(ring.try_push(whole.data()));
    ASSERT_TRUE(ring.try_take(destination));
    EXPECT_EQ(0, std::memcmp(destination, whole.data(), whole.size()));
}

} // namespace
} // namespace ironfern
