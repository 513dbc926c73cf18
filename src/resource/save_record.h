// The save record: an opaque block of bytes stored as {u32 CRC-32 of the next n + 8 bytes, u32 n, u32 raw size,
// n bytes of block-compressed stream of the raw bytes}, little-endian, at some offset of a byte block. Every save
// file holds one; the Steam cloud files use the same record. The functions keep no state and use only their
// arguments and the calling thread's scratch memory, so any thread may call them at once (after memory start-up).
// Failure is logged under "Save": "Cropped file", "Mismatching size", "CRC error on loaded file", or a record whose
// payload does not decode to its raw size. A damaged save never ends the process: reading answers false.
//   u32 size = n;  u8 *record = save_data_encode(allocator, bytes, size);  ...  allocator.deallocate(record);
#pragma once

#include "foundation/array.h"

namespace ironfern {

inline constexpr u32 SAVE_RECORD_HEADER_SIZE = 12;

// Writes one record at offset of out_bytes, which then holds offset + 12 + n bytes (a gap before offset is zeroed,
// the bytes before offset are kept). false, with out_bytes unchanged, when the record cannot be built or would
// pass 4 GiB.
bool save_data_write(const void *raw, u32 raw_size, Array<u8> &out_bytes, u32 offset);
// Checks the record at offset of the block and, when it passes, sets out_raw to its raw bytes. On a failed check
// out_raw is unchanged; on a payload that does not decode it is emptied.
bool save_data_read(const void *block, u32 block_size, Array<u8> &out_raw, u32 offset);

// A record of the raw bytes in a new block from allocator (alignment 4); in_out_size goes in as the raw size and
// comes out as the record's length. nullptr and size 0 on failure. The caller frees the block to allocator.
u8 *save_data_encode(Allocator &allocator, const void *raw, u32 &in_out_size);

struct DecodedSaveData {
    bool ok;
    // The raw bytes, from the allocator passed to save_data_decode; null when empty or broken.
    u8 *raw;
};
// Reads the record at the start of block into a new block from allocator; in_out_size goes in as the block's size
// and comes out as the raw size (0 when broken). The caller frees raw to allocator.
DecodedSaveData save_data_decode(Allocator &allocator, const void *block, u32 &in_out_size);

} // namespace ironfern
