// One part of a resource package: the resources of one bundle file (its listing read on the loader thread), a
// listing given by the caller over a bundle, or a loose listing loaded from the data source. The part drives its
// resources through the ResourceManager behind fences; it owns its lists and its BundleReader, and releases only
// the references it took itself. Parts live in a ResourcePackage (or a PackageOpener's list) and are used on the
// main thread only. An unreadable bundle is logged and the part completes empty; a loose resource the data source
// does not have is warned about and skipped.
//   ResourcePackagePart part(allocator, manager, package_id);  part.open_bundle(fs, name, stream);  part.flush();
#pragma once

#include "foundation/proxy_allocator.h"
#include "resource/resource_package_base.h"

namespace ironfern {

class BundleReader;
class FileSystem;
class ResourceManager;

class ResourcePackagePart : public ResourcePackageBase {
public:
    enum State : i32 { CREATED = 0, READING_INDEX = 1, LOADING = 2, LOADED = 3, FLUSHED = 4, UNLOADED = 5 };

    // package_id: the IdString32 printed in the load-time message.
    ResourcePackagePart(Allocator &package_allocator, ResourceManager &manager, u32 package_id);
    // A part still loading, loaded or flushed unloads first, so no request outlives its bundle reader.
    ~ResourcePackagePart() override;
    ResourcePackagePart(const ResourcePackagePart &) = delete;
    ResourcePackagePart &operator=(const ResourcePackagePart &) = delete;

    // Appends the resources and flag overrides of a package listing (the bytes of a "package" resource). The
    // bytes come from data: false, with an error naming the package, when size cannot hold what the counts say.
    bool add_resources(const void *listing, u64 size);
    // The part reads the bundle (and its listing) from file_system, which must outlive the part.
    void open_bundle(FileSystem &file_system, const char *bundle_path, const char *stream_path);
    // The part loads exactly these pairs from the bundle, in this order (they must stand in the bundle's order);
    // the bundle's own listing adds nothing. The bundle has no stream file.
    void open_bundle_with_list(FileSystem &file_system, const char *bundle_path, const PackageResourceName *pairs,
                               u32 count);

    void load() override;
    bool has_loaded() override;
    bool is_done() override { return m_state == FLUSHED; }
    void flush() override;
    void unload() override;
    void loaded_resources(Array<PackageResourceName> &out_resources) override;
    ResourcePackageProgress update(i32 budget) override;

    // Waits for the outstanding index or load fence so that the part is Loaded (or no further along than it was).
    void advance_to_loaded();

    State state() const { return State(m_state); }
    u32 package_id() const { return m_package_id; }
    BundleReader *bundle_reader() const { return m_bundle_reader; }
    const Array<PackageResourceName> &resources() const { return m_resources; }
    const Array<FlagOverrideRecord> &flag_overrides() const { return m_flag_overrides; }

private:
    void begin_load();
    void take_index(bool request_all);
    void request_load(u32 index);
    void request_all();
    void close_reader();
    // {total, total} only when flushed; otherwise done stays below total (an empty part counts {0, 1}).
    ResourcePackageProgress progress() const;

    ProxyAllocator m_allocator;
    ResourceManager *m_manager;
    u32 m_package_id;
    i32 m_state = CREATED;
    u32 m_index_fence = 0xffffffffu;
    u32 m_load_fence = 0;
    bool m_load_fence_issued = false;
    Array<PackageResourceName> m_resources;
    Array<FlagOverrideRecord> m_flag_overrides;
    // Parallel to m_resources: 1 while this part holds (or awaits) a reference to the resource. Only these are
    // released by unload, so a part never releases references other packages took.
    Array<u8> m_taken;
    // Written by the loader thread through load_bundle_index; owned by the bundle reader.
    const PackageListing *m_index = nullptr;
    u32 m_requested = 0;
    u32 m_flushed = 0;
    BundleReader *m_bundle_reader = nullptr;
    bool m_listing_given = false;
    bool m_flag_overrides_added = false;
    u64 m_timer;
};

} // namespace ironfern
