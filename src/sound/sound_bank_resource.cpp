/*
 * Checks a freshly loaded bank and reads audio formats out of its records. The loader reads the
 * whole bank into one block and hands it to the validator, which passes each record that lies
 * inside the bank to the record check and closes the gaps that dropped sounds leave in the table.
 * The record check and SoundBankResource::format share one format reader, so both see the same
 * values. Validation has to come before any use of the accessors, which do no bounds checks of
 * their own.
 */
#include "sound/sound_bank_resource.h"

#include "foundation/allocator.h"
#include "foundation/id_string.h"
#include "foundation/log.h"
#include "resource/stream_reader.h"

#include <cstring>

namespace ironfern {
namespace sound_bank_detail {

SoundWaveFormat read_format(const u8 *record)
{
    // The stored format is 18 bytes but the struct is padded to 20, so copying it whole would read
    // 2 bytes past a record of the minimum size, 66.
    const u8 *f = record + SoundRecordHeader::FORMAT_OFFSET;
    SoundWaveFormat format{};
    std::memcpy(&format.format_tag, f, 2);
    std::memcpy(&format.channels, f + 2, 2);
    std::memcpy(&format.sample_rate, f + 4, 4);
    std::memcpy(&format.average_bytes_per_second, f + 8, 4);
    std::memcpy(&format.block_align, f + 12, 2);
    std::memcpy(&format.bits_per_sample, f + 14, 2);
    std::memcpy(&format.extra_size, f + 16, 2);
    return format;
}

} // namespace sound_bank_detail

SoundWaveFormat SoundBankResource::format(u32 index) const { return sound_bank_detail::read_format(record(index)); }

const char *sound_record_fault(const u8 *record, u64 size, bool resident)
{
    if (size < SoundRecordHeader::MINIMUM_SIZE)
        return "its record is shorter than its header";
    SoundRecordHeader header;
    std::memcpy(&header, record, sizeof header);
    // The header size is bounded first so that the subtraction below cannot wrap. With a 100-byte
    // record and a 68-byte header, 32 bytes of data pass and 33 fail.
    if (header.header_size < SoundRecordHeader::MINIMUM_SIZE || header.header_size > size)
        return "its header size does not fit its record";
    // A streamed sound's record holds the part of its data that plays before the stream file's: that part, too,
    // is read from the record.
    if (header.data_size > size - header.header_size)
        return resident ? "its data runs past its record" : "its resident part runs past its record";
    const SoundWaveFormat format = sound_bank_detail::read_format(record);
    if (format.channels < 1 || format.channels > 8)
        return "it does not have 1 to 8 channels";
    if (format.sample_rate == 0)
        return "its sample rate is 0";
    if (format.block_align == 0)
        return "its block align is 0";
    return nullptr;
}

bool validate_sound_bank_resource(void *data, u64 size, const char *name)
{
    const char *shown = name ? name : "?";
    u8 *bytes = static_cast<u8 *>(data);
    u32 count = 0;
    if (data && size >= SoundBankResource::HEADER_SIZE)
        std::memcpy(&count, bytes, 4);
    // The product is 64-bit, so a huge count cannot wrap into range, and a short bank is caught
    // before the subtraction.
    if (!data || size < SoundBankResource::HEADER_SIZE || 24ull * count > size - SoundBankResource::HEADER_SIZE) {
        log_error("Sonella", format_message("Sound bank `%s` refused: its sound table runs past the data", shown));
        return false;
    }
    u32 kept = 0;
    for (u32 i = 0; i < count; ++i) {
        SoundBankEntry entry;
        std::memcpy(&entry, bytes + SoundBankResource::HEADER_SIZE + 24ull * i, sizeof entry);
        const char *fault = nullptr;
        // The table is rewritten below as bad sounds drop out: a record laid over it would change after its check.
        if (entry.record_offset > size || entry.record_size > size - entry.record_offset)
            fault = "its record lies outside the bank";
        else if (entry.record_offset < SoundBankResource::HEADER_SIZE + 24ull * count)
            fault = "its record lies over the sound table";
        else if ((entry.record_offset & 3) != 0)
            fault = "its record is not 4-aligned";
        else
            fault = sound_record_fault(bytes + entry.record_offset, entry.record_size, entry.stream_size == 0);
        if (fault) {
            log_error("Sonella", format_message("Sound %016llx of bank `%s` skipped: %s",
                                                static_cast<unsigned long long>(entry.sound()), shown, fault));
            continue;
        }
        // `kept` never exceeds `i`, so the move only overwrites entries already read. With three
        // sounds and the second refused, the third goes from byte 56 to byte 32.
        std::memmove(bytes + SoundBankResource::HEADER_SIZE + 24ull * kept, &entry, sizeof entry);
        ++kept;
    }
    // The new count hides the stale entries left behind the kept ones. A bank that loses every
    // sound is still accepted, with a count of 0.
    std::memcpy(bytes, &kept, 4);
    return true;
}

void *load_sound_bank_resource(void *, u64 name, StreamReader &reader, Allocator &allocator, void *)
{
    const u64 size = reader.size();
    const char *shown = format_id64(IdString64::from_id(name));
    if (size > 0xffffffffull) {
        log_error("Sonella", format_message("Sound bank `%s` refused: larger than 4 GB", shown));
        return nullptr;
    }
    // An empty resource still gets a one-byte block, which validation then refuses as shorter than
    // the header.
    MemoryBlock block = allocator.allocate(size ? size : 1, 16);
    if (!block.pointer)
        return nullptr;
    reader.read_bytes(block.pointer, u32(size));
    // A short read goes back to the resource loader, which reports and discards it.
    if (reader.failed())
        return block.pointer;
    if (validate_sound_bank_resource(block.pointer, size, shown))
        return block.pointer;
    allocator.deallocate(block.pointer);
    return nullptr;
}

} // namespace ironfern
