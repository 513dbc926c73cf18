// The vehicle descriptions of a unit resource, handed to physics when a unit builds its vehicle: fixed blocks of
// words, lists of pairs and part records. Owned by the UnitResource, arrays on its allocator; filled on the loader
// thread, then read-only. The meaning of the words belongs to physics; only their order and widths are fixed here.
#pragma once

#include "foundation/array.h"

namespace ironfern {

// Lists of pairs keep two words per pair.
struct VehiclePart {
    explicit VehiclePart(Allocator &allocator) : pairs(allocator), list(allocator) {}
    VehiclePart(VehiclePart &&) noexcept = default;
    u32 first = 0;
    Array<u32> pairs;
    u32 words[11] = {};
    u8 flag = 0;
    u32 after_flag[3] = {};
    u32 block[7] = {};
    Array<u32> list;
    u32 tail[14] = {};
};

struct VehicleDescription {
    explicit VehicleDescription(Allocator &allocator)
        : a_pairs(allocator), list(allocator), pairs(allocator), parts(allocator)
    {
    }
    u8 flag = 0;
    u32 header[4] = {};
    u32 a_word = 0;
    Array<u32> a_pairs;
    u32 a_block[7] = {};
    u32 a_tail_words[2] = {};
    u8 a_tail_flag = 0;
    u32 a_tail[6] = {};
    u32 b[5] = {};
    u32 c[7] = {};
    u8 second_flag = 0;
    u32 words_1[2] = {};
    Array<u32> list;
    u32 words_2[2] = {};
    u32 d[9] = {};
    u32 e[9] = {};
    Array<u32> pairs;
    u8 f_flag = 0;
    u32 f[4] = {};
    Array<VehiclePart> parts;
};

} // namespace ironfern
