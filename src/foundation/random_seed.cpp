#include "foundation/random_seed.h"

#include "foundation/murmur_hash.h"
#include "os/seed_sources.h"

#include <cstdlib>
#include <cstring>

namespace ironfern {

u32 random_seed_from(const char *path, const u8 (&record)[RANDOM_SEED_RECORD_SIZE])
{
    const char *text = path ? path : "";
    u64 a = murmur_hash_64(text, i32(std::strlen(text)), 0);
    u64 b = murmur_hash_64(record, i32(RANDOM_SEED_RECORD_SIZE), 0);
    u64 x = a ^ b;
    return u32(x) ^ u32(x >> 32);
}

u32 make_random_seed()
{
    // Every byte of the record is defined: time, ids and counter at the start, then kernel randomness, then zeros.
    // Stack garbage would be neither random nor reproducible.
    u8 record[RANDOM_SEED_RECORD_SIZE] = {};
    SeedSources sources;
    read_seed_sources(sources);
    u64 offset = 0;
    std::memcpy(record + offset, &sources.time, sizeof sources.time);
    offset += sizeof sources.time;
    std::memcpy(record + offset, &sources.process_id, 4);
    offset += 4;
    std::memcpy(record + offset, &sources.thread_id, 4);
    offset += 4;
    std::memcpy(record + offset, &sources.counter, 8);
    offset += 8;
    u8 kernel_random[32] = {};
    if (read_system_random(kernel_random, sizeof kernel_random))
        std::memcpy(record + offset, kernel_random, sizeof kernel_random);
    return random_seed_from(std::getenv("PATH"), record);
}

} // namespace ironfern
