#include "foundation/memory.h"
#include "foundation/proxy_allocator.h"
#include "resource/async_file.h"
#include "resource/disk_file_system.h"
#include "sound/file_stream_source.h"
#include "sound/sound_bank_resource.h"
#include "support/log_lines.h"
#include "support/temp_directory.h"

#include <gtest/gtest.h>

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

} // namespace
} // namespace ironfern
