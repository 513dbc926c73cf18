/*
 * Cuts data into 64 KiB blocks, deflates each one on its own and strings the records together
 * behind the total size. write_compressed_stream drives a CompressedStreamBuilder, whose
 * data_block pads and compresses before handing over to block. The builder does not compare the
 * total or a size field with what is appended.
 */
#include "writers/compressed_stream_writer.h"

#include <cstring>
#include <zlib.h>

namespace ironfern::test {

namespace compressed_stream_writer_detail {
// Grown and copied by hand: GCC 12 at -O2 mistakes vector::insert into an empty vector for an overflow and warns.
void append(std::vector<u8> &out, const void *data, size_t n)
{
    // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
    if (n == 0)
        return;
    const size_t at = out.size();
    out.resize(at + n);
    std::memcpy(out.data() + at, data, n);
}
} // namespace compressed_stream_writer_detail

std::vector<u8> compressed_block(const u8 *block)
{
    // compressBound is the worst-case output size, so compress2 cannot run out of room. length
    // goes in as the capacity and comes back as the bytes used.
    std::vector<u8> stored(compressBound(COMPRESSED_BLOCK_SIZE));
    uLongf length = stored.size();
    // compress2 is one deflate call with Z_FINISH at 15 window bits and memory level 8: the format's own settings.
    if (compress2(stored.data(), &length, block, COMPRESSED_BLOCK_SIZE, Z_DEFAULT_COMPRESSION) == Z_OK &&
        length < COMPRESSED_BLOCK_SIZE) {
        stored.resize(length);
        return stored;
    }
    return std::vector<u8>(block, block + COMPRESSED_BLOCK_SIZE);
}

std::vector<u8> write_compressed_stream(const void *data, size_t size)
{
    CompressedStreamBuilder builder(size);
    const u8 *p = static_cast<const u8 *>(data);
    // 70,000 bytes make two blocks, the second with 4,464 bytes of data and zeros after them; the
    // total still says 70,000. Size 0 gives the total alone.
    for (size_t at = 0; at < size; at += COMPRESSED_BLOCK_SIZE)
        builder.data_block(p + at, size - at < COMPRESSED_BLOCK_SIZE ? size - at : COMPRESSED_BLOCK_SIZE);
    return builder.bytes();
}

CompressedStreamBuilder::CompressedStreamBuilder(u64 total)
{
    compressed_stream_writer_detail::append(m_bytes, &total, 8);
}

CompressedStreamBuilder &CompressedStreamBuilder::block(const std::vector<u8> &stored)
{
    return block_with_size(u32(stored.size()), stored);
}

CompressedStreamBuilder &CompressedStreamBuilder::block_with_size(u32 stored_size, const std::vector<u8> &bytes)
{
    compressed_stream_writer_detail::append(m_bytes, &stored_size, 4);
    compressed_stream_writer_detail::append(m_bytes, bytes.data(), bytes.size());
    return *this;
}

CompressedStreamBuilder &CompressedStreamBuilder::data_block(const void *data, size_t size)
{
    std::vector<u8> block(COMPRESSED_BLOCK_SIZE, 0);
    std::memcpy(block.data(), data, size < COMPRESSED_BLOCK_SIZE ? size : COMPRESSED_BLOCK_SIZE);
    // The local vector hides the method of the same name, hence this->.
    return this->block(compressed_block(block.data()));
}

} // namespace ironfern::test
