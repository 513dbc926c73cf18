/*
 * Serialises animation clips and provides the lossy encodings of compressed keys, with their
 * inverses. write_animation_clip appends the header, tables and initial values to one growing
 * buffer and then the key stream. Records given by the caller go out as they stand. Otherwise
 * order_channel_keys turns each key list into records with due times, a stable sort merges them,
 * and put_record writes the result.
 */
#include "writers/animation_writer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace ironfern::test {

namespace animation_writer_detail {

struct Bytes {
    std::vector<u8> data;
    template <class T> void put(T value)
    {
        const size_t at = data.size();
        data.resize(at + sizeof(T));
        std::memcpy(data.data() + at, &value, sizeof(T));
    }
    // Overwrites bytes already written and never grows the buffer, so the whole value must lie
    // inside it.
    template <class T> void put_at(size_t at, T value) { std::memcpy(data.data() + at, &value, sizeof(T)); }
};

// The time as it reads back from a compressed header: 0.0333 s is stored as 33 ms and returns as
// about 0.033. Due times use this value because the decoder sees no other. Times are held between
// 0 and 1048.575 s.
f32 compressed_time(f32 time)
{
    const f32 ms = std::round(time * 1000.0f);
    return f32(u32(std::clamp(ms, 0.0f, f32(0xfffff)))) * 0.001f;
}

// Packs the kind into the top two bits, the bone into the next ten and the milliseconds into the
// low twenty, high half first. Kind 0x8000, bone 5 and 0.5 s give h = 0x5001F4 and the words
// 0x8050 and 0x01F4. h never passes 0x3FFFFFFF, so it leaves the kind bits alone.
void put_compressed_header(Bytes &out, u16 kind, u32 bone, f32 time)
{
    const u32 ms = u32(std::clamp(std::round(time * 1000.0f), 0.0f, f32(0xfffff)));
    const u32 field = bone >= 1023 ? 1023 : bone;
    const u32 h = (field << 20) | ms;
    out.put<u16>(u16(kind | (h >> 16)));
    out.put<u16>(u16(h));
    // 1023 in the bone field announces an extra word with the remainder: bone 1023 stores 0 there
    // and bone 1030 stores 7.
    if (field == 1023)
        out.put<u32>(bone - 1023);
}

void put_vector(Bytes &out, const f32 *v, bool quantised)
{
    for (int i = 0; i < 3; ++i) {
        if (quantised)
            out.put<u16>(quantise_animation_component(v[i]));
        else
            out.put<f32>(v[i]);
    }
}

void put_record(Bytes &out, const AnimationRecordDesc &r)
{
    using R = AnimationRecordDesc;
    switch (r.kind) {
    case R::EVENT:
        out.put<u16>(R::EVENT);
        out.put<u32>(r.index);
        out.put<f32>(r.time);
        return;
    case R::RAW_POSITION:
    case R::RAW_SCALE:
    case R::RAW_ROTATION:
        out.put<u16>(r.kind);
        out.put<u32>(r.index);
        out.put<f32>(r.time);
        for (int i = 0; i < (r.kind == R::RAW_ROTATION ? 4 : 3); ++i)
            out.put<f32>(r.value[i]);
        return;
    case R::CURVE:
        out.put<u16>(R::CURVE);
        out.put<u32>(r.index);
        out.put<f32>(r.time);
        out.put<f32>(r.value[0]);
        return;
    case R::COMPRESSED_POSITION:
    case R::COMPRESSED_SCALE:
        put_compressed_header(out, r.kind, r.index, r.time);
        for (int i = 0; i < 3; ++i)
            out.put<u16>(r.raw_payload ? r.quantised[i] : quantise_animation_component(r.value[i]));
        return;
    case R::COMPRESSED_ROTATION:
        put_compressed_header(out, r.kind, r.index, r.time);
        out.put<u32>(r.raw_payload ? r.packed
                                   : pack_animation_rotation({r.value[0], r.value[1], r.value[2], r.value[3]}));
        return;
    // END and every kind not listed above are the kind word alone.
    default: out.put<u16>(r.kind); return;
    }
}

// A record with its place in the stream: sorting goes by `due`, which for a key is usually earlier
// than the record's own time.
struct Due {
    f32 due;
    AnimationRecordDesc record;
};

// A channel's n-th key (from 1) is due when the decoder reaches the time of its key n - 2 (0 for the first two).
template <class Key, class Fill>
void order_channel_keys(std::vector<Due> &out, const std::vector<Key> &keys, u32 Key::*channel, Fill fill)
{
    // Visiting each channel id once, in ascending order, makes the order of records with equal due
    // times independent of how channels are interleaved in the input.
    std::vector<u32> channels;
    for (const Key &k : keys)
        channels.push_back(k.*channel);
    std::sort(channels.begin(), channels.end());
    channels.erase(std::unique(channels.begin(), channels.end()), channels.end());
    for (u32 c : channels) {
        std::vector<f32> times;
        for (const Key &k : keys) {
            if (k.*channel != c)
                continue;
            AnimationRecordDesc r;
            fill(k, r);
            const bool compressed = r.kind >= 0x4000;
            times.push_back(compressed ? compressed_time(k.time) : k.time);
            const size_t n = times.size();
            // Keys at 0, 0.5, 1 and 1.5 are due at 0, 0, 0 and 0.5: the fourth has n = 4 and takes
            // times[1]. This relies on the keys being in time order within the channel.
            out.push_back({n <= 2 ? 0.0f : times[n - 3], r});
        }
    }
}

} // namespace animation_writer_detail

