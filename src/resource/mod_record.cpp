/*
 * Turns bundle files into records that stay valid after the bundle is closed. Both readers open a
 * BundleReader, copy its index into a new record and return null when there is no readable index.
 * read_mod then makes one forward pass over the data to keep the description and the package
 * blocks, while read_game_bundle stops at the index. The caller owns the returned record and
 * deletes it through the same allocator.
 */
#include "resource/mod_record.h"

#include "foundation/log.h"
#include "resource/bundle_reader.h"

namespace ironfern {

namespace mod_record_detail {

constexpr const char CATEGORY[] = "ModManager";

// The record outlives the reader that supplied the index, so it needs its own copy. An empty index
// skips the memcpy, as neither pointer need be valid then.
void copy_index(const PackageListing &index, Array<PackageResourceName> &out)
{
    out.resize(index.resource_count);
    if (index.resource_count)
        std::memcpy(static_cast<void *>(out.data()), index.resources(),
                    u64(index.resource_count) * sizeof(PackageResourceName));
}

// The bytes of (type, name), which stands ahead in the bundle; false when they cannot be had.
bool read_resource_bytes(BundleReader &reader, const PackageResourceName &pair, BundleResource &found, Array<u8> &out)
{
    reader.find_resource(pair.type, pair.name, found);
    if (found.missing)
        return false;
    // The size is the record's claim: the array grows only as bytes actually arrive, so a claim the data does not
    // back fails at the first piece that finds nothing.
    constexpr u32 PIECE = 0x10000;
    const u64 size = found.reader.size();
    // Array sizes and the piece arithmetic below are 32-bit, so a larger claim is refused before
    // any cast could cut it short.
    if (size > 0xffffffffull)
        return false;
    out.clear();
    // A size of 150000 is read as 65536, 65536 and 18928 bytes. After a failed piece the loop
    // stops and out holds partial data, which the caller must not use; a size of 0 reads nothing
    // and succeeds.
    for (u64 at = 0; at < size && !found.reader.failed();) {
        const u32 piece = size - at < PIECE ? u32(size - at) : PIECE;
        out.resize(u32(at + piece));
        found.reader.read_bytes(out.data() + at, piece);
        at += piece;
    }
    return !found.reader.failed();
}

} // namespace mod_record_detail

// The blocks are raw allocations made by read_mod, so the record has to return them to that same
// allocator itself.
ModRecord::~ModRecord()
{
    for (ModPackage &package : packages)
        allocator->deallocate(package.block);
}

// With duplicate names the first one read wins. The pointer leads into the packages array and
// lasts only as long as the record.
const ModPackage *ModRecord::find_package(u64 package_name) const
{
    for (const ModPackage &package : packages)
        if (package.name == package_name)
            return &package;
    return nullptr;
}

ModRecord *read_mod(FileSystem &file_system, const char *name, Allocator &allocator)
{
    BundleReader reader(file_system, name, "");
    const PackageListing *index = reader.read_index();
    if (!index) {
        log_warning(mod_record_detail::CATEGORY, format_message("Skipped mod \"%s\": not a readable bundle", name));
        return nullptr;
    }
    ModRecord *record = allocator.make_new<ModRecord>(allocator);
    record->name.assign(name);
    mod_record_detail::copy_index(*index, record->resources);

    BundleResource found(allocator);
    Array<u8> bytes(allocator);
    // find_resource only reads forward: the resources are taken in the index's order, each once.
    for (const PackageResourceName &pair : record->resources) {
        if (pair.type != MOD_TYPE_ID && pair.type != PACKAGE_TYPE_ID)
            continue;
        if (!mod_record_detail::read_resource_bytes(reader, pair, found, bytes)) {
            log_warning(mod_record_detail::CATEGORY,
                        format_message("Mod \"%s\": resource %016llx.%016llx has no readable data; left out", name,
                                       (unsigned long long)pair.name, (unsigned long long)pair.type));
            // One bad resource does not cost the whole mod: the record is still returned with
            // whatever else could be read.
            continue;
        }
        if (pair.type == MOD_TYPE_ID) {
            // Swapping hands the bytes over without a copy; the buffer received in exchange is
            // cleared by the next read. If a bundle has several such resources, the last one
            // stays.
            record->description.swap(bytes);
            continue;
        }
        // An empty package still asks for one byte, since a null block counts as no package in
        // ModManager::resource_package.
        MemoryBlock block = allocator.allocate(bytes.size() ? bytes.size() : 1, 4);
        if (!block.pointer) {
            log_warning(mod_record_detail::CATEGORY,
                        format_message("Mod \"%s\": no memory for package %016llx (%u bytes); left out", name,
                                       (unsigned long long)pair.name, bytes.size()));
            continue;
        }
        if (bytes.size())
            std::memcpy(block.pointer, bytes.data(), bytes.size());
        // The record owns the block from here on and frees it in its destructor.
        record->packages.push_back({pair.name, block.pointer, bytes.size()});
    }
    // The window readers share the decoded stream, which close releases.
    found.reader.reset(SharedRef<InputStream>(), 0, 0);
    reader.close();
    return record;
}

// Choosing bundles to cover a package needs only the names each one holds, so no resource data is
// read here.
GameBundleRecord *read_game_bundle(FileSystem &file_system, const char *name, Allocator &allocator)
{
    BundleReader reader(file_system, name, "");
    const PackageListing *index = reader.read_index();
    if (!index) {
        log_warning(mod_record_detail::CATEGORY,
                    format_message("Skipped game bundle \"%s\": not a readable bundle", name));
        return nullptr;
    }
    GameBundleRecord *record = allocator.make_new<GameBundleRecord>(allocator);
    record->name.assign(name);
    mod_record_detail::copy_index(*index, record->resources);
    reader.close();
    return record;
}

} // namespace ironfern
