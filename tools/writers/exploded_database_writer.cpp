/*
 * Collects resources in memory and then turns them into an on-disk development database.
 * resource() queues bytes together with their index record, entry() queues a record alone, and
 * nothing touches the disk until write() runs. Since files are named by the hash of their content,
 * the hashes in the index are the only link from a record to its bytes.
 */
#include "writers/exploded_database_writer.h"

#include "foundation/murmur_hash.h"
#include "writers/bundle_writer.h"

#include <algorithm>
#include <cstdio>

namespace ironfern::test {

// An index takes 8 bytes ahead of the entries, 32 per entry and 4 for the change number, so two
// entries make 8 + 64 + 4 = 76 bytes.
std::vector<u8> write_database_index(const std::vector<DatabaseIndexEntry> &entries, u32 change_number, u32 first)
{
    std::vector<u8> out;
    append_u32(out, first);
    append_u32(out, u32(entries.size()));
    for (const DatabaseIndexEntry &e : entries) {
        append_u64(out, e.type_id);
        append_u64(out, e.name_id);
        append_u64(out, e.data_hash);
        append_u64(out, e.stream_hash);
    }
    append_u32(out, change_number);
    return out;
}

std::string database_data_file_name(u64 hash)
{
    char name[32];
    // The top byte picks the folder: 0x0123456789abcdef gives data/01/0123456789abcdef, 24
    // characters, which fits the buffer with its terminator.
    std::snprintf(name, sizeof(name), "data/%02x/%016llx", unsigned(hash >> 56), (unsigned long long)hash);
    return name;
}

std::vector<u8> write_change_list(const std::vector<std::string> &names)
{
    std::vector<u8> out;
    append_u32(out, 0);
    append_u32(out, u32(names.size()));
    for (const std::string &name : names) {
        append_u32(out, u32(name.size()));
        out.insert(out.end(), name.begin(), name.end());
    }
    return out;
}

u64 database_content_hash(const std::vector<u8> &bytes)
{
    return murmur_hash_64(bytes.data(), i32(bytes.size()), 0);
}

u64 ExplodedDatabaseWriter::resource(u64 type_id, u64 name_id, const std::vector<u8> &data,
                                     const std::vector<u8> &stream)
{
    u64 data_hash = database_content_hash(data);
    u64 stream_hash = stream.empty() ? 0 : database_content_hash(stream);
    m_entries.push_back({type_id, name_id, data_hash, stream_hash});
    // Resources with equal bytes are queued twice under one hash; both writes then target the same
    // path with the same content.
    m_files.push_back({data_hash, data});
    if (stream_hash)
        m_files.push_back({stream_hash, stream});
    return data_hash;
}

bool ExplodedDatabaseWriter::write(const std::string &directory, u32 change_number, std::string *out_error) const
{
    auto written = [&](const std::string &path, const std::vector<u8> &bytes) {
        std::string error = write_file_in_place(path, bytes);
        if (!error.empty() && out_error)
            *out_error = error;
        return error.empty();
    };
    for (const File &file : m_files)
        if (!written(directory + "/" + database_data_file_name(file.hash), file.bytes))
            return false;
    // Sorting a copy keeps entries() in insertion order and lets write() stay const.
    std::vector<DatabaseIndexEntry> sorted = m_entries;
    std::sort(sorted.begin(), sorted.end(), [](const DatabaseIndexEntry &a, const DatabaseIndexEntry &b) {
        return a.type_id != b.type_id ? a.type_id < b.type_id : a.name_id < b.name_id;
    });
    return written(directory + "/exploded_database.db", write_database_index(sorted, change_number));
}

} // namespace ironfern::test
