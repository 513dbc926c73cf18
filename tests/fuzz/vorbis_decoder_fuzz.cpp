// Ogg Vorbis data of a sound, decoded the way a voice plays it. The first byte chooses the channel count the
// record declares (bit 0: one or two), looping (bit 1) and the decoder (bit 2: streamed); the rest is the Ogg
// stream. Resident, it is all in the record; streamed, the record holds the first (second byte × 64) bytes and a
// file range the rest. Either decoder plays it for a bounded number of chunks. Every chunk must stay inside its
// buffer and describe itself consistently; bad data must end the voice instead of crashing or hanging.
#include "checked_allocator.h"
#include "foundation/job_manager.h"
#include "foundation/memory.h"
#include "foundation/thread_pool.h"
#include "foundation/thread_registry.h"
#include "fuzz_target.h"
#include "sound/sound_bank_resource.h"
#include "resource/async_file.h"
#include "resource/disk_file_system.h"
#include "sound/vorbis_ping_pong_decoder.h"
#include "sound/vorbis_stream_decoder.h"

#include <cstring>

namespace vorbis_decoder_fuzz {

using namespace ironfern;

constexpr const char *NAME = "vorbis_decoder";
constexpr u32 RECORD_HEADER = SoundRecordHeader::CHUNK_HEADER_SIZE;
constexpr u32 MAX_CHUNK_CALLS = 48;

volatile u32 g_sink;

void play(StreamSource &source, u16 channels, u32 frames_per_chunk)
{
    for (u32 call = 0; call < MAX_CHUNK_CALLS; ++call) {
        const StreamChunk got = source.next_chunk();
        if (got.ended) {
            FUZZ_CHECK(NAME, got.chunk == nullptr);
            return;
        }
        if (!got.chunk)
            continue;
        SoundRecordHeader header;
        memcpy(&header, got.chunk, sizeof header);
        FUZZ_CHECK(NAME, header.header_size == RECORD_HEADER);
        FUZZ_CHECK(NAME, header.frame_count > 0 && header.frame_count <= frames_per_chunk);
        FUZZ_CHECK(NAME, header.data_size == header.frame_count * channels * 2u);
        const u8 *data = static_cast<const u8 *>(got.chunk) + RECORD_HEADER;
        u32 sum = 0;
        for (u32 i = 0; i < header.data_size; ++i)
            sum += data[i];
        g_sink = sum;
    }
}

} // namespace vorbis_decoder_fuzz

IRONFERN_FUZZ_TARGET(vorbis_decoder)
{
    using namespace ironfern;
    using namespace vorbis_decoder_fuzz;
    if (size < 1)
        return;
    const u16 channels = u16(1 + (data[0] & 1));
    const bool loop = (data[0] & 2) != 0;
    const bool streamed = (data[0] & 4) != 0;
    const u8 *ogg = data + 1;
    u32 ogg_size = u32(size - 1);
    u32 file_size = 0;
    if (streamed) {
        if (size < 2)
            return;
        ogg = data + 2;
        const u32 rest = u32(size - 2);
        ogg_size = u32(data[1]) * 64 < rest ? u32(data[1]) * 64 : rest;
        file_size = rest - ogg_size;
    }
    fuzz::CheckedAllocator allocator(NAME);
    u8 *record = static_cast<u8 *>(allocator.allocate(RECORD_HEADER + ogg_size, 4).pointer);
    memset(record, 0, RECORD_HEADER);
    const SoundRecordHeader header = {RECORD_HEADER, ogg_size, 0};
    memcpy(record, &header, sizeof header);
    const SoundWaveFormat format = {SOUND_FORMAT_VORBIS, channels, 8000, 0, 0, 16, 0};
    memcpy(record + SoundRecordHeader::FORMAT_OFFSET, &format, 18);
    if (ogg_size > 0)
        memcpy(record + RECORD_HEADER, ogg, ogg_size);
    {
        ProxyAllocator threads_allocator("vorbis_decoder_fuzz_threads", *default_allocator(), 1);
        ThreadRegistry threads(threads_allocator, "main");
        ThreadPool pool(threads_allocator, 0, threads, 0);
        JobManager jobs(threads_allocator, pool);
        if (streamed) {
            // Other sounds' bytes sit before the range, as in a bank's stream file.
            fuzz::write_scratch_file("vorbis.stream", ogg - 1, file_size + ogg_size + 1);
            DiskFileSystem disk(fuzz::scratch_directory());
            AsyncFile *file = allocator.make_new<AsyncFile>(disk, "vorbis.stream");
            file->set_range(1 + ogg_size, file_size);
            VorbisStreamDecoder decoder(jobs, file, record, 0.1f, loop, allocator);
            play(decoder, channels, 800 + 4096); // the chunk's target, passed by at most one Vorbis frame
        } else {
            VorbisPingPongDecoder decoder(jobs, record, 0.1f, loop, allocator);
            play(decoder, channels, decoder.frames_per_chunk());
        }
    }
    allocator.deallocate(record);
}
