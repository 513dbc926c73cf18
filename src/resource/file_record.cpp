/*
 * Passes operations on an open file straight to the descriptor calls, using only the record's
 * handle. The size taken at opening is not consulted, so no range is checked here against the end
 * of the file.
 */
#include "resource/file_record.h"

#include "os/file_io.h"

namespace ironfern {

void close_file(const FileRecord &file)
{
    close_file_descriptor(file.handle);
}

u64 file_position(const FileRecord &file)
{
    return descriptor_position(file.handle);
}

void seek_file(const FileRecord &file, u64 position)
{
    set_descriptor_position(file.handle, position);
}

u32 read_file(const FileRecord &file, void *destination, u32 count)
{
    // The null last argument drops the system's error number, so a short count alone cannot tell a
    // failure from the end of the file.
    return u32(read_descriptor(file.handle, destination, count, nullptr));
}

bool write_file(const FileRecord &file, const void *data, u32 count, i32 *out_error)
{
    int error = 0;
    u64 written = write_descriptor(file.handle, data, count, &error);
    if (out_error)
        *out_error = error;
    return written == count;
}

u32 read_file_at(const FileRecord &file, u64 offset, void *destination, u32 count)
{
    return u32(read_descriptor_at(file.handle, offset, destination, count, nullptr));
}

bool write_file_at(const FileRecord &file, u64 offset, const void *data, u32 count, i32 *out_error)
{
    int error = 0;
    u64 written = write_descriptor_at(file.handle, offset, data, count, &error);
    // Assigned after success as well.
    if (out_error)
        *out_error = error;
    return written == count;
}

} // namespace ironfern
