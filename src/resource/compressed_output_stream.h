// Writes the block-compressed stream format into a target stream (not owned; it must outlive this stream and let it
// seek back): a u64 total of uncompressed bytes, then {u32 stored size, stored bytes} per 64 KiB block, deflated,
// or raw (stored size 65,536) when deflate cannot shrink it; the last block is padded with zeros. The total is
// patched in at close() or destruction; until then the header reads 0. One thread at a time. Failure: refused
// buffers (logged as "CompressedStream") or a failed target make close() answer false; a block zlib cannot deflate
// is stored raw, so no byte is lost.
//   CompressedOutputStream out(target, allocator);  out.write(data, n);  if (!out.close()) { /* not valid */ }
#pragma once

#include "resource/block_deflater.h"
#include "resource/output_stream.h"

namespace ironfern {

class CompressedOutputStream : public OutputStream {
public:
    static constexpr u32 BLOCK_SIZE = 0x10000;

    CompressedOutputStream(OutputStream &target, Allocator &allocator);
    ~CompressedOutputStream() override;

    // Takes the staged bytes into blocks, deflating and writing out every block that fills.
    void flush() override;
    // Compresses the last block, writes it and patches the total. Further calls answer the same again.
    bool close() override;

    // Uncompressed bytes taken into blocks so far (the staged bytes not yet included).
    u64 total() const { return m_total; }

private:
    // Writes out slot 0 when it holds a finished block.
    void write_out_block();

    OutputStream *m_target;
    Allocator *m_allocator;
    u64 m_header_position;
    u64 m_total = 0;
    u32 m_fill = 0;
    bool m_closed = false;
    bool m_warned = false;
    BlockDeflater m_deflater;
};

} // namespace ironfern
