/*
 * Plays a sound from a file range through calls that return at once when data is not there yet.
 * next_chunk works as a state machine over a few flags: m_failed ends everything, a null m_reader
 * means the file is still opening, m_end_reached decides between stopping and rewinding, and
 * m_resident_pending puts the record itself before the file data. open_file turns a finished open
 * into a StreamReader, which next_chunk uses from its following call on. fail logs the reason and
 * sets the flag that makes later calls report the end.
 */
#include "sound/file_stream_source.h"

#include "foundation/log.h"
#include "resource/async_file.h"
#include "resource/resource_manager.h"
#include "resource/stream_reader.h"

#include <cstring>

namespace ironfern {

namespace {

constexpr u32 XMA2_HEADER_SIZE = 2048;
constexpr u32 CHUNK_ROUNDING = 2048;
constexpr u64 FILE_CHUNK_BOUND = 64ull << 20;

} // namespace

FileStreamSource::FileStreamSource(Allocator &allocator, ResourceManager &resources, const u8 *record, u64 bank,
                                   u32 stream_offset, u32 stream_size, f32 seconds_per_chunk, bool loop, u64 sound)
    : FileStreamSource(allocator,
                       resources.open_stream_range(SoundBankResource::RESOURCE_TYPE, bank, stream_offset, stream_size,
                                                   allocator),
                       record, seconds_per_chunk, loop, sound)
{
}

FileStreamSource::FileStreamSource(Allocator &allocator, AsyncFile *file, const u8 *record, f32 seconds_per_chunk,
                                   bool loop, u64 sound)
    : m_owner(&allocator), m_allocator("FileStreamSource", allocator, 1), m_record(record), m_file(file),
      m_loop(loop), m_sound(sound)
{
    const SoundRecordHeader &record_header = *reinterpret_cast<const SoundRecordHeader *>(record);
    SoundWaveFormat format;
    memcpy(&format, record + SoundRecordHeader::FORMAT_OFFSET, 18);
    m_block_align = u32(format.bits_per_sample) * format.channels / 8;
    const u64 bytes_per_second = u64(format.bits_per_sample) * format.channels * format.sample_rate / 8;
    const f64 bytes = f64(bytes_per_second) * f64(seconds_per_chunk);
    // Clamped while still a double, since converting a value too large for u64 is undefined.
    const u64 wanted = bytes < f64(FILE_CHUNK_BOUND) ? u64(bytes) : FILE_CHUNK_BOUND;
    // Rounds up: 0.4 seconds of 48000 Hz 16-bit stereo is 76800 bytes, which becomes 38 blocks or
    // 77824.
    m_chunk_data_size = u32((wanted + CHUNK_ROUNDING - 1) / CHUNK_ROUNDING * CHUNK_ROUNDING);
    // Stops before the buffers are allocated; a zero m_block_align would otherwise be a divisor in
    // next_chunk.
    if (m_block_align == 0 || m_chunk_data_size == 0) {
        fail(format_message("its format has %u channels of %u bits", format.channels, format.bits_per_sample));
        return;
    }
    const bool xma2 = format.format_tag == SOUND_FORMAT_XMA2;
    m_header_size = xma2 ? XMA2_HEADER_SIZE : record_header.header_size;
    // The record may hold a shorter header than an XMA2 chunk needs: only its own bytes are copied.
    const u32 copied = record_header.header_size < m_header_size ? record_header.header_size : m_header_size;
    for (u8 *&buffer : m_buffers) {
        buffer = static_cast<u8 *>(m_allocator.allocate(u64(m_header_size) + m_chunk_data_size, xma2 ? 2048 : 4).pointer);
        memcpy(buffer, record, copied);
        memset(buffer + copied, 0, m_header_size - copied);
        // The record's own header size may differ from the padded one, and the data starts at
        // m_header_size.
        memcpy(buffer, &m_header_size, 4);
    }
    m_resident_pending = record_header.data_size > 0;
}

FileStreamSource::~FileStreamSource()
{
    if (m_reader)
        m_allocator.make_delete(m_reader);
    // A file still held here was not taken over by a reader. It goes back through m_owner, the
    // reader and buffers through m_allocator.
    if (m_file) {
        m_file->release();
        m_owner->make_delete(m_file);
    }
    for (u8 *buffer : m_buffers)
        if (buffer)
            m_allocator.deallocate(buffer);
}

void FileStreamSource::fail(const char *why)
{
    m_failed = true;
    log_error("Sonella", format_message("The streamed sound %016llx cannot be played: %s", (unsigned long long)m_sound,
                                        why));
}

// Polls the pending open and, once it is done, swaps m_file for m_reader. The caller reads the
// outcome from m_reader and m_failed, not from the result.
bool FileStreamSource::open_file()
{
    if (!m_file) {
        fail("its stream file could not be opened");
        return false;
    }
    if (!m_file->is_done())
        return false;
    m_reader = m_allocator.make_new<StreamReader>(m_allocator);
    m_file->take_stream(*m_reader);
    // Copied out because the message below needs the path after the file object is deleted.
    char path[AsyncFile::PATH_CAPACITY];
    memcpy(path, m_file->path(), sizeof path);
    m_owner->make_delete(m_file);
    m_file = nullptr;
    if (m_reader->failed() || !m_reader->stream()) {
        fail(format_message("its stream file \"%s\" could not be opened", path));
        return false;
    }
    m_reader->stream()->set_read_ahead(m_chunk_data_size);
    m_reader->sync_position();
    m_reader->stream()->refill(0);
    return false;
}

StreamChunk FileStreamSource::next_chunk()
{
    if (m_failed)
        return {nullptr, true};
    if (!m_reader) {
        open_file();
        return {nullptr, m_failed};
    }
    InputStream &stream = *m_reader->stream();
    if (m_end_reached) {
        if (!m_loop)
            return {nullptr, true};
        // Rewinding waits for a read still under way.
        if (!stream.ready())
            return {nullptr, false};
        m_reader->set_position(0);
        m_reader->sync_position();
        stream.refill(0);
        m_end_reached = false;
        m_resident_pending = reinterpret_cast<const SoundRecordHeader *>(m_record)->data_size > 0;
    }
    if (m_resident_pending) {
        m_resident_pending = false;
        return {m_record, false};
    }
    if (!stream.ready())
        return {nullptr, false};
    m_reader->sync_position();
    const u64 left = m_reader->size() - m_reader->position();
    if (left == 0) {
        // An empty range: the end is handled by the next call, so an empty loop stays silent instead of spinning.
        m_end_reached = true;
        return {nullptr, false};
    }
    const u32 n = u32(left < m_chunk_data_size ? left : m_chunk_data_size);
    if (stream.available() < n) {
        stream.refill(0);
        // A refill that has finished with too few bytes means the file is shorter than the range;
        // one still running is polled again.
        if (stream.ready() && stream.available() < n) {
            fail("its stream file ends before its range");
            return {nullptr, true};
        }
        if (stream.available() < n)
            return {nullptr, false};
    }
    // Rotating over three buffers keeps the two chunks handed out before this one intact.
    m_index = (m_index + 1) % 3;
    u8 *buffer = m_buffers[m_index];
    m_reader->read_bytes(buffer + m_header_size, n);
    // For PCM, 77824 bytes of 4-byte frames are 19456 frames.
    const SoundRecordHeader header = {m_header_size, n, n / m_block_align};
    memcpy(buffer, &header, sizeof header);
    // Set along with the last chunk, so the following call ends or restarts the sound.
    if (n == left)
        m_end_reached = true;
    return {buffer, false};
}

} // namespace ironfern
