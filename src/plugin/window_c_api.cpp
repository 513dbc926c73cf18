/*
 * Holds the two table pointers the application binds and hands them back as given; nothing is
 * copied, so the tables must outlive their binding, and both pointers start null.
 */
#include "plugin/window_c_api.h"

namespace ironfern {
namespace window_c_api_detail {

const WindowCApi *g_windows = nullptr;
const CommandWindowCApi *g_command_window = nullptr;

} // namespace window_c_api_detail

void bind_window_c_api(const WindowCApi *windows, const CommandWindowCApi *command_window)
{
    window_c_api_detail::g_windows = windows;
    window_c_api_detail::g_command_window = command_window;
}

const WindowCApi *window_c_api()
{
    return window_c_api_detail::g_windows;
}

const CommandWindowCApi *command_window_c_api()
{
    return window_c_api_detail::g_command_window;
}

} // namespace ironfern
