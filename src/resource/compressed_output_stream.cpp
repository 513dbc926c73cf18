/*
 * Gathers bytes into 64 KiB blocks in slot 0 of a deflater and writes each finished block to the
 * target. flush moves staged bytes into the slot and compresses it when full; the result waits
 * there until write_out_block runs, before the next copy or at close. close drains staging, pads
 * the last block and only then fills in the header.
 */
#include "resource/compressed_output_stream.h"

#include "foundation/allocator.h"
#include "foundation/log.h"

#include <cstring>

namespace ironfern {

CompressedOutputStream::CompressedOutputStream(OutputStream &target, Allocator &allocator)
    : m_target(&target), m_allocator(&allocator), m_header_position(target.position()),
      m_deflater(allocator, BLOCK_SIZE, BLOCK_SIZE, 1)
{
    const u8 zeros[8] = {};
    m_target->write(zeros, sizeof zeros);
    // Counts the eight header bytes as flushed, while m_total counts data alone.
    m_flushed = sizeof zeros;
    u8 *staging = static_cast<u8 *>(allocator.allocate(STAGING_SIZE, 4).pointer);
    if (!staging || !m_deflater.valid()) {
        allocator.deallocate(staging);
        log_error("CompressedStream",
                  format_message("Cannot allocate the buffers of a compressed stream from allocator \"%s\"",
                                 allocator.name() ? allocator.name() : "(unnamed)"));
        m_failed = true;
        return;
    }
    m_buffer_start = m_cursor = staging;
    m_capacity = STAGING_SIZE;
}

CompressedOutputStream::~CompressedOutputStream()
{
    close();
}

void CompressedOutputStream::write_out_block()
{
    BlockState state = m_deflater.state(0);
    if (state == BlockState::Done) {
        u32 stored_size = 0;
        const u8 *stored = m_deflater.take_block(0, stored_size);
        m_target->write(&stored_size, 4);
        m_target->write(stored, stored_size);
    } else if (state == BlockState::Failed) {
        // zlib had no memory for its state. A raw block is always valid, so the data survives uncompressed.
        if (!m_warned)
            log_warning("CompressedStream", "Cannot deflate a block; storing it uncompressed");
        m_warned = true;
        u32 stored_size = BLOCK_SIZE;
        m_target->write(&stored_size, 4);
        m_target->write(m_deflater.block_input(0), BLOCK_SIZE);
    } else {
        // No finished block: the slot may be partly filled, and freeing it would drop those bytes.
        return;
    }
    m_deflater.free_slot(0);
}

void CompressedOutputStream::flush()
{
    u32 staged = u32(m_cursor - m_buffer_start);
    const u8 *bytes = m_buffer_start;
    u32 left = staged;
    while (left > 0) {
        write_out_block();
        // With m_fill at 60,000 and 10,000 bytes left, this pass takes 5,536 and compresses; the
        // next writes that block out and puts the other 4,464 at the slot's start.
        u32 n = BLOCK_SIZE - m_fill;
        if (n > left)
            n = left;
        std::memcpy(m_deflater.block_input(0) + m_fill, bytes, n);
        bytes += n;
        left -= n;
        m_fill += n;
        m_total += n;
        if (m_fill == BLOCK_SIZE) {
            m_deflater.compress(0);
            m_fill = 0;
        }
    }
    m_flushed += staged;
    m_cursor = m_buffer_start;
}

bool CompressedOutputStream::close()
{
    if (m_closed)
        return !m_failed && !m_target->failed();
    m_closed = true;
    if (m_buffer_start) {
        flush();
        // Matters when the data ended exactly on a block edge: m_fill is 0 but the last block
        // still waits in the slot.
        write_out_block();
        if (m_fill != 0) {
            // The padding is not counted in m_total: 70,000 bytes give two blocks, the second with
            // 61,072 zeros, and a header of 70,000.
            std::memset(m_deflater.block_input(0) + m_fill, 0, BLOCK_SIZE - m_fill);
            m_deflater.compress(0);
            m_fill = 0;
            write_out_block();
        }
        m_allocator->deallocate(m_buffer_start);
        m_buffer_start = m_cursor = nullptr;
        m_capacity = 0;
    }
    // The total goes in last: until now the header reads 0.
    u64 end = m_target->position();
    m_target->seek(m_header_position);
    m_target->write(&m_total, 8);
    // Back to the end, so whatever the target receives next follows the last block instead of
    // overwriting the first.
    m_target->seek(end);
    return !m_failed && !m_target->failed();
}

} // namespace ironfern
