// The stream source of a streamed Vorbis sound: the record's resident part (the stream's first pages) is pushed to
// stb_vorbis first, the rest is read from the bank's stream file range while decoding. Jobs on the JobManager open
// the stream and decode one chunk ahead of playback into three rotating chunks; a job whose file read has not
// arrived stops early and a later job completes the chunk, so the main thread never waits for the file. Every job
// runs with the split {20, 10, 1} and is waited for before the decoder is touched again. A stream file that does
// not open, or data that does not decode, ends the voice: next_chunk answers {null, true} and logs a "Sonella"
// error naming the sound. Main thread only (the jobs run on the pool's workers); the record must outlive the
// decoder.
#pragma once

#include "foundation/array.h"
#include "foundation/job_decl.h"
#include "foundation/locked_allocator.h"
#include "sound/sound_bank_resource.h"
#include "sound/stream_source.h"
#include "sound/vorbis_memory.h"

namespace ironfern {

class AsyncFile;
class JobManager;
class ResourceManager;
class StreamReader;

class VorbisStreamDecoder : public StreamSource {
public:
    // Opens the range {stream offset, stream size} of the bank's stream file.
    VorbisStreamDecoder(JobManager &jobs, ResourceManager &resources, const u8 *record, u64 bank, u32 stream_offset,
                        u32 stream_size, f32 seconds_per_chunk, bool loop, Allocator &allocator, u64 sound = 0);
    // Reads the range file was opened on; file (null: no file) is allocated from allocator and owned from here.
    VorbisStreamDecoder(JobManager &jobs, AsyncFile *file, const u8 *record, f32 seconds_per_chunk, bool loop,
                        Allocator &allocator, u64 sound = 0);
    // Waits for the job in flight.
    ~VorbisStreamDecoder() override;
    VorbisStreamDecoder(const VorbisStreamDecoder &) = delete;
    VorbisStreamDecoder &operator=(const VorbisStreamDecoder &) = delete;

    StreamChunk next_chunk() override;
    void push(const void *, u32) override {}
    const void *format() override { return nullptr; }
    bool decodes() override { return true; }
    bool reads_file() override { return true; }
    Allocator *owner_allocator() override { return nullptr; }
    void set_callback(void *, StreamSourceCallback, uintptr_t) override {}
    void set_user_value(uintptr_t) override {}
    uintptr_t user_value() override { return 0; }

    u32 target_chunk_size() const { return m_target; }
    // The 16-bit PCM the chunks hold, known from the record before anything is decoded.
    const SoundWaveFormat &output_format() const { return m_output; }

private:
    enum Step { STEP_DECODED, STEP_EXHAUSTED, STEP_PENDING, STEP_FAILED };

    static void open_kernel(JobDecl *slice);
    static void decode_kernel(JobDecl *slice);
    Step decode_step();
    void decode_chunk();
    bool step_opening();
    void run_job(JobKernel kernel, i32 &out_id);
    void fail(const char *why);
    void append_resident();
    // Job only: the next pass of a looping stream from its first audio page; false when the headers fail to open.
    bool restart_pass();

    JobManager *m_jobs;
    JobDecl m_decl;
    i32 m_decode_job = -1;
    bool m_produced = false;
    bool m_data_ended = false;
    LockedAllocator m_locked;
    Allocator *m_allocator;
    SoundWaveFormat m_output;
    Array<u8> m_push;
    Array<u8> m_chunk0;
    Array<u8> m_chunk1;
    Array<u8> m_chunk2;
    Array<u8> *m_chunks[3] = {&m_chunk0, &m_chunk1, &m_chunk2};
    i32 m_index = 0;
    VorbisHandle m_vorbis;
    AsyncFile *m_file = nullptr;
    StreamReader *m_reader = nullptr;
    u32 m_target = 0;
    bool m_loop;
    const u8 *m_record;
    u64 m_sound;
    i32 m_init_state = 0;
    i32 m_init_job = -1;
    bool m_failed = false;
    // Set by a job that met data it cannot decode; logged by the main thread.
    const char *m_job_fault = nullptr;
    // Whether any samples came out since the stream last started, so a loop over undecodable data ends.
    bool m_pass_produced = false;
};

} // namespace ironfern
