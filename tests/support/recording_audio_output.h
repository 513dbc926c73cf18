// A sound output device that plays nothing and records every call, for tests of the sound output: refusals can be
// set up (a sample rate, the submix, the reverb, a format), and the state a voice reports is the test's to set.
// One thread, as AudioOutput.
#pragma once

#include "platform/audio/audio_output.h"

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace ironfern::test {

// What one source voice was given and told to do. Settings such as the ratio, matrix and filter
// keep only the latest value, while the counters show how often a call was made.
struct RecordedVoice {
    AudioFormat format;
    bool reverb_send;
    bool started = false;
    bool destroyed = false;
    u32 discontinuities = 0;
    std::vector<AudioBuffer> buffers;
    AudioVoiceState state = {0, 0}; // answered by voice_state; submit adds a queued buffer
    f32 frequency_ratio = 1.0f;
    std::vector<f32> matrix[2]; // by AudioSend; empty until set
    u32 matrix_outputs[2] = {0, 0};
    u32 matrix_calls[2] = {0, 0};
    AudioFilter filter[2] = {};
    u32 filter_calls[2] = {0, 0};
};

// A non-zero master_rate or submix_rate doubles as the mark that the voice exists, and later calls
// check it. The calls list holds device-level calls and voice creation in order; operations on an
// existing voice show up only in its RecordedVoice.
class RecordingAudioOutput final : public AudioOutput {
public:
    // Set-up.
    std::set<u32> refused_rates;
    bool refuse_details = false;
    bool refuse_submix = false;
    bool refuse_reverb = false;
    std::set<u16> refused_formats;
    u32 device_channels = 2;
    u32 device_mask = 0x3;

    // What was done.
    u32 master_rate = 0;
    u32 submix_rate = 0;
    std::vector<u32> rates_tried;
    std::vector<I3dl2Reverb> reverbs;
    // Held by pointer because each voice's address is handed out as its handle; storing the voices
    // directly would leave handles dangling when the vector grows.
    std::vector<std::unique_ptr<RecordedVoice>> voices;
    std::vector<std::string> calls;

    // The handle is a RecordedVoice address in disguise, so it must be non-null and come from
    // create_source_voice on this object.
    RecordedVoice &voice(AudioVoice *v) { return *reinterpret_cast<RecordedVoice *>(v); }

    bool create_mastering_voice(u32 sample_rate) override
    {
        calls.push_back("mastering " + std::to_string(sample_rate));
        rates_tried.push_back(sample_rate);
        // The attempt is already logged here, so refused rates can be seen too. With 48000
        // refused, trying 48000 and then 44100 leaves both in rates_tried and 44100 in
        // master_rate; any further attempt fails.
        if (master_rate != 0 || refused_rates.count(sample_rate))
            return false;
        master_rate = sample_rate;
        return true;
    }
    bool device_details(u32 &out_channels, u32 &out_channel_mask) override
    {
        calls.push_back("details");
        // On refusal the out parameters are left untouched.
        if (refuse_details)
            return false;
        out_channels = device_channels;
        out_channel_mask = device_mask;
        return true;
    }
    bool create_reverb_submix(u32 sample_rate) override
    {
        calls.push_back("submix " + std::to_string(sample_rate));
        // Needs a mastering voice first, and succeeds only once.
        if (refuse_submix || master_rate == 0 || submix_rate != 0)
            return false;
        submix_rate = sample_rate;
        return true;
    }
    bool set_reverb(const I3dl2Reverb &parameters) override
    {
        calls.push_back("reverb");
        // A refused call still appears in calls but adds nothing to reverbs, so the two counts can
        // differ.
        if (refuse_reverb || submix_rate == 0)
            return false;
        reverbs.push_back(parameters);
        return true;
    }
    AudioVoice *create_source_voice(const AudioFormat &format, bool reverb_send) override
    {
        calls.push_back("source voice");
        if (master_rate == 0 || refused_formats.count(format.format_tag))
            return nullptr;
        auto recorded = std::make_unique<RecordedVoice>();
        recorded->format = format;
        // Records whether the send took effect, not just whether it was asked for: a submix
        // created later does not turn it on.
        recorded->reverb_send = reverb_send && submix_rate != 0;
        voices.push_back(std::move(recorded));
        return reinterpret_cast<AudioVoice *>(voices.back().get());
    }
    // Only marks the voice; the record stays in voices so that a test can still inspect it.
    void destroy_voice(AudioVoice *v) override { voice(v).destroyed = true; }
    bool submit(AudioVoice *v, const AudioBuffer &buffer) override
    {
        voice(v).buffers.push_back(buffer);
        // Nothing here lowers this count. After three submits it stays at 3 until the test changes
        // the state to imitate playback.
        ++voice(v).state.buffers_queued;
        return true;
    }
    void discontinuity(AudioVoice *v) override { ++voice(v).discontinuities; }
    AudioVoiceState voice_state(AudioVoice *v) override { return voice(v).state; }
    void start(AudioVoice *v) override { voice(v).started = true; }
    void stop(AudioVoice *v) override { voice(v).started = false; }
    void set_frequency_ratio(AudioVoice *v, f32 ratio) override { voice(v).frequency_ratio = ratio; }
    void set_output_matrix(AudioVoice *v, AudioSend send, u32 source_channels, u32 output_channels,
                           const f32 *levels) override
    {
        RecordedVoice &r = voice(v);
        // Copies source_channels x output_channels levels, so stereo to stereo reads four floats.
        // The send value indexes two-element arrays and must be 0 or 1.
        r.matrix[send].assign(levels, levels + source_channels * output_channels);
        r.matrix_outputs[send] = output_channels;
        ++r.matrix_calls[send];
    }
    void set_send_filter(AudioVoice *v, AudioSend send, const AudioFilter &filter) override
    {
        voice(v).filter[send] = filter;
        ++voice(v).filter_calls[send];
    }
};

} // namespace ironfern::test
