// Writes development databases for tests and the data tool: the index "exploded_database.db" (sorted by unsigned
// type id, then name id, unless a test asks for the order as given), data and stream files named by the
// MurmurHash64A of their bytes under "data/%02x/%016llx", and change lists "modified_files/<k>". Written from the
// file layout, independent of the engine's reader. Plain values, any thread; files go through std::filesystem.
//   ExplodedDatabaseWriter w;  w.resource(type, name, bytes);  w.write(directory, 7);
#pragma once

#include "foundation/types.h"

#include <string>
#include <vector>

namespace ironfern::test {

struct DatabaseIndexEntry {
    u64 type_id, name_id, data_hash, stream_hash;
};

// The index file's bytes, entries in the order given.
std::vector<u8> write_database_index(const std::vector<DatabaseIndexEntry> &entries, u32 change_number,
                                     u32 first = 0);
// "data/%02x/%016llx".
std::string database_data_file_name(u64 hash);
// A change list: a u32 the reader skips, the count, then each name as {u32 length, bytes}.
std::vector<u8> write_change_list(const std::vector<std::string> &names);

class ExplodedDatabaseWriter {
public:
    // Adds a resource; an empty stream means none (stream hash 0). Answers the data hash.
    u64 resource(u64 type_id, u64 name_id, const std::vector<u8> &data, const std::vector<u8> &stream = {});
    // Adds an index entry whose data file the caller writes itself (under database_data_file_name(data_hash)).
    void entry(u64 type_id, u64 name_id, u64 data_hash, u64 stream_hash = 0)
    {
        m_entries.push_back({type_id, name_id, data_hash, stream_hash});
    }
    // Writes the data files and the index below directory, the index last and each file whole (write_file_in_place);
    // false when a file cannot be written, with out_error (when given) naming it and the system's reason.
    bool write(const std::string &directory, u32 change_number, std::string *out_error = nullptr) const;
    const std::vector<DatabaseIndexEntry> &entries() const { return m_entries; }

private:
    struct File {
        u64 hash;
        std::vector<u8> bytes;
    };
    std::vector<DatabaseIndexEntry> m_entries;
    std::vector<File> m_files;
};

// MurmurHash64A (seed 0) of the bytes, as the writer names files.
u64 database_content_hash(const std::vector<u8> &bytes);

} // namespace ironfern::test