using namespace animation_writer_detail;

// Maps -10 to 0, 0 to 32767 and 10 to 65534. Values outside the 16-bit range are clamped, not
// wrapped.
u16 quantise_animation_component(f32 value)
{
    const f32 q = std::round((value + 10.0f) * (32767.0f / 10.0f));
    return u16(std::clamp(q, 0.0f, 65535.0f));
}

f32 dequantise_animation_component(u16 q)
{
    f32 factor;
    const u32 bits = 0x39A00140u;
    std::memcpy(&factor, &bits, 4);
    return f32(q) * factor - 10.0f;
}

// Stores the index of the largest component in the low two bits and the other three, in cyclic
// order after it, in ten bits each. In a unit quaternion those three are at most about 0.7071 in
// size, so adding 0.75 keeps them positive. The identity has index 3 and three fields of 512,
// giving 0x80200803.
u32 pack_animation_rotation(const Quaternion &q)
{
    f32 c[4] = {q.x, q.y, q.z, q.w};
    u32 m = 0;
    for (u32 i = 1; i < 4; ++i)
        if (std::fabs(c[i]) > std::fabs(c[m]))
            m = i;
    // q and -q are the same rotation. Making the dropped component non-negative lets unpacking
    // take the positive root without storing a sign.
    if (c[m] < 0.0f)
        for (f32 &v : c)
            v = -v;
    u32 packed = m;
    for (u32 k = 1; k <= 3; ++k) {
        const f32 n = std::round((c[(m + k) % 4] + 0.75f) * (2048.0f / 3.0f));
        packed |= u32(std::clamp(n, 0.0f, 1023.0f)) << (2 + 10 * (k - 1));
    }
    return packed;
}

Quaternion unpack_animation_rotation(u32 packed)
{
    f32 c[4];
    const u32 m = packed & 3;
    f32 sum = 0.0f;
    for (u32 k = 1; k <= 3; ++k) {
        const f32 v = f32((packed >> (2 + 10 * (k - 1))) & 0x3ff) * (3.0f / 2048.0f) - 0.75f;
        c[(m + k) % 4] = v;
        sum += v * v;
    }
    // Rounding or arbitrary packed words can bring the sum above 1; the max then gives 0 and not
    // the root of a negative number.
    c[m] = std::sqrt(std::max(0.0f, 1.0f - sum));
    return {c[0], c[1], c[2], c[3]};
}

AnimationClipDesc animation_clip(u32 bones, f32 length)
{
    AnimationClipDesc d;
    d.bone_count = bones;
    d.length = length;
    d.bones.resize(bones);
    return d;
}

