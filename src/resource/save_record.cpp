#include "resource/save_record.h"

#include "foundation/log.h"
#include "foundation/temp_allocator.h"
#include "foundation/unaligned_read.h"
#include "resource/array_output_stream.h"
#include "resource/compressed_input_stream.h"
#include "resource/compressed_output_stream.h"
#include "resource/memory_input_stream.h"
#include "resource/stream_reader.h"

#include <cstring>
#include <zlib.h>

namespace ironfern {

namespace save_record_detail {

// Deflate compresses at most 1032:1 (zlib's technical notes), so a stored block standing for 65,536 bytes needs at
// least 64 bytes of deflate data, plus its u32 size, the zlib header and the Adler-32. Counting 64 bytes per block
// keeps a margin and still stops a few bytes from asking for gigabytes.
constexpr u64 MIN_STORED_BLOCK = 64;

u32 crc_of(const u8 *bytes, u32 n)
{
    return u32(crc32_z(crc32(0, Z_NULL, 0), bytes, n));
}

// The compressed stream of the raw bytes, in payload; false when it could not be built.
bool compress_payload(const void *raw, u32 raw_size, ArrayOutputStream &payload, Allocator &scratch)
{
    CompressedOutputStream stream(payload, scratch);
    if (raw_size > 0)
        stream.write(raw, raw_size);
    if (stream.close())
        return true;
    log_error("Save", format_message("Cannot compress %u bytes of save data", raw_size));
    return false;
}

// Header and payload at record, which has room for 12 + n bytes.
void fill_record(u8 *record, u32 raw_size, ArrayOutputStream &payload, u32 n)
{
    std::memcpy(record + 4, &n, 4);
    std::memcpy(record + 8, &raw_size, 4);
    payload.copy_data(record + SAVE_RECORD_HEADER_SIZE);
    u32 crc = crc_of(record + 4, n + 8);
    std::memcpy(record, &crc, 4);
}

// The checks a record must pass before anything is allocated for it; answers its payload size and raw size.
bool check_record(const u8 *block, u32 block_size, u32 offset, u32 &out_n, u32 &out_raw_size)
{
    u64 header_end = u64(offset) + SAVE_RECORD_HEADER_SIZE;
    if (header_end > block_size) {
        log_error("Save", "Cropped file");
        return false;
    }
    const u8 *record = block + offset;
    u32 n = read_u32(record + 4);
    if (header_end + n > block_size) {
        log_error("Save", "Mismatching size");
        return false;
    }
    if (crc_of(record + 4, n + 8) != read_u32(record)) {
        log_error("Save", "CRC error on loaded file");
        return false;
    }
    u32 raw_size = read_u32(record + 8);
    // The CRC only shows the bytes are as written; the sizes must still agree before raw_size bytes are set aside.
    u64 total = 0;
    if (n >= 8)
        std::memcpy(&total, record + SAVE_RECORD_HEADER_SIZE, 8);
    if (n < 8 || total != raw_size) {
        log_error("Save", format_message("Raw size %u does not match the %llu bytes of the payload", raw_size,
                                         (unsigned long long)total));
        return false;
    }
    u64 blocks = raw_size / CompressedInputStream::BLOCK_SIZE + (raw_size % CompressedInputStream::BLOCK_SIZE != 0);
    if (blocks > (n - 8) / MIN_STORED_BLOCK) {
        log_error("Save", format_message("A payload of %u bytes cannot hold %u raw bytes", n, raw_size));
        return false;
    }
    out_n = n;
    out_raw_size = raw_size;
    return true;
}

// Decodes the n payload bytes into destination (raw_size bytes); false when they do not decode to exactly that.
bool decode_payload(const u8 *payload, u32 n, u8 *destination, u32 raw_size)
{
    TempAllocator scratch;
    SharedRef<InputStream> memory =
        SharedRef<InputStream>::adopt(scratch.make_new<MemoryInputStream>(payload, n), scratch);
    StreamReader source(scratch, memory);
    CompressedInputStream stream(source, scratch, CorruptDataMode::Report);
    u32 copied = 0;
    while (copied < raw_size) {
        if (stream.available() == 0) {
            stream.refill(1);
            if (stream.available() == 0)
                break;
        }
        u32 k = stream.available();
        if (k > raw_size - copied)
            k = raw_size - copied;
        std::memcpy(destination + copied, stream.cursor(), k);
        stream.advance(k);
        copied += k;
    }
    if (copied == raw_size && !stream.failed())
        return true;
    log_error("Save", format_message("Corrupt payload: %u of %u bytes decoded", copied, raw_size));
    return false;
}

} // namespace save_record_detail

bool save_data_write(const void *raw, u32 raw_size, Array<u8> &out_bytes, u32 offset)
{
    TempAllocator scratch;
    ArrayOutputStream payload(scratch);
    if (!save_record_detail::compress_payload(raw, raw_size, payload, scratch))
        return false;
    u32 n = payload.data_size();
    u64 end = u64(offset) + SAVE_RECORD_HEADER_SIZE + n;
    if (end > 0xffffffffull) {
        log_error("Save", format_message("A save record of %llu bytes does not fit in 4 GiB", (unsigned long long)end));
        return false;
    }
    u32 old_size = out_bytes.size();
    out_bytes.resize(u32(end));
    if (offset > old_size)
        std::memset(out_bytes.data() + old_size, 0, offset - old_size);
    save_record_detail::fill_record(out_bytes.data() + offset, raw_size, payload, n);
    return true;
}

bool save_data_read(const void *block, u32 block_size, Array<u8> &out_raw, u32 offset)
{
    const u8 *bytes = static_cast<const u8 *>(block);
    u32 n = 0;
    u32 raw_size = 0;
    if (!save_record_detail::check_record(bytes, block_size, offset, n, raw_size))
        return false;
    out_raw.resize(raw_size);
    if (save_record_detail::decode_payload(bytes + offset + SAVE_RECORD_HEADER_SIZE, n, out_raw.data(), raw_size))
        return true;
    out_raw.clear();
    return false;
}

u8 *save_data_encode(Allocator &allocator, const void *raw, u32 &in_out_size)
{
    u32 raw_size = in_out_size;
    in_out_size = 0;
    TempAllocator scratch;
    ArrayOutputStream payload(scratch);
    if (!save_record_detail::compress_payload(raw, raw_size, payload, scratch))
        return nullptr;
    u32 n = payload.data_size();
    u64 size = u64(SAVE_RECORD_HEADER_SIZE) + n;
    u8 *record = size > 0xffffffffull ? nullptr : static_cast<u8 *>(allocator.allocate(size, 4).pointer);
    if (!record) {
        log_error("Save", format_message("Cannot allocate a save record of %llu bytes", (unsigned long long)size));
        return nullptr;
    }
    save_record_detail::fill_record(record, raw_size, payload, n);
    in_out_size = u32(size);
    return record;
}

DecodedSaveData save_data_decode(Allocator &allocator, const void *block, u32 &in_out_size)
{
    u32 block_size = in_out_size;
    in_out_size = 0;
    const u8 *bytes = static_cast<const u8 *>(block);
    u32 n = 0;
    u32 raw_size = 0;
    if (!save_record_detail::check_record(bytes, block_size, 0, n, raw_size))
        return {false, nullptr};
    if (raw_size == 0)
        return {true, nullptr};
    u8 *raw = static_cast<u8 *>(allocator.allocate(raw_size, 4).pointer);
    if (!raw) {
        log_error("Save", format_message("Cannot allocate %u bytes for save data", raw_size));
        return {false, nullptr};
    }
    if (!save_record_detail::decode_payload(bytes + SAVE_RECORD_HEADER_SIZE, n, raw, raw_size)) {
        allocator.deallocate(raw);
        return {false, nullptr};
    }
    in_out_size = raw_size;
    return {true, raw};
}

} // namespace ironfern
