// Sound records over Ogg Vorbis bytes, and the same bytes decoded directly by stb_vorbis, for the decoder tests.
#pragma once

#include "sound/sound_bank_resource.h"

#ifndef STB_VORBIS_HEADER_ONLY
#define STB_VORBIS_HEADER_ONLY
#endif
#include <stb/stb_vorbis.h>

#include <cstring>
#include <vector>

namespace ironfern::vorbis_test {

// A Vorbis sound record whose data is the size bytes at ogg (the whole file for a resident sound, the header pages
// for a streamed one); u32 storage keeps it 4-aligned.
inline std::vector<u32> vorbis_record(const u8 *ogg, u32 size, u16 channels, u32 rate)
{
    constexpr u32 header_size = SoundRecordHeader::CHUNK_HEADER_SIZE;
    std::vector<u32> words((header_size + size + 3) / 4);
    u8 *record = reinterpret_cast<u8 *>(words.data());
    const SoundRecordHeader header = {header_size, size, 0};
    std::memcpy(record, &header, sizeof header);
    const SoundWaveFormat format = {SOUND_FORMAT_VORBIS, channels, rate, 0, 0, 16, 0};
    std::memcpy(record + SoundRecordHeader::FORMAT_OFFSET, &format, 18);
    if (size > 0)
        std::memcpy(record + header_size, ogg, size);
    return words;
}

// Every sample of the file, interleaved; false when stb_vorbis cannot open it (out is then empty).
inline bool direct_decode(const u8 *ogg, u32 size, u32 channels, std::vector<short> &out)
{
    int error = 0;
    stb_vorbis *vorbis = stb_vorbis_open_memory(ogg, int(size), &error, nullptr);
    out.clear();
    short buffer[4096];
    while (vorbis) {
        const int n = stb_vorbis_get_samples_short_interleaved(vorbis, int(channels), buffer, 4096);
        if (n == 0)
            break;
        out.insert(out.end(), buffer, buffer + n * channels);
    }
    stb_vorbis_close(vorbis);
    return vorbis != nullptr;
}

} // namespace ironfern::vorbis_test