std::vector<u8> write_animation_clip(const AnimationClipDesc &desc)
{
    using R = AnimationRecordDesc;
    Bytes out;
    out.put<u32>(desc.first_word);
    out.put<u32>(desc.bone_count);
    out.put<f32>(desc.length);
    out.put<u32>(desc.block_offset);
    out.put<u32>(u32(desc.curve_keys.size()));
    out.put<u32>(u32(desc.events.size()));
    for (u8 b : desc.reserved)
        out.put<u8>(b);
    for (const AnimationEventDesc &e : desc.events) {
        out.put<f32>(e.time);
        out.put<u32>(e.id);
    }
    for (u64 k : desc.curve_keys)
        out.put<u64>(k);
    // Offset 12 is the block offset field, after three 4-byte fields. The block's position is
    // known only now that the tables are written. A non-zero offset from the caller stays as
    // given, though the block still goes here.
    if (desc.block_offset == 0)
        out.put_at<u32>(12, u32(out.data.size()));

    // Initial-value block.
    out.put<u16>(0);
    // Three flag bits per bone, rounded up to whole 16-bit words: 6 bones need 18 bits, so 2
    // words.
    const u64 words = (3ull * desc.bone_count + 15) / 16;
    const size_t bits_at = out.data.size();
    out.data.resize(bits_at + words * 2, 0);
    for (u32 i = 0; i < desc.bone_count; ++i) {
        const AnimationBoneInitial b = i < desc.bones.size() ? desc.bones[i] : AnimationBoneInitial{};
        const bool flags[3] = {b.quantised_position, b.packed_rotation, b.quantised_scale};
        // Flag f of bone i is bit 3 * i + f: the rotation flag of bone 3 is bit 10, which is bit 2
        // of the second byte. The bytes are reached by index because the buffer may move as bone
        // values are appended.
        for (u32 f = 0; f < 3; ++f)
            if (flags[f])
                out.data[bits_at + (3ull * i + f) / 8] |= u8(1u << ((3 * i + f) % 8));
        put_vector(out, &b.position.x, b.quantised_position);
        if (b.packed_rotation) {
            out.put<u32>(pack_animation_rotation(b.rotation));
        } else {
            out.put<f32>(b.rotation.x);
            out.put<f32>(b.rotation.y);
            out.put<f32>(b.rotation.z);
            out.put<f32>(b.rotation.w);
        }
        put_vector(out, &b.scale.x, b.quantised_scale);
    }
    for (size_t j = 0; j < desc.curve_keys.size(); ++j)
        out.put<f32>(j < desc.curve_initial.size() ? desc.curve_initial[j] : 0.0f);

    // An explicit stream ends the clip here, so the key lists, events_in_stream and end_record
    // have no effect on it.
    if (!desc.records.empty()) {
        for (const R &r : desc.records)
            put_record(out, r);
        return out.data;
    }

    std::vector<Due> due;
    auto vector_fill = [](u16 raw, u16 compressed) {
        // Captures by value, since the returned lambda outlives the parameters `raw` and
        // `compressed`.
        return [=](const AnimationVectorKey &k, R &r) {
            r.kind = k.compressed ? compressed : raw;
            r.index = k.bone;
            r.time = k.time;
            r.value[0] = k.value.x, r.value[1] = k.value.y, r.value[2] = k.value.z;
        };
    };
    order_channel_keys(due, desc.position_keys, &AnimationVectorKey::bone,
                       vector_fill(R::RAW_POSITION, R::COMPRESSED_POSITION));
    order_channel_keys(due, desc.rotation_keys, &AnimationRotationKey::bone,
                       [](const AnimationRotationKey &k, R &r) {
                           r.kind = k.compressed ? R::COMPRESSED_ROTATION : R::RAW_ROTATION;
                           r.index = k.bone;
                           r.time = k.time;
                           r.value[0] = k.value.x, r.value[1] = k.value.y, r.value[2] = k.value.z;
                           r.value[3] = k.value.w;
                       });
    order_channel_keys(due, desc.scale_keys, &AnimationVectorKey::bone, vector_fill(R::RAW_SCALE, R::COMPRESSED_SCALE));
    order_channel_keys(due, desc.curve_key_values, &AnimationCurveKeyDesc::curve,
                       [](const AnimationCurveKeyDesc &k, R &r) {
                           r.kind = R::CURVE;
                           r.index = k.curve;
                           r.time = k.time;
                           r.value[0] = k.value;
                       });
    // Events are due at their own time, not two keys ahead as channel keys are.
    if (desc.events_in_stream) {
        for (const AnimationEventDesc &e : desc.events) {
            R r;
            r.kind = R::EVENT;
            r.index = e.id;
            r.time = e.time;
            due.push_back({e.time, r});
        }
    }
    // The sort must be stable: a channel's first keys share due time 0 and have to stay in key
    // order. Other ties keep the order of insertion: positions, rotations, scales, curves, events.
    std::stable_sort(due.begin(), due.end(), [](const Due &a, const Due &b) { return a.due < b.due; });
    for (const Due &d : due)
        put_record(out, d.record);
    if (desc.end_record)
        out.put<u16>(R::END);
    return out.data;
}

} // namespace ironfern::test
