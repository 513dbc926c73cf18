// A streamed Vorbis sound of a bank, laid out as the data tool writes one (header pages in the record, the rest in
// the bank's stream file), played by the sound system on the recording output: looping, its voice is fed pass after
// pass with the audio a direct decode gives, until the event stops and the voice and its stream source go.
#include "sound/sonella_system.h"

#include "sonella_rig.h"
#include "support/wait_until.h"
#include "vorbis_fixtures.h"

#define STB_VORBIS_HEADER_ONLY
#include <stb/stb_vorbis.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace ironfern::sonella_streamed_sound_test {
namespace {

std::vector<short> direct_decode(const u8 *ogg, u32 size, u32 channels)
{
    int error = 0;
    stb_vorbis *vorbis = stb_vorbis_open_memory(ogg, int(size), &error, nullptr);
    std::vector<short> out;
    short buffer[4096];
    while (vorbis) {
        const int n = stb_vorbis_get_samples_short_interleaved(vorbis, int(channels), buffer, 4096);
        if (n == 0)
            break;
        out.insert(out.end(), buffer, buffer + n * channels);
    }
    stb_vorbis_close(vorbis);
    return out;
}

TEST(SonellaStreamedSound, ALoopingStreamedVorbisSoundFeedsItsVoicePassAfterPassUntilStopped)
{
    test::SonellaRig rig;
    test::SoundBankSoundDescription wind;
    wind.sound_id = 0x77;
    wind.format = test::vorbis_sound_format(2, 11025);
    wind.data.assign(vorbis_fixtures::tone_ogg, vorbis_fixtures::tone_ogg + vorbis_fixtures::tone_ogg_len);
    wind.streamed = true;
    wind.resident_bytes = test::ogg_vorbis_header_bytes(wind.data.data(), wind.data.size());
    ASSERT_GT(wind.resident_bytes, 0u);
    rig.load_bank("streamed", {wind});
    test::SoundMasterDescription master = test::base_master();
    master.nodes = {test::sound_node(0x77, true)};
    master.events = {test::event("wind", {test::play(0)})};
    rig.start(master);

    const u32 id = rig.trigger("wind");
    ASSERT_TRUE(rig.system->is_playing(id));
    ASSERT_EQ(rig.device.voices.size(), 1u);
    test::RecordedVoice &voice = *rig.device.voices.back();
    EXPECT_EQ(voice.format.format_tag, SOUND_FORMAT_PCM);
    EXPECT_EQ(voice.format.channels, 2u);
    // A chunk stays valid only until the stream hands out the next: each is copied as it is submitted.
    const std::vector<short> pass = direct_decode(vorbis_fixtures::tone_ogg, vorbis_fixtures::tone_ogg_len, 2);
    std::vector<short> played;
    size_t seen = 0;
    EXPECT_TRUE(test::wait_until([&] {
        rig.step(0.05f);
        for (; seen < voice.buffers.size(); ++seen) {
            const AudioBuffer &buffer = voice.buffers[seen];
            const short *pcm = reinterpret_cast<const short *>(buffer.data);
            played.insert(played.end(), pcm, pcm + buffer.size / 2);
        }
        return played.size() >= 3 * pass.size();
    }));
    EXPECT_TRUE(rig.system->is_playing(id));
    EXPECT_EQ(voice.discontinuities, 0u) << "a looping stream never ends";
    for (u32 p = 0; p < 2; ++p)
        for (size_t i = 0; i < pass.size(); ++i)
            ASSERT_EQ(played[p * pass.size() + i], pass[i]) << "pass " << p << ", sample " << i;

    rig.system->stop(id);
    EXPECT_FALSE(rig.system->is_playing(id));
    EXPECT_TRUE(voice.destroyed);
    rig.expect_consistent();
}

} // namespace
} // namespace ironfern::sonella_streamed_sound_test
