/*
 * Keeps a small block of context pointers and an index for each thread in thread-local storage, so
 * lookups need no lock. Slot functions check the slot number first, then touch the calling
 * thread's block; indices come from one shared atomic counter.
 */
#include "foundation/thread_context.h"

#include "foundation/assert.h"

#include <atomic>

namespace ironfern {

namespace thread_context_detail {

constinit thread_local i32 t_index = -1;

// The flags are separate from the pointers so that a stored null can be told from a slot never
// set.
struct ThreadBlock {
    bool set[THREAD_CONTEXT_SLOTS] = {};
    void *pointers[THREAD_CONTEXT_SLOTS] = {};
};

// Constant-initialised and trivially destructible: no per-thread construction or destruction cost.
constinit thread_local ThreadBlock t_block;
constinit std::atomic<u32> g_next_index{0};

bool valid_slot(u32 slot)
{
    IRONFERN_ASSERT(slot < THREAD_CONTEXT_SLOTS, "Thread", "thread context slots are 0 to 9");
    return slot < THREAD_CONTEXT_SLOTS;
}

} // namespace thread_context_detail

void assign_thread_index()
{
    thread_context_detail::t_index = i32(thread_context_detail::g_next_index.fetch_add(1));
}

void reset_thread_index_counter()
{
    // Threads that already hold an index keep it, so later ones may receive the same numbers.
    thread_context_detail::g_next_index.store(0);
}

void thread_context_set(u32 slot, void *pointer)
{
    if (!thread_context_detail::valid_slot(slot))
        return;
    thread_context_detail::t_block.set[slot] = true;
    thread_context_detail::t_block.pointers[slot] = pointer;
}

void *thread_context_get(u32 slot)
{
    return thread_context_detail::valid_slot(slot) ? thread_context_detail::t_block.pointers[slot] : nullptr;
}

bool thread_context_is_set(u32 slot)
{
    return thread_context_detail::valid_slot(slot) && thread_context_detail::t_block.set[slot];
}

} // namespace ironfern
