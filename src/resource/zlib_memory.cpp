#include "resource/zlib_memory_internal.h"

#include "foundation/allocator.h"

namespace ironfern {

void *zlib_allocate(void *opaque, unsigned items, unsigned size)
{
    // zlib multiplies nothing itself: a product past 64 bits cannot happen with two 32-bit factors.
    return static_cast<Allocator *>(opaque)->allocate(u64(items) * size, 4).pointer;
}

void zlib_free(void *opaque, void *address)
{
    static_cast<Allocator *>(opaque)->deallocate(address);
}

} // namespace ironfern
