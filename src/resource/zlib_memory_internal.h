// zlib's memory hooks for the resource code that calls zlib: opaque is the Allocator* the memory comes from, blocks
// are aligned to 4. Internal to src/resource; the signatures match zlib's alloc_func and free_func so that zlib.h
// stays out of every header. An allocation the allocator refuses answers null, which zlib reports as Z_MEM_ERROR.
// Any thread, as far as the allocator allows.
#pragma once

namespace ironfern {

void *zlib_allocate(void *opaque, unsigned items, unsigned size);
void zlib_free(void *opaque, void *address);

} // namespace ironfern
