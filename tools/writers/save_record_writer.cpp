/*
 * Fills in a record's sizes and payload first and its checksum last, because the checksum covers
 * them.
 */
#include "writers/save_record_writer.h"

#include "writers/compressed_stream_writer.h"

#include <cstring>
#include <zlib.h>

namespace ironfern::test {

std::vector<u8> write_save_record(const void *raw, size_t size)
{
    return make_save_record(u32(size), write_compressed_stream(raw, size));
}

std::vector<u8> make_save_record(u32 raw_size, const std::vector<u8> &payload)
{
    std::vector<u8> record(12 + payload.size());
    u32 n = u32(payload.size());
    std::memcpy(record.data() + 4, &n, 4);
    std::memcpy(record.data() + 8, &raw_size, 4);
    if (!payload.empty())
        std::memcpy(record.data() + 12, payload.data(), payload.size());
    fix_save_record_crc(record);
    return record;
}

void fix_save_record_crc(std::vector<u8> &record, size_t offset)
{
    u32 n;
    std::memcpy(&n, record.data() + offset + 4, 4);
    // The sum skips its own four bytes and covers both size words and the payload: n = 5 checks 13
    // bytes. n is read from the record, so the vector must really hold that many.
    u32 crc = u32(crc32_z(crc32(0, Z_NULL, 0), record.data() + offset + 4, size_t(n) + 8));
    std::memcpy(record.data() + offset, &crc, 4);
}

} // namespace ironfern::test
