// The data of an "animation_curves" resource, used in place: keyed values (scalars, vectors, matrices, rotations)
// for named parameters of named objects, which scripts sample at a time. The bytes are checked once as they load
// (load_animation_curves_resource); sampling then trusts them. Little-endian; keys are read with unaligned copies.
// Any thread may sample; the outputs are the caller's.
#pragma once

#include "foundation/array.h"

namespace ironfern {

class StreamReader;

// One record: the (object, parameter) pair it answers for and where its keys are. A key is its f32 time followed by
// value_count values packed in type order, each as consecutive f32 components.
struct AnimationCurveRecord {
    u32 object;    // IdString32
    u32 parameter; // IdString32
    u32 unused;
    u32 key_offset; // from the start of the resource
    u32 key_count;  // at least 1
    u32 key_stride;
    u32 value_count; // at most 4
    u8 unused_tail[16];
    i8 value_types[4]; // CurveValueType codes
};
static_assert(sizeof(AnimationCurveRecord) == 48, "records are stored 48 bytes apart");

enum CurveValueType : i32 {
    CURVE_VALUE_NONE = -1,
    CURVE_VALUE_SCALAR = 0,
    CURVE_VALUE_VECTOR2 = 1,
    CURVE_VALUE_VECTOR3 = 2,
    CURVE_VALUE_VECTOR4 = 3,
    CURVE_VALUE_MATRIX4X4 = 4,
    CURVE_VALUE_QUATERNION = 5,
};

// Floats a value of the type takes; 0 for none and for codes outside -1 .. 5.
u32 curve_value_components(i32 type);

struct AnimationCurvesResource {
    static constexpr u64 RESOURCE_TYPE = 0xdcfb9e18fff13984ull; // IdString64("animation_curves")
    // The first word: how a script value is recognised as one of these.
    static constexpr u32 TAG = 0x399D3DD3u;
    static constexpr u32 HEADER_SIZE = 8;

    u32 tag;
    u32 record_count;

    const AnimationCurveRecord *records() const
    {
        return reinterpret_cast<const AnimationCurveRecord *>(reinterpret_cast<const u8 *>(this) + HEADER_SIZE);
    }
    // The first record of the pair, in record order; null when none.
    const AnimationCurveRecord *find(u32 object, u32 parameter) const;
    // Samples the first record of the pair; without one both outputs stay untouched and false comes back.
    bool sample(u32 object, u32 parameter, f32 time, bool interpolate, Array<i32> &out_types,
                Array<f32> &out_components) const;
};

// Empties both outputs, then appends the record's value types and the components of its values at time: the key at
// or before time (the first key before the first time) when interpolate is off or the two keys around time are
// 1e-6 s apart or less, else the blend of the two keys by type.
void sample_curve_record(const AnimationCurvesResource &resource, const AnimationCurveRecord &record, f32 time,
                         bool interpolate, Array<i32> &out_types, Array<f32> &out_components);

// Null when the size bytes may be sampled in place: the tag, the record table inside, and per record at least one
// key, at most four values of known types, and the last key's values inside. Else why not.
const char *check_animation_curves_resource(const void *data, u64 size);

// The type's load callback: the stream's bytes unchanged in one block from allocator (freed by the manager), or
// null with an error (category "Animation") naming the resource when the check refuses them.
void *load_animation_curves_resource(void *user_data, u64 name, StreamReader &reader, Allocator &allocator,
                                     void *render_context);

} // namespace ironfern
