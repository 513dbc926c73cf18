#include "script/script_fatal_error.h"

#include "foundation/log.h"

#include <atomic>

namespace ironfern {

namespace script_fatal_error_detail {
std::atomic<ScriptFatalErrorHandler> g_handler{nullptr};
} // namespace script_fatal_error_detail

void set_script_fatal_error_handler(ScriptFatalErrorHandler handler)
{
    script_fatal_error_detail::g_handler.store(handler, std::memory_order_release);
}

void script_fatal_error(const char *message)
{
    log_error("Lua", message);
    ScriptFatalErrorHandler handler = script_fatal_error_detail::g_handler.load(std::memory_order_acquire);
    if (handler)
        handler(message);
    else
        print_to_std_stream(2, "Fatal Error!\n%s\n", message);
    fatal_exit();
}

} // namespace ironfern
