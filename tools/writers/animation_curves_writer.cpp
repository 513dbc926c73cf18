/*
 * Builds the resource in one buffer: the record table is sized up front, and each record's keys
 * are appended behind it as the loop reaches that record.
 */
#include "writers/animation_curves_writer.h"

#include "foundation/id_string.h"

#include <cstring>

namespace ironfern::test {

std::vector<u8> write_animation_curves_resource(const std::vector<AnimationCurveSource> &records)
{
    constexpr u32 TAG = 0x399D3DD3u;
    constexpr u32 RECORD_SIZE = 48;
    std::vector<u8> out(8 + records.size() * RECORD_SIZE, 0);
    const auto put = [&](u64 at, const void *v, u64 n) { std::memcpy(out.data() + at, v, n); };
    const u32 count = u32(records.size());
    put(0, &TAG, 4);
    put(4, &count, 4);
    for (u32 i = 0; i < count; ++i) {
        const AnimationCurveSource &r = records[i];
        const u64 at = 8 + u64(i) * RECORD_SIZE;
        // The stride comes from the first key, so all keys of a record need the same length. Keys
        // {0, 0} and {1, 90} give 2 floats, 8 bytes without padding.
        const u32 key_floats = r.keys.empty() ? 1 : u32(r.keys[0].size());
        // The buffer's current end is stored as the offset, because this record's keys are
        // appended there next.
        const u32 fields[7] = {IdString32(r.object.c_str()).id,
                               IdString32(r.parameter.c_str()).id,
                               0,
                               u32(out.size()),
                               u32(r.keys.size()),
                               key_floats * 4 + r.padding,
                               u32(r.types.size())};
        put(at, fields, sizeof(fields));
        // Bytes 44 to 47 end the record and hold one code each.
        for (u32 v = 0; v < r.types.size() && v < 4; ++v)
            out[at + 44 + v] = u8(r.types[v]);
        for (const std::vector<f32> &key : r.keys) {
            const u64 start = out.size();
            out.resize(start + key.size() * 4 + r.padding, 0);
            put(start, key.data(), key.size() * 4);
        }
    }
    return out;
}

} // namespace ironfern::test
