/*
 * Decodes an Ogg stream that arrives in pieces into PCM chunks. Compressed bytes collect in
 * m_push, first the resident part and then reads through m_reader; decode_step feeds them to
 * stb_vorbis and appends the samples to the chunk at m_index until decode_chunk finds it full.
 * next_chunk runs on the main thread, waits for the previous job, reads what it left in
 * m_produced, m_data_ended and m_job_fault, and starts the next. Nothing decodes until
 * step_opening has both a decoder and a reader.
 */
#include "sound/vorbis_stream_decoder.h"

#include "foundation/job_manager.h"
#include "foundation/log.h"
#include "resource/async_file.h"
#include "resource/resource_manager.h"
#include "resource/stream_reader.h"

#define STB_VORBIS_HEADER_ONLY
#include <stb/stb_vorbis.h>

#include <cmath>
#include <cstring>

namespace ironfern {

namespace {

constexpr JobSplit VORBIS_STREAM_SPLIT = {20, 10, 1};
constexpr u32 STREAM_CHUNK_HEADER = SoundRecordHeader::CHUNK_HEADER_SIZE;
constexpr u32 STREAM_READ_AHEAD = 32768;
// Ogg pages are at most 65307 bytes and a packet rarely spans more than a few: this much pushed without a
// decoded frame is data stb_vorbis cannot make sense of.
constexpr u32 PUSH_BUFFER_BOUND = 1u << 20;

// The source must lie outside the array, since resize may move its storage.
void append_bytes(Array<u8> &array, const void *bytes, u32 n)
{
    const u32 at = array.size();
    array.resize(at + n);
    if (n > 0)
        memcpy(array.data() + at, bytes, n);
}

// n must not exceed the size, or the unsigned subtraction wraps. The ranges may overlap, hence
// memmove: dropping 4 of 10 bytes moves the last 6 to the front.
void drop_front(Array<u8> &array, u32 n)
{
    const u32 left = array.size() - n;
    if (left > 0)
        memmove(array.data(), array.data() + n, left);
    array.resize(left);
}

// Clamped before rounding because 1.0 scales to 32768, one more than a short holds, and decoded
// peaks can go beyond 1.0. 0.5 gives 16384, and -1.0 gives -32768.
short to_pcm16(f32 value)
{
    const f32 scaled = value * 32768.0f;
    const long rounded = lrintf(scaled > 32767.0f ? 32767.0f : scaled < -32768.0f ? -32768.0f : scaled);
    return short(rounded);
}

} // namespace

VorbisStreamDecoder::VorbisStreamDecoder(JobManager &jobs, ResourceManager &resources, const u8 *record, u64 bank,
                                         u32 stream_offset, u32 stream_size, f32 seconds_per_chunk, bool loop,
                                         Allocator &allocator, u64 sound)
    : VorbisStreamDecoder(jobs,
                          resources.open_stream_range(SoundBankResource::RESOURCE_TYPE, bank, stream_offset,
                                                      stream_size, allocator),
                          record, seconds_per_chunk, loop, allocator, sound)
{
}

VorbisStreamDecoder::VorbisStreamDecoder(JobManager &jobs, AsyncFile *file, const u8 *record,
                                         f32 seconds_per_chunk, bool loop, Allocator &allocator, u64 sound)
    : m_jobs(&jobs), m_decl("vorbis_ping_pong_stream_decoder"),
      m_locked("vorbis_ping_pong_stream_file_buffer", allocator, 4, 1), m_allocator(&allocator), m_push(m_locked),
      m_chunk0(m_locked), m_chunk1(m_locked), m_chunk2(m_locked), m_file(file), m_loop(loop), m_record(record),
      m_sound(sound)
{
    SoundWaveFormat source;
    memcpy(&source, record + SoundRecordHeader::FORMAT_OFFSET, 18);
    const u16 channels = source.channels;
    m_output = {SOUND_FORMAT_PCM, channels, source.sample_rate, u32(channels) * source.sample_rate * 2,
                u16(channels * 2), 16, 0};
    // Returning here leaves the chunks without headers and m_target at 0; m_failed keeps
    // next_chunk from ever starting a job on them. The file is still owned and goes in the
    // destructor.
    if (channels == 0 || channels > 8 || source.sample_rate == 0) {
        fail(format_message("its format has %u channels at %u Hz", channels, source.sample_rate));
        return;
    }
    const f64 frames = f64(source.sample_rate) * f64(seconds_per_chunk);
    const u32 frames_per_chunk = frames >= 1.0 ? u32(frames < 1048576.0 ? frames : 1048576.0) : 1;
    // In bytes, header included: stereo at 44100 Hz and 0.5 s is 22050 frames, so 88200 bytes plus
    // the header.
    m_target = u32(channels) * frames_per_chunk * 2 + STREAM_CHUNK_HEADER;
    m_push.set_capacity(10);
    append_resident();
    for (Array<u8> *chunk : m_chunks) {
        // Decoding stops only once a chunk has reached m_target, so the last Vorbis frame can run
        // past it. The extra channels * 4096 bytes are room for 2048 such PCM frames.
        chunk->set_capacity(u32(channels) * 4096 + m_target);
        chunk->resize(STREAM_CHUNK_HEADER);
        memset(chunk->data(), 0, STREAM_CHUNK_HEADER);
        const u32 header_size = STREAM_CHUNK_HEADER;
        memcpy(chunk->data(), &header_size, 4);
        memcpy(chunk->data() + SoundRecordHeader::FORMAT_OFFSET, &m_output, 18);
    }
}

VorbisStreamDecoder::~VorbisStreamDecoder()
{
    // The jobs use the decoder, the reader and the buffers, so they are waited for before anything
    // is freed.
    m_jobs->wait(m_decode_job);
    m_jobs->wait(m_init_job);
    if (m_reader)
        m_locked.make_delete(m_reader);
    // Still set only if step_opening never took its stream. It goes back to m_allocator, while the
    // reader and the decoder's buffer belong to m_locked.
    if (m_file) {
        m_file->release();
        m_allocator->make_delete(m_file);
    }
    close_vorbis(m_locked, m_vorbis);
}

void VorbisStreamDecoder::append_resident()
{
    const SoundRecordHeader &header = *reinterpret_cast<const SoundRecordHeader *>(m_record);
    append_bytes(m_push, m_record + header.header_size, header.data_size);
}

void VorbisStreamDecoder::fail(const char *why)
{
    m_failed = true;
    log_error("Sonella", format_message("The Vorbis sound %016llx cannot be played: %s", (unsigned long long)m_sound,
                                        why));
}

void VorbisStreamDecoder::run_job(JobKernel kernel, i32 &out_id)
{
    m_decl.clear();
    m_decl.set_kernel(kernel);
    m_decl.set_item_count(1);
    m_decl.set_parameter(0, {this, 0}, JOB_PARAMETER_PER_JOB);
    out_id = m_jobs->run(m_decl, VORBIS_STREAM_SPLIT);
}

// The header bytes stb_vorbis has read are dropped, so m_push then begins at the first byte
// decode_step must feed it.
void VorbisStreamDecoder::open_kernel(JobDecl *slice)
{
    VorbisStreamDecoder &self = *slice->at<VorbisStreamDecoder>(0, 0);
    u32 consumed = 0;
    self.m_vorbis = open_vorbis_pushdata(self.m_locked, self.m_push.data(), self.m_push.size(), consumed);
    if (self.m_vorbis.decoder)
        drop_front(self.m_push, consumed);
}

// Makes one move towards more samples. STEP_DECODED means progress of any sort (samples, bytes
// skipped or bytes read from the file), so the caller simply tries again; the other results end
// the job or the pass.
VorbisStreamDecoder::Step VorbisStreamDecoder::decode_step()
{
    const u32 channels = m_output.channels;
    int stream_channels = 0;
    float **output = nullptr;
    int samples = 0;
    const int used = stb_vorbis_decode_frame_pushdata(m_vorbis.decoder, m_push.data(), int(m_push.size()),
                                                      &stream_channels, &output, &samples);
    if (used > 0)
        drop_front(m_push, u32(used) <= m_push.size() ? u32(used) : m_push.size());
    if (samples > 0 && output) {
        m_pass_produced = true;
        Array<u8> &chunk = *m_chunks[m_index];
        const u32 at = chunk.size();
        chunk.resize(at + u32(samples) * channels * 2);
        short *pcm = reinterpret_cast<short *>(chunk.data() + at);
        // stb_vorbis gives one float array per channel; they are interleaved here. Channels the
        // record declares beyond those in the stream are filled with silence, which keeps the
        // frame size of m_output.
        for (int s = 0; s < samples; ++s)
            for (u32 c = 0; c < channels; ++c)
                *pcm++ = i32(c) < stream_channels ? to_pcm16(output[c][s]) : 0;
        return STEP_DECODED;
    }
    if (used > 0)
        return STEP_DECODED;
    // Reached only when stb_vorbis used nothing and gave nothing. Without the bound, undecodable
    // data would pull the whole file range into memory.
    if (m_push.size() > PUSH_BUFFER_BOUND) {
        m_job_fault = "its data does not decode";
        return STEP_FAILED;
    }
    // More data needed.
    m_reader->sync_position();
    InputStream &stream = *m_reader->stream();
    const u64 left = m_reader->size() - m_reader->position();
    if (left == 0)
        return STEP_EXHAUSTED;
    // Never beyond the range, even if the stream has buffered more: with 100 bytes left and 32768
    // available, 100 are read.
    const u32 n = u32(left < stream.available() ? left : stream.available());
    if (n > 0) {
        const u32 at = m_push.size();
        m_push.resize(at + n);
        m_reader->read_bytes(m_push.data() + at, n);
        return STEP_DECODED;
    }
    if (!stream.ready())
        return STEP_PENDING;
    stream.refill(0);
    // A stream that is ready again with nothing buffered right after a refill has no more to give,
    // although the range says bytes are left. Returning STEP_PENDING here would repeat for ever.
    if (stream.available() == 0 && stream.ready()) {
        m_job_fault = "its stream file ends before its range";
        return STEP_FAILED;
    }
    return STEP_PENDING;
}

bool VorbisStreamDecoder::restart_pass()
{
    // A fresh decoder, not a flushed one: after a flush stb_vorbis counts the pass's samples from another start and
    // cuts the pass's last frames at the final page's granule position.
    close_vorbis(m_locked, m_vorbis);
    // Leftovers of the old pass must not precede the headers. The resident part is pushed again
    // from the record, and the file range, which continues it, is rewound to 0.
    m_push.clear();
    append_resident();
    u32 consumed = 0;
    m_vorbis = open_vorbis_pushdata(m_locked, m_push.data(), m_push.size(), consumed);
    if (!m_vorbis.decoder)
        return false;
    drop_front(m_push, consumed);
    m_reader->set_position(0);
    return true;
}

// Appends to whatever the chunk already holds. On STEP_PENDING the partial chunk stays at m_index
// with m_produced false, and the next job carries on from there.
void VorbisStreamDecoder::decode_chunk()
{
    m_produced = true;
    while (m_chunks[m_index]->size() < m_target) {
        const Step step = decode_step();
        if (step == STEP_DECODED)
            continue;
        if (step == STEP_PENDING) {
            m_produced = false;
            return;
        }
        // A chunk can span the loop point: the new pass fills up the same chunk. m_pass_produced
        // is a member because a pass usually lasts over many jobs.
        if (step == STEP_EXHAUSTED && m_loop && m_pass_produced) {
            m_pass_produced = false;
            if (!restart_pass()) {
                m_job_fault = "its header pages do not open again";
                m_data_ended = true;
                return;
            }
            continue;
        }
        // A whole pass without a sample would restart endlessly, so it counts as a fault. Without
        // looping, running out is the normal end.
        if (step == STEP_EXHAUSTED && m_loop)
            m_job_fault = "its data does not decode";
        m_data_ended = true;
        return;
    }
}

void VorbisStreamDecoder::decode_kernel(JobDecl *slice)
{
    slice->at<VorbisStreamDecoder>(0, 0)->decode_chunk();
}

// True means ready to decode or failed, so the caller checks m_failed afterwards. Once the headers
// are open, later calls only poll the file until it is done.
bool VorbisStreamDecoder::step_opening()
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
        if (!m_vorbis.decoder) {
            fail(format_message("its first pages do not open an Ogg Vorbis stream (stb_vorbis error %d)",
                                m_vorbis.error));
            return true;
        }
    }
    if (m_reader)
        return true;
    if (!m_file) {
        fail("its stream file could not be opened");
        return true;
    }
    if (!m_file->is_done())
        return false;
    m_reader = m_locked.make_new<StreamReader>(m_locked);
    m_file->take_stream(*m_reader);
    // Copied out because the file object is deleted before the message that names it is built.
    char path[AsyncFile::PATH_CAPACITY];
    memcpy(path, m_file->path(), sizeof path);
    m_allocator->make_delete(m_file);
    m_file = nullptr;
    if (m_reader->failed() || !m_reader->stream()) {
        fail(format_message("its stream file \"%s\" could not be opened", path));
        return true;
    }
    // Starts the first read now, so that its data can arrive while the first job decodes the
    // resident pages.
    m_reader->stream()->set_read_ahead(STREAM_READ_AHEAD);
    m_reader->sync_position();
    m_reader->stream()->refill(0);
    return true;
}

