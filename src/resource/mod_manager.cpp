/*
 * Scanning runs on a worker thread and the rest on the main thread, with m_scanning deciding which
 * side may touch the lists. start_scan empties the mod list, raises the flag and posts a
 * ModScanCommand; the command fills m_mods and, in mode 1, m_game_bundles; is_scanning collects
 * the result, which lowers the flag. From then on an index below mods() leads to a description or
 * a package. In mode 0 a package is built straight from the block the scan kept; in mode 1 its
 * listing is resolved against the mod's own bundle first and the game's bundles after it.
 */
#include "resource/mod_manager.h"

#include "foundation/id_string.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/string_utils.h"
#include "resource/disk_file_system.h"
#include "resource/file_system_helpers.h"
#include "resource/mod_record.h"
#include "resource/path.h"
#include "resource/resource_cover.h"
#include "resource/resource_package.h"
#include "resource/resource_package_part.h"

namespace ironfern {

namespace mod_manager_detail {

constexpr const char CATEGORY[] = "ModManager";
constexpr const char GAME_BUNDLE_CHARACTERS[] = "0123456789abcdef";

// Hides dot entries from both scans. Directories and plain files pass alike, because whether an
// entry is a bundle is settled later by reading it.
bool keep_visible(bool, const char *, const char *name, void *)
{
    return name[0] != '.';
}

// A game bundle is named by 16 lower-case hexadecimal digits; patches and stream files are not whole bundles.
bool is_game_bundle_name(const char *name)
{
    return std::strlen(name) == 16 && string_has_only_chars(name, GAME_BUNDLE_CHARACTERS);
}

// A package resource comes from a third-party bundle: its counts must fit the bytes it has.
bool listing_fits(const ModPackage &package)
{
    // The counts stand in the header, so a whole header must be present before they are read.
    // build_bundle_package loops up to resource_count on the strength of this check.
    if (package.size < PackageListing::HEADER_SIZE)
        return false;
    const PackageListing *listing = static_cast<const PackageListing *>(package.block);
    return PackageListing::byte_size(listing->resource_count, listing->override_count) <= package.size;
}

} // namespace mod_manager_detail

// Reads the game's bundles (once per manager) and the mods, on the command thread.
class ModScanCommand : public Command {
public:
    explicit ModScanCommand(ModManager &manager) : m_manager(&manager) {}

