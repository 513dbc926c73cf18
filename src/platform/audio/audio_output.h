// The sound output device in the sound system's words: an engine with one mastering voice, one mono reverb submix
// and source voices that send to both. The FAudio backend (faudio_output.h) plays for real; tests put a recording
// fake behind the same interface. Created, used and destroyed on one thread (the sound system's: the main thread);
// the backend mixes on its own thread, fed only through these calls, and the state of a voice is polled.
#pragma once

#include "foundation/types.h"

namespace ironfern {

// WAVEFORMATEX's fields, without the extra bytes.
struct AudioFormat {
    u16 format_tag;
    u16 channels;
    u32 sample_rate;
    u32 average_bytes_per_second;
    u16 block_align;
    u16 bits_per_sample;
    u16 extra_size;
};

constexpr u32 AUDIO_END_OF_STREAM = 0x40;
constexpr u32 AUDIO_LOOP_INFINITE = 255;

// The bytes stay the caller's until the voice reports the buffer played (or the voice is destroyed).
struct AudioBuffer {
    u32 flags; // 0 or AUDIO_END_OF_STREAM
    u32 size;
    const u8 *data;
    u32 play_begin, play_length;
    u32 loop_begin, loop_length, loop_count;
    void *context;
};

struct AudioVoiceState {
    u32 buffers_queued;
    u64 samples_played;
};

enum AudioFilterType : u32 { AUDIO_LOW_PASS = 0, AUDIO_BAND_PASS = 1, AUDIO_HIGH_PASS = 2, AUDIO_NOTCH = 3 };

struct AudioFilter {
    u32 type;
    f32 frequency; // 2·sin(π·cut-off/rate), up to 1
    f32 one_over_q;
};

// The I3DL2 reverb parameters, with their units as the standard has them (millibels, seconds, percent, Hz).
struct I3dl2Reverb {
    f32 wet_dry_mix;
    i32 room;
    i32 room_hf;
    f32 room_rolloff_factor;
    f32 decay_time;
    f32 decay_hf_ratio;
    i32 reflections;
    f32 reflections_delay;
    i32 reverb;
    f32 reverb_delay;
    f32 diffusion;
    f32 density;
    f32 hf_reference;
};

// The I3DL2 default preset: no reverb heard.
constexpr I3dl2Reverb I3DL2_DEFAULT = {100.0f, -10000, 0,     0.0f,   1.0f,   0.5f,   -10000,
                                       0.02f,  -10000, 0.04f, 100.0f, 100.0f, 5000.0f};

// Where a source voice sends.
enum AudioSend : u32 { AUDIO_SEND_MASTER = 0, AUDIO_SEND_REVERB = 1 };

struct AudioVoice; // the backend's own

class AudioOutput {
public:
    virtual ~AudioOutput() = default;

    // False when the device takes no mastering voice at `sample_rate`; the caller may ask again at another rate.
    virtual bool create_mastering_voice(u32 sample_rate) = 0;
    // The output format of the device the mastering voice plays on.
    virtual bool device_details(u32 &out_channels, u32 &out_channel_mask) = 0;
    // One channel at `sample_rate` through the reverb effect into the mastering voice.
    virtual bool create_reverb_submix(u32 sample_rate) = 0;
    virtual bool set_reverb(const I3dl2Reverb &parameters) = 0;

    // Sends to the mastering voice and, with `reverb_send`, to the reverb submix, both through a filter. The
    // frequency ratio may reach 4. Null when the backend refuses the format.
    virtual AudioVoice *create_source_voice(const AudioFormat &format, bool reverb_send) = 0;
    virtual void destroy_voice(AudioVoice *voice) = 0;
    virtual bool submit(AudioVoice *voice, const AudioBuffer &buffer) = 0;
    // The buffers queued now are the last of the stream.
    virtual void discontinuity(AudioVoice *voice) = 0;
    virtual AudioVoiceState voice_state(AudioVoice *voice) = 0;
    virtual void start(AudioVoice *voice) = 0;
    virtual void stop(AudioVoice *voice) = 0;
    virtual void set_frequency_ratio(AudioVoice *voice, f32 ratio) = 0;
    // levels[output channel × source_channels + source channel].
    virtual void set_output_matrix(AudioVoice *voice, AudioSend send, u32 source_channels, u32 output_channels,
                                   const f32 *levels) = 0;
    virtual void set_send_filter(AudioVoice *voice, AudioSend send, const AudioFilter &filter) = 0;
};

} // namespace ironfern
