// The input form the component spawn targets share: byte 0 is the instance count (0-8), the next count bytes pick
// each instance's entity among four (the low two bits; the rest is its id), and what follows is the component data.
// The data is copied to the heap at its exact size, so a component that reads past what it was given is caught.
#pragma once

#include "foundation/types.h"

#include <cstddef>
#include <vector>

namespace ironfern::fuzz {

struct SpawnInput {
    u32 count = 0;
    std::vector<u32> indices;
    std::vector<u32> ids;
    std::vector<u8> records;

    // False when the bytes are too short to name their instances.
    bool read(const u8 *data, size_t size)
    {
        if (size == 0)
            return false;
        count = data[0] % 9;
        if (size < 1 + u64(count))
            return false;
        indices.resize(count);
        ids.resize(count);
        for (u32 i = 0; i < count; ++i) {
            indices[i] = data[1 + i] % 4;
            ids[i] = data[1 + i] >> 2;
        }
        records.assign(data + 1 + count, data + size);
        return true;
    }
    const void *record_data() const { return records.empty() ? nullptr : records.data(); }
    u32 record_bytes() const { return u32(records.size()); }
};

} // namespace ironfern::fuzz