    void execute() override
    {
        // Game bundle records survive from scan to scan, so a filled list skips this step; a scan
        // that found no bundle tries again next time.
        if (m_manager->m_mode == 1 && m_manager->m_game_bundles.empty())
            m_manager->scan_game_bundles();
        m_manager->scan_mods();
    }
    bool complete() override
    {
        // The flag drops here, when the main thread collects the finished command, and not at the
        // end of execute: until then the main thread must keep off the lists.
        m_manager->m_scanning = false;
        return true;
    }

private:
    ModManager *m_manager;
};

// m_allocator is declared first, so it exists before the lists and the thread built on it. Outside
// mode 1 m_game_file_system stays null, which scan_game_bundles tests.
ModManager::ModManager(ThreadRegistry &registry, const char *directory, u32 mode)
    : m_allocator("mod_manager", *default_allocator(), 1), m_mods(m_allocator), m_game_bundles(m_allocator),
      m_mode(mode), m_command_thread(m_allocator, registry, "ModManager")
{
    DynamicString mods_directory = path_join(directory, "mods", m_allocator);
    m_mods_file_system = m_allocator.make_new<DiskFileSystem>(mods_directory.c_str());
    if (m_mode == 1)
        m_game_file_system = m_allocator.make_new<DiskFileSystem>(directory);
}

ModManager::~ModManager()
{
    // The scan thread writes the lists: it must be gone before they are freed.
    m_command_thread.stop();
    destroy_mods();
    for (GameBundleRecord *record : m_game_bundles)
        m_allocator.make_delete(record);
    m_game_bundles.set_capacity(0);
    m_mods.set_capacity(0);
    // Packages live in m_allocator and in mode 1 open their bundles through these file systems, so
    // all of them must have been released by now.
    m_allocator.make_delete(m_game_file_system);
    m_allocator.make_delete(m_mods_file_system);
}

// Called only when no scan is running: by start_scan before it posts the command and by the
// destructor after the thread has stopped.
void ModManager::destroy_mods()
{
    for (ModRecord *record : m_mods)
        m_allocator.make_delete(record);
    m_mods.clear();
}

bool ModManager::start_scan()
{
    if (m_scanning)
        return false;
    // The thread is checked before anything is dropped, so a failed start leaves the previous mod
    // list usable.
    if (!m_command_thread.running() && !m_command_thread.start("ModManager")) {
        log_error(mod_manager_detail::CATEGORY, "Cannot scan for mods: the \"ModManager\" thread does not run");
        return false;
    }
    m_scanning = true;
    // Packages built earlier hold copies of what they took, so the records can go.
    destroy_mods();
    // Posting comes last: from here the worker may append to m_mods, so the flag must already be
    // up and the old records gone.
    m_command_thread.post(m_allocator.make_new<ModScanCommand>(*this));
    return true;
}

// This poll is what ends a scan for the caller. mods() and info() do not collect results, so
// without it they go on answering as if the scan were running.
bool ModManager::is_scanning()
{
    m_command_thread.collect_results();
    return m_scanning;
}

u32 ModManager::mods()
{
    // The flag is tested first because even the size may be changing under the worker.
    return m_scanning ? 0 : m_mods.size();
}

ModInfo ModManager::info(u32 index)
{
    // While scanning the worker is rebuilding the list: an index kept from before must not reach it.
    if (m_scanning || index >= m_mods.size())
        return {nullptr, 0};
    const Array<u8> &description = m_mods[index]->description;
    if (description.size() < MOD_DESCRIPTION_HEADER_SIZE)
        return {nullptr, 0};
    // The result points into the record, not to a copy, which is why the next start_scan
    // invalidates it. A description exactly as long as the header gives a non-null pointer with
    // size 0.
    return {description.data() + MOD_DESCRIPTION_HEADER_SIZE, description.size() - MOD_DESCRIPTION_HEADER_SIZE};
}

ResourcePackage *ModManager::resource_package(ResourceManager &manager, u32 index, u64 package_name)
{
    if (m_scanning) {
        log_error(mod_manager_detail::CATEGORY, format_message("Mod %u: no package %s while a scan runs", index,
                                                               format_id64(IdString64::from_id(package_name))));
        return nullptr;
    }
    if (index >= m_mods.size()) {
        log_error(mod_manager_detail::CATEGORY,
                  format_message("Mod index %u is out of range (%u mods)", index, m_mods.size()));
        return nullptr;
    }
    const ModRecord &mod = *m_mods[index];
    const ModPackage *package = mod.find_package(package_name);
    if (!package || !package->block) {
        log_warning(mod_manager_detail::CATEGORY, format_message("Mod \"%s\" has no package %s", mod.name.c_str(),
                                                                 format_id64(IdString64::from_id(package_name))));
        return nullptr;
    }
    if (!mod_manager_detail::listing_fits(*package)) {
        log_error(mod_manager_detail::CATEGORY,
                  format_message("Mod \"%s\": package %s lists more than its %u bytes hold", mod.name.c_str(),
                                 format_id64(IdString64::from_id(package_name)), package->size));
        return nullptr;
    }
    if (m_mode == 1)
        return build_bundle_package(manager, mod, package_name, package->block);
    // Only the upper half of the name is passed on: 0x1122334455667788 becomes 0x11223344.
    ResourcePackage *result = m_allocator.make_new<ResourcePackage>(m_allocator, manager, u32(package_name >> 32));
    result->add_part()->add_resources(package->block, package->size);
    return result;
}

ResourcePackage *ModManager::build_bundle_package(ResourceManager &manager, const ModRecord &mod, u64 package_name,
                                                  const void *listing_bytes)
{
    const PackageListing &listing = *static_cast<const PackageListing *>(listing_bytes);
    ResourcePackage *result = m_allocator.make_new<ResourcePackage>(m_allocator, manager, u32(package_name >> 32));
    ResourceIdSet needed(m_allocator);
    for (u32 i = 0; i < listing.resource_count; ++i)
        needed.insert(listing.resources()[i]);

    // The mod's bundle takes its share first, so a resource that both it and a game bundle hold
    // comes from the mod. Its part is added even when it covers nothing.
    Array<PackageResourceName> covered(m_allocator);
    take_covered_resources(needed, mod.resources.data(), mod.resources.size(), covered);
    result->add_part()->open_bundle_with_list(*m_mods_file_system, mod.name.c_str(), covered.data(), covered.size());

    // Each pass adds one part and relies on take_covered_resources removing what it found from
    // needed; otherwise the loop would not end. With five resources listed and two in the mod,
    // three remain: a game bundle holding two of them and another holding the last make three
    // parts in all.
    while (!needed.empty()) {
        const GameBundleRecord *bundle = best_covering_bundle(needed, m_game_bundles.data(), m_game_bundles.size());
        if (!bundle) {
            // Nothing holds what is left: the package goes without it rather than search for ever.
            Array<char> names(m_allocator);
            for (const ResourceIdSet::Entry &entry : needed)
                names.append_format("%s%016llx.%016llx", names.empty() ? "" : ", ", (unsigned long long)entry.key.name,
                                    (unsigned long long)entry.key.type);
            names.push_back('\0');
            log_warning(mod_manager_detail::CATEGORY,
                        format_message("Mod \"%s\": package %s leaves out %u resources that no bundle holds: %s",
                                       mod.name.c_str(), format_id64(IdString64::from_id(package_name)), needed.size(),
                                       names.data()));
            break;
        }
        // Emptied so that the new part lists only what this bundle supplies, not what earlier
        // parts already took.
        covered.clear();
        take_covered_resources(needed, bundle->resources.data(), bundle->resources.size(), covered);
        result->add_part()->open_bundle_with_list(*m_game_file_system, bundle->name.c_str(), covered.data(),
                                                  covered.size());
    }
    return result;
}

void ModManager::release_resource_package(ResourcePackage *package)
{
    // Must be the allocator resource_package built the package from, so callers hand packages back
    // here instead of deleting them.
    m_allocator.make_delete(package);
}

void ModManager::scan_game_bundles()
{
    // The empty path asks for the file system's root; a missing directory simply leaves the list
    // empty.
    if (!m_game_file_system || !m_game_file_system->exists(""))
        return;
    Array<DynamicString> names(m_allocator);
    list_filtered(*m_game_file_system, "", names, &mod_manager_detail::keep_visible, nullptr);
    for (const DynamicString &name : names) {
        if (!mod_manager_detail::is_game_bundle_name(name.c_str()))
            continue;
        if (GameBundleRecord *record = read_game_bundle(*m_game_file_system, name.c_str(), m_allocator))
            m_game_bundles.push_back(record);
    }
}

// A mod's index is its place among the readable entries in listing order: if the first of three
// entries cannot be read, the second becomes mod 0 and the third mod 1. Indices may therefore
// shift between scans and should not be kept across them.
void ModManager::scan_mods()
{
    if (!m_mods_file_system->exists(""))
        return;
    Array<DynamicString> names(m_allocator);
    list_filtered(*m_mods_file_system, "", names, &mod_manager_detail::keep_visible, nullptr);
    for (const DynamicString &name : names)
        if (ModRecord *record = read_mod(*m_mods_file_system, name.c_str(), m_allocator))
            m_mods.push_back(record);
}

ModManager *create_mod_manager(Allocator &allocator, ThreadRegistry &registry, const char *directory, u32 mode)
{
    // The manager itself lives in the caller's allocator, while its records, file systems and
    // packages live in its own m_allocator.
    return allocator.make_new<ModManager>(registry, directory, mode);
}

void destroy_mod_manager(Allocator &allocator, ModManager *manager)
{
    allocator.make_delete(manager);
}

} // namespace ironfern
