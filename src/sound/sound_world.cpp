/*
 * Sets up an audio device, makes one voice object per playing sound, and turns a voice's mix
 * inputs into device calls. init_output goes first, as it fixes the sample rate, speaker layout
 * and reverb that the rest relies on. A voice is created for a source format, fed one whole record
 * or a series of chunks, then started. mix_voice pushes its pitch, levels and filters to the
 * device, and is_alive is polled to learn when it has finished. Destroyed voices go on a spare
 * list that create_voice draws from, so a pointer is dead once it has been passed to
 * destroy_voice.
 */
#include "sound/sound_world.h"

#include "foundation/log.h"
#include "platform/audio/faudio_output.h"

#include <cfloat>
#include <cmath>
#include <cstring>

namespace ironfern {

namespace sound_world_detail {

constexpr const char *CATEGORY = "SoundWorld";
// Ten octaves down and two octaves up; frequency_ratio clamps to these bounds.
constexpr f32 MIN_FREQUENCY_RATIO = 1.0f / 1024.0f;
constexpr f32 MAX_FREQUENCY_RATIO = 4.0f;
// The device's largest output matrix: every speaker of the layout by every source channel.
constexpr u32 MAX_LEVELS = SPEAKER_COUNT * MAX_SOURCE_CHANNELS;

// Copies field by field because the record is a plain byte pointer with no promised alignment; the
// offsets are those of the packed 18-byte wave format.
SoundWaveFormat format_of_record(const u8 *record)
{
    const u8 *f = record + SoundRecordHeader::FORMAT_OFFSET;
    SoundWaveFormat format;
    std::memcpy(&format.format_tag, f, 2);
    std::memcpy(&format.channels, f + 2, 2);
    std::memcpy(&format.sample_rate, f + 4, 4);
    std::memcpy(&format.average_bytes_per_second, f + 8, 4);
    std::memcpy(&format.block_align, f + 12, 2);
    std::memcpy(&format.bits_per_sample, f + 14, 2);
    std::memcpy(&format.extra_size, f + 16, 2);
    return format;
}

SoundRecordHeader header_of(const u8 *record)
{
    SoundRecordHeader header;
    std::memcpy(&header, record, sizeof(header));
    return header;
}

} // namespace sound_world_detail

SoundWorld::SoundWorld(Allocator &backing) : m_allocator("sound_world", backing, 1) {}

SoundWorld::SoundWorld(AudioOutput &output, Allocator &backing)
    : m_allocator("sound_world", backing, 1), m_output(&output)
{}

SoundWorld::~SoundWorld()
{
    // Holds just the voices already handed back through destroy_voice; the link is read before the
    // voice that stores it is deleted.
    while (SoundVoice *voice = m_spare_voices) {
        m_spare_voices = voice->next_spare;
        m_allocator.make_delete(voice);
    }
    // Destroying the device's voices and stopping its engine is the device's own shutdown.
    if (m_owns_output)
        destroy_faudio_output(m_allocator, m_output);
}

bool SoundWorld::init_output()
{
    if (!m_output) {
        m_output = create_faudio_output(m_allocator);
        if (!m_output) {
            log_error(sound_world_detail::CATEGORY, "Failed to initialize Xaudio2");
            return false;
        }
        // Set as soon as the device exists, so the destructor releases it even when a later step
        // here fails. A device passed to the constructor leaves this false and stays the caller's.
        m_owns_output = true;
    }
    if (m_output->create_mastering_voice(44100))
        m_sample_rate = 44100;
    else if (m_output->create_mastering_voice(48000))
        m_sample_rate = 48000;
    else {
        log_error(sound_world_detail::CATEGORY, "Failed to initialize Xaudio2 (creating master voice)");
        return false;
    }
    // Failure here is not fatal: the layout keeps 0 channels and mix_voice then sends no master
    // matrix.
    u32 channels = 0, mask = 0;
    if (m_output->device_details(channels, mask))
        m_layout.set_up(channels, mask);
    log_info(sound_world_detail::CATEGORY,
             format_message("Mastering voice at %u Hz with %u channels", m_sample_rate, m_layout.channel_count));
    if (!m_output->create_reverb_submix(m_sample_rate)) {
        log_error(sound_world_detail::CATEGORY, "Failed to initialize Xaudio2 (creating submix voice)");
        return false;
    }
    if (!set_reverb(I3DL2_DEFAULT)) {
        log_error(sound_world_detail::CATEGORY, "Failed to set effect parameters");
        return false;
    }
    return true;
}

bool SoundWorld::set_reverb(const I3dl2Reverb &parameters)
{
    return m_output && m_output->set_reverb(parameters);
}

SoundVoice *SoundWorld::create_voice(const SoundWaveFormat &f, bool reverb_send)
{
    if (f.format_tag == SOUND_FORMAT_XMA2) {
        log_error(sound_world_detail::CATEGORY, "Cannot play XMA2 data (format 0x166): no decoder for it here");
        return nullptr;
    }
    // The channel limit keeps channel_map and the level arrays in mix_voice within bounds, and a
    // zero rate would be a divisor in remaining_time.
    if (!m_output || f.channels == 0 || f.channels > MAX_SOURCE_CHANNELS || f.sample_rate == 0)
        return nullptr;
    const AudioFormat format = {f.format_tag,  f.channels,        f.sample_rate, f.average_bytes_per_second,
                                f.block_align, f.bits_per_sample, f.extra_size};
    AudioVoice *device_voice = m_output->create_source_voice(format, reverb_send);
    if (!device_voice)
        return nullptr;
    SoundVoice *voice = m_spare_voices;
    if (voice) {
        // The link must be read first, because the assignment below wipes it together with the mix
        // inputs of the previous sound.
        m_spare_voices = voice->next_spare;
        *voice = SoundVoice{};
    } else {
        voice = m_allocator.make_new<SoundVoice>();
    }
    if (!voice) {
        // The device voice was made first, so it has to be given back when there is no object to
        // hold it.
        m_output->destroy_voice(device_voice);
        return nullptr;
    }
    voice->world = this;
    voice->channels = f.channels;
    voice->sample_rate = f.sample_rate;
    for (f32 &gain : voice->speaker_gain)
        gain = 1.0f;
    voice->device_voice = device_voice;
    voice->reverb_send_enabled = reverb_send;
    return voice;
}

SoundVoice *SoundWorld::create_resident_voice(const u8 *record, bool loop, bool reverb_send)
{
    SoundVoice *voice = create_voice(sound_world_detail::format_of_record(record), reverb_send);
    if (!voice)
        return nullptr;
    const SoundRecordHeader header = sound_world_detail::header_of(record);
    // -1 makes remaining_time answer FLT_MAX for a loop.
    voice->total_frames = loop ? -1 : i32(header.frame_count);
    std::memcpy(voice->channel_map, pcm_channel_map(), sizeof(voice->channel_map));
    // The single buffer below is the whole sound, so an empty queue means the voice has finished.
    voice->data_ended = true;
    // The buffer points straight into the record, which therefore has to stay in memory while the
    // voice plays.
    const AudioBuffer buffer = {AUDIO_END_OF_STREAM,
                                header.data_size,
                                record + header.header_size,
                                0,
                                0,
                                0,
                                0,
                                loop ? AUDIO_LOOP_INFINITE : 0u,
                                voice};
    if (!m_output->submit(voice->device_voice, buffer)) {
        destroy_voice(voice);
        return nullptr;
    }
    return voice;
}

SoundVoice *SoundWorld::create_streamed_voice(const SoundWaveFormat &format, i32 total_frames, bool reverb_send)
{
    SoundVoice *voice = create_voice(format, reverb_send);
    if (!voice)
        return nullptr;
    voice->total_frames = total_frames;
    // create_voice has already limited the channel count to 1 to 8, so this picks a real row of
    // the Vorbis table.
    std::memcpy(voice->channel_map, vorbis_channel_map(format.channels), sizeof(voice->channel_map));
    // Until end_data is called, a queue that runs dry does not make is_alive report the voice as
    // finished.
    voice->data_ended = false;
    return voice;
}

void SoundWorld::destroy_voice(SoundVoice *voice)
{
    if (!voice)
        return;
    m_output->destroy_voice(voice->device_voice);
    // Kept for the next voice: sounds start and end all the time, and each would otherwise cost an allocation.
    voice->next_spare = m_spare_voices;
    m_spare_voices = voice;
}

void SoundVoice::start()
{
    // A voice paused before its start stays silent here; resume starts it later.
    if (!paused)
        world->output().start(device_voice);
}

void SoundVoice::pause()
{
    world->output().stop(device_voice);
    paused = true;
}

void SoundVoice::resume()
{
    paused = false;
    world->output().start(device_voice);
}

bool SoundVoice::submit(const u8 *chunk)
{
    const SoundRecordHeader header = sound_world_detail::header_of(chunk);
    // No end-of-stream flag, since more chunks may follow; end_data marks the end instead.
    const AudioBuffer buffer = {0, header.data_size, chunk + header.header_size, 0, 0, 0, 0, 0, this};
    return world->output().submit(device_voice, buffer);
}

void SoundVoice::end_data()
{
    data_ended = true;
    world->output().discontinuity(device_voice);
}

u32 SoundVoice::queued_buffers() const
{
    return world->output().voice_state(device_voice).buffers_queued;
}

bool SoundVoice::is_alive() const
{
    // A voice faded out to silence counts as finished even with buffers still queued.
    if (envelope.out_gain == 1.0f && envelope.gain() == 0.0f)
        return false;
    // A paused voice is kept whatever its queue holds, and so is a stream still waiting for data.
    if (!data_ended || paused)
        return true;
    return queued_buffers() != 0;
}

f32 SoundVoice::frequency_ratio() const
{
    const f32 ratio = bus_pitch * random_pitch * parameter_pitch;
    // A pitch of 0 (or less, or not a number) in data would stop the voice for ever and divide remaining_time by 0.
    if (!(ratio >= sound_world_detail::MIN_FREQUENCY_RATIO))
        return sound_world_detail::MIN_FREQUENCY_RATIO;
    // For example, pitches 2, 1.5 and 2 multiply to 6 and come back as 4.
    return ratio > sound_world_detail::MAX_FREQUENCY_RATIO ? sound_world_detail::MAX_FREQUENCY_RATIO : ratio;
}

f32 SoundVoice::remaining_time() const
{
    const AudioVoiceState state = world->output().voice_state(device_voice);
    // Tested before the length, so a finished stream of unknown length answers 0 and not FLT_MAX.
    if (data_ended && state.buffers_queued == 0)
        return 0.0f;
    if (total_frames < 0)
        return FLT_MAX;
    const i64 left = i64(total_frames) - i64(state.samples_played);
    if (left <= 0)
        return 0.0f;
    // With 88200 frames left at 44100 Hz and a ratio of 2, this gives 1 second.
    return f32(f64(left) / f64(sample_rate) / f64(frequency_ratio()));
}

void SoundVoice::mix_voice(f32 dt, const SoundListener &listener)
{
    envelope.step(dt);
    const f32 ratio = frequency_ratio();
    // The factors multiply, so a zero in one of them silences the voice on both the master and the
    // reverb send.
    const f32 gain = bus_volume * random_volume * parameter_volume * envelope.gain() * fade_gain *
                     (shared_envelope ? shared_envelope->gain() : 1.0f);
    const SpeakerLayout &layout = world->layout();
    const u32 outputs = layout.channel_count;
    f32 levels[sound_world_detail::MAX_LEVELS] = {};
    f32 attenuation = 1.0f;
    f32 panned_gain = gain;
    if (positioned) {
        const Vector3 position = {pose.m[12], pose.m[13], pose.m[14]};
        const ListenerRelative relative = listener_relative(listener, position);
        // Without a custom curve the falloff is linear: at distance 10 of 50 the attenuation is
        // 0.8.
        attenuation = this->attenuation ? this->attenuation(attenuation_data, relative.distance, max_distance)
                                        : 1.0f - relative.distance / max_distance;
        // Catches negative values past the maximum distance, and also NaN, such as 0/0 when
        // distance and max_distance are both 0.
        if (!(attenuation > 0.0f))
            attenuation = 0.0f;
        panned_gain = attenuation * gain;
        const f32 g = focus;
        // Mono hands focus to pan_3d, which widens the pan itself. Several channels with a focus
        // between 0 and 1 take the blend below instead: at 0.9, nine tenths panned and one tenth
        // routed by channel.
        if (g <= 0.0f || g >= 1.0f || channels == 1) {
            if (g != 0.0f)
                pan_3d(layout, panned_gain, relative.direction, spread, g, speaker_gain, channel_map, channels, levels);
            else
                route_2d(layout, panned_gain, centre_share, speaker_gain, channel_map, channels, levels);
        } else {
            f32 routed[sound_world_detail::MAX_LEVELS] = {};
            pan_3d(layout, panned_gain, relative.direction, spread, 1.0f, speaker_gain, channel_map, channels, levels);
            route_2d(layout, panned_gain, centre_share, speaker_gain, channel_map, channels, routed);
            for (u32 i = 0; i < outputs * channels; ++i)
                levels[i] = g * levels[i] + (1.0f - g) * routed[i];
        }
    } else {
        route_2d(layout, gain, centre_share, speaker_gain, channel_map, channels, levels);
    }
    // Uses the attenuated gain, so reverb fades with distance too; for an unpositioned voice
    // panned_gain is still the plain gain.
    const f32 reverb_level = bus_reverb * reverb_send * panned_gain;

    AudioOutput &output = world->output();
    output.set_frequency_ratio(device_voice, ratio);
    if (outputs != 0)
        output.set_output_matrix(device_voice, AUDIO_SEND_MASTER, channels, outputs, levels);
    if (positioned) {
        constexpr f32 PI = 3.14159265358979f;
        // Distance dulls the sound: attenuation 1 gives 2 sin(π/6) = 1, and attenuation 0 gives 2
        // sin(π/8), about 0.765, the same value the reverb send uses at any distance.
        output.set_send_filter(device_voice, AUDIO_SEND_MASTER,
                               {AUDIO_LOW_PASS, 2.0f * std::sin((0.75f + 0.25f * attenuation) * PI / 6.0f), 1.0f});
        if (reverb_send_enabled)
            output.set_send_filter(device_voice, AUDIO_SEND_REVERB, {AUDIO_LOW_PASS, 0.7653669f, 1.0f});
    }
    if (reverb_send_enabled) {
        // The submix is fed as one channel, so the matrix is a single row with the same level for
        // each source channel.
        f32 reverb_levels[MAX_SOURCE_CHANNELS];
        for (u32 i = 0; i < channels; ++i)
            reverb_levels[i] = reverb_level;
        output.set_output_matrix(device_voice, AUDIO_SEND_REVERB, channels, 1, reverb_levels);
    }
}

} // namespace ironfern
