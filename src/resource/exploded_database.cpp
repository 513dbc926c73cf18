/*
 * Looks up resources in an index held in memory and opens the files its hashes name. The
 * constructor and reload both go through read, which either fills and orders the table or leaves
 * it empty with no change number. Lookups go through find, whose result points into that table,
 * and the openers turn a hash into a path with data_file_name. The helpers at the end work without
 * a database object: they gather names from numbered change lists and turn them into id pairs that
 * find can take.
 */
#include "resource/exploded_database.h"

#include "foundation/dynamic_string.h"
#include "foundation/id_string.h"
#include "foundation/log.h"
#include "resource/async_file.h"
#include "resource/file_system.h"
#include "resource/path.h"
#include "resource/stream_reader.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace ironfern {

namespace {

constexpr const char *DATABASE_CATEGORY = "ExplodedDatabase";

// The table check, the sort and the binary search share this order. They must keep agreeing, or
// find would miss entries that are present.
bool database_entry_less(const DatabaseEntry &a, const DatabaseEntry &b)
{
    return a.type_id != b.type_id ? a.type_id < b.type_id : a.name_id < b.name_id;
}

// The error text of a failed open is dropped here; callers see only a null stream.
SharedRef<InputStream> open_hashed_file(FileSystem &file_system, u64 hash, Allocator &allocator)
{
    char name[ExplodedDatabase::DATA_FILE_NAME_LENGTH + 1];
    data_file_name(hash, name);
    return file_system.open_input(name, allocator, false).stream;
}

} // namespace

DataSource::~DataSource() = default;

void data_file_name(u64 hash, char (&out_name)[ExplodedDatabase::DATA_FILE_NAME_LENGTH + 1])
{
    // The top byte picks the directory: 0x0123456789abcdef gives "data/01/0123456789abcdef". That
    // is 5 + 2 + 1 + 16 = 24 characters, and the array has one more for the NUL.
    std::snprintf(out_name, sizeof(out_name), "data/%02x/%016llx", unsigned(hash >> 56), (unsigned long long)hash);
}

ExplodedDatabase::ExplodedDatabase(FileSystem &file_system, Allocator &allocator)
    : m_file_system(&file_system), m_entries(allocator)
{
    read();
}

ExplodedDatabase::~ExplodedDatabase() = default;

ExplodedDatabase *create_exploded_database(FileSystem &file_system, Allocator &allocator)
{
    return allocator.make_new<ExplodedDatabase>(file_system, allocator);
}

void ExplodedDatabase::reload()
{
    // The early returns in read do not touch the table, so it is emptied first. Entry pointers
    // obtained from find before a reload must not be used after it.
    m_entries.resize(0);
    read();
}

void ExplodedDatabase::read()
{
    // Every failure below leaves the empty table: its change number must say so too, or a failed reload would
    // look like the database read before it.
    m_change_number = NO_CHANGE_NUMBER;
    InputStreamOrError opened = m_file_system->open_input(INDEX_NAME, m_entries.allocator(), false);
    if (!opened.stream) {
        log_error(DATABASE_CATEGORY, format_message("Cannot open \"%s\": %s", INDEX_NAME,
                                                    opened.error ? opened.error : "unknown error"));
        return;
    }
    StreamReader reader(m_entries.allocator(), opened.stream);
    u64 file_size = opened.stream->size();
    // Even an index without entries has 12 bytes: four skipped ones, the count and the change
    // number after the entries.
    if (file_size < 12) {
        log_error(DATABASE_CATEGORY, format_message("\"%s\" is too short (%llu bytes)", INDEX_NAME,
                                                    (unsigned long long)file_size));
        return;
    }
    reader.set_position(4);
    u32 n = reader.read_u32();
    // The count comes from outside: it must fit the file before it sizes the table.
    if (8 + 32 * u64(n) + 4 > file_size || 32 * u64(n) > 0xffffffffull) {
        log_error(DATABASE_CATEGORY, format_message("\"%s\" counts %u entries but has only %llu bytes", INDEX_NAME,
                                                    n, (unsigned long long)file_size));
        return;
    }
    m_entries.resize(n);
    // Records go into the table as raw bytes, so DatabaseEntry must keep the file's 32-byte
    // layout. The u32 product cannot wrap, because the test above refuses 0x08000000 entries or
    // more.
    reader.read_bytes(m_entries.data(), n * 32);
    u32 change_number = reader.read_u32();
    if (reader.failed()) {
        log_error(DATABASE_CATEGORY, format_message("\"%s\" could not be read to its end", INDEX_NAME));
        // The table already has n entries at this point, perhaps only partly filled, so it is
        // emptied again.
        m_entries.resize(0);
        return;
    }
    m_change_number = change_number;
    // Lookups are binary searches and would silently miss entries out of order.
    for (u32 i = 1; i < n; ++i) {
        // Equal neighbours pass as sorted. Duplicates therefore stay in the table, and find
        // answers the first of them.
        if (database_entry_less(m_entries[i], m_entries[i - 1])) {
            log_warning(DATABASE_CATEGORY, format_message("The entries of \"%s\" are not sorted; sorting them",
                                                          INDEX_NAME));
            std::sort(m_entries.begin(), m_entries.end(), database_entry_less);
            break;
        }
    }
}

