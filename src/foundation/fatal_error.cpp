#include "foundation/fatal_error.h"

#include "foundation/log.h"

#include <atomic>

namespace ironfern {

namespace fatal_error_detail {
std::atomic<FatalErrorHandler> g_handler{nullptr};
} // namespace fatal_error_detail

void set_fatal_error_handler(FatalErrorHandler handler)
{
    fatal_error_detail::g_handler.store(handler, std::memory_order_release);
}

void fatal_error(const char *message)
{
    FatalErrorHandler handler = fatal_error_detail::g_handler.load(std::memory_order_acquire);
    if (handler)
        handler(message);
    else
        // What the fatal error box shows when there is no display to show it on.
        print_to_std_stream(2, "Fatal Error!\n%s\n", message);
    fatal_exit();
}

} // namespace ironfern
