// A first-in first-out ring of small values over a growable Array: pushes at the back or the front, pops at the
// front. The first push makes 16 slots and a full ring doubles, keeping the order; the slots are never shrunk.
// Not synchronised: the owner guards every push and pop with its lock. count_hint() alone may be read without the
// lock (as a hint: it can change right after) by threads deciding whether to sleep.
// Element types must be bitwise relocatable (they move by byte copy, as in every Array).
#pragma once

#include "foundation/array.h"

#include <atomic>

namespace ironfern {

template <class T> class RingQueue {
public:
    explicit RingQueue(Allocator &allocator) : m_slots(allocator) {}
    RingQueue(const RingQueue &) = delete;
    RingQueue &operator=(const RingQueue &) = delete;

    u32 count() const { return m_count.load(std::memory_order_relaxed); }
    u32 count_hint() const { return m_count.load(std::memory_order_acquire); }
    bool empty() const { return count() == 0; }
    // The number of slots (not the array's capacity).
    u32 size() const { return m_size; }
    i32 head() const { return m_head; }

    void push_back(const T &value)
    {
        if (count() == m_size)
            grow();
        m_slots[wrap(i64(m_head) + count())] = value;
        m_count.store(count() + 1, std::memory_order_release);
    }

    void push_front(const T &value)
    {
        if (count() == m_size)
            grow();
        m_head = i32(wrap(i64(m_head) - 1));
        m_count.store(count() + 1, std::memory_order_release);
        m_slots[u32(m_head)] = value;
    }

    // The value pop_front would take; null when the ring is empty. Valid until the next push or pop.
    T *peek_front() { return count() == 0 ? nullptr : &m_slots[u32(m_head)]; }
    const T *peek_front() const { return count() == 0 ? nullptr : &m_slots[u32(m_head)]; }

    // False, with out_value untouched, when the ring is empty.
    bool pop_front(T &out_value)
    {
        if (count() == 0)
            return false;
        out_value = m_slots[u32(m_head)];
        m_head = i32(wrap(i64(m_head) + 1));
        m_count.store(count() - 1, std::memory_order_release);
        return true;
    }

private:
    // Reduces any index into [0, size).
    u32 wrap(i64 x) const
    {
        i64 r = x % i64(m_size);
        return u32(r < 0 ? r + m_size : r);
    }

    void grow()
    {
        const u32 old_size = m_size;
        const u32 new_size = (2 * old_size == 16 || 2 * old_size < 15) ? 16 : 2 * old_size;
        m_slots.resize(new_size);
        // The ring is full: slots [head, old_size) are the front part and [0, head) the wrapped-around tail, which
        // moves behind the old end so that the order continues without a gap.
        const u32 n = count();
        for (u32 i = n - u32(m_head); i < n; ++i)
            m_slots[(i + u32(m_head)) % new_size] = m_slots[(i + u32(m_head)) % old_size];
        m_size = new_size;
    }

    Array<T> m_slots;
    u32 m_size = 0;
    i32 m_head = 0;
    std::atomic<u32> m_count{0};
};

} // namespace ironfern
