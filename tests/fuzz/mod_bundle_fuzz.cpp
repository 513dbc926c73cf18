// Mods: third-party bundles in the game's "mods" folder, read by the mod manager's scan and then queried the way
// scripts query them (description, packages loaded and released). The first byte picks the input's meaning: bit 0
// set, the rest is the mod's bundle file as stored; clear, its decoded bytes, compressed here; bit 1 picks the
// manager's mode (1: the folder holds the game's bundles, one of which is there). The manager must list the mod
// exactly when its record reads, with the same description.
#include "application/resource_type_registrations.h"
#include "checked_allocator.h"
#include "foundation/id_string.h"
#include "foundation/memory.h"
#include "foundation/proxy_allocator.h"
#include "foundation/thread_registry.h"
#include "fuzz_target.h"
#include "memory_file_system.h"
#include "resource/mod_manager.h"
#include "resource/mod_record.h"
#include "resource/resource_loader.h"
#include "resource/resource_manager.h"
#include "resource/resource_package.h"
#include "writers/bundle_writer.h"

#include <cstring>
#include <string>
#include <vector>

IRONFERN_FUZZ_TARGET(mod_bundle)
{
    using namespace ironfern;
    constexpr const char *NAME = "mod_bundle";
    if (size < 1)
        return;
    const std::vector<u8> bundle = (data[0] & 1) ? std::vector<u8>(data + 1, data + size)
                                                 : test::BundleWriter::write_bundle_file(std::vector<u8>(data + 1, data + size));
    const u32 mode = (data[0] >> 1) & 1;
    static bool game_written = false;
    if (!game_written) {
        test::BundleWriter game;
        game.resource(IdString64("data").id, IdString64("one").id, {1, 2, 3, 4});
        const std::vector<u8> bytes = game.bundle();
        fuzz::write_scratch_file("00000000000000a0", bytes.data(), bytes.size());
        game_written = true;
    }
    fuzz::write_scratch_file("mods/m", bundle.data(), bundle.size());

    static ProxyAllocator *thread_allocator = new ProxyAllocator("fuzz_threads", *default_allocator(), 1);
    static ThreadRegistry *registry = new ThreadRegistry(*thread_allocator, "main");
    fuzz::CheckedAllocator allocator(NAME);
    fuzz::MemoryFileSystem memory;
    memory.add("m", bundle.data(), bundle.size());
    ModRecord *record = read_mod(memory, "m", allocator);
    {
        ResourceLoader loader(*registry, nullptr);
        ResourceManager manager(loader);
        register_resource_types(manager, ResourceTypeContext{});
        ModManager *mods = create_mod_manager(allocator, *registry, fuzz::scratch_directory(), mode);
        FUZZ_CHECK(NAME, mods->start_scan());
        while (mods->is_scanning()) {
        }
        FUZZ_CHECK(NAME, mods->mods() == (record ? 1u : 0u));
        for (u32 index : {0u, 1u, 0xffffffffu}) {
            ModInfo info = mods->info(index);
            FUZZ_CHECK(NAME, info.size == 0 || info.data != nullptr);
        }
        if (record) {
            const u32 header = MOD_DESCRIPTION_HEADER_SIZE;
            const u32 expected = record->description.size() > header ? record->description.size() - header : 0;
            ModInfo info = mods->info(0);
            FUZZ_CHECK(NAME, info.size == expected);
            FUZZ_CHECK(NAME, expected == 0 ||
                                 std::memcmp(info.data, record->description.data() + header, expected) == 0);
            std::vector<u64> packages;
            for (const ModPackage &package : record->packages)
                packages.push_back(package.name);
            packages.push_back(0x99);
            for (u64 name : packages) {
                ResourcePackage *package = mods->resource_package(manager, 0, name);
                if (!package)
                    continue;
                package->load();
                package->flush();
                FUZZ_CHECK(NAME, package->is_done());
                package->unload();
                mods->release_resource_package(package);
            }
        }
        destroy_mod_manager(allocator, mods);
    }
    if (record)
        allocator.make_delete(record);
}
