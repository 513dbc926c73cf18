// The registry of every resource in memory, addressed by (type, name) ids. Types are registered once with a record
// of callbacks; loads are queued to the ResourceLoader behind fences and brought into reference-counted tables on
// the main thread; lookups resolve overrides and override flags, then fall back to the type's fallback resource.
// Threads: registration, loading, fences, update, flush, unload and the override setters on the main thread; get,
// can_get, is_loaded, loaded_data, type_generation and the stream opens on any thread. One read-mostly lock guards
// the type list and tables: lookups read them side by side without serialising, every change (and a lookup that
// meets one) goes through its re-entrant write side, so a lookup sees the tables between two changes and a type
// registered late is published safely.
// Failures: an unregistered type or a bad name chain is logged under "ResourceManager" and answered with null,
// false or no stream; a resource whose bytes could not be read is logged with its type and name and recorded as
// missing; a load callback that answers null leaves no entry. Lock order: the manager's lock, then the loader's.
#pragma once

#include "foundation/array.h"
#include "foundation/hash_map.h"
#include "foundation/proxy_allocator.h"
#include "foundation/ring_queue.h"
#include "foundation/read_mostly_lock.h"
#include "resource/package_listing.h"
#include "resource/resource_load_request.h"

namespace ironfern {

class AsyncFile;
class ResourceLoader;
class ResourceManager;

using ResourceUnloadFunction = void (*)(void *user_data, void *data, Allocator &allocator, void *render_context);
using ResourceBringFunction = void (*)(void *user_data, void *data);
using ResourceFlushFunction = void (*)(void *user_data, void *data, ResourceManager &manager);

using RenderCreateContextFunction = void *(*)(void *user_data);
using RenderContextFunction = void (*)(void *user_data, void *context);
using RenderWaitFunction = void (*)(void *user_data);

struct ResourceTypeRecord {
    u64 type = 0;
    void *user_data = nullptr;
    ResourceLoadFunction load = nullptr;
    ResourceUnloadFunction unload = nullptr;
    ResourceBringFunction bring_in = nullptr;
    ResourceBringFunction bring_out = nullptr;
    ResourceFlushFunction on_flush = nullptr;
    // Holds the data when there is no load callback, frees it when there is no unload callback.
    Allocator *allocator = nullptr;
    u32 alignment = 4;
    u64 fallback_name = 0;
};

struct ResourceEntry {
    // 0: no data (an entry made by flush_resource); missing_marker(): listed without data.
    void *data = nullptr;
    u32 references = 0;
};

struct StreamLocation {
    BundleReader *source;
    u32 offset;
    u32 size;
};

struct StreamLocationList {
    static constexpr u32 CAPACITY = 16;
    u32 count = 0;
    StreamLocation locations[CAPACITY];
};

struct FlagOverride {
    u64 flag;
    u64 override_name;
    u32 references;
};

struct FlagOverrideList {
    static constexpr u32 CAPACITY = 32;
    i32 count = 0;
    FlagOverride slots[CAPACITY];
};

// One per registered type; its address is stable from registration to the manager's end.
struct ResourceTypeTable {
    explicit ResourceTypeTable(Allocator &allocator)
        : resources(allocator), streams(allocator), overrides(allocator), flag_overrides(allocator)
    {
    }
    ResourceTypeRecord record;
    HashMap<u64, ResourceEntry> resources;
    HashMap<u64, StreamLocationList> streams;
    HashMap<u64, u64> overrides;
    HashMap<u64, FlagOverrideList> flag_overrides;
    u32 change_counter = 0;
};

class ResourceManager {
public:
    // Longest chain of overrides or fallbacks followed before a lookup gives up.
    static constexpr u32 MAX_NAME_HOPS = 64;

    explicit ResourceManager(ResourceLoader &loader);
    // Frees the tables; does not unload resources.
    ~ResourceManager();
    ResourceManager(const ResourceManager &) = delete;
    ResourceManager &operator=(const ResourceManager &) = delete;

    // The data of entries whose bundle listed them without data.
    static void *missing_marker() { return reinterpret_cast<void *>(uintptr_t(1)); }

    // Main thread. The caller fills the record's callbacks through the pointer before loading the type; it stays
    // valid for the manager's life.
    ResourceTypeRecord *register_type(u64 type);
    bool set_fallback(u64 type, u64 name);
    // Appends the id of every registered type, ascending.
    void registered_types(Array<u64> &out_types);
    void set_render_callbacks(void *user_data, RenderCreateContextFunction create_context,
                              RenderContextFunction dispatch_context, RenderContextFunction release_context,
                              RenderWaitFunction wait_for_renderer);

