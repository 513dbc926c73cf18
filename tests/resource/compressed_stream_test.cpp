#include "resource/array_output_stream.h"
#include "resource/buffer_compression.h"
#include "resource/compressed_input_stream.h"
#include "resource/compressed_output_stream.h"
#include "foundation/fatal_error.h"
#include "resource/fatal_data_error.h"
#include "resource/memory_input_stream.h"
#include "resource/stream_reader.h"

#include "log_recorder.h"
#include "writers/compressed_stream_writer.h"
#include "support/test_allocator.h"

#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>
#include <zlib.h>

namespace ironfern {
namespace compressed_stream_test {

constexpr u32 BLOCK = 0x10000;

// Deterministic data with the three kinds of blocks the format meets: incompressible runs, zero runs and text.
std::vector<u8> mixed_bytes(size_t size, u32 seed)
{
    std::mt19937 random(seed);
    std::vector<u8> out(size);
    const char text[] = "resource package bundle stream texture unit material ";
    size_t at = 0;
    while (at < size) {
        size_t run = 1 + random() % 40000;
        if (run > size - at)
            run = size - at;
        switch (random() % 3) {
        case 0:
            for (size_t i = 0; i < run; ++i)
                out[at + i] = u8(random());
            break;
        case 1: std::memset(out.data() + at, 0, run); break;
        default:
            for (size_t i = 0; i < run; ++i)
                out[at + i] = u8(text[(at + i) % (sizeof text - 1)]);
            break;
        }
        at += run;
    }
    return out;
}

std::vector<u8> random_bytes(size_t size, u32 seed)
{
    std::mt19937 random(seed);
    std::vector<u8> out(size);
    for (u8 &b : out)
        b = u8(random());
    return out;
}

// The engine's writer into memory, fed in pieces of at most piece bytes.
std::vector<u8> engine_write(const std::vector<u8> &data, size_t piece = ~size_t(0))
{
    test::TestAllocator allocator;
    ArrayOutputStream target(allocator);
    {
        CompressedOutputStream stream(target, allocator);
        for (size_t at = 0; at < data.size(); at += piece)
            stream.write(data.data() + at, u32(data.size() - at < piece ? data.size() - at : piece));
        EXPECT_TRUE(stream.close());
    }
    std::vector<u8> out(target.data_size());
    target.copy_data(out.data());
    return out;
}

// The stream's records: the total and each block's stored size; well_formed when they fill the bytes exactly.
struct Parsed {
    u64 total = 0;
    std::vector<u32> stored_sizes;
    bool well_formed = false;
};

Parsed parse(const std::vector<u8> &stream)
{
    Parsed parsed;
    if (stream.size() < 8)
        return parsed;
    std::memcpy(&parsed.total, stream.data(), 8);
    size_t at = 8;
    while (at + 4 <= stream.size()) {
        u32 stored;
        std::memcpy(&stored, stream.data() + at, 4);
        parsed.stored_sizes.push_back(stored);
        at += 4 + size_t(stored);
    }
    parsed.well_formed = at == stream.size();
    return parsed;
}

struct Decoded {
    std::vector<u8> bytes;
    u64 size = 0;
    bool failed = false;
};

// Everything the engine's reader delivers from stream, which starts at offset of data.
Decoded engine_read(const std::vector<u8> &data, CorruptDataMode mode, u64 offset = 0)
{
    test::TestAllocator allocator;
    Decoded decoded;
    SharedRef<InputStream> memory =
        SharedRef<InputStream>::adopt(allocator.make_new<MemoryInputStream>(data.data(), data.size()), allocator);
    StreamReader source(allocator, memory, offset, data.size() - offset);
    CompressedInputStream stream(source, allocator, mode);
    decoded.size = stream.size();
    for (;;) {
        if (stream.available() == 0) {
            stream.refill(1);
            if (stream.available() == 0)
                break;
        }
        decoded.bytes.insert(decoded.bytes.end(), stream.cursor(), stream.cursor() + stream.available());
        stream.advance(stream.available());
    }
    decoded.failed = stream.failed();
    return decoded;
}

std::vector<u8> block_of(u8 value)
{
    return std::vector<u8>(BLOCK, value);
}

TEST(CompressedOutputStream, WritesTheFormatByteForByteAsZlibWould)
{
    std::vector<u8> random_block = random_bytes(BLOCK, 7);
    std::vector<u8> mixed = mixed_bytes(300000, 11);
    struct Case {
        const char *name;
        std::vector<u8> data;
        size_t piece;
        size_t expected_blocks;
    };
    const Case cases[] = {
        // Nothing written: the 8-byte total of 0 and no block.
        {"empty", {}, ~size_t(0), 0},
        // Exactly one block.
        {"one block", block_of(0x41), ~size_t(0), 1},
        // One byte more opens a second block standing for 1 byte and 65,535 zeros.
        {"one block and a byte", std::vector<u8>(BLOCK + 1, 0x42), ~size_t(0), 2},
        // Incompressible data is stored raw.
        {"random block", random_block, ~size_t(0), 1},
        // Mixed data written in uneven pieces, so pieces straddle staging and block edges.
        {"mixed in pieces", mixed, 12345, 5},
        // The same data in one write.
        {"mixed at once", mixed, ~size_t(0), 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<u8> written = engine_write(c.data, c.piece);
        EXPECT_EQ(written, test::write_compressed_stream(c.data.data(), c.data.size()));
        Parsed parsed = parse(written);
        EXPECT_TRUE(parsed.well_formed);
        EXPECT_EQ(parsed.total, c.data.size());
        EXPECT_EQ(parsed.stored_sizes.size(), c.expected_blocks);
        for (u32 stored : parsed.stored_sizes)
            EXPECT_LE(stored, BLOCK);
    }
}

TEST(CompressedOutputStream, RandomBlocksAreStoredRawAndZeroBlocksAsShortZlibStreams)
{
    std::vector<u8> data = random_bytes(BLOCK, 3);
    data.resize(2 * BLOCK + 1, 0);
    std::vector<u8> written = engine_write(data);
    Parsed parsed = parse(written);
    ASSERT_EQ(parsed.stored_sizes.size(), 3u);
    EXPECT_EQ(parsed.stored_sizes[0], BLOCK);
    EXPECT_EQ(std::memcmp(written.data() + 12, data.data(), BLOCK), 0);
    // zlib header 0x78 0x9c (default level, 32 KiB window), and a small fraction of the block.
    size_t second = 8 + 4 + BLOCK;
    EXPECT_LT(parsed.stored_sizes[1], 200u);
    EXPECT_EQ(written[second + 4], 0x78);
    EXPECT_EQ(written[second + 5], 0x9c);
    // The last block: one zero byte and padding, so the same short stream as the block of zeros.
    EXPECT_EQ(parsed.stored_sizes[2], parsed.stored_sizes[1]);
    u8 inflated[BLOCK];
    uLongf length = BLOCK;
    ASSERT_EQ(uncompress(inflated, &length, written.data() + second + 4, parsed.stored_sizes[1]), Z_OK);
    EXPECT_EQ(length, BLOCK);
}

TEST(CompressedOutputStream, TheTotalIsPatchedAtCloseWhereTheTargetStood)
{
    test::TestAllocator allocator;
    ArrayOutputStream target(allocator);
    const u8 prefix[4] = {1, 2, 3, 4};
    target.write(prefix, 4);
    std::vector<u8> data = mixed_bytes(70000, 5);
    auto snapshot = [&] {
        std::vector<u8> bytes(target.data_size());
        target.copy_data(bytes.data());
        return bytes;
    };
    {
        CompressedOutputStream stream(target, allocator);
        stream.write(data.data(), u32(data.size()));
        EXPECT_EQ(stream.position(), 8u + 70000u);
        stream.flush();
        std::vector<u8> before = snapshot();
        u64 total_before;
        std::memcpy(&total_before, before.data() + 4, 8);
        EXPECT_EQ(total_before, 0u) << "the header holds 0 until the stream is closed";
    }
    std::vector<u8> after = snapshot();
    EXPECT_EQ(std::memcmp(after.data(), prefix, 4), 0);
    std::vector<u8> stream_bytes(after.begin() + 4, after.end());
    EXPECT_EQ(stream_bytes, test::write_compressed_stream(data.data(), data.size()));
    EXPECT_EQ(engine_read(after, CorruptDataMode::Report, 4).bytes, data);
}

TEST(CompressedOutputStream, WithoutMemoryNothingIsLostWithoutNotice)
{
    std::vector<u8> zeros(BLOCK + 10, 0);
    {
        // No buffers at all: close reports the failure and the log says why.
        resource_test::LogRecorder log;
        test::TestAllocator allocator;
        ArrayOutputStream target(allocator);
        test::TestAllocator stream_allocator("stream");
        stream_allocator.fail_nth(1);
        CompressedOutputStream stream(target, stream_allocator);
        stream.write(zeros.data(), u32(zeros.size()));
        EXPECT_FALSE(stream.close());
        ASSERT_FALSE(log.messages().empty());
        EXPECT_EQ(log.messages()[0].category, "CompressedStream");
    }
    {
        // Buffers, but no memory for zlib's state at the first block (the fifth allocation): that block is stored
        // raw and the stream still decodes to every byte.
        resource_test::LogRecorder log;
        test::TestAllocator allocator;
        ArrayOutputStream target(allocator);
        test::TestAllocator stream_allocator("stream");
        stream_allocator.fail_nth(5);
        std::vector<u8> bytes;
        {
            CompressedOutputStream stream(target, stream_allocator);
            stream.write(zeros.data(), u32(zeros.size()));
            EXPECT_TRUE(stream.close());
        }
        bytes.resize(target.data_size());
        target.copy_data(bytes.data());
        Parsed parsed = parse(bytes);
        ASSERT_EQ(parsed.stored_sizes.size(), 2u);
        EXPECT_EQ(parsed.stored_sizes[0], BLOCK);
        EXPECT_LT(parsed.stored_sizes[1], BLOCK);
        EXPECT_EQ(engine_read(bytes, CorruptDataMode::Report).bytes, zeros);
        ASSERT_FALSE(log.messages().empty());
        EXPECT_EQ(log.messages()[0].level, LogLevel::Warning);
    }
}

TEST(CompressedInputStream, DecodesWhatZlibMadeIndependently)
{
    struct Case {
        const char *name;
        std::vector<u8> data;
    };
    const Case cases[] = {
        // The smallest stream: a total of 0.
        {"empty", {}},
        // A last block standing for 4,464 bytes and padding.
        {"70,000 bytes", mixed_bytes(70000, 21)},
        // Raw, zero and text blocks mixed, ending inside a block.
        {"mixed", mixed_bytes(5 * BLOCK + 333, 22)},
        // Exactly two raw blocks: the last block has no padding.
        {"two random blocks", random_bytes(2 * BLOCK, 23)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Decoded decoded =
            engine_read(test::write_compressed_stream(c.data.data(), c.data.size()), CorruptDataMode::Fatal);
        EXPECT_EQ(decoded.size, c.data.size());
        EXPECT_EQ(decoded.bytes, c.data);
        EXPECT_FALSE(decoded.failed);
    }
}

TEST(CompressedInputStream, ServesStreamReadersAndSeeksForwardOnly)
{
    test::TestAllocator allocator;
    std::vector<u8> data = mixed_bytes(70000, 31);
    std::vector<u8> stream_bytes = test::write_compressed_stream(data.data(), data.size());
    // Bytes after the stream are never read as blocks.
    stream_bytes.resize(stream_bytes.size() + 100, 0xee);
    SharedRef<InputStream> memory = SharedRef<InputStream>::adopt(
        allocator.make_new<MemoryInputStream>(stream_bytes.data(), stream_bytes.size()), allocator);
    StreamReader source(allocator, memory);
    SharedRef<InputStream> compressed =
        SharedRef<InputStream>::adopt(allocator.make_new<CompressedInputStream>(source, allocator), allocator);
    EXPECT_EQ(source.position(),
              8u + 4u + parse(stream_bytes).stored_sizes[0] + 4u + parse(stream_bytes).stored_sizes[1]);
    EXPECT_EQ(compressed->size(), 70000u);
    EXPECT_TRUE(compressed->ready());

    StreamReader reader(allocator, compressed);
    std::vector<u8> head(1000);
    reader.read_bytes(head.data(), 1000);
    EXPECT_EQ(std::memcmp(head.data(), data.data(), 1000), 0);

    // A window further on: the stream skips forward to it.
    StreamReader window(allocator, compressed, 66000, 100);
    std::vector<u8> middle(100);
    window.read_bytes(middle.data(), 100);
    EXPECT_EQ(std::memcmp(middle.data(), data.data() + 66000, 100), 0);
    EXPECT_EQ(compressed->position(), 66100u);

    // Backwards changes nothing; past the end stops at the end instead of spinning.
    compressed->seek(10);
    EXPECT_EQ(compressed->position(), 66100u);
    compressed->seek(1000000);
    EXPECT_EQ(compressed->position(), 70000u);
    EXPECT_FALSE(reader.failed());
    EXPECT_FALSE(window.failed());
}

TEST(CompressedInputStream, RefillGathersAMinimumAcrossBlockEdges)
{
    test::TestAllocator allocator;
    std::vector<u8> data = mixed_bytes(3 * BLOCK, 33);
    std::vector<u8> bytes = test::write_compressed_stream(data.data(), data.size());
    SharedRef<InputStream> memory =
        SharedRef<InputStream>::adopt(allocator.make_new<MemoryInputStream>(bytes.data(), bytes.size()), allocator);
    StreamReader source(allocator, memory);
    CompressedInputStream stream(source, allocator);
    struct Case {
        u64 position;
        u32 minimum;
    };
    const Case cases[] = {
        // 6 bytes left in the first block, 100 wanted: they must come from two blocks.
        {BLOCK - 6, 100},
        // Just past the edge, with a minimum the rest of the block serves.
        {BLOCK + 1, 1},
        // Across the second edge, asking for a whole staging buffer.
        {2 * BLOCK - 1000, CompressedInputStream::STAGING_SIZE},
        // The end of the stream: fewer than asked, because there are no more.
        {3 * BLOCK - 10, 100},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.position);
        stream.seek(c.position);
        ASSERT_EQ(stream.position(), c.position);
        stream.refill(c.minimum);
        u64 expected = c.minimum < data.size() - c.position ? c.minimum : data.size() - c.position;
        ASSERT_GE(stream.available(), expected);
        EXPECT_EQ(std::memcmp(stream.cursor(), data.data() + c.position, stream.available()), 0);
    }
}

// Hand-made damaged streams. Each row says how many good bytes come before the damage.
struct CorruptCase {
    const char *name;
    std::vector<u8> stream;
    size_t good_bytes;
    const char *fatal_text;
};

std::vector<CorruptCase> corrupt_cases()
{
    std::vector<u8> zeros = block_of(0);
    std::vector<u8> zero_block = test::compressed_block(zeros.data());
    std::vector<u8> bad_adler = zero_block;
    bad_adler.back() ^= 0x01;
    std::vector<u8> bad_header = zero_block;
    bad_header[0] = 0x00;
    // zlib streams of the wrong length: 1,000 bytes, and 70,000 bytes.
    std::vector<u8> short_data(1000, 7), long_data(70000, 7);
    std::vector<u8> short_stream(compressBound(1000)), long_stream(compressBound(70000));
    uLongf short_length = short_stream.size(), long_length = long_stream.size();
    compress2(short_stream.data(), &short_length, short_data.data(), short_data.size(), Z_DEFAULT_COMPRESSION);
    compress2(long_stream.data(), &long_length, long_data.data(), long_data.size(), Z_DEFAULT_COMPRESSION);
    short_stream.resize(short_length);
    long_stream.resize(long_length);
    std::vector<u8> header_only(8);
    u64 two_blocks = 2 * BLOCK;
    std::memcpy(header_only.data(), &two_blocks, 8);
    std::vector<u8> cut_size_field = test::CompressedStreamBuilder(BLOCK).bytes();
    cut_size_field.push_back(0x10);
    std::vector<u8> cut_header = {0x00, 0x00, 0x01, 0x00};

    return {
        // The Adler-32 of the first block does not match: zlib's data error (-3).
        {"damaged block", test::CompressedStreamBuilder(BLOCK).block(bad_adler).bytes(), 0,
         "Corrupt game data in block: 0, size: 84\\.\nError: -3\\.\nTry reinstalling the game\\."},
        // The second block (slot 1) is not a zlib stream at all.
        {"second block not zlib", test::CompressedStreamBuilder(2 * BLOCK).block(zero_block).block(bad_header).bytes(),
         BLOCK, "Corrupt game data in block: 1, size: 84\\.\nError: -3\\.\nTry reinstalling the game\\."},
        // A stored size above a block, with that many bytes behind it: never copied into the slot.
        {"oversize block", test::CompressedStreamBuilder(BLOCK).block(std::vector<u8>(BLOCK + 1, 0x55)).bytes(), 0,
         "Corrupt game data in block: 0, size: 65537\\.\nError: -3\\."},
        // The same in slot 1, whose input buffer is the last one: reading 65,537 bytes there would pass its end.
        {"oversize second block",
         test::CompressedStreamBuilder(2 * BLOCK).block(zero_block).block(std::vector<u8>(BLOCK + 1, 0x55)).bytes(),
         BLOCK, "Corrupt game data in block: 1, size: 65537\\.\nError: -3\\."},
        // The total asks for three blocks, the window ends after two: the third is missing.
        {"missing block", test::CompressedStreamBuilder(3 * BLOCK).block(zero_block).block(zero_block).bytes(),
         2 * BLOCK, "Corrupt game data in block: 0, size: 0\\.\nError: -5\\."},
        // Only the total: no block at all where two are due.
        {"no blocks", header_only, 0, "Corrupt game data in block: 0, size: 0\\.\nError: -5\\."},
        // The stored bytes stop before the size field says.
        {"cut block",
         test::CompressedStreamBuilder(BLOCK)
             .block_with_size(84, std::vector<u8>(zero_block.begin(), zero_block.begin() + 40))
             .bytes(),
         0, "Corrupt game data in block: 0, size: 84\\.\nError: -5\\."},
        // The size field itself is cut.
        {"cut size field", cut_size_field, 0, "Corrupt game data in block: 0, size: 0\\.\nError: -5\\."},
        // A zlib stream that ends after 1,000 bytes would leave stale bytes in the rest of the block.
        {"short block", test::CompressedStreamBuilder(BLOCK).block(short_stream).bytes(), 0,
         "Corrupt game data in block: 0, size: [0-9]+\\.\nError: -3\\."},
        // A zlib stream of 70,000 bytes does not fit a block.
        {"long block", test::CompressedStreamBuilder(BLOCK).block(long_stream).bytes(), 0,
         "Corrupt game data in block: 0, size: [0-9]+\\.\nError: -5\\."},
        // Fewer than the 8 bytes of the total.
        {"cut header", cut_header, 0, "Corrupt game data in block: 0, size: 4\\.\nError: -5\\."},
    };
}

TEST(CompressedInputStream, InReportModeCorruptDataFailsTheStreamAfterTheGoodBytes)
{
    for (const CorruptCase &c : corrupt_cases()) {
        SCOPED_TRACE(c.name);
        resource_test::LogRecorder log;
        Decoded decoded = engine_read(c.stream, CorruptDataMode::Report);
        EXPECT_TRUE(decoded.failed);
        ASSERT_EQ(decoded.bytes.size(), c.good_bytes);
        for (u8 b : decoded.bytes)
            ASSERT_EQ(b, 0);
        std::vector<resource_test::LogRecorder::Message> messages = log.messages();
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].category, "CompressedStream");
    }
}

TEST(CompressedInputStreamDeathTest, CorruptGameDataEndsTheProcessWithTheCrashReportText)
{
    for (const CorruptCase &c : corrupt_cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(engine_read(c.stream, CorruptDataMode::Fatal), ::testing::ExitedWithCode(1), c.fatal_text);
    }
}

TEST(CompressedInputStreamDeathTest, TheInstalledHandlerGetsTheMessageAndTheProcessEndsAnyway)
{
    std::vector<u8> zeros = block_of(0);
    std::vector<u8> stored = test::compressed_block(zeros.data());
    stored[0] = 0;
    std::vector<u8> stream = test::CompressedStreamBuilder(BLOCK).block(stored).bytes();
    auto run = [&] {
        // Stands for the crash report and the fatal error box; it returns, which must not let the process go on.
        set_fatal_error_handler([](const char *message) { std::fprintf(stderr, "handler got <%s>\n", message); });
        engine_read(stream, CorruptDataMode::Fatal);
        std::fprintf(stderr, "still running\n");
        std::exit(0);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(1),
                "handler got <Corrupt game data in block: 0, size: 84\\.\nError: -3\\.");
}

TEST(BufferCompression, RoundTripsAndReportsWhatDoesNotFit)
{
    std::vector<u8> data = mixed_bytes(200000, 41);
    std::vector<u8> packed(compressBound(data.size()));
    u32 n = compress_buffer(packed.data(), u32(packed.size()), data.data(), u32(data.size()));
    ASSERT_GT(n, 0u);
    // The same bytes as zlib's own one-shot call at the same settings.
    std::vector<u8> oracle(compressBound(data.size()));
    uLongf oracle_length = oracle.size();
    ASSERT_EQ(compress2(oracle.data(), &oracle_length, data.data(), data.size(), Z_DEFAULT_COMPRESSION), Z_OK);
    ASSERT_EQ(n, oracle_length);
    EXPECT_EQ(std::memcmp(packed.data(), oracle.data(), n), 0);

    std::vector<u8> unpacked(data.size());
    u32 out_size = 0;
    EXPECT_TRUE(decompress_buffer(unpacked.data(), u32(unpacked.size()), packed.data(), n, &out_size));
    EXPECT_EQ(out_size, data.size());
    EXPECT_EQ(unpacked, data);

    resource_test::LogRecorder log;
    struct Case {
        const char *name;
        bool ok;
    };
    std::vector<u8> small(n / 2);
    std::vector<u8> damaged(packed.begin(), packed.begin() + n);
    damaged[n - 1] ^= 1;
    const Case cases[] = {
        // A destination too small for the compressed bytes: 0, never a cut-off stream.
        {"compress into too little",
         compress_buffer(small.data(), u32(small.size()), data.data(), u32(data.size())) != 0},
        // Too little room for the inflated bytes.
        {"decompress into too little", decompress_buffer(small.data(), u32(small.size()), packed.data(), n)},
        // A damaged Adler-32.
        {"damaged", decompress_buffer(unpacked.data(), u32(unpacked.size()), damaged.data(), n)},
        // The stream stops early.
        {"cut", decompress_buffer(unpacked.data(), u32(unpacked.size()), packed.data(), n / 2)},
    };
    for (const Case &c : cases)
        EXPECT_FALSE(c.ok) << c.name;
    EXPECT_EQ(log.messages().size(), 4u);
}

} // namespace compressed_stream_test
} // namespace ironfern
