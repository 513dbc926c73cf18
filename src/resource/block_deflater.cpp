/*
 * Turns blocks of input into stored blocks, one slot at a time, sharing a single zlib state
 * between the slots. The caller fills block_input, calls compress, checks state for Done, reads
 * the result with take_block and then frees the slot. Only m_statuses records the outcome, and
 * stored_size tells how much of the slot's output counts.
 */
#include "resource/block_deflater.h"

#include "foundation/allocator.h"
#include "resource/zlib_memory_internal.h"

#include <cstring>
#include <zlib.h>

namespace ironfern {

static_assert(sizeof(z_stream) <= 128, "BlockDeflater::m_zlib is too small for z_stream");

namespace block_deflater_detail {
z_stream &zlib_of(u8 *storage)
{
    return *reinterpret_cast<z_stream *>(storage);
}
} // namespace block_deflater_detail

BlockDeflater::BlockDeflater(Allocator &allocator, u32 input_block_size, u32 output_block_size, u32 slot_count)
    : m_allocator(&allocator), m_input_block_size(input_block_size), m_output_block_size(output_block_size),
      m_slot_count(slot_count)
{
    // A raw copy needs a whole input block of room in the output, so a smaller output block leaves
    // the object invalid.
    if (output_block_size < input_block_size || slot_count == 0)
        return;
    // The u64 product keeps large sizes from wrapping: 65536 slots of 65536 bytes would come to 0
    // in 32 bits.
    void *input = allocator.allocate(u64(slot_count) * input_block_size, 4).pointer;
    void *output = allocator.allocate(u64(slot_count) * output_block_size, 4).pointer;
    void *statuses = allocator.allocate(u64(slot_count) * sizeof(Status), 4).pointer;
    if (!input || !output || !statuses) {
        allocator.deallocate(input);
        allocator.deallocate(output);
        allocator.deallocate(statuses);
        return;
    }
    // The members are set only once all three buffers exist, so valid() can test m_input alone.
    m_input = static_cast<u8 *>(input);
    m_output = static_cast<u8 *>(output);
    m_statuses = static_cast<Status *>(statuses);
    for (u32 i = 0; i < slot_count; ++i)
        m_statuses[i] = {BlockState::Free, 0};
}

BlockDeflater::~BlockDeflater()
{
    if (m_zlib_live)
        deflateEnd(&block_deflater_detail::zlib_of(m_zlib));
    m_allocator->deallocate(m_input);
    m_allocator->deallocate(m_output);
    m_allocator->deallocate(m_statuses);
}

bool BlockDeflater::prepare_zlib()
{
    z_stream &z = block_deflater_detail::zlib_of(m_zlib);
    // A reset stream deflates exactly as a fresh one, without zlib's quarter megabyte of state being allocated
    // again for every block (which a scratch allocator would never get back).
    if (m_zlib_live && m_zlib_used) {
        if (deflateReset(&z) == Z_OK)
            return true;
        // The old state is ended before the stream is zeroed below; otherwise its memory would be
        // lost.
        deflateEnd(&z);
        m_zlib_live = false;
    }
    if (m_zlib_live)
        return true;
    std::memset(&z, 0, sizeof z);
    z.zalloc = zlib_allocate;
    z.zfree = zlib_free;
    z.opaque = m_allocator;
    m_zlib_live = deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    m_zlib_used = false;
    return m_zlib_live;
}

void BlockDeflater::compress(u32 slot)
{
    if (!valid())
        return;
    Status &status = m_statuses[slot];
    status = {BlockState::Busy, 0};
    if (!prepare_zlib()) {
        status = {BlockState::Failed, 0};
        return;
    }
    z_stream &z = block_deflater_detail::zlib_of(m_zlib);
    u8 *input = block_input(slot);
    u8 *output = m_output + u64(slot) * m_output_block_size;
    z.next_in = input;
    z.avail_in = m_input_block_size;
    z.next_out = output;
    z.avail_out = m_output_block_size;
    int result = deflate(&z, Z_FINISH);
    m_zlib_used = true;
    u32 written = m_output_block_size - z.avail_out;
    // Z_OK means the output filled up before the stream ended. An exact fit also goes to the raw
    // copy: with both block sizes 65536, a 65535-byte stream is kept, while one of 65536 is
    // replaced by the input, so that size means raw.
    if (result == Z_STREAM_END && written < m_output_block_size) {
        status = {BlockState::Done, written};
    } else if (result != Z_OK && result != Z_STREAM_END) {
        status = {BlockState::Failed, 0};
    } else {
        // Deflate did not shrink the block: keep it as it is.
        std::memcpy(output, input, m_input_block_size);
        status = {BlockState::Done, m_input_block_size};
    }
}

const u8 *BlockDeflater::take_block(u32 slot, u32 &out_stored_size) const
{
    // The state is not checked here, and a Failed or Free slot gives size 0. The pointer refers to
    // the slot's own buffer, which the next compress of that slot overwrites.
    out_stored_size = m_statuses[slot].stored_size;
    return m_output + u64(slot) * m_output_block_size;
}

} // namespace ironfern
