/*
 * Opens a file through the file queue when there is one, and otherwise remembers the file system
 * so that take_stream can open it on demand. At most one of m_request (0 or more) and
 * m_direct_file_system is set; with neither, nothing is left to open. Taking or releasing clears
 * both, so the destructor cannot release a request twice.
 */
#include "resource/async_file.h"

#include "foundation/log.h"
#include "foundation/memory.h"
#include "resource/file_queue.h"
#include "resource/file_system.h"
#include "resource/stream_reader.h"

#include <cstring>

namespace ironfern {

AsyncFile::AsyncFile(FileSystem &file_system, const char *path)
{
    std::memset(m_path, 0, sizeof(m_path));
    const u64 length = std::strlen(path);
    // PATH_CAPACITY counts the NUL: 255 characters fit and 256 are refused, leaving both members
    // unset.
    if (length >= PATH_CAPACITY) {
        // Cutting the name could open a different file.
        log_error("AsyncFile", format_message("Cannot open `%s`: the path is longer than %u bytes", path,
                                              PATH_CAPACITY - 1));
        return;
    }
    std::memcpy(m_path, path, length + 1);
    if (FileQueue *queue = file_queue())
        m_request = queue->submit_open(file_system, m_path);
    else
        m_direct_file_system = &file_system;
}

AsyncFile::~AsyncFile()
{
    release();
}

void AsyncFile::set_range(u32 offset, u32 size)
{
    // take_stream reads the range, so set it before that call. An offset of WHOLE_FILE selects the
    // whole file, whatever the size.
    m_range_offset = offset;
    m_range_size = size;
}

bool AsyncFile::is_done()
{
    FileQueue *queue = file_queue();
    return m_request < 0 || !queue || queue->is_done(m_request);
}

void AsyncFile::take_stream(StreamReader &out_reader)
{
    SharedRef<InputStream> stream;
    // A refused path was reported at construction, and a second take has nothing left to open.
    const bool attempted = m_request >= 0 || m_direct_file_system;
    if (m_request >= 0) {
        if (FileQueue *queue = file_queue()) {
            // The result has to be taken while the request is still held, so release comes last.
            queue->wait(m_request);
            stream = queue->take_result(m_request);
            queue->release(m_request);
        }
        m_request = -1;
    } else if (m_direct_file_system) {
        InputStreamOrError opened = m_direct_file_system->open_input(m_path, *default_allocator(), true);
        stream = static_cast<SharedRef<InputStream> &&>(opened.stream);
        m_direct_file_system = nullptr;
    }
    if (!stream) {
        if (attempted)
            log_error("AsyncFile", format_message("Cannot open `%s`", m_path));
        out_reader.reset({}, 0, 0);
        out_reader.mark_failed();
        return;
    }
    if (m_range_offset == WHOLE_FILE)
        out_reader.reset(stream, 0, stream->size());
    else
        out_reader.reset(stream, m_range_offset, m_range_size);
}

void AsyncFile::release()
{
    if (m_request >= 0)
        if (FileQueue *queue = file_queue())
            queue->release(m_request);
    m_request = -1;
    m_direct_file_system = nullptr;
}

} // namespace ironfern
