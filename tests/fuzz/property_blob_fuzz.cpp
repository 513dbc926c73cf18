// Property blobs taken from resource data (the script data of levels, units and worlds). A blob that assign_bytes
// accepts is walked to every record and nested table, changed (a value set, a table reset, a key removed), copied
// and merged; a refused one leaves the blob new and empty. The blob's size may never fall below its root block.
#include "checked_allocator.h"
#include "foundation/array.h"
#include "foundation/property_blob.h"
#include "fuzz_target.h"

#include <set>
#include <vector>

namespace property_blob_fuzz {

using namespace ironfern;
constexpr const char *NAME = "property_blob";

// Every record reachable from head, each table walked once: a stored blob may repeat a key, and find answers the
// first record of a key however often the key is listed.
void walk(PropertyBlob &blob, u32 head, u32 depth, std::set<u32> &records, std::set<u32> &tables)
{
    if (!tables.insert(head).second || depth > 64)
        return;
    Array<u32> keys(blob.allocator());
    blob.collect_keys(head, keys);
    for (u32 key : keys) {
        u32 r = blob.find(head, key);
        FUZZ_CHECK(NAME, r != PropertyBlob::END && r + PropertyBlob::RECORD_HEADER_SIZE <= blob.size());
        FUZZ_CHECK(NAME, r + PropertyBlob::RECORD_HEADER_SIZE + blob.record_size(r) <= blob.size());
        records.insert(r);
        // Records do not overlap, so there cannot be more of them than the blob has room for.
        FUZZ_CHECK(NAME, records.size() <= blob.size() / PropertyBlob::RECORD_HEADER_SIZE);
        u32 table = blob.find_table(head, key);
        if (table != PropertyBlob::END)
            walk(blob, table, depth + 1, records, tables);
    }
}

void walk(PropertyBlob &blob)
{
    std::set<u32> records, tables;
    walk(blob, PropertyBlob::ROOT, 0, records, tables);
}

} // namespace property_blob_fuzz

IRONFERN_FUZZ_TARGET(property_blob)
{
    using namespace ironfern;
    using namespace property_blob_fuzz;
    if (size > 0xffffffffu)
        return;
    fuzz::CheckedAllocator allocator(NAME);
    {
        PropertyBlob blob(allocator);
        std::vector<u8> copy(data, data + size);
        if (!blob.assign_bytes(copy.data(), u32(copy.size()))) {
            FUZZ_CHECK(NAME, blob.size() == 8 && blob.find(PropertyBlob::ROOT, 1) == PropertyBlob::END);
            return;
        }
        FUZZ_CHECK(NAME, blob.size() == size);
        walk(blob);

        Array<void *> values(allocator);
        blob.collect_by_type(PropertyBlob::ROOT, 2, values);

        PropertyBlob original(allocator);
        original.assign(blob);
        Array<u32> keys(allocator);
        blob.collect_keys(PropertyBlob::ROOT, keys);
        const u32 value = 0x12345678;
        if (!keys.empty()) {
            FUZZ_CHECK(NAME, blob.set(PropertyBlob::ROOT, keys[0], 2, 4, &value));
            // A stored blob may repeat a key; the value set is then one of its records, not always the first.
            u32 copies = 0;
            for (u32 key : keys)
                copies += key == keys[0];
            u32 r = blob.find(PropertyBlob::ROOT, keys[0]);
            FUZZ_CHECK(NAME, r != PropertyBlob::END && (copies > 1 || blob.record_type(r) == 2));
            blob.remove(PropertyBlob::ROOT, keys[keys.size() - 1]);
        }
        // A new table takes values; a key the stored blob repeats may give none (END), never a value as a head.
        u32 repeats = 0;
        for (u32 key : keys)
            repeats += key == 0xabcdef;
        u32 table = blob.reset_u32(PropertyBlob::ROOT, 0xabcdef);
        FUZZ_CHECK(NAME, table != PropertyBlob::END || repeats > 1);
        if (table != PropertyBlob::END) {
            FUZZ_CHECK(NAME, blob.set(table, 7, 2, 4, &value));
            FUZZ_CHECK(NAME, blob.find(table, 7) != PropertyBlob::END);
        }
        walk(blob);

        PropertyBlob merged(allocator);
        merged.assign(original);
        PropertyBlob::merge(&original, blob, merged);
        walk(merged);
    }
}
