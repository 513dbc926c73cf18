// The hook through which bundles from other places join a package: after a ResourcePackage has made its own parts
// in open_bundles, the application's PackageOpener may add more to the part list. The default opener adds nothing;
// the directory opener looks for the package's bundle and patches in every visible sub-directory of a directory
// (ascending by bytes): patches go to the front of the list, newest first, main bundles to the end.
// Openers are made by the create functions from an allocator and destroyed with that allocator's make_delete; the
// directory opener keeps the file systems its parts read from, so it must outlive every package it opened.
// Main thread only. Nothing here fails: a directory that cannot be listed adds nothing.
#pragma once

#include "foundation/array.h"

namespace ironfern {

class ResourceManager;
class ResourcePackagePart;

class PackageOpener {
public:
    virtual ~PackageOpener() = default;
    // name_id: the resolved package name that names the bundles; allocator: the package's, for new parts.
    virtual void open(u32 package_id, const u64 *name_id, Allocator &allocator,
                      Array<ResourcePackagePart *> &parts) = 0;
};

class DefaultPackageOpener : public PackageOpener {
public:
    void open(u32, const u64 *, Allocator &, Array<ResourcePackagePart *> &) override {}
};

PackageOpener *create_default_package_opener(Allocator &allocator);
// directory: the folder whose sub-directories hold extra bundles; the directory is read at each open.
PackageOpener *create_directory_package_opener(Allocator &allocator, ResourceManager &manager, const char *directory);

} // namespace ironfern
