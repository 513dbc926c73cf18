/*
 * Queues PCM in a ring as whole chunks, each contiguous and led by its own header, so a pointer
 * into the ring can be handed out without copying. push advances m_write, next_chunk advances
 * m_next, and release_oldest advances m_read past chunks the voice has finished with. m_used and
 * m_pending count the bytes not yet released and not yet handed out, which tells a full ring from
 * an empty one. push patches each size into m_header, prepared by the constructor, before copying
 * it in.
 */
#include "sound/feed_stream_source.h"

#include "foundation/log.h"
#include "sound/sound_bank_resource.h"

#include <cstring>

namespace ironfern {

namespace {

constexpr u32 FEED_HEADER_SIZE = SoundRecordHeader::CHUNK_HEADER_SIZE;

} // namespace

FeedStreamSource::FeedStreamSource(Allocator &owner, u16 channels, u32 sample_rate, u16 bits_per_sample,
                                   i32 seconds, u32 ring_capacity)
    : m_owner(&owner), m_allocator("FeedStreamSource", owner, 1), m_capacity(ring_capacity)
{
    if (m_capacity > 0)
        m_ring = static_cast<u8 *>(m_allocator.allocate(m_capacity, 4).pointer);
    m_header = static_cast<u8 *>(m_allocator.allocate(FEED_HEADER_SIZE, 4).pointer);
    memset(m_header, 0, FEED_HEADER_SIZE);
    // Bytes per frame: 2 channels of 16 bits give 4, and 48000 Hz then gives 192000 bytes per
    // second.
    const u16 block_align = u16(u32(channels) * bits_per_sample / 8);
    SoundRecordHeader header = {FEED_HEADER_SIZE, 0,
                                seconds < 0 ? 0xffffffffu : u32(u64(sample_rate) * u64(seconds))};
    memcpy(m_header, &header, sizeof header);
    const SoundWaveFormat format = {SOUND_FORMAT_PCM, channels, sample_rate, sample_rate * block_align, block_align,
                                    bits_per_sample, 0};
    memcpy(m_header + SoundRecordHeader::FORMAT_OFFSET, &format, 18);
}

FeedStreamSource::~FeedStreamSource()
{
    m_allocator.deallocate(m_header);
    if (m_callback)
        m_callback(m_callback_context, this, m_user_value);
    if (m_ring)
        m_allocator.deallocate(m_ring);
}

void FeedStreamSource::set_callback(void *context, StreamSourceCallback callback, uintptr_t user_value)
{
    m_callback_context = context;
    m_callback = callback;
    m_user_value = user_value;
}

void FeedStreamSource::push(const void *data, u32 n)
{
    if (!data) {
        m_ended = true;
        return;
    }
    // Widened to 64 bits so that a size near the u32 limit cannot wrap and appear to fit.
    const u64 s = u64(FEED_HEADER_SIZE) + n;
    if (m_used == 0) {
        m_read = m_next = m_write = 0;
        m_wrapped = false;
    }
    // Voice chat and video fill the ring from outside: a chunk that does not fit would overwrite audio still
    // queued or playing, so it is dropped.
    bool wrap = false;
    bool fits;
    if (m_wrapped) {
        fits = s <= u64(m_read - m_write);
    } else if (s <= u64(m_capacity - m_write)) {
        fits = true;
    } else {
        // The tail is too short and a chunk cannot be split, so it goes to the front if it ends at
        // or before m_read. With capacity 1000, m_write 800 and m_read 300, a 268-byte record
        // skips the last 200 bytes and leaves the mark at 800.
        wrap = true;
        fits = m_used == 0 ? s <= m_capacity : s <= m_read;
    }
    if (!fits) {
        log_warning("Sonella", format_message("A feed chunk of %u bytes does not fit the %u bytes free of its "
                                              "%u-byte ring; dropped",
                                              n, m_capacity - m_used, m_capacity));
        return;
    }
    if (wrap) {
        m_wrap_mark = m_write;
        // With nothing left to hand out, the next chunk is the one about to be stored at 0.
        if (m_next == m_write)
            m_next = 0;
        m_write = 0;
        m_wrapped = m_used > 0;
    }
    memcpy(m_header + 4, &n, 4);
    memcpy(m_ring + m_write, m_header, FEED_HEADER_SIZE);
    if (n > 0)
        memcpy(m_ring + m_write + FEED_HEADER_SIZE, data, n);
    m_write += u32(s);
    m_used += u32(s);
    m_pending += u32(s);
}

void FeedStreamSource::release_oldest()
{
    const u32 size = m_held[0];
    m_held[0] = m_held[1];
    --m_held_count;
    m_read += size;
    m_used -= size;
    // The last chunk before the mark is gone, so what remains starts at 0 and is one run again.
    if (m_wrapped && m_read == m_wrap_mark) {
        m_read = 0;
        m_wrapped = false;
    }
}

StreamChunk FeedStreamSource::next_chunk()
{
    // The voice asks with at most one buffer queued: the chunk handed out last. The one before it is done.
    if (m_held_count == 2)
        release_oldest();
    if (m_pending == 0)
        return {nullptr, m_ended};
    if (m_wrapped && m_next == m_wrap_mark && m_next != m_write)
        m_next = 0;
    const u8 *chunk = m_ring + m_next;
    u32 data_size;
    memcpy(&data_size, chunk + 4, 4);
    const u32 size = FEED_HEADER_SIZE + data_size;
    m_next += size;
    m_pending -= size;
    if (m_wrapped && m_next == m_wrap_mark && m_pending > 0)
        m_next = 0;
    // The release above leaves at most one held size, so the index stays within the two entries.
    m_held[m_held_count++] = size;
    return {chunk, false};
}

FeedStreamSource *make_feed_stream_source(Allocator &allocator, u16 channels, u32 sample_rate, u16 bits_per_sample,
                                          i32 seconds, u32 ring_capacity)
{
    return allocator.make_new<FeedStreamSource>(allocator, channels, sample_rate, bits_per_sample, seconds,
                                                ring_capacity);
}

} // namespace ironfern
