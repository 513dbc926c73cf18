// The end of the process for game data that cannot be read (a damaged compressed block of a bundle): the message
// goes to the application's fatal error handler (crash report and fatal error box, see foundation/fatal_error.h)
// and the process ends with exit code 1. Any thread.
#pragma once

namespace ironfern {

[[noreturn]] void fatal_data_error(const char *message);

} // namespace ironfern
