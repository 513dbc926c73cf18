#include "resource/array_output_stream.h"
#include "resource/file_input_stream.h"
#include "resource/memory_input_stream.h"
#include "resource/shared_ref.h"
#include "resource/stream_reader.h"

#include "log_recorder.h"
#include "os/file_io.h"
#include "support/temp_directory.h"
#include "support/test_allocator.h"
#include "support/wait_until.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>

namespace ironfern {
namespace stream_test {

// Counts destructions, so the last reference's clean-up can be seen.
class CountedStream : public InputStream {
public:
    explicit CountedStream(int *destroyed) : m_destroyed(destroyed) {}
    ~CountedStream() override { ++*m_destroyed; }
    void refill(u32) override {}
    bool ready() override { return true; }

private:
    int *m_destroyed;
};

TEST(SharedRef, TheLastReferenceRunsTheCallbackThenFreesObjectAndCount)
{
    test::TestAllocator a;
    int destroyed = 0;
    int released = 0;
    {
        auto release = [](void *user) { ++*static_cast<int *>(user); };
        SharedRef<InputStream> first =
            SharedRef<InputStream>::adopt(a.make_new<CountedStream>(&destroyed), a, release, &released);
        EXPECT_EQ(first.use_count(), 1u);
        EXPECT_EQ(a.live_blocks(), 2u); // the object and its separately allocated count
        SharedRef<InputStream> second = first;
        SharedRef<InputStream> third;
        third = second;
        EXPECT_EQ(first.use_count(), 3u);
        first.reset();
        second = SharedRef<InputStream>();
        EXPECT_EQ(destroyed, 0);
        EXPECT_EQ(third.use_count(), 1u);
        SharedRef<InputStream> moved = static_cast<SharedRef<InputStream> &&>(third);
        EXPECT_FALSE(third);
        EXPECT_EQ(moved.use_count(), 1u);
    }
    EXPECT_EQ(released, 1);
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(a.live_blocks(), 0u);
}

TEST(SharedRef, AdoptWithoutMemoryForTheCountDestroysTheObject)
{
    test::TestAllocator a;
    int destroyed = 0;
    CountedStream *stream = a.make_new<CountedStream>(&destroyed);
    a.fail_nth(1);
    SharedRef<InputStream> ref = SharedRef<InputStream>::adopt(stream, a);
    EXPECT_FALSE(ref);
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(a.live_blocks(), 0u);
}

// A memory stream over bytes 0, 1, 2, ... (mod 256) with a reader helper.
struct MemoryStreamFixture : ::testing::Test {
    MemoryStreamFixture()
    {
        for (u32 i = 0; i < sizeof(bytes); ++i)
            bytes[i] = u8(i);
        stream = SharedRef<InputStream>::adopt(a.make_new<MemoryInputStream>(bytes, sizeof(bytes)), a);
    }

