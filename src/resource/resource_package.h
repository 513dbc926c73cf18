// A resource package in memory: a set of (type, name) resources loaded, made usable and released together. It is
// made of ResourcePackageParts in load order (in bundle mode the newest patch first, the base bundle, then what the
// PackageOpener adds), so a resource listed by several parts comes from the first, newest one. The package owns
// its parts and its "ResourcePackage" proxy over the creator's allocator; it runs its callbacks once, when done.
// Main thread only. A missing bundle or "package" resource is logged with the package's name and the package
// completes empty; it never fails to finish.
//   ResourcePackage package(allocator, manager, IdString32("boot").id);
//   package.open_bundles(bundle_fs, IdString64("boot").id, &opener);  package.load();  package.flush();
#pragma once

#include "foundation/proxy_allocator.h"
#include "resource/resource_package_base.h"

namespace ironfern {

class FileSystem;
class PackageOpener;
class ResourceManager;
class ResourcePackagePart;

using ResourcePackageCallback = void (*)(void *context);

class ResourcePackage : public ResourcePackageBase {
public:
    // package_id: the IdString32 given to every part for the load-time message.
    ResourcePackage(Allocator &allocator, ResourceManager &manager, u32 package_id);
    // Destroys every part (a part that took references releases them first).
    ~ResourcePackage() override;
    ResourcePackage(const ResourcePackage &) = delete;
    ResourcePackage &operator=(const ResourcePackage &) = delete;

    // A new empty part, appended, for the caller to fill (add_resources, open_bundle_with_list).
    ResourcePackagePart *add_part();
    // A new part over the bundle at path with the stream file path + ".stream", appended.
    ResourcePackagePart *add_bundle_part(FileSystem &file_system, const char *path);
    // Bundle mode: resolves the package name, adds the patches (newest first) and the base bundle, then lets the
    // opener (may be null) add parts. A base bundle that cannot be read is logged as an error when loading reaches
    // it, and its part completes empty.
    void open_bundles(FileSystem &file_system, u64 package_name, PackageOpener *opener);
    // Loose-file mode: loads the "package" resource of package_name through the manager, adds its listing as one
    // part and unloads it again. False, with an error naming the package, when it cannot be had; the package then
    // has no parts and completes empty.
    bool open_package_resource(u64 package_name);
    // function(context) runs once when the package is done (flush, or the update that finishes it).
    void add_callback(void *context, ResourcePackageCallback function);

    void load() override;
    bool has_loaded() override;
    bool is_done() override;
    void flush() override;
    void unload() override;
    void loaded_resources(Array<PackageResourceName> &out_resources) override;
    ResourcePackageProgress update(i32 budget) override;

    u32 package_id() const { return m_package_id; }
    u32 part_count() const { return m_parts.size(); }
    ResourcePackagePart *part(u32 i) const { return m_parts[i]; }
    Array<ResourcePackagePart *> &parts() { return m_parts; }
    Allocator &allocator() { return m_allocator; }
    ResourceManager &manager() { return *m_manager; }

private:
    struct Callback {
        void *context;
        ResourcePackageCallback function;
    };

    void run_callbacks();

    ProxyAllocator m_allocator;
    ResourceManager *m_manager;
    u32 m_package_id;
    Array<ResourcePackagePart *> m_parts;
    bool m_callbacks_run = false;
    Array<Callback> m_callbacks;
};

} // namespace ironfern
