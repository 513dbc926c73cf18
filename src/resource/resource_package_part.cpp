// States of a part: Created -> ReadingIndex (bundle parts) -> Loading -> Loaded -> Flushed -> Unloaded, and from
// Unloaded back to the start by load. load() requests everything behind one load fence; update() requests one
// resource per step and waits for each, so its requests are never outstanding when it returns. The m_taken flags
// record exactly which references this part holds, which is what unload gives back.
#include "resource/resource_package_part.h"

#include "foundation/id_string.h"
#include "foundation/log.h"
#include "os/clock.h"
#include "resource/bundle_reader.h"
#include "resource/resource_manager.h"

#include <cstring>

namespace ironfern {

namespace resource_package_part_detail {

constexpr const char *CATEGORY = "ResourcePackage";

} // namespace resource_package_part_detail

ResourcePackagePart::ResourcePackagePart(Allocator &package_allocator, ResourceManager &manager, u32 package_id)
    : m_allocator("ResourcePackage", package_allocator, 1), m_manager(&manager), m_package_id(package_id),
      m_resources(m_allocator), m_flag_overrides(m_allocator), m_taken(m_allocator), m_timer(performance_counter())
{}

ResourcePackagePart::~ResourcePackagePart()
{
    // Requests in flight point at the bundle reader and the index slot, and loaded resources keep the reader as
    // their stream source: both must be settled before the reader goes.
    if (m_state != CREATED && m_state != UNLOADED)
        unload();
    if (m_bundle_reader) {
        m_bundle_reader->close();
        m_allocator.make_delete(m_bundle_reader);
        m_bundle_reader = nullptr;
    }
}

bool ResourcePackagePart::add_resources(const void *listing, u64 size)
{
    using namespace resource_package_part_detail;
    if (!listing || size < PackageListing::HEADER_SIZE) {
        log_error(CATEGORY, format_message("Package `%s`: no package listing (%llu bytes); it loads nothing",
                                           format_id32(IdString32::from_id(m_package_id)), (unsigned long long)size));
        return false;
    }
    PackageListing header;
    std::memcpy(&header, listing, PackageListing::HEADER_SIZE);
    if (PackageListing::byte_size(header.resource_count, header.override_count) > size) {
        log_error(CATEGORY, format_message("Package `%s`: the listing counts %u resources and %u overrides, more "
                                           "than its %llu bytes hold; it loads nothing",
                                           format_id32(IdString32::from_id(m_package_id)), header.resource_count,
                                           header.override_count, (unsigned long long)size));
        return false;
    }
    const u8 *bytes = static_cast<const u8 *>(listing) + PackageListing::HEADER_SIZE;
    const u32 first = m_resources.size();
    m_resources.resize(first + header.resource_count);
    if (header.resource_count)
        std::memcpy(m_resources.data() + first, bytes, u64(header.resource_count) * sizeof(PackageResourceName));
    bytes += u64(header.resource_count) * sizeof(PackageResourceName);
    const u32 first_override = m_flag_overrides.size();
    m_flag_overrides.resize(first_override + header.override_count);
    if (header.override_count)
        std::memcpy(m_flag_overrides.data() + first_override, bytes,
                    u64(header.override_count) * sizeof(FlagOverrideRecord));
    m_taken.resize(m_resources.size());
    for (u32 i = first; i < m_taken.size(); ++i)
        m_taken[i] = 0;
    return true;
}

void ResourcePackagePart::open_bundle(FileSystem &file_system, const char *bundle_path, const char *stream_path)
{
    if (m_bundle_reader)
        m_allocator.make_delete(m_bundle_reader);
    m_bundle_reader = m_allocator.make_new<BundleReader>(file_system, bundle_path, stream_path);
}

void ResourcePackagePart::open_bundle_with_list(FileSystem &file_system, const char *bundle_path,
                                                const PackageResourceName *pairs, u32 count)
{
    m_listing_given = true;
    open_bundle(file_system, bundle_path, "");
    for (u32 i = 0; i < count; ++i) {
        m_resources.push_back(pairs[i]);
        m_taken.push_back(0);
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Loading
// ---------------------------------------------------------------------------------------------------------------

void ResourcePackagePart::begin_load()
{
    m_timer = performance_counter();
    m_requested = 0;
    m_flushed = 0;
    m_load_fence_issued = false;
    for (u32 i = 0; i < m_taken.size(); ++i)
        m_taken[i] = 0;
    if (m_bundle_reader) {
        // A bundle's own listing is read anew on every load; what an earlier load read must not be listed twice.
        if (!m_listing_given) {
            m_resources.clear();
            m_flag_overrides.clear();
            m_taken.clear();
        }
        m_index = nullptr;
        m_manager->load_bundle_index(m_bundle_reader, &m_index);
        m_index_fence = m_manager->insert_fence();
        m_state = READING_INDEX;
    } else {
        m_manager->add_flag_overrides(m_flag_overrides.data(), m_flag_overrides.size());
        m_flag_overrides_added = true;
        m_state = LOADING;
    }
}

void ResourcePackagePart::take_index(bool request_all_now)
{
    using namespace resource_package_part_detail;
    m_manager->wait_for_fence(m_index_fence);
    if (!m_index) {
        // The reader has logged why; the part completes without resources instead of reading nothing as a listing.
        log_error(CATEGORY,
                  format_message("Package `%s`: bundle \"%s\" could not be read; it loads nothing from it",
                                 format_id32(IdString32::from_id(m_package_id)), m_bundle_reader->bundle_path()));
        m_resources.clear();
        m_flag_overrides.clear();
        m_taken.clear();
    } else if (!m_listing_given) {
        // Sized once and copied whole: a bundle may list tens of thousands of resources.
        const PackageListing &index = *m_index;
        const u32 first = m_resources.size();
        m_resources.resize(first + index.resource_count);
        if (index.resource_count)
            std::memcpy(m_resources.data() + first, index.resources(),
                        u64(index.resource_count) * sizeof(PackageResourceName));
        const u32 first_taken = m_taken.size();
        m_taken.resize(first_taken + index.resource_count);
        if (index.resource_count)
            std::memset(m_taken.data() + first_taken, 0, index.resource_count);
        const u32 first_override = m_flag_overrides.size();
        m_flag_overrides.resize(first_override + index.override_count);
        if (index.override_count)
            std::memcpy(m_flag_overrides.data() + first_override, index.overrides(),
                        u64(index.override_count) * sizeof(FlagOverrideRecord));
    }
    m_manager->add_flag_overrides(m_flag_overrides.data(), m_flag_overrides.size());
    m_flag_overrides_added = true;
    if (request_all_now)
        request_all();
    m_state = LOADING;
}

void ResourcePackagePart::request_load(u32 index)
{
    const PackageResourceName pair = m_resources[index];
    if (!m_bundle_reader && !m_manager->source_has(pair.type, pair.name)) {
        log_warning(resource_package_part_detail::CATEGORY,
                    format_message("Failed loading %s named `%s`", format_id64(IdString64::from_id(pair.type)),
                                   format_id64(IdString64::from_id(pair.name))));
        return;
    }
    m_manager->load(pair.type, pair.name, m_bundle_reader);
    m_taken[index] = 1;
}

void ResourcePackagePart::request_all()
{
    for (u32 i = m_requested; i < m_resources.size(); ++i)
        request_load(i);
    m_requested = m_resources.size();
    m_load_fence = m_manager->insert_fence();
    m_load_fence_issued = true;
}

void ResourcePackagePart::load()
{
    // Only a part at rest starts; a second load while loading would list and request everything again.
    if (m_state != CREATED && m_state != UNLOADED)
        return;
    begin_load();
    if (!m_bundle_reader)
        request_all();
}

bool ResourcePackagePart::has_loaded()
{
    if (m_state == READING_INDEX && m_manager->is_fence_done(m_index_fence))
        take_index(true);
    if (m_state == LOADING && m_load_fence_issued && m_manager->is_fence_done(m_load_fence))
        m_state = LOADED;
    return m_state > LOADING;
}

void ResourcePackagePart::advance_to_loaded()
{
    if (m_state == READING_INDEX)
        take_index(true);
    if (m_state == LOADING) {
        // An update may have stopped half-way; the rest goes out now behind one fence.
        if (!m_load_fence_issued || m_requested < m_resources.size())
            request_all();
        m_manager->wait_for_fence(m_load_fence);
        m_state = LOADED;
    }
}

void ResourcePackagePart::close_reader()
{
    if (m_bundle_reader)
        m_bundle_reader->close();
    m_index = nullptr;
}

void ResourcePackagePart::flush()
{
    // Flush callbacks prepare data once; a second flush of a finished part must not run them again. A part that
    // was never loaded (or was unloaded) has no load to wait for: marking it flushed would leave it empty and make
    // the next load do nothing.
    if (m_state == FLUSHED || m_state == CREATED || m_state == UNLOADED)
        return;
    advance_to_loaded();
    for (u32 i = 0; i < m_resources.size(); ++i)
        if (m_taken[i])
            m_manager->flush_resource(m_resources[i].type, m_resources[i].name);
    m_flushed = m_resources.size();
    m_state = FLUSHED;
    close_reader();
    const u64 now = performance_counter();
    const double seconds = counter_seconds(m_timer, now);
    m_timer = now;
    log_info(resource_package_part_detail::CATEGORY,
             format_message("Loaded `%s` in %.2f seconds", format_id32(IdString32::from_id(m_package_id)), seconds));
}

void ResourcePackagePart::unload()
{
    // A part that never started holds nothing; resources that happen to be loaded belong to someone else.
    if (m_state == CREATED || m_state == UNLOADED)
        return;
    if (m_state == READING_INDEX)
        take_index(false);
    if (m_state == LOADING) {
        if (m_load_fence_issued) {
            // Requests made by update were each waited for; only load()'s batch can still be queued.
            for (u32 i = 0; i < m_resources.size(); ++i)
                if (m_taken[i] && m_manager->cancel_load(m_resources[i].type, m_resources[i].name, m_load_fence))
                    m_taken[i] = 0;
            m_manager->wait_for_fence(m_load_fence);
        }
        m_state = LOADED;
    }
    close_reader();
    m_manager->flush_renderer();
    if (m_flag_overrides_added) {
        m_manager->remove_flag_overrides(m_flag_overrides.data(), m_flag_overrides.size());
        m_flag_overrides_added = false;
    }
    for (u32 i = 0; i < m_resources.size(); ++i) {
        if (m_taken[i] && m_manager->is_loaded(m_resources[i].type, m_resources[i].name))
            m_manager->unload(m_resources[i].type, m_resources[i].name, m_bundle_reader);
        m_taken[i] = 0;
    }
    m_state = UNLOADED;
}

void ResourcePackagePart::loaded_resources(Array<PackageResourceName> &out_resources)
{
    for (u32 i = 0; i < m_resources.size(); ++i)
        if (m_manager->is_loaded(m_resources[i].type, m_resources[i].name))
            out_resources.push_back(m_resources[i]);
}

ResourcePackageProgress ResourcePackagePart::progress() const
{
    const i32 total = i32(2 * m_resources.size());
    if (m_state == FLUSHED)
        return {total, total};
    // Callers take done == total for finished: a part that is not (not started, or unloaded after it finished)
    // never says so, not even with nothing listed.
    const i32 done = m_state == UNLOADED ? 0 : i32(m_requested + m_flushed);
    if (total == 0)
        return {0, 1};
    return {done < total ? done : total - 1, total};
}

ResourcePackageProgress ResourcePackagePart::update(i32 budget)
{
    if (m_state == FLUSHED || budget <= 0 || m_state == UNLOADED)
        return progress();
    if (m_state == CREATED) {
        begin_load();
        if (m_bundle_reader)
            take_index(false);
    }
    if (m_state == READING_INDEX)
        take_index(true);
    if (m_state == LOADING) {
        while (budget > 0 && m_requested < m_resources.size()) {
            request_load(m_requested++);
            m_manager->wait_for_fence(m_manager->insert_fence());
            --budget;
        }
        if (m_requested == m_resources.size()) {
            if (!m_load_fence_issued) {
                m_load_fence = m_manager->insert_fence();
                m_load_fence_issued = true;
            }
            m_manager->wait_for_fence(m_load_fence);
            m_state = LOADED;
        }
    }
    if (m_state == LOADED) {
        while (budget > 0 && m_flushed < m_resources.size()) {
            if (m_taken[m_flushed])
                m_manager->flush_resource(m_resources[m_flushed].type, m_resources[m_flushed].name);
            ++m_flushed;
            --budget;
        }
        if (m_flushed == m_resources.size()) {
            m_state = FLUSHED;
            close_reader();
        }
    }
    return progress();
}

} // namespace ironfern
