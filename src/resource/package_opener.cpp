#include "resource/package_opener.h"

#include "foundation/dynamic_string.h"
#include "resource/bundle_name.h"
#include "resource/disk_file_system.h"
#include "resource/file_system_helpers.h"
#include "resource/resource_package_part.h"

#include <cstring>

namespace ironfern {

namespace package_opener_detail {

bool keep_visible_directory(bool is_directory, const char *, const char *name, void *)
{
    return is_directory && name[0] != '.';
}

void insert_front(Array<ResourcePackagePart *> &parts, ResourcePackagePart *part)
{
    parts.push_back(part);
    for (u32 i = parts.size() - 1; i > 0; --i)
        parts[i] = parts[i - 1];
    parts[0] = part;
}

// The main bundle goes to the end of the list; patches to the front, so the newest patch ends up first.
void open_bundle_and_patches(FileSystem &file_system, u32 package_id, u64 name_id, ResourceManager &manager,
                             Allocator &allocator, Array<ResourcePackagePart *> &parts)
{
    char name[BUNDLE_NAME_CAPACITY];
    char stream[BUNDLE_NAME_CAPACITY];
    bundle_name(name_id, name);
    if (file_system.exists(name)) {
        bundle_stream_name(name, stream);
        ResourcePackagePart *part = allocator.make_new<ResourcePackagePart>(allocator, manager, package_id);
        part->open_bundle(file_system, name, stream);
        parts.push_back(part);
    }
    for (u32 patch = 0;; ++patch) {
        bundle_patch_name(name_id, patch, name);
        if (!file_system.exists(name))
            break;
        bundle_stream_name(name, stream);
        ResourcePackagePart *part = allocator.make_new<ResourcePackagePart>(allocator, manager, package_id);
        part->open_bundle(file_system, name, stream);
        insert_front(parts, part);
    }
}

} // namespace package_opener_detail

// Parts read from the file system they were opened with for as long as they live, so the file system of each
// sub-directory is kept until the opener goes (packages go before it) and reused when the same name comes again.
class DirectoryPackageOpener : public PackageOpener {
public:
    DirectoryPackageOpener(Allocator &allocator, ResourceManager &manager, const char *directory)
        : m_allocator(&allocator), m_manager(&manager), m_file_system(directory), m_names(allocator),
          m_file_systems(allocator)
    {
    }

    ~DirectoryPackageOpener() override
    {
        for (u32 i = 0; i < m_file_systems.size(); ++i)
            m_allocator->make_delete(m_file_systems[i]);
    }

    void open(u32 package_id, const u64 *name_id, Allocator &allocator, Array<ResourcePackagePart *> &parts) override
    {
        Array<DynamicString> names(*m_allocator);
        list_filtered(m_file_system, "", names, package_opener_detail::keep_visible_directory, nullptr);
        // Ascending by bytes, whatever order the file system listed them in.
        for (u32 i = 1; i < names.size(); ++i)
            for (u32 j = i; j > 0 && std::strcmp(names[j - 1].c_str(), names[j].c_str()) > 0; --j)
                names[j - 1].swap(names[j]);
        for (u32 i = 0; i < names.size(); ++i)
            package_opener_detail::open_bundle_and_patches(sub_file_system(names[i].c_str()), package_id, *name_id,
                                                           *m_manager, allocator, parts);
    }

private:
    DiskFileSystem &sub_file_system(const char *name)
    {
        for (u32 i = 0; i < m_names.size(); ++i)
            if (m_names[i] == name)
                return *m_file_systems[i];
        m_names.push_back(DynamicString(*m_allocator, name));
        m_file_systems.push_back(m_allocator->make_new<DiskFileSystem>(m_file_system, name));
        return *m_file_systems.back();
    }

    Allocator *m_allocator;
    ResourceManager *m_manager;
    DiskFileSystem m_file_system;
    Array<DynamicString> m_names;
    Array<DiskFileSystem *> m_file_systems;
};

PackageOpener *create_default_package_opener(Allocator &allocator)
{
    return allocator.make_new<DefaultPackageOpener>();
}

PackageOpener *create_directory_package_opener(Allocator &allocator, ResourceManager &manager, const char *directory)
{
    return allocator.make_new<DirectoryPackageOpener>(allocator, manager, directory);
}

} // namespace ironfern
