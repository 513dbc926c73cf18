// The data of a "sonella_bank" resource, used in place as loaded: a table of sounds, each a record holding a
// header with the audio format and, for resident sounds, the audio data; streamed sounds keep their data in the
// bank's stream file at the stream offset. Records and the chunks stream sources hand out share one layout.
// The loader keeps only banks whose table lies inside the data and drops every sound whose record fails
// sound_record_fault, so the sounds read through SoundBankResource are sound. Owned by the resource manager; main
// thread.
#pragma once

#include "foundation/types.h"

namespace ironfern {

class Allocator;
class StreamReader;

constexpr u16 SOUND_FORMAT_PCM = 1;
constexpr u16 SOUND_FORMAT_VORBIS = 0x566f;
constexpr u16 SOUND_FORMAT_XMA2 = 0x166;

// The audio format as WAVEFORMATEX lays it out (18 bytes; 2-aligned in a record).
struct SoundWaveFormat {
    u16 format_tag;
    u16 channels;
    u32 sample_rate;
    u32 average_bytes_per_second;
    u16 block_align;
    u16 bits_per_sample;
    u16 extra_size;
};

// The start of a sound record or data chunk; the format sits at byte 48.
struct SoundRecordHeader {
    static constexpr u32 FORMAT_OFFSET = 48;
    static constexpr u32 MINIMUM_SIZE = FORMAT_OFFSET + 18;
    static constexpr u32 CHUNK_HEADER_SIZE = 68; // of the chunks stream sources make

    u32 header_size; // the data starts this many bytes after the record
    u32 data_size;
    u32 frame_count; // 0xffffffff: unknown or endless
};

struct SoundBankEntry {
    u32 sound_id[2]; // u64, low word first
    u32 record_offset; // from the start of the bank
    u32 record_size;
    u32 stream_offset;
    u32 stream_size; // 0: resident

    u64 sound() const { return u64(sound_id[0]) | (u64(sound_id[1]) << 32); }
};

static_assert(sizeof(SoundWaveFormat) == 20 && sizeof(SoundBankEntry) == 24);

class SoundBankResource {
public:
    static constexpr u64 RESOURCE_TYPE = 0x99736be1fff739a4ull;
    static constexpr u32 HEADER_SIZE = 8;

    explicit SoundBankResource(const void *data) : m_data(static_cast<const u8 *>(data)) {}

    u32 sound_count() const { return *reinterpret_cast<const u32 *>(m_data); }
    const SoundBankEntry &entry(u32 index) const
    {
        return *reinterpret_cast<const SoundBankEntry *>(m_data + HEADER_SIZE + 24ull * index);
    }
    const u8 *record(u32 index) const { return m_data + entry(index).record_offset; }
    const SoundRecordHeader &header(u32 index) const
    {
        return *reinterpret_cast<const SoundRecordHeader *>(record(index));
    }
    // Read field by field: the format is only 2-aligned in the bytes.
    SoundWaveFormat format(u32 index) const;
    // Resident sounds only.
    const u8 *audio(u32 index) const { return record(index) + header(index).header_size; }

private:
    const u8 *m_data;
};

// Null when the record of `size` bytes (4-aligned) is fit to play; else why not. The record's data (all of a
// resident sound's, the part of a streamed sound's that plays before its stream file range) lies in the record;
// `resident` only chooses the message.
const char *sound_record_fault(const u8 *record, u64 size, bool resident);

// False (logged) when the bank's table does not fit in `size` bytes; otherwise every sound whose record lies outside
// the bank or fails sound_record_fault is logged and removed from the table in place, and true.
// Messages are "Sonella" errors naming `name` and the sound.
bool validate_sound_bank_resource(void *data, u64 size, const char *name);

// Load callback of "sonella_bank": the bytes as stored less the refused sounds, or null (logged) for a refused bank.
void *load_sound_bank_resource(void *user_data, u64 name, StreamReader &reader, Allocator &allocator, void *context);

} // namespace ironfern