    test::TestAllocator a;
    u8 bytes[1000];
    SharedRef<InputStream> stream;
};

TEST_F(MemoryStreamFixture, RangeReaderReadsItsWindowWhereverTheStreamWasLeft)
{
    StreamReader other(a, stream);
    other.set_position(500);
    u8 skip[7];
    other.read_bytes(skip, sizeof(skip)); // the stream is now at 507

    StreamReader range(a, stream, 100, 10);
    u8 got[10];
    range.read_bytes(got, 10);
    for (u32 i = 0; i < 10; ++i)
        EXPECT_EQ(got[i], u8(100 + i));
    EXPECT_FALSE(range.failed());
    EXPECT_EQ(range.remaining(), 0u);
}

TEST_F(MemoryStreamFixture, TwoReadersOnOneStreamTakeTurnsAndEachGetsItsOwnBytes)
{
    StreamReader first(a, stream, 0, 500);
    StreamReader second(a, stream, 500, 500);
    for (u32 i = 0; i < 100; ++i) {
        EXPECT_EQ(first.read_u8(), u8(i));
        EXPECT_EQ(second.read_u8(), u8(500 + i));
    }
    EXPECT_EQ(first.read_u32(), 0x67666564u); // bytes 100..103, little-endian
    EXPECT_FALSE(first.failed() || second.failed());
}

TEST_F(MemoryStreamFixture, AReadPastTheWindowGetsZerosAndTheErrorFlag)
{
    resource_test::LogRecorder log;
    StreamReader reader(a, stream, 990, 20); // the window passes the stream's end
    u8 got[16];
    std::memset(got, 0xee, sizeof(got));
    reader.read_bytes(got, sizeof(got));
    for (u32 i = 0; i < 10; ++i)
        EXPECT_EQ(got[i], u8(990 + i));
    for (u32 i = 10; i < 16; ++i)
        EXPECT_EQ(got[i], 0);
    EXPECT_TRUE(reader.failed());
    EXPECT_EQ(reader.position(), 16u);
    reader.read_u32(); // a second failure is not logged again
    ASSERT_EQ(log.messages().size(), 1u);
    EXPECT_EQ(log.messages()[0].category, "StreamReader");

    StreamReader inside(a, stream, 0, 10);
    u8 eleven[11];
    inside.read_bytes(eleven, 11); // the window ends before the stream does: byte 10 is not read
    EXPECT_TRUE(inside.failed());
    EXPECT_EQ(eleven[10], 0);
}

TEST_F(MemoryStreamFixture, CountsThatPassTheDataGiveEmptyResultsWithoutAllocatingThem)
{
    // u32 count, then the data: a string of length 0, a string whose length passes the end.
    u8 data[] = {0, 0, 0, 0, 0xf0, 0xff, 0xff, 0xff, 'a', 'b'};
    SharedRef<InputStream> s = SharedRef<InputStream>::adopt(a.make_new<MemoryInputStream>(data, sizeof(data)), a);
    StreamReader reader(a, s);
    DynamicString text(a, "old");
    reader.read_string(text);
    EXPECT_STREQ(text.c_str(), "");
    EXPECT_EQ(reader.position(), 4u);
    EXPECT_FALSE(reader.failed());

    const u64 before = a.bytes();
    reader.read_string(text);
    EXPECT_STREQ(text.c_str(), "");
    EXPECT_TRUE(reader.failed());
    EXPECT_EQ(reader.position(), reader.size());
    EXPECT_LE(a.bytes(), before + 64);

    struct Case {
        std::vector<u8> data;
        bool fails;
    };
    const Case cases[] = {
        {{2, 0, 0, 0, 7, 0, 0, 0, 9, 0, 0, 0}, false}, // two u32 values
        {{3, 0, 0, 0, 7, 0, 0, 0, 9, 0, 0, 0}, true},  // three announced, two there
        {{0, 0, 0, 0x40}, true},                       // a count whose byte size passes 32 bits
    };
    for (const Case &c : cases) {
        SharedRef<InputStream> cs =
            SharedRef<InputStream>::adopt(a.make_new<MemoryInputStream>(c.data.data(), c.data.size()), a);
        StreamReader r(a, cs);
        Array<u32> values(a);
        r.read_u32_array(values);
        EXPECT_EQ(r.failed(), c.fails);
        EXPECT_EQ(values.size(), c.fails ? 0u : 2u);
        if (!c.fails) {
            EXPECT_EQ(values[1], 9u);
        }
    }
}

TEST_F(MemoryStreamFixture, ByteArraysRemainingTextAndTheObjectTable)
{
    u8 data[] = {3, 0, 0, 0, 'x', 'y', 'z', 'r', 'e', 's', 't'};
    SharedRef<InputStream> s = SharedRef<InputStream>::adopt(a.make_new<MemoryInputStream>(data, sizeof(data)), a);
    StreamReader reader(a, s);
    Array<u8> array(a);
    reader.read_byte_array(array);
    ASSERT_EQ(array.size(), 3u);
    EXPECT_EQ(array[2], 'z');
    DynamicString rest(a);
    reader.read_remaining_text(rest);
    EXPECT_STREQ(rest.c_str(), "rest");
    EXPECT_FALSE(reader.failed());

    int first = 0, second = 0;
    EXPECT_EQ(reader.object_at(0), nullptr); // index 0 means none, even before anything was added
    EXPECT_EQ(reader.add_object(&first), 1u);
    EXPECT_EQ(reader.add_object(&second), 2u);
    EXPECT_EQ(reader.object_at(2), &second);
    EXPECT_EQ(reader.object_at(3), nullptr); // past the table

    StreamReader copy(reader);
    EXPECT_EQ(s.use_count(), 3u);
    EXPECT_EQ(copy.object_at(1), &first);
    EXPECT_EQ(copy.position(), reader.position());
}

TEST(ArrayOutputStream, SeekingBackOverwritesInPlaceAndSeekingPastTheEndLeavesZeros)
{
    test::TestAllocator a;
    ArrayOutputStream out(a);
    out.write("0123456789", 10);
    out.seek(2);
    out.write("abc", 3);
    EXPECT_EQ(out.data_size(), 10u);
    char got[10];
    out.copy_data(got);
    EXPECT_EQ(std::string(got, 10), "01abc56789");

    out.seek(12);
    std::memcpy(out.cursor(), "Z", 1); // a direct write into the staging buffer
    out.advance(1);
    ASSERT_EQ(out.data_size(), 13u);
    char all[13];
    out.copy_data(all);
    EXPECT_EQ(std::string(all, 13), std::string("01abc56789\0\0Z", 13));
    EXPECT_FALSE(out.failed());
    EXPECT_TRUE(out.close());
}

TEST(ArrayOutputStream, WritesLargerThanTheStagingBufferArriveWhole)
{
    test::TestAllocator a;
    ArrayOutputStream out(a);
    const std::string big = test::patterned_bytes(100000);
    // Through the base's staging loop: byte by byte across several flushes, then one large write.
    for (u32 i = 0; i < 40000; ++i)
        out.OutputStream::write(&big[i], 1);
    out.write(big.data() + 40000, u32(big.size() - 40000));
    ASSERT_EQ(out.data_size(), big.size());
    std::string got(big.size(), '\0');
    out.copy_data(got.data());
    EXPECT_EQ(got, big);
}

// File streams over a file in a temporary directory, opened directly through the platform layer.
struct FileStreamFixture : ::testing::Test {
    FileRecord open(const std::string &name)
    {
        OpenedFile opened = open_file((dir / name).c_str(), FileOpenMode::READ);
        EXPECT_NE(opened.descriptor, NO_FILE_DESCRIPTOR);
        FileStatus status;
        descriptor_status(opened.descriptor, status);
        return {opened.descriptor, status.size};
    }

