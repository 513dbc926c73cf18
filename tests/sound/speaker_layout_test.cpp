/*
 * Checks how a SpeakerLayout is built from a channel count and a mask, and how the panning and
 * routing functions fill level matrices from it. Panning tests compare the power and the lean of
 * the levels, while routing tests read single cells through a helper that also watches for writes
 * outside the matrix. A layout has to be set up first, because its channel count gives the size of
 * the output.
 */
#include "sound/speaker_layout.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace ironfern {
namespace {

// Lists the speakers in channel order, so one comparison covers both the channel count and the
// mapping.
std::vector<i32> speakers_of(const SpeakerLayout &layout)
{
    std::vector<i32> speakers;
    for (u32 c = 0; c < layout.channel_count; ++c)
        speakers.push_back(layout.channel_to_speaker[c]);
    return speakers;
}

TEST(SpeakerLayout, ChannelsFollowTheMaskOrTheCount)
{
    struct Case {
        u32 channels, mask;
        std::vector<i32> speakers;
    };
    // A mask that is not zero decides alone: 0x11003 gives four channels although the count says
    // 2, its bits 12 and 16 standing for speakers 2 and 5. In 0x3fff, bit 12 names speaker 2 again
    // and adds no channel, so 14 bits give 13 channels. With a zero mask, the count picks a fixed
    // set.
    const Case cases[] = {
        {2, 0x3, {0, 1}},
        {1, 0x4, {2}},
        {6, 0x3f, {0, 1, 2, 3, 4, 5}},
        {8, 0x63f, {0, 1, 2, 3, 4, 5, 9, 10}},
        // Bits 12 to 16 name speakers of the lower bits again; bit 13 is RIGHT_HEIGHT.
        {13, 0x3fff, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
        {2, 0x11003, {0, 1, 2, 5}},
        {1, 0, {2}},
        {2, 0, {0, 1}},
        {3, 0, {0, 1, 3}},
        {4, 0, {0, 1, 4, 5}},
        {5, 0, {0, 1, 2, 4, 5}},
        {6, 0, {0, 1, 2, 3, 4, 5}},
        {7, 0, {0, 1, 2, 3, 4, 5, 8}},
        {8, 0, {0, 1, 2, 3, 4, 5, 9, 10}},
    };
    for (const Case &c : cases) {
        SpeakerLayout layout;
        layout.set_up(c.channels, c.mask);
        EXPECT_EQ(speakers_of(layout), c.speakers) << "channels " << c.channels << " mask " << c.mask;
        for (u32 k = 0; k < SPEAKER_COUNT; ++k) {
            // The two tables have to be inverses of each other, with a negative channel for a
            // speaker the layout lacks.
            const i32 channel = layout.speaker_to_channel[k];
            if (channel >= 0)
                EXPECT_EQ(layout.channel_to_speaker[channel], i32(k));
            EXPECT_EQ(layout.has_speaker(k), channel >= 0);
        }
    }
}

TEST(SpeakerLayout, OtherCountsWithoutMaskLeaveTheLayoutAlone)
{
    SpeakerLayout layout;
    layout.set_up(2, 0);
    // Neither 9 nor 0 has a set of its own, so the stereo layout from the first call has to
    // survive both.
    layout.set_up(9, 0);
    layout.set_up(0, 0);
    EXPECT_EQ(speakers_of(layout), (std::vector<i32>{0, 1}));
}

TEST(SpeakerLayout, FrontsSitAtTheSidesWithoutBackOrSideSpeakers)
{
    SpeakerLayout stereo;
    stereo.set_up(2, 0x3);
    EXPECT_FLOAT_EQ(stereo.direction[FRONT_LEFT].x, -1.0f);
    EXPECT_FLOAT_EQ(stereo.direction[FRONT_LEFT].y, 0.0f);
    EXPECT_FLOAT_EQ(stereo.direction[FRONT_RIGHT].x, 1.0f);
    SpeakerLayout surround;
    // Mask 0x3f has back speakers, which moves the fronts from the sides to 45 degrees, where x
    // and y are both 0.7071 in size. Side speakers alone do the same in the 0x603 case below.
    surround.set_up(6, 0x3f);
    EXPECT_NEAR(surround.direction[FRONT_LEFT].x, -0.7071068f, 1e-7f);
    EXPECT_NEAR(surround.direction[FRONT_RIGHT].y, 0.7071068f, 1e-7f);
    SpeakerLayout sides;
    sides.set_up(0, 0x603);
    EXPECT_NEAR(sides.direction[FRONT_RIGHT].x, 0.7071068f, 1e-7f);
}

TEST(SpeakerLayout, ChannelMaps)
{
    EXPECT_EQ(std::vector<u32>(pcm_channel_map(), pcm_channel_map() + 8), (std::vector<u32>{0, 1, 2, 3, 4, 5, 9, 10}));
    EXPECT_EQ(vorbis_channel_map(1)[0], 2u);
    // Vorbis puts the centre second and the low-frequency channel last, so its map reorders where
    // the PCM map mostly counts up.
    EXPECT_EQ(std::vector<u32>(vorbis_channel_map(6), vorbis_channel_map(6) + 6),
              (std::vector<u32>{0, 2, 1, 4, 5, 3}));
    EXPECT_EQ(std::vector<u32>(vorbis_channel_map(8), vorbis_channel_map(8) + 8),
              (std::vector<u32>{0, 2, 1, 9, 10, 4, 5, 3}));
    // A count without a map of its own still returns entries that can be read, here 0 at index 7.
    EXPECT_EQ(vorbis_channel_map(9)[7], 0u);
}

// One factor for each speaker. A speaker added without a 1 here would get 0 and fall silent in
// these tests.
constexpr f32 UNIT_GAINS[SPEAKER_COUNT] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};

TEST(SpeakerPanning, MonoOnStereoKeepsThePowerAndLeansToTheSource)
{
    SpeakerLayout layout;
    layout.set_up(2, 0x3);
    const u32 map[] = {FRONT_CENTER};
    const f32 gain = 0.6f;
    f32 ahead[2], right[2];
    pan_3d(layout, gain, {0, 5, 0}, 0.0f, 1.0f, UNIT_GAINS, map, 1, ahead);
    // Both sources are 5 away, so only the direction differs between the two results.
    pan_3d(layout, gain, {3, 4, 0}, 0.0f, 1.0f, UNIT_GAINS, map, 1, right);
    EXPECT_NEAR(ahead[0], ahead[1], 1e-6f);
    EXPECT_GT(right[1], right[0]);
    // The squares of the levels add up to the squared gain, 0.36, wherever the source is. Straight
    // ahead, each side gets 0.6 / sqrt(2), about 0.424.
    for (const f32 *levels : {ahead, right})
        EXPECT_NEAR(levels[0] * levels[0] + levels[1] * levels[1], gain * gain, 1e-6f);
}

TEST(SpeakerPanning, AtTheListenerEveryChannelIsEqual)
{
    SpeakerLayout layout;
    layout.set_up(6, 0x3f);
    f32 levels[6];
    // The offset is too short to give a usable direction, so the six channels share the gain of 2
    // equally: 2 / sqrt(6) is about 0.816, and the six squares add up to 4.
    pan_direction(layout, 2.0f, {0.00001f, 0, 0}, 1.0f, UNIT_GAINS, levels);
    // 1 on each of the six channels before normalising to the gain.
    for (f32 level : levels)
        EXPECT_NEAR(level, 2.0f / std::sqrt(6.0f), 1e-6f);
}

TEST(SpeakerPanning, NearSoundsSpreadToEverySpeaker)
{
    SpeakerLayout layout;
    layout.set_up(2, 0x3);
    f32 far[2], near[2];
    pan_direction(layout, 1.0f, {10, 0, 0}, 1.0f, UNIT_GAINS, far);
    // Same direction as the far source but only 0.1 away. The vector is passed without
    // normalising, since its length is what tells near from far.
    pan_direction(layout, 1.0f, {0.1f, 0, 0}, 1.0f, UNIT_GAINS, near);
    EXPECT_NEAR(far[0], 0.0f, 1e-6f);
    EXPECT_GT(near[0], 0.3f);
}

TEST(SpeakerPanning, ListenerRelativePositions)
{
    SoundListener listener;
    // Listener at (10, 0, 0) looking down +y.
    listener.pose.m[12] = 10.0f;
    // The inverse is a field of its own, so it has to be set again whenever the pose is moved by
    // hand.
    listener.inverse_pose = Matrix4x4::inverse(listener.pose);
    const ListenerRelative in_3d = listener_relative(listener, {13, 4, 0});
    EXPECT_NEAR(in_3d.distance, 5.0f, 1e-5f);
    EXPECT_NEAR(in_3d.direction.x, 3.0f, 1e-5f);

    listener.mode = LISTENER_2D;
    listener.size = {4, 2, 1};
    // The offset (2, -1.5, 0.5) lies inside the size (4, 2, 1), measured from the centre to each
    // side, so the distance is 0. The direction takes x = 2 / 4 and fills y up to unit length,
    // sqrt(1 - 0.25), so it points ahead although the source is behind.
    const ListenerRelative inside = listener_relative(listener, {12, -1.5f, 0.5f});
    EXPECT_FLOAT_EQ(inside.distance, 0.0f);
    EXPECT_NEAR(inside.direction.x, 0.5f, 1e-6f);
    EXPECT_NEAR(inside.direction.y, std::sqrt(0.75f), 1e-6f);
    const ListenerRelative outside = listener_relative(listener, {4, 5, 0});
    EXPECT_NEAR(outside.distance, std::sqrt(13.0f), 1e-5f); // (6 - 4, 5 - 2, 0)
    listener.size = {0, 0, 0};
    // A size of 0 must not divide by zero; the offset of 0.5 comes through unscaled.
    const ListenerRelative zero_size = listener_relative(listener, {10.5f, 0, 0});
    EXPECT_NEAR(zero_size.direction.x, 0.5f, 1e-6f);
}

// Routes once on construction and keeps the matrix for reading. Cells also start at 123, so one
// that route_2d leaves unwritten shows up when it is compared.
struct Routed {
    SpeakerLayout layout;
    std::vector<f32> matrix;
    u32 sources;

