// The development database's index file: the reader must never read past it, and lookups of the entries it kept
// must find them.
#include "checked_allocator.h"
#include "fuzz_target.h"
#include "memory_file_system.h"
#include "resource/exploded_database.h"

IRONFERN_FUZZ_TARGET(exploded_database)
{
    using namespace ironfern;
    fuzz::MemoryFileSystem file_system;
    file_system.add("exploded_database.db", data, size);
    fuzz::CheckedAllocator allocator("exploded_database");
    ExplodedDatabase database(file_system, allocator);
    for (u32 i = 0; i < database.entry_count(); ++i) {
        DatabaseEntry entry = database.entries()[i];
        FUZZ_CHECK("exploded_database", database.find(entry.type_id, entry.name_id));
    }
    database.find(0, 0);
    database.find(~0ull, ~0ull);
}
