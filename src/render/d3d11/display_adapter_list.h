// The list of display adapters that scripts and settings screens read: each adapter's name (UTF-8) and, per output
// (monitor), the resolutions it offers in the order DXGI lists them, refresh rates folded away. Built by
// enumerate_display_adapters with a DXGI factory of its own, so it does not depend on any device; the list keeps
// no interface pointers. Every array and string is on the list's allocator. Whoever owns the list (the render
// interface's cache) frees it; any one thread at a time. A factory that cannot be made leaves the list empty.
#pragma once

#include "render/display_adapter_info.h"

namespace ironfern {

// Appends one record per adapter, in enumeration order, to `list` (normally empty).
void enumerate_display_adapters(DisplayAdapterList &list);

// The adapter description's UTF-16 text (at most `units` code units, ending at the first NUL) as UTF-8 in `out`:
// surrogate pairs become one 4-byte character, a lone surrogate U+FFFD. `out` holds at least 3 * units + 1 bytes;
// answers the bytes written before the terminating NUL.
u32 adapter_name_to_utf8(const char16_t *text, u32 units, char *out);

} // namespace ironfern
