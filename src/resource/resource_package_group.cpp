/*
 * Passes each call on to the held packages in the order they were added, so a group can stand
 * wherever a single package is expected, even inside another group. It keeps no load state of its
 * own: the answers are worked out from the packages each time, and an empty group counts as loaded
 * and done. Adding or removing a package neither loads nor unloads it.
 */
#include "resource/resource_package_group.h"

#include <algorithm>

namespace ironfern {

void ResourcePackageGroup::add(ResourcePackageBase *package)
{
    // Duplicates are not checked: a package added twice is called twice in a pass and needs two
    // removes.
    m_packages.push_back(package);
}

void ResourcePackageGroup::remove(ResourcePackageBase *package)
{
    for (u32 i = 0; i < m_packages.size(); ++i) {
        if (m_packages[i] != package)
            continue;
        for (u32 j = i + 1; j < m_packages.size(); ++j)
            m_packages[j - 1] = m_packages[j];
        m_packages.pop_back();
        return;
    }
}

void ResourcePackageGroup::load()
{
    for (u32 i = 0; i < m_packages.size(); ++i)
        m_packages[i]->load();
}

bool ResourcePackageGroup::has_loaded()
{
    // Stops at the first package still loading. Asking a part can also move it from its index to
    // its requests, so later packages are not moved on by this call.
    for (u32 i = 0; i < m_packages.size(); ++i)
        if (!m_packages[i]->has_loaded())
            return false;
    return true;
}

bool ResourcePackageGroup::is_done()
{
    for (u32 i = 0; i < m_packages.size(); ++i)
        if (!m_packages[i]->is_done())
            return false;
    return true;
}

void ResourcePackageGroup::flush()
{
    for (u32 i = 0; i < m_packages.size(); ++i)
        m_packages[i]->flush();
}

void ResourcePackageGroup::unload()
{
    for (u32 i = 0; i < m_packages.size(); ++i)
        m_packages[i]->unload();
}

void ResourcePackageGroup::loaded_resources(Array<PackageResourceName> &out_resources)
{
    // Entries the caller already had in the array stay in front, neither sorted nor merged.
    const u32 first = out_resources.size();
    for (u32 i = 0; i < m_packages.size(); ++i)
        m_packages[i]->loaded_resources(out_resources);
    // Taken only after the loop, since appending may move the array's storage.
    PackageResourceName *begin = out_resources.data() + first;
    PackageResourceName *end = out_resources.data() + out_resources.size();
    if (begin == end)
        return;
    std::sort(begin, end, [](const PackageResourceName &a, const PackageResourceName &b) {
        return a.type != b.type ? a.type < b.type : a.name < b.name;
    });
    // Unique drops only neighbouring equals, which is why the sort comes first: (1,5), (2,3),
    // (1,5) becomes (1,5), (1,5), (2,3), then (1,5), (2,3).
    PackageResourceName *kept = std::unique(begin, end, [](const PackageResourceName &a, const PackageResourceName &b) {
        return a.type == b.type && a.name == b.name;
    });
    out_resources.resize(u32(kept - out_resources.data()));
}

ResourcePackageProgress ResourcePackageGroup::update(i32 budget)
{
    ResourcePackageProgress sum;
    for (u32 i = 0; i < m_packages.size(); ++i) {
        // Each package gets the whole budget, so three packages with a budget of 1 may take three
        // steps in one call.
        ResourcePackageProgress progress = m_packages[i]->update(budget);
        sum.done += progress.done;
        sum.total += progress.total;
    }
    return sum;
}

} // namespace ironfern
