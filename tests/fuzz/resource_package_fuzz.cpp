// Resource packages end to end: loaded through the engine's loader thread and manager with every resource type the
// engine registers (the "lua" loader included), then flushed, their streams read and unloaded. The first byte picks
// the layout, the rest is split at the four bytes "\n@@\n":
//   bit 0 clear, bundles: [bundle] [stream companion]; bit 1 set, the bundle is taken as a file as stored,
//     clear, as decoded bytes compressed here;
//   bit 0 set, a development database: [the "boot" package listing] [the "lua" resource "boot_script"]
//     [the "data" resource "one"] [its stream].
// After flush the package is done; after unload none of what it listed is still loaded.
#include "application/resource_type_registrations.h"
#include "checked_allocator.h"
#include "foundation/array.h"
#include "foundation/id_string.h"
#include "foundation/memory.h"
#include "foundation/proxy_allocator.h"
#include "foundation/thread_registry.h"
#include "fuzz_target.h"
#include "memory_file_system.h"
#include "resource/async_file.h"
#include "resource/bundle_name.h"
#include "resource/exploded_database.h"
#include "resource/resource_loader.h"
#include "resource/resource_manager.h"
#include "resource/resource_package.h"
#include "resource/stream_reader.h"
#include "script/lua_resource_loader.h"
#include "writers/bundle_writer.h"
#include "writers/exploded_database_writer.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace resource_package_fuzz {

using namespace ironfern;
constexpr const char *NAME = "resource_package";

std::vector<std::vector<u8>> split(const u8 *data, size_t size, size_t most)
{
    const std::string input(reinterpret_cast<const char *>(data), size);
    std::vector<std::vector<u8>> parts;
    for (size_t start = 0; parts.size() < most;) {
        size_t end = input.find("\n@@\n", start);
        size_t stop = end == std::string::npos ? input.size() : end;
        parts.emplace_back(input.begin() + long(start), input.begin() + long(stop));
        if (end == std::string::npos)
            break;
        start = end + 4;
    }
    parts.resize(most);
    return parts;
}

// Every stream of the package's loaded resources, read to its end.
void read_streams(ResourceManager &manager, const Array<PackageResourceName> &loaded, Allocator &allocator)
{
    std::vector<u8> sink(4096);
    for (const PackageResourceName &resource : loaded) {
        AsyncFile *file = manager.open_stream(resource.type, resource.name, allocator);
        if (!file)
            continue;
        StreamReader reader(allocator);
        file->take_stream(reader);
        while (!reader.failed() && reader.remaining() > 0) {
            u64 n = reader.remaining() < sink.size() ? reader.remaining() : sink.size();
            reader.read_bytes(sink.data(), u32(n));
        }
        allocator.make_delete(file);
    }
}

} // namespace resource_package_fuzz

IRONFERN_FUZZ_TARGET(resource_package)
{
    using namespace ironfern;
    using namespace resource_package_fuzz;
    if (size < 1)
        return;
    const bool database_layout = data[0] & 1;
    const bool stored = data[0] & 2;
    std::vector<std::vector<u8>> parts = split(data + 1, size - 1, database_layout ? 4 : 2);
    const u64 boot = IdString64("boot").id;

    fuzz::MemoryFileSystem file_system;
    std::vector<std::pair<std::string, std::vector<u8>>> files;
    if (database_layout) {
        test::ExplodedDatabaseWriter writer;
        writer.resource(IdString64("package").id, boot, parts[0]);
        writer.resource(lua_resource_type(), IdString64("boot_script").id, parts[1]);
        writer.resource(IdString64("data").id, IdString64("one").id, parts[2], parts[3]);
        for (const test::DatabaseIndexEntry &entry : writer.entries()) {
            for (u64 hash : {entry.data_hash, entry.stream_hash}) {
                if (!hash)
                    continue;
                const std::vector<u8> *bytes = &parts[0];
                for (const std::vector<u8> &part : parts)
                    if (test::database_content_hash(part) == hash)
                        bytes = &part;
                files.push_back({test::database_data_file_name(hash), *bytes});
            }
        }
        std::vector<test::DatabaseIndexEntry> sorted = writer.entries();
        std::sort(sorted.begin(), sorted.end(), [](const auto &a, const auto &b) {
            return a.type_id != b.type_id ? a.type_id < b.type_id : a.name_id < b.name_id;
        });
        files.push_back({"exploded_database.db", test::write_database_index(sorted, 1)});
    } else {
        char name[BUNDLE_NAME_CAPACITY];
        bundle_name(boot, name);
        files.push_back({name, stored ? parts[0] : test::BundleWriter::write_bundle_file(parts[0])});
        files.push_back({std::string(name) + ".stream", parts[1]});
    }
    for (const auto &[name, bytes] : files)
        file_system.add(name.c_str(), bytes.data(), bytes.size());

    static ProxyAllocator *thread_allocator = new ProxyAllocator("fuzz_threads", *default_allocator(), 1);
    static ThreadRegistry *registry = new ThreadRegistry(*thread_allocator, "main");
    fuzz::CheckedAllocator allocator(NAME);
    {
        std::unique_ptr<ExplodedDatabase> database;
        if (database_layout)
            database = std::make_unique<ExplodedDatabase>(file_system, allocator);
        ResourceLoader loader(*registry, database.get());
        ResourceManager manager(loader);
        register_resource_types(manager, ResourceTypeContext{});
        {
            ResourcePackage package(allocator, manager, IdString32("boot").id);
            if (database_layout)
                package.open_package_resource(boot);
            else
                package.open_bundles(file_system, boot, nullptr);
            package.load();
            package.flush();
            FUZZ_CHECK(NAME, package.is_done() && package.has_loaded());
            Array<PackageResourceName> loaded(allocator);
            package.loaded_resources(loaded);
            read_streams(manager, loaded, allocator);
            LuaChunk chunk;
            if (find_lua_chunk(&manager, IdString64("boot_script").id, chunk))
                FUZZ_CHECK(NAME, chunk.size == 0 || chunk.bytes != nullptr);
            package.unload();
            for (const PackageResourceName &resource : loaded)
                FUZZ_CHECK(NAME, !manager.is_loaded(resource.type, resource.name));
        }
    }
}
