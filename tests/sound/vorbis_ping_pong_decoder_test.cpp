/*
 * Plays small Vorbis clips through VorbisPingPongDecoder, which decodes in jobs and hands out PCM
 * chunks, and compares them with a decode done in one go. A helper polls next_chunk like a
 * consumer, checks the header of each chunk and gathers samples, empty calls and the end. Other
 * tests cover looping, damaged input and destruction at different stages of the work. The record
 * has to outlive the decoder, and the allocator given for chunks has to be empty afterwards.
 */
#include "foundation/job_manager.h"
#include "foundation/memory.h"
#include "foundation/proxy_allocator.h"
#include "foundation/thread_pool.h"
#include "foundation/thread_registry.h"
#include "sound/sound_bank_resource.h"
#include "sound/vorbis_ping_pong_decoder.h"
#include "support/log_lines.h"
#include "vorbis_fixtures.h"
#include "vorbis_records.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace ironfern {
namespace {

constexpr u32 CHUNK_HEADER = SoundRecordHeader::CHUNK_HEADER_SIZE;

using vorbis_test::vorbis_record;

// A failed decode is reported here without stopping the test; the caller then compares against
// whatever was decoded.
std::vector<short> direct_decode(const u8 *ogg, u32 size, u32 channels)
{
    std::vector<short> out;
    EXPECT_TRUE(vorbis_test::direct_decode(ogg, size, channels, out));
    return out;
}

// The threads and job manager a decoder needs. Members are destroyed in reverse order, so the job
// manager goes before the pool it runs on, and the allocator they share goes last.
struct Jobs {
    ProxyAllocator allocator{"vorbis_test_threads", *default_allocator(), 1};
    ThreadRegistry threads{allocator, "main"};
    ThreadPool pool{allocator, 2, threads, 0};
    JobManager jobs{allocator, pool};
};

struct Played {
    std::vector<short> samples;
    std::vector<u32> chunk_frames;
    u32 empty_calls = 0;
    bool ended = false;
};

// Asks for chunks as the sound system does, up to `calls` times or the end.
Played play(StreamSource &source, u32 channels, u32 calls)
{
    Played played;
    // The limit on calls makes this return for a looping source, which has no end of its own.
    for (u32 i = 0; i < calls; ++i) {
        const StreamChunk got = source.next_chunk();
        if (got.ended) {
            played.ended = true;
            EXPECT_EQ(got.chunk, nullptr);
            break;
        }
        // Neither a chunk nor the end means nothing is ready yet. These calls are counted, so
        // tests can tell exactly when a gap would be heard.
        if (!got.chunk) {
            ++played.empty_calls;
            continue;
        }
        const u8 *chunk = static_cast<const u8 *>(got.chunk);
        SoundRecordHeader header;
        // Header and format are copied out because a byte pointer promises no alignment for their
        // fields.
        memcpy(&header, chunk, sizeof header);
        SoundWaveFormat format;
        memcpy(&format, chunk + SoundRecordHeader::FORMAT_OFFSET, 18);
        EXPECT_EQ(header.header_size, CHUNK_HEADER);
        EXPECT_EQ(format.format_tag, SOUND_FORMAT_PCM);
        EXPECT_EQ(format.channels, channels);
        EXPECT_EQ(format.bits_per_sample, 16);
        EXPECT_EQ(header.data_size, header.frame_count * channels * 2);
        const short *pcm = reinterpret_cast<const short *>(chunk + CHUNK_HEADER);
        // Samples are copied before the next call, so nothing depends on a chunk staying valid
        // after it.
        played.samples.insert(played.samples.end(), pcm, pcm + header.frame_count * channels);
        played.chunk_frames.push_back(header.frame_count);
    }
    return played;
}

TEST(VorbisPingPongDecoder, OutputMatchesADirectDecodeAndEnds)
{
    Jobs jobs;
    ProxyAllocator chunks("vorbis_test_chunks", *default_allocator());
    struct Case {
        const u8 *ogg;
        u32 size;
        u16 channels;
        u32 rate;
    };
    const Case cases[] = {{vorbis_fixtures::tone_ogg, vorbis_fixtures::tone_ogg_len, 2, 11025},
                          {vorbis_fixtures::short_ogg, vorbis_fixtures::short_ogg_len, 1, 8000}};
    for (const Case &c : cases) {
        // Held as u32 words, which gives the record 4-byte alignment. It is declared before the
        // decoder and therefore destroyed after it.
        const std::vector<u32> record = vorbis_record(c.ogg, c.size, c.channels, c.rate);
        VorbisPingPongDecoder decoder(jobs.jobs, reinterpret_cast<const u8 *>(record.data()), 0.1f, false, chunks);
        EXPECT_TRUE(decoder.decodes());
        // A tenth of a second in whole frames: 1102 at 11025 Hz and 800 at 8000 Hz.
        EXPECT_EQ(decoder.frames_per_chunk(), c.rate / 10);
        const Played played = play(decoder, c.channels, 100);
        EXPECT_TRUE(played.ended);
        // Opening, then the first decode: two calls without a chunk, none after.
        EXPECT_EQ(played.empty_calls, 2u);
        EXPECT_EQ(played.samples, direct_decode(c.ogg, c.size, c.channels));
        // Only the last chunk may be short. Writing i + 1 < size instead of i < size - 1 avoids
        // unsigned wrap when there are no chunks.
        for (size_t i = 0; i + 1 < played.chunk_frames.size(); ++i)
            EXPECT_EQ(played.chunk_frames[i], decoder.frames_per_chunk());
        if (c.channels == 1)
            EXPECT_EQ(played.chunk_frames.size(), 1u); // shorter than a chunk: plays once, then ends
    }
    EXPECT_EQ(chunks.live_blocks(), 0u);
}

TEST(VorbisPingPongDecoder, LoopingRestartsWithoutAGapChunk)
{
    Jobs jobs;
    ProxyAllocator chunks("vorbis_test_chunks", *default_allocator());
    const std::vector<u32> record = vorbis_record(vorbis_fixtures::short_ogg, vorbis_fixtures::short_ogg_len, 1, 8000);
    const std::vector<short> once = direct_decode(vorbis_fixtures::short_ogg, vorbis_fixtures::short_ogg_len, 1);
    VorbisPingPongDecoder decoder(jobs.jobs, reinterpret_cast<const u8 *>(record.data()), 0.1f, true, chunks);
    const Played played = play(decoder, 1, 12);
    EXPECT_FALSE(played.ended);
    EXPECT_EQ(played.empty_calls, 2u);
    // Of the 12 calls, the 2 empty ones come at the start, which leaves 10 chunks and no pause at
    // a restart. Each holds the whole clip once and is not filled up from its beginning.
    ASSERT_EQ(played.chunk_frames.size(), 10u);
    for (u32 frames : played.chunk_frames)
        EXPECT_EQ(frames, once.size());
    // The modulo starts the expected samples over at each repeat. ASSERT stops at the first
    // difference rather than reporting thousands.
    for (size_t i = 0; i < played.samples.size(); ++i)
        ASSERT_EQ(played.samples[i], once[i % once.size()]) << "sample " << i;
}

TEST(VorbisPingPongDecoder, CorruptDataEndsTheVoice)
{
    Jobs jobs;
    ProxyAllocator chunks("vorbis_test_chunks", *default_allocator());
    std::vector<u8> cut(vorbis_fixtures::tone_ogg, vorbis_fixtures::tone_ogg + 300);
    std::vector<u8> flipped(vorbis_fixtures::tone_ogg, vorbis_fixtures::tone_ogg + vorbis_fixtures::tone_ogg_len);
    for (size_t i = 0; i < 200; ++i)
        flipped[i] ^= 0x5a;
    // A clip cut off after 300 bytes, one with its first 200 bytes altered, and no data at all.
    // Looping is on below, so a decoder that restarted after a failure would never end.
    const std::vector<u8> inputs[] = {cut, flipped, {}};
    test::LogLines log;
    for (const std::vector<u8> &ogg : inputs) {
        const std::vector<u32> record = vorbis_record(ogg.data(), u32(ogg.size()), 2, 11025);
        VorbisPingPongDecoder decoder(jobs.jobs, reinterpret_cast<const u8 *>(record.data()), 0.1f, true, chunks,
                                      0x1234);
        const Played played = play(decoder, 2, 10);
        EXPECT_TRUE(played.ended) << ogg.size() << " bytes";
        EXPECT_TRUE(played.samples.empty());
    }
    // One error for each input. It is counted before the last case below, so nothing that decoder
    // logs can change the number.
    ASSERT_EQ(log.errors.size(), 3u);
    // Searching backwards from position 0 can only match at the start, so this tests the prefix.
    // The id 0x1234 is printed as 16 hex digits.
    EXPECT_EQ(log.errors[0].rfind("Sonella: The Vorbis sound 0000000000001234 cannot be played", 0), 0u)
        << log.errors[0];
    // A format the decoder cannot serve ends it at once, before any job.
    const std::vector<u32> record = vorbis_record(vorbis_fixtures::tone_ogg, vorbis_fixtures::tone_ogg_len, 0, 11025);
    VorbisPingPongDecoder decoder(jobs.jobs, reinterpret_cast<const u8 *>(record.data()), 0.1f, false, chunks);
    EXPECT_TRUE(decoder.next_chunk().ended);
}

TEST(VorbisPingPongDecoder, DestroyingWhileAJobRunsWaitsForIt)
{
    Jobs jobs;
    ProxyAllocator chunks("vorbis_test_chunks", *default_allocator());
    const std::vector<u32> record = vorbis_record(vorbis_fixtures::tone_ogg, vorbis_fixtures::tone_ogg_len, 2, 11025);
    // Stops at each stage: before any call, after the call that starts opening, after the one that
    // starts the first decode, and after a chunk has been handed out.
    for (u32 calls = 0; calls < 4; ++calls) {
        auto *decoder = chunks.make_new<VorbisPingPongDecoder>(jobs.jobs, reinterpret_cast<const u8 *>(record.data()),
                                                               0.1f, true, chunks);
        for (u32 i = 0; i < calls; ++i)
            decoder->next_chunk();
        chunks.make_delete(decoder);
        // Deleting the decoder has to leave no job group behind, since a job still running would
        // use freed memory.
        EXPECT_EQ(jobs.jobs.group_count(), 0u);
    }
    EXPECT_EQ(chunks.live_blocks(), 0u);
}

} // namespace
} // namespace ironfern
