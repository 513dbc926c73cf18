// The computer's network host name, as the system reports it (gethostname). The text is always terminated, even
// when the system's name fills or overflows the buffer (then it is cut). Any thread may call it; nothing is logged
// and nothing is allocated.
//   char name[256];  if (read_host_name(name, sizeof(name)) == 0) { /* unknown: name is "" */ }
#pragma once

#include <cstdint>

namespace ironfern {

// Writes the host name into buffer (zero-filled first) and answers its length; 0 with buffer "" when it cannot be
// read or capacity is 0.
std::uint32_t read_host_name(char *buffer, std::uint32_t capacity);

} // namespace ironfern
