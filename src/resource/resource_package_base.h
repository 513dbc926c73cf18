// The interface every loadable set of resources offers: a part (one bundle or one listing), a whole package and a
// group of packages. load and has_loaded never block; flush blocks until everything is in and usable; update
// advances by a bounded number of steps and reports progress. Implementations own nothing of the caller's.
// Main thread only: all waiting happens in the ResourceManager, which brings completed loads in while it waits.
// Failures (missing bundles, resources the data does not have) are logged; the set still completes.
//   package.load();  while (!package.has_loaded()) play();  package.flush();  ...  package.unload();
#pragma once

#include "foundation/array.h"
#include "resource/package_listing.h"

namespace ironfern {

// Progress in steps: a resource counts one step when requested and one when flushed, so total is twice the count.
struct ResourcePackageProgress {
    i32 done = 0;
    i32 total = 0;
};

class ResourcePackageBase {
public:
    virtual ~ResourcePackageBase() = default;
    // Starts loading without waiting.
    virtual void load() = 0;
    // True once every resource has come in; never blocks.
    virtual bool has_loaded() = 0;
    // True once flushed (every resource's flush callback has run).
    virtual bool is_done() = 0;
    // Waits for every load, then makes the resources usable. Before load (or after unload) there is no load to wait
    // for and nothing changes.
    virtual void flush() = 0;
    // Releases every resource this set took a reference to; queued loads are cancelled.
    virtual void unload() = 0;
    // Appends the listed (type, name) pairs that are loaded.
    virtual void loaded_resources(Array<PackageResourceName> &out_resources) = 0;
    // Advances by at most budget steps; each step requests one resource (and waits for it) or flushes one.
    virtual ResourcePackageProgress update(i32 budget) = 0;
};

} // namespace ironfern
