// The interface through which every file of the engine is read and written: names relative to a root map onto
// files. Implemented by the disk file system and, for its first ten operations, by the HTTP file system; plug-ins
// see the same table, so the order of the virtual operations is fixed (the slot numbers below).
// Failure: nothing throws or stops the process. A result carries an error text, null on success; on failure the
// value is 0, false or an empty reference. Error texts live in format_message's rotating buffers: a caller that
// keeps one copies it. Names are UTF-8 and NUL-terminated. Implementations state which threads may call them.
#pragma once

#include "foundation/dynamic_string.h"
#include "resource/input_stream.h"
#include "resource/output_stream.h"
#include "resource/shared_ref.h"

namespace ironfern {

struct U64OrError {
    u64 value;
    const char *error;
};

struct BoolOrError {
    bool value;
    const char *error;
};

struct InputStreamOrError {
    SharedRef<InputStream> stream;
    const char *error;
};

struct OutputStreamOrError {
    SharedRef<OutputStream> stream;
    const char *error;
};

class FileSystem {
public:
    // Slot 0.
    virtual ~FileSystem() = default;
    // Slot 1. Appends the names of the entries of a directory (files and directories, never "." or "..");
    // nothing for a directory that cannot be listed.
    virtual void list(const char *name, Array<DynamicString> &out) = 0;
    // Slot 2.
    virtual bool exists(const char *name) = 0;
    // Slot 3. 100-nanosecond intervals since 1601-01-01 UTC.
    virtual U64OrError last_modified_time(const char *name) = 0;
    // Slot 4.
    virtual BoolOrError is_directory(const char *name) = 0;
    // Slot 5. In bytes.
    virtual U64OrError size(const char *name) = 0;
    // Slot 6. MurmurHash64A (seed 0) of the file's content, read through open_input in 64 KiB pieces.
    virtual U64OrError content_hash(const char *name);
    // Slot 7. The stream and its count are allocated from allocator and may outlive the file system.
    virtual InputStreamOrError open_input(const char *name, Allocator &allocator, bool read_ahead) = 0;
    // Slot 8. The path the name stands for, in a new string on allocator.
    virtual DynamicString full_path(const char *name, Allocator &allocator) = 0;
    // Slot 9. Assigns the local path of the name and answers true; false (out_path untouched) for a file system
    // without local paths.
    virtual bool local_path(const char *name, DynamicString &out_path) = 0;
};

// The writable layer: four more operations after the ten.
class WritableFileSystem : public FileSystem {
public:
    // Slot 10.
    virtual const char *make_directory(const char *name) = 0;
    // Slot 11. Files only.
    virtual const char *remove(const char *name) = 0;
    // Slot 12. Never replaces an existing file.
    virtual const char *rename(const char *old_name, const char *new_name) = 0;
    // Slot 13. Truncates an existing file, or with append keeps it and writes at its end; a missing file is created.
    virtual OutputStreamOrError open_output(const char *name, Allocator &allocator, bool append) = 0;
};

} // namespace ironfern