StreamChunk VorbisStreamDecoder::next_chunk()
{
    if (m_failed)
        return {nullptr, true};
    if (!step_opening())
        return {nullptr, false};
    if (m_failed)
        return {nullptr, true};
    const u8 *filled = nullptr;
    if (m_decode_job != -1) {
        m_jobs->wait(m_decode_job);
        m_decode_job = -1;
        // Jobs only record a fault; it is logged here. Samples of the chunk in progress are
        // dropped with it.
        if (m_job_fault) {
            fail(m_job_fault);
            return {nullptr, true};
        }
        Array<u8> &chunk = *m_chunks[m_index];
        // False for a chunk still waiting for file data, and for a stream that ended exactly on a
        // chunk boundary and left only the header.
        if (m_produced && chunk.size() > STREAM_CHUNK_HEADER) {
            const u32 data_size = chunk.size() - STREAM_CHUNK_HEADER;
            // Sizes are known only now, since chunks vary in length: 8192 bytes of stereo data are
            // 2048 frames.
            const SoundRecordHeader header = {STREAM_CHUNK_HEADER, data_size, data_size / 2 / m_output.channels};
            memcpy(chunk.data(), &header, sizeof header);
            filled = chunk.data();
            // The next slot was returned two chunks ago, so its caller must be done with it.
            // Cutting it to the header keeps the format the constructor wrote.
            m_index = (m_index + 1) % 3;
            m_chunks[m_index]->resize(STREAM_CHUNK_HEADER);
        }
        // The last, short chunk still plays; the end is told on the next call.
        if (m_data_ended)
            return {filled, filled == nullptr};
    } else if (m_data_ended) {
        return {nullptr, true};
    }
    // Decodes into a fresh chunk, or completes the one left partial; in the latter case filled is
    // null and the voice is told to wait.
    run_job(decode_kernel, m_decode_job);
    return {filled, false};
}

} // namespace ironfern
