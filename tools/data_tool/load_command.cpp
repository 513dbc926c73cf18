/*
 * Loads one package from a build output folder and turns the outcome into an exit code. The
 * presence of the database index file chooses between a development database and bundle files. The
 * type ids found in that data are registered with the resource manager first, then a package group
 * is stepped until it is done. Success means that the number of resources listed by the package's
 * parts equals the number loaded, and that none remain after the unload.
 */
#include "load_command.h"

#include "foundation/id_string.h"
#include "foundation/memory.h"
#include "foundation/proxy_allocator.h"
#include "foundation/thread_registry.h"
#include "resource/bundle_reader.h"
#include "resource/disk_file_system.h"
#include "resource/exploded_database.h"
#include "resource/package_opener.h"
#include "resource/resource_loader.h"
#include "resource/resource_manager.h"
#include "resource/resource_package.h"
#include "resource/resource_package_group.h"
#include "resource/resource_package_part.h"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

namespace ironfern::data_tool {

namespace load_command_detail {

namespace fs = std::filesystem;

// Counts for the whole process and is not reset by load_package, so a second call would print the
// sum of both.
u32 g_flushes = 0;

void count_flush(void *, void *, ResourceManager &)
{
    ++g_flushes;
}

// The type ids of everything the data holds, so each can be registered before the package asks for it.
std::set<u64> types_in(const fs::path &output, ExplodedDatabase *database)
{
    std::set<u64> types;
    // The database already lists its entries, so no file is opened here. The set drops repeats,
    // and each type is registered once however many resources share it.
    if (database) {
        for (u32 i = 0; i < database->entry_count(); ++i)
            types.insert(database->entries()[i].type_id);
        return types;
    }
    DiskFileSystem file_system(output.c_str());
    std::error_code error;
    // With the error code passed in, a folder that cannot be opened gives an empty loop instead of
    // an exception, and so an empty set.
    for (const fs::directory_entry &entry : fs::directory_iterator(output, error)) {
        std::string name = entry.path().filename().string();
        // Skips subfolders, names shorter than 16 characters and stream files, so that only
        // candidates for a bundle index are opened.
        if (!entry.is_regular_file() || name.size() < 16 || name.find(".stream") != std::string::npos)
            continue;
        BundleReader reader(file_system, name.c_str(), "");
        // A file without a readable index gives null and adds no types.
        if (const PackageListing *listing = reader.read_index())
            for (u32 r = 0; r < listing->resource_count; ++r) {
                const u64 type = listing->resources()[r].type;
                types.insert(type);
            }
    }
    return types;
}

} // namespace load_command_detail

int load_package(const char *output, const char *package_name)
{
    using namespace load_command_detail;
    ProxyAllocator allocator("data_tool", *default_allocator(), 1);
    ThreadRegistry registry(allocator, "main");
    DiskFileSystem file_system(output);
    std::unique_ptr<ExplodedDatabase> database;
    const bool database_mode = fs::exists(fs::path(output) / ExplodedDatabase::INDEX_NAME);
    if (database_mode) {
        database = std::make_unique<ExplodedDatabase>(file_system, allocator);
        if (database->change_number() == ExplodedDatabase::NO_CHANGE_NUMBER)
            return 1;
    }
    const u64 package_id = IdString64(package_name).id;
    bool ok = true;
    {
        // The nested scopes set the order of destruction: package, then group, then the opener,
        // then manager and loader, with the allocator last.
        ResourceLoader loader(registry, database.get());
        ResourceManager manager(loader);
        for (u64 type : types_in(output, database.get()))
            manager.register_type(type)->on_flush = &count_flush;
        manager.register_type(IdString64("package").id);
        PackageOpener *opener = create_default_package_opener(allocator);
        ResourcePackageGroup group(allocator);
        {
            ResourcePackage package(allocator, manager, IdString32(package_name).id);
            if (database_mode)
                ok = package.open_package_resource(package_id);
            else
                package.open_bundles(file_system, package_id, opener);
            group.add(&package);
            // One step a call, as the engine's loading frames advance it; one line per step.
            ResourcePackageProgress progress;
            // The group is updated at least once, even if the package failed to open.
            do {
                progress = group.update(1);
                std::printf("load %s: %d/%d steps\n", package_name, progress.done, progress.total);
            } while (!group.is_done());
            Array<PackageResourceName> loaded(allocator);
            group.loaded_resources(loaded);
            u32 listed = 0;
            for (u32 i = 0; i < package.part_count(); ++i)
                listed += package.part(i)->resources().size();
            std::printf("load %s (%s): %u parts, %u resources listed, %u loaded, %u flushed\n", package_name,
                        database_mode ? "database" : "bundles", package.part_count(), listed, loaded.size(),
                        g_flushes);
            // A failed open stays a failure here. In bundle mode, where opening returns no result,
            // a package that lists nothing fails through listed > 0; 120 listed and 119 loaded
            // fails too.
            ok = ok && listed > 0 && loaded.size() == listed;
            group.unload();
            // Emptied before the second query so that only what the group still holds after
            // unloading is counted.
            loaded.clear();
            group.loaded_resources(loaded);
            if (loaded.size() != 0) {
                std::printf("load %s: %u resources still loaded after unload\n", package_name, loaded.size());
                ok = false;
            }
            loaded.set_capacity(0);
            // The group outlives the package, so it must let go of the pointer before the package
            // is destroyed.
            group.remove(&package);
        }
        // Deleted only once the package that was given it is gone.
        allocator.make_delete(opener);
    }
    return ok ? 0 : 1;
}

} // namespace ironfern::data_tool
