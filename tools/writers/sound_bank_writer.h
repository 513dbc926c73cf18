// Writes "sonella_bank" resources: a table of sounds and their records, each a 68-byte header with the format as
// a WAVEFORMATEX at byte 48, followed by the data of resident sounds; streamed sounds put their data, less the
// resident part they keep in the record, in the bank's stream file, which is returned beside the bank. Formats are written as given, so tests can describe bad ones.
// Plain functions, any thread.
#pragma once

#include "foundation/types.h"
#include "sound/sound_bank_resource.h"

#include <vector>

namespace ironfern::test {

struct SoundBankSoundDescription {
    u64 sound_id = 0;
    SoundWaveFormat format = {};
    u32 frame_count = 0xffffffffu;
    std::vector<u8> data;
    bool streamed = false;
    // Streamed only: the first bytes of the data, kept in the record to play before the stream file's (a Vorbis
    // stream's header pages); the rest goes to the stream file.
    u32 resident_bytes = 0;
};

struct SoundBankBytes {
    std::vector<u8> bank;
    std::vector<u8> stream; // empty when no sound is streamed
};

// PCM: tag 1, block align channels × bits / 8, average bytes per second rate × block align.
SoundWaveFormat pcm_sound_format(u16 channels, u32 sample_rate, u16 bits_per_sample);
// Ogg Vorbis data: tag 0x566F, 16 bits a sample as the decoder gives them.
SoundWaveFormat vorbis_sound_format(u16 channels, u32 sample_rate);

// The bytes of an Ogg Vorbis stream up to the end of the page that completes its three header packets (what a
// streamed sound keeps in its record, so the decoder opens before the stream file is read); 0 when the pages end,
// or break off, before that.
u32 ogg_vorbis_header_bytes(const u8 *ogg, size_t size);

SoundBankBytes write_sound_bank(const std::vector<SoundBankSoundDescription> &sounds);

} // namespace ironfern::test
