/*
 * Builds sound banks with the test writers, validates them and reads them back through
 * SoundBankResource. Validation works in place: a bad sound is logged and taken out of the buffer,
 * while a bad table refuses the whole bank. The reading view is therefore made over the same bytes
 * only after validation has passed. The last test sends banks and sound masters through their
 * loaders and checks that no allocator block is left over.
 */
#include "foundation/id_string.h"
#include "resource/memory_input_stream.h"
#include "resource/stream_reader.h"
#include "sound/sound_bank_resource.h"
#include "sound/sound_master_resource.h"
#include "support/log_lines.h"
#include "support/test_allocator.h"
#include "writers/sound_master_writer.h"
#include "writers/sound_bank_writer.h"

#include <gtest/gtest.h>

#include <cstring>

namespace ironfern {
namespace {

using Sound = test::SoundBankSoundDescription;

// Mono 16-bit audio takes 2 bytes a frame, so 3 frames match the 6 data bytes. Changing one means
// changing the other.
Sound pcm_tone()
{
    Sound sound;
    sound.sound_id = 0x1111222233334444ull;
    sound.format = test::pcm_sound_format(1, 22050, 16);
    sound.frame_count = 3;
    sound.data = {1, 2, 3, 4, 5, 6};
    return sound;
}

// Leaves frame_count unset, which reads back as 0xffffffff. The bytes after the "OggS" mark are
// filler, as the tests only compare them and never decode them.
Sound vorbis_loop()
{
    Sound sound;
    sound.sound_id = 0x5555666677778888ull;
    sound.format = test::vorbis_sound_format(2, 44100);
    sound.data = {'O', 'g', 'g', 'S', 9, 9, 9};
    sound.streamed = true;
    return sound;
}

TEST(SoundBankResource, WriterRoundTripGivesBackEveryField)
{
    test::SoundBankBytes bytes = test::write_sound_bank({pcm_tone(), vorbis_loop()});
    ASSERT_TRUE(validate_sound_bank_resource(bytes.bank.data(), bytes.bank.size(), "bank"));
    const SoundBankResource bank(bytes.bank.data());
    ASSERT_EQ(bank.sound_count(), 2u);

    EXPECT_EQ(bank.entry(0).sound(), 0x1111222233334444ull);
    EXPECT_EQ(bank.entry(0).stream_size, 0u);
    EXPECT_EQ(bank.header(0).header_size, 68u);
    EXPECT_EQ(bank.header(0).data_size, 6u);
    EXPECT_EQ(bank.header(0).frame_count, 3u);
    const SoundWaveFormat pcm = bank.format(0);
    EXPECT_EQ(pcm.format_tag, SOUND_FORMAT_PCM);
    EXPECT_EQ(pcm.channels, 1u);
    EXPECT_EQ(pcm.sample_rate, 22050u);
    // 22050 frames a second at 2 bytes each give 44100.
    EXPECT_EQ(pcm.average_bytes_per_second, 44100u);
    EXPECT_EQ(pcm.block_align, 2u);
    EXPECT_EQ(pcm.bits_per_sample, 16u);
    EXPECT_EQ(pcm.extra_size, 0u);
    EXPECT_EQ(std::memcmp(bank.audio(0), pcm_tone().data.data(), 6), 0);

    EXPECT_EQ(bank.entry(1).sound(), 0x5555666677778888ull);
    // The offset is 0 because the resident tone before it put nothing in the stream. All 7 bytes
    // of the loop are there.
    EXPECT_EQ(bank.entry(1).stream_offset, 0u);
    EXPECT_EQ(bank.entry(1).stream_size, 7u);
    EXPECT_EQ(bank.header(1).frame_count, 0xffffffffu);
    EXPECT_EQ(bank.format(1).format_tag, SOUND_FORMAT_VORBIS);
    EXPECT_EQ(bank.format(1).channels, 2u);
    EXPECT_EQ(bytes.stream, vorbis_loop().data);
}

TEST(SoundBankResource, BadSoundsAreSkippedAndTheRestKept)
{
    // `spoil` changes the description before it is written, and `patch` changes the finished
    // bytes, which reaches offsets and sizes that the writer works out itself. Either may be null.
    struct Case {
        const char *what;
        void (*spoil)(Sound &);
        void (*patch)(std::vector<u8> &);
        const char *fault;
    };
    // The first sound's table entry starts at byte 8, with its record's offset at 8 + 8 and the
    // record's size at 8 + 12. Filling either with 0x7f gives 0x7f7f7f7f, far beyond this small
    // bank.
    const Case cases[] = {
        {"nine channels", [](Sound &s) { s.format.channels = 9; }, nullptr, "it does not have 1 to 8 channels"},
        {"no channels", [](Sound &s) { s.format.channels = 0; }, nullptr, "it does not have 1 to 8 channels"},
        {"rate 0", [](Sound &s) { s.format.sample_rate = 0; }, nullptr, "its sample rate is 0"},
        {"block align 0", [](Sound &s) { s.format.block_align = 0; }, nullptr, "its block align is 0"},
        {"record out", nullptr, [](std::vector<u8> &b) { std::memset(b.data() + 8 + 8, 0x7f, 4); },
         "its record lies outside the bank"},
        {"record size out", nullptr, [](std::vector<u8> &b) { std::memset(b.data() + 8 + 12, 0x7f, 4); },
         "its record lies outside the bank"},
        {"header size out", nullptr,
         [](std::vector<u8> &b) {
             // The record's position has to be read from the table first. The header size is the
             // record's first field and the data size follows 4 bytes in.
             u32 record;
             std::memcpy(&record, b.data() + 8 + 8, 4);
             const u32 huge = 0x10000;
             std::memcpy(b.data() + record, &huge, 4);
         },
         "its header size does not fit its record"},
        {"data size out", nullptr,
         [](std::vector<u8> &b) {
             u32 record;
             std::memcpy(&record, b.data() + 8 + 8, 4);
             // One more than the tone's 6 bytes, so the smallest possible overrun must be caught.
             const u32 huge = 7;
             std::memcpy(b.data() + record + 4, &huge, 4);
         },
         "its data runs past its record"},
        // A streamed sound's resident part is read from its record as well.
        {"streamed resident part out",
         [](Sound &s) {
             s.streamed = true;
             s.resident_bytes = 2;
         },
         [](std::vector<u8> &b) {
             u32 record;
             std::memcpy(&record, b.data() + 8 + 8, 4);
             // One more than the 2 resident bytes set above.
             const u32 past = 3;
             std::memcpy(b.data() + record + 4, &past, 4);
         },
         "its resident part runs past its record"},
    };
    for (const Case &c : cases) {
        Sound bad = pcm_tone();
        if (c.spoil)
            c.spoil(bad);
        // The bad sound comes first, so the good one must move from index 1 to index 0 for the
        // checks below to hold.
        test::SoundBankBytes bytes = test::write_sound_bank({bad, vorbis_loop()});
        if (c.patch)
            c.patch(bytes.bank);
        test::LogLines log;
        // A skipped sound is logged as an error, but the bank as a whole still passes.
        ASSERT_TRUE(validate_sound_bank_resource(bytes.bank.data(), bytes.bank.size(), "bank")) << c.what;
        ASSERT_EQ(log.errors.size(), 1u) << c.what;
        EXPECT_EQ(log.errors[0], std::string("Sonella: Sound 1111222233334444 of bank `bank` skipped: ") + c.fault)
            << c.what;
        const SoundBankResource bank(bytes.bank.data());
        ASSERT_EQ(bank.sound_count(), 1u) << c.what;
        EXPECT_EQ(bank.entry(0).sound(), vorbis_loop().sound_id) << c.what;
    }
}

TEST(SoundBankResource, ATableOutsideTheDataRefusesTheBank)
{
    test::SoundBankBytes bytes = test::write_sound_bank({pcm_tone()});
    // The count is the bank's first 4 bytes. The table holds one entry, so 1000 entries would run
    // well past the end.
    const u32 count = 1000;
    std::memcpy(bytes.bank.data(), &count, 4);
    test::LogLines log;
    EXPECT_FALSE(validate_sound_bank_resource(bytes.bank.data(), bytes.bank.size(), "bank"));
    // Four bytes end before the table even starts at byte 8.
    EXPECT_FALSE(validate_sound_bank_resource(bytes.bank.data(), 4, "bank"));
    ASSERT_EQ(log.errors.size(), 2u);
    EXPECT_EQ(log.errors[0], "Sonella: Sound bank `bank` refused: its sound table runs past the data");
}

// Both loads as the loader thread runs them: the bytes come back in one block of the type's allocator, a bank less
// its bad sounds, and refused data leaves nothing behind.
TEST(SoundResourceLoads, KeepCheckedBytesAndDropTheRest)
{
    test::TestAllocator allocator;
    // The stream comes from the same allocator and is released when the lambda returns, so only
    // the loaded block can remain live.
    const auto load = [&allocator](const std::vector<u8> &bytes, bool bank) {
        SharedRef<InputStream> memory = SharedRef<InputStream>::adopt(
            allocator.make_new<MemoryInputStream>(bytes.data(), bytes.size()), allocator);
        StreamReader reader(allocator, memory);
        const u64 name = IdString64("sounds/test").id;
        return bank ? load_sound_bank_resource(nullptr, name, reader, allocator, nullptr)
                    : load_sound_master_resource(nullptr, name, reader, allocator, nullptr);
    };
    test::LogLines log;
    Sound bad = pcm_tone();
    bad.format.sample_rate = 0;
    void *bank = load(test::write_sound_bank({bad, vorbis_loop()}).bank, true);
    ASSERT_NE(bank, nullptr);
    EXPECT_EQ(SoundBankResource(bank).sound_count(), 1u);
    EXPECT_EQ(log.errors.size(), 1u);
    allocator.deallocate(bank);

    // These bytes claim one sound but hold no table, so the loader returns null.
    EXPECT_EQ(load({1, 0, 0, 0}, true), nullptr);
    test::SoundMasterDescription master;
    master.curves = {{}};
    EXPECT_EQ(load(test::write_sound_master(master), false), nullptr);
    void *good = load(test::write_sound_master({}), false);
    ASSERT_NE(good, nullptr);
    allocator.deallocate(good);
    // One error each for the skipped sound, the cut-off bank and the refused master. The good
    // master adds none.
    EXPECT_EQ(log.errors.size(), 3u);
    // Both good blocks were freed by hand, so anything still live would have been leaked by a
    // load, including the refused ones.
    EXPECT_EQ(allocator.live_blocks(), 0u);
}

} // namespace
} // namespace ironfern
