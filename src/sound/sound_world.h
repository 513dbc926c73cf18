// The sound system's output: the audio engine with its mastering voice and reverb submix, the speaker layout of the
// output device, and one output voice per playing sound, which works out its own mix (gains, pitch, distance,
// panning) every update and hands it to the device. Without a working device the sound system runs silent.
// Main thread only; the device mixes on its own thread, fed through the calls here, and voices are polled.
#pragma once

#include "foundation/math_types.h"
#include "foundation/proxy_allocator.h"
#include "foundation/types.h"
#include "platform/audio/audio_output.h"
#include "sound/sound_bank_resource.h"
#include "sound/sound_envelope.h"
#include "sound/speaker_layout.h"

namespace ironfern {

class SoundWorld;

// Distance attenuation of a positioned voice: (data, distance, maximum distance) → gain.
using SoundAttenuation = f32 (*)(const void *data, f32 distance, f32 max_distance);

// The mix inputs are the sound system's to write between updates; the rest is the voice's own.
struct SoundVoice {
    SoundWorld *world;
    i32 total_frames; // -1: endless or looping
    u32 channels;
    u32 sample_rate;
    u32 channel_map[MAX_SOURCE_CHANNELS];

    bool positioned = false;
    Matrix4x4 pose = Matrix4x4::identity();
    f32 max_distance = 50.0f;

    f32 random_volume = 1.0f, bus_volume = 1.0f, parameter_volume = 1.0f;
    f32 random_pitch = 1.0f, bus_pitch = 1.0f, parameter_pitch = 1.0f;
    f32 reverb_send = 1.0f, bus_reverb = 1.0f, fade_gain = 1.0f;
    f32 speaker_gain[SPEAKER_COUNT];

    Envelope envelope;
    const Envelope *shared_envelope = nullptr;

    SoundAttenuation attenuation = nullptr;
    alignas(8) u8 attenuation_data[24] = {};

    f32 spread = 1.0f;
    f32 focus = 0.9f;
    f32 centre_share = 0.0f;

    AudioVoice *device_voice = nullptr;
    bool paused = false;
    bool data_ended = false;
    bool reverb_send_enabled = false;
    SoundVoice *next_spare = nullptr; // the world's list of destroyed voices kept for reuse

    // Starts playing unless paused.
    void start();
    void pause();
    void resume();
    // A chunk as stream sources make them: a record header, then `data_size` bytes from `header_size` on. The bytes
    // must stay until the voice has played them.
    bool submit(const u8 *chunk);
    // Everything submitted so far is the whole sound.
    void end_data();
    u32 queued_buffers() const;
    bool is_alive() const;
    // Seconds left to play at the present pitch; FLT_MAX for an endless or looping voice.
    f32 remaining_time() const;
    // The bus, random and parameter pitches multiplied, within what the device takes.
    f32 frequency_ratio() const;
    void mix_voice(f32 dt, const SoundListener &listener);
};

class SoundWorld {
public:
    // Over FAudio, made by init_output; voices come from a proxy over `backing` (the default allocator).
    explicit SoundWorld(Allocator &backing);
    // Over a device of the caller's, which outlives this object.
    SoundWorld(AudioOutput &output, Allocator &backing);
    ~SoundWorld();
    SoundWorld(const SoundWorld &) = delete;
    SoundWorld &operator=(const SoundWorld &) = delete;

    // False (logged in "SoundWorld") when any step fails; the sound system then drops this object.
    bool init_output();
    bool set_reverb(const I3dl2Reverb &parameters);

    // record: a resident sound record that passed the bank's checks. Null (logged when the format cannot be
    // played here) when no voice can be made.
    SoundVoice *create_resident_voice(const u8 *record, bool loop, bool reverb_send);
    // total_frames: -1 when unknown or endless.
    SoundVoice *create_streamed_voice(const SoundWaveFormat &format, i32 total_frames, bool reverb_send);
    void destroy_voice(SoundVoice *voice);

    const SpeakerLayout &layout() const { return m_layout; }
    u32 sample_rate() const { return m_sample_rate; }
    AudioOutput &output() { return *m_output; }
    ProxyAllocator &allocator() { return m_allocator; }

private:
    SoundVoice *create_voice(const SoundWaveFormat &format, bool reverb_send);

    SpeakerLayout m_layout;
    ProxyAllocator m_allocator;
    SoundVoice *m_spare_voices = nullptr;
    AudioOutput *m_output = nullptr;
    bool m_owns_output = false;
    u32 m_sample_rate = 0;
};

} // namespace ironfern
