/*
 * Collects resources and overrides in call order and serialises them. listing() writes the counts
 * and names, decoded() follows that with one record per entry, and write_bundle_file compresses
 * the result behind the tag. Stream bytes gather in a buffer of their own, and an entry keeps only
 * its offset and size there. The builder works purely in memory; saving goes through
 * write_file_in_place, which fills a temporary and renames it.
 */
#include "writers/bundle_writer.h"

#include "writers/compressed_stream_writer.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

namespace ironfern::test {

// Shifting the value makes the output little-endian on any host: 0x646e6246 is stored as 46 62 6e
// 64.
void append_u32(std::vector<u8> &out, u32 value)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(u8(value >> (8 * i)));
}

void append_u64(std::vector<u8> &out, u64 value)
{
    for (int i = 0; i < 8; ++i)
        out.push_back(u8(value >> (8 * i)));
}

namespace {

std::string failure(const std::string &path, int error)
{
    return "\"" + path + "\": " + std::strerror(error);
}

// Every byte, or the errno of the write that failed (a full disk surfaces here or at close).
int write_all(int fd, const u8 *bytes, size_t size)
{
    while (size > 0) {
        ssize_t n = ::write(fd, bytes, size);
        if (n < 0) {
            // A signal arrived before any byte was taken, so the same range is tried again.
            if (errno == EINTR)
                continue;
            return errno;
        }
        // write may take fewer bytes than asked, so the next round starts at the first byte not
        // yet taken.
        bytes += n;
        size -= size_t(n);
    }
    return 0;
}

} // namespace

std::string write_file_in_place(const std::string &path, const std::vector<u8> &bytes)
{
    std::error_code error;
    std::filesystem::path parent = std::filesystem::path(path).parent_path();
    if (!parent.empty()) {
        std::filesystem::create_directories(parent, error);
        if (error)
            return "\"" + parent.string() + "\": " + error.message();
    }
    // A name of this process's own, so two writers of one file never share a temporary.
    const std::string temporary = path + ".partial-" + std::to_string(::getpid());
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return failure(temporary, errno);
    int written = write_all(fd, bytes.data(), bytes.size());
    // The close runs even after a failed write, so the descriptor is released either way. Its
    // errno is kept at once, and an earlier write error takes precedence over it.
    int closed = ::close(fd) == 0 ? 0 : errno;
    int failed = written ? written : closed;
    // Reached only when the write and the close both succeeded, so an incomplete temporary never
    // replaces path.
    if (!failed && ::rename(temporary.c_str(), path.c_str()) != 0)
        failed = errno;
    if (failed) {
        ::unlink(temporary.c_str());
        return failure(path, failed);
    }
    return "";
}

bool write_whole_file(const std::string &path, const std::vector<u8> &bytes)
{
    return write_file_in_place(path, bytes).empty();
}

BundleWriter &BundleWriter::resource(u64 type, u64 name, const std::vector<u8> &data, const std::vector<u8> &stream)
{
    // Taken before the append, so it marks this resource's first stream byte: after streams of 10
    // and 6 bytes the next starts at 16. A resource without stream data gets 0.
    u32 offset = stream.empty() ? 0 : u32(m_stream.size());
    m_stream.insert(m_stream.end(), stream.begin(), stream.end());
    m_entries.push_back({type, name, true, data, offset, u32(stream.size())});
    return *this;
}

BundleWriter &BundleWriter::missing(u64 type, u64 name)
{
    m_entries.push_back({type, name, false, {}, 0, 0});
    return *this;
}

BundleWriter &BundleWriter::flag_override(u64 type, u64 name, u64 override_name, u64 flag)
{
    m_overrides.push_back({type, name, override_name, flag});
    return *this;
}

// Takes 12 bytes, then 16 per entry and 32 per override. Missing resources are counted and listed
// like the others.
std::vector<u8> BundleWriter::listing() const
{
    std::vector<u8> out;
    append_u32(out, m_first);
    append_u32(out, u32(m_entries.size()));
    append_u32(out, u32(m_overrides.size()));
    for (const Entry &e : m_entries) {
        append_u64(out, e.type);
        append_u64(out, e.name);
    }
    for (const Override &o : m_overrides) {
        append_u64(out, o.type);
        append_u64(out, o.name);
        append_u64(out, o.override_name);
        append_u64(out, o.flag);
    }
    return out;
}

// Records follow the listing's order and repeat its type and name. A missing resource's record
// ends after 24 bytes; one with data has a 32-byte head and then the data itself.
std::vector<u8> BundleWriter::decoded() const
{
    std::vector<u8> out = listing();
    for (const Entry &e : m_entries) {
        append_u64(out, e.type);
        append_u64(out, e.name);
        append_u32(out, e.has_data ? 1 : 0);
        append_u32(out, e.stream_offset);
        if (!e.has_data)
            continue;
        append_u32(out, u32(e.data.size()));
        append_u32(out, e.stream_size);
        out.insert(out.end(), e.data.begin(), e.data.end());
    }
    return out;
}

std::vector<u8> BundleWriter::write_bundle_file(const std::vector<u8> &decoded)
{
    std::vector<u8> out;
    append_u32(out, BUNDLE_FILE_TAG);
    std::vector<u8> compressed = write_compressed_stream(decoded.data(), decoded.size());
    out.insert(out.end(), compressed.begin(), compressed.end());
    return out;
}

// Makes runs of seven equal bytes, which wrap modulo 256: step 3 gives seven 0s, seven 3s, seven
// 6s and so on.
std::vector<u8> compressible_bytes(size_t n, u8 step)
{
    std::vector<u8> bytes(n);
    for (size_t i = 0; i < n; ++i)
        bytes[i] = u8((i / 7) * step);
    return bytes;
}

// Skips the tag and the u64 total, then hops over each block by its size field: if block 0 stores
// 100 bytes, block 1 is at 12 + 4 + 100 = 116. An index past the last block ends the walk early,
// so the result can be at or beyond the end of the file.
u64 bundle_block_offset(const std::vector<u8> &file, u32 index)
{
    u64 at = 4 + 8;
    for (u32 i = 0; i < index && at + 4 <= file.size(); ++i) {
        u32 stored;
        std::memcpy(&stored, file.data() + at, 4);
        at += 4 + stored;
    }
    return at;
}

} // namespace ironfern::test
