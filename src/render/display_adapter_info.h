// The records of the display adapter list that scripts and settings screens read: each adapter's name (UTF-8,
// counting its terminating NUL) and, per output (monitor), the resolutions it offers in enumeration order. The
// Direct3D device layer fills a list (enumerate_display_adapters); the render interface keeps it. Every array and
// string lives on the list's allocator and goes with the list. Plain data: one thread at a time.
#pragma once

#include "foundation/array.h"
#include "foundation/dynamic_string.h"

namespace ironfern {

struct DisplayResolution {
    u32 width;
    u32 height;
};

using DisplayOutputModes = Array<DisplayResolution>;

struct DisplayAdapterInfo {
    explicit DisplayAdapterInfo(Allocator &allocator) : name(allocator), outputs(allocator) {}
    DisplayAdapterInfo(DisplayAdapterInfo &&) noexcept = default;
    ~DisplayAdapterInfo() = default;

    void assign(const DisplayAdapterInfo &other)
    {
        name.assign(other.name);
        outputs.assign(other.outputs);
    }

    DynamicString name; // counts its terminating NUL
    Array<DisplayOutputModes> outputs;
};

using DisplayAdapterList = Array<DisplayAdapterInfo>;

// Appends one record per adapter to a list (normally empty); a list left empty means none could be listed.
using DisplayAdapterEnumerator = void (*)(DisplayAdapterList &list);

} // namespace ironfern
