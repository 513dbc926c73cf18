/*
 * Writes a sound bank into a bundle in a fresh temporary directory, then builds the chain of
 * objects needed to load it back through the resource manager. Each object is built on earlier
 * ones, so the order of creation is fixed. The caller receives all of them in the output structure
 * and has to unload the bank, delete them and remove the directory.
 */
#include "support/bench_sound_bank.h"

#include "foundation/job_manager.h"
#include "foundation/memory.h"
#include "foundation/proxy_allocator.h"
#include "foundation/thread_pool.h"
#include "foundation/thread_registry.h"
#include "resource/bundle_reader.h"
#include "resource/disk_file_system.h"
#include "resource/resource_loader.h"
#include "resource/resource_manager.h"
#include "sound/sound_bank_resource.h"
#include "writers/bundle_writer.h"

#include <cstdlib>

namespace bench_support {

using namespace ironfern;

void load_bench_sound_bank(BenchSoundBank &out, const test::SoundBankBytes &bank, u64 bank_name, const char *folder)
{
    test::BundleWriter writer;
    writer.resource(SoundBankResource::RESOURCE_TYPE, bank_name, bank.bank, bank.stream);
    std::string pattern = std::string("/tmp/") + folder + ".XXXXXX";
    // mkdtemp overwrites the XXXXXX in place, hence the writable string.
    out.directory = mkdtemp(pattern.data());
    test::write_whole_file(out.directory + "/bundle", writer.bundle());
    test::write_whole_file(out.directory + "/bundle.stream", writer.stream_file());

    Allocator &a = *default_allocator();
    out.threads_allocator = a.make_new<ProxyAllocator>("bench_threads", a, 1);
    out.registry = a.make_new<ThreadRegistry>(*out.threads_allocator, "main");
    out.pool = a.make_new<ThreadPool>(*out.threads_allocator, 1, *out.registry, 0);
    out.jobs = a.make_new<JobManager>(*out.threads_allocator, *out.pool);
    out.files = a.make_new<DiskFileSystem>(out.directory.c_str());
    out.bundle = a.make_new<BundleReader>(*out.files, "bundle", "bundle.stream");
    out.bundle->read_index();
    out.loader = a.make_new<ResourceLoader>(*out.registry, nullptr);
    out.manager = a.make_new<ResourceManager>(*out.loader);
    // The type needs its load function and allocator set before the first load of a bank.
    ResourceTypeRecord *record = out.manager->register_type(SoundBankResource::RESOURCE_TYPE);
    record->load = load_sound_bank_resource;
    record->allocator = out.threads_allocator;
    out.manager->load(SoundBankResource::RESOURCE_TYPE, bank_name, out.bundle);
    out.manager->flush();
}

} // namespace bench_support
