#include "resource/compressed_input_stream.h"

#include "foundation/allocator.h"
#include "foundation/log.h"
#include "resource/stream_reader.h"

#include <cstring>
#include <zlib.h>

namespace ironfern {

CompressedInputStream::CompressedInputStream(StreamReader &source, Allocator &allocator, CorruptDataMode mode)
    : m_source(&source), m_allocator(&allocator), m_inflater(allocator, BLOCK_SIZE, 2, mode)
{
    m_staging = static_cast<u8 *>(allocator.allocate(STAGING_SIZE, 4).pointer);
    m_buffer_start = m_cursor = m_staging;
    if (!m_staging || !m_inflater.valid()) {
        log_error("CompressedStream",
                  format_message("Cannot allocate the buffers of a compressed stream from allocator \"%s\"",
                                 allocator.name() ? allocator.name() : "(unnamed)"));
        m_failed = true;
        return;
    }
    if (source.remaining() < 8) {
        corrupt(0, u32(source.remaining()), Z_BUF_ERROR);
        return;
    }
    m_size = source.read_u64();
    m_block_count = m_size / BLOCK_SIZE + (m_size % BLOCK_SIZE != 0);
    load_block(0);
    load_block(1);
}

CompressedInputStream::~CompressedInputStream()
{
    m_allocator->deallocate(m_staging);
}

void CompressedInputStream::corrupt(u32 slot, u32 stored_size, i32 code)
{
    if (!m_failed && m_inflater.mode() == CorruptDataMode::Report)
        log_error("CompressedStream",
                  format_message("Corrupt compressed data in block %llu of %llu: stored size %u, error %d",
                                 (unsigned long long)m_blocks_loaded, (unsigned long long)m_block_count, stored_size,
                                 code));
    m_failed = true;
    m_inflater.corrupt(slot, stored_size, code);
}

void CompressedInputStream::load_block(u32 slot)
{
    if (m_failed || m_blocks_loaded == m_block_count)
        return;
    StreamReader &source = *m_source;
    // Checked before reading, so a short window is corrupt data rather than a read past the end.
    if (source.remaining() < 4) {
        corrupt(slot, 0, Z_BUF_ERROR);
        return;
    }
    u32 stored_size = source.read_u32();
    if (stored_size > BLOCK_SIZE) {
        corrupt(slot, stored_size, Z_DATA_ERROR);
        return;
    }
    if (source.remaining() < stored_size) {
        corrupt(slot, stored_size, Z_BUF_ERROR);
        return;
    }
    bool failed_before = source.failed();
    source.read_bytes(m_inflater.block_input(slot), stored_size);
    // The source stream ended before its size said (a file cut short while open).
    if (source.failed() && !failed_before) {
        corrupt(slot, stored_size, Z_BUF_ERROR);
        return;
    }
    m_inflater.decompress(slot, stored_size);
    if (m_inflater.state(slot) != BlockState::Done) {
        // Only Report mode gets here; the inflater has recorded the code.
        if (!m_failed)
            corrupt(slot, stored_size, m_inflater.last_error());
        return;
    }
    ++m_blocks_loaded;
}

void CompressedInputStream::refill(u32 minimum)
{
    if (!m_staging)
        return;
    u32 consumed = u32(m_cursor - m_buffer_start);
    u32 unread = m_valid - consumed;
    // Unread bytes go to the front of the staging buffer, whether they were staged or are the tail of a slot.
    if (unread > 0 && m_cursor != m_staging)
        std::memmove(m_staging, m_cursor, unread);
    m_buffer_position += consumed;
    m_valid = unread;
    m_buffer_start = m_cursor = m_staging;
    u64 end = m_buffer_position + m_valid;
    for (;;) {
        // A slot is given up only here, once nothing points into it any more.
        if (m_slot_offset == BLOCK_SIZE) {
            m_inflater.free_slot(m_current_slot);
            load_block(m_current_slot);
            m_current_slot ^= 1;
            m_slot_offset = 0;
        }
        if (m_valid == STAGING_SIZE || end >= m_size)
            return;
        // A slot that holds no decoded block here means corrupt data was found (and reported) when it was loaded.
        if (m_inflater.state(m_current_slot) != BlockState::Done)
            return;
        const u8 *block = m_inflater.block_output(m_current_slot) + m_slot_offset;
        u64 rest = BLOCK_SIZE - m_slot_offset;
        if (rest > m_size - end)
            rest = m_size - end;
        // With nothing staged the reader can take the decoded bytes where they lie, saving a copy per byte.
        if (m_valid == 0 && (rest >= minimum || end + rest == m_size)) {
            m_buffer_start = m_cursor = block;
            m_valid = u32(rest);
            m_slot_offset += u32(rest);
            return;
        }
        u64 n = rest < STAGING_SIZE - m_valid ? rest : STAGING_SIZE - m_valid;
        std::memcpy(m_staging + m_valid, block, n);
        m_valid += u32(n);
        m_slot_offset += u32(n);
        end += n;
    }
}

void CompressedInputStream::seek(u64 position)
{
    while (this->position() < position) {
        if (available() == 0) {
            refill(1);
            // The end of the data, or a corrupt block: there is nothing to skip to.
            if (available() == 0)
                return;
        }
        u64 skip = position - this->position();
        advance(skip < available() ? u32(skip) : available());
    }
}

} // namespace ironfern
