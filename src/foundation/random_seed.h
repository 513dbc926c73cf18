// The process's start-up random seed, stored once as the global random state before the application is built.
// It hashes the PATH text and a 256-byte record of the time, the process and thread ids, the monotonic counter and
// 32 bytes from the kernel's random source (the rest of the record is zero), so two runs get different seeds.
// Callable from any thread; nothing allocates and nothing fails (without kernel randomness the other sources remain).
#pragma once

#include "foundation/types.h"

namespace ironfern {

inline constexpr u32 RANDOM_SEED_RECORD_SIZE = 256;

u32 make_random_seed();

// The seed for given inputs: a = MurmurHash64A(path text), b = MurmurHash64A(record), both seed 0; x = a ^ b; the
// answer is the low half of x XOR its high half. path may be nullptr (no PATH): it hashes as the empty text.
u32 random_seed_from(const char *path, const u8 (&record)[RANDOM_SEED_RECORD_SIZE]);

} // namespace ironfern
