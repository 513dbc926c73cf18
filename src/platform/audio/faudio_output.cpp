/*
 * Implements the AudioOutput interface on top of FAudio. Source voices feed a mastering voice and,
 * when asked for, also a mono submix that carries a reverb effect. The order of calls matters: the
 * mastering voice comes first, then the submix, then the source voices, because each later step
 * refuses to run or drops a route when the earlier one is absent. Callers hold source voices as
 * opaque AudioVoice pointers, which are cast back to FAudio's type at each call.
 */
#include "platform/audio/faudio_output.h"

#include "foundation/allocator.h"

#include <F3DAudio.h>
#include <FAPO.h>
#include <FAudio.h>
#include <FAudioFX.h>

#include <cstring>

namespace ironfern {

namespace faudio_output_detail {

FAudioSourceVoice *source_of(AudioVoice *voice)
{
    // AudioVoice is only a handle type here: create_source_voice makes the opposite cast, so a
    // pointer obtained anywhere else must not be passed in.
    return reinterpret_cast<FAudioSourceVoice *>(voice);
}

// Owns the engine, the mastering voice, the submix and the reverb effect, but keeps no list of
// source voices; whoever creates those has to destroy them.
class FaudioOutput final : public AudioOutput {
public:
    explicit FaudioOutput(FAudio *engine) : m_engine(engine) {}

    ~FaudioOutput() override
    {
        // The submix outputs to the mastering voice, so it goes first. The reverb is released
        // last, once neither the submix nor the engine can still be processing with it.
        if (m_submix)
            FAudioVoice_DestroyVoice(m_submix);
        if (m_master)
            FAudioVoice_DestroyVoice(m_master);
        FAudio_StopEngine(m_engine);
        FAudio_Release(m_engine);
        if (m_reverb)
            m_reverb->Release(m_reverb);
    }

    bool create_mastering_voice(u32 sample_rate) override
    {
        if (m_master)
            return false;
        // A failed creation resets the pointer to null, so a later call may try again and the
        // destructor has nothing to destroy.
        if (FAudio_CreateMasteringVoice(m_engine, &m_master, FAUDIO_DEFAULT_CHANNELS, sample_rate, 0, 0, nullptr) != 0)
            m_master = nullptr;
        return m_master != nullptr;
    }

    bool device_details(u32 &out_channels, u32 &out_channel_mask) override
    {
        FAudioDeviceDetails details;
        // Index 0 is the default device. On failure both outputs are left untouched.
        if (FAudio_GetDeviceDetails(m_engine, 0, &details) != 0)
            return false;
        out_channels = details.OutputFormat.Format.nChannels;
        out_channel_mask = details.OutputFormat.dwChannelMask;
        // The library's own positioning is set up as the engine always did, though the panning is ours.
        F3DAudioInitialize(out_channel_mask, 343.5f, m_positioning);
        return true;
    }

    bool create_reverb_submix(u32 sample_rate) override
    {
        // The submix is created without a send list, which FAudio routes to the mastering voice,
        // so that voice must already exist.
        if (!m_master || m_submix)
            return false;
        // The effect outlives a failed submix creation: the next call finds m_reverb set and
        // reuses it instead of making a second one.
        if (!m_reverb && FAudioCreateReverb(&m_reverb, 0) != 0) {
            m_reverb = nullptr;
            return false;
        }
        // The effect starts enabled and outputs one channel, matching the single input channel of
        // the submix below.
        FAudioEffectDescriptor effect = {m_reverb, 1, 1};
        FAudioEffectChain chain = {1, &effect};
        if (FAudio_CreateSubmixVoice(m_engine, &m_submix, 1, sample_rate, 0, 0, nullptr, &chain) != 0)
            m_submix = nullptr;
        return m_submix != nullptr;
    }

    bool set_reverb(const I3dl2Reverb &p) override
    {
        // A submix exists only if the reverb was created before it, so this check also guards the
        // use of m_reverb below.
        if (!m_submix)
            return false;
        // The initialiser is positional, so the values must stay in the order of FAudio's struct
        // fields.
        FAudioFXReverbI3DL2Parameters i3dl2 = {p.wet_dry_mix, p.room,           p.room_hf,     p.room_rolloff_factor,
                                               p.decay_time,  p.decay_hf_ratio, p.reflections, p.reflections_delay,
                                               p.reverb,      p.reverb_delay,   p.diffusion,   p.density,
                                               p.hf_reference};
        FAudioFXReverbParameters native;
        ReverbConvertI3DL2ToNative(&i3dl2, &native);
        // Straight to the effect rather than through the voice: the voice keeps its copy of the parameters past
        // its own destruction (this FAudio never frees it). The effect's parameter blocks are made to be set from
        // outside the mixing thread, and the change takes effect at once as it would through the voice.
        m_reverb->SetParameters(m_reverb, &native, sizeof(native));
        return true;
    }

