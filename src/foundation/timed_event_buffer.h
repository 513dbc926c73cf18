// A bounded queue of small byte records ordered by an f32 time, packed back to back in one fixed data area, with a
// fixed number of entries. Both blocks come from the allocator at construction; nothing is allocated afterwards.
// When full, room for a new record is made by expiring the oldest records, never one newer than the new record.
// One owner, one thread at a time; no lock. A refused record leaves the buffer unchanged (insert answers false);
// blocks the allocator refuses at construction leave a buffer that refuses every record (logged).
//
//     TimedEventBuffer queue(allocator, 256, 20, 1);   // equal times kept in arrival order
//     if (!queue.insert(message, size, priority, nullptr)) { /* dropped */ }
#pragma once

#include "foundation/allocator.h"

namespace ironfern {

class TimedEventBuffer {
public:
    struct Record {
        f32 time;
        u32 offset; // of the record's bytes in the data area
        u32 size;
        void *user; // opaque to the buffer
    };

    // Called for each expired record, oldest first, before it is dropped.
    using ExpireCallback = void (*)(void *callback_data, void *user, const void *bytes, u32 size);

    // after_equals non-zero places a new record after the records of equal time, 0 before them.
    TimedEventBuffer(Allocator &allocator, u32 capacity, u32 max_records, i32 after_equals);
    // Frees both blocks if free() has not.
    ~TimedEventBuffer();
    TimedEventBuffer(const TimedEventBuffer &) = delete;
    TimedEventBuffer &operator=(const TimedEventBuffer &) = delete;

    // Returns both blocks to the allocator; the buffer then refuses every record.
    void free();

    // Stores a copy of n bytes at its place in time order; user (may be null) points at the record's user pointer.
    // False when no room could be made; nothing is stored then.
    bool insert(const void *bytes, u32 n, f32 time, void *const *user);
    // Drops the oldest records, none newer than time, until needed more bytes fit; false (and nothing dropped) when
    // that is impossible.
    bool expire(u32 needed, f32 time, ExpireCallback callback, void *callback_data);
    // The latest record; call only when count() > 0. out_user and out_time may be null.
    void last(const void **out_bytes, u32 *out_size, void **out_user, f32 *out_time) const;
    // Drops the latest record; nothing when empty.
    void pop_last();

    u32 count() const { return m_count; }
    u32 max_records() const { return m_max_records; }
    u32 used() const { return m_used; }
    u32 capacity() const { return m_capacity; }
    const Record &record(u32 i) const { return m_records[i]; }
    const char *data() const { return m_data; }

private:
    Allocator *m_allocator;
    u32 m_count = 0;
    u32 m_max_records;
    Record *m_records = nullptr;
    u32 m_used = 0;
    u32 m_capacity;
    char *m_data = nullptr;
    i32 m_after_equals;
};

} // namespace ironfern
