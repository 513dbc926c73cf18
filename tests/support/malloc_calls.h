// Counts the calls into the process's malloc family made on threads that asked for it, through the sanitizers'
// allocator hooks: only a sanitized build can count (counting_available() is false otherwise, and the test skips).
// The C library's own calls count too (a thread_local destructor's registration callocs), which is what makes
// "this thread never called malloc" testable.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#if defined(IRONFERN_SANITIZED)
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void *, std::size_t),
                                                         void (*free_hook)(const volatile void *));
#endif

namespace ironfern::test {

namespace malloc_calls_detail {
inline constinit thread_local bool t_counting = false;
inline constinit std::atomic<std::uint64_t> g_calls{0};
inline void on_malloc(const volatile void *, std::size_t)
{
    if (t_counting)
        g_calls.fetch_add(1, std::memory_order_relaxed);
}
inline void on_free(const volatile void *) {}
} // namespace malloc_calls_detail

inline bool malloc_counting_available()
{
#if defined(IRONFERN_SANITIZED)
    static std::once_flag once;
    static bool installed = false;
    std::call_once(once, [] {
        installed = __sanitizer_install_malloc_and_free_hooks(malloc_calls_detail::on_malloc,
                                                              malloc_calls_detail::on_free) != 0;
    });
    return installed;
#else
    return false;
#endif
}

// From here to the thread's very end (its exit work included), its calls into malloc are counted.
inline void count_malloc_calls_on_this_thread() { malloc_calls_detail::t_counting = true; }
inline std::uint64_t counted_malloc_calls() { return malloc_calls_detail::g_calls.load(); }

} // namespace ironfern::test
