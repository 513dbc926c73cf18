/*
 * Turns stored blocks back into full blocks, one slot at a time, with one zlib state shared
 * between the slots. The caller fills block_input and passes the stored size to decompress, which
 * copies a raw block or inflates a deflated one. Failures go through corrupt, which records the
 * state and code before the mode decides whether the process ends.
 */
#include "resource/block_inflater.h"

#include "foundation/allocator.h"
#include "foundation/log.h"
#include "resource/fatal_data_error.h"
#include "resource/zlib_memory_internal.h"

#include <cstring>
#include <zlib.h>

namespace ironfern {

static_assert(sizeof(z_stream) <= 128, "BlockInflater::m_zlib is too small for z_stream");

namespace block_inflater_detail {
z_stream &zlib_of(u8 *storage)
{
    return *reinterpret_cast<z_stream *>(storage);
}
} // namespace block_inflater_detail

BlockInflater::BlockInflater(Allocator &allocator, u32 block_size, u32 slot_count, CorruptDataMode mode)
    : m_allocator(&allocator), m_block_size(block_size), m_slot_count(slot_count), m_mode(mode)
{
    if (slot_count == 0)
        return;
    void *input = allocator.allocate(u64(slot_count) * block_size, 4).pointer;
    void *output = allocator.allocate(u64(slot_count) * block_size, 4).pointer;
    void *states = allocator.allocate(u64(slot_count) * sizeof(BlockState), 4).pointer;
    if (!input || !output || !states) {
        allocator.deallocate(input);
        allocator.deallocate(output);
        allocator.deallocate(states);
        return;
    }
    // Set only when all three allocations succeeded, since valid() looks at m_input alone.
    m_input = static_cast<u8 *>(input);
    m_output = static_cast<u8 *>(output);
    m_states = static_cast<BlockState *>(states);
    for (u32 i = 0; i < slot_count; ++i)
        m_states[i] = BlockState::Free;
}

BlockInflater::~BlockInflater()
{
    if (m_zlib_live)
        inflateEnd(&block_inflater_detail::zlib_of(m_zlib));
    m_allocator->deallocate(m_input);
    m_allocator->deallocate(m_output);
    m_allocator->deallocate(m_states);
}

bool BlockInflater::prepare_zlib()
{
    z_stream &z = block_inflater_detail::zlib_of(m_zlib);
    // Resetting decodes exactly as a fresh stream does, without allocating zlib's state for every block.
    if (m_zlib_live && m_zlib_used) {
        // A reset also clears what a damaged block left in the stream, so one failure does not
        // carry over to the next slot.
        if (inflateReset(&z) == Z_OK)
            return true;
        inflateEnd(&z);
        m_zlib_live = false;
    }
    if (m_zlib_live)
        return true;
    std::memset(&z, 0, sizeof z);
    z.zalloc = zlib_allocate;
    z.zfree = zlib_free;
    z.opaque = m_allocator;
    m_zlib_live = inflateInit(&z) == Z_OK;
    m_zlib_used = false;
    return m_zlib_live;
}

void BlockInflater::corrupt(u32 slot, u32 stored_size, i32 code)
{
    // The states are null when the buffers were refused, and this method can be called from
    // outside even then.
    if (m_states)
        m_states[slot] = BlockState::Failed;
    m_last_error = code;
    if (m_mode == CorruptDataMode::Fatal)
        fatal_data_error(
            format_message("Corrupt game data in block: %d, size: %d.\nError: %d.\nTry reinstalling the game.",
                           int(slot), int(stored_size), code));
}

void BlockInflater::decompress(u32 slot, u32 stored_size)
{
    if (!valid())
        return;
    // A slot holds one block: a larger stored size could only have been read past the input buffer.
    if (stored_size > m_block_size) {
        corrupt(slot, stored_size, Z_DATA_ERROR);
        return;
    }
    m_states[slot] = BlockState::Busy;
    // The size alone marks a raw block, so a deflated block must be stored in fewer bytes than
    // m_block_size.
    if (stored_size == m_block_size) {
        std::memcpy(m_output + u64(slot) * m_block_size, block_input(slot), m_block_size);
        m_states[slot] = BlockState::Done;
        return;
    }
    if (!prepare_zlib()) {
        corrupt(slot, stored_size, Z_MEM_ERROR);
        return;
    }
    z_stream &z = block_inflater_detail::zlib_of(m_zlib);
    z.next_in = block_input(slot);
    z.avail_in = stored_size;
    z.next_out = m_output + u64(slot) * m_block_size;
    z.avail_out = m_block_size;
    // With Z_FINISH, input that stops early or output that fills before the stream ends gives
    // Z_BUF_ERROR, which is reported as corrupt.
    int result = inflate(&z, Z_FINISH);
    m_zlib_used = true;
    // Both tests are needed for exactly one block. With 65536-byte blocks, a stream that ends
    // after 100 bytes leaves avail_out at 65436; Z_STREAM_END is not an error code, so
    // Z_DATA_ERROR is reported instead.
    if (result == Z_STREAM_END && z.avail_out == 0) {
        m_states[slot] = BlockState::Done;
        return;
    }
    // A zlib stream that ends short of a block would leave the previous block's bytes behind in the buffer.
    corrupt(slot, stored_size, result == Z_STREAM_END ? Z_DATA_ERROR : result);
}

} // namespace ironfern
