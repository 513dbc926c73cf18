#include "streamed_output.h"

#include "foundation/murmur_hash.h"
#include "writers/bundle_writer.h"
#include "writers/compressed_stream_writer.h"
#include "writers/exploded_database_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace ironfern::data_tool {

namespace fs = std::filesystem;

namespace streamed_output_detail {

// The piece a file is read in: large enough that the system calls cost little, small enough to stay cheap.
constexpr size_t READ_PIECE = 1 << 20;

// A file written under "<name>.partial" and renamed to its name by commit; removed when never committed.
class OutputFile {
public:
    explicit OutputFile(fs::path path) : m_path(std::move(path)), m_temporary(m_path) { m_temporary += ".partial"; }
    ~OutputFile()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        if (!m_committed && m_opened)
            ::unlink(m_temporary.c_str());
    }

    bool open()
    {
        std::error_code error;
        fs::create_directories(m_path.parent_path(), error);
        m_fd = ::open(m_temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        m_opened = m_fd >= 0;
        return m_opened || fail();
    }
    bool write(const void *data, size_t size)
    {
        const u8 *bytes = static_cast<const u8 *>(data);
        while (size > 0) {
            const ssize_t written = ::write(m_fd, bytes, size);
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0)
                return fail();
            bytes += written;
            size -= size_t(written);
        }
        return true;
    }
    bool commit()
    {
        const int fd = m_fd;
        m_fd = -1;
        if (::close(fd) != 0 || ::rename(m_temporary.c_str(), m_path.c_str()) != 0)
            return fail();
        m_committed = true;
        return true;
    }

private:
    bool fail()
    {
        std::fprintf(stderr, "data_tool: cannot write \"%s\": %s\n", m_path.c_str(), std::strerror(errno));
        return false;
    }

    fs::path m_path, m_temporary;
    int m_fd = -1;
    bool m_opened = false, m_committed = false;
};

// A resource's bytes in pieces: straight from memory, or read from its file, which must still hold what the scan
// saw.
class ResourceReader {
public:
    explicit ResourceReader(const SourceResource &resource) : m_resource(resource)
    {
        if (resource.on_disk) {
            m_fd = ::open(resource.file.c_str(), O_RDONLY | O_CLOEXEC);
            m_open_error = m_fd < 0 ? errno : 0;
        }
    }
    ~ResourceReader()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }

    // The next piece (at most capacity bytes) into buffer, or the resource's own bytes; size 0 at the end. False on
    // a read error or a file that changed size.
    bool next(u8 *buffer, size_t capacity, const u8 *&out_data, size_t &out_size)
    {
        const u64 left = m_resource.size - m_done;
        out_size = 0;
        if (left == 0)
            return true;
        if (!m_resource.on_disk) {
            out_data = m_resource.bytes.data() + m_done;
            out_size = size_t(left);
            m_done += left;
            return true;
        }
        if (m_fd < 0)
            return fail("cannot read", std::strerror(m_open_error));
        const size_t want = left < capacity ? size_t(left) : capacity;
        ssize_t got;
        do
            got = ::read(m_fd, buffer, want);
        while (got < 0 && errno == EINTR);
        if (got < 0)
            return fail("cannot read", std::strerror(errno));
        if (got == 0)
            return fail("cannot read", "the file became shorter while the build read it");
        out_data = buffer;
        out_size = size_t(got);
        m_done += u64(got);
        return true;
    }

private:
    bool fail(const char *what, const char *reason)
    {
        std::fprintf(stderr, "data_tool: %s \"%s\": %s\n", what, m_resource.file.c_str(), reason);
        return false;
    }

    const SourceResource &m_resource;
    int m_fd = -1;
    int m_open_error = 0;
    u64 m_done = 0;
};

// Decoded bytes in, the block-compressed stream out: each full 64 KiB block is compressed and written at once, the
// last one padded with zeros, as the format reads it.
class BlockStream {
public:
    explicit BlockStream(OutputFile &out) : m_out(out), m_block(test::COMPRESSED_BLOCK_SIZE) {}

    bool add(const u8 *data, size_t size)
    {
        while (size > 0) {
            const size_t take = std::min(size, size_t(test::COMPRESSED_BLOCK_SIZE) - m_filled);
            std::memcpy(m_block.data() + m_filled, data, take);
            m_filled += take;
            data += take;
            size -= take;
            if (m_filled == test::COMPRESSED_BLOCK_SIZE && !flush_block())
                return false;
        }
        return true;
    }
    bool finish()
    {
        if (m_filled == 0)
            return true;
        std::memset(m_block.data() + m_filled, 0, test::COMPRESSED_BLOCK_SIZE - m_filled);
        return flush_block();
    }

private:
    bool flush_block()
    {
        const std::vector<u8> stored = test::compressed_block(m_block.data());
        const u32 stored_size = u32(stored.size());
        m_filled = 0;
        return m_out.write(&stored_size, 4) && m_out.write(stored.data(), stored.size());
    }

    OutputFile &m_out;
    std::vector<u8> m_block;
    size_t m_filled = 0;
};

