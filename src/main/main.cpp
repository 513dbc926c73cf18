// The engine executable. Until the application layer exists it exercises the foundation and reports what it did.
#include "foundation/array.h"
#include "foundation/dynamic_string.h"
#include "foundation/proxy_allocator.h"

#include <cstdio>
#include <cstdlib>
#include <malloc.h>

namespace ironfern {
namespace {

// Stand-in for the global allocators that memory start-up will own.
class MallocAllocator : public Allocator {
public:
    MallocAllocator() : Allocator("system_allocator") {}
    MemoryBlock allocate(u64 size, u32 alignment) override
    {
        void *p = nullptr;
        if (posix_memalign(&p, alignment < sizeof(void *) ? sizeof(void *) : alignment, size) != 0)
            return {};
        return {p, malloc_usable_size(p)};
    }
    u64 deallocate(void *p) override
    {
        u64 size = p ? malloc_usable_size(p) : 0;
        std::free(p);
        return size;
    }
    u64 allocated_size(void *p) override { return malloc_usable_size(p); }
};

int run()
{
    MallocAllocator system;
    ProxyAllocator proxy("main", system);
    Array<char> report(proxy);
    report.append_cstring("Ironfern run-time: foundation up\n");
    {
        Array<DynamicString> names(proxy);
        for (const char *n : {"lua", "package", "flow", "unit"})
            names.push_back(DynamicString(proxy, n));
        report.append_format("  %u names held in \"%s\": %llu bytes in %llu blocks\n", names.size(),
                             proxy.name(), (unsigned long long)proxy.bytes_in_use(),
                             (unsigned long long)proxy.live_blocks());
    }
    report.push_back('\0');
    std::fputs(report.data(), stdout);
    return 0;
}

} // namespace
} // namespace ironfern

int main() { return ironfern::run(); }
