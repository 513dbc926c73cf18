// libFuzzer target for the bundle reader. The first byte picks the input's meaning: odd, the rest is a whole
// bundle file; even, the rest is a bundle's decoded bytes, compressed here, so the search over records is reached
// without the fuzzer having to produce zlib streams.
#include "foundation/log.h"
#include "foundation/memory.h"
#include "memory_file_system.h"
#include "resource/bundle_reader.h"
#include "writers/bundle_writer.h"
#include "support/test_allocator.h"

#include <vector>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    ironfern::memory_startup();
    ironfern::set_log_silenced(true);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const ironfern::u8 *data, size_t size)
{
    using namespace ironfern;
    if (size < 1)
        return 0;
    std::vector<u8> file;
    if (data[0] & 1)
        file.assign(data + 1, data + size);
    else
        file = test::BundleWriter::write_bundle_file(std::vector<u8>(data + 1, data + size));
    fuzz::MemoryFileSystem file_system;
    file_system.add("bundle", file.data(), file.size());
    test::TestAllocator allocator;
    BundleReader reader(file_system, "bundle", "bundle.stream");
    const PackageListing *listing = reader.read_index();
    if (!listing)
        return 0;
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
    return 0;
}
