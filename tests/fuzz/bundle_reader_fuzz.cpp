// The bundle reader. The first byte picks the input's meaning: odd, the rest is a whole bundle file; even, the rest
// is a bundle's decoded bytes, compressed here, so the search over records is reached without the fuzzer having to
// produce zlib streams. Every resource the index lists is looked up and read (at most 4 KiB of each).
#include "checked_allocator.h"
#include "fuzz_target.h"
#include "memory_file_system.h"
#include "resource/bundle_reader.h"
#include "writers/bundle_writer.h"

#include <vector>

IRONFERN_FUZZ_TARGET(bundle_reader)
{
    using namespace ironfern;
    if (size < 1)
        return;
    std::vector<u8> file;
    if (data[0] & 1)
        file.assign(data + 1, data + size);
    else
        file = test::BundleWriter::write_bundle_file(std::vector<u8>(data + 1, data + size));
    fuzz::MemoryFileSystem file_system;
    file_system.add("bundle", file.data(), file.size());
    fuzz::CheckedAllocator allocator("bundle_reader");
    BundleReader reader(file_system, "bundle", "bundle.stream");
    const PackageListing *listing = reader.read_index();
    if (!listing)
        return;
    std::vector<PackageResourceName> names(listing->resources(), listing->resources() + listing->resource_count);
    BundleResource found(allocator);
    std::vector<u8> sink(4096);
    for (const PackageResourceName &name : names) {
        reader.find_resource(name.type, name.name, found);
        if (!found.missing) {
            u64 n = found.reader.size() < sink.size() ? found.reader.size() : sink.size();
            found.reader.read_bytes(sink.data(), u32(n));
        }
    }
    reader.find_resource(1, 2, found);
    found.reader.reset(SharedRef<InputStream>(), 0, 0);
}
