// Save records (save games and cloud files): the checked read into an array and the decode into a block must agree
// on any bytes, and whatever decodes must encode to a record that decodes to the same raw bytes. The first byte picks
// the input's meaning: odd, the rest is a record as stored; even, the rest is raw data, made into a record here by
// the writers' independent encoder, which must decode to exactly that data.
#include "checked_allocator.h"
#include "foundation/array.h"
#include "fuzz_target.h"
#include "resource/save_record.h"
#include "writers/save_record_writer.h"

#include <cstring>
#include <vector>

IRONFERN_FUZZ_TARGET(save_record)
{
    using namespace ironfern;
    constexpr const char *NAME = "save_record";
    if (size < 1 || size > 0xffffffffu)
        return;
    const bool stored = data[0] & 1;
    std::vector<u8> record;
    if (stored)
        record.assign(data + 1, data + size);
    else
        record = test::write_save_record(data + 1, size - 1);
    fuzz::CheckedAllocator allocator(NAME);
    {
        Array<u8> raw(allocator);
        const bool read = save_data_read(record.data(), u32(record.size()), raw, 0);
        u32 decoded_size = u32(record.size());
        DecodedSaveData decoded = save_data_decode(allocator, record.data(), decoded_size);
        FUZZ_CHECK(NAME, decoded.ok == read);
        if (read) {
            FUZZ_CHECK(NAME, decoded_size == raw.size());
            FUZZ_CHECK(NAME, raw.size() == 0 || std::memcmp(decoded.raw, raw.data(), raw.size()) == 0);
            Array<u8> again(allocator);
            FUZZ_CHECK(NAME, save_data_write(raw.data(), raw.size(), again, 0));
            Array<u8> back(allocator);
            FUZZ_CHECK(NAME, save_data_read(again.data(), again.size(), back, 0));
            FUZZ_CHECK(NAME, back.size() == raw.size() &&
                                 (raw.size() == 0 || std::memcmp(back.data(), raw.data(), raw.size()) == 0));
        }
        if (!stored) {
            FUZZ_CHECK(NAME, read && raw.size() == size - 1);
            FUZZ_CHECK(NAME, size == 1 || std::memcmp(raw.data(), data + 1, size - 1) == 0);
        }
        allocator.deallocate(decoded.raw);
    }
}
