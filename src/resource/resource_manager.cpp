/*
 * Keeps a reference-counted table of loaded resources for each registered type and decides when
 * the loader may see each request. A load, bundle index or fence first joins the pending ring;
 * hand_over_requests passes it on once the fences before it are complete, and it comes back
 * through update, wait_for_fence or flush into bring_in_request, which files the data, counts
 * references and records stream locations. The lock guards the tables, while the pending ring and
 * the fence counters are used without relying on it, by main-thread calls. Nothing moves forward
 * by itself: the main thread has to keep calling update or one of the waits.
 */
#include "resource/resource_manager.h"

#include "foundation/assert.h"
#include "foundation/id_string.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/thread_registry.h"
#include "resource/bundle_reader.h"
#include "resource/resource_loader.h"

namespace ironfern {

namespace resource_manager_detail {

const char *id_text(u64 id)
{
    return format_id64(IdString64::from_id(id));
}

} // namespace resource_manager_detail

ResourceManager::ResourceManager(ResourceLoader &loader)
    : m_allocator("resource_manager", *default_allocator(), 1), m_pending(m_allocator), m_loader(&loader),
      m_tables(m_allocator), m_flag_priorities(m_allocator)
{}

// This destructor calls no bring_out or unload callback, so a resource that needs them has to be
// unloaded before the manager goes. The set_capacity(0) gives the pointer array's own storage back
// as well.
ResourceManager::~ResourceManager()
{
    for (u32 i = 0; i < m_tables.size(); ++i)
        m_allocator.make_delete(m_tables[i]);
    m_tables.set_capacity(0);
}

// ---------------------------------------------------------------------------------------------------------------
// Types
// ---------------------------------------------------------------------------------------------------------------

ResourceTypeTable *ResourceManager::find_table(u64 type)
{
    // Binary search for the first table whose type is not below the one asked for, which relies on
    // register_type keeping the list sorted. With types 10, 20, 30 and a search for 20: mid 1 sets
    // high to 1, mid 0 sets low to 1, and slot 1 matches. A search for 40 ends with low at 3, the
    // list's size, so the bounds test must come before the slot is read. The caller holds the
    // lock.
    u32 low = 0, high = m_tables.size();
    while (low < high) {
        u32 mid = low + (high - low) / 2;
        if (m_tables[mid]->record.type < type)
            low = mid + 1;
        else
            high = mid;
    }
    return low < m_tables.size() && m_tables[low]->record.type == type ? m_tables[low] : nullptr;
}

ResourceTypeTable *ResourceManager::find_table_or_warn(u64 type, u64 name, const char *operation)
{
    ResourceTypeTable *table = find_table(type);
    if (!table)
        log_warning("ResourceManager",
                    format_message("%s of `%s` `%s`: the type is not registered", operation,
                                   resource_manager_detail::id_text(type), resource_manager_detail::id_text(name)));
    return table;
}

ResourceTypeRecord *ResourceManager::register_type(u64 type)
{
    IRONFERN_ASSERT(is_main_thread(true), "ResourceManager", "main thread only");
    ScopedWrite lock(m_lock);
    // A second registration hands out the record lookups already use, so its callbacks take effect.
    if (ResourceTypeTable *existing = find_table(type))
        return &existing->record;
    ResourceTypeTable *table = m_allocator.make_new<ResourceTypeTable>(m_allocator);
    table->record.type = type;
    // The manager's own allocator is the default; load passes whatever the record holds at that
    // time to the loader, and discard_data frees through the same field.
    table->record.allocator = &m_allocator;
    // The table list is only changed under the lock and tables never move, so lookups on other threads stay safe.
    u32 at = 0;
    while (at < m_tables.size() && m_tables[at]->record.type < type)
        ++at;
    // The push only makes room; the loop then moves the larger types up by one. Adding 20 to 10,
    // 30 gives at = 1, then 10, 30, 20, then 10, 30, 30, and the last store makes it 10, 20, 30.
    // Without this order find_table would miss registered types.
    m_tables.push_back(table);
    for (u32 i = m_tables.size() - 1; i > at; --i)
        m_tables[i] = m_tables[i - 1];
    m_tables[at] = table;
    return &table->record;
}

// Appends to out_types without clearing it, in ascending order of type id.
void ResourceManager::registered_types(Array<u64> &out_types)
{
    ScopedRead lock(m_lock);
    for (u32 i = 0; i < m_tables.size(); ++i)
        out_types.push_back(m_tables[i]->record.type);
}

bool ResourceManager::set_fallback(u64 type, u64 name)
{
    ScopedWrite lock(m_lock);
    ResourceTypeTable *table = find_table_or_warn(type, name, "Fallback");
    if (!table)
        return false;
    // Zero stands for no fallback in get and get_fallback, so setting 0 turns the fallback off
    // again. The name need not be loaded yet; get looks it up at each miss.
    table->record.fallback_name = name;
    return true;
}

// Each callback is tested for null before use, so a program without a renderer can leave them
// unset. A context already riding in a queued request is dispatched and released through the
// callbacks set when the request comes back, not those set when it was made.
void ResourceManager::set_render_callbacks(void *user_data, RenderCreateContextFunction create_context,
                                           RenderContextFunction dispatch_context,
                                           RenderContextFunction release_context, RenderWaitFunction wait_for_renderer)
{
    m_render_user_data = user_data;
    m_create_context = create_context;
    m_dispatch_context = dispatch_context;
    m_release_context = release_context;
    m_wait_for_renderer = wait_for_renderer;
}

void ResourceManager::flush_renderer()
{
    if (m_wait_for_renderer)
        m_wait_for_renderer(m_render_user_data);
}

// ---------------------------------------------------------------------------------------------------------------
// Loading
// ---------------------------------------------------------------------------------------------------------------

void ResourceManager::load(u64 type, u64 name, BundleReader *source)
{
    IRONFERN_ASSERT(is_main_thread(true), "ResourceManager", "main thread only");
    // The record is copied under the lock so that the request can be filled in without it. The
    // load callback, alignment, allocator and user data are thus fixed at queue time, while
    // bring_in is read from the table only when the request returns.
    ResourceTypeRecord record;
    {
        ScopedWrite lock(m_lock);
        ResourceTypeTable *table = find_table(type);
        if (!table) {
            log_warning("ResourceManager",
                        format_message("Don't know how to load `%s` `%s`", resource_manager_detail::id_text(type),
                                       resource_manager_detail::id_text(name)));
            return;
        }
        record = table->record;
    }
    ResourceLoadRequest request;
    request.kind = RESOURCE_REQUEST_LOAD;
    request.type = type;
    request.name = name;
    request.source = source;
    request.allocator = record.allocator;
    request.alignment = record.alignment;
    request.load = record.load;
    request.user_data = record.user_data;
    // Names the fence that will close the current group of requests. With m_fences_issued at 3,
    // this load carries 3, the next insert_fence also takes 3, and a load after it carries 4,
    // which keeps it in the pending ring until fence 3 has been brought in.
    request.fence_number = m_fences_issued;
    if (m_create_context)
        request.render_context = m_create_context(m_render_user_data);
    m_pending.push_back(request);
    hand_over_requests();
}

// The request carries no type or name and touches no table when it returns; it goes through the
// same ring only so that it keeps its place among the loads and fences.
void ResourceManager::load_bundle_index(BundleReader *source, const PackageListing **destination)
{
    IRONFERN_ASSERT(is_main_thread(true), "ResourceManager", "main thread only");
    ResourceLoadRequest request;
    request.kind = RESOURCE_REQUEST_BUNDLE_INDEX;
    request.source = source;
    request.index_destination = destination;
    request.fence_number = m_fences_issued;
    m_pending.push_back(request);
    hand_over_requests();
}

u32 ResourceManager::insert_fence()
{
    IRONFERN_ASSERT(is_main_thread(true), "ResourceManager", "main thread only");
    // The fence carries the number of the group it closes, so it is handed over together with that
    // group and behind it. Since the loader returns requests in the order it took them, the fence
    // coming back means that everything queued before it has been through bring_in_request.
    const u32 n = m_fences_issued++;
    ResourceLoadRequest request;
    request.kind = RESOURCE_REQUEST_FENCE;
    request.fence_number = n;
    m_pending.push_back(request);
    hand_over_requests();
    return n;
}

void ResourceManager::hand_over_requests()
{
    // The pending ring is main-thread only: an empty one needs no lock.
    if (m_pending.empty())
        return;
    // The write lock is needed because a skipped load raises a reference count in the table.
    ScopedWrite lock(m_lock);
    ResourceLoadRequest request;
    while (m_pending.pop_front(request)) {
        // A request queued after a fence waits until that fence is brought in, so the test below sees every load
        // that preceded the fence.
        if (request.fence_number != m_fences_completed) {
            // Goes back to the front, so the order is kept. Everything behind it was queued later
            // and carries the same or a higher number, so there is no point in looking further.
            m_pending.push_front(request);
            return;
        }
        if (request.kind == RESOURCE_REQUEST_LOAD && !request.cancelled) {
            // One lookup of the entry serves both the loaded test and the reference count.
            ResourceTypeTable *table = find_table(request.type);
            const u32 slot = table ? table->resources.find(request.name) : HashMap<u64, ResourceEntry>::END;
            if (slot != HashMap<u64, ResourceEntry>::END) {
                ResourceEntry &entry = table->resources.value(slot);
                // With a stream list the load runs again so that this bundle adds its own stream location.
                if (entry.data != nullptr && entry.data != missing_marker() && !table->streams.has(request.name)) {
                    // The reference is taken now and not on return, so an unload made in the
                    // meantime cannot drop the entry that this request counts on. bring_in_request
                    // then leaves a skipped request alone, which keeps the count at one per load.
                    request.skip = true;
                    ++entry.references;
                }
            }
        }
        // Skipped and cancelled requests are pushed too: a render context they carry is dispatched
        // and released only when they come back.
        m_loader->push_request(request);
    }
}

// Called with the write lock held. Merely having a list marks the name as streamed:
// hand_over_requests then stops skipping its loads, so that each further bundle gets to add its
// location here.
void ResourceManager::add_stream_location(ResourceTypeTable &table, u64 name, BundleReader *source, u32 offset,
                                          u32 size)
{
    StreamLocationList &list = table.streams.get_or_insert(name);
    if (list.count == StreamLocationList::CAPACITY) {
        log_warning("ResourceManager",
                    format_message("`%s` `%s` has %u stream locations already; the one from \"%s\" is ignored",
                                   resource_manager_detail::id_text(table.record.type),
                                   resource_manager_detail::id_text(name), StreamLocationList::CAPACITY,
                                   source ? source->bundle_path() : ""));
        return;
    }
    list.locations[list.count++] = {source, offset, size};
}

void ResourceManager::bring_in_request(ResourceLoadRequest &request)
{
    if (request.kind == RESOURCE_REQUEST_FENCE) {
        // Opens the next group: requests carrying the new value pass the test in
        // hand_over_requests, which the callers run after this.
        ++m_fences_completed;
        return;
    }
    if (request.kind != RESOURCE_REQUEST_LOAD)
        return;
    // Comes before the cancelled and skip test because load made the context when it queued the
    // request, whatever became of it later. Returning first would leave the context unreleased.
    if (request.render_context) {
        if (m_dispatch_context)
            m_dispatch_context(m_render_user_data, request.render_context);
        if (m_release_context)
            m_release_context(m_render_user_data, request.render_context);
    }
    if (request.cancelled || request.skip)
        return;
    // Has to come before the lock below, since fail_request takes the lock itself. It turns the
    // request into a missing one, so the code below files the marker instead of reporting a
    // refused load.
    if (request.failed)
        fail_request(request);

    ResourceTypeRecord record;
    void *new_data = nullptr;
    {
        ScopedWrite lock(m_lock);
        ResourceTypeTable *table = find_table(request.type);
        if (!table)
            return;
        // Copied because bring_in is called after the lock is released.
        record = table->record;
        if (!request.data && !request.missing) {
            // The load callback refused the data. A later arrival still counts its reference, which its part
            // gives back; a first one makes no entry, so nothing holds a reference no part will release and a
            // later load of the name starts afresh.
            const u32 known = table->resources.find(request.name);
            if (known != HashMap<u64, ResourceEntry>::END && table->resources.value(known).data != nullptr) {
                ++table->resources.value(known).references;
            } else {
                log_error("ResourceManager", format_message("Loading `%s` `%s` gave no data",
                                                            resource_manager_detail::id_text(request.type),
                                                            resource_manager_detail::id_text(request.name)));
            }
            return;
        }
        const u32 slot = table->resources.find(request.name);
        if (slot != HashMap<u64, ResourceEntry>::END && table->resources.value(slot).data != nullptr) {
            // A later arrival of a name already in the table: its own data never went through bring_in.
            if (request.data)
                discard_data(record, request.data, false);
            if (table->streams.has(request.name))
                add_stream_location(*table, request.name, request.source, request.stream_offset, request.stream_size);
            // Adding a stream location touches only the stream map, so the slot still names the entry.
            ++table->resources.value(slot).references;
            return;
        }
        // An entry can exist without data, in which case it is filled in place; otherwise a new
        // one is made. Either way the count starts at 1, for this load.
        ResourceEntry &entry = slot != HashMap<u64, ResourceEntry>::END ? table->resources.value(slot)
                                                                        : table->resources.get_or_insert(request.name);
        entry.data = request.missing ? missing_marker() : request.data;
        entry.references = 1;
        // Both counters move only when a name gains its first data or loses its last reference.
        // Further loads and unloads that merely change the count leave them alone, so a caller
        // comparing type_generation values sees no change.
        ++table->change_counter;
        if (request.stream_size != 0 && request.stream_size != ResourceLoadRequest::NO_STREAM)
            add_stream_location(*table, request.name, request.source, request.stream_offset, request.stream_size);
        ++m_change_counter;
        new_data = entry.data;
    }
    // Outside the lock, so the callback may use the manager's lookups, which take it. Missing
    // entries are left out because the marker is not data a callback could work on.
    if (!request.missing && record.bring_in)
        record.bring_in(record.user_data, new_data);
}

void ResourceManager::fail_request(ResourceLoadRequest &request)
{
    const char *bundle = request.source ? request.source->bundle_path() : nullptr;
    log_error("ResourceManager",
              format_message("Could not read `%s` `%s`%s%s%s; it is missing",
                             resource_manager_detail::id_text(request.type),
                             resource_manager_detail::id_text(request.name), bundle ? " from bundle \"" : "",
                             bundle ? bundle : "", bundle ? "\"" : ""));
    if (request.data) {
        ResourceTypeRecord record;
        {
            // The lock covers only the copy of the record; the unload callback run by discard_data
            // below gets called without it.
            ScopedRead lock(m_lock);
            ResourceTypeTable *table = find_table(request.type);
            if (table)
                record = table->record;
        }
        // Made from bytes that were not all there: it never went through bring_in.
        if (record.allocator)
            discard_data(record, request.data, false);
    }
    // Leaves the request looking as if the bytes had never been found. Clearing the pointer also
    // keeps bring_in_request from discarding the same data twice, and NO_STREAM keeps a first
    // arrival from recording a stream location.
    request.data = nullptr;
    request.missing = true;
    request.stream_offset = ResourceLoadRequest::NO_STREAM;
    request.stream_size = ResourceLoadRequest::NO_STREAM;
}

void ResourceManager::update()
{
    IRONFERN_ASSERT(is_main_thread(true), "ResourceManager", "main thread only");
    ResourceLoadRequest request;
    // Takes what is ready and never blocks. Handing over after each request matters because any of
    // them may be the fence that the front of the pending ring is waiting for.
    while (m_loader->try_pop_completed(request)) {
        bring_in_request(request);
        hand_over_requests();
    }
}

void ResourceManager::wait_for_fence(u32 fence)
{
    IRONFERN_ASSERT(is_main_thread(true), "ResourceManager", "main thread only");
    // No request would ever raise the completed count past such a number, so it is turned down
    // before the wait begins.
    if (fence >= m_fences_issued) {
        log_warning("ResourceManager", format_message("Waiting for fence %u, which was never issued", fence));
        return;
    }
    // Fence n is complete once the count has passed it: fence 2 is done when m_fences_completed
    // reaches 3. Earlier fences may still be pending, so each turn hands over the next group
    // before blocking; without that the loader could run dry with the awaited fence still in the
    // ring.
    while (!(fence < m_fences_completed)) {
        hand_over_requests();
        ResourceLoadRequest request;
        // False means that nothing is outstanding in the loader, so waiting longer could not bring
        // the fence back.
        if (!m_loader->pop_completed(request))
            break;
        bring_in_request(request);
    }
    // The fence just brought in has released the group behind it; this starts that group without
    // waiting for the next update.
    hand_over_requests();
}

void ResourceManager::flush()
{
    IRONFERN_ASSERT(is_main_thread(true), "ResourceManager", "main thread only");
    // Each turn hands over as much as the fences allow, then brings in one request. A fence
    // brought in frees the next group on the following turn, so the loop ends when the loader has
    // nothing outstanding even after a hand-over.
    for (;;) {
        hand_over_requests();
        ResourceLoadRequest request;
        if (!m_loader->pop_completed(request))
            return;
        bring_in_request(request);
    }
}

bool ResourceManager::cancel_load(u64 type, u64 name, u32 fence_number)
{
    IRONFERN_ASSERT(is_main_thread(true), "ResourceManager", "main thread only");
    // The pending ring is main-thread only; rotating it once keeps its order.
    const u32 n = m_pending.count();
    bool found = false;
    bool answer = false;
    for (u32 i = 0; i < n; ++i) {
        ResourceLoadRequest request;
        m_pending.pop_front(request);
        // Marks only the oldest match, so with the same load queued twice in one fence group, one
        // call cancels one of them. The request stays in the ring and still travels to the loader
        // and back, but takes no reference.
        if (!found && request.kind == RESOURCE_REQUEST_LOAD && request.type == type && request.name == name &&
            request.fence_number == fence_number) {
            found = true;
            request.cancelled = true;
            answer = !request.skip;
        }
        m_pending.push_back(request);
    }
    if (found)
        return answer;
    // Not in the pending ring, so it may have been handed over already. A false answer from either
    // place means that the load is not stopped or that its reference is already counted, so the
    // caller still owes an unload for a load that succeeds.
    return m_loader->cancel(type, name, fence_number);
}

// ---------------------------------------------------------------------------------------------------------------
// Unloading
// ---------------------------------------------------------------------------------------------------------------

void ResourceManager::discard_data(ResourceTypeRecord &record, void *data, bool brought_in)
{
    if (brought_in && record.bring_out)
        record.bring_out(record.user_data, data);
    if (record.unload) {
        // The context lives only for this one unload: created here, filled by the callback, then
        // dispatched before it is released. With no create callback the unload callback gets null.
        void *context = m_create_context ? m_create_context(m_render_user_data) : nullptr;
        record.unload(record.user_data, data, *record.allocator, context);
        if (context) {
            if (m_dispatch_context)
                m_dispatch_context(m_render_user_data, context);
            if (m_release_context)
                m_release_context(m_render_user_data, context);
        }
    } else {
        record.allocator->deallocate(data);
    }
}

bool ResourceManager::unload(u64 type, u64 name, BundleReader *source)
{
    IRONFERN_ASSERT(is_main_thread(true), "ResourceManager", "main thread only");
    ResourceTypeRecord record;
    void *data = nullptr;
    {
        ScopedWrite lock(m_lock);
        ResourceTypeTable *table = find_table_or_warn(type, name, "Unload");
        if (!table)
            return false;
        const u32 slot = table->resources.find(name);
        // An entry without references counts as not loaded, which also keeps the decrement below
        // from going under zero.
        if (slot == HashMap<u64, ResourceEntry>::END || table->resources.value(slot).references == 0) {
            log_warning("ResourceManager",
                        format_message("Unload of `%s` `%s`, which is not loaded",
                                       resource_manager_detail::id_text(type), resource_manager_detail::id_text(name)));
            return false;
        }
        ResourceEntry &entry = table->resources.value(slot);
        // Other loads still hold the resource, so only the stream location of the bundle going
        // away is dropped, and the data stays even if it came from that bundle.
        if (--entry.references > 0) {
            const u32 streams = table->streams.find(name);
            if (streams != HashMap<u64, StreamLocationList>::END) {
                StreamLocationList &list = table->streams.value(streams);
                for (u32 i = 0; i < list.count; ++i) {
                    if (list.locations[i].source == source) {
                        // The last location fills the gap. With A, B, C and A unloaded, the list
                        // becomes C, B with count 2. Order matters only in that open_stream_at
                        // uses slot 0, so later streams open from C.
                        list.locations[i] = list.locations[--list.count];
                        break;
                    }
                }
            }
            return true;
        }
        // The data pointer and record are copied out before the entry goes, because the entry is
        // no longer valid after remove. Once it is gone from the table no new lookup can find the
        // data, and it can be discarded after the lock is released.
        data = entry.data;
        record = table->record;
        table->resources.remove(name);
        table->streams.remove(name);
        ++table->change_counter;
        ++m_change_counter;
    }
    // A missing entry holds the marker, not memory.
    if (data && data != missing_marker())
        discard_data(record, data, true);
    return true;
}

// ---------------------------------------------------------------------------------------------------------------
// Lookups
// ---------------------------------------------------------------------------------------------------------------

bool ResourceManager::entry_has_data(ResourceTypeTable &table, u64 name)
{
    const u32 slot = table.resources.find(name);
    if (slot == HashMap<u64, ResourceEntry>::END)
        return false;
    void *data = table.resources.value(slot).data;
    return data != nullptr && data != missing_marker();
}

void *ResourceManager::get(u64 type, u64 name)
{
    ScopedRead lock(m_lock);
    ResourceTypeTable *table = find_table_or_warn(type, name, "Lookup");
    if (!table)
        return nullptr;
    // Makes at most two lookups. If name misses, current becomes the resolved fallback and the
    // loop runs once more; a second miss ends it. A type without a fallback, or a miss on the
    // fallback's own name, gives null with no message, leaving the caller to report it.
    u64 current = resolve_in_table(*table, name);
    bool via_fallback = false;
    for (;;) {
        const u32 slot = table->resources.find(current);
        if (slot != HashMap<u64, ResourceEntry>::END) {
            void *data = table->resources.value(slot).data;
            if (data != nullptr && data != missing_marker())
                return data;
        }
        const u64 fallback = table->record.fallback_name;
        if (fallback == 0 || fallback == current)
            return nullptr;
        const u64 next = resolve_in_table(*table, fallback);
        // The fallback is always the same name, so a second miss through it can only repeat the first.
        if (via_fallback || next == current) {
            log_warning("ResourceManager",
                        format_message("Fallback `%s` of type `%s` resolves to `%s`, which is not loaded",
                                       resource_manager_detail::id_text(fallback),
                                       resource_manager_detail::id_text(type), resource_manager_detail::id_text(next)));
            return nullptr;
        }
        via_fallback = true;
        current = next;
    }
}

void *ResourceManager::get_fallback(u64 type)
{
    u64 fallback = 0;
    {
        ScopedRead lock(m_lock);
        ResourceTypeTable *table = find_table(type);
        if (!table)
            return nullptr;
        // The inner block ends this lock before get is called, as get takes the lock itself. get
        // also resolves the fallback name, which is not done here.
        fallback = table->record.fallback_name;
    }
    return fallback ? get(type, fallback) : nullptr;
}

// Asks about the name as resolve_in_table gives it, where is_loaded asks about the name exactly as
// passed. Neither tries the type's fallback, so get can still return data when both say false.
bool ResourceManager::can_get(u64 type, u64 name)
{
    ScopedRead lock(m_lock);
    ResourceTypeTable *table = find_table(type);
    return table && entry_has_data(*table, resolve_in_table(*table, name));
}

bool ResourceManager::is_loaded(u64 type, u64 name)
{
    ScopedRead lock(m_lock);
    ResourceTypeTable *table = find_table(type);
    return table && entry_has_data(*table, name);
}

void *ResourceManager::loaded_data(u64 type, u64 name)
{
    ScopedRead lock(m_lock);
    ResourceTypeTable *table = find_table(type);
    if (!table)
        return nullptr;
    const u32 slot = table->resources.find(name);
    // Returns the entry's raw pointer, with no resolving and no fallback. For a resource marked
    // missing that is the marker, so callers must compare with missing_marker() before using it as
    // data.
    return slot == HashMap<u64, ResourceEntry>::END ? nullptr : table->resources.value(slot).data;
}

void ResourceManager::names_of_type(u64 type, Array<u64> &out_names)
{
    ScopedRead lock(m_lock);
    ResourceTypeTable *table = find_table(type);
    if (!table)
        return;
    // Lists whatever has an entry, names marked missing included; being listed does not mean that
    // get returns the resource's own data.
    for (const auto &entry : table->resources)
        out_names.push_back(entry.key);
}

u32 ResourceManager::type_generation(u64 type)
{
    ScopedRead lock(m_lock);
    ResourceTypeTable *table = find_table(type);
    return table ? table->change_counter : 0;
}

bool ResourceManager::source_has(u64 type, u64 name)
{
    ScopedWrite lock(m_lock);
    ResourceTypeTable *table = find_table(type);
    // Asks the loader and not the table, so the answer does not depend on whether the resource is
    // loaded.
    return table && m_loader->exists(type, resolve_in_table(*table, name));
}

void ResourceManager::flush_resource(u64 type, u64 name)
{
    ResourceFlushFunction on_flush = nullptr;
    void *user_data = nullptr;
    void *data = nullptr;
    {
        ScopedWrite lock(m_lock);
        ResourceTypeTable *table = find_table(type);
        if (!table) {
            log_warning("ResourceManager",
                        format_message("Ignoring resource lookup for unknown resource type `%s.%s`",
                                       format_id64(IdString64::from_id(name)), format_id64(IdString64::from_id(type))));
            return;
        }
        if (!table->record.on_flush)
            return;
        ResourceEntry &entry = table->resources.get_or_insert(name);
        if (entry.data == nullptr || entry.data == missing_marker())
            return;
        // Callback, user data and resource pointer are copied out so that nothing in the table is
        // touched after the lock is released.
        on_flush = table->record.on_flush;
        user_data = table->record.user_data;
        data = entry.data;
    }
    // Outside the lock: a flush callback may look other resources up (a unit's flow fetches its sub-flows).
    on_flush(user_data, data, *this);
}

AsyncFile *ResourceManager::open_stream_at(u64 type, u64 name, bool ranged, u32 offset, u32 size, Allocator &allocator)
{
    ScopedWrite lock(m_lock);
    ResourceTypeTable *table = find_table_or_warn(type, name, "Stream open");
    if (!table)
        return nullptr;
    const u64 resolved = resolve_in_table(*table, name);
    const u32 slot = table->streams.find(resolved);
    AsyncFile *file = nullptr;
    if (slot != HashMap<u64, StreamLocationList>::END && table->streams.value(slot).count > 0) {
        // Several bundles may carry the stream; the first location in the list serves. A ranged
        // offset counts from the start of the resource's own stream, so with a location at 4096 a
        // request for offset 100 opens at 4196 in the bundle.
        const StreamLocation &first = table->streams.value(slot).locations[0];
        file = ranged ? m_loader->open_stream(type, resolved, first.source, first.offset + offset, size, allocator)
                      : m_loader->open_stream(type, resolved, first.source, first.offset, first.size, allocator);
    } else if (m_loader->data_source()) {
        file = ranged ? m_loader->open_stream(type, resolved, nullptr, offset, size, allocator)
                      : m_loader->open_stream(type, resolved, nullptr, ResourceLoadRequest::NO_STREAM,
                                              ResourceLoadRequest::NO_STREAM, allocator);
    }
    if (!file)
        log_warning("ResourceManager",
                    format_message("No stream data for `%s` `%s`", resource_manager_detail::id_text(type),
                                   resource_manager_detail::id_text(resolved)));
    return file;
}

AsyncFile *ResourceManager::open_stream(u64 type, u64 name, Allocator &allocator)
{
    // The two zeros are not used, since ranged is false: the size comes from the recorded location
    // or from the data source.
    return open_stream_at(type, name, false, 0, 0, allocator);
}

AsyncFile *ResourceManager::open_stream_range(u64 type, u64 name, u32 offset, u32 size, Allocator &allocator)
{
    return open_stream_at(type, name, true, offset, size, allocator);
}

} // namespace ironfern