    AudioVoice *create_source_voice(const AudioFormat &f, bool reverb_send) override
    {
        if (!m_master)
            return nullptr;
        FAudioWaveFormatEx format = {
            f.format_tag, f.channels, f.sample_rate, f.average_bytes_per_second, f.block_align, f.bits_per_sample, 0};
        // FAUDIO_SEND_USEFILTER gives each send its own filter, which set_send_filter depends on.
        // The second entry may hold a null submix; the count below then keeps it from being read.
        FAudioSendDescriptor sends[2] = {{FAUDIO_SEND_USEFILTER, m_master}, {FAUDIO_SEND_USEFILTER, m_submix}};
        // With reverb_send true and a submix present the voice gets two sends; with either one
        // lacking it gets one, to the mastering voice alone.
        FAudioVoiceSends send_list = {reverb_send && m_submix ? 2u : 1u, sends};
        FAudioSourceVoice *voice = nullptr;
        // 4.0 is the highest frequency ratio the voice will accept, two octaves up;
        // set_frequency_ratio cannot push it beyond that.
        if (FAudio_CreateSourceVoice(m_engine, &voice, &format, 0, 4.0f, nullptr, &send_list, nullptr) != 0)
            return nullptr;
        return reinterpret_cast<AudioVoice *>(voice);
    }

    void destroy_voice(AudioVoice *voice) override { FAudioVoice_DestroyVoice(source_of(voice)); }

    bool submit(AudioVoice *voice, const AudioBuffer &b) override
    {
        // Only the descriptor is local. FAudio reads the samples from b.data while playing, so
        // that memory must stay valid until the buffer has finished.
        FAudioBuffer buffer = {b.flags,      b.size,        b.data,       b.play_begin, b.play_length,
                               b.loop_begin, b.loop_length, b.loop_count, b.context};
        return FAudioSourceVoice_SubmitSourceBuffer(source_of(voice), &buffer, nullptr) == 0;
    }

    void discontinuity(AudioVoice *voice) override { FAudioSourceVoice_Discontinuity(source_of(voice)); }

    AudioVoiceState voice_state(AudioVoice *voice) override
    {
        FAudioVoiceState state;
        // Flags of 0 request the played sample count as well as the queue length; FAudio can be
        // told to skip the former.
        FAudioSourceVoice_GetState(source_of(voice), &state, 0);
        return {state.BuffersQueued, state.SamplesPlayed};
    }

    void start(AudioVoice *voice) override { FAudioSourceVoice_Start(source_of(voice), 0, 0); }
    // Stopping keeps the queued buffers and the play position, so a later start resumes where the
    // voice left off.
    void stop(AudioVoice *voice) override { FAudioSourceVoice_Stop(source_of(voice), 0, 0); }

    void set_frequency_ratio(AudioVoice *voice, f32 ratio) override
    {
        FAudioSourceVoice_SetFrequencyRatio(source_of(voice), ratio, 0);
    }

    // A voice made without the submix has no reverb send: a null destination would name its master send.
    void set_output_matrix(AudioVoice *voice, AudioSend send, u32 source_channels, u32 output_channels,
                           const f32 *levels) override
    {
        if (!destination(send))
            return;
        FAudioVoice_SetOutputMatrix(source_of(voice), destination(send), source_channels, output_channels, levels, 0);
    }

    void set_send_filter(AudioVoice *voice, AudioSend send, const AudioFilter &filter) override
    {
        if (!destination(send))
            return;
        // The filter type is cast by value, so AudioFilter's type numbers must match
        // FAudioFilterType.
        FAudioFilterParameters parameters = {static_cast<FAudioFilterType>(filter.type), filter.frequency,
                                             filter.one_over_q};
        FAudioVoice_SetOutputFilterParameters(source_of(voice), destination(send), &parameters, 0);
    }

    FAudio *engine() { return m_engine; }

private:
    // Null when the voice in question has not been created; both callers test for that first.
    FAudioVoice *destination(AudioSend send) const { return send == AUDIO_SEND_REVERB ? m_submix : m_master; }

    FAudio *m_engine;
    FAudioMasteringVoice *m_master = nullptr;
    FAudioSubmixVoice *m_submix = nullptr;
    FAPO *m_reverb = nullptr;
    F3DAUDIO_HANDLE m_positioning = {};
};

} // namespace faudio_output_detail

AudioOutput *create_faudio_output(Allocator &allocator)
{
    FAudio *engine = nullptr;
    if (FAudioCreate(&engine, 0, FAUDIO_DEFAULT_PROCESSOR) != 0 || !engine)
        return nullptr;
    // The new object takes over the engine and releases it in its destructor.
    return allocator.make_new<faudio_output_detail::FaudioOutput>(engine);
}

void destroy_faudio_output(Allocator &allocator, AudioOutput *output)
{
    allocator.make_delete(output);
}

bool set_faudio_engine_procedure(AudioOutput *output, void *procedure, void *user)
{
    // The cast gives null both for a null output and for another AudioOutput implementation, so
    // either one answers false.
    auto *faudio = dynamic_cast<faudio_output_detail::FaudioOutput *>(output);
    if (!faudio)
        return false;
    FAudio_SetEngineProcedureEXT(faudio->engine(), reinterpret_cast<FAudioEngineProcedureEXT>(procedure), user);
    return true;
}

} // namespace ironfern