const DatabaseEntry *ExplodedDatabase::find(u64 type_id, u64 name_id) const
{
    // The comparison ignores the two hashes, so zeros do for the key.
    DatabaseEntry key = {type_id, name_id, 0, 0};
    const DatabaseEntry *found = std::lower_bound(m_entries.begin(), m_entries.end(), key, database_entry_less);
    // The search yields the first entry not less than the key, which may be the end or a different
    // resource.
    if (found != m_entries.end() && found->type_id == type_id && found->name_id == name_id)
        return found;
    return nullptr;
}

SharedRef<InputStream> ExplodedDatabase::open_entry_data(const DatabaseEntry *entry, Allocator &allocator)
{
    return open_hashed_file(*m_file_system, entry->data_hash, allocator);
}

SharedRef<InputStream> ExplodedDatabase::open_data(u64 type_id, u64 name_id, Allocator &allocator)
{
    const DatabaseEntry *entry = find(type_id, name_id);
    return entry ? open_entry_data(entry, allocator) : SharedRef<InputStream>();
}

SharedRef<InputStream> ExplodedDatabase::open_entry_stream(const DatabaseEntry *entry, Allocator &allocator)
{
    // The entry must have a stream; unlike open_stream, this does not test for a zero hash.
    return open_hashed_file(*m_file_system, entry->stream_hash, allocator);
}

AsyncFile *ExplodedDatabase::open_stream(u64 type_id, u64 name_id, Allocator &allocator)
{
    const DatabaseEntry *entry = find(type_id, name_id);
    if (!entry || !entry->stream_hash)
        return nullptr;
    char name[DATA_FILE_NAME_LENGTH + 1];
    data_file_name(entry->stream_hash, name);
    // The caller owns the new object, which comes from its allocator.
    return allocator.make_new<AsyncFile>(*m_file_system, name);
}

u64 ExplodedDatabase::data_time(const DatabaseEntry *entry)
{
    char name[DATA_FILE_NAME_LENGTH + 1];
    data_file_name(entry->data_hash, name);
    return m_file_system->last_modified_time(name).value;
}

ModifiedFiles read_modified_files(FileSystem &file_system, u32 after, u32 last, Allocator &allocator)
{
    ModifiedFiles result = {0, nullptr};
    if (after == ExplodedDatabase::NO_CHANGE_NUMBER || last == ExplodedDatabase::NO_CHANGE_NUMBER)
        return result;
    Array<char *> names(allocator);
    DynamicString text(allocator);
    // With after 5 and last 7 this reads lists 6 and 7; with after equal to or above last it reads
    // none.
    for (u64 k = u64(after) + 1; k <= last; ++k) {
        char path[40];
        std::snprintf(path, sizeof(path), "modified_files/%u", u32(k));
        if (!file_system.exists(path))
            continue;
        InputStreamOrError opened = file_system.open_input(path, allocator, false);
        if (!opened.stream) {
            log_error(DATABASE_CATEGORY, format_message("Cannot open \"%s\": %s", path,
                                                        opened.error ? opened.error : "unknown error"));
            continue;
        }
        StreamReader reader(allocator, opened.stream);
        reader.read_u32();
        u32 count = reader.read_u32();
        // The count sizes no allocation, and the first failed read ends the loop, so a count too
        // large for the file does no harm.
        for (u32 i = 0; i < count && !reader.failed(); ++i) {
            reader.read_string(text);
            if (reader.failed())
                break;
            // The text buffer is reused for the next name, so each name gets its own copy with its
            // NUL.
            MemoryBlock copy = allocator.allocate(u64(text.length()) + 1, 1);
            if (!copy.pointer)
                break;
            std::memcpy(copy.pointer, text.c_str(), u64(text.length()) + 1);
            names.push_back(static_cast<char *>(copy.pointer));
        }
        if (reader.failed())
            log_error(DATABASE_CATEGORY, format_message("Change list \"%s\" is damaged; its remaining names are "
                                                        "skipped", path));
    }
    if (names.empty())
        return result;
    // The local array ends with this function, so the pointers move to a block the caller can
    // keep.
    MemoryBlock block = allocator.allocate(u64(names.size()) * sizeof(char *), alignof(char *));
    if (!block.pointer) {
        // The empty result cannot hand these copies to the caller, so they are freed here.
        for (char *name : names)
            allocator.deallocate(name);
        return result;
    }
    std::memcpy(block.pointer, names.data(), u64(names.size()) * sizeof(char *));
    result.count = names.size();
    result.names = static_cast<char **>(block.pointer);
    return result;
}

void free_modified_files(ModifiedFiles &files, Allocator &allocator)
{
    // The names go first, since their pointers are read from the array freed after them.
    for (u32 i = 0; i < files.count; ++i)
        allocator.deallocate(files.names[i]);
    allocator.deallocate(files.names);
    files.count = 0;
    files.names = nullptr;
}

void modified_resource_ids(const ModifiedFiles &files, Array<ResourceIdPair> &out)
{
    DynamicString base(out.allocator());
    DynamicString extension(out.allocator());
    for (u32 i = 0; i < files.count; ++i) {
        // Both strings are reused, so this keeps the previous name's extension from carrying over
        // should the split leave it unset.
        extension.assign("");
        path_split_extension(files.names[i], base, extension);
        // For "a/b.c" the type id hashes "c" and the name id "a/b". Repeated names give repeated
        // pairs.
        ResourceIdPair pair = {IdString64(extension.c_str()).id, IdString64(base.c_str()).id};
        out.push_back(pair);
    }
}

} // namespace ironfern