void put_u32(u8 *at, u32 value)
{
    for (int i = 0; i < 4; ++i)
        at[i] = u8(value >> (8 * i));
}

void put_u64(u8 *at, u64 value)
{
    for (int i = 0; i < 8; ++i)
        at[i] = u8(value >> (8 * i));
}

// A whole file from memory, under its final name once complete.
bool write_whole_file(const fs::path &path, const std::vector<u8> &bytes)
{
    OutputFile file(path);
    return file.open() && file.write(bytes.data(), bytes.size()) && file.commit();
}

} // namespace streamed_output_detail

bool write_database_resource(const fs::path &output, const SourceResource &resource, u64 &out_hash,
                             u64 &out_stream_hash, BuildProgress &progress)
{
    using namespace streamed_output_detail;
    // The stream data is its own file, named by its hash like the data.
    out_stream_hash = 0;
    if (!resource.stream.empty()) {
        out_stream_hash = test::database_content_hash(resource.stream);
        if (!write_whole_file(output / test::database_data_file_name(out_stream_hash), resource.stream))
            return false;
    }
    // The name is the hash of the bytes, known only once they are all read: they go to a temporary file first.
    const fs::path temporary = output / "data" / ("incoming." + std::to_string(::getpid()));
    OutputFile file(temporary);
    ResourceReader reader(resource);
    std::vector<u8> buffer(resource.on_disk ? READ_PIECE : 0);
    MurmurHash64State hash = murmur_hash_64_begin(resource.size, 0);
    if (!file.open())
        return false;
    for (;;) {
        const u8 *data = nullptr;
        size_t size = 0;
        if (!reader.next(buffer.data(), buffer.size(), data, size))
            return false;
        if (size == 0)
            break;
        hash = murmur_hash_64_update(hash, data, size);
        if (!file.write(data, size))
            return false;
        progress.add_bytes(size);
    }
    if (!file.commit())
        return false;
    out_hash = murmur_hash_64_end(hash);
    const fs::path final_path = output / test::database_data_file_name(out_hash);
    std::error_code error;
    fs::create_directories(final_path.parent_path(), error);
    if (::rename(temporary.c_str(), final_path.c_str()) != 0) {
        std::fprintf(stderr, "data_tool: cannot write \"%s\": %s\n", final_path.c_str(), std::strerror(errno));
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

bool write_bundle(const fs::path &path, const std::vector<u8> &listing, const std::vector<BundleRecord> &records,
                  BuildProgress &progress)
{
    using namespace streamed_output_detail;
    constexpr size_t RECORD_HEADER_SIZE = 32;
    u64 total = listing.size();
    // The stream data of every record, one after another, in the ".stream" companion; none, no companion.
    std::vector<u8> stream_file;
    for (const BundleRecord &record : records) {
        if (stream_file.size() + record.resource->stream.size() >= UINT32_MAX) {
            std::fprintf(stderr, "data_tool: the stream data of \"%s\" ends past 4 GB, more than a bundle addresses\n",
                         record.resource->file.c_str());
            return false;
        }
        stream_file.insert(stream_file.end(), record.resource->stream.begin(), record.resource->stream.end());
        if (record.resource->size > UINT32_MAX) {
            std::fprintf(stderr, "data_tool: \"%s\" is 4 GB or more, more than a bundle record holds\n",
                         record.resource->file.c_str());
            return false;
        }
        total += RECORD_HEADER_SIZE + record.resource->size;
    }
    OutputFile file(path);
    if (!file.open())
        return false;
    u8 head[12];
    put_u32(head, test::BUNDLE_FILE_TAG);
    put_u64(head + 4, total);
    if (!file.write(head, sizeof(head)))
        return false;
    BlockStream stream(file);
    if (!stream.add(listing.data(), listing.size()))
        return false;
    std::vector<u8> buffer(READ_PIECE);
    u32 stream_offset = 0;
    for (const BundleRecord &record : records) {
        const u32 stream_size = u32(record.resource->stream.size());
        u8 header[RECORD_HEADER_SIZE];
        put_u64(header, record.type);
        put_u64(header + 8, record.name);
        put_u32(header + 16, 1); // has data
        put_u32(header + 20, stream_size ? stream_offset : 0);
        put_u32(header + 24, u32(record.resource->size));
        put_u32(header + 28, stream_size);
        stream_offset += stream_size;
        if (!stream.add(header, sizeof(header)))
            return false;
        ResourceReader reader(*record.resource);
        for (;;) {
            const u8 *data = nullptr;
            size_t size = 0;
            if (!reader.next(buffer.data(), buffer.size(), data, size))
                return false;
            if (size == 0)
                break;
            if (!stream.add(data, size))
                return false;
            progress.add_bytes(size);
        }
        progress.file_done();
    }
    if (!stream.finish() || !file.commit())
        return false;
    fs::path stream_path = path;
    stream_path += ".stream";
    if (stream_file.empty()) {
        // A companion left by an earlier build of this bundle would be read as this one's.
        std::error_code ignored;
        fs::remove(stream_path, ignored);
        return true;
    }
    return write_whole_file(stream_path, stream_file);
}

} // namespace ironfern::data_tool
