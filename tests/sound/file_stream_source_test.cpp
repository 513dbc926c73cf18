#include "foundation/memory.h"
#include "foundation/proxy_allocator.h"
#include "resource/async_file.h"
#include "resource/disk_file_system.h"
#include "sound/file_stream_source.h"
#include "sound/sound_bank_resource.h"
#include "held_file_queue.h"
#include "support/log_lines.h"
#include "support/temp_directory.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace ironfern {
namespace {

constexpr u32 PCM_RECORD_HEADER = SoundRecordHeader::CHUNK_HEADER_SIZE;

// A streamed 16-bit mono PCM record at 8000 Hz whose resident part is `resident` bytes of 0x11.
std::vector<u32> pcm_record(u32 resident)
{
    std::vector<u32> words((PCM_RECORD_HEADER + resident + 3) / 4);
    u8 *record = reinterpret_cast<u8 *>(words.data());
    const SoundRecordHeader header = {PCM_RECORD_HEADER, resident, resident / 2};
    memcpy(record, &header, sizeof header);
    const SoundWaveFormat format = {SOUND_FORMAT_PCM, 1, 8000, 16000, 2, 16, 0};
    memcpy(record + SoundRecordHeader::FORMAT_OFFSET, &format, 18);
    memset(record + PCM_RECORD_HEADER, 0x11, resident);
    return words;
}

struct FileRig {
    ProxyAllocator allocator{"file_stream_test", *default_allocator(), 1};
    test::TempDirectory directory;
    DiskFileSystem disk{directory.path().c_str()};
    std::string range;
    FileRig()
    {
        // 5000 bytes of the sound between other sounds' bytes; each byte tells its place.
        for (u32 i = 0; i < 5000; ++i)
            range.push_back(char(i % 251));
        directory.write("bank.stream", std::string(40, 'x') + range + std::string(40, 'y'));
    }
    AsyncFile *open(const char *path)
    {
        AsyncFile *file = allocator.make_new<AsyncFile>(disk, path);
        file->set_range(40, 5000);
        return file;
    }
};

// What the voice would play over `calls` calls: each chunk as its data, "-" for a call without one, "end".
std::vector<std::string> played(FileStreamSource &source, u32 calls)
{
    std::vector<std::string> out;
    for (u32 i = 0; i < calls; ++i) {
        const StreamChunk got = source.next_chunk();
        if (got.ended) {
            out.push_back("end");
            break;
        }
        if (!got.chunk) {
            out.push_back("-");
            continue;
        }
        const u8 *chunk = static_cast<const u8 *>(got.chunk);
        SoundRecordHeader header;
        memcpy(&header, chunk, sizeof header);
        EXPECT_EQ(header.frame_count, header.data_size / 2);
        out.push_back(std::string(reinterpret_cast<const char *>(chunk + header.header_size), header.data_size));
    }
    return out;
}

TEST(FileStreamSource, ResidentPartThenTheRangeInRoundedChunks)
{
    FileRig rig;
    const std::vector<u32> record = pcm_record(100);
    FileStreamSource source(rig.allocator, rig.open("bank.stream"), reinterpret_cast<const u8 *>(record.data()), 0.1f,
                            false);
    EXPECT_EQ(source.chunk_data_size(), 2048u); // 1600 bytes of 0.1 s, rounded up
    const std::vector<std::string> expected = {"-", std::string(100, 0x11), rig.range.substr(0, 2048),
                                               rig.range.substr(2048, 2048), rig.range.substr(4096), "end"};
    EXPECT_EQ(played(source, 20), expected);
}

TEST(FileStreamSource, LoopingPlaysTheResidentPartAgainAfterEachPass)
{
    FileRig rig;
    const std::vector<u32> record = pcm_record(100);
    FileStreamSource source(rig.allocator, rig.open("bank.stream"), reinterpret_cast<const u8 *>(record.data()), 0.5f,
                            true);
    EXPECT_EQ(source.chunk_data_size(), 8192u);
    const std::string resident(100, 0x11);
    const std::vector<std::string> expected = {"-", resident, rig.range, resident, rig.range, resident};
    EXPECT_EQ(played(source, 6), expected);
}

TEST(FileStreamSource, MissingOrShortFileEndsTheVoice)
{
    FileRig rig;
    test::LogLines log;
    const std::vector<u32> record = pcm_record(0);
    {
        FileStreamSource source(rig.allocator, rig.open("missing.stream"), reinterpret_cast<const u8 *>(record.data()),
                                0.1f, true, 0x42);
        EXPECT_EQ(played(source, 5), std::vector<std::string>{"end"});
    }
    {
        // The range claims more than the file holds.
        AsyncFile *file = rig.allocator.make_new<AsyncFile>(rig.disk, "bank.stream");
        file->set_range(40, 9000);
        FileStreamSource source(rig.allocator, file, reinterpret_cast<const u8 *>(record.data()), 0.5f, false, 0x43);
        const std::vector<std::string> got = played(source, 5);
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back(), "end");
    }
    std::vector<std::string> sonella;
    for (const std::string &line : log.errors)
        if (line.rfind("Sonella: ", 0) == 0)
            sonella.push_back(line);
    ASSERT_EQ(sonella.size(), 2u);
    EXPECT_NE(sonella[0].find("0000000000000042"), std::string::npos) << sonella[0];
    EXPECT_NE(sonella[0].find("missing.stream"), std::string::npos) << sonella[0];
    EXPECT_NE(sonella[1].find("0000000000000043"), std::string::npos) << sonella[1];
    EXPECT_EQ(rig.allocator.live_blocks(), 0u);
}

