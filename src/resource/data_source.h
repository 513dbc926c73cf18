// Where the resource loader finds loose development data: a table of (type id, name id) entries, each naming a
// data file and an optional stream file. The development database is the one implementation. The order of the
// virtual operations is fixed. Entry pointers from find stay valid until the next reload or destruction.
// find and the open calls only read the table and may run on the main and loader threads at once; reload must
// not run while anyone may use the source. Failed opens answer an empty reference or null, never throw.
#pragma once

#include "foundation/types.h"
#include "resource/input_stream.h"
#include "resource/shared_ref.h"

namespace ironfern {

class Allocator;
class AsyncFile;
class FileSystem;

struct DatabaseEntry {
    u64 type_id;
    u64 name_id;
    u64 data_hash;
    // 0: the resource has no stream data.
    u64 stream_hash;
};

static_assert(sizeof(DatabaseEntry) == 32);

class DataSource {
public:
    virtual ~DataSource();
    // Reads the index again; entry pointers taken before are invalid afterwards.
    virtual void reload() = 0;
    // The entry's data file, the stream allocated from allocator; empty when the open failed.
    virtual SharedRef<InputStream> open_entry_data(const DatabaseEntry *entry, Allocator &allocator) = 0;
    // find, then open_entry_data; empty for a pair that is not in the index.
    virtual SharedRef<InputStream> open_data(u64 type_id, u64 name_id, Allocator &allocator) = 0;
    virtual SharedRef<InputStream> open_entry_stream(const DatabaseEntry *entry, Allocator &allocator) = 0;
    // A file over the pair's stream data opened in the background, allocated from allocator (make_delete it);
    // null for a pair that is not in the index or has no stream data.
    virtual AsyncFile *open_stream(u64 type_id, u64 name_id, Allocator &allocator) = 0;
    virtual const DatabaseEntry *find(u64 type_id, u64 name_id) const = 0;
    virtual bool has_stream(const DatabaseEntry *entry) const = 0;
    // Last-modified time of the entry's data file (100 ns units since 1601); 0 when it cannot be read.
    virtual u64 data_time(const DatabaseEntry *entry) = 0;
    virtual u32 change_number() const = 0;
    virtual FileSystem &file_system() = 0;
};

} // namespace ironfern
