/*
 * Reads counted lists from a stream. Both list readers take the count, have it checked, and only
 * then size the array and read into it.
 */
#include "render/record_reading.h"

#include "foundation/log.h"

namespace ironfern {

bool record_count_fits(StreamReader &reader, u32 count, u64 min_record_bytes, const char *what,
                       const char *&out_error)
{
    // Checked first, since a count taken from a failed reader means nothing.
    if (reader.failed()) {
        out_error = format_message("the data ends inside %s", what);
        return false;
    }
    // In 32 bits a count of 0x40000001 times 4 would wrap to 4 and pass.
    const u64 bytes = u64(count) * min_record_bytes;
    // The second limit keeps the byte count within u32, which the product passed to read_bytes
    // below relies on.
    if (bytes > reader.remaining() || bytes > 0xffffffffull) {
        out_error = format_message("%s: count %u does not fit the %llu bytes left", what, count,
                                   (unsigned long long)reader.remaining());
        return false;
    }
    return true;
}

bool read_checked_u32_list(StreamReader &reader, Array<u32> &out, const char *what, const char *&out_error)
{
    const u32 count = reader.read_u32();
    if (!record_count_fits(reader, count, 4, what, out_error))
        return false;
    out.resize(count);
    reader.read_bytes(out.data(), count * 4);
    return true;
}

bool read_checked_byte_array(StreamReader &reader, Array<u8> &out, const char *what, const char *&out_error)
{
    const u32 count = reader.read_u32();
    if (!record_count_fits(reader, count, 1, what, out_error))
        return false;
    out.resize(count);
    reader.read_bytes(out.data(), count);
    return true;
}

} // namespace ironfern
