// Reads one bundle file forward: read_index opens it and reads the package listing, then find_resource walks the
// resource records in listing order and hands each one's bytes out as a window on the shared decoded stream.
// Everything lives in the reader's own locked "bundle" proxy over the default allocator (memory start-up first).
// Threads: construct and close on the main thread; read_index and find_resource on the loader thread, one call
// at a time; open_stream_range on any thread. Bundles are outside data: counts, sizes and the search are bounded
// by the decoded total and by what the file's bytes can decode to (deflate's 1032:1 at best), and bad data (a
// missing or short file, corrupt blocks, huge counts) is logged under "Bundle" with the file's name and gives a
// null listing or a failed resource, never a crash.
//   BundleReader reader(fs, "0123456789abcdef", "0123456789abcdef.stream");  reader.read_index();  ...  close();
#pragma once

#include "foundation/dynamic_string.h"
#include "foundation/proxy_allocator.h"
#include "resource/package_listing.h"
#include "resource/stream_reader.h"

namespace ironfern {

class AsyncFile;
class FileSystem;

struct BundleResource {
    explicit BundleResource(Allocator &allocator) : reader(allocator) {}
    // True when the bundle lists the resource without data, or it could not be found or read.
    bool missing = true;
    // True when the record could not be found or read (then missing is true too): an error, where missing alone is
    // a resource the bundle holds no data for.
    bool failed = true;
    // The resource's bytes; a load that stops early is fine, the next search skips the rest.
    StreamReader reader;
    u32 stream_offset = 0;
    // 0 or 0xffffffff: no stream data.
    u32 stream_size = 0;
};

class BundleReader {
public:
    static constexpr u32 READ_AHEAD = 0x40000;

    // Copies both paths (the stream path may be empty); nothing is opened.
    BundleReader(FileSystem &file_system, const char *bundle_path, const char *stream_path);
    // Closes first.
    ~BundleReader();
    BundleReader(const BundleReader &) = delete;
    BundleReader &operator=(const BundleReader &) = delete;

    // Opens the bundle and reads its listing, which the reader keeps until close; null on failure (logged).
    // Calling it again while open answers the listing already read.
    const PackageListing *read_index();
    // Reads forward to the record of (type, name). A record the search has passed, or one not in the bundle,
    // comes back missing with a warning; so does everything after the decoded data ran out or turned bad.
    void find_resource(u64 type, u64 name, BundleResource &out);
    // A file over the stream companion limited to {offset, size}, allocated from allocator (make_delete it);
    // null when the bundle has no stream path.
    AsyncFile *open_stream_range(u32 offset, u32 size, Allocator &allocator);
    // Releases the decoded stream, then the file, then the listing. Readers handed out by find_resource must be
    // gone by then.
    void close();

    const PackageListing *index() const { return m_index; }
    const char *bundle_path() const { return m_bundle_path.c_str(); }
    const char *stream_path() const { return m_stream_path.c_str(); }
    Allocator &allocator() { return m_allocator; }

private:
    // Logs once that the search cannot go on and stops every later search.
    void stop(const char *why);

    ProxyAllocator m_allocator;
    FileSystem *m_file_system;
    DynamicString m_bundle_path;
    DynamicString m_stream_path;
    StreamReader *m_file_reader = nullptr;
    StreamReader *m_reader = nullptr;
    PackageListing *m_index = nullptr;
    // The decoded total, cut to what the file's bytes can decode to.
    u64 m_limit = 0;
    bool m_stopped = false;
};

} // namespace ironfern
