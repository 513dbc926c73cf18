#include "foundation/memory.h"
#include "foundation/proxy_allocator.h"
#include "sound/feed_stream_source.h"
#include "sound/sound_bank_resource.h"
#include "support/log_lines.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace ironfern {
namespace {

constexpr u32 FEED_HEADER = SoundRecordHeader::CHUNK_HEADER_SIZE;

std::vector<u8> bytes_of(u8 value, u32 n) { return std::vector<u8>(n, value); }

// The data of a chunk as handed out: its fill byte and size, checked whole.
void expect_chunk(StreamChunk got, u8 value, u32 n)
{
    ASSERT_NE(got.chunk, nullptr);
    EXPECT_FALSE(got.ended);
    const u8 *chunk = static_cast<const u8 *>(got.chunk);
    u32 header_size, data_size;
    memcpy(&header_size, chunk, 4);
    memcpy(&data_size, chunk + 4, 4);
    EXPECT_EQ(header_size, FEED_HEADER);
    ASSERT_EQ(data_size, n);
    for (u32 i = 0; i < n; ++i)
        ASSERT_EQ(chunk[FEED_HEADER + i], value) << "byte " << i;
}

struct Feed {
    ProxyAllocator allocator{"feed_test", *default_allocator()};
    FeedStreamSource *source;
    explicit Feed(u32 capacity) { source = make_feed_stream_source(allocator, 2, 48000, 16, -1, capacity); }
    ~Feed() { source->owner_allocator()->make_delete(source); }
    void push(u8 value, u32 n)
    {
        const std::vector<u8> data = bytes_of(value, n);
        source->push(data.data(), n);
    }
};

TEST(FeedStreamSource, HeaderDescribesThePcm)
{
    Feed feed(1024);
    const u8 *header = static_cast<const u8 *>(feed.source->format());
    SoundWaveFormat format;
    memcpy(&format, header + SoundRecordHeader::FORMAT_OFFSET, 18);
    EXPECT_EQ(format.format_tag, SOUND_FORMAT_PCM);
    EXPECT_EQ(format.channels, 2);
    EXPECT_EQ(format.sample_rate, 48000u);
    EXPECT_EQ(format.block_align, 4);
    EXPECT_EQ(format.bits_per_sample, 16);
    u32 frames;
    memcpy(&frames, header + 8, 4);
    EXPECT_EQ(frames, 0xffffffffu);
    EXPECT_EQ(feed.source->owner_allocator(), &feed.allocator);
    EXPECT_FALSE(feed.source->decodes());
    EXPECT_FALSE(feed.source->reads_file());
}

TEST(FeedStreamSource, ChunksComeInOrderAndANullPushEndsAfterThem)
{
    Feed feed(1024);
    EXPECT_EQ(feed.source->next_chunk().chunk, nullptr);
    EXPECT_FALSE(feed.source->next_chunk().ended);
    feed.push(1, 100);
    feed.push(2, 40);
    feed.source->push(nullptr, 0);
    expect_chunk(feed.source->next_chunk(), 1, 100);
    expect_chunk(feed.source->next_chunk(), 2, 40);
    const StreamChunk end = feed.source->next_chunk();
    EXPECT_EQ(end.chunk, nullptr);
    EXPECT_TRUE(end.ended);
}

TEST(FeedStreamSource, TailTooSmallWrapsAndTheReaderFollowsAtTheMark)
{
    // Three chunks of 68 + 100 bytes fill 504 of 600; the fourth must wrap to the front once the first is released.
    Feed feed(600);
    feed.push(1, 100);
    feed.push(2, 100);
    feed.push(3, 100);
    expect_chunk(feed.source->next_chunk(), 1, 100);
    expect_chunk(feed.source->next_chunk(), 2, 100);
    expect_chunk(feed.source->next_chunk(), 3, 100); // releases chunk 1
    feed.push(4, 100);
    expect_chunk(feed.source->next_chunk(), 4, 100);
    feed.push(5, 20);
    expect_chunk(feed.source->next_chunk(), 5, 20);
    EXPECT_EQ(feed.source->next_chunk().chunk, nullptr);
    EXPECT_EQ(feed.source->next_chunk().chunk, nullptr);
    // Only the last chunk, which the voice may still hold, keeps its place.
    EXPECT_EQ(feed.source->bytes_used(), FEED_HEADER + 20);
}

TEST(FeedStreamSource, OversizePushIsDroppedAndHeldChunksStayUnchanged)
{
    Feed feed(400);
    feed.push(1, 100);
    feed.push(2, 100);
    const StreamChunk first = feed.source->next_chunk();
    expect_chunk(first, 1, 100);
    expect_chunk(feed.source->next_chunk(), 2, 100);
    // The voice may still hold chunk 1 while chunk 2 is queued: neither the tail (64 bytes) nor the space before
    // chunk 1 takes another chunk, so it is refused rather than written over audio the mixer reads.
    test::LogLines log;
    feed.push(3, 100);
    expect_chunk(first, 1, 100);
    feed.push(4, 10000);
    ASSERT_EQ(log.warnings.size(), 2u);
    EXPECT_EQ(log.warnings[0].rfind("Sonella: A feed chunk of 100 bytes", 0), 0u) << log.warnings[0];
    EXPECT_EQ(feed.source->next_chunk().chunk, nullptr); // releases chunk 1; nothing was stored
    feed.push(5, 100);
    expect_chunk(feed.source->next_chunk(), 5, 100);
}

void count_destruction(void *context, StreamSource *, uintptr_t user_value)
{
    *static_cast<uintptr_t *>(context) += user_value;
}

TEST(FeedStreamSource, DestructionCallsTheCallback)
{
    uintptr_t calls = 0;
    {
        Feed feed(256);
        feed.source->set_callback(&calls, count_destruction, 5);
        EXPECT_EQ(feed.source->user_value(), 5u);
        feed.source->set_user_value(7);
    }
    EXPECT_EQ(calls, 7u);
}

} // namespace
} // namespace ironfern
