/*
 * Checks a buffer that keeps byte records sorted by time and packed into one area, first with
 * hand-written cases and then with random operations. Most tests fill it through insert_text and
 * read it back through entries_of, which checks the packing on each call and returns copies to
 * compare with a literal list. Inserting into a full buffer, or calling expire on one, may drop
 * older records, and the tests pin down both what goes and when the call must refuse and leave
 * everything in place. The last tests turn to memory: failed blocks, free, and alignment. Each
 * buffer is declared after its allocator, so it is destroyed first.
 */
#include "foundation/log.h"
#include "foundation/timed_event_buffer.h"
#include "support/test_allocator.h"

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ironfern {
namespace timed_event_buffer_test {

// The records in entry order as {time, bytes} pairs, after checking the packing invariants: times ascending,
// bytes back to back from offset 0, used = the end of the last record.
struct Entry {
    f32 time;
    std::string bytes;
    bool operator==(const Entry &) const = default;
};

std::vector<Entry> entries_of(const TimedEventBuffer &buffer)
{
    // The entries own copies of the bytes, so a list taken before an insert can still be compared
    // after the buffer has moved or dropped records.
    std::vector<Entry> out;
    u32 expected_offset = 0;
    for (u32 i = 0; i < buffer.count(); ++i) {
        const TimedEventBuffer::Record &r = buffer.record(i);
        EXPECT_EQ(r.offset, expected_offset) << "record " << i;
        if (i > 0) {
            EXPECT_LE(buffer.record(i - 1).time, r.time) << "record " << i;
        }
        out.push_back({r.time, std::string(buffer.data() + r.offset, r.size)});
        // Continues from the record's actual offset rather than the expected one, so a single gap
        // is reported once and not again for each record behind it.
        expected_offset = r.offset + r.size;
    }
    EXPECT_EQ(buffer.used(), expected_offset);
    return out;
}

bool insert_text(TimedEventBuffer &buffer, const std::string &text, f32 time, void *user = nullptr)
{
    // The size leaves out the string's terminator, so records lie back to back with no NUL between
    // them and have to be read with their size.
    return buffer.insert(text.data(), u32(text.size()), time, user ? &user : nullptr);
}

TEST(TimedEventBuffer, InsertsAtTheirPlaceInTimeOrder)
{
    test::TestAllocator allocator("events");
    TimedEventBuffer buffer(allocator, 64, 8, 1);
    EXPECT_EQ(buffer.count(), 0u);

    ASSERT_TRUE(insert_text(buffer, "ccc", 3.0f));
    EXPECT_EQ(buffer.record(0).offset, 0u);
    ASSERT_TRUE(insert_text(buffer, "a", 1.0f));
    ASSERT_TRUE(insert_text(buffer, "dddd", 4.0f));
    // Into the middle: the later records' bytes move up by two and their offsets follow.
    ASSERT_TRUE(insert_text(buffer, "bb", 2.0f));
    EXPECT_EQ(entries_of(buffer), (std::vector<Entry>{{1, "a"}, {2, "bb"}, {3, "ccc"}, {4, "dddd"}}));
    EXPECT_EQ(std::string(buffer.data(), buffer.used()), "abbcccdddd");

    const void *bytes;
    u32 size;
    void *user;
    f32 time;
    buffer.last(&bytes, &size, &user, &time);
    EXPECT_EQ(std::string(static_cast<const char *>(bytes), size), "dddd");
    EXPECT_EQ(time, 4.0f);
    EXPECT_EQ(user, nullptr);
    buffer.pop_last();
    // Outputs the caller does not need are passed as null.
    buffer.last(&bytes, &size, nullptr, nullptr);
    EXPECT_EQ(std::string(static_cast<const char *>(bytes), size), "ccc");
    // What is left is "a", "bb" and "ccc": 1 + 2 + 3 = 6 bytes.
    EXPECT_EQ(buffer.used(), 6u);
    buffer.pop_last();
    buffer.pop_last();
    buffer.pop_last();
    buffer.pop_last(); // on an empty buffer: nothing
    EXPECT_EQ(buffer.count(), 0u);
    EXPECT_EQ(buffer.used(), 0u);
}

TEST(TimedEventBuffer, EqualTimesGoAfterOrBeforeByTheFlag)
{
    struct Case {
        i32 after_equals;
        std::vector<Entry> expected;
    };
    const Case cases[] = {
        {1, {{1, "x"}, {2, "first"}, {2, "second"}, {3, "y"}}}, // arrival order kept
        {0, {{1, "x"}, {2, "second"}, {2, "first"}, {3, "y"}}}, // the later one goes first
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.after_equals);
        test::TestAllocator allocator("events");
        TimedEventBuffer buffer(allocator, 64, 8, c.after_equals);
        insert_text(buffer, "x", 1.0f);
        // The record at 3 goes in before the two at 2, so both of those have to find a place in
        // the middle and neither can simply be appended.
        insert_text(buffer, "y", 3.0f);
        insert_text(buffer, "first", 2.0f);
        insert_text(buffer, "second", 2.0f);
        EXPECT_EQ(entries_of(buffer), c.expected);
    }
}

TEST(TimedEventBuffer, FullBufferDropsOnlyOlderRecords)
{
    // The three set-up records take 4 + 4 + 8 = 16 bytes, which exactly fills the 16-byte cases.
    // The new record needs 8: at time 3 the records at 1 and 2 are older and free 4 + 4, while at
    // time 1.5 just the first is older and its 4 bytes are too few, so nothing may be dropped.
    // With 64 bytes the 24 would fit, and the limit of three entries forces the drop.
    struct Case {
        const char *what;
        u32 capacity;
        u32 max_records;
        f32 new_time;
        bool stored;
        std::vector<Entry> expected;
    };
    // Each buffer holds "aaaa"@1, "bbbb"@2, "cccccccc"@5 before the new "dddddddd" arrives.
    const Case cases[] = {
        {"oldest is newer than the new record", 16, 8, 0.5f, false, {{1, "aaaa"}, {2, "bbbb"}, {5, "cccccccc"}}},
        {"two oldest make room", 16, 8, 3.0f, true, {{3, "dddddddd"}, {5, "cccccccc"}}},
        {"one oldest is not enough and the second is newer",
         16,
         8,
         1.5f,
         false,
         {{1, "aaaa"}, {2, "bbbb"}, {5, "cccccccc"}}},
        {"out of entries, bytes fit: the oldest goes",
         64,
         3,
         9.0f,
         true,
         {{2, "bbbb"}, {5, "cccccccc"}, {9, "dddddddd"}}},
        {"larger than the whole area", 7, 8, 9.0f, false, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        test::TestAllocator allocator("events");
        TimedEventBuffer buffer(allocator, c.capacity, c.max_records, 1);
        insert_text(buffer, "aaaa", 1.0f);
        insert_text(buffer, "bbbb", 2.0f);
        insert_text(buffer, "cccccccc", 5.0f);
        // A 7-byte area cannot hold all the set-up records (4 + 4 is already 8), so that case is
        // compared with what the buffer really held and its expected list stays unused.
        std::vector<Entry> before = entries_of(buffer);
        EXPECT_EQ(insert_text(buffer, "dddddddd", c.new_time), c.stored);
        if (c.capacity >= 16) {
            EXPECT_EQ(entries_of(buffer), c.expected);
        } else {
            EXPECT_EQ(entries_of(buffer), before) << "a refused record changes nothing";
        }
    }
}

TEST(TimedEventBuffer, ExpireHandsTheDroppedRecordsToTheCallbackOldestFirst)
{
    test::TestAllocator allocator("events");
    TimedEventBuffer buffer(allocator, 16, 8, 1);
    int users[3] = {};
    insert_text(buffer, "aaaa", 1.0f, &users[0]);
    insert_text(buffer, "bbbb", 2.0f, &users[1]);
    insert_text(buffer, "cccccccc", 5.0f, &users[2]);

    struct Expired {
        void *user;
        std::string bytes;
        bool operator==(const Expired &) const = default;
    };
    std::vector<Expired> expired;
    // The lambda captures nothing and reaches the vector through data. It copies the bytes during
    // the call, because the dropped record's room is reused afterwards.
    auto record = [](void *data, void *user, const void *bytes, u32 size) {
        static_cast<std::vector<Expired> *>(data)->push_back(
            {user, std::string(static_cast<const char *>(bytes), size)});
    };
    // A refusal calls nothing back.
    EXPECT_FALSE(buffer.expire(8, 1.5f, record, &expired));
    EXPECT_TRUE(expired.empty());
    EXPECT_EQ(buffer.count(), 3u);

    // The full buffer must give up 8 bytes, and the two records older than 3 supply 4 each. With
    // 1.5 above, just one was old enough.
    EXPECT_TRUE(buffer.expire(8, 3.0f, record, &expired));
    EXPECT_EQ(expired, (std::vector<Expired>{{&users[0], "aaaa"}, {&users[1], "bbbb"}}));
    EXPECT_EQ(entries_of(buffer), (std::vector<Entry>{{5, "cccccccc"}}));
    void *user;
    const void *bytes;
    u32 size;
    buffer.last(&bytes, &size, &user, nullptr);
    EXPECT_EQ(user, &users[2]);

    TimedEventBuffer empty(allocator, 16, 8, 1);
    // With no record to drop the answer is false, even though one byte would fit.
    EXPECT_FALSE(empty.expire(1, 100.0f, record, &expired));
}

// Random inserts, expiries and pops against the packing invariants; each record's bytes name its user pointer, so
// a byte move that goes wrong shows as a record whose bytes no longer match its user.
TEST(TimedEventBuffer, RandomUseKeepsRecordsWholeAndPacked)
{
    test::TestAllocator allocator("events");
    for (i32 after_equals : {0, 1}) {
        TimedEventBuffer buffer(allocator, 256, 20, after_equals);
        // The fixed seed repeats the same sequence on each run, so a failing step can be
        // reproduced.
        std::mt19937 rng(77);
        std::vector<std::string> texts;
        for (u32 step = 0; step < 5000; ++step) {
            u32 action = rng() % 10;
            // About eight steps in ten insert, which tends to fill the buffer and exercise the
            // dropping.
            if (action < 8) {
                // The step number at the end makes each text unique, and the longest is 30 + 4 =
                // 34 bytes, well within the area.
                texts.push_back(std::string(1 + rng() % 30, char('a' + step % 26)) + std::to_string(step));
                // The user value is the text's index plus one, so it is never null and id - 1
                // below finds the text again.
                void *user = reinterpret_cast<void *>(uintptr_t(texts.size()));
                // The result is ignored because a refusal is legitimate here. The text keeps its
                // slot in the list either way, so later ids still match.
                insert_text(buffer, texts.back(), f32(rng() % 50), user);
            } else if (action == 8) {
                buffer.expire(rng() % 64, f32(rng() % 50), nullptr, nullptr);
            } else {
                buffer.pop_last();
            }
            ASSERT_LE(buffer.count(), 20u);
            ASSERT_LE(buffer.used(), 256u);
            std::vector<Entry> entries = entries_of(buffer);
            for (u32 i = 0; i < buffer.count(); ++i) {
                u64 id = reinterpret_cast<uintptr_t>(buffer.record(i).user);
                ASSERT_EQ(entries[i].bytes, texts[id - 1]) << "step " << step;
            }
        }
    }
}

TEST(TimedEventBuffer, RefusedBlocksLeaveABufferThatRefusesRecords)
{
    set_log_silenced(true);
    // The buffer takes two blocks, so each of them is made to fail in turn.
    for (u64 failing : {1, 2}) {
        SCOPED_TRACE(failing);
        test::TestAllocator allocator("events");
        allocator.fail_nth(failing);
        TimedEventBuffer buffer(allocator, 256, 20, 1);
        EXPECT_EQ(buffer.capacity(), 0u);
        EXPECT_FALSE(insert_text(buffer, "x", 1.0f));
        // Checked while the buffer is still alive: when the second block fails, the first must
        // already have been given back, not held until destruction.
        EXPECT_EQ(allocator.live_blocks(), 0u);
    }
    set_log_silenced(false);

    test::TestAllocator allocator("events");
    TimedEventBuffer buffer(allocator, 256, 20, 1);
    EXPECT_EQ(allocator.live_blocks(), 2u);
    buffer.free();
    EXPECT_EQ(allocator.live_blocks(), 0u);
    EXPECT_FALSE(insert_text(buffer, "x", 1.0f));
}

// Hands out blocks aligned to exactly what was asked and no more (a 4-aligned request lands 4 bytes off an 8-byte
// boundary), as a 4-granule allocator may: a buffer that asks too little for its records then stores pointers
// misaligned.
class ExactAlignmentAllocator : public Allocator {
public:
    ExactAlignmentAllocator() : Allocator(nullptr) {}
    MemoryBlock allocate(u64 size, u32 alignment) override
    {
        const u64 a = alignment < 4 ? 4 : alignment;
        auto &block = m_blocks.emplace_back(size + 4 * a);
        // Rounds up to a multiple of 2a and adds a, so the result is a multiple of a but never of
        // 2a. With a = 4 and data at 16, start is 16 + 4 = 20, which is 4 past a multiple of 8.
        // The shift is at most 3a - 1 bytes, which the extra 4a covers.
        u64 start = (reinterpret_cast<u64>(block.data()) + 2 * a - 1) / (2 * a) * (2 * a) + a;
        return {reinterpret_cast<void *>(start), size};
    }
    u64 deallocate(void *) override { return 0; }
    u64 allocated_size(void *) override { return 0; }
    u64 total_allocated() override { return 0; }

private:
    // Owns the memory until the allocator is destroyed, as deallocate does nothing. Growing the
    // outer vector moves the inner ones without moving their heap storage, so addresses already
    // handed out stay valid.
    std::vector<std::vector<char>> m_blocks;
};

TEST(TimedEventBuffer, RecordsAreAlignedForTheirPointers)
{
    ExactAlignmentAllocator allocator;
    TimedEventBuffer buffer(allocator, 64, 4, 1);
    int marker = 0;
    ASSERT_TRUE(insert_text(buffer, "abc", 1.0f, &marker));
    const TimedEventBuffer::Record &record = buffer.record(0);
    // Where a record needs 8-byte alignment, a request for 4 would leave a remainder of 4 here,
    // while a request for 8 gives 0.
    EXPECT_EQ(reinterpret_cast<u64>(&record) % alignof(TimedEventBuffer::Record), 0u);
    EXPECT_EQ(record.user, &marker);
}

} // namespace timed_event_buffer_test
} // namespace ironfern
