// The calling thread's own block: a dense thread index for per-thread tables and ten context slots through which
// code running on the thread finds its current context (the script environment keeps its call record in slot 8).
// Each function touches only the calling thread's block, so none takes a lock; only the index counter is shared
// (atomic). The index is -1 until the thread takes one; indices and slots are never reset. A slot number above 9 is
// a programmer error: it is reported through the assert handler and ignored (get answers null, is_set false).
#pragma once

#include "foundation/types.h"

namespace ironfern {

inline constexpr u32 THREAD_CONTEXT_SLOTS = 10;

namespace thread_context_detail {
// The calling thread's index, -1 until it takes one; read inline by per-thread tables on hot paths.
extern constinit thread_local i32 t_index;
} // namespace thread_context_detail

// The calling thread takes the next index (an atomic fetch-and-add on the process-wide counter).
void assign_thread_index();
inline i32 thread_index()
{
    return thread_context_detail::t_index;
}
// The thread pool starts the count anew when it is built.
void reset_thread_index_counter();

// Stores pointer (null too) and marks the slot as set.
void thread_context_set(u32 slot, void *pointer);
void *thread_context_get(u32 slot);
bool thread_context_is_set(u32 slot);

} // namespace ironfern
