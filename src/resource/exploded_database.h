// The development database: the index "exploded_database.db" at the root of a data file system, mapping every
// resource's (type id, name id) to the hashes of its data and stream files under "data/%02x/%016llx". The index is
// read whole at construction (and by reload) into one table sorted by unsigned (type id, name id); lookups are a
// binary search without allocation or lock. The file system is not owned and must outlive the database.
// The index is outside data: a missing or short file, or a count the file cannot hold, is logged under
// "ExplodedDatabase" with the file name and leaves an empty table (change number 0xffffffff); unsorted entries are
// sorted with a warning. Change lists in "modified_files" are read on request by the two helpers at the end.
#pragma once

#include "foundation/array.h"
#include "resource/data_source.h"

namespace ironfern {

class ExplodedDatabase : public DataSource {
public:
    static constexpr const char *INDEX_NAME = "exploded_database.db";
    static constexpr u32 NO_CHANGE_NUMBER = 0xffffffff;
    // Every data file name has this length.
    static constexpr u32 DATA_FILE_NAME_LENGTH = 24;

    ExplodedDatabase(FileSystem &file_system, Allocator &allocator);
    ~ExplodedDatabase() override;

    void reload() override;
    SharedRef<InputStream> open_entry_data(const DatabaseEntry *entry, Allocator &allocator) override;
    SharedRef<InputStream> open_data(u64 type_id, u64 name_id, Allocator &allocator) override;
    SharedRef<InputStream> open_entry_stream(const DatabaseEntry *entry, Allocator &allocator) override;
    AsyncFile *open_stream(u64 type_id, u64 name_id, Allocator &allocator) override;
    const DatabaseEntry *find(u64 type_id, u64 name_id) const override;
    bool has_stream(const DatabaseEntry *entry) const override { return entry->stream_hash != 0; }
    u64 data_time(const DatabaseEntry *entry) override;
    u32 change_number() const override { return m_change_number; }
    FileSystem &file_system() override { return *m_file_system; }

    u32 entry_count() const { return m_entries.size(); }
    const DatabaseEntry *entries() const { return m_entries.data(); }

private:
    void read();

    FileSystem *m_file_system;
    Array<DatabaseEntry> m_entries;
    u32 m_change_number = NO_CHANGE_NUMBER;
};

// Allocates the database from allocator and reads its index.
ExplodedDatabase *create_exploded_database(FileSystem &file_system, Allocator &allocator);

// "data/%02x/%016llx" of (hash >> 56, hash) into out_name.
void data_file_name(u64 hash, char (&out_name)[ExplodedDatabase::DATA_FILE_NAME_LENGTH + 1]);

struct ModifiedFiles {
    u32 count;
    // count NUL-terminated names; the array and every name belong to the caller's allocator.
    char **names;
};

// The names listed by changes after + 1 to last, in order; missing change files are skipped silently, damaged
// ones are logged and give the names read before the damage. Empty when after or last is 0xffffffff.
ModifiedFiles read_modified_files(FileSystem &file_system, u32 after, u32 last, Allocator &allocator);
// Frees what read_modified_files allocated.
void free_modified_files(ModifiedFiles &files, Allocator &allocator);
// Appends {type id of the lower-cased extension, name id of the name without it} per name, in list order.
struct ResourceIdPair {
    u64 type_id;
    u64 name_id;
};
void modified_resource_ids(const ModifiedFiles &files, Array<ResourceIdPair> &out);

} // namespace ironfern
