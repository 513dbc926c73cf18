#include "resource/fatal_data_error.h"

#include "foundation/log.h"

#include <atomic>

namespace ironfern {

namespace fatal_data_error_detail {
std::atomic<FatalDataErrorHandler> g_handler{nullptr};
} // namespace fatal_data_error_detail

void set_fatal_data_error_handler(FatalDataErrorHandler handler)
{
    fatal_data_error_detail::g_handler.store(handler, std::memory_order_release);
}

void fatal_data_error(const char *message)
{
    FatalDataErrorHandler handler = fatal_data_error_detail::g_handler.load(std::memory_order_acquire);
    if (handler)
        handler(message);
    else
        // What the fatal error box shows when there is no display to show it on.
        print_to_std_stream(2, "Fatal Error!\n%s\n", message);
    fatal_exit();
}

} // namespace ironfern
