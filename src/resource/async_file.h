// A file opened in the background on the file queue, whole or as a byte range, for streaming consumers (sound and
// video sources, the bundle reader, plug-ins). Construction submits the open; take_stream waits for it and hands
// over a StreamReader on the opened stream (read-ahead on, allocated from the queue). Without a file queue the
// open happens inside take_stream on the calling thread.
// Failure: a path longer than 255 bytes is refused at construction and a failed open is logged under "AsyncFile";
// either way take_stream gives an empty reader whose failed() is true. The object owns its request: it is
// released by take_stream, release or destruction, whichever comes first. One thread at a time.
//   AsyncFile file(file_system, "sound/music.ogg");  ...  if (file.is_done()) file.take_stream(reader);
#pragma once

#include "foundation/types.h"

namespace ironfern {

class FileSystem;
class StreamReader;

class AsyncFile {
public:
    static constexpr u32 WHOLE_FILE = 0xffffffff;
    static constexpr u32 PATH_CAPACITY = 256;

    AsyncFile(FileSystem &file_system, const char *path);
    ~AsyncFile();
    AsyncFile(const AsyncFile &) = delete;
    AsyncFile &operator=(const AsyncFile &) = delete;

    // The window of the file the reader will show: file bytes offset to offset + size - 1.
    void set_range(u32 offset, u32 size);
    // Whether the open has been carried out (true without a pending open).
    bool is_done();
    // Waits for the open and points out_reader at the whole stream or the range, position 0; the request is
    // released. Once only: a second call gives a failed reader.
    void take_stream(StreamReader &out_reader);
    // Drops the request, cancelling the open when it has not been carried out.
    void release();

    const char *path() const { return m_path; }

private:
    char m_path[PATH_CAPACITY];
    u32 m_range_offset = WHOLE_FILE;
    u32 m_range_size = WHOLE_FILE;
    i32 m_request = -1;
    // Kept for the open on the calling thread when there was no file queue; null once there is nothing to open.
    FileSystem *m_direct_file_system = nullptr;
};

} // namespace ironfern
