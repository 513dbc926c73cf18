// What the flow-node benchmarks share: thread CPU time, unit resources written with tools/writers into a bundle in a
// temporary folder and loaded through a resource manager of their own, and a compiled flow checked and kept 8-byte
// aligned beside its instance data. Main thread only.
#pragma once

#include "foundation/id_string.h"
#include "foundation/types.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ironfern {
class BundleReader;
class DiskFileSystem;
class FlowResource;
class ResourceLoader;
class ResourceManager;
class ThreadRegistry;
} // namespace ironfern

namespace bench_support {

// The calling thread's CPU time in seconds: other processes on the machine do not count.
double thread_seconds();

// The "unit" resources (name, compiled bytes) in a bundle on disk, loaded and flushed. It must outlive every world
// made over its manager.
class UnitBundle {
public:
    UnitBundle();
    ~UnitBundle();
    // False, with a message, when the folder or the bundle cannot be made or read.
    bool open(const char *prefix, const std::vector<std::pair<ironfern::IdString64, std::vector<ironfern::u8>>> &units,
              ironfern::ThreadRegistry &registry);
    ironfern::ResourceManager &manager() { return *m_manager; }

private:
    std::string m_directory;
    std::unique_ptr<ironfern::DiskFileSystem> m_files;
    std::unique_ptr<ironfern::BundleReader> m_bundle;
    std::unique_ptr<ironfern::ResourceLoader> m_loader;
    std::unique_ptr<ironfern::ResourceManager> m_manager;
};

// A compiled flow, checked as the engine checks it and copied into aligned storage, and a copy of its instance
// template to run it with.
struct BenchFlow {
    std::vector<ironfern::u64> storage, data;
    const ironfern::FlowResource *resource = nullptr;

    // False, with the check's message, when the flow is refused.
    bool load(const std::vector<ironfern::u8> &bytes, const char *name);
    ironfern::u8 *instance_data() { return reinterpret_cast<ironfern::u8 *>(data.data()); }
};

} // namespace bench_support
