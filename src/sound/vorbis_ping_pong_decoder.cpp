/*
 * Turns an Ogg stream held whole in memory into PCM chunks that each begin with a sound record
 * header. next_chunk drives the work: one call starts open_kernel, the next collects its result
 * through step_opening and starts decode_kernel, and later calls hand over the finished chunk and
 * start the following one. The kernels report back through members alone (m_vorbis, m_produced and
 * the chunk at m_index), which next_chunk reads only after waiting for the job.
 */
#include "sound/vorbis_ping_pong_decoder.h"

#include "foundation/job_manager.h"
#include "foundation/log.h"
#include "foundation/memory.h"

#define STB_VORBIS_HEADER_ONLY
#include <stb/stb_vorbis.h>

#include <cstring>

namespace ironfern {

namespace {

constexpr JobSplit VORBIS_PING_PONG_SPLIT = {20, 10, 1};
constexpr u32 PING_PONG_HEADER_SIZE = SoundRecordHeader::CHUNK_HEADER_SIZE;

SoundWaveFormat read_record_format(const u8 *record)
{
    SoundWaveFormat format;
    memcpy(&format, record + SoundRecordHeader::FORMAT_OFFSET, 18);
    format.extra_size = 0;
    return format;
}

} // namespace

VorbisPingPongDecoder::VorbisPingPongDecoder(JobManager &jobs, const u8 *record, f32 seconds_per_chunk, bool loop,
                                             Allocator &allocator, u64 sound)
    : m_jobs(&jobs), m_record(record), m_sound(sound), m_allocator("vorbis_decoder", *default_allocator(), 1),
      m_loop(loop), m_chunk_allocator(&allocator), m_decl("vorbis_ping_pong_decoder_job")
{
    const SoundWaveFormat source = read_record_format(record);
    const u16 channels = source.channels;
    m_output = {SOUND_FORMAT_PCM, channels, source.sample_rate, u32(channels) * source.sample_rate * 2,
                u16(channels * 2), 16, 0};
    // Clamped to 1..1048576 frames, so that frames times at most 8 channels fits the int
    // decode_kernel hands to stb_vorbis. 48000 Hz at 0.25 s gives 12000 frames.
    const f64 frames = f64(source.sample_rate) * f64(seconds_per_chunk);
    m_frames_per_chunk = frames >= 1.0 ? u32(frames < 1048576.0 ? frames : 1048576.0) : 1;
    if (channels == 0 || channels > 8 || source.sample_rate == 0) {
        fail(format_message("its format has %u channels at %u Hz", channels, source.sample_rate));
        return;
    }
    const u64 chunk_size = u64(channels) * m_frames_per_chunk * 2 + PING_PONG_HEADER_SIZE;
    for (u8 *&chunk : m_chunks) {
        chunk = static_cast<u8 *>(m_chunk_allocator->allocate(chunk_size, 4).pointer);
        memset(chunk, 0, PING_PONG_HEADER_SIZE);
    }
}

VorbisPingPongDecoder::~VorbisPingPongDecoder()
{
    // Both kernels work on this object, so they must be over before the decoder and the chunks go.
    // The chunks are null when the constructor rejected the format.
    m_jobs->wait(m_decode_job);
    m_jobs->wait(m_init_job);
    close_vorbis(m_allocator, m_vorbis);
    for (u8 *chunk : m_chunks)
        if (chunk)
            m_chunk_allocator->deallocate(chunk);
}

void VorbisPingPongDecoder::fail(const char *why)
{
    m_failed = true;
    log_error("Sonella", format_message("The Vorbis sound %016llx cannot be played: %s", (unsigned long long)m_sound,
                                        why));
}

// Parameter 0 is what the kernels read back with at(0, 0). Opening and decoding share m_decl, so a
// job is started only after the previous one has been waited for.
void VorbisPingPongDecoder::run_job(JobKernel kernel, i32 &out_id)
{
    m_decl.clear();
    m_decl.set_kernel(kernel);
    m_decl.set_item_count(1);
    m_decl.set_parameter(0, {this, 0}, JOB_PARAMETER_PER_JOB);
    out_id = m_jobs->run(m_decl, VORBIS_PING_PONG_SPLIT);
}

// Only stores the handle; step_opening reports a failed open on the main thread.
void VorbisPingPongDecoder::open_kernel(JobDecl *slice)
{
    VorbisPingPongDecoder &self = *slice->at<VorbisPingPongDecoder>(0, 0);
    const SoundRecordHeader &header = *reinterpret_cast<const SoundRecordHeader *>(self.m_record);
    self.m_vorbis = open_vorbis_memory(self.m_allocator, self.m_record + header.header_size, header.data_size);
}

void VorbisPingPongDecoder::decode_kernel(JobDecl *slice)
{
    VorbisPingPongDecoder &self = *slice->at<VorbisPingPongDecoder>(0, 0);
    u8 *chunk = self.m_chunks[self.m_index];
    const u32 channels = self.m_output.channels;
    SoundRecordHeader header = {PING_PONG_HEADER_SIZE, 0, 0};
    memcpy(chunk + SoundRecordHeader::FORMAT_OFFSET, &self.m_output, 18);
    short *samples = reinterpret_cast<short *>(chunk + PING_PONG_HEADER_SIZE);
    // stb_vorbis takes the room in shorts over all channels but returns frames: 12000 stereo
    // frames are 24000 shorts, and a full chunk gives n = 12000.
    const int shorts = int(self.m_frames_per_chunk * channels);
    stb_vorbis *vorbis = self.m_vorbis.decoder;
    int n = stb_vorbis_get_samples_short_interleaved(vorbis, int(channels), samples, shorts);
    // The end shows as zero frames, so a pass's last chunk stays short: 10000 frames in chunks of
    // 4096 come as 4096, 4096 and 1808, and the next job seeks. One seek per job: a stream that
    // still gives nothing leaves m_produced false, which ends the voice.
    if (n == 0 && self.m_loop) {
        stb_vorbis_seek_start(vorbis);
        n = stb_vorbis_get_samples_short_interleaved(vorbis, int(channels), samples, shorts);
    }
    self.m_produced = n > 0;
    if (n > 0) {
        header.frame_count = u32(n);
        header.data_size = u32(n) * channels * 2;
    }
    memcpy(chunk, &header, sizeof header);
}

bool VorbisPingPongDecoder::step_opening()
{
    if (m_init_state == 0) {
        run_job(open_kernel, m_init_job);
        m_init_state = 1;
        return false;
    }
    if (m_init_state == 1) {
        m_jobs->wait(m_init_job);
        m_init_job = -1;
        m_init_state = 2;
        if (!m_vorbis.decoder)
            fail(format_message("the Ogg stream does not open (stb_vorbis error %d)", m_vorbis.error));
    }
    return true;
}

// {null, false} means nothing to play yet, as on the first two calls of a stream that opens;
// {null, true} means the end.
StreamChunk VorbisPingPongDecoder::next_chunk()
{
    if (m_decode_job != -1) {
        m_jobs->wait(m_decode_job);
        m_decode_job = -1;
        if (!m_produced)
            return {nullptr, true};
        const u8 *filled = m_chunks[m_index];
        // A returned chunk is decoded into again two returned chunks later, so the caller must be
        // done with it by then.
        m_index = (m_index + 1) % 3;
        run_job(decode_kernel, m_decode_job);
        return {filled, false};
    }
    if (m_failed)
        return {nullptr, true};
    if (!step_opening())
        return {nullptr, false};
    if (m_failed)
        return {nullptr, true};
    m_index = (m_index + 1) % 3;
    run_job(decode_kernel, m_decode_job);
    return {nullptr, false};
}

} // namespace ironfern
