// Asks the kernel to back a range of memory that is about to be written with pages now, in one call, instead of one
// fault per page as the writes reach them. Only whole pages inside the range are touched and their contents stay as
// they are; a kernel without the request (before Linux 5.14) or a range it refuses is simply left alone. Any thread.
#pragma once

#include <cstdint>

namespace ironfern {

void prefault_for_writing(void *address, std::uint64_t size);

} // namespace ironfern
