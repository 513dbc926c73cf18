// A lock for tables that many threads read and one thread at a time changes. A reader announces itself on a counter
// of its own cache line (the first OWN_SLOTS threads that read have one each; later ones share the remaining slots)
// and reads without touching any line another reader writes, so lookups from many threads do not serialise. A writer takes the re-entrant critical section,
// raises its flag and waits until every announced reader has left; a reader that meets the raised flag takes the
// critical section instead, so it waits for the writer as it would for a plain lock, and a thread already inside a
// write section reads through the same re-entrant section. What a reader sees is therefore always a state between
// two write sections. Any thread may read or write; write sections nest, but a thread inside a read section must
// not start writing (it would wait for itself). Lock order: this lock before any lock taken inside a section.
#pragma once

#include "foundation/types.h"
#include "os/critical_section.h"

#include <atomic>
#include <cstdint>

namespace ironfern {

class ReadMostlyLock {
public:
    static constexpr u32 READER_SLOTS = 64;
    static constexpr u32 OWN_SLOTS = 48;

    ReadMostlyLock() = default;
    ReadMostlyLock(const ReadMostlyLock &) = delete;
    ReadMostlyLock &operator=(const ReadMostlyLock &) = delete;

    void enter_write();
    void leave_write();

    // True: the fast path was taken, end with leave_read_fast(slot); false: the critical section is held, end with
    // leave_write().
    [[gnu::always_inline]] bool enter_read(u32 &out_slot)
    {
        const u32 slot = reader_slot();
        std::atomic<u32> &readers = m_slots[slot].readers;
        // Announce, then look at the flag; the writer raises the flag, then looks at the announcements. Both in
        // sequential consistency, so at least one of the two sees the other.
        readers.fetch_add(1, std::memory_order_seq_cst);
        if (__builtin_expect(!m_writing.load(std::memory_order_seq_cst), 1)) {
            out_slot = slot;
            return true;
        }
        return enter_read_while_writing(out_slot);
    }
    [[gnu::always_inline]] void leave_read_fast(u32 slot)
    {
        std::atomic<u32> &readers = m_slots[slot].readers;
        // A slot of its own is written by this thread alone: a plain store ends the announcement, without the
        // locked instruction a shared slot needs.
        if (slot_is_own())
            readers.store(readers.load(std::memory_order_relaxed) - 1, std::memory_order_release);
        else
            readers.fetch_sub(1, std::memory_order_release);
    }

private:
    // The calling thread's slot, given out in turn the first time a thread reads through any such lock: the first
    // OWN_SLOTS threads have one of their own, never reused; later threads share the other slots.
    static u32 reader_slot()
    {
        if (__builtin_expect(t_slot_plus_one == 0, 0))
            take_reader_slot();
        return (t_slot_plus_one & SLOT_MASK) - 1;
    }
    static bool slot_is_own() { return (t_slot_plus_one & SHARED_SLOT) == 0; }
    static void take_reader_slot();
    static uintptr_t thread_tag() { return reinterpret_cast<uintptr_t>(&t_slot_plus_one); }
    // The flag was up: the announcement is withdrawn; the writer's own thread goes through the critical section,
    // any other waits for the flag to fall and announces itself again, or, when writers keep coming, queues on the
    // critical section.
    bool enter_read_while_writing(u32 &out_slot);

    static constexpr u32 SLOT_MASK = 0xff;
    static constexpr u32 SHARED_SLOT = 0x100;
    static constinit thread_local u32 t_slot_plus_one;

    struct alignas(64) Slot {
        std::atomic<u32> readers{0};
    };
    Slot m_slots[READER_SLOTS];
    alignas(64) std::atomic<bool> m_writing{false};
    // The thread inside the outermost write section (0: none), by the address of its slot word. Compared only with
    // the reader's own, which it can find here only because it stored it itself.
    std::atomic<uintptr_t> m_writer_thread{0};
    CriticalSection m_lock;
    u32 m_write_depth = 0; // under m_lock
};

class ScopedRead {
public:
    explicit ScopedRead(ReadMostlyLock &lock) : m_lock(lock), m_fast(lock.enter_read(m_slot)) {}
    ~ScopedRead()
    {
        if (m_fast)
            m_lock.leave_read_fast(m_slot);
        else
            m_lock.leave_write();
    }
    ScopedRead(const ScopedRead &) = delete;
    ScopedRead &operator=(const ScopedRead &) = delete;

private:
    ReadMostlyLock &m_lock;
    u32 m_slot = 0;
    bool m_fast;
};

class ScopedWrite {
public:
    explicit ScopedWrite(ReadMostlyLock &lock) : m_lock(lock) { m_lock.enter_write(); }
    ~ScopedWrite() { m_lock.leave_write(); }
    ScopedWrite(const ScopedWrite &) = delete;
    ScopedWrite &operator=(const ScopedWrite &) = delete;

private:
    ReadMostlyLock &m_lock;
};

} // namespace ironfern