    SharedRef<InputStream> open_stream(const std::string &name, bool read_ahead)
    {
        return SharedRef<InputStream>::adopt(a.make_new<FileInputStream>(a, open(name), read_ahead), a);
    }

    // Reads every byte the stream has left through refill, as a caller copying from the buffer does.
    static std::string drain(InputStream &stream)
    {
        std::string out;
        while (stream.position() < stream.size()) {
            if (stream.available() == 0) {
                stream.refill(1);
                if (stream.available() == 0)
                    break;
            }
            out.append(reinterpret_cast<const char *>(stream.cursor()), stream.available());
            stream.advance(stream.available());
        }
        return out;
    }

    test::TestAllocator a;
    test::TempDirectory dir;
};

TEST_F(FileStreamFixture, ReadAheadHandsBackWhatIsHeldAndStartsTheNextChunk)
{
    const std::string content = test::patterned_bytes(40000);
    dir.write("f", content);
    FileInputStream stream(a, open("f"), true);

    stream.refill(1); // nothing held: the first chunk is started and waited for
    EXPECT_EQ(stream.available(), 32768u);
    EXPECT_EQ(stream.pending_read_bytes(), 0u);
    stream.advance(32768 - 100);

    stream.refill(1); // 100 bytes held: they come back at once and the rest is started
    EXPECT_EQ(stream.available(), 100u);
    EXPECT_EQ(stream.pending_read_bytes(), 7232u);
    EXPECT_EQ(std::memcmp(stream.cursor(), content.data() + 32668, 100), 0);
    stream.advance(100);

    stream.refill(1); // nothing held: this one waits for the started read
    EXPECT_EQ(stream.pending_read_bytes(), 0u);
    EXPECT_EQ(stream.available(), 7232u);
    EXPECT_EQ(std::memcmp(stream.cursor(), content.data() + 32768, 7232), 0);
}

TEST_F(FileStreamFixture, CancellingAReadAheadForgetsItsUnreadBytes)
{
    const std::string content = test::patterned_bytes(100000);
    dir.write("f", content);
    FileInputStream stream(a, open("f"), true);
    stream.refill(1);
    stream.advance(32768 - 100);
    stream.refill(1);
    ASSERT_EQ(stream.pending_read_bytes(), 32768u);

    stream.set_read_ahead(0);
    EXPECT_EQ(stream.pending_read_bytes(), 0u);
    EXPECT_EQ(stream.held_bytes(), 100u); // only what was really read
    EXPECT_EQ(drain(stream), content.substr(32668));
}

TEST_F(FileStreamFixture, SeekKeepsHeldBytesAndRereadsOutsideThem)
{
    const std::string content = test::patterned_bytes(70000);
    dir.write("f", content);
    for (bool ahead : {false, true}) {
        FileInputStream stream(a, open("f"), ahead);
        stream.refill(1);
        ASSERT_EQ(stream.available(), 32768u);

        stream.seek(1000); // inside the held bytes: kept, no read needed
        EXPECT_EQ(stream.available(), 31768u);
        EXPECT_EQ(std::memcmp(stream.cursor(), content.data() + 1000, 31768), 0);

        stream.seek(50000); // outside: the buffer is emptied and refilled from the file
        EXPECT_EQ(stream.available(), 0u);
        EXPECT_EQ(drain(stream), content.substr(50000));

        stream.seek(10); // backwards: read again from the file
        EXPECT_EQ(stream.position(), 10u);
        EXPECT_EQ(drain(stream), content.substr(10));
    }
}

// The read-ahead decisions of a file stream worked out on numbers alone, with a capacity of two chunks: what each
// refill makes available, what it starts in the background and what the stream then holds.
struct ReadAheadModel {
    u64 size = 0;
    u32 chunk = FileInputStream::DEFAULT_CHUNK_SIZE;
    u64 position = 0; // of the first held byte
    u32 held = 0;     // a started read's bytes included
    u32 capacity = 0;
    u32 pending = 0;
    u32 valid = 0;

