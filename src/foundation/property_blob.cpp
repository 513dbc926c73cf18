#include "foundation/property_blob.h"

#include "foundation/assert.h"
#include "foundation/log.h"

#include <cstdint>
#include <cstring>

namespace ironfern {

// Layout (all offsets and sizes multiples of 4, all words u32):
//   0: root chain head, 4: 0                                   the root block, 8 bytes
//   record r: key, next (END ends the chain), type, size, then size value bytes (the value's length rounded up
//             to 4, zero-padded); a NESTED_TABLE record's 4-byte value is the head of its own chain
//   free block f: block size (record size + 16), next free block (END ends the list); the rest as it was
// The blob never shrinks; a freed record's block is reused only by a later request of exactly its size.
//
// Walks never trust the bytes: every record is bounds-checked before it is read, and a chain may visit at most
// size / 16 records (no more fit), which is how a cycle shows itself.

namespace property_blob_detail {

constexpr const char *CATEGORY = "PropertyBlob";
// Room below 4 GiB: offsets are u32 and END is reserved.
constexpr u64 MAX_BLOB_SIZE = 0xfffffff0u;

u64 round_up_4(u64 n)
{
    return (n + 3) & ~u64(3);
}

void report_corrupt(u32 at)
{
    log_error(CATEGORY, format_message("Corrupt table chain near offset %u; the walk stops there", at));
}

bool points_into(const void *data, const char *bytes, u32 size)
{
    std::uintptr_t p = reinterpret_cast<std::uintptr_t>(data);
    std::uintptr_t b = reinterpret_cast<std::uintptr_t>(bytes);
    return bytes && p >= b && p < b + size;
}

} // namespace property_blob_detail

PropertyBlob::PropertyBlob(Allocator &allocator) : m_bytes(allocator)
{
    reset_to_new();
}

void PropertyBlob::reset_to_new()
{
    m_bytes.resize(8);
    write_u32(0, END);
    write_u32(4, 0);
    m_free_head = END;
}

u32 PropertyBlob::read_u32(u32 offset) const
{
    u32 value;
    std::memcpy(&value, m_bytes.data() + offset, 4);
    return value;
}

void PropertyBlob::write_u32(u32 offset, u32 value)
{
    std::memcpy(m_bytes.data() + offset, &value, 4);
}

bool PropertyBlob::head_in_bounds(u32 head) const
{
    return head % 4 == 0 && u64(head) + 4 <= m_bytes.size();
}

bool PropertyBlob::read_header(u32 r, RecordHeader &out_header) const
{
    if (r % 4 != 0 || u64(r) + RECORD_HEADER_SIZE > m_bytes.size())
        return false;
    std::memcpy(&out_header, m_bytes.data() + r, sizeof out_header);
    return out_header.size % 4 == 0 && u64(r) + RECORD_HEADER_SIZE + out_header.size <= m_bytes.size();
}

bool PropertyBlob::scan(u32 head, const u32 *key, u32 &out_link, u32 &out_record) const
{
    if (!head_in_bounds(head)) {
        property_blob_detail::report_corrupt(head);
        return false;
    }
    u32 steps_left = m_bytes.size() / RECORD_HEADER_SIZE;
    u32 link = head;
    u32 r = read_u32(head);
    while (r != END) {
        RecordHeader h;
        if (steps_left-- == 0 || !read_header(r, h)) {
            property_blob_detail::report_corrupt(r);
            return false;
        }
        if (key && h.key == *key)
            break;
        link = r + 4;
        r = h.next;
    }
    out_link = link;
    out_record = r;
    return true;
}

void PropertyBlob::assign(const PropertyBlob &other)
{
    if (&other == this)
        return;
    m_bytes.assign(other.m_bytes);
    m_free_head = other.m_free_head;
}

u32 PropertyBlob::allocate_block(u32 n)
{
    // First fit of exactly n bytes on the free list.
    u32 steps_left = m_bytes.size() / 8;
    u32 link_holder = END; // END: the link is m_free_head
    u32 f = m_free_head;
    while (f != END) {
        if (steps_left-- == 0 || f % 4 != 0 || u64(f) + 8 > m_bytes.size()) {
            // Nothing on a broken list can be trusted: forget it and grow instead.
            property_blob_detail::report_corrupt(f);
            if (link_holder == END)
                m_free_head = END;
            else
                write_u32(link_holder, END);
            break;
        }
        if (read_u32(f) == n) {
            u32 next = read_u32(f + 4);
            if (link_holder == END)
                m_free_head = next;
            else
                write_u32(link_holder, next);
            return f;
        }
        link_holder = f + 4;
        f = read_u32(f + 4);
    }

    u64 grown = u64(m_bytes.size()) + property_blob_detail::round_up_4(n);
    if (grown > property_blob_detail::MAX_BLOB_SIZE) {
        log_error(property_blob_detail::CATEGORY, format_message("A block of %u bytes would pass the 4 GiB limit", n));
        return END;
    }
    u32 offset = m_bytes.size();
    m_bytes.resize(u32(grown));
    std::memset(m_bytes.data() + offset, 0, u32(grown) - offset);
    return offset;
}

bool PropertyBlob::add_record(u32 link, u32 key, u32 type, u32 n, const void *data)
{
    namespace detail = property_blob_detail;
    IRONFERN_ASSERT(head_in_bounds(link), detail::CATEGORY, "add_record needs a link inside the blob");
    if (!head_in_bounds(link))
        return false;
    u64 stored = detail::round_up_4(n);
    if (stored + RECORD_HEADER_SIZE > detail::MAX_BLOB_SIZE) {
        log_error(detail::CATEGORY, format_message("A value of %u bytes is too large for a property blob", n));
        return false;
    }
    // The value may be a copy of one inside this blob, which growth can move: keep it as an offset meanwhile.
    bool inside = detail::points_into(data, m_bytes.data(), m_bytes.size());
    u32 data_offset = inside ? u32(static_cast<const char *>(data) - m_bytes.data()) : 0;

    u32 r = allocate_block(u32(stored + RECORD_HEADER_SIZE));
    if (r == END)
        return false;
    if (inside)
        data = m_bytes.data() + data_offset;
    write_u32(link, r);
    RecordHeader h{key, END, type, u32(stored)};
    std::memcpy(m_bytes.data() + r, &h, sizeof h);
    char *value = m_bytes.data() + r + RECORD_HEADER_SIZE;
    // A reused block is not cleared: the padding must be zeroed here.
    if (data)
        std::memmove(value, data, n);
    else
        std::memset(value, 0, n);
    std::memset(value + n, 0, u32(stored) - n);
    return true;
}

void PropertyBlob::free_block(u32 r, u32 block_size)
{
    write_u32(r, block_size);
    write_u32(r + 4, m_free_head);
    m_free_head = r;
}

void PropertyBlob::release_table_contents(u32 r)
{
    // Frees the whole subtree without recursion or memory: each nested table's chain is spliced in front of the
    // rest of the list before its record is freed. Every record is visited once as an item and once while finding
    // the tail of its chain, so 2 x (size / 16) steps bound any well-formed tree.
    u32 steps_left = 2 * (m_bytes.size() / RECORD_HEADER_SIZE);
    u32 list = read_u32(r + RECORD_HEADER_SIZE);
    write_u32(r + RECORD_HEADER_SIZE, END);
    while (list != END) {
        RecordHeader h;
        if (steps_left-- == 0 || !read_header(list, h)) {
            property_blob_detail::report_corrupt(list);
            return;
        }
        u32 next = h.next;
        if (h.type == NESTED_TABLE && h.size == 4) {
            u32 child = read_u32(list + RECORD_HEADER_SIZE);
            if (child != END) {
                u32 tail = child;
                RecordHeader t;
                for (;;) {
                    if (steps_left-- == 0 || !read_header(tail, t)) {
                        property_blob_detail::report_corrupt(tail);
                        return;
                    }
                    if (t.next == END)
                        break;
                    tail = t.next;
                }
                write_u32(tail + 4, next);
                next = child;
            }
        }
        free_block(list, h.size + RECORD_HEADER_SIZE);
        list = next;
    }
}

void PropertyBlob::release_record(u32 r)
{
    RecordHeader h;
    if (!read_header(r, h))
        return;
    // A table's records would otherwise stay in the blob for ever, unreachable and never reused: script data that
    // rewrites a table each frame would grow without bound.
    if (h.type == NESTED_TABLE && h.size == 4)
        release_table_contents(r);
    free_block(r, h.size + RECORD_HEADER_SIZE);
}

bool PropertyBlob::set(u32 head, u32 key, u32 type, u32 n, const void *data)
{
    u32 link;
    u32 r;
    if (!scan(head, &key, link, r))
        return false;
    if (r != END) {
        RecordHeader h{};
        read_header(r, h);
        u64 stored = property_blob_detail::round_up_4(n);
        if (h.size == stored) {
            if (h.type == NESTED_TABLE && h.size == 4)
                release_table_contents(r);
            write_u32(r + 8, type);
            char *value = m_bytes.data() + r + RECORD_HEADER_SIZE;
            if (data)
                std::memmove(value, data, n);
            else
                std::memset(value, 0, n);
            std::memset(value + n, 0, h.size - n);
            return true;
        }
        write_u32(link, h.next);
        release_record(r);
        if (!scan(head, nullptr, link, r))
            return false;
    }
    return add_record(link, key, type, n, data);
}

void PropertyBlob::remove(u32 head, u32 key)
{
    u32 link;
    u32 r;
    if (!scan(head, &key, link, r) || r == END)
        return;
    write_u32(link, read_u32(r + 4));
    release_record(r);
}

u32 PropertyBlob::reset_u32(u32 head, u32 key)
{
    u32 empty = END;
    if (!set(head, key, NESTED_TABLE, 4, &empty))
        return END;
    // A stored blob may list a key twice; set may then have put the table behind an earlier record of that key,
    // which find answers. Its value is no chain head: answering it would send the caller's next write through it.
    u32 r = find(head, key);
    if (r == END || record_type(r) != NESTED_TABLE || record_size(r) != 4)
        return END;
    return r + RECORD_HEADER_SIZE;
}

u32 PropertyBlob::find(u32 head, u32 key) const
{
    u32 link;
    u32 r;
    return scan(head, &key, link, r) ? r : END;
}

u32 PropertyBlob::find_table(u32 head, u32 key) const
{
    u32 r = find(head, key);
    if (r == END || record_type(r) != NESTED_TABLE || record_size(r) != 4)
        return END;
    return r + RECORD_HEADER_SIZE;
}

u32 PropertyBlob::record_type(u32 r) const
{
    IRONFERN_ASSERT(u64(r) + RECORD_HEADER_SIZE <= m_bytes.size(), property_blob_detail::CATEGORY, "not a record");
    return read_u32(r + 8);
}

u32 PropertyBlob::record_size(u32 r) const
{
    IRONFERN_ASSERT(u64(r) + RECORD_HEADER_SIZE <= m_bytes.size(), property_blob_detail::CATEGORY, "not a record");
    return read_u32(r + 12);
}

void *PropertyBlob::record_value(u32 r)
{
    return m_bytes.data() + r + RECORD_HEADER_SIZE;
}

const void *PropertyBlob::record_value(u32 r) const
{
    return m_bytes.data() + r + RECORD_HEADER_SIZE;
}

void PropertyBlob::collect_by_type(u32 head, u32 type, Array<void *> &out_values)
{
    if (!head_in_bounds(head)) {
        property_blob_detail::report_corrupt(head);
        return;
    }
    // Nested records whose tables are being walked, innermost last; no recursion, so depth costs no stack.
    Array<u32> open_tables(m_bytes.allocator());
    u32 steps_left = m_bytes.size() / RECORD_HEADER_SIZE;
    u32 r = read_u32(head);
    for (;;) {
        while (r != END) {
            RecordHeader h;
            if (steps_left-- == 0 || !read_header(r, h)) {
                property_blob_detail::report_corrupt(r);
                return;
            }
            if (h.type == NESTED_TABLE && h.size == 4) {
                open_tables.push_back(r);
                r = read_u32(r + RECORD_HEADER_SIZE);
                continue;
            }
            if (h.type == type)
                out_values.push_back(m_bytes.data() + r + RECORD_HEADER_SIZE);
            r = h.next;
        }
        if (open_tables.empty())
            return;
        u32 table = open_tables.back();
        open_tables.pop_back();
        if (type == NESTED_TABLE)
            out_values.push_back(m_bytes.data() + table + RECORD_HEADER_SIZE);
        r = read_u32(table + 4);
    }
}

void PropertyBlob::collect_keys(u32 head, Array<u32> &out_keys) const
{
    if (!head_in_bounds(head)) {
        property_blob_detail::report_corrupt(head);
        return;
    }
    u32 steps_left = m_bytes.size() / RECORD_HEADER_SIZE;
    u32 r = read_u32(head);
    while (r != END) {
        RecordHeader h;
        if (steps_left-- == 0 || !read_header(r, h)) {
            property_blob_detail::report_corrupt(r);
            return;
        }
        out_keys.push_back(h.key);
        r = h.next;
    }
}

namespace property_blob_detail {

bool same_value(const PropertyBlob &a, u32 ra, const PropertyBlob &b, u32 rb)
{
    u32 size = a.record_size(ra);
    return a.record_type(ra) == b.record_type(rb) && size == b.record_size(rb) &&
           std::memcmp(a.record_value(ra), b.record_value(rb), size) == 0;
}

// One table being merged: the base's table of the same path (END: none), the override record to look at next and
// the destination's table.
struct MergeFrame {
    u32 base_head;
    u32 override_record;
    u32 destination_head;
};

} // namespace property_blob_detail

void PropertyBlob::merge(const PropertyBlob *base, const PropertyBlob &overrides, PropertyBlob &destination)
{
    namespace detail = property_blob_detail;
    IRONFERN_ASSERT(&overrides != &destination, detail::CATEGORY, "merge into the override blob itself");
    if (&overrides == &destination)
        return;

    // The override's chains are walked in place (it does not change); tables are taken depth first, each nested
    // table before the keys after it, with the enclosing tables' positions kept on an explicit stack.
    Array<detail::MergeFrame> stack(destination.allocator());
    u32 steps_left = overrides.size() / RECORD_HEADER_SIZE;
    detail::MergeFrame frame{base ? ROOT : END, overrides.read_u32(ROOT), ROOT};
    for (;;) {
        while (frame.override_record != END) {
            RecordHeader o;
            if (steps_left-- == 0 || !overrides.read_header(frame.override_record, o)) {
                detail::report_corrupt(frame.override_record);
                return;
            }
            u32 key = o.key;
            if (o.type == NESTED_TABLE && o.size == 4) {
                u32 base_table = frame.base_head == END ? END : base->find_table(frame.base_head, key);
                u32 destination_table = destination.find_table(frame.destination_head, key);
                if (destination_table == END)
                    destination_table = destination.reset_u32(frame.destination_head, key);
                if (destination_table == END)
                    return;
                stack.push_back({frame.base_head, o.next, frame.destination_head});
                frame = {base_table, overrides.read_u32(frame.override_record + RECORD_HEADER_SIZE), destination_table};
                continue;
            }
            u32 b = frame.base_head == END ? END : base->find(frame.base_head, key);
            u32 d = destination.find(frame.destination_head, key);
            bool override_changed = b == END || !detail::same_value(*base, b, overrides, frame.override_record);
            bool destination_untouched = d == END || (b != END && detail::same_value(*base, b, destination, d));
            if (override_changed && destination_untouched)
                destination.set(frame.destination_head, key, o.type, o.size,
                                overrides.record_value(frame.override_record));
            frame.override_record = o.next;
        }
        if (stack.empty())
            return;
        frame = stack.back();
        stack.pop_back();
    }
}

bool PropertyBlob::assign_bytes(const void *data, u32 size)
{
    namespace detail = property_blob_detail;
    const char *bytes = static_cast<const char *>(data);
    auto refuse = [&](const char *why, u32 at) {
        log_error(detail::CATEGORY,
                  format_message("Refused a stored property blob of %u bytes: %s at offset %u", size, why, at));
        reset_to_new();
        return false;
    };
    if (!bytes || size < 8 || size % 4 != 0)
        return refuse("no room for the root block, or a size that is not a multiple of 4", 0);

    // One mark per 4-byte word: a record whose words are already taken is reached twice (a cycle, a record shared
    // by two chains) or overlaps another. Chains still to walk wait on a list, so depth costs no stack.
    Allocator &scratch = m_bytes.allocator();
    u32 words = size / 4;
    Array<u32> taken(scratch);
    taken.resize((words + 31) / 32);
    std::memset(taken.data(), 0, u64(taken.size()) * 4);
    auto take_words = [&](u32 first, u32 count) {
        for (u32 w = first; w < first + count; ++w) {
            if (taken[w / 32] & (1u << (w % 32)))
                return false;
            taken[w / 32] |= 1u << (w % 32);
        }
        return true;
    };
    take_words(0, 2);
    Array<u32> chains(scratch);
    u32 root;
    std::memcpy(&root, bytes, 4);
    chains.push_back(root);
    while (!chains.empty()) {
        u32 r = chains.back();
        chains.pop_back();
        while (r != END) {
            RecordHeader h;
            if (r % 4 != 0 || u64(r) + RECORD_HEADER_SIZE > size)
                return refuse("a record outside the blob", r);
            std::memcpy(&h, bytes + r, sizeof h);
            if (h.size % 4 != 0 || u64(r) + RECORD_HEADER_SIZE + h.size > size)
                return refuse("a value outside the blob", r);
            if (!take_words(r / 4, (RECORD_HEADER_SIZE + h.size) / 4))
                return refuse("a record reached twice (a cycle, or one shared by two tables)", r);
            if (h.type == NESTED_TABLE && h.size == 4) {
                u32 nested;
                std::memcpy(&nested, bytes + r + RECORD_HEADER_SIZE, 4);
                chains.push_back(nested);
            }
            r = h.next;
        }
    }

    Array<char> copy(scratch);
    copy.resize(size);
    std::memcpy(copy.data(), bytes, size);
    m_bytes.swap(copy);
    m_free_head = END;
    return true;
}

} // namespace ironfern
