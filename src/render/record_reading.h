// Shared checks of the unit and scene record readers, which read outside data on the loader thread: a list count is
// believed only when count x the smallest record still fits in the bytes the reader has left (in 64 bits), so no
// array is sized from a count the data cannot hold. A failing check names what was read in out_error (a
// format_message text, valid until the ring comes round) and the reader gives up; the caller frees what it built.
#pragma once

#include "resource/stream_reader.h"

namespace ironfern {

// False (with out_error naming what) when count records of at least min_record_bytes each cannot be in the bytes
// left, or when the reader has already failed.
bool record_count_fits(StreamReader &reader, u32 count, u64 min_record_bytes, const char *what,
                       const char *&out_error);

// Reads a u32 list (count, then the values) into out after checking the count; false with out_error otherwise.
bool read_checked_u32_list(StreamReader &reader, Array<u32> &out, const char *what, const char *&out_error);
// The same for a byte array.
bool read_checked_byte_array(StreamReader &reader, Array<u8> &out, const char *what, const char *&out_error);

} // namespace ironfern
