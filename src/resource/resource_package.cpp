/*
 * Builds a package as an ordered list of parts, from bundle files or from a listing loaded through
 * the manager, and passes each package operation on to those parts in order. Parts are added
 * first, then load starts them, and flush or repeated update calls finish them. Both finishing
 * paths share one flag that keeps the callbacks to a single run per load, and unload clears it. A
 * package without parts counts as loaded and done at once, so its first flush or update runs the
 * callbacks.
 */
#include "resource/resource_package.h"

#include "foundation/id_string.h"
#include "foundation/log.h"
#include "resource/bundle_name.h"
#include "resource/data_source.h"
#include "resource/file_system.h"
#include "resource/package_opener.h"
#include "resource/resource_loader.h"
#include "resource/resource_manager.h"
#include "resource/resource_package_part.h"

namespace ironfern {

namespace resource_package_detail {

constexpr const char *CATEGORY = "ResourcePackage";

u64 package_type()
{
    static const u64 type = IdString64("package").id;
    return type;
}

} // namespace resource_package_detail

// The proxy allocator is declared before both arrays, so it exists when they are constructed with
// it and is destroyed after them. Keep that member order.
ResourcePackage::ResourcePackage(Allocator &allocator, ResourceManager &manager, u32 package_id)
    : m_allocator("ResourcePackage", allocator, 1), m_manager(&manager), m_package_id(package_id),
      m_parts(m_allocator), m_callbacks(m_allocator)
{
}

// The array holds plain pointers, so each part must be deleted by hand, through the allocator that
// made it, while that allocator still exists.
ResourcePackage::~ResourcePackage()
{
    for (u32 i = 0; i < m_parts.size(); ++i)
        m_allocator.make_delete(m_parts[i]);
    m_parts.set_capacity(0);
    m_callbacks.set_capacity(0);
}

ResourcePackagePart *ResourcePackage::add_part()
{
    ResourcePackagePart *part = m_allocator.make_new<ResourcePackagePart>(m_allocator, *m_manager, m_package_id);
    m_parts.push_back(part);
    return part;
}

ResourcePackagePart *ResourcePackage::add_bundle_part(FileSystem &file_system, const char *path)
{
    ResourcePackagePart *part = add_part();
    DynamicString stream_path(m_allocator, path);
    // Replacing zero characters at the end appends the suffix: "data/boot" gives
    // "data/boot.stream".
    stream_path.replace_range(stream_path.length(), 0, ".stream");
    part->open_bundle(file_system, path, stream_path.c_str());
    return part;
}

void ResourcePackage::open_bundles(FileSystem &file_system, u64 package_name, PackageOpener *opener)
{
    // The resolved id names the base bundle, its patches and what the opener receives, so an
    // overridden package uses the replacement's own patches.
    u64 name_id = m_manager->resolve_name(resource_package_detail::package_type(), package_name);
    char name[BUNDLE_NAME_CAPACITY];
    char stream[BUNDLE_NAME_CAPACITY];
    bundle_name(name_id, name);
    bundle_stream_name(name, stream);
    add_part()->open_bundle(file_system, name, stream);
    // Patches stand in front of the base bundle, the newest first, so that the newest copy of a resource is the
    // one loaded; the first missing number ends the search.
    for (u32 patch = 0;; ++patch) {
        bundle_patch_name(name_id, patch, name);
        if (!file_system.exists(name))
            break;
        bundle_stream_name(name, stream);
        ResourcePackagePart *part = add_part();
        part->open_bundle(file_system, name, stream);
        // add_part appended the new part, so the others move up one place, from the back so that
        // none is overwritten, and it takes the front. With patch 0 and the base present, adding
        // patch 1 turns [p0, base, p1] into [p1, p0, base].
        for (u32 i = m_parts.size() - 1; i > 0; --i)
            m_parts[i] = m_parts[i - 1];
        m_parts[0] = part;
    }
    if (opener)
        opener->open(m_package_id, &name_id, m_allocator, m_parts);
}

bool ResourcePackage::open_package_resource(u64 package_name)
{
    using namespace resource_package_detail;
    const u64 type = package_type();
    DataSource *source = m_manager->loader().data_source();
    if (!source || !m_manager->source_has(type, package_name)) {
        log_error(CATEGORY, format_message("Package %s not found: the data has no \"package\" resource of that "
                                           "name; it loads nothing",
                                           format_id64(IdString64::from_id(package_name))));
        return false;
    }
    m_manager->load(type, package_name, nullptr);
    // load only queues the request; waiting on a fence issued after it ensures the request has
    // been processed before loaded_data is asked for the result.
    m_manager->wait_for_fence(m_manager->insert_fence());
    // The listing is outside data: its counts are checked against the size of the resource's own bytes.
    u64 size = 0;
    {
        SharedRef<InputStream> stream = source->open_data(type, package_name, m_allocator);
        if (stream)
            size = stream->size();
    }
    void *data = m_manager->loaded_data(type, package_name);
    // The marker is the non-null address 1, so it must become null before add_resources could take
    // it for a listing.
    if (data == ResourceManager::missing_marker())
        data = nullptr;
    // Made directly instead of with add_part, so a part whose listing is rejected never enters
    // m_parts and can be deleted without leaving a dangling pointer there.
    ResourcePackagePart *part = m_allocator.make_new<ResourcePackagePart>(m_allocator, *m_manager, m_package_id);
    const bool added = part->add_resources(data, size);
    // Releases the reference taken by the load above, on success and failure alike. It must follow
    // add_resources, which needs the data still in memory.
    m_manager->unload(type, package_name, nullptr);
    if (!added) {
        log_error(CATEGORY, format_message("Package %s: its \"package\" resource cannot be read; it loads nothing",
                                           format_id64(IdString64::from_id(package_name))));
        m_allocator.make_delete(part);
        return false;
    }
    m_parts.push_back(part);
    return true;
}

// The context is stored as given and never freed here, so it must stay valid until the callbacks
// have run. A callback added after they ran waits until the package is unloaded and done again.
void ResourcePackage::add_callback(void *context, ResourcePackageCallback function)
{
    m_callbacks.push_back({context, function});
}

void ResourcePackage::run_callbacks()
{
    // Set before the loop so that a callback which calls flush or update on this package does not
    // start the callbacks a second time.
    m_callbacks_run = true;
    for (u32 i = 0; i < m_callbacks.size(); ++i)
        m_callbacks[i].function(m_callbacks[i].context);
}

void ResourcePackage::load()
{
    for (u32 i = 0; i < m_parts.size(); ++i)
        m_parts[i]->load();
}

bool ResourcePackage::has_loaded()
{
    for (u32 i = 0; i < m_parts.size(); ++i)
        if (!m_parts[i]->has_loaded())
            return false;
    return true;
}

bool ResourcePackage::is_done()
{
    for (u32 i = 0; i < m_parts.size(); ++i)
        if (!m_parts[i]->is_done())
            return false;
    return true;
}

void ResourcePackage::flush()
{
    // Every outstanding fence first, so that all parts' loads overlap before any part is flushed.
    for (u32 i = 0; i < m_parts.size(); ++i)
        m_parts[i]->advance_to_loaded();
    for (u32 i = 0; i < m_parts.size(); ++i)
        m_parts[i]->flush();
    // A package flushed before its load is not done; its callbacks wait for the flush or update that finishes it.
    if (!m_callbacks_run && is_done())
        run_callbacks();
}

// The parts stay in the list, so the package can be loaded again without reopening its bundles.
void ResourcePackage::unload()
{
    for (u32 i = 0; i < m_parts.size(); ++i)
        m_parts[i]->unload();
    // A package loaded again runs its callbacks again when it is done again.
    m_callbacks_run = false;
}

void ResourcePackage::loaded_resources(Array<PackageResourceName> &out_resources)
{
    for (u32 i = 0; i < m_parts.size(); ++i)
        m_parts[i]->loaded_resources(out_resources);
}

ResourcePackageProgress ResourcePackage::update(i32 budget)
{
    ResourcePackageProgress sum;
    for (u32 i = 0; i < m_parts.size(); ++i) {
        ResourcePackageProgress progress = m_parts[i]->update(budget);
        sum.done += progress.done;
        sum.total += progress.total;
    }
    if (!m_callbacks_run && is_done())
        run_callbacks();
    return sum;
}

} // namespace ironfern
