// Serves the uncompressed bytes of a block-compressed stream (see CompressedOutputStream) read from a StreamReader
// window that starts at its header and outlives it (not owned). size() is the stream's total. The next block is
// always decoded ahead; the buffer points into the decoded block, or into 32 KiB of staging across block edges.
// Seeking moves forward only; blocks past the total's last are never read; ready() is true (no background work).
// One thread at a time. Corrupt data (a damaged or oversize block, a window ending before the last block) ends the
// process in CorruptDataMode::Fatal (see BlockInflater); in Report mode it is logged as "CompressedStream", failed()
// turns true and delivery stops at the bad block, so readers fall short of size(). Refused buffers: logged, failed.
#pragma once

#include "resource/block_inflater.h"
#include "resource/input_stream.h"

namespace ironfern {

class StreamReader;

class CompressedInputStream : public InputStream {
public:
    static constexpr u32 BLOCK_SIZE = 0x10000;
    static constexpr u32 STAGING_SIZE = 0x8000;

    // Reads the total (the source's position advances by 8) and decodes the first two blocks.
    CompressedInputStream(StreamReader &source, Allocator &allocator, CorruptDataMode mode = CorruptDataMode::Fatal);
    ~CompressedInputStream() override;

    // Skips forward to position; a position at or before the current one changes nothing.
    void seek(u64 position) override;
    void refill(u32 minimum) override;
    bool ready() override { return true; }

    bool failed() const { return m_failed; }

private:
    void load_block(u32 slot);
    void corrupt(u32 slot, u32 stored_size, i32 code);

    StreamReader *m_source;
    Allocator *m_allocator;
    u8 *m_staging = nullptr;
    u32 m_current_slot = 0;
    u32 m_slot_offset = 0;
    // Blocks of the stream, and how many of them have been loaded into slots.
    u64 m_block_count = 0;
    u64 m_blocks_loaded = 0;
    bool m_failed = false;
    BlockInflater m_inflater;
};

} // namespace ironfern
