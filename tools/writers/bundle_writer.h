// Writes bundles for tests and the data tool, straight from the file layout (not through the engine's reader):
// a package listing, one record per listed resource in listing order, the whole block-compressed behind four tag
// bytes, plus the ".stream" companion. Resources may be listed without data ("missing"). Hostile bundles are made
// by editing the decoded bytes and compressing them with write_bundle_file. Plain values, any thread.
//   BundleWriter w;  w.resource(type, name, bytes);  write_file(dir / "0123456789abcdef", w.bundle());
#pragma once

#include "foundation/types.h"

#include <string>
#include <vector>

namespace ironfern::test {

// The four bytes the reader skips; the writer tags its files with them.
inline constexpr u32 BUNDLE_FILE_TAG = 0x646e6246;

class BundleWriter {
public:
    BundleWriter &resource(u64 type, u64 name, const std::vector<u8> &data, const std::vector<u8> &stream = {});
    BundleWriter &missing(u64 type, u64 name);
    BundleWriter &flag_override(u64 type, u64 name, u64 override_name, u64 flag);
    // The listing's first u32 (not read by the engine).
    BundleWriter &first(u32 value)
    {
        m_first = value;
        return *this;
    }

    // The package listing alone: the content of a compiled "package" resource.
    std::vector<u8> listing() const;
    // The listing followed by every record: a bundle's decoded bytes.
    std::vector<u8> decoded() const;
    // The bundle file.
    std::vector<u8> bundle() const { return write_bundle_file(decoded()); }
    // The ".stream" companion: the stream data of every resource, one after another.
    const std::vector<u8> &stream_file() const { return m_stream; }

    // Four tag bytes and the compressed stream of the given decoded bytes.
    static std::vector<u8> write_bundle_file(const std::vector<u8> &decoded);

private:
    struct Entry {
        u64 type, name;
        bool has_data;
        std::vector<u8> data;
        u32 stream_offset, stream_size;
    };
    struct Override {
        u64 type, name, override_name, flag;
    };
    std::vector<Entry> m_entries;
    std::vector<Override> m_overrides;
    std::vector<u8> m_stream;
    u32 m_first = 0;
};

void append_u32(std::vector<u8> &out, u32 value);
void append_u64(std::vector<u8> &out, u64 value);
// Writes bytes to path, creating its directories; false on failure. See write_file_in_place.
bool write_whole_file(const std::string &path, const std::vector<u8> &bytes);
// Writes bytes under a temporary name beside path, checks every write and the close, then renames it to path, so
// path holds either its old content or all of the new bytes, never a part. Answers "" when done, otherwise
// "\"<file>\": <system error text>" naming the file that failed; the temporary file is removed.
std::string write_file_in_place(const std::string &path, const std::vector<u8> &bytes);

// For hostile bundles: bytes that deflate shrinks (so their blocks are stored compressed and can be corrupted),
// and the offset in a bundle file of block number index (0 first), where its u32 stored size stands.
std::vector<u8> compressible_bytes(size_t n, u8 step = 3);
u64 bundle_block_offset(const std::vector<u8> &file, u32 index);

} // namespace ironfern::test
