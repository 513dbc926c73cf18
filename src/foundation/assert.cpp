#include "foundation/assert.h"

#include "foundation/log.h"

#include <atomic>
#include <cstdlib>

namespace ironfern {

namespace assert_detail {
// Atomics only so that a check failing on a worker reads a whole pointer; handler and user are set together at
// start-up or by a test before the checked code runs.
std::atomic<AssertHandler> g_handler{nullptr};
std::atomic<void *> g_user{nullptr};
} // namespace assert_detail

void set_assert_handler(AssertHandler handler, void *user)
{
    assert_detail::g_user.store(user, std::memory_order_relaxed);
    assert_detail::g_handler.store(handler, std::memory_order_release);
}

void assert_failed(const char *category, const char *text, const char *condition, const char *file, int line)
{
    const AssertFailure failure{category, text, condition, file, line};
    if (AssertHandler handler = assert_detail::g_handler.load(std::memory_order_acquire)) {
        handler(failure, assert_detail::g_user.load(std::memory_order_relaxed));
        return;
    }
    log_error(category, format_message("%s (%s failed at %s:%d)", text, condition, file, line));
    std::abort();
}

} // namespace ironfern
