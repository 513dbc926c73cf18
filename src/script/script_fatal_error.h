// The end of the process for a script environment that cannot go on: a Lua state that could not be created, or a
// Lua error raised outside every protected call (a panic). The message is logged under "Lua" and handed to the
// application's fatal error handler (crash report and fatal error box, see foundation/fatal_error.h); the process
// ends with exit code 1. Main thread (where the Lua state lives).
#pragma once

namespace ironfern {

[[noreturn]] void script_fatal_error(const char *message);

} // namespace ironfern
