/*
 * Compresses or inflates a whole buffer with a zlib stream that lives only for the call. Both
 * functions let prepare set up the stream, run one Z_FINISH pass and end the stream while the
 * scratch allocator behind its memory still exists. Only Z_STREAM_END counts as success.
 */
#include "resource/buffer_compression.h"

#include "foundation/log.h"
#include "foundation/temp_allocator.h"
#include "resource/zlib_memory_internal.h"

#include <cstring>
#include <zlib.h>

namespace ironfern {

namespace buffer_compression_detail {
void prepare(z_stream &z, Allocator &allocator, const void *source, u32 source_size, void *destination,
             u32 destination_capacity)
{
    std::memset(&z, 0, sizeof z);
    z.zalloc = zlib_allocate;
    z.zfree = zlib_free;
    z.opaque = &allocator;
    // The cast is there because next_in is not const by default; zlib only reads through it.
    z.next_in = static_cast<Bytef *>(const_cast<void *>(source));
    z.avail_in = source_size;
    z.next_out = static_cast<Bytef *>(destination);
    z.avail_out = destination_capacity;
}
} // namespace buffer_compression_detail

u32 compress_buffer(void *destination, u32 destination_capacity, const void *source, u32 source_size)
{
    TempAllocator scratch;
    z_stream z;
    buffer_compression_detail::prepare(z, scratch, source, source_size, destination, destination_capacity);
    int result = deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY);
    if (result == Z_OK) {
        result = deflate(&z, Z_FINISH);
        // Ending the stream leaves total_out in place, so the count can still be read below.
        deflateEnd(&z);
    }
    if (result != Z_STREAM_END) {
        // Z_OK here means the destination filled up before the stream ended.
        log_error("CompressedStream", format_message("Cannot compress %u bytes into %u bytes (error %d)", source_size,
                                                     destination_capacity, result == Z_OK ? Z_BUF_ERROR : result));
        return 0;
    }
    return u32(z.total_out);
}

bool decompress_buffer(void *destination, u32 destination_capacity, const void *source, u32 source_size, u32 *out_size)
{
    TempAllocator scratch;
    z_stream z;
    buffer_compression_detail::prepare(z, scratch, source, source_size, destination, destination_capacity);
    int result = inflateInit(&z);
    if (result == Z_OK) {
        result = inflate(&z, Z_FINISH);
        inflateEnd(&z);
    }
    // The size is written on failure too, and then counts the bytes inflated before the stop. It
    // is 0 when inflateInit failed, because prepare zeroed the stream.
    if (out_size)
        *out_size = u32(z.total_out);
    if (result != Z_STREAM_END) {
        log_error("CompressedStream", format_message("Cannot decompress %u bytes into %u bytes (error %d)", source_size,
                                                     destination_capacity, result));
        return false;
    }
    return true;
}

} // namespace ironfern
