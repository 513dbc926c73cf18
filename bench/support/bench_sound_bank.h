// A sound bank written into a bundle under a new folder in /tmp and loaded through a resource manager over a
// one-worker job manager: what the sound benchmarks play from. Main thread; kept until the process ends.
#pragma once

#include "foundation/types.h"
#include "writers/sound_bank_writer.h"

#include <string>

namespace ironfern {
class BundleReader;
class DiskFileSystem;
class JobManager;
class ProxyAllocator;
class ResourceLoader;
class ResourceManager;
class ThreadPool;
class ThreadRegistry;
} // namespace ironfern

namespace bench_support {

struct BenchSoundBank {
    std::string directory;
    ironfern::ProxyAllocator *threads_allocator = nullptr;
    ironfern::ThreadRegistry *registry = nullptr;
    ironfern::ThreadPool *pool = nullptr;
    ironfern::JobManager *jobs = nullptr;
    ironfern::DiskFileSystem *files = nullptr;
    ironfern::BundleReader *bundle = nullptr;
    ironfern::ResourceLoader *loader = nullptr;
    ironfern::ResourceManager *manager = nullptr;
};

// folder: the temporary folder's name before its random suffix ("bench_sound_trigger").
void load_bench_sound_bank(BenchSoundBank &out, const ironfern::test::SoundBankBytes &bank, ironfern::u64 bank_name,
                           const char *folder);

} // namespace bench_support
