#include "os/os_event.h"

#include "os/deadline_internal.h"

#include <atomic>
#include <cerrno>
#include <pthread.h>
#include <sys/mman.h>

// Events live in a process-wide table of slots, like kernel objects: a handle is (generation << 32) | slot index.
// Slots are never freed, only reused, so a thread holding any handle value can always lock the slot's mutex and
// then compare generations; closing bumps the generation, which turns every copy of the old handle stale.
// Slot memory is the system's own (mmap), as the kernel's would be: events can be created before any engine
// allocator exists and outlive them all.
//
// Waiting: pthread mutex + condition variable on the monotonic clock. To release exactly the threads that were
// waiting when an event was set (even if it is reset before they run), a manual-reset set bumps set_count, which
// waiters compare with the value they saw on entry; an automatic-reset set hands a token to one waiter instead of
// raising the flag (handoffs <= waiters holds), so a poll from another thread cannot take a set that was already
// given away.

namespace ironfern {

namespace os_event_detail {

constexpr std::uint32_t SLOTS_PER_CHUNK = 256;
constexpr std::uint32_t MAX_CHUNKS = 4096;
constexpr std::uint32_t NO_SLOT = 0xffffffffu;

struct Slot {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    std::uint64_t set_count;  // manual reset: sets while threads were waiting
    std::uint32_t generation; // of the live event, or of the next one after a close; never 0 once used
    std::uint32_t waiters;    // threads of this generation inside a blocking wait
    std::uint32_t handoffs;   // automatic reset: sets promised to waiting threads, not yet taken
    std::uint32_t next_free;  // free list link, guarded by the table's mutex
    bool live;
    bool manual_reset;
    bool signalled;
};

struct Table {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    std::atomic<Slot *> chunks[MAX_CHUNKS];
    std::uint32_t used = 0; // slots ever handed out, in index order
    std::uint32_t free_head = NO_SLOT;
    std::uint32_t live = 0;
};

constinit Table g_table;
std::atomic<std::uint32_t> g_blocked_threads{0};

Slot *allocate_chunk()
{
    void *memory =
        mmap(nullptr, sizeof(Slot) * SLOTS_PER_CHUNK, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED)
        return nullptr;
    Slot *slots = static_cast<Slot *>(memory);
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    for (std::uint32_t i = 0; i < SLOTS_PER_CHUNK; ++i) {
        pthread_mutex_init(&slots[i].mutex, nullptr);
        pthread_cond_init(&slots[i].cond, &attr);
        slots[i].next_free = NO_SLOT;
    }
    pthread_condattr_destroy(&attr);
    return slots;
}

Slot *slot_at(std::uint32_t index)
{
    std::uint32_t chunk = index / SLOTS_PER_CHUNK;
    if (chunk >= MAX_CHUNKS)
        return nullptr;
    Slot *slots = g_table.chunks[chunk].load(std::memory_order_acquire);
    return slots ? &slots[index % SLOTS_PER_CHUNK] : nullptr;
}

std::uint32_t index_of(EventHandle handle)
{
    return std::uint32_t(handle.value);
}
std::uint32_t generation_of(EventHandle handle)
{
    return std::uint32_t(handle.value >> 32);
}

// Locks and returns the handle's slot when it holds the handle's live event; null (nothing locked) otherwise.
Slot *lock_live(EventHandle handle)
{
    Slot *slot = slot_at(index_of(handle));
    if (!slot)
        return nullptr;
    pthread_mutex_lock(&slot->mutex);
    if (slot->live && slot->generation == generation_of(handle))
        return slot;
    pthread_mutex_unlock(&slot->mutex);
    return nullptr;
}

// Takes the event's state if it is set right now; the slot is locked.
bool take_if_set(Slot &slot)
{
    if (!slot.signalled)
        return false;
    if (!slot.manual_reset)
        slot.signalled = false;
    return true;
}

// The blocking part of a wait; the slot is locked on entry and unlocked on return. deadline null: no time-out.
bool block(Slot &slot, std::uint32_t generation, const timespec *deadline)
{
    ++slot.waiters;
    g_blocked_threads.fetch_add(1, std::memory_order_relaxed);
    const std::uint64_t sets_seen = slot.set_count;
    bool released = false;
    for (;;) {
        int rc = deadline ? pthread_cond_timedwait(&slot.cond, &slot.mutex, deadline)
                          : pthread_cond_wait(&slot.cond, &slot.mutex);
        if (!slot.live || slot.generation != generation) {
            // Closed while waiting: the close already forgot this thread.
            g_blocked_threads.fetch_sub(1, std::memory_order_relaxed);
            pthread_mutex_unlock(&slot.mutex);
            return false;
        }
        if (slot.manual_reset) {
            released = slot.signalled || slot.set_count != sets_seen;
        } else if (slot.handoffs > 0) {
            --slot.handoffs;
            released = true;
        } else {
            released = take_if_set(slot);
        }
        if (released || rc == ETIMEDOUT)
            break;
    }
    --slot.waiters;
    g_blocked_threads.fetch_sub(1, std::memory_order_relaxed);
    pthread_mutex_unlock(&slot.mutex);
    return released;
}

} // namespace os_event_detail

EventHandle create_event(bool manual_reset, bool initially_set)
{
    using namespace os_event_detail;
    pthread_mutex_lock(&g_table.mutex);
    std::uint32_t index = g_table.free_head;
    Slot *slot = nullptr;
    if (index != NO_SLOT) {
        slot = slot_at(index);
        g_table.free_head = slot->next_free;
    } else if (g_table.used < SLOTS_PER_CHUNK * MAX_CHUNKS) {
        index = g_table.used;
        std::uint32_t chunk = index / SLOTS_PER_CHUNK;
        if (!g_table.chunks[chunk].load(std::memory_order_relaxed)) {
            Slot *slots = allocate_chunk();
            if (!slots) {
                pthread_mutex_unlock(&g_table.mutex);
                return INVALID_EVENT_HANDLE;
            }
            g_table.chunks[chunk].store(slots, std::memory_order_release);
        }
        ++g_table.used;
        slot = slot_at(index);
    } else {
        pthread_mutex_unlock(&g_table.mutex);
        return INVALID_EVENT_HANDLE;
    }
    ++g_table.live;
    pthread_mutex_unlock(&g_table.mutex);

    pthread_mutex_lock(&slot->mutex);
    if (slot->generation == 0)
        slot->generation = 1;
    slot->live = true;
    slot->manual_reset = manual_reset;
    slot->signalled = initially_set;
    slot->waiters = 0;
    slot->handoffs = 0;
    const std::uint32_t generation = slot->generation;
    pthread_mutex_unlock(&slot->mutex);
    return EventHandle{(std::uint64_t(generation) << 32) | index};
}

bool close_event(EventHandle &handle)
{
    using namespace os_event_detail;
    const std::uint32_t index = index_of(handle);
    Slot *slot = lock_live(handle);
    handle = INVALID_EVENT_HANDLE;
    if (!slot)
        return false;
    slot->live = false;
    slot->signalled = false;
    slot->waiters = 0;
    slot->handoffs = 0;
    if (++slot->generation == 0)
        slot->generation = 1;
    pthread_cond_broadcast(&slot->cond);
    pthread_mutex_unlock(&slot->mutex);

    pthread_mutex_lock(&g_table.mutex);
    slot->next_free = g_table.free_head;
    g_table.free_head = index;
    --g_table.live;
    pthread_mutex_unlock(&g_table.mutex);
    return true;
}

bool set_event(EventHandle handle)
{
    using namespace os_event_detail;
    Slot *slot = lock_live(handle);
    if (!slot)
        return false;
    if (slot->manual_reset) {
        slot->signalled = true;
        if (slot->waiters > 0) {
            ++slot->set_count;
            pthread_cond_broadcast(&slot->cond);
        }
    } else if (slot->waiters > slot->handoffs) {
        ++slot->handoffs;
        pthread_cond_signal(&slot->cond);
    } else {
        slot->signalled = true;
    }
    pthread_mutex_unlock(&slot->mutex);
    return true;
}

bool reset_event(EventHandle handle)
{
    using namespace os_event_detail;
    Slot *slot = lock_live(handle);
    if (!slot)
        return false;
    slot->signalled = false;
    pthread_mutex_unlock(&slot->mutex);
    return true;
}

bool wait_event(EventHandle handle)
{
    using namespace os_event_detail;
    Slot *slot = lock_live(handle);
    if (!slot)
        return false;
    if (take_if_set(*slot)) {
        pthread_mutex_unlock(&slot->mutex);
        return true;
    }
    return block(*slot, generation_of(handle), nullptr);
}

bool wait_event_timeout(EventHandle handle, std::uint32_t milliseconds)
{
    using namespace os_event_detail;
    // The deadline is taken before the lock so that time spent waiting for the slot counts against the time-out.
    const timespec deadline = os_detail::monotonic_deadline(milliseconds);
    Slot *slot = lock_live(handle);
    if (!slot)
        return false;
    if (take_if_set(*slot)) {
        pthread_mutex_unlock(&slot->mutex);
        return true;
    }
    if (milliseconds == 0) {
        pthread_mutex_unlock(&slot->mutex);
        return false;
    }
    return block(*slot, generation_of(handle), &deadline);
}

std::uint32_t event_waiting_threads(EventHandle handle)
{
    using namespace os_event_detail;
    Slot *slot = lock_live(handle);
    if (!slot)
        return 0;
    const std::uint32_t waiters = slot->waiters;
    pthread_mutex_unlock(&slot->mutex);
    return waiters;
}

std::uint32_t threads_waiting_on_events()
{
    return os_event_detail::g_blocked_threads.load(std::memory_order_relaxed);
}

std::uint32_t live_event_count()
{
    using namespace os_event_detail;
    pthread_mutex_lock(&g_table.mutex);
    const std::uint32_t live = g_table.live;
    pthread_mutex_unlock(&g_table.mutex);
    return live;
}

} // namespace ironfern
