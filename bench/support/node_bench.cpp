/*
 * Prepares what a flow-node benchmark runs on and reads the clock it is timed with.
 * UnitBundle::open goes through the real disk path: it writes the units into a bundle, reads the
 * index back, registers the load and unload callbacks and then requests each unit. BenchFlow::load
 * copies a compiled flow into 8-byte words, validates it there and only then takes the instance
 * template from it.
 */
#include "support/node_bench.h"

#include "flow/flow_resource.h"
#include "render/unit_resource.h"
#include "resource/bundle_reader.h"
#include "resource/disk_file_system.h"
#include "resource/resource_loader.h"
#include "resource/resource_manager.h"
#include "resource/stream_reader.h"
#include "writers/bundle_writer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace bench_support {

using namespace ironfern;

double thread_seconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

namespace {

// Called through the type record set up in UnitBundle::open. A unit that cannot be read aborts the
// program, so a benchmark does not run on incomplete data.
void *load_unit(void *, u64 name, StreamReader &reader, Allocator &allocator, void *)
{
    UnitResource *unit = allocator.make_new<UnitResource>(allocator);
    const char *error = nullptr;
    if (!unit->read(reader, error)) {
        std::fprintf(stderr, "unit resource: %s\n", error ? error : "?");
        std::abort();
    }
    unit->name = name;
    return unit;
}

// Pairs with the make_new in load_unit.
void unload_unit(void *, void *data, Allocator &allocator, void *)
{
    allocator.make_delete(static_cast<UnitResource *>(data));
}

} // namespace

// Defined here, where the resource types are complete; the header only declares them, and
// unique_ptr needs the full type to delete one.
UnitBundle::UnitBundle() = default;
// Members go in reverse order of declaration: manager, loader, bundle, then files, so each is
// destroyed before the objects it was built on.
UnitBundle::~UnitBundle() = default;

// manager() dereferences m_manager, which is made near the end, so call it only after this has
// returned true.
bool UnitBundle::open(const char *prefix, const std::vector<std::pair<IdString64, std::vector<u8>>> &units,
                      ThreadRegistry &registry)
{
    // mkdtemp replaces the six X characters inside this string, so directory holds the real path
    // afterwards.
    std::string directory = std::string("/tmp/") + prefix + ".XXXXXX";
    if (!mkdtemp(directory.data())) {
        std::fprintf(stderr, "%s: no temporary folder\n", prefix);
        return false;
    }
    m_directory = directory;
    test::BundleWriter writer;
    for (const auto &[name, bytes] : units)
        writer.resource(UnitResource::RESOURCE_TYPE, name.id, bytes);
    if (!test::write_whole_file(m_directory + "/units", writer.bundle()) ||
        !test::write_whole_file(m_directory + "/units.stream", writer.stream_file())) {
        std::fprintf(stderr, "%s: cannot write the bundle\n", prefix);
        return false;
    }
    m_files = std::make_unique<DiskFileSystem>(m_directory.c_str());
    m_bundle = std::make_unique<BundleReader>(*m_files, "units", "units.stream");
    if (!m_bundle->read_index()) {
        std::fprintf(stderr, "%s: cannot read the bundle\n", prefix);
        return false;
    }
    m_loader = std::make_unique<ResourceLoader>(registry, nullptr);
    m_manager = std::make_unique<ResourceManager>(*m_loader);
    // Both callbacks are set before the first load is requested below.
    ResourceTypeRecord *record = m_manager->register_type(UnitResource::RESOURCE_TYPE);
    record->load = load_unit;
    record->unload = unload_unit;
    for (const auto &unit : units)
        m_manager->load(UnitResource::RESOURCE_TYPE, unit.first.id, m_bundle.get());
    m_manager->flush();
    return true;
}

bool BenchFlow::load(const std::vector<u8> &bytes, const char *name)
{
    // Rounds up to whole 64-bit words with at least one word for empty input: 20 bytes take 3
    // words. The vector of u64 gives the flow its 8-byte alignment.
    storage.assign(bytes.size() / 8 + 1, 0);
    std::memcpy(storage.data(), bytes.data(), bytes.size());
    // On failure storage already holds the refused bytes while resource and data are not updated,
    // so use the object only after a load that succeeded.
    if (!validate_flow_resource(reinterpret_cast<u8 *>(storage.data()), bytes.size(), name))
        return false;
    // Points into storage, so it is valid until the next load; a copied BenchFlow would still
    // point at the storage of the one it came from.
    resource = reinterpret_cast<const FlowResource *>(storage.data());
    // A separate copy, so a run that writes to its instance data leaves the template in storage as
    // it was.
    data.assign(resource->instance_template_size() / 8 + 1, 0);
    std::memcpy(data.data(), resource->instance_template(), resource->instance_template_size());
    return true;
}

} // namespace bench_support
