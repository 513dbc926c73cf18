// The block-compressed stream of bundles and save records, read in the mode that reports damage rather than ending
// the process. The first byte picks the input's meaning: odd, the rest is a stream as stored; even, the rest is
// data, compressed here by the writers' independent encoder, which must decode to exactly that data.
#include "checked_allocator.h"
#include "fuzz_target.h"
#include "resource/compressed_input_stream.h"
#include "resource/memory_input_stream.h"
#include "resource/stream_reader.h"
#include "writers/compressed_stream_writer.h"

#include <cstring>
#include <vector>

IRONFERN_FUZZ_TARGET(compressed_stream)
{
    using namespace ironfern;
    constexpr const char *NAME = "compressed_stream";
    if (size < 1)
        return;
    const bool stored = data[0] & 1;
    std::vector<u8> bytes;
    if (stored)
        bytes.assign(data + 1, data + size);
    else
        bytes = test::write_compressed_stream(data + 1, size - 1);
    fuzz::CheckedAllocator allocator(NAME);
    std::vector<u8> decoded;
    bool failed = false;
    {
        SharedRef<InputStream> memory = SharedRef<InputStream>::adopt(
            allocator.make_new<MemoryInputStream>(bytes.data(), bytes.size()), allocator);
        StreamReader source(allocator, memory);
        CompressedInputStream stream(source, allocator, CorruptDataMode::Report);
        // A stream may claim any total; what it can deliver is bounded by its blocks, but stop early anyway.
        while (decoded.size() < (16u << 20)) {
            if (stream.available() == 0) {
                stream.refill(1);
                if (stream.available() == 0)
                    break;
            }
            decoded.insert(decoded.end(), stream.cursor(), stream.cursor() + stream.available());
            stream.advance(stream.available());
        }
        failed = stream.failed();
        FUZZ_CHECK(NAME, decoded.size() <= stream.size());
    }
    if (!stored) {
        FUZZ_CHECK(NAME, !failed);
        FUZZ_CHECK(NAME, decoded.size() == size - 1);
        FUZZ_CHECK(NAME, size == 1 || std::memcmp(decoded.data(), data + 1, size - 1) == 0);
    }
}
