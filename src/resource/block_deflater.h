// Deflates fixed-size blocks into slots for the compressed stream writer. Each slot has an input buffer (one block),
// an output buffer and a status; compress(slot) runs zlib (default level, 15 window bits, memory level 8, one
// Z_FINISH call) to completion before it returns. A block that deflate cannot shrink is stored raw: the output is
// a copy of the input and the stored size equals the input block size. Buffers and zlib's memory come from the
// allocator given at construction and are freed with the deflater; zlib's state is kept between blocks.
// Failure: buffers the allocator refuses leave valid() false; a block zlib cannot deflate (no memory for its state)
// ends Failed with its input untouched. One thread at a time.
#pragma once

#include "resource/block_state.h"

namespace ironfern {

class Allocator;

class BlockDeflater {
public:
    // output_block_size must be at least input_block_size, so a raw block fits.
    BlockDeflater(Allocator &allocator, u32 input_block_size, u32 output_block_size, u32 slot_count);
    ~BlockDeflater();
    BlockDeflater(const BlockDeflater &) = delete;
    BlockDeflater &operator=(const BlockDeflater &) = delete;

    bool valid() const { return m_input != nullptr; }
    // Deflates the full input block of slot: Done with the stored size, or Failed.
    void compress(u32 slot);
    u8 *block_input(u32 slot) { return m_input + u64(slot) * m_input_block_size; }
    // The stored bytes of a Done slot.
    const u8 *take_block(u32 slot, u32 &out_stored_size) const;
    void free_slot(u32 slot) { m_statuses[slot] = {BlockState::Free, 0}; }
    BlockState state(u32 slot) const { return m_statuses[slot].state; }
    u32 input_block_size() const { return m_input_block_size; }

private:
    struct Status {
        BlockState state;
        u32 stored_size;
    };
    // Makes zlib's state ready for a fresh block; false when zlib cannot have its memory.
    bool prepare_zlib();

    Allocator *m_allocator;
    u32 m_input_block_size;
    u32 m_output_block_size;
    u32 m_slot_count;
    u8 *m_input = nullptr;
    u8 *m_output = nullptr;
    Status *m_statuses = nullptr;
    // zlib's z_stream, kept here so zlib.h stays in the source file; live once m_zlib_live.
    alignas(8) u8 m_zlib[128];
    bool m_zlib_live = false;
    bool m_zlib_used = false;
};

} // namespace ironfern
