// The file system over a directory of the local disk. Every operation joins the root and the name with path_join
// (an empty root leaves the name as it is: absolute, or relative to the working directory) and asks the system;
// nothing is cached. Listings come sorted by bytes; a directory is refused where a file is opened; rename never
// replaces an existing file; times are 100-nanosecond intervals since 1601-01-01 UTC.
// The object holds only its root, so its operations may run on any thread at once; its "file_system" proxy is
// locked. Streams it opens live on the caller's allocator and may outlive it. An open that fails with a transient
// error (a busy executable or device) is retried every 100 ms for up to 2 seconds on the calling thread, through
// the injectable clock. Failures answer an error text, never throw (see FileSystem).
#pragma once

#include "foundation/proxy_allocator.h"
#include "resource/file_system.h"

namespace ironfern {

class DiskFileSystem : public WritableFileSystem {
public:
    // The proxy draws from the default allocator, which memory start-up must have built.
    explicit DiskFileSystem(const char *root);
    // Modes 0 and 1 both give the plain disk file system.
    DiskFileSystem(const char *root, i32 mode);
    // Over the sub-directory name of other's root.
    DiskFileSystem(const DiskFileSystem &other, const char *sub_directory);
    DiskFileSystem(const DiskFileSystem &other);
    DiskFileSystem &operator=(const DiskFileSystem &other);
    ~DiskFileSystem() override = default;

    void list(const char *name, Array<DynamicString> &out) override;
    bool exists(const char *name) override;
    U64OrError last_modified_time(const char *name) override;
    BoolOrError is_directory(const char *name) override;
    U64OrError size(const char *name) override;
    InputStreamOrError open_input(const char *name, Allocator &allocator, bool read_ahead) override;
    DynamicString full_path(const char *name, Allocator &allocator) override;
    bool local_path(const char *name, DynamicString &out_path) override;

    const char *make_directory(const char *name) override;
    const char *remove(const char *name) override;
    const char *rename(const char *old_name, const char *new_name) override;
    OutputStreamOrError open_output(const char *name, Allocator &allocator, bool append) override;

    const char *root() const { return m_root.c_str(); }

    static constexpr u32 OPEN_RETRY_SLEEP_MILLISECONDS = 100;
    static constexpr double OPEN_RETRY_SECONDS = 2.0;

private:
    ProxyAllocator m_allocator;
    DynamicString m_root;
};

// The current system time in the unit of last_modified_time.
u64 current_file_time();

} // namespace ironfern
