// The plain record of an open file, shared by the disk file system, the file streams and the file queue, and the
// operations on it. A record is copied by value; exactly one owner closes it (a file input stream through the file
// queue, a file output stream directly). The positioned reads and writes are what the streams use: they neither
// read nor move the file position, so a queued read and the owner's bookkeeping never disturb each other.
// A record is used by one thread at a time. Reads answer the bytes they moved (fewer at the end of the file or on
// an error, the rest of the destination untouched); writes answer whether every byte was written and, through
// out_error, the system's error number. Nothing here logs.
#pragma once

#include "foundation/types.h"

namespace ironfern {

struct FileRecord {
    i32 handle = -1; // the system's file descriptor; -1 when there is none
    u64 size = 0;    // the size in bytes when the file was opened
};

void close_file(const FileRecord &file);
u64 file_position(const FileRecord &file);
void seek_file(const FileRecord &file, u64 position);
// At the file position, which moves by the bytes transferred.
u32 read_file(const FileRecord &file, void *destination, u32 count);
bool write_file(const FileRecord &file, const void *data, u32 count, i32 *out_error = nullptr);
// At an absolute offset; the file position is left alone.
u32 read_file_at(const FileRecord &file, u64 offset, void *destination, u32 count);
bool write_file_at(const FileRecord &file, u64 offset, const void *data, u32 count, i32 *out_error = nullptr);

} // namespace ironfern
