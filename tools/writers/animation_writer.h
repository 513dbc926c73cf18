// Writes "animation" clip resources: the 32-byte header, the event table, the curve key table, the initial-value
// block (each bone's position, rotation and scale raw or compressed) and the key stream. The stream is written
// either record by record as given (hostile and hand-ordered clips) or from per-channel key lists, which the writer
// orders by the time each key becomes due for the decoder. Plain functions, any thread.
//   AnimationClipDesc d = animation_clip(2, 1.0f);
//   d.position_keys.push_back({0, 0.5f, {1, 0, 0}});  std::vector<u8> bytes = write_animation_clip(d);
#pragma once

#include "foundation/math_types.h"

#include <vector>

namespace ironfern::test {

// One record of the key stream, written exactly as described (compressed times are rounded to whole ms).
struct AnimationRecordDesc {
    enum Kind : u16 {
        EVENT = 2,
        END = 3,
        RAW_POSITION = 4,
        RAW_ROTATION = 5,
        RAW_SCALE = 6,
        CURVE = 7,
        COMPRESSED_SCALE = 0x4000,
        COMPRESSED_POSITION = 0x8000,
        COMPRESSED_ROTATION = 0xC000,
    };
    u16 kind = END; // any other word below 0x4000 is written alone, as a command without effect
    u32 index = 0;  // bone, curve index or event id
    f32 time = 0.0f;
    f32 value[4] = {0.0f, 0.0f, 0.0f, 1.0f}; // x y z (w); a curve key's value is value[0]
    // Compressed keys only: the stored payload words instead of value (hostile packed rotations).
    bool raw_payload = false;
    u16 quantised[3] = {0, 0, 0};
    u32 packed = 0;
};

struct AnimationBoneInitial {
    Vector3 position = {0.0f, 0.0f, 0.0f};
    Quaternion rotation = {0.0f, 0.0f, 0.0f, 1.0f};
    Vector3 scale = {1.0f, 1.0f, 1.0f};
    bool quantised_position = false, packed_rotation = false, quantised_scale = false;
};

struct AnimationVectorKey {
    u32 bone;
    f32 time;
    Vector3 value;
    bool compressed = false;
};
struct AnimationRotationKey {
    u32 bone;
    f32 time;
    Quaternion value;
    bool compressed = false;
};
struct AnimationCurveKeyDesc {
    u32 curve;
    f32 time;
    f32 value;
};
struct AnimationEventDesc {
    f32 time;
    u32 id;
};

struct AnimationClipDesc {
    u32 first_word = 0;
    u32 bone_count = 0;
    f32 length = 1.0f;
    u32 block_offset = 0; // 0: the offset of the key data
    u8 reserved[8] = {};
    // The event table, and (when events_in_stream) one event record per entry in the stream.
    std::vector<AnimationEventDesc> events;
    bool events_in_stream = true;
    std::vector<u64> curve_keys;
    std::vector<AnimationBoneInitial> bones; // bone_count entries; missing ones are at identity
    std::vector<f32> curve_initial;          // curve_keys.size() entries; missing ones are 0
    // Keys in time order per channel; write_animation_clip orders them into the stream.
    std::vector<AnimationVectorKey> position_keys;
    std::vector<AnimationRotationKey> rotation_keys;
    std::vector<AnimationVectorKey> scale_keys;
    std::vector<AnimationCurveKeyDesc> curve_key_values;
    // When not empty: the stream exactly as given (no ordering and no end record unless listed).
    std::vector<AnimationRecordDesc> records;
    bool end_record = true; // appended to an ordered stream
};

// A clip of `bones` bones at identity and the given length.
AnimationClipDesc animation_clip(u32 bones, f32 length);
std::vector<u8> write_animation_clip(const AnimationClipDesc &desc);

// The encodings of compressed values.
u16 quantise_animation_component(f32 value);
f32 dequantise_animation_component(u16 q);
// Drops the largest component (made non-negative first); q must be normalised.
u32 pack_animation_rotation(const Quaternion &q);
Quaternion unpack_animation_rotation(u32 packed);

} // namespace ironfern::test
