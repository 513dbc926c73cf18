// A stream source its owner fills with PCM (voice chat, video): each push stores a 68-byte chunk header and the
// bytes in a ring, and next_chunk hands the chunks out in order. A chunk is only released (its ring space reused)
// once the voice can no longer hold it: the one handed out before last is released by each next_chunk. A push that
// does not fit the free space is refused with a "Sonella" warning; push(null) ends the stream after the chunks
// already pushed. Made on an allocator by make_feed_stream_source and freed through owner_allocator(); the
// destructor calls the callback set with set_callback. One thread at a time (the owner and the sound system both on
// the main thread).
#pragma once

#include "foundation/proxy_allocator.h"
#include "sound/stream_source.h"

namespace ironfern {

class FeedStreamSource : public StreamSource {
public:
    // seconds: the stream's length for the header's frame count, -1 endless.
    FeedStreamSource(Allocator &owner, u16 channels, u32 sample_rate, u16 bits_per_sample, i32 seconds,
                     u32 ring_capacity);
    ~FeedStreamSource() override;
    FeedStreamSource(const FeedStreamSource &) = delete;
    FeedStreamSource &operator=(const FeedStreamSource &) = delete;

    StreamChunk next_chunk() override;
    void push(const void *data, u32 n) override;
    const void *format() override { return m_header; }
    bool decodes() override { return false; }
    bool reads_file() override { return false; }
    Allocator *owner_allocator() override { return m_owner; }
    void set_callback(void *context, StreamSourceCallback callback, uintptr_t user_value) override;
    void set_user_value(uintptr_t value) override { m_user_value = value; }
    uintptr_t user_value() override { return m_user_value; }

    u32 bytes_used() const { return m_used; }

private:
    void release_oldest();

    Allocator *m_owner;
    ProxyAllocator m_allocator;
    // Sizes of the chunks handed out and not yet released, oldest first.
    u32 m_held[2] = {0, 0};
    u32 m_held_count = 0;
    u8 *m_ring = nullptr;
    u32 m_capacity;
    u32 m_read = 0;  // start of the oldest chunk not released
    u32 m_next = 0;  // start of the next chunk to hand out
    u32 m_write = 0;
    u32 m_used = 0;    // bytes of chunks not released
    u32 m_pending = 0; // bytes of chunks not handed out
    u32 m_wrap_mark = 0;
    bool m_wrapped = false; // the data runs from m_read to the wrap mark, then from 0 to m_write
    bool m_ended = false;
    u8 *m_header = nullptr;
    StreamSourceCallback m_callback = nullptr;
    uintptr_t m_user_value = 0;
    void *m_callback_context = nullptr;
};

// The source, allocated from allocator, which then owns it.
FeedStreamSource *make_feed_stream_source(Allocator &allocator, u16 channels, u32 sample_rate, u16 bits_per_sample,
                                          i32 seconds, u32 ring_capacity);

} // namespace ironfern
