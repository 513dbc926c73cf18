// What the mod manager keeps of each bundle it reads on its scan thread: a mod's name, index, description and
// "package" resources (ModRecord), and a game bundle's name and index (GameBundleRecord). Records are built by
// read_mod / read_game_bundle on the "ModManager" thread and read on the main thread only after the scan has
// completed; a record owns every buffer it holds, all on the allocator it was built with (locked when shared).
// Failure: mods are third-party files. A file that is not a readable bundle gives null (with a warning naming it
// under "ModManager", besides what the bundle reader logged); nothing is half-built.
#pragma once

#include "foundation/dynamic_string.h"
#include "resource/package_listing.h"

namespace ironfern {

class FileSystem;

// The IdString64 of "mod": the resource holding a mod's description.
inline constexpr u64 MOD_TYPE_ID = 0x3fcdd69156a46417ull;
// The IdString64 of "package": compiled package listings.
inline constexpr u64 PACKAGE_TYPE_ID = 0xad9c6d9ed1e5e77aull;
// The leading bytes of a mod resource that belong to the tool that compiled it; the description follows them.
inline constexpr u32 MOD_DESCRIPTION_HEADER_SIZE = 16;

// One "package" resource of a mod: its name id and a copy of its bytes (a package listing) in a block of its own.
struct ModPackage {
    u64 name;
    void *block;
    u32 size;
};

struct ModRecord {
    explicit ModRecord(Allocator &allocator)
        : allocator(&allocator), name(allocator), resources(allocator), description(allocator), packages(allocator)
    {}
    // Frees every package block, then the description, the resources and the name.
    ~ModRecord();
    ModRecord(const ModRecord &) = delete;
    ModRecord &operator=(const ModRecord &) = delete;

    // The first package named package_name; null when the mod has none.
    const ModPackage *find_package(u64 package_name) const;

    Allocator *allocator;
    // The mod's file name in "mods".
    DynamicString name;
    // The mod bundle's index, in its order.
    Array<PackageResourceName> resources;
    // The bytes of the mod's `mod` resource (the last one when it has several); empty without one.
    Array<u8> description;
    Array<ModPackage> packages;
};

struct GameBundleRecord {
    explicit GameBundleRecord(Allocator &allocator) : allocator(&allocator), name(allocator), resources(allocator) {}

    Allocator *allocator;
    // The bundle's file name.
    DynamicString name;
    Array<PackageResourceName> resources;
};

// Reads the bundle name of file_system into a new record from allocator: its index and the bytes of its `mod`
// and "package" resources. Null when the bundle cannot be read.
ModRecord *read_mod(FileSystem &file_system, const char *name, Allocator &allocator);
// Reads the index of the bundle name of file_system into a new record from allocator; null when it cannot.
GameBundleRecord *read_game_bundle(FileSystem &file_system, const char *name, Allocator &allocator);

} // namespace ironfern
