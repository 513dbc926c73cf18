#include "foundation/timed_event_buffer.h"

#include "foundation/assert.h"
#include "foundation/log.h"

#include <cstring>

namespace ironfern {

// Invariants: entries sorted by time, ascending; the records' bytes lie in entry order without gaps, so entry 0 is
// at offset 0, each next offset is the previous offset + size, and used = last offset + last size. Expiring the
// oldest records is therefore one move of the remaining bytes to the front.

TimedEventBuffer::TimedEventBuffer(Allocator &allocator, u32 capacity, u32 max_records, i32 after_equals)
    : m_allocator(&allocator), m_max_records(max_records), m_capacity(capacity), m_after_equals(after_equals)
{
    if (max_records) {
        // Records hold a pointer: 4-byte alignment would do only for an allocator that happens to give more.
        MemoryBlock records = allocator.allocate(u64(max_records) * sizeof(Record), alignof(Record));
        m_records = static_cast<Record *>(records.pointer);
    }
    if (capacity) {
        MemoryBlock data = allocator.allocate(capacity, 4);
        m_data = static_cast<char *>(data.pointer);
    }
    if ((max_records && !m_records) || (capacity && !m_data)) {
        log_error("TimedEventBuffer",
                  format_message("No memory from \"%s\" for %u records of %u bytes; the buffer stays empty",
                                 allocator.name() ? allocator.name() : "", max_records, capacity));
        free();
    }
}

TimedEventBuffer::~TimedEventBuffer()
{
    free();
}

void TimedEventBuffer::free()
{
    m_allocator->deallocate(m_records);
    m_allocator->deallocate(m_data);
    m_records = nullptr;
    m_data = nullptr;
    m_max_records = 0;
    m_capacity = 0;
    m_count = 0;
    m_used = 0;
}

bool TimedEventBuffer::insert(const void *bytes, u32 n, f32 time, void *const *user)
{
    if (m_count >= m_max_records || u64(m_used) + n > m_capacity) {
        if (!expire(n, time, nullptr, nullptr))
            return false;
    }
    // Insertion point: the first entry later than time (after equals) or not earlier than time (before equals).
    u32 low = 0;
    u32 high = m_count;
    while (low < high) {
        u32 mid = low + (high - low) / 2;
        bool goes_after = m_after_equals ? !(time < m_records[mid].time) : m_records[mid].time < time;
        if (goes_after)
            low = mid + 1;
        else
            high = mid;
    }
    u32 p = low;
    u32 offset = m_used;
    if (p < m_count) {
        offset = m_records[p].offset;
        std::memmove(m_data + offset + n, m_data + offset, m_used - offset);
        for (u32 i = m_count; i > p; --i) {
            m_records[i] = m_records[i - 1];
            m_records[i].offset += n;
        }
    }
    if (n)
        std::memcpy(m_data + offset, bytes, n);
    m_records[p] = Record{time, offset, n, user ? *user : nullptr};
    m_used += n;
    m_count += 1;
    return true;
}

bool TimedEventBuffer::expire(u32 needed, f32 time, ExpireCallback callback, void *callback_data)
{
    for (u32 i = 0; i < m_count; ++i) {
        const Record &r = m_records[i];
        // Newer records are never dropped for an older one.
        if (time < r.time)
            return false;
        u32 end = r.offset + r.size;
        if (u64(m_used - end) + needed > m_capacity)
            continue;
        if (callback) {
            for (u32 j = 0; j <= i; ++j)
                callback(callback_data, m_records[j].user, m_data + m_records[j].offset, m_records[j].size);
        }
        std::memmove(m_data, m_data + end, m_used - end);
        u32 kept = m_count - (i + 1);
        for (u32 j = 0; j < kept; ++j) {
            m_records[j] = m_records[i + 1 + j];
            m_records[j].offset -= end;
        }
        m_count = kept;
        m_used -= end;
        return true;
    }
    return false;
}

void TimedEventBuffer::last(const void **out_bytes, u32 *out_size, void **out_user, f32 *out_time) const
{
    IRONFERN_ASSERT(m_count > 0, "TimedEventBuffer", "last() of an empty buffer");
    if (m_count == 0) {
        *out_bytes = nullptr;
        *out_size = 0;
        if (out_user)
            *out_user = nullptr;
        if (out_time)
            *out_time = 0.0f;
        return;
    }
    const Record &r = m_records[m_count - 1];
    *out_bytes = m_data + r.offset;
    *out_size = r.size;
    if (out_user)
        *out_user = r.user;
    if (out_time)
        *out_time = r.time;
}

void TimedEventBuffer::pop_last()
{
    if (m_count == 0)
        return;
    m_count -= 1;
    m_used -= m_records[m_count].size;
}

} // namespace ironfern
