// A tree of typed key/value records in one growable byte array, copied, saved and handed across interfaces as plain
// bytes and addressed by offsets (the script data of worlds, levels, units, cameras, viewports, the application).
// A record of type NESTED_TABLE holds the head of its own table's chain. Offsets survive growth; pointers from
// record_value() do not survive an operation that adds. One owner, one thread at a time; no lock. Resource bytes
// enter only through assign_bytes, which refuses a malformed tree; every walk is bounded, so a corrupt chain ends in
// a logged "PropertyBlob" error, never a loop or a read outside the array. Absent keys are harmless everywhere.
//     u32 table = blob.reset_u32(PropertyBlob::ROOT, camera_key);  blob.set(table, fov_key, 2, 4, &fov);
#pragma once

#include "foundation/array.h"

namespace ironfern {

class PropertyBlob {
public:
    // The root table's chain head.
    static constexpr u32 ROOT = 0;
    // Ends a chain, marks an empty table and an empty free list.
    static constexpr u32 END = 0xffffffffu;
    // The type of a record whose 4-byte value is the head of a nested table.
    static constexpr u32 NESTED_TABLE = 0xffffffffu;
    static constexpr u32 RECORD_HEADER_SIZE = 16;

    // A new blob: the 8-byte root block {head END, 0} at offset 0, so the first record lands at offset 8.
    explicit PropertyBlob(Allocator &allocator);
    PropertyBlob(const PropertyBlob &) = delete;
    PropertyBlob &operator=(const PropertyBlob &) = delete;

    // A copy of other's bytes and free list.
    void assign(const PropertyBlob &other);
    // Takes a stored blob (resource data) with an empty free list. Checks it first: size a multiple of 4 with room
    // for the root block, every record aligned, inside the array and reached exactly once (no cycles, no shared or
    // overlapping records). A malformed blob is refused with a logged error and leaves this blob new and empty.
    bool assign_bytes(const void *data, u32 size);

    // A block of exactly n bytes from the free list (not cleared), else n zero bytes appended. END when the array
    // would pass 4 GiB.
    u32 allocate_block(u32 n);
    // Appends a record of key, type and n bytes of data (zero-padded to a multiple of 4) and stores its offset in
    // the u32 at link: the head of an empty table or the next field of a table's last record.
    bool add_record(u32 link, u32 key, u32 type, u32 n, const void *data);
    // Stores the value under key in the table at head: rewritten in place when the stored size equals n rounded up
    // to 4 (padding zeroed), otherwise the old record is freed and a new one appended at the end of the table.
    // A record that held a nested table frees the records of that table too. False only for a corrupt chain or a
    // full array.
    bool set(u32 head, u32 key, u32 type, u32 n, const void *data);
    void remove(u32 head, u32 key);
    // Makes key an empty nested table (an existing table of that key loses its contents) and returns the head of
    // that table (the record's offset + 16); END on failure, and when a stored blob lists the key twice in the
    // table and the first record of it is not the new table.
    u32 reset_u32(u32 head, u32 key);

    // The record of key in the table at head, or END.
    u32 find(u32 head, u32 key) const;
    // The head of key's nested table, or END when key is absent or not a table.
    u32 find_table(u32 head, u32 key) const;
    // Fields of the record at offset r (as returned by find); r must be a record.
    u32 record_type(u32 r) const;
    u32 record_size(u32 r) const;
    void *record_value(u32 r);
    const void *record_value(u32 r) const;

    // Pointers to the values of every record of type in the table at head, in chain order, descending into each
    // nested table before going on.
    void collect_by_type(u32 head, u32 type, Array<void *> &out_values);
    // Every key of the table at head, in chain order.
    void collect_keys(u32 head, Array<u32> &out_keys) const;

    // Three-way merge of whole blobs: a value the override changed relative to the base (or that the base lacks)
    // reaches the destination unless the destination changed that value itself. base may be null; overrides and
    // destination must be different blobs.
    static void merge(const PropertyBlob *base, const PropertyBlob &overrides, PropertyBlob &destination);

    const char *bytes() const { return m_bytes.data(); }
    u32 size() const { return m_bytes.size(); }
    u32 free_head() const { return m_free_head; }
    Allocator &allocator() const { return m_bytes.allocator(); }

private:
    struct RecordHeader {
        u32 key;
        u32 next;
        u32 type;
        u32 size;
    };

    u32 read_u32(u32 offset) const;
    void write_u32(u32 offset, u32 value);
    bool read_header(u32 r, RecordHeader &out_header) const;
    bool head_in_bounds(u32 head) const;
    // Walks the table at head to key's record (key null: to the end of the table). out_link is the offset of the
    // u32 that points at out_record (END when the walk reached the end). False, logged, for a corrupt chain.
    bool scan(u32 head, const u32 *key, u32 &out_link, u32 &out_record) const;
    void free_block(u32 r, u32 block_size);
    // Puts an unlinked record on the free list, and every record of its nested table when it is one.
    void release_record(u32 r);
    void release_table_contents(u32 r);
    void reset_to_new();

    Array<char> m_bytes;
    u32 m_free_head = END;
};

} // namespace ironfern
