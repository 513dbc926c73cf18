// Writers of save records for tests and the data tool, made straight on zlib and independent of the engine's
// save_data_write: {u32 CRC-32 of the next n + 8 bytes, u32 n, u32 raw size, n payload bytes}, little-endian.
// make_save_record takes any payload and raw size, so tests can build records whose CRC is right but whose
// contents are not. Plain functions, any thread.
#pragma once

#include "foundation/types.h"

#include <cstddef>
#include <vector>

namespace ironfern::test {

// The record of size raw bytes, its payload a compressed stream (write_compressed_stream).
std::vector<u8> write_save_record(const void *raw, size_t size);
// A record around payload as given, with a correct CRC-32.
std::vector<u8> make_save_record(u32 raw_size, const std::vector<u8> &payload);
// Recomputes the CRC-32 of the record at offset (after a test has changed its bytes).
void fix_save_record_crc(std::vector<u8> &record, size_t offset = 0);

} // namespace ironfern::test
