#include "sound/speaker_layout.h"

#include <cmath>

namespace ironfern {
namespace speaker_layout_detail {

constexpr f32 DIAGONAL = 0.7071068f;

// Unit vectors indexed by Speaker, apart from LOW_FREQUENCY, whose zero vector has no direction
// and so gets the same weight wherever a sound is.
constexpr Vector3 DIRECTIONS[SPEAKER_COUNT] = {
    {-DIAGONAL, DIAGONAL, 0.0f},           {DIAGONAL, DIAGONAL, 0.0f},
    {0.0f, 1.0f, 0.0f},                    {0.0f, 0.0f, 0.0f},
    {-DIAGONAL, -DIAGONAL, 0.0f},          {DIAGONAL, -DIAGONAL, 0.0f},
    {-0.4472136f, 0.8944272f, 0.0f},       {0.4472136f, 0.8944272f, 0.0f},
    {0.0f, -1.0f, 0.0f},                   {-1.0f, 0.0f, 0.0f},
    {1.0f, 0.0f, 0.0f},                    {-0.5773503f, 0.5773503f, 0.5773503f},
    {0.5773503f, 0.5773503f, 0.5773503f},
};

// The speaker of each bit of a device channel mask; the upper bits repeat speakers of the lower ones.
constexpr u32 MASK_BIT_SPEAKER[17] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 2, 12, 4, 8, 5};

constexpr u32 PCM_MAP[MAX_SOURCE_CHANNELS] = {0, 1, 2, 3, 4, 5, 9, 10};
// Row n - 1 serves n channels. From three channels on, apart from four, the centre sits between
// left and right, so {0, 2, 1} is left, centre, right; unused cells are 0.
constexpr u32 VORBIS_MAPS[MAX_SOURCE_CHANNELS][MAX_SOURCE_CHANNELS] = {
    {2},
    {0, 1},
    {0, 2, 1},
    {0, 1, 4, 5},
    {0, 2, 1, 4, 5},
    {0, 2, 1, 4, 5, 3},
    {0, 2, 1, 9, 10, 8, 3},
    {0, 2, 1, 9, 10, 4, 5, 3},
};
constexpr u32 NO_MAP[MAX_SOURCE_CHANNELS] = {};

f32 dot(const Vector3 &a, const Vector3 &b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

// Row vector times matrix, with the translation in elements 12 to 14.
Vector3 to_listener_space(const Matrix4x4 &inverse, const Vector3 &p)
{
    const f32 *m = inverse.m;
    return {p.x * m[0] + p.y * m[4] + p.z * m[8] + m[12], p.x * m[1] + p.y * m[5] + p.z * m[9] + m[13],
            p.x * m[2] + p.y * m[6] + p.z * m[10] + m[14]};
}

// Adds to a speaker's cell of one source column; a speaker the device lacks falls to FRONT_CENTER, or is dropped.
void add_level(const SpeakerLayout &layout, u32 speaker, u32 source, u32 source_channels, f32 level, f32 *matrix)
{
    i32 channel = layout.speaker_to_channel[speaker];
    if (channel < 0)
        channel = layout.speaker_to_channel[FRONT_CENTER];
    if (channel < 0)
        return;
    // Adding lets two halves of one source meet in a cell: on a device with FRONT_CENTER alone, a
    // BACK_CENTER channel split 0.5 and 0.5 over the front pair sums back to its full level.
    matrix[u32(channel) * source_channels + source] += level;
}

} // namespace speaker_layout_detail

SpeakerLayout::SpeakerLayout()
{
    for (u32 k = 0; k < SPEAKER_COUNT; ++k) {
        direction[k] = speaker_layout_detail::DIRECTIONS[k];
        speaker_to_channel[k] = -1;
        channel_to_speaker[k] = -1;
    }
}

void SpeakerLayout::set_up(u32 channels, u32 mask)
{
    namespace d = speaker_layout_detail;
    u32 speakers = 0;
    if (mask != 0) {
        for (u32 bit = 0; bit < 17; ++bit)
            if (mask & (1u << bit))
                speakers |= 1u << d::MASK_BIT_SPEAKER[bit];
    } else {
        // Sets of Speaker bits, not device mask bits: 0x33 has bits 0, 1, 4 and 5, the front and
        // back pairs for four channels.
        constexpr u32 BY_COUNT[9] = {0, 0x4, 0x3, 0xb, 0x33, 0x37, 0x3f, 0x13f, 0x63f};
        // Returns before the tables are cleared, which is what leaves the old layout intact.
        if (channels < 1 || channels > 8)
            return;
        speakers = BY_COUNT[channels];
    }
    u32 next = 0;
    for (u32 k = 0; k < SPEAKER_COUNT; ++k) {
        channel_to_speaker[k] = -1;
        speaker_to_channel[k] = -1;
    }
    // Channels are numbered in ascending speaker order, skipping absent speakers: with 0x33,
    // BACK_LEFT becomes channel 2.
    for (u32 k = 0; k < SPEAKER_COUNT; ++k) {
        if (!(speakers & (1u << k)))
            continue;
        speaker_to_channel[k] = i32(next);
        channel_to_speaker[next] = i32(k);
        ++next;
    }
    channel_count = next;
    // With no back or side speakers the front pair moves out to full left and right, so a sound
    // can pan completely to one side. Both branches write, so a later set_up restores the
    // diagonals.
    const bool surround = speaker_to_channel[BACK_LEFT] != -1 || speaker_to_channel[SIDE_LEFT] != -1;
    direction[FRONT_LEFT] = surround ? d::DIRECTIONS[FRONT_LEFT] : Vector3{-1.0f, 0.0f, 0.0f};
    direction[FRONT_RIGHT] = surround ? d::DIRECTIONS[FRONT_RIGHT] : Vector3{1.0f, 0.0f, 0.0f};
}

const u32 *pcm_channel_map() { return speaker_layout_detail::PCM_MAP; }

const u32 *vorbis_channel_map(u32 channels)
{
    if (channels < 1 || channels > MAX_SOURCE_CHANNELS)
        return speaker_layout_detail::NO_MAP;
    return speaker_layout_detail::VORBIS_MAPS[channels - 1];
}

ListenerRelative listener_relative(const SoundListener &listener, const Vector3 &position)
{
    const Vector3 local = speaker_layout_detail::to_listener_space(listener.inverse_pose, position);
    if (listener.mode != LISTENER_2D)
        return {std::sqrt(speaker_layout_detail::dot(local, local)), local};
    const Vector3 &s = listener.size;
    // A box of no width would otherwise divide by zero.
    const f32 half_width = s.x != 0.0f ? s.x : 1.0f;
    f32 a = local.x / half_width;
    // The clamp also keeps 1 - a * a from going negative under the square root below. A half width
    // of 2 and a local x of 1 give a = 0.5 and the unit direction (0.5, 0.866, 0).
    a = a < -1.0f ? -1.0f : (a > 1.0f ? 1.0f : a);
    // Distance is measured from the box's surface and is 0 inside it: x = 5 with a half width of 2
    // counts as 3.
    const f32 dx = std::fmax(std::fabs(local.x) - s.x, 0.0f);
    const f32 dy = std::fmax(std::fabs(local.y) - s.y, 0.0f);
    const f32 dz = std::fmax(std::fabs(local.z) - s.z, 0.0f);
    return {std::sqrt(dx * dx + dy * dy + dz * dz), {a, std::sqrt(1.0f - a * a), 0.0f}};
}

// Weights a speaker by the cosine h between its direction and the source, then scales so that the
// squared weights add up to gain squared. At focus 1 the speaker opposite the source gets 0; at
// focus 0 they share equally. Straight ahead on a stereo pair, both weights are 0.5 and both
// levels end at 0.707 of the gain.
void pan_direction(const SpeakerLayout &layout, f32 gain, const Vector3 &p, f32 focus, const f32 *speaker_gains,
                   f32 *levels)
{
    const f32 q = std::sqrt(speaker_layout_detail::dot(p, p));
    f32 sum = 0.0f;
    for (u32 channel = 0; channel < layout.channel_count; ++channel) {
        const u32 k = u32(layout.channel_to_speaker[channel]);
        // A source at the listener has no direction, and dividing by q below would blow up.
        if (q < 0.0001f) {
            levels[channel] = 1.0f;
            sum += 1.0f;
            continue;
        }
        f32 h = speaker_layout_detail::dot(layout.direction[k], p) / q;
        // Near sounds spread to every speaker.
        if (q < 0.5f)
            h = (h - 1.0f) * 2.0f * q + 1.0f;
        // A focus above 1 could push the weight below zero, which would invert the signal.
        h = std::fmax((h * focus + 1.0f) * 0.5f, 0.0f);
        levels[channel] = h * speaker_gains[k];
        // Leaves out the speaker gain, so turning one speaker down does not make the others
        // louder.
        sum += h * h;
    }
    if (sum > 0.0f) {
        const f32 scale = gain / std::sqrt(sum);
        for (u32 channel = 0; channel < layout.channel_count; ++channel)
            levels[channel] *= scale;
    }
}

void pan_3d(const SpeakerLayout &layout, f32 gain, const Vector3 &relative, f32 spread, f32 focus,
            const f32 *speaker_gains, const u32 *channel_map, u32 source_channels, f32 *matrix)
{
    // Mono has no width to spread, so it pans from the source's exact position.
    const f32 s = source_channels > 1 ? spread : 0.0f;
    f32 levels[SPEAKER_COUNT];
    for (u32 i = 0; i < source_channels; ++i) {
        const u32 speaker = channel_map[i] < SPEAKER_COUNT ? channel_map[i] : u32(FRONT_LEFT);
        const Vector3 &d = layout.direction[speaker];
        // The offset has a fixed size, so channels sound wide apart near the listener and merge
        // into a point far away.
        const Vector3 p = {relative.x + s * d.x, relative.y + s * d.y, relative.z + s * d.z};
        pan_direction(layout, gain, p, focus, speaker_gains, levels);
        for (u32 channel = 0; channel < layout.channel_count; ++channel)
            matrix[channel * source_channels + i] = levels[channel];
    }
}

void route_2d(const SpeakerLayout &layout, f32 gain, f32 centre_share, const f32 *g, const u32 *channel_map,
              u32 source_channels, f32 *matrix)
{
    namespace d = speaker_layout_detail;
    const u32 c = source_channels;
    // Needed because add_level accumulates into the cells.
    for (u32 i = 0; i < layout.channel_count * c; ++i)
        matrix[i] = 0.0f;
    const f32 a = gain;
    if (c == 1) {
        // A share of 0.25 puts a quarter of the gain in the centre and three quarters in each
        // other speaker; without a centre the others get it in full.
        const f32 b = layout.has_speaker(FRONT_CENTER) ? centre_share : 0.0f;
        for (u32 channel = 0; channel < layout.channel_count; ++channel) {
            const u32 k = u32(layout.channel_to_speaker[channel]);
            matrix[channel] = k == FRONT_CENTER ? a * b * g[FRONT_CENTER] : (1.0f - b) * a * g[k];
        }
        return;
    }
    if (c == 2) {
        d::add_level(layout, FRONT_LEFT, 0, c, a * g[FRONT_LEFT], matrix);
        d::add_level(layout, FRONT_RIGHT, 1, c, a * g[FRONT_RIGHT], matrix);
        const f32 rear = 0.8f * a;
        // Without this test, add_level would drop the rear copy into FRONT_CENTER.
        if (layout.has_speaker(BACK_LEFT)) {
            d::add_level(layout, BACK_LEFT, 0, c, rear * g[BACK_LEFT], matrix);
            d::add_level(layout, BACK_RIGHT, 1, c, rear * g[BACK_RIGHT], matrix);
        }
        if (layout.has_speaker(SIDE_LEFT)) {
            d::add_level(layout, SIDE_LEFT, 0, c, rear * g[SIDE_LEFT], matrix);
            d::add_level(layout, SIDE_RIGHT, 1, c, rear * g[SIDE_RIGHT], matrix);
        }
        return;
    }
    for (u32 i = 0; i < c; ++i) {
        const u32 k = channel_map[i];
        if (k >= SPEAKER_COUNT)
            continue;
        if (layout.has_speaker(k)) {
            d::add_level(layout, k, i, c, a * g[k], matrix);
            continue;
        }
        switch (k) {
        case FRONT_CENTER:
        case LOW_FREQUENCY:
            d::add_level(layout, FRONT_LEFT, i, c, 0.5f * a * g[FRONT_LEFT], matrix);
            d::add_level(layout, FRONT_RIGHT, i, c, 0.5f * a * g[FRONT_RIGHT], matrix);
            break;
        case BACK_RIGHT:
        case FRONT_RIGHT_OF_CENTER:
        case SIDE_RIGHT:
        case RIGHT_HEIGHT: d::add_level(layout, FRONT_RIGHT, i, c, a * g[FRONT_RIGHT], matrix); break;
        case BACK_CENTER:
            if (layout.has_speaker(BACK_LEFT)) {
                d::add_level(layout, BACK_LEFT, i, c, 0.5f * a * g[BACK_LEFT], matrix);
                d::add_level(layout, BACK_RIGHT, i, c, 0.5f * a * g[BACK_RIGHT], matrix);
            } else {
                d::add_level(layout, FRONT_LEFT, i, c, 0.5f * a * g[FRONT_LEFT], matrix);
                d::add_level(layout, FRONT_RIGHT, i, c, 0.5f * a * g[FRONT_RIGHT], matrix);
            }
            break;
        // Takes the remaining left-hand speakers, and FRONT_RIGHT when the device lacks it.
        default: d::add_level(layout, FRONT_LEFT, i, c, a * g[FRONT_LEFT], matrix); break;
        }
    }
}

} // namespace ironfern
