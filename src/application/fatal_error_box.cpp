#include "application/fatal_error_box.h"

#include "foundation/log.h"
#include "foundation/temp_allocator.h"
#include "platform/crash/fatal_message_box.h"

#include <cstdarg>
#include <cstdio>

namespace ironfern {

void fatal_error_box(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);

    // The whole message where scratch memory allows (it may be a script's full stack trace); before memory start-up
    // only the inline buffer exists, and the rotating message buffers keep the head and tail of anything longer.
    TempAllocator2048 temp;
    char *message = length >= 0 ? static_cast<char *>(temp.allocate(u64(length) + 1, 1).pointer) : nullptr;
    const char *text;
    if (message) {
        std::vsnprintf(message, u64(length) + 1, format, again);
        text = message;
    } else {
        text = format_message_v(format, again);
    }
    va_end(again);

    show_fatal_message_box(FATAL_ERROR_CAPTION, text);
    fatal_exit();
}

} // namespace ironfern