    void refill(u32 consumed, u32 minimum)
    {
        pending = 0; // the started read ends first; its bytes are held already
        held -= consumed;
        position += consumed;
        valid = held;
        if (capacity < 2 * chunk)
            capacity = 2 * chunk;
        const u64 end = position + held;
        u64 n = capacity - held;
        n = n < chunk ? n : chunk;
        n = n < size - end ? n : size - end;
        held += u32(n);
        pending = u32(n);
        if (valid >= minimum)
            return;
        pending = 0;
        valid = held;
    }
};

// Where a byte lies in the array agrees with its file position modulo the window alignment.
bool aligned_with_file(const FileInputStream &stream)
{
    const u64 address = reinterpret_cast<uintptr_t>(stream.cursor());
    return ((address - stream.position()) & (FileInputStream::WINDOW_ALIGNMENT - 1)) == 0;
}

TEST_F(FileStreamFixture, ASlidingWindowReadsExactlyWhatTwoChunksOfCapacityWould)
{
    // Not a whole number of chunks, so the last read is short.
    const std::string content = test::patterned_bytes(40 * 32768 + 1234);
    dir.write("f", content);
    // The default chunk slides through spare room; the bundle reader's fills the array alone and moves every time.
    for (u32 first_chunk : {FileInputStream::DEFAULT_CHUNK_SIZE, 0x40000u}) {
        SCOPED_TRACE(testing::Message() << "chunk " << first_chunk);
        FileInputStream stream(a, open("f"), true);
        stream.set_read_ahead(first_chunk);
        ReadAheadModel model;
        model.size = content.size();
        model.chunk = first_chunk;
        // Left unread before each refill: a look-ahead byte, nothing, odd amounts; the last asks for more than is
        // held.
        const u32 kept_back[] = {1, 1, 0, 100, 1, 5000, 1, 32767, 1, 0};
        const u32 minimums[] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 40000};
        u32 refills = 0, moves = 0, slides = 0;
        while (stream.position() < stream.size()) {
            SCOPED_TRACE(testing::Message() << "refill " << refills << " at " << stream.position());
            if (refills == 12) { // a larger chunk: the array grows with held bytes away from its front
                stream.set_read_ahead(0x10000);
                model.chunk = 0x10000;
            } else if (refills == 30) { // a smaller one: the capacity already reached still decides
                stream.set_read_ahead(0x2000);
                model.chunk = 0x2000;
            }
            const u32 back = kept_back[refills % 10];
            const u32 consumed = stream.available() > back ? stream.available() - back : 0;
            stream.advance(consumed);
            const u32 window_before = stream.window_offset();
            const u32 kept = stream.held_bytes() - consumed;
            const u32 minimum = minimums[refills % 10];
            stream.refill(minimum);
            model.refill(consumed, minimum);
            ++refills;
            ASSERT_EQ(stream.available(), model.valid);
            ASSERT_EQ(stream.pending_read_bytes(), model.pending);
            ASSERT_EQ(stream.held_bytes(), model.held);
            ASSERT_EQ(stream.position(), model.position);
            ASSERT_LE(stream.window_offset() + stream.held_bytes(), stream.room_bytes());
            ASSERT_TRUE(aligned_with_file(stream));
            ASSERT_EQ(std::memcmp(stream.cursor(), content.data() + stream.position(), stream.available()), 0);
            if (stream.window_offset() == window_before + consumed) {
                ++slides;
            } else {
                ASSERT_LT(stream.window_offset(), FileInputStream::WINDOW_ALIGNMENT) << "moved bytes go to the front";
                if (kept > 0)
                    ++moves;
            }
        }
        EXPECT_EQ(stream.position(), content.size());
        EXPECT_GT(moves, 0u) << "the window never reached the end of the array";
        if (first_chunk == FileInputStream::DEFAULT_CHUNK_SIZE) {
            EXPECT_GT(slides, 2 * moves) << "the held bytes moved at most refills";
        }
    }
}

TEST_F(FileStreamFixture, AConsumerThatDrainsEveryByteStartsEachChunkAtTheFrontOfTheArray)
{
    const std::string content = test::patterned_bytes(5 * 32768 + 77);
    dir.write("f", content);
    FileInputStream stream(a, open("f"), true);
    std::string got;
    while (stream.position() < stream.size()) {
        stream.refill(1);
        ASSERT_GT(stream.available(), 0u);
        // Nothing was held, so nothing moved: the new chunk simply starts at the front again.
        EXPECT_LT(stream.window_offset(), FileInputStream::WINDOW_ALIGNMENT);
        EXPECT_TRUE(aligned_with_file(stream));
        got.append(reinterpret_cast<const char *>(stream.cursor()), stream.available());
        stream.advance(stream.available());
    }
    EXPECT_EQ(got, content);
}

TEST_F(FileStreamFixture, SeeksAfterTheWindowSlidKeepTheHeldBytesOrStartAgainAtTheFront)
{
    const std::string content = test::patterned_bytes(300001);
    dir.write("f", content);
    FileInputStream stream(a, open("f"), true);
    stream.refill(1);
    stream.advance(stream.available() - 1);
    stream.refill(1); // the window slides past the consumed bytes; the next chunk is started after the held ones
    stream.advance(stream.available() - 1);
    stream.refill(1);
    ASSERT_GT(stream.window_offset(), 0u);
    ASSERT_GT(stream.pending_read_bytes(), 0u);

    // Inside the held bytes, a started read's included: it ends first and the bytes before the position drop.
    const u64 inside = stream.buffer_position() + stream.held_bytes() - 10;
    const u32 offset_before = stream.window_offset();
    stream.seek(inside);
    EXPECT_EQ(stream.pending_read_bytes(), 0u);
    EXPECT_EQ(stream.available(), 10u);
    EXPECT_GT(stream.window_offset(), offset_before);
    EXPECT_EQ(std::memcmp(stream.cursor(), content.data() + inside, 10), 0);
    EXPECT_EQ(drain(stream), content.substr(inside));

    // Outside: the array empties and reading starts again at its front.
    stream.seek(12345);
    EXPECT_EQ(stream.window_offset(), 0u);
    EXPECT_EQ(stream.available(), 0u);
    stream.refill(1);
    EXPECT_LT(stream.window_offset(), FileInputStream::WINDOW_ALIGNMENT);
    EXPECT_TRUE(aligned_with_file(stream));
    EXPECT_EQ(drain(stream), content.substr(12345));
}

// Runs body on another thread; false when it has not finished within the limit (the thread is then left behind).
bool finishes(std::function<void()> body)
{
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread worker([body, done] {
        body();
        done->store(true);
    });
    bool finished = test::wait_until([&] { return done->load(); }, std::chrono::seconds(30));
    if (finished)
        worker.join();
    else
        worker.detach();
    return finished;
}

TEST_F(FileStreamFixture, AFileCutShortAfterOpeningEndsTheReadWithTheErrorFlag)
{
    const std::string content = test::patterned_bytes(100000);
    for (bool ahead : {false, true}) {
        dir.write("f", content);
        SharedRef<InputStream> stream = open_stream("f", ahead);
        ASSERT_EQ(truncate((dir / "f").c_str(), 50000), 0);
        resource_test::LogRecorder log;
        StreamReader reader(a, stream);
        std::string got(content.size(), '\x55');
        ASSERT_TRUE(finishes([&] { reader.read_bytes(got.data(), u32(got.size())); })) << "the read never ended";
        EXPECT_TRUE(reader.failed());
        EXPECT_EQ(got.substr(0, 50000), content.substr(0, 50000));
        EXPECT_EQ(got.substr(50000), std::string(50000, '\0'));
        EXPECT_EQ(reader.position(), 100000u);
    }
}

TEST_F(FileStreamFixture, ReaderOverAFileReadsLikeTheFile)
{
    const std::string content = test::patterned_bytes(200000);
    dir.write("f", content);
    SharedRef<InputStream> stream = open_stream("f", true);
    stream->set_read_ahead(0x40000);
    StreamReader head(a, stream, 0, 100000);
    StreamReader tail(a, stream, 100000, 100000);
    std::string got_head(100000, '\0'), got_tail(100000, '\0');
    // Alternate in pieces of 777 bytes so each reader's seek lands inside and outside the other's buffer.
    for (u32 done = 0; done < 100000; done += 777) {
        u32 n = 100000 - done < 777 ? 100000 - done : 777;
        head.read_bytes(&got_head[done], n);
        tail.read_bytes(&got_tail[done], n);
    }
    EXPECT_FALSE(head.failed() || tail.failed());
    EXPECT_EQ(got_head, content.substr(0, 100000));
    EXPECT_EQ(got_tail, content.substr(100000));
}

} // namespace stream_test
} // namespace ironfern
