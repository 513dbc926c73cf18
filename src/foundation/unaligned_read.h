// Words read from compiled data at any alignment. The data is little-endian and so is every machine the engine runs
// on, so the bytes are taken as they lie. Any thread; the caller has already bounded the read by what the buffer holds.
#pragma once

#include "foundation/types.h"

#include <cstring>

namespace ironfern {

inline u16 read_u16(const void *at)
{
    u16 value;
    std::memcpy(&value, at, sizeof(value));
    return value;
}

inline u32 read_u32(const void *at)
{
    u32 value;
    std::memcpy(&value, at, sizeof(value));
    return value;
}

inline u64 read_u64(const void *at)
{
    u64 value;
    std::memcpy(&value, at, sizeof(value));
    return value;
}

} // namespace ironfern
