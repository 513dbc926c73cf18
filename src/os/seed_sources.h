// What the start-up random seed is drawn from: the wall-clock time, the process and thread ids, the monotonic
// counter, and bytes from the kernel's random source. Callable from any thread; nothing allocates.
// read_system_random answers false (and leaves the rest of the buffer as it was) when the kernel gives fewer bytes.
#pragma once

#include <cstdint>

namespace ironfern {

// The wall-clock time in UTC, in the layout of the engine's system-time record: year, month (1-12), day of the
// week (0 = Sunday), day, hour, minute, second, millisecond.
struct SeedTime {
    std::uint16_t year, month, day_of_week, day, hour, minute, second, millisecond;
};
static_assert(sizeof(SeedTime) == 16);

struct SeedSources {
    SeedTime time;
    std::uint32_t process_id;
    std::uint32_t thread_id;
    std::int64_t counter; // monotonic clock, in nanoseconds
};

void read_seed_sources(SeedSources &out_sources);
bool read_system_random(void *out_bytes, std::uint64_t size);

} // namespace ironfern
