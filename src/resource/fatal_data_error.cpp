/*
 * Ends the process by handing the message unchanged to fatal_error.
 */
#include "resource/fatal_data_error.h"

#include "foundation/fatal_error.h"

namespace ironfern {

void fatal_data_error(const char *message) { fatal_error(message); }

} // namespace ironfern
