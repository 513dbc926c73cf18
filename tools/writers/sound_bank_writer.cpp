/*
 * Lays sounds out as a bank plus the stream bytes that go beside it. The caller fills in
 * descriptions, with the two format helpers supplying the wave fields and the Ogg scan giving the
 * resident size for a streamed sound. The bank writer then reserves the whole entry table, appends
 * one record per sound and goes back to fill in that sound's entry once its sizes are known.
 * Streamed sounds are split at the same clamped point for the header, the record and the stream,
 * so the three agree.
 */
#include "writers/sound_bank_writer.h"

#include <cstdint>
#include <cstring>

namespace ironfern::test {
namespace sound_bank_writer_detail {

// Overwrites bytes that already exist: out must hold at least at + n bytes, as nothing is grown
// here.
void put(std::vector<u8> &out, size_t at, const void *value, size_t n) { std::memcpy(out.data() + at, value, n); }

// Clamped to the data, so asking for 500 resident bytes of a 300-byte sound keeps all 300 and
// leaves 0 for the stream.
u32 resident_part(const SoundBankSoundDescription &sound)
{
    return sound.resident_bytes < sound.data.size() ? sound.resident_bytes : u32(sound.data.size());
}

std::vector<u8> record_header(const SoundBankSoundDescription &sound)
{
    // Zero-filled first, so the bytes between the three leading words and the format stay 0.
    std::vector<u8> header(SoundRecordHeader::CHUNK_HEADER_SIZE, 0);
    // A streamed sound's record holds only its resident part.
    const u32 resident = sound.streamed ? resident_part(sound) : u32(sound.data.size());
    const u32 words[3] = {SoundRecordHeader::CHUNK_HEADER_SIZE, resident, sound.frame_count};
    put(header, 0, words, sizeof words);
    const SoundWaveFormat &f = sound.format;
    // Copied field by field to fixed offsets, 18 bytes in all, so the layout doesn't depend on
    // padding in SoundWaveFormat.
    u8 *w = header.data() + SoundRecordHeader::FORMAT_OFFSET;
    std::memcpy(w, &f.format_tag, 2);
    std::memcpy(w + 2, &f.channels, 2);
    std::memcpy(w + 4, &f.sample_rate, 4);
    std::memcpy(w + 8, &f.average_bytes_per_second, 4);
    std::memcpy(w + 12, &f.block_align, 2);
    std::memcpy(w + 14, &f.bits_per_sample, 2);
    std::memcpy(w + 16, &f.extra_size, 2);
    return header;
}

} // namespace sound_bank_writer_detail

SoundWaveFormat pcm_sound_format(u16 channels, u32 sample_rate, u16 bits_per_sample)
{
    // Stereo at 16 bits gives 2 * 16 / 8 = 4 bytes a frame, and at 44100 Hz 176400 bytes a second.
    const u16 block_align = u16(channels * bits_per_sample / 8);
    return {SOUND_FORMAT_PCM, channels, sample_rate, sample_rate * block_align, block_align, bits_per_sample, 0};
}

SoundWaveFormat vorbis_sound_format(u16 channels, u32 sample_rate)
{
    const u16 block_align = u16(channels * 2);
    return {SOUND_FORMAT_VORBIS, channels, sample_rate, sample_rate * block_align, block_align, 16, 0};
}

// Walks whole pages, adding up the lacing values to find each page's body and counting the packets
// that end in it.
u32 ogg_vorbis_header_bytes(const u8 *ogg, size_t size)
{
    constexpr size_t PAGE_HEADER = 27;
    u32 packets = 0;
    size_t at = 0;
    while (at + PAGE_HEADER <= size && std::memcmp(ogg + at, "OggS", 4) == 0) {
        const u32 segments = ogg[at + 26];
        // The lacing table itself must lie inside the data before it is read.
        if (at + PAGE_HEADER + segments > size)
            return 0;
        size_t body = 0;
        // A 600-byte packet has the lacing values 255, 255, 90: they add 600 to the body and count
        // as one packet.
        for (u32 s = 0; s < segments; ++s) {
            const u8 lacing = ogg[at + PAGE_HEADER + s];
            body += lacing;
            // A lacing value below 255 ends a packet.
            packets += lacing < 255 ? 1 : 0;
        }
        at += PAGE_HEADER + segments + body;
        if (at > size || at > UINT32_MAX)
            return 0;
        // Tested only after a full page, so the result is a page boundary even when the third
        // packet ends earlier in the page.
        if (packets >= 3)
            return u32(at);
    }
    return 0;
}

SoundBankBytes write_sound_bank(const std::vector<SoundBankSoundDescription> &sounds)
{
    namespace d = sound_bank_writer_detail;
    SoundBankBytes out;
    const size_t table = SoundBankResource::HEADER_SIZE;
    // All 24-byte entries are reserved before any record, so record offsets are final when taken.
    out.bank.assign(table + 24 * sounds.size(), 0);
    const u32 count = u32(sounds.size());
    d::put(out.bank, 0, &count, 4);
    for (size_t i = 0; i < sounds.size(); ++i) {
        const SoundBankSoundDescription &sound = sounds[i];
        // Aligns the record's start to 4 bytes. The padding comes before record_offset is read, so
        // it belongs to no record's size.
        while (out.bank.size() % 4)
            out.bank.push_back(0);
        const u32 record_offset = u32(out.bank.size());
        const std::vector<u8> header = d::record_header(sound);
        out.bank.insert(out.bank.end(), header.begin(), header.end());
        u32 stream_offset = 0;
        u32 stream_size = 0;
        if (sound.streamed) {
            const u32 resident = d::resident_part(sound);
            out.bank.insert(out.bank.end(), sound.data.begin(), sound.data.begin() + resident);
            // Taken before the append, so it is where this sound's streamed bytes begin.
            stream_offset = u32(out.stream.size());
            stream_size = u32(sound.data.size()) - resident;
            out.stream.insert(out.stream.end(), sound.data.begin() + resident, sound.data.end());
        } else {
            out.bank.insert(out.bank.end(), sound.data.begin(), sound.data.end());
        }
        // The 64-bit id is stored low half first; the record size covers header and in-bank data.
        const u32 entry[6] = {u32(sound.sound_id), u32(sound.sound_id >> 32), record_offset,
                              u32(out.bank.size()) - record_offset, stream_offset, stream_size};
        d::put(out.bank, table + 24 * i, entry, sizeof entry);
    }
    return out;
}

} // namespace ironfern::test
