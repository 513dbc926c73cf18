// The mod manager: finds mods (extra bundles in the "mods" directory beside the game's data) on its "ModManager"
// command thread, keeps each mod's description and "package" resources, and turns a mod package into an ordinary
// ResourcePackage. In mode 1 (the directory holds the game's bundles) such a package reads what the mod's bundle
// has from there and the rest from as few game bundles as a greedy cover finds.
// Threads: every operation is for the main thread; the scan runs on the command thread, and the lists it fills are
// read only once is_scanning() has seen it end (mods() answers 0 before). The "mod_manager" proxy is locked.
// Failure: mods are third-party files. Unreadable entries are skipped with a warning under "ModManager"; a bad
// index, an unknown package or a scan in progress gives an empty description or a null package, never a crash.
// Packages handed out must be released (release_resource_package) before the manager is destroyed.
//   manager->start_scan();  ... while (manager->is_scanning()) ...;  manager->resource_package(rm, 0, id);
#pragma once

#include "foundation/command_thread.h"
#include "foundation/proxy_allocator.h"

namespace ironfern {

class DiskFileSystem;
class ResourceManager;
class ResourcePackage;
class ThreadRegistry;
struct GameBundleRecord;
struct ModRecord;

// A mod's description: the bytes of its `mod` resource after the compiler's header. Valid until the next scan.
struct ModInfo {
    const u8 *data;
    u32 size;
};

class ModManager {
public:
    // mode 1: directory holds the game's bundles; mode 0: it holds loose data. Starts the command thread; scans
    // nothing yet.
    ModManager(ThreadRegistry &registry, const char *directory, u32 mode);
    // Lets a scan in progress finish, joins the thread and frees every record and both file systems.
    virtual ~ModManager();
    ModManager(const ModManager &) = delete;
    ModManager &operator=(const ModManager &) = delete;

    // Drops the mod list and starts a scan; false when one is already running (or the thread cannot start).
    virtual bool start_scan();
    // Completes a finished scan, then answers whether one is still running. Poll it to see a scan end.
    virtual bool is_scanning();
    // 0 while scanning.
    virtual u32 mods();
    // Empty for an index out of range, while scanning, or for a description shorter than its header.
    virtual ModInfo info(u32 index);
    // A new package over the mod's package package_name, or null (logged) when there is none.
    virtual ResourcePackage *resource_package(ResourceManager &manager, u32 index, u64 package_name);
    virtual void release_resource_package(ResourcePackage *package);

    // The scan's two steps, on the command thread.
    void scan_game_bundles();
    void scan_mods();

    u32 mode() const { return m_mode; }
    u32 game_bundle_count() const { return m_game_bundles.size(); }
    Allocator &allocator() { return m_allocator; }

private:
    friend class ModScanCommand;

    void destroy_mods();
    ResourcePackage *build_bundle_package(ResourceManager &manager, const ModRecord &mod, u64 package_name,
                                          const void *listing);

    ProxyAllocator m_allocator;
    DiskFileSystem *m_mods_file_system = nullptr;
    DiskFileSystem *m_game_file_system = nullptr;
    Array<ModRecord *> m_mods;
    Array<GameBundleRecord *> m_game_bundles;
    u32 m_mode;
    CommandThread m_command_thread;
    bool m_scanning = false;
};

// A manager from allocator (see ModManager); destroy it with destroy_mod_manager and the same allocator.
ModManager *create_mod_manager(Allocator &allocator, ThreadRegistry &registry, const char *directory, u32 mode);
void destroy_mod_manager(Allocator &allocator, ModManager *manager);

} // namespace ironfern
