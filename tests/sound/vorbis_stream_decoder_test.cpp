/*
 * Plays an Ogg Vorbis fixture through VorbisStreamDecoder and compares the PCM it hands out,
 * sample by sample, with what stb_vorbis gives for the whole file. StreamRig supplies the sound in
 * two parts: a record in memory with the first Ogg pages, and a file on disk holding the rest
 * among other bytes. play_all polls next_chunk and gathers the samples, and expect_same_audio
 * checks them from a given offset. The cases are a plain play, looping, ends after errors, a
 * lagging file, and destruction after a few calls.
 */
#include "foundation/job_manager.h"
#include "foundation/memory.h"
#include "foundation/proxy_allocator.h"
#include "foundation/thread_pool.h"
#include "foundation/thread_registry.h"
#include "resource/async_file.h"
#include "resource/disk_file_system.h"
#include "sound/sound_bank_resource.h"
#include "sound/vorbis_stream_decoder.h"
#include "held_file_queue.h"
#include "support/log_lines.h"
#include "support/temp_directory.h"
#include "vorbis_fixtures.h"
#include "vorbis_records.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace ironfern {
namespace {

// The PCM of a chunk starts at this offset; play_all also expects it in the chunk's own
// header_size.
constexpr u32 STREAM_TEST_HEADER = SoundRecordHeader::CHUNK_HEADER_SIZE;

// Bytes of the first `pages` Ogg pages: the resident part a bank keeps of a streamed sound.
u32 page_bytes(const u8 *ogg, u32 pages)
{
    // Walks from page header to page header, so ogg must hold at least `pages` whole pages: no
    // size is passed in to stop the walk.
    u32 at = 0;
    for (u32 p = 0; p < pages; ++p) {
        // An Ogg page header is 27 bytes, the last of them the segment count; one length byte per
        // segment follows, and the body is as long as their sum. A page with two segments of 255
        // and 10 bytes takes 27 + 2 + 265 = 294 bytes.
        const u32 segments = ogg[at + 26];
        u32 body = 0;
        for (u32 s = 0; s < segments; ++s)
            body += ogg[at + 27 + s];
        at += 27 + segments + body;
    }
    return at;
}

// Drops the success flag: a file stb_vorbis cannot open comes back as an empty vector.
std::vector<short> direct_stream_decode(const u8 *ogg, u32 size, u32 channels)
{
    std::vector<short> out;
    vorbis_test::direct_decode(ogg, size, channels, out);
    return out;
}

// Members are built in this order and destroyed in reverse: the allocator comes first because the
// threads, pool and jobs use it, and head comes before record, which is cut to that length. A
// decoder must be declared after the rig so that it goes first.
struct StreamRig {
    ProxyAllocator allocator{"vorbis_stream_test", *default_allocator(), 1};
    ThreadRegistry threads{allocator, "main"};
    ThreadPool pool{allocator, 2, threads, 0};
    JobManager jobs{allocator, pool};
    test::TempDirectory directory;
    DiskFileSystem disk{directory.path().c_str()};
    // The split point: the record holds the bytes before it, and the file range starts with the
    // byte at it.
    u32 head = page_bytes(vorbis_fixtures::tone_ogg, 2);
    std::vector<u32> record = vorbis_test::vorbis_record(vorbis_fixtures::tone_ogg, head, 2, 11025);
    StreamRig()
    {
        // The stream file holds other sounds' bytes around the range.
        std::string file(100, 'x');
        // After the 100 filler bytes the sound's remainder starts at file offset 100, the offset
        // open() sets as the range.
        file.append(reinterpret_cast<const char *>(vorbis_fixtures::tone_ogg) + head,
                    vorbis_fixtures::tone_ogg_len - head);
        file.append(50, 'y');
        directory.write("bank.stream", file);
    }
    // The range is set whatever the path, so a missing file goes to the decoder in the same way.
    // The rig keeps no pointer to the file it returns.
    AsyncFile *open(const char *path)
    {
        AsyncFile *file = allocator.make_new<AsyncFile>(disk, path);
        file->set_range(100, vorbis_fixtures::tone_ogg_len - head);
        return file;
    }
    const u8 *record_bytes() const { return reinterpret_cast<const u8 *>(record.data()); }
};

// Makes at most `calls` calls and stops early at the end of the sound. A call that yields neither
// a chunk nor an end still counts, so a lagging source can use up the calls and return nothing.
std::vector<short> play_all(StreamSource &source, u32 calls, bool &out_ended)
{
    std::vector<short> samples;
    out_ended = false;
    for (u32 i = 0; i < calls; ++i) {
        const StreamChunk got = source.next_chunk();
        if (got.chunk) {
            const u8 *chunk = static_cast<const u8 *>(got.chunk);
            SoundRecordHeader header;
            // Copied out, so the chunk need not be aligned for the header type.
            memcpy(&header, chunk, sizeof header);
            EXPECT_EQ(header.header_size, STREAM_TEST_HEADER);
            // A frame is 4 bytes, two channels of 16 bits, so this helper fits stereo sources
            // only. With data_size 4408 it expects 1102 frames and takes 2204 shorts.
            EXPECT_EQ(header.frame_count, header.data_size / 4);
            const short *pcm = reinterpret_cast<const short *>(chunk + STREAM_TEST_HEADER);
            samples.insert(samples.end(), pcm, pcm + header.data_size / 2);
        }
        if (got.ended) {
            // The end has to come in a call of its own, after the last chunk, or the samples
            // handed out with it would be lost.
            EXPECT_EQ(got.chunk, nullptr);
            out_ended = true;
            break;
        }
    }
    return samples;
}

// ASSERT needs a void function and leaves only this one, so the calling test runs on after a
// mismatch. Extra samples past the compared span are accepted; callers that need an exact length
// check it themselves.
void expect_same_audio(const std::vector<short> &got, const std::vector<short> &expected, size_t offset)
{
    ASSERT_GE(got.size(), offset + expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
        ASSERT_EQ(got[offset + i], expected[i]) << "sample " << offset + i;
}

TEST(VorbisStreamDecoder, HeadThenFileMatchesADirectDecode)
{
    StreamRig rig;
    const std::vector<short> expected = direct_stream_decode(vorbis_fixtures::tone_ogg, vorbis_fixtures::tone_ogg_len, 2);
    VorbisStreamDecoder decoder(rig.jobs, rig.open("bank.stream"), rig.record_bytes(), 0.1f, false, rig.allocator);
    EXPECT_TRUE(decoder.reads_file());
    // 0.1 s at 11025 Hz is 1102.5 frames, cut to 1102; two channels of 2 bytes make 4408 bytes,
    // plus the header.
    EXPECT_EQ(decoder.target_chunk_size(), 2u * 1102 * 2 + STREAM_TEST_HEADER);
    bool ended = false;
    const std::vector<short> got = play_all(decoder, 100, ended);
    EXPECT_TRUE(ended);
    ASSERT_EQ(got.size(), expected.size());
    expect_same_audio(got, expected, 0);
}

TEST(VorbisStreamDecoder, LoopingPlaysTheStreamAgain)
{
    StreamRig rig;
    const std::vector<short> once = direct_stream_decode(vorbis_fixtures::tone_ogg, vorbis_fixtures::tone_ogg_len, 2);
    VorbisStreamDecoder decoder(rig.jobs, rig.open("bank.stream"), rig.record_bytes(), 0.1f, true, rig.allocator);
    bool ended = false;
    const std::vector<short> got = play_all(decoder, 40, ended);
    EXPECT_FALSE(ended);
    // Strictly more than three passes, so the three compared below are complete and a fourth has
    // begun.
    ASSERT_GT(got.size(), 3 * once.size());
    // Every pass whole, the next straight after it.
    for (size_t pass = 0; pass < 3; ++pass)
        expect_same_audio(got, once, pass * once.size());
}

TEST(VorbisStreamDecoder, MissingFileAndBadHeadEndTheVoice)
{
    StreamRig rig;
    test::LogLines log;
    {
        // Looping is on, yet the voice must end rather than retry without limit. Each block uses
        // its own id so that its error line can be told apart below.
        VorbisStreamDecoder decoder(rig.jobs, rig.open("missing.stream"), rig.record_bytes(), 0.1f, true,
                                    rig.allocator, 0x77);
        bool ended = false;
        EXPECT_TRUE(play_all(decoder, 10, ended).empty());
        EXPECT_TRUE(ended);
    }
    {
        VorbisStreamDecoder decoder(rig.jobs, nullptr, rig.record_bytes(), 0.1f, true, rig.allocator, 0x78);
        bool ended = false;
        play_all(decoder, 10, ended);
        EXPECT_TRUE(ended);
    }
    {
        // Here the file is good but the resident head stops after 200 bytes.
        const std::vector<u32> cut = vorbis_test::vorbis_record(vorbis_fixtures::tone_ogg, 200, 2, 11025);
        VorbisStreamDecoder decoder(rig.jobs, rig.open("bank.stream"), reinterpret_cast<const u8 *>(cut.data()), 0.1f,
                                    false, rig.allocator, 0x79);
        bool ended = false;
        play_all(decoder, 10, ended);
        EXPECT_TRUE(ended);
    }
    std::vector<std::string> sonella;
    for (const std::string &line : log.errors)
        if (line.rfind("Sonella: ", 0) == 0)
            sonella.push_back(line);
    // One line per failed decoder, in the order they ran; errors with another prefix are left out
    // of the count.
    ASSERT_EQ(sonella.size(), 3u);
    // The id is printed as sixteen hex digits, padded with zeros.
    EXPECT_NE(sonella[0].find("0000000000000077"), std::string::npos) << sonella[0];
    EXPECT_NE(sonella[0].find("missing.stream"), std::string::npos) << sonella[0];
    EXPECT_NE(sonella[1].find("0000000000000078"), std::string::npos) << sonella[1];
    EXPECT_NE(sonella[2].find("0000000000000079"), std::string::npos) << sonella[2];
}

// The stream file's first read waits behind a held file queue: the decoder hands out nothing and no end, and the
// main thread never waits for the file; once the read arrives the audio comes whole, as a direct decode gives it.
TEST(VorbisStreamDecoder, ALaggingStreamYieldsItsChunksLaterAndNeverBlocks)
{
    StreamRig rig;
    test::HeldFileQueue queue(&rig.threads);
    std::string file(100, 'x');
    file.append(reinterpret_cast<const char *>(vorbis_fixtures::tone_ogg) + rig.head,
                vorbis_fixtures::tone_ogg_len - rig.head);
    queue.directory.write("bank.stream", file);
    // Opened through the held queue's file system instead of the rig's disk, so the range has to
    // be set here to match.
    AsyncFile *opened = rig.allocator.make_new<AsyncFile>(queue.files, "bank.stream");
    opened->set_range(100, vorbis_fixtures::tone_ogg_len - rig.head);
    VorbisStreamDecoder decoder(rig.jobs, opened, rig.record_bytes(), 0.1f, false, rig.allocator);
    // Held once the range has opened: the reads the decoder starts from here wait.
    queue.hold();
    bool ended = false;
    // Lag must not look like an end: 200 polls give no samples and leave ended false.
    EXPECT_TRUE(play_all(decoder, 200, ended).empty());
    EXPECT_FALSE(ended);
    queue.let_go();
    std::vector<short> got;
    EXPECT_TRUE(test::wait_until([&] {
        // One poll per try. play_all resets ended on entry, so the value returned belongs to this
        // very call.
        const std::vector<short> more = play_all(decoder, 1, ended);
        got.insert(got.end(), more.begin(), more.end());
        return ended;
    }));
    const std::vector<short> expected =
        direct_stream_decode(vorbis_fixtures::tone_ogg, vorbis_fixtures::tone_ogg_len, 2);
    // Checked apart, since expect_same_audio would let a longer result pass.
    ASSERT_EQ(got.size(), expected.size());
    expect_same_audio(got, expected, 0);
}

TEST(VorbisStreamDecoder, DestroyingWhileAJobRunsWaitsForIt)
{
    StreamRig rig;
    // Zero to four calls before the delete, so destruction meets the decoder at different stages
    // of its work, including before any chunk was asked for.
    for (u32 calls = 0; calls < 5; ++calls) {
        auto *decoder = rig.allocator.make_new<VorbisStreamDecoder>(rig.jobs, rig.open("bank.stream"),
                                                                    rig.record_bytes(), 0.1f, true, rig.allocator);
        for (u32 i = 0; i < calls; ++i)
            decoder->next_chunk();
        rig.allocator.make_delete(decoder);
        // Checked straight after the delete with no waiting in between, so the destructor itself
        // must have seen its job group finish.
        EXPECT_EQ(rig.jobs.group_count(), 0u);
    }
}

} // namespace
} // namespace ironfern
