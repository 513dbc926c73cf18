// One-shot zlib compression of a whole buffer in memory (zlib format, default level, 15 window bits, one Z_FINISH
// call). zlib's memory comes from a TempAllocator of the calling thread, so these need memory start-up and may run
// on any thread at once. Failure is logged as "CompressedStream": compress_buffer answers 0 when the result does
// not fit the destination (it never hands back a cut-off stream), decompress_buffer answers false when the source
// is not one complete zlib stream that fits the destination.
#pragma once

#include "foundation/types.h"

namespace ironfern {

// Answers the number of bytes written, or 0.
u32 compress_buffer(void *destination, u32 destination_capacity, const void *source, u32 source_size);
// Answers true when the whole stream was inflated; out_size, when given, receives the bytes written.
bool decompress_buffer(void *destination, u32 destination_capacity, const void *source, u32 source_size,
                       u32 *out_size = nullptr);

} // namespace ironfern