// The rig's stream files, also below a file queue the test can hold.
struct QueuedRig : FileRig {
    test::HeldFileQueue queue;
    std::string long_range; // ten chunks of 0.1 s of 16-bit mono at 8 kHz, as many reads
    QueuedRig()
    {
        queue.directory.write("bank.stream", std::string(40, 'x') + range + std::string(40, 'y'));
        for (u32 i = 0; i < 20480; ++i)
            long_range.push_back(char(i % 253));
        queue.directory.write("long.stream", std::string(40, 'x') + long_range);
    }
    AsyncFile *open_queued(const char *path, u32 size)
    {
        AsyncFile *file = allocator.make_new<AsyncFile>(queue.files, path);
        file->set_range(40, size);
        return file;
    }
};

// Chunks and ends as played() shows them, over calls made until the source ends (or `limit` chunks came).
std::vector<std::string> played_until_end(FileStreamSource &source, u32 limit)
{
    std::vector<std::string> out;
    EXPECT_TRUE(test::wait_until([&] {
        std::vector<std::string> one = played(source, 1);
        if (one[0] != "-")
            out.push_back(one[0]);
        return one[0] == "end" || out.size() >= limit;
    }));
    return out;
}

TEST(FileStreamSource, ARangeStillOpeningYieldsNothingAndNoEndUntilItOpensThenTheResidentPartLeads)
{
    QueuedRig rig;
    ASSERT_NE(file_queue(), nullptr);
    const std::vector<u32> record = pcm_record(100);
    rig.queue.hold();
    // The range's open waits behind the held worker: the voice waits silently, however often it asks.
    FileStreamSource source(rig.allocator, rig.open_queued("bank.stream", 5000),
                            reinterpret_cast<const u8 *>(record.data()), 0.1f, false);
    EXPECT_EQ(played(source, 50), std::vector<std::string>(50, "-"));
    rig.queue.let_go();
    const std::string resident(100, 0x11);
    const std::vector<std::string> expected = {resident, rig.range.substr(0, 2048), rig.range.substr(2048, 2048),
                                               rig.range.substr(4096), "end"};
    EXPECT_EQ(played_until_end(source, 10), expected);

    // Looping through the queue, the resident part comes again after each pass of the range.
    FileStreamSource loop(rig.allocator, rig.open_queued("bank.stream", 5000),
                          reinterpret_cast<const u8 *>(record.data()), 0.5f, true);
    const std::vector<std::string> passes = {resident, rig.range, resident, rig.range, resident, rig.range};
    EXPECT_EQ(played_until_end(loop, 6), passes);
}

