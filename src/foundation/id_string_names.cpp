/*
 * Turns hashes back into the text they were made from. Each registration scans its text twice,
 * first to measure and then to fill one allocated block with two sorted id arrays and the texts,
 * and pushes that block on the front of an atomic linked list. Lookups take no lock: they walk the
 * list and binary search each table. Clearing detaches the list and frees it block by block.
 */
#include "foundation/id_string_names.h"

#include "foundation/allocator.h"
#include "foundation/id_string.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace ironfern {

namespace id_string_names_detail {

struct Name64 {
    u64 id;
    u32 offset;
};

struct Name32 {
    u32 id;
    u32 offset;
};

// One registration: sorted ids with the offsets of their texts in the same block, and the registration before it.
struct NameTable {
    NameTable *next;
    Allocator *allocator;
    u32 count;
    // Both arrays hold count entries but are sorted separately, so the same index can mean
    // different names in each.
    const Name64 *names64;
    const Name32 *names32;
    const char *texts;
};

std::atomic<NameTable *> g_tables{nullptr};

bool usable_line(const char *line, u64 length)
{
    if (length == 0 || length > ID_STRING_NAME_MAX)
        return false;
    // The cast keeps bytes of 0x80 and above, as in UTF-8 text, from comparing as negative where
    // char is signed. A tab rejects the line.
    for (u64 i = 0; i < length; ++i)
        if (u8(line[i]) < 0x20 || line[i] == 0x7f)
            return false;
    return true;
}

// Calls visit(line, length) for each usable line of the text.
template <class Visit> void for_each_name(const char *text, u64 size, Visit visit)
{
    u64 start = 0;
    while (start < size) {
        const void *newline = std::memchr(text + start, '\n', size - start);
        const u64 end = newline ? u64(static_cast<const char *>(newline) - text) : size;
        u64 length = end - start;
        // "ab\r\n" gives length 3, then 2. A line of only '\r' drops to 0 and is refused as empty.
        if (length > 0 && text[start + length - 1] == '\r')
            --length;
        if (usable_line(text + start, length))
            visit(text + start, length);
        start = end + 1;
    }
}

const char *find64(const NameTable &table, u64 id)
{
    const Name64 *end = table.names64 + table.count;
    const Name64 *at = std::lower_bound(table.names64, end, id, [](const Name64 &n, u64 v) { return n.id < v; });
    return at != end && at->id == id ? table.texts + at->offset : nullptr;
}

const char *find32(const NameTable &table, u32 id)
{
    const Name32 *end = table.names32 + table.count;
    const Name32 *at = std::lower_bound(table.names32, end, id, [](const Name32 &n, u32 v) { return n.id < v; });
    return at != end && at->id == id ? table.texts + at->offset : nullptr;
}

} // namespace id_string_names_detail

u32 register_id_string_names(const char *text, u64 size, Allocator &allocator)
{
    namespace d = id_string_names_detail;
    if (!text || size == 0)
        return 0;
    // First pass: how many names and how many bytes their texts take, so the table is one block.
    u64 count = 0, text_bytes = 0;
    d::for_each_name(text, size, [&](const char *, u64 length) {
        ++count;
        text_bytes += length + 1;
    });
    // Offsets and the count are stored in 32 bits, so a larger text is refused whole.
    if (count == 0 || count > 0xffffffffull || text_bytes > 0xffffffffull)
        return 0;
    // With 8-byte pointers, the names "ab" and "cde" take 48 + 2 * (16 + 8) + 7 = 103 bytes. The
    // parts lie in order of falling alignment, so none needs padding before it.
    const u64 bytes = sizeof(d::NameTable) + count * (sizeof(d::Name64) + sizeof(d::Name32)) + text_bytes;
    auto *block = static_cast<u8 *>(allocator.allocate(bytes, 8).pointer);
    if (!block)
        return 0;
    auto *table = reinterpret_cast<d::NameTable *>(block);
    auto *names64 = reinterpret_cast<d::Name64 *>(block + sizeof(d::NameTable));
    auto *names32 = reinterpret_cast<d::Name32 *>(names64 + count);
    auto *texts = reinterpret_cast<char *>(names32 + count);
    u32 n = 0, offset = 0;
    d::for_each_name(text, size, [&](const char *line, u64 length) {
        std::memcpy(texts + offset, line, length);
        texts[offset + length] = 0;
        const u64 id = IdString64::from_data(u32(length), line).id;
        names64[n] = {id, offset};
        // The 32-bit id is the upper half of the 64-bit one: 0x1122334455667788 is found under
        // 0x11223344.
        names32[n] = {u32(id >> 32), offset};
        ++n;
        offset += u32(length) + 1;
    });
    // Sorted by id, the first of equal ids (the first line, or a name an earlier table holds) is the one found.
    std::stable_sort(names64, names64 + n, [](const d::Name64 &a, const d::Name64 &b) { return a.id < b.id; });
    std::stable_sort(names32, names32 + n, [](const d::Name32 &a, const d::Name32 &b) { return a.id < b.id; });
    // Counted before the table is published, since the lookup would otherwise find every name in
    // it. Lines a, b, a with b already known add 1, though all three entries are stored.
    u32 added = 0;
    for (u32 i = 0; i < n; ++i)
        if ((i == 0 || names64[i - 1].id != names64[i].id) && !id_string64_name(names64[i].id))
            ++added;
    *table = {d::g_tables.load(std::memory_order_relaxed), &allocator, n, names64, names32, texts};
    // Pairs with the acquire loads in the lookups: a thread that sees the pointer also sees the
    // filled table.
    d::g_tables.store(table, std::memory_order_release);
    return added;
}

// Tables are searched oldest first, so that a later registration cannot change a name already printed.
const char *id_string64_name(u64 id)
{
    namespace d = id_string_names_detail;
    // The list runs newest first, so the walk goes on after a hit and the last one, from the
    // oldest table, wins.
    const char *found = nullptr;
    for (const d::NameTable *table = d::g_tables.load(std::memory_order_acquire); table; table = table->next)
        if (const char *text = d::find64(*table, id))
            found = text;
    return found;
}

const char *id_string32_name(u32 id)
{
    namespace d = id_string_names_detail;
    const char *found = nullptr;
    for (const d::NameTable *table = d::g_tables.load(std::memory_order_acquire); table; table = table->next)
        if (const char *text = d::find32(*table, id))
            found = text;
    return found;
}

void clear_id_string_names()
{
    namespace d = id_string_names_detail;
    d::NameTable *table = d::g_tables.exchange(nullptr, std::memory_order_acq_rel);
    while (table) {
        // Read before the block that holds it is freed; the ids and texts go with it.
        d::NameTable *next = table->next;
        table->allocator->deallocate(table);
        table = next;
    }
}

} // namespace ironfern