    void load(u64 type, u64 name, BundleReader *source);
    void load_bundle_index(BundleReader *source, const PackageListing **destination);
    u32 insert_fence();
    bool is_fence_done(u32 fence) const { return fence < m_fences_completed; }
    void wait_for_fence(u32 fence);
    void flush();
    void update();
    bool unload(u64 type, u64 name, BundleReader *source);
    bool cancel_load(u64 type, u64 name, u32 fence_number);

    // Any thread.
    void *get(u64 type, u64 name);
    void *get_fallback(u64 type);
    bool can_get(u64 type, u64 name);
    bool is_loaded(u64 type, u64 name);
    void *loaded_data(u64 type, u64 name);
    void names_of_type(u64 type, Array<u64> &out_names);
    u32 type_generation(u64 type);
    bool source_has(u64 type, u64 name);
    void flush_resource(u64 type, u64 name);
    // A file over the resolved resource's stream data, from allocator (make_delete it); null when the type is
    // unknown or there is no stream to open.
    AsyncFile *open_stream(u64 type, u64 name, Allocator &allocator);
    AsyncFile *open_stream_range(u64 type, u64 name, u32 offset, u32 size, Allocator &allocator);
    void flush_renderer();

    // Name resolution: explicit overrides, then override flags chosen by priority.
    void set_override(u64 type, u64 name, u64 override_name);
    void clear_override(u64 type, u64 name);
    void set_override_flag(u64 flag, i32 priority);
    void clear_override_flag(u64 flag);
    // The names scripts and other subsystems use for override flags.
    void set_variant_flag(u64 flag, i32 priority) { set_override_flag(flag, priority); }
    void clear_variant_flag(u64 flag) { clear_override_flag(flag); }
    void add_flag_overrides(const FlagOverrideRecord *records, u32 count);
    void remove_flag_overrides(const FlagOverrideRecord *records, u32 count);
    u64 resolve_name(u64 type, u64 name);

    u32 change_counter() const { return m_change_counter; }
    u32 fences_issued() const { return m_fences_issued; }
    u32 fences_completed() const { return m_fences_completed; }
    Allocator &allocator() { return m_allocator; }
    ResourceLoader &loader() { return *m_loader; }

private:
    // Both under the lock; null for an unregistered type.
    ResourceTypeTable *find_table(u64 type);
    ResourceTypeTable *find_table_or_warn(u64 type, u64 name, const char *operation);
    u64 resolve_in_table(ResourceTypeTable &table, u64 name)
    {
        // Most types have no overrides at all: a lookup need not search two empty maps.
        return table.overrides.empty() && table.flag_overrides.empty() ? name : resolve_through_overrides(table, name);
    }
    u64 resolve_through_overrides(ResourceTypeTable &table, u64 name);
    u64 resolve_once(ResourceTypeTable &table, u64 name);
    bool entry_has_data(ResourceTypeTable &table, u64 name);
    void hand_over_requests();
    void bring_in_request(ResourceLoadRequest &request);
    // A load whose bytes could not all be read: logged with type, name and bundle, any data discarded, and the
    // request turned into a missing resource.
    void fail_request(ResourceLoadRequest &request);
    // brought_in: the data went through bring_in and must go through bring_out.
    void discard_data(ResourceTypeRecord &record, void *data, bool brought_in);
    void add_stream_location(ResourceTypeTable &table, u64 name, BundleReader *source, u32 offset, u32 size);
    AsyncFile *open_stream_at(u64 type, u64 name, bool ranged, u32 offset, u32 size, Allocator &allocator);

    ProxyAllocator m_allocator;
    RingQueue<ResourceLoadRequest> m_pending;
    ResourceLoader *m_loader;
    u32 m_fences_issued = 0;
    u32 m_fences_completed = 0;
    u32 m_change_counter = 0;
    ReadMostlyLock m_lock;
    // Sorted by unsigned type.
    Array<ResourceTypeTable *> m_tables;
    HashMap<u64, i32> m_flag_priorities;
    void *m_render_user_data = nullptr;
    RenderCreateContextFunction m_create_context = nullptr;
    RenderContextFunction m_dispatch_context = nullptr;
    RenderContextFunction m_release_context = nullptr;
    RenderWaitFunction m_wait_for_renderer = nullptr;
};

} // namespace ironfern
