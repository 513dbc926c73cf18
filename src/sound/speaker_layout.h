// The output device's speakers and the sound system's own panning: a layout of up to 13 speakers with fixed
// directions in listener space (x right, y forward, z up), the speaker of each source channel, the listener-relative
// position of a source, and the routines that fill an output matrix (index = output channel × source channels +
// source channel). Plain values and pure functions; main thread (the sound system's update). Nothing allocates.
#pragma once

#include "foundation/math_types.h"
#include "foundation/types.h"

namespace ironfern {

enum Speaker : u32 {
    FRONT_LEFT = 0,
    FRONT_RIGHT = 1,
    FRONT_CENTER = 2,
    LOW_FREQUENCY = 3,
    BACK_LEFT = 4,
    BACK_RIGHT = 5,
    FRONT_LEFT_OF_CENTER = 6,
    FRONT_RIGHT_OF_CENTER = 7,
    BACK_CENTER = 8,
    SIDE_LEFT = 9,
    SIDE_RIGHT = 10,
    LEFT_HEIGHT = 11,
    RIGHT_HEIGHT = 12,
};

constexpr u32 SPEAKER_COUNT = 13;
constexpr u32 MAX_SOURCE_CHANNELS = 8;

struct SpeakerLayout {
    u32 channel_count = 0; // 0 until set up
    Vector3 direction[SPEAKER_COUNT];
    i32 speaker_to_channel[SPEAKER_COUNT]; // -1: the device has no such speaker
    // Room for every speaker: a device mask can name all 13.
    i32 channel_to_speaker[SPEAKER_COUNT];

    // The fixed directions, no speakers.
    SpeakerLayout();

    // From the device's output format. A zero mask takes the usual speakers of `channels` (1 to 8); any other count
    // leaves the layout unchanged.
    void set_up(u32 channels, u32 mask);
    bool has_speaker(u32 speaker) const { return speaker < SPEAKER_COUNT && speaker_to_channel[speaker] != -1; }
};

// The speaker of each source channel: resident PCM in the wave order, streamed data in the Vorbis order.
const u32 *pcm_channel_map();
// `channels` 1 to 8; any other count maps every channel to FRONT_LEFT.
const u32 *vorbis_channel_map(u32 channels);

enum SoundListenerMode : i32 {
    LISTENER_3D = 0,
    LISTENER_2D = 1,
};

struct SoundListener {
    i32 mode = LISTENER_3D;
    Matrix4x4 pose = Matrix4x4::identity();
    Matrix4x4 inverse_pose = Matrix4x4::identity();
    Vector3 size = {0.0f, 0.0f, 0.0f}; // half extents of the 2D mode's box
};

struct ListenerRelative {
    f32 distance;
    Vector3 direction; // the source in listener space (3D), or its pan position (2D)
};

ListenerRelative listener_relative(const SoundListener &listener, const Vector3 &position);

// One level per output channel into `levels` (layout.channel_count of them), normalised to `gain`.
void pan_direction(const SpeakerLayout &layout, f32 gain, const Vector3 &p, f32 focus, const f32 *speaker_gains,
                   f32 *levels);

// Column i of `matrix` (output channels × source_channels) pans source channel i, spread along its speaker's
// direction when there is more than one.
void pan_3d(const SpeakerLayout &layout, f32 gain, const Vector3 &relative, f32 spread, f32 focus,
            const f32 *speaker_gains, const u32 *channel_map, u32 source_channels, f32 *matrix);

// Unpositioned routing by channel. A speaker the device lacks goes to its stand-in; one with no stand-in on the
// device falls to FRONT_CENTER when there is one and is dropped otherwise.
void route_2d(const SpeakerLayout &layout, f32 gain, f32 centre_share, const f32 *speaker_gains,
              const u32 *channel_map, u32 source_channels, f32 *matrix);

} // namespace ironfern
