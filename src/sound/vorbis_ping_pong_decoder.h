// The stream source of a Vorbis sound resident in a bank: the whole Ogg stream lies in the record, and jobs on the
// JobManager decode it to 16-bit PCM one chunk ahead of playback into three rotating chunks (one being decoded, up
// to two queued in the voice). The first jobs open the stream; next_chunk waits for the job started by the call
// before it, returns that chunk and starts the next. Every job runs with the split {20, 10, 1} and is waited for
// before the decoder is touched again, so no lock guards the state. A stream that cannot be opened ends the voice:
// next_chunk answers {null, true} and logs a "Sonella" error naming the sound.
// Main thread only (the jobs run on the pool's workers); the record must outlive the decoder.
#pragma once

#include "foundation/job_decl.h"
#include "foundation/proxy_allocator.h"
#include "sound/sound_bank_resource.h"
#include "sound/stream_source.h"
#include "sound/vorbis_memory.h"

namespace ironfern {

class JobManager;

class VorbisPingPongDecoder : public StreamSource {
public:
    // record: a sound record holding the Ogg stream as its data; allocator: for the three chunks; sound: the
    // sound's id, for messages.
    VorbisPingPongDecoder(JobManager &jobs, const u8 *record, f32 seconds_per_chunk, bool loop,
                          Allocator &allocator, u64 sound = 0);
    // Waits for the job in flight.
    ~VorbisPingPongDecoder() override;
    VorbisPingPongDecoder(const VorbisPingPongDecoder &) = delete;
    VorbisPingPongDecoder &operator=(const VorbisPingPongDecoder &) = delete;

    StreamChunk next_chunk() override;
    void push(const void *, u32) override {}
    const void *format() override { return nullptr; }
    bool decodes() override { return true; }
    bool reads_file() override { return false; }
    Allocator *owner_allocator() override { return nullptr; }
    void set_callback(void *, StreamSourceCallback, uintptr_t) override {}
    void set_user_value(uintptr_t) override {}
    uintptr_t user_value() override { return 0; }

    u32 frames_per_chunk() const { return m_frames_per_chunk; }
    // The 16-bit PCM the chunks hold, known from the record before anything is decoded.
    const SoundWaveFormat &output_format() const { return m_output; }

private:
    static void open_kernel(JobDecl *slice);
    static void decode_kernel(JobDecl *slice);
    // Steps the opening; true once it is over (opened or failed).
    bool step_opening();
    void run_job(JobKernel kernel, i32 &out_id);
    void fail(const char *why);

    JobManager *m_jobs;
    const u8 *m_record;
    u64 m_sound;
    ProxyAllocator m_allocator;
    VorbisHandle m_vorbis;
    SoundWaveFormat m_output;
    u32 m_frames_per_chunk;
    bool m_loop;
    i32 m_init_state = 0;
    i32 m_init_job = -1;
    Allocator *m_chunk_allocator;
    JobDecl m_decl;
    u8 *m_chunks[3] = {};
    i32 m_index = 0;
    i32 m_decode_job = -1;
    bool m_produced = false;
    bool m_failed = false;
};

} // namespace ironfern
