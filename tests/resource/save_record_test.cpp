#include "resource/save_record.h"

#include "log_recorder.h"
#include "writers/compressed_stream_writer.h"
#include "writers/save_record_writer.h"
#include "support/test_allocator.h"

#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

namespace ironfern {
namespace save_record_test {

constexpr u32 BLOCK = 0x10000;

// Save-like data: a run of structured text, then pseudo-random bytes.
std::vector<u8> save_bytes(size_t size, u32 seed)
{
    std::mt19937 random(seed);
    std::vector<u8> out(size);
    for (size_t i = 0; i < size; ++i)
        out[i] = i < size / 2 ? u8("player.position = [1 2 3]\n"[i % 26]) : u8(random());
    return out;
}

std::vector<u8> to_vector(const Array<u8> &bytes)
{
    return std::vector<u8>(bytes.data(), bytes.data() + bytes.size());
}

std::vector<u8> engine_record(const std::vector<u8> &raw)
{
    test::TestAllocator allocator;
    Array<u8> out(allocator);
    EXPECT_TRUE(save_data_write(raw.data(), u32(raw.size()), out, 0));
    return to_vector(out);
}

// The message of a read that fails, with the output array checked to be left as it was.
std::string failed_read(const std::vector<u8> &record, size_t keep)
{
    resource_test::LogRecorder log;
    test::TestAllocator allocator;
    Array<u8> out(allocator);
    out.resize(3);
    std::memcpy(out.data(), "abc", 3);
    bool ok = save_data_read(record.data(), u32(keep), out, 0);
    EXPECT_FALSE(ok);
    EXPECT_EQ(out.size(), 3u);
    EXPECT_EQ(std::memcmp(out.data(), "abc", 3), 0);
    std::vector<resource_test::LogRecorder::Message> messages = log.messages();
    EXPECT_EQ(messages.size(), 1u);
    if (messages.empty())
        return "";
    EXPECT_EQ(messages[0].category, "Save");
    EXPECT_EQ(messages[0].level, LogLevel::Error);
    return messages[0].text;
}

TEST(SaveRecord, WritesRecordsByteForByteAndReadsThemBack)
{
    struct Case {
        const char *name;
        std::vector<u8> raw;
        size_t expected_size; // 0: not checked
    };
    const Case cases[] = {
        // No bytes: n = 8 (the total and no block), 20 bytes in all.
        {"empty", {}, 20},
        // One byte: one block.
        {"one byte", {0x5a}, 0},
        // Exactly one block.
        {"one block", save_bytes(BLOCK, 1), 0},
        // Several blocks with a part-filled last one, half of them incompressible.
        {"several blocks", save_bytes(3 * BLOCK + 17, 2), 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<u8> record = engine_record(c.raw);
        EXPECT_EQ(record, test::write_save_record(c.raw.data(), c.raw.size()));
        if (c.expected_size) {
            EXPECT_EQ(record.size(), c.expected_size);
        }
        u32 n, raw_size;
        std::memcpy(&n, record.data() + 4, 4);
        std::memcpy(&raw_size, record.data() + 8, 4);
        EXPECT_EQ(n + 12u, record.size());
        EXPECT_EQ(raw_size, c.raw.size());

        test::TestAllocator allocator;
        Array<u8> out(allocator);
        ASSERT_TRUE(save_data_read(record.data(), u32(record.size()), out, 0));
        EXPECT_EQ(to_vector(out), c.raw);
    }
}

TEST(SaveRecord, OneByteFlipsAnywhereGiveACrcError)
{
    std::vector<u8> raw = save_bytes(5000, 3);
    std::vector<u8> record = engine_record(raw);
    u32 n;
    std::memcpy(&n, record.data() + 4, 4);
    // The flip in the length field clears its lowest set bit, so the record still fits the block.
    ASSERT_NE(n & 0xff, 0u);
    u8 lowest_bit_of_n = u8(n & (~n + 1));
    struct Case {
        const char *name;
        size_t offset;
        u8 mask;
    };
    const Case cases[] = {
        // The CRC field itself, first and last byte.
        {"crc low", 0, 0x01},
        {"crc high", 3, 0x80},
        // The payload length, made smaller.
        {"payload length", 4, lowest_bit_of_n},
        // The raw size.
        {"raw size low", 8, 0x01},
        {"raw size high", 11, 0x40},
        // The payload's own total, a block size field, the middle and the last byte of the payload.
        {"payload total", 12, 0x01},
        {"block size field", 20, 0x02},
        {"payload middle", 12 + n / 2, 0x10},
        {"payload last", record.size() - 1, 0x80},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<u8> damaged = record;
        damaged[c.offset] ^= c.mask;
        EXPECT_EQ(failed_read(damaged, damaged.size()), "CRC error on loaded file");
    }
}

TEST(SaveRecord, CutFilesAreCroppedOrMismatched)
{
    std::vector<u8> record = engine_record(save_bytes(3000, 4));
    struct Case {
        const char *name;
        size_t keep;
        const char *message;
    };
    const Case cases[] = {
        // The last byte cut.
        {"last byte", record.size() - 1, "Mismatching size"},
        // Exactly the header: it fits, the payload does not.
        {"header only", 12, "Mismatching size"},
        // One byte short of the header.
        {"eleven bytes", 11, "Cropped file"},
        // Nothing at all.
        {"empty", 0, "Cropped file"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failed_read(record, c.keep), c.message);
    }
    // A 12-byte block with n = 0 passes the size checks; its CRC covers only the sizes.
    std::vector<u8> bare = test::make_save_record(0, {});
    ASSERT_EQ(bare.size(), 12u);
    EXPECT_NE(failed_read(bare, 12), "Mismatching size");
}

TEST(SaveRecord, RecordsAtAnOffsetKeepTheBytesBeforeThem)
{
    test::TestAllocator allocator;
    std::vector<u8> raw = save_bytes(1000, 5);
    Array<u8> block(allocator);
    block.resize(100);
    for (u32 i = 0; i < 100; ++i)
        block[i] = u8(i);
    ASSERT_TRUE(save_data_write(raw.data(), u32(raw.size()), block, 100));
    std::vector<u8> alone = test::write_save_record(raw.data(), raw.size());
    ASSERT_EQ(block.size(), 100 + alone.size());
    for (u32 i = 0; i < 100; ++i)
        ASSERT_EQ(block[i], u8(i));
    EXPECT_EQ(std::memcmp(block.data() + 100, alone.data(), alone.size()), 0);
    Array<u8> out(allocator);
    ASSERT_TRUE(save_data_read(block.data(), block.size(), out, 100));
    EXPECT_EQ(to_vector(out), raw);

    // An offset past the end: the gap is zeros, not leftovers.
    Array<u8> short_block(allocator);
    short_block.resize(4);
    std::memset(short_block.data(), 0xff, 4);
    ASSERT_TRUE(save_data_write(raw.data(), u32(raw.size()), short_block, 16));
    for (u32 i = 4; i < 16; ++i)
        ASSERT_EQ(short_block[i], 0) << i;
    ASSERT_TRUE(save_data_read(short_block.data(), short_block.size(), out, 16));
    EXPECT_EQ(to_vector(out), raw);
}

// Records whose CRC is right but whose contents are not: a save is user data, so each is "broken", never the end
// of the process, and none makes the reader set aside more than the record can hold.
TEST(SaveRecord, ConsistentCrcButBrokenContentsAreRefusedWithoutEndingTheProcess)
{
    std::vector<u8> raw = save_bytes(2 * BLOCK, 6);
    std::vector<u8> payload = test::write_compressed_stream(raw.data(), raw.size());
    std::vector<u8> zeros(BLOCK, 0);
    std::vector<u8> damaged_block = test::compressed_block(zeros.data());
    damaged_block[damaged_block.size() / 2] ^= 0x20;
    std::vector<u8> random_block(BLOCK);
    std::mt19937 random(9);
    for (u8 &b : random_block)
        b = u8(random());
    struct Case {
        const char *name;
        std::vector<u8> record;
    };
    const Case cases[] = {
        // The raw size says one byte more than the payload's total.
        {"raw size above total", test::make_save_record(u32(raw.size() + 1), payload)},
        // The raw size says one byte less.
        {"raw size below total", test::make_save_record(u32(raw.size() - 1), payload)},
        // Nearly 4 GiB claimed by a payload of a few bytes.
        {"huge claim", test::make_save_record(0xfffffff0u, test::CompressedStreamBuilder(0xfffffff0u).bytes())},
        // A payload too short for its own total.
        {"payload without total", test::make_save_record(0, {1, 2, 3})},
        // A damaged zlib block.
        {"damaged block",
         test::make_save_record(BLOCK, test::CompressedStreamBuilder(BLOCK).block(damaged_block).bytes())},
        // Three blocks due, two present (raw, so the size bound lets the record through to the decoder).
        {"missing block",
         test::make_save_record(
             3 * BLOCK, test::CompressedStreamBuilder(3 * BLOCK).block(random_block).block(random_block).bytes())},
        // A block whose size field passes a block.
        {"oversize block",
         test::make_save_record(BLOCK,
                                test::CompressedStreamBuilder(BLOCK).block(std::vector<u8>(BLOCK + 1, 1)).bytes())},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        resource_test::LogRecorder log;
        test::TestAllocator allocator;
        Array<u8> out(allocator);
        EXPECT_FALSE(save_data_read(c.record.data(), u32(c.record.size()), out, 0));
        EXPECT_EQ(out.size(), 0u);
        // Never more than the decoded bytes could need: at most the three blocks of the largest case.
        EXPECT_LE(allocator.bytes(), 3u * BLOCK);
        bool logged_as_save = false;
        for (const auto &m : log.messages())
            logged_as_save |= m.category == "Save" && m.level == LogLevel::Error;
        EXPECT_TRUE(logged_as_save);

        u32 size = u32(c.record.size());
        DecodedSaveData decoded = save_data_decode(allocator, c.record.data(), size);
        EXPECT_FALSE(decoded.ok);
        EXPECT_EQ(decoded.raw, nullptr);
        EXPECT_EQ(size, 0u);
    }
}

TEST(SaveRecord, EncodeAndDecodeHandOverBlocksOfTheirAllocator)
{
    test::TestAllocator allocator;
    std::vector<u8> raw = save_bytes(100000, 7);
    u32 size = u32(raw.size());
    u8 *record = save_data_encode(allocator, raw.data(), size);
    ASSERT_NE(record, nullptr);
    std::vector<u8> expected = test::write_save_record(raw.data(), raw.size());
    ASSERT_EQ(size, expected.size());
    EXPECT_EQ(std::memcmp(record, expected.data(), size), 0);
    EXPECT_EQ(allocator.live_blocks(), 1u);

    DecodedSaveData decoded = save_data_decode(allocator, record, size);
    ASSERT_TRUE(decoded.ok);
    ASSERT_EQ(size, raw.size());
    EXPECT_EQ(std::memcmp(decoded.raw, raw.data(), size), 0);
    allocator.deallocate(decoded.raw);
    allocator.deallocate(record);

    // The empty record decodes to no bytes and true.
    u32 empty_size = 0;
    u8 *empty = save_data_encode(allocator, nullptr, empty_size);
    ASSERT_EQ(empty_size, 20u);
    DecodedSaveData nothing = save_data_decode(allocator, empty, empty_size);
    EXPECT_TRUE(nothing.ok);
    EXPECT_EQ(empty_size, 0u);
    allocator.deallocate(nothing.raw);
    allocator.deallocate(empty);

    // An allocator that refuses: no block, size 0, and a message.
    resource_test::LogRecorder log;
    allocator.fail_all();
    size = u32(raw.size());
    EXPECT_EQ(save_data_encode(allocator, raw.data(), size), nullptr);
    EXPECT_EQ(size, 0u);
    u32 record_size = u32(expected.size());
    DecodedSaveData refused = save_data_decode(allocator, expected.data(), record_size);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(record_size, 0u);
    allocator.fail_nth(0);
    EXPECT_EQ(log.messages().size(), 2u);
}

} // namespace save_record_test
} // namespace ironfern
