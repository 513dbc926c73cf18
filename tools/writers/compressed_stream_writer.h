// Writers of the block-compressed stream format for tests and the data tool, made straight on zlib (compress2 for
// each 64 KiB block) and independent of the engine's CompressedOutputStream, so each can check the other. Output
// is byte-exact: the u64 total, then {u32 stored size, stored bytes} per block, raw when deflate cannot shrink it.
// CompressedStreamBuilder assembles streams by hand, damaged ones included. Plain functions, any thread.
#pragma once

#include "foundation/types.h"

#include <cstddef>
#include <vector>

namespace ironfern::test {

inline constexpr u32 COMPRESSED_BLOCK_SIZE = 0x10000;

// The stored bytes of one block of exactly 65,536 bytes: a zlib stream, or the block itself when that is not
// shorter.
std::vector<u8> compressed_block(const u8 *block);
// The whole stream of size bytes.
std::vector<u8> write_compressed_stream(const void *data, size_t size);

class CompressedStreamBuilder {
public:
    // Starts with the 8-byte total.
    explicit CompressedStreamBuilder(u64 total);
    // A block record {stored.size(), stored}.
    CompressedStreamBuilder &block(const std::vector<u8> &stored);
    // A block record whose size field says stored_size whatever follows.
    CompressedStreamBuilder &block_with_size(u32 stored_size, const std::vector<u8> &bytes);
    // The 65,536 bytes of data (zero-padded when shorter) as a block, compressed as the writer would.
    CompressedStreamBuilder &data_block(const void *data, size_t size);
    const std::vector<u8> &bytes() const { return m_bytes; }

private:
    std::vector<u8> m_bytes;
};

} // namespace ironfern::test
