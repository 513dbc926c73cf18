/*
 * Staged bytes reach the file only through flush, which seek and close both run first; each batch
 * lands at m_flushed, the file offset of the staging buffer's first byte.
 */
#include "resource/file_output_stream.h"

#include "foundation/log.h"
#include "os/file_io.h"

namespace ironfern {

FileOutputStream *FileOutputStream::create(Allocator &allocator, const FileRecord &file, const char *path)
{
    MemoryBlock staging = allocator.allocate(STAGING_SIZE, 4);
    if (!staging.pointer)
        return nullptr;
    MemoryBlock block = allocator.allocate(sizeof(FileOutputStream), alignof(FileOutputStream));
    if (!block.pointer) {
        // No stream exists yet to own the staging buffer, so it is given back here; once
        // constructed, the stream frees it in close.
        allocator.deallocate(staging.pointer);
        return nullptr;
    }
    return new (block.pointer) FileOutputStream(allocator, file, static_cast<u8 *>(staging.pointer), path);
}

FileOutputStream::FileOutputStream(Allocator &allocator, const FileRecord &file, u8 *staging, const char *path)
    : m_file(file), m_allocator(&allocator), m_path(allocator, path)
{
    m_flushed = file_position(file);
    m_buffer_start = m_cursor = staging;
    m_capacity = STAGING_SIZE;
}

FileOutputStream::~FileOutputStream()
{
    close();
}

void FileOutputStream::fail(i32 error)
{
    if (!m_failed)
        log_error("FileSystem", format_message("Cannot write file `%s`: %s", m_path.c_str(), system_error_text(error)));
    m_failed = true;
}

void FileOutputStream::flush()
{
    u32 n = u32(m_cursor - m_buffer_start);
    if (n > 0 && !m_failed) {
        i32 error = 0;
        if (!write_file_at(m_file, m_flushed, m_buffer_start, n, &error))
            fail(error);
    }
    // Advances even after a failed or skipped write: 100 bytes staged at 4096 leave m_flushed at
    // 4196.
    m_flushed += n;
    m_cursor = m_buffer_start;
}

void FileOutputStream::seek(u64 position)
{
    // Staged bytes belong at the old position, so they go out before m_flushed changes.
    flush();
    seek_file(m_file, position);
    m_flushed = position;
}

bool FileOutputStream::close()
{
    // The destructor calls this again after an explicit close; the handle and staging must be
    // released only once.
    if (m_closed)
        return !m_failed;
    flush();
    close_file(m_file);
    m_file.handle = -1;
    m_allocator->deallocate(m_buffer_start);
    m_buffer_start = m_cursor = nullptr;
    m_capacity = 0;
    m_closed = true;
    return !m_failed;
}

} // namespace ironfern
