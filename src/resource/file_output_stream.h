// An output stream into an open file: a 32 KiB staging buffer from the stream's allocator, written out at the
// stream's own position whenever it fills, at flush, seek and close. The stream owns the file record and closes it.
// Failure: a write the system refuses (a full disk, a vanished device) is logged once as "FileSystem" with the
// file's path and the cause, sets the error flag, and every later byte is dropped (never a file with a hole);
// close() answers false, so a caller never mistakes a half-written file for a saved one.
// One thread at a time. create answers nullptr when the allocator refuses the stream or its staging.
#pragma once

#include "foundation/dynamic_string.h"
#include "resource/file_record.h"
#include "resource/output_stream.h"

namespace ironfern {

class FileOutputStream : public OutputStream {
public:
    // The stream starts at the file's current position (0, or the end of a file opened to append). path names
    // the file in messages.
    static FileOutputStream *create(Allocator &allocator, const FileRecord &file, const char *path);
    ~FileOutputStream() override;

    void seek(u64 position) override;
    void flush() override;
    bool close() override;

    const FileRecord &file() const { return m_file; }

    // Use create.
    FileOutputStream(Allocator &allocator, const FileRecord &file, u8 *staging, const char *path);

private:
    void fail(i32 error);

    FileRecord m_file;
    Allocator *m_allocator;
    DynamicString m_path;
    bool m_closed = false;
};

} // namespace ironfern
