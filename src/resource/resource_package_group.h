// The packages an application loads, driven together: load, flush and unload pass to every package in order,
// has_loaded and is_done hold when every package's does, update sums the progress of all of them. The group holds
// pointers only: the packages belong to whoever added them and must be removed before they are destroyed.
// Main thread only. Nothing here fails; removing a package the group does not hold does nothing.
//   group.add(&boot);  while (!group.is_done()) group.update(1);
#pragma once

#include "resource/resource_package_base.h"

namespace ironfern {

class ResourcePackageGroup : public ResourcePackageBase {
public:
    explicit ResourcePackageGroup(Allocator &allocator) : m_packages(allocator) {}
    ~ResourcePackageGroup() override = default;
    ResourcePackageGroup(const ResourcePackageGroup &) = delete;
    ResourcePackageGroup &operator=(const ResourcePackageGroup &) = delete;

    void add(ResourcePackageBase *package);
    // Keeps the order of the others.
    void remove(ResourcePackageBase *package);

    void load() override;
    bool has_loaded() override;
    bool is_done() override;
    void flush() override;
    void unload() override;
    // Every package's loaded pairs, sorted by type and then name (unsigned), each pair once.
    void loaded_resources(Array<PackageResourceName> &out_resources) override;
    // Runs no callbacks of its own; each package runs its own when it finishes.
    ResourcePackageProgress update(i32 budget) override;

    u32 size() const { return m_packages.size(); }
    ResourcePackageBase *package(u32 i) const { return m_packages[i]; }

private:
    Array<ResourcePackageBase *> m_packages;
};

} // namespace ironfern