    Routed(u32 mask, u32 source_channels, const u32 *map, f32 gain = 1.0f, f32 centre = 0.0f)
        : sources(source_channels)
    {
        layout.set_up(0, mask);
        // Guards on both sides of the matrix show writes outside it.
        matrix.assign(layout.channel_count * source_channels + 2, 123.0f);
        route_2d(layout, gain, centre, UNIT_GAINS, map, source_channels, matrix.data() + 1);
    }
    f32 at(u32 speaker, u32 source) const
    {
        // One row for each output channel and one column for each source, shifted by the front
        // guard. The speaker has to be in the layout; a negative channel would turn into a huge
        // index.
        return matrix[1 + u32(layout.speaker_to_channel[speaker]) * sources + source];
    }
    bool guards_intact() const { return matrix.front() == 123.0f && matrix.back() == 123.0f; }
};

TEST(SpeakerRouting, FiveOneOnStereoFoldsCentreAndLowFrequencyAtHalfGain)
{
    const Routed r(0x3, 6, pcm_channel_map());
    EXPECT_TRUE(r.guards_intact());
    EXPECT_FLOAT_EQ(r.at(FRONT_LEFT, 0), 1.0f);
    EXPECT_FLOAT_EQ(r.at(FRONT_RIGHT, 1), 1.0f);
    // Sources 2 and 3 are the centre and the low-frequency channel, which go to both sides. The
    // back channels 4 and 5 keep full gain and stay on their own side.
    for (u32 source : {2u, 3u}) {
        EXPECT_FLOAT_EQ(r.at(FRONT_LEFT, source), 0.5f);
        EXPECT_FLOAT_EQ(r.at(FRONT_RIGHT, source), 0.5f);
    }
    EXPECT_FLOAT_EQ(r.at(FRONT_LEFT, 4), 1.0f);
    EXPECT_FLOAT_EQ(r.at(FRONT_RIGHT, 4), 0.0f);
    EXPECT_FLOAT_EQ(r.at(FRONT_RIGHT, 5), 1.0f);
    EXPECT_FLOAT_EQ(r.at(FRONT_LEFT, 5), 0.0f);
}

TEST(SpeakerRouting, MonoAndStereoOnAMonoDeviceTouchOnlyItsChannel)
{
    const u32 mono_map[] = {FRONT_CENTER};
    // The fronts have no channel here. With one source, a write to row -1 would land on the front
    // guard.
    const Routed mono(0x4, 1, mono_map, 0.5f, 1.0f);
    EXPECT_TRUE(mono.guards_intact());
    EXPECT_FLOAT_EQ(mono.at(FRONT_CENTER, 0), 0.5f);
    const u32 stereo_map[] = {FRONT_LEFT, FRONT_RIGHT};
    const Routed stereo(0x4, 2, stereo_map);
    EXPECT_TRUE(stereo.guards_intact());
    EXPECT_FLOAT_EQ(stereo.at(FRONT_CENTER, 0), 1.0f);
    EXPECT_FLOAT_EQ(stereo.at(FRONT_CENTER, 1), 1.0f);
    const Routed surround(0x4, 6, pcm_channel_map());
    EXPECT_TRUE(surround.guards_intact());
    // A device with neither its stand-in nor a centre drops the channel.
    const Routed no_fronts(0x30, 2, stereo_map);
    EXPECT_TRUE(no_fronts.guards_intact());
}

TEST(SpeakerRouting, StereoFeedsRearsAndSidesAtEightTenths)
{
    const u32 map[] = {FRONT_LEFT, FRONT_RIGHT};
    const Routed r(0x63f, 2, map);
    EXPECT_FLOAT_EQ(r.at(FRONT_LEFT, 0), 1.0f);
    EXPECT_FLOAT_EQ(r.at(BACK_LEFT, 0), 0.8f);
    EXPECT_FLOAT_EQ(r.at(SIDE_RIGHT, 1), 0.8f);
    EXPECT_FLOAT_EQ(r.at(FRONT_CENTER, 0), 0.0f);
    const u32 mono_map[] = {FRONT_CENTER};
    // The centre share of 0.25 leaves 0.75 for the fronts. Without a centre speaker that share is
    // not lost, and the fronts get the full 1.
    const Routed centre(0x3f, 1, mono_map, 1.0f, 0.25f);
    EXPECT_FLOAT_EQ(centre.at(FRONT_CENTER, 0), 0.25f);
    EXPECT_FLOAT_EQ(centre.at(FRONT_LEFT, 0), 0.75f);
    const Routed no_centre(0x3, 1, mono_map, 1.0f, 0.25f);
    EXPECT_FLOAT_EQ(no_centre.at(FRONT_LEFT, 0), 1.0f);
}

TEST(SpeakerRouting, ThirteenSpeakersRouteEveryChannelToItsOwn)
{
    const Routed r(0x3fff, 8, vorbis_channel_map(8));
    EXPECT_TRUE(r.guards_intact());
    // The map is not in counting order, so source 1 is looked for on speaker 2 and source 7 on
    // speaker 3.
    for (u32 i = 0; i < 8; ++i)
        EXPECT_FLOAT_EQ(r.at(vorbis_channel_map(8)[i], i), 1.0f);
}

} // namespace
} // namespace ironfern
