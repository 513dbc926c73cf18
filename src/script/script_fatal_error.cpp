/*
 * Logs a Lua failure, then ends the process through fatal_error, which must not return.
 */
#include "script/script_fatal_error.h"

#include "foundation/fatal_error.h"
#include "foundation/log.h"

namespace ironfern {

void script_fatal_error(const char *message)
{
    log_error("Lua", message);
    fatal_error(message);
}

} // namespace ironfern
