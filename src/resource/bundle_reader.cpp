#include "resource/bundle_reader.h"

#include "foundation/log.h"
#include "foundation/memory.h"
#include "resource/async_file.h"
#include "resource/compressed_input_stream.h"
#include "resource/file_system.h"

namespace ironfern {

namespace {

constexpr const char *BUNDLE_CATEGORY = "Bundle";
// The four bytes before the compressed stream, its u64 total, and the u32 size of at least one block.
constexpr u64 BUNDLE_MINIMUM_SIZE = 4 + 8 + 4;
// A record's fixed part when it has data: type, name, has data, stream offset, size, stream size.
constexpr u64 BUNDLE_RECORD_HEADER = 8 + 8 + 4 + 4 + 4 + 4;
// Deflate cannot expand more than 1032 to 1 (258 bytes from a 2-bit length and distance code), so a compressed
// block that decodes to a whole BLOCK_SIZE takes at least this many bytes of the file after its 4-byte size.
constexpr u64 SMALLEST_FULL_BLOCK = CompressedInputStream::BLOCK_SIZE / 1032;
// Pieces in which the listing is read: a listing that claims more than the data holds fails at the first piece
// that finds no bytes, without the rest of its allocation ever being touched.
constexpr u32 LISTING_PIECE = 0x100000;

// What the bytes after the four leading ones and the u64 total can decode to at most: every block a whole
// BLOCK_SIZE from the fewest bytes deflate allows, plus one short block.
u64 decodable_bytes(u64 file_size)
{
    const u64 payload = file_size > 12 ? file_size - 12 : 0;
    return (payload / (4 + SMALLEST_FULL_BLOCK) + 1) * CompressedInputStream::BLOCK_SIZE;
}

} // namespace

BundleReader::BundleReader(FileSystem &file_system, const char *bundle_path, const char *stream_path)
    : m_allocator("bundle", *default_allocator(), 1), m_file_system(&file_system),
      m_bundle_path(m_allocator, bundle_path), m_stream_path(m_allocator, stream_path)
{}

BundleReader::~BundleReader()
{
    close();
}

void BundleReader::close()
{
    // The decoded stream reads from the file reader, so it must go first.
    if (m_reader) {
        m_allocator.make_delete(m_reader);
        m_reader = nullptr;
    }
    if (m_file_reader) {
        m_allocator.make_delete(m_file_reader);
        m_file_reader = nullptr;
    }
    if (m_index) {
        m_allocator.deallocate(m_index);
        m_index = nullptr;
    }
    m_stopped = false;
    m_limit = 0;
}

const PackageListing *BundleReader::read_index()
{
    if (m_index)
        return m_index;
    close();
    const char *path = m_bundle_path.c_str();
    InputStreamOrError opened = m_file_system->open_input(path, m_allocator, true);
    if (!opened.stream) {
        log_error(BUNDLE_CATEGORY,
                  format_message("Cannot open bundle \"%s\": %s", path, opened.error ? opened.error : "unknown error"));
        return nullptr;
    }
    u64 file_size = opened.stream->size();
    if (file_size < BUNDLE_MINIMUM_SIZE) {
        log_error(BUNDLE_CATEGORY,
                  format_message("Bundle \"%s\" is too short (%llu bytes)", path, (unsigned long long)file_size));
        return nullptr;
    }
    m_file_reader = m_allocator.make_new<StreamReader>(m_allocator, opened.stream);
    if (!m_file_reader) {
        log_error(BUNDLE_CATEGORY, format_message("Out of memory opening bundle \"%s\"", path));
        return nullptr;
    }
    opened.stream->set_read_ahead(READ_AHEAD);
    m_file_reader->set_position(4);

    // Bundles come from outside: damaged blocks are reported and end the bundle, they do not end the process.
    SharedRef<InputStream> decoded = SharedRef<InputStream>::adopt(
        m_allocator.make_new<CompressedInputStream>(*m_file_reader, m_allocator, CorruptDataMode::Report), m_allocator);
    m_reader = decoded ? m_allocator.make_new<StreamReader>(m_allocator, decoded) : nullptr;
    if (!m_reader) {
        log_error(BUNDLE_CATEGORY, format_message("Out of memory opening bundle \"%s\"", path));
        close();
        return nullptr;
    }
    if (static_cast<CompressedInputStream *>(decoded.get())->failed()) {
        log_error(BUNDLE_CATEGORY, format_message("Bundle \"%s\" holds corrupt data", path));
        close();
        return nullptr;
    }

    u64 total = decoded->size();
    // The file bounds what it can decode to; a total beyond that is a lie that must size no allocation and let no
    // record claim bytes the file cannot hold.
    u64 decodable = decodable_bytes(file_size);
    u64 limit = total < decodable ? total : decodable;
    m_limit = limit;
    if (limit < PackageListing::HEADER_SIZE) {
        log_error(BUNDLE_CATEGORY, format_message("Bundle \"%s\" is too short for its listing", path));
        close();
        return nullptr;
    }
    u32 first = m_reader->read_u32();
    u32 resource_count = m_reader->read_u32();
    u32 override_count = m_reader->read_u32();
    u64 bytes = PackageListing::byte_size(resource_count, override_count);
    // Nothing downstream can take a listing of 4 GiB or more (its size is a u32 in a "package" resource).
    if (m_reader->failed() || bytes > limit || bytes > 0xffffffffull) {
        log_error(BUNDLE_CATEGORY,
                  format_message("Bundle \"%s\" lists %u resources and %u overrides, more than its %llu bytes hold",
                                 path, resource_count, override_count, (unsigned long long)limit));
        close();
        return nullptr;
    }
    MemoryBlock block = m_allocator.allocate(bytes, 4);
    if (!block.pointer) {
        log_error(BUNDLE_CATEGORY, format_message("Out of memory reading the listing of bundle \"%s\"", path));
        close();
        return nullptr;
    }
    m_index = static_cast<PackageListing *>(block.pointer);
    m_index->first = first;
    m_index->resource_count = resource_count;
    m_index->override_count = override_count;
    u8 *records = reinterpret_cast<u8 *>(m_index) + PackageListing::HEADER_SIZE;
    for (u64 at = 0, left = bytes - PackageListing::HEADER_SIZE; left > 0 && !m_reader->failed();) {
        const u32 piece = left < LISTING_PIECE ? u32(left) : LISTING_PIECE;
        m_reader->read_bytes(records + at, piece);
        at += piece;
        left -= piece;
    }
    if (m_reader->failed()) {
        log_error(BUNDLE_CATEGORY, format_message("The listing of bundle \"%s\" is cut short", path));
        close();
        return nullptr;
    }
    return m_index;
}

void BundleReader::stop(const char *why)
{
    if (!m_stopped)
        log_error(BUNDLE_CATEGORY, format_message("Bundle \"%s\": %s", m_bundle_path.c_str(), why));
    m_stopped = true;
}

void BundleReader::find_resource(u64 type, u64 name, BundleResource &out)
{
    out.missing = true;
    out.failed = true;
    out.reader.reset(SharedRef<InputStream>(), 0, 0);
    out.reader.mark_failed();
    out.stream_offset = 0;
    out.stream_size = 0;
    if (!m_reader || m_stopped) {
        if (!m_reader)
            log_error(BUNDLE_CATEGORY,
                      format_message("Bundle \"%s\" is not open for resource %016llx.%016llx", m_bundle_path.c_str(),
                                     (unsigned long long)name, (unsigned long long)type));
        return;
    }
    StreamReader &reader = *m_reader;
    // The decoded total, as far as the file can hold it, bounds the search and every record: the stream cannot go
    // back, so past it nothing can be found.
    u64 total = m_limit;
    for (;;) {
        u64 position = reader.position();
        if (position >= total) {
            log_warning(BUNDLE_CATEGORY,
                        format_message("Resource %016llx.%016llx not found ahead in bundle \"%s\"",
                                       (unsigned long long)name, (unsigned long long)type, m_bundle_path.c_str()));
            return;
        }
        if (total - position < 8 + 8 + 4 + 4) {
            stop("a resource record is cut short");
            return;
        }
        u64 record_type = reader.read_u64();
        u64 record_name = reader.read_u64();
        u32 has_data = reader.read_u32();
        u32 stream_offset = reader.read_u32();
        u32 size = 0;
        u32 stream_size = 0;
        if (has_data) {
            if (total - position < BUNDLE_RECORD_HEADER) {
                stop("a resource record is cut short");
                return;
            }
            size = reader.read_u32();
            stream_size = reader.read_u32();
        }
        if (reader.failed()) {
            stop("the decoded data ended early or is corrupt");
            return;
        }
        u64 data_position = reader.position();
        if (size > total - data_position) {
            stop(format_message("the record of %016llx.%016llx is larger (%u bytes) than the bytes left (%llu)",
                                (unsigned long long)record_name, (unsigned long long)record_type, size,
                                (unsigned long long)(total - data_position)));
            return;
        }
        if (record_type == type && record_name == name) {
            out.failed = false;
            if (!has_data)
                return;
            out.missing = false;
            out.reader.reset(reader.shared_stream(), reader.offset() + data_position, size);
            out.stream_offset = stream_offset;
            out.stream_size = stream_size;
            reader.set_position(data_position + size);
            return;
        }
        reader.set_position(data_position + size);
    }
}

AsyncFile *BundleReader::open_stream_range(u32 offset, u32 size, Allocator &allocator)
{
    if (m_stream_path.length() == 0) {
        log_error(BUNDLE_CATEGORY, format_message("Bundle \"%s\" has no stream file", m_bundle_path.c_str()));
        return nullptr;
    }
    AsyncFile *file = allocator.make_new<AsyncFile>(*m_file_system, m_stream_path.c_str());
    if (file)
        file->set_range(offset, size);
    return file;
}

} // namespace ironfern
