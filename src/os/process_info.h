// What the running process knows about itself: its id and the arguments it was started with, as the kernel keeps
// them (/proc/self/cmdline), so they are the process's own whoever embeds the engine. Plain queries with no state;
// any thread may call them.
// Failure: arguments that cannot be read answer 0 bytes (no arguments).
#pragma once

#include <cstdint>

namespace ironfern {

std::uint32_t current_process_id();

// Copies at most capacity bytes of the process's arguments, each followed by its NUL, the program first, into
// buffer (which may be null when capacity is 0) and answers how many bytes all of them take, so a caller can ask
// once for the size and again with room for it.
std::uint64_t read_process_arguments(char *buffer, std::uint64_t capacity);

} // namespace ironfern
