#include "foundation/read_mostly_lock.h"

#include "os/thread.h"

namespace ironfern {

namespace read_mostly_lock_detail {
// Threads that have read through any such lock, in the order they first did. Writers look at no own slot beyond
// the count, and at the shared slots only once it has passed the own ones.
std::atomic<u32> g_reading_threads{0};
// How long a reader waits for the writer's flag to fall (spin_wait_step steps) before it queues on the critical
// section: long enough for one write section of a frame, short enough that a writer that keeps writing cannot hold
// a reader for ever.
constexpr u32 FLAG_WAIT_STEPS = 4096;
} // namespace read_mostly_lock_detail

constinit thread_local u32 ReadMostlyLock::t_slot_plus_one = 0;

void ReadMostlyLock::take_reader_slot()
{
    const u32 n = read_mostly_lock_detail::g_reading_threads.fetch_add(1, std::memory_order_seq_cst);
    if (n < OWN_SLOTS)
        t_slot_plus_one = n + 1;
    else
        t_slot_plus_one = (OWN_SLOTS + (n - OWN_SLOTS) % (READER_SLOTS - OWN_SLOTS) + 1) | SHARED_SLOT;
}

bool ReadMostlyLock::enter_read_while_writing(u32 &out_slot)
{
    const u32 slot = reader_slot();
    std::atomic<u32> &readers = m_slots[slot].readers;
    const uintptr_t self = thread_tag();
    u32 steps = 0;
    for (;;) {
        leave_read_fast(slot);
        if (m_writer_thread.load(std::memory_order_relaxed) == self || steps >= read_mostly_lock_detail::FLAG_WAIT_STEPS)
            break;
        while (m_writing.load(std::memory_order_acquire) && steps < read_mostly_lock_detail::FLAG_WAIT_STEPS)
            spin_wait_step(steps);
        readers.fetch_add(1, std::memory_order_seq_cst);
        if (!m_writing.load(std::memory_order_seq_cst)) {
            out_slot = slot;
            return true;
        }
    }
    enter_write();
    return false;
}

void ReadMostlyLock::enter_write()
{
    m_lock.enter();
    if (m_write_depth++ != 0)
        return;
    m_writer_thread.store(thread_tag(), std::memory_order_relaxed);
    m_writing.store(true, std::memory_order_seq_cst);
    // A slot given out after this load belongs to a thread that has not announced itself yet: it will see the flag.
    const u32 used = read_mostly_lock_detail::g_reading_threads.load(std::memory_order_seq_cst);
    const u32 slots = used <= OWN_SLOTS ? used : READER_SLOTS;
    u32 steps = 0;
    for (u32 i = 0; i < slots; ++i)
        while (m_slots[i].readers.load(std::memory_order_acquire) != 0)
            spin_wait_step(steps);
}

void ReadMostlyLock::leave_write()
{
    if (--m_write_depth == 0) {
        m_writer_thread.store(0, std::memory_order_relaxed);
        m_writing.store(false, std::memory_order_release);
    }
    m_lock.leave();
}

} // namespace ironfern
