// libFuzzer target for the development database: the input is the index file; the reader must never read past it,
// and lookups of the entries it kept must find them.
#include "foundation/log.h"
#include "foundation/memory.h"
#include "memory_file_system.h"
#include "resource/exploded_database.h"
#include "support/test_allocator.h"

#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    ironfern::memory_startup();
    ironfern::set_log_silenced(true);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const ironfern::u8 *data, size_t size)
{
    using namespace ironfern;
    fuzz::MemoryFileSystem file_system;
    file_system.add("exploded_database.db", data, size);
    test::TestAllocator allocator;
    ExplodedDatabase database(file_system, allocator);
    for (u32 i = 0; i < database.entry_count(); ++i) {
        DatabaseEntry entry = database.entries()[i];
        if (!database.find(entry.type_id, entry.name_id))
            std::abort();
    }
    database.find(0, 0);
    database.find(~0ull, ~0ull);
    return 0;
}
