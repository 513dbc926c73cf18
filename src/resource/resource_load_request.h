// The record that carries one piece of loading work between the ResourceManager (main thread) and the
// ResourceLoader thread: a resource load, a bundle index read or a fence. It is plain data copied by value into the
// queues; whoever holds the copy owns it, and the loader writes only the result fields (missing, failed, data,
// stream location, the index through index_destination). Every request comes back to the manager exactly once.
#pragma once

#include "foundation/types.h"

namespace ironfern {

class Allocator;
class BundleReader;
class StreamReader;
struct PackageListing;

// Runs on the loader thread; answers the resource's data (null when it could not be made).
using ResourceLoadFunction = void *(*)(void *user_data, u64 name, StreamReader &reader, Allocator &allocator,
                                       void *render_context);

enum ResourceRequestKind : i32 { RESOURCE_REQUEST_LOAD = 1, RESOURCE_REQUEST_BUNDLE_INDEX = 2, RESOURCE_REQUEST_FENCE = 3 };

struct ResourceLoadRequest {
    static constexpr u32 NO_STREAM = 0xffffffffu;

    i32 kind = RESOURCE_REQUEST_FENCE;
    u64 type = 0;
    u64 name = 0;
    // Null: the loader's data source.
    BundleReader *source = nullptr;
    Allocator *allocator = nullptr;
    u32 alignment = 4;
    void *render_context = nullptr;
    ResourceLoadFunction load = nullptr;
    void *user_data = nullptr;
    bool skip = false;
    u32 fence_number = 0;
    bool cancelled = false;
    bool missing = false;
    // Set by the loader: the resource's bytes could not all be read (a damaged or short file, no loader thread),
    // or its load callback read past them. The manager discards any data and records the resource as missing.
    bool failed = false;
    void *data = nullptr;
    u32 stream_offset = NO_STREAM;
    u32 stream_size = NO_STREAM;
    const PackageListing **index_destination = nullptr;
};

} // namespace ironfern