TEST(FileStreamSource, AReadStillUnderWayYieldsNothingAndNoEndAndNeverBlocks)
{
    QueuedRig rig;
    const std::vector<u32> record = pcm_record(0);
    FileStreamSource source(rig.allocator, rig.open_queued("long.stream", 20480),
                            reinterpret_cast<const u8 *>(record.data()), 0.1f, false);
    std::vector<std::string> chunks = played_until_end(source, 1);
    // The next reads wait behind the held worker: the voice gets at most what was read ahead before, then nothing,
    // and no end, however often it asks (a call that blocked would hang here).
    rig.queue.hold();
    const std::vector<std::string> while_held = played(source, 200);
    EXPECT_EQ(std::count(while_held.begin(), while_held.end(), "end"), 0);
    EXPECT_EQ(while_held.back(), "-");
    for (const std::string &got : while_held)
        if (got != "-")
            chunks.push_back(got);
    EXPECT_LT(chunks.size(), 10u);
    rig.queue.let_go();
    const std::vector<std::string> rest = played_until_end(source, 20);
    chunks.insert(chunks.end(), rest.begin(), rest.end());
    ASSERT_EQ(chunks.size(), 11u);
    EXPECT_EQ(chunks.back(), "end");
    for (u32 i = 0; i < 10; ++i)
        EXPECT_EQ(chunks[i], rig.long_range.substr(2048 * i, 2048)) << i;
}

// Every call of the voice is a poll: through a real queue, chunk sizes still round up to 2048 bytes and frame counts
// are the bytes over the block align, for each layout the stream is read in.
TEST(FileStreamSource, ChunkSizesRoundUpTo2048BytesAndFramesAreBytesOverTheBlockAlign)
{
    QueuedRig rig;
    struct Case {
        u16 channels, bits;
        u32 rate;
        f32 seconds;
        u32 chunk;
    };
    // 16-bit mono at 8 kHz for 0.1 s: 1600 bytes; 8-bit stereo at 11025 Hz for 0.05 s: 1102.5; 24-bit stereo at
    // 48 kHz for 0.2 s: 57600 (a multiple of 2048 plus 256).
    const Case cases[] = {{1, 16, 8000, 0.1f, 2048}, {2, 8, 11025, 0.05f, 2048}, {2, 24, 48000, 0.2f, 59392}};
    for (const Case &c : cases) {
        std::vector<u32> record = pcm_record(0);
        u8 *bytes = reinterpret_cast<u8 *>(record.data());
        const u16 align = u16(c.channels * c.bits / 8);
        const SoundWaveFormat format = {SOUND_FORMAT_PCM, c.channels, c.rate, c.rate * align, align, c.bits, 0};
        memcpy(bytes + SoundRecordHeader::FORMAT_OFFSET, &format, 18);
        FileStreamSource source(rig.allocator, rig.open_queued("bank.stream", 5000), bytes, c.seconds, false);
        EXPECT_EQ(source.chunk_data_size(), c.chunk) << c.bits;
        u32 total = 0;
        EXPECT_TRUE(test::wait_until([&] {
            const StreamChunk got = source.next_chunk();
            if (got.chunk) {
                SoundRecordHeader header;
                memcpy(&header, got.chunk, sizeof header);
                EXPECT_LE(header.data_size, c.chunk);
                EXPECT_EQ(header.frame_count, header.data_size / align) << c.bits;
                total += header.data_size;
            }
            return got.ended;
        }));
        EXPECT_EQ(total, 5000u) << c.bits;
    }
}

} // namespace
} // namespace ironfern
