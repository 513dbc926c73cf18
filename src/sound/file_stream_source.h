// The stream source of a streamed PCM or XMA2 sound: the record's resident data plays first, then the range of the
// bank's stream file, read ahead on the file queue and handed out in chunks of the given duration (rounded up to
// 2048 bytes) through three rotating buffers; looping, both play again after each pass. The file is only polled:
// a range still opening, or a read still under way, yields {null, false}. A stream file that does not open, or
// ends before its range does, ends the voice: {null, true} and a "Sonella" error naming the sound and the file.
// Main thread only; the record must outlive the source.
#pragma once

#include "foundation/proxy_allocator.h"
#include "sound/sound_bank_resource.h"
#include "sound/stream_source.h"

namespace ironfern {

class AsyncFile;
class ResourceManager;
class StreamReader;

class FileStreamSource : public StreamSource {
public:
    // Opens the range {stream offset, stream size} of the bank's stream file.
    FileStreamSource(Allocator &allocator, ResourceManager &resources, const u8 *record, u64 bank, u32 stream_offset,
                     u32 stream_size, f32 seconds_per_chunk, bool loop, u64 sound = 0);
    // Reads the range file was opened on; file (null: no file) is allocated from allocator and owned from here.
    FileStreamSource(Allocator &allocator, AsyncFile *file, const u8 *record, f32 seconds_per_chunk, bool loop,
                     u64 sound = 0);
    ~FileStreamSource() override;
    FileStreamSource(const FileStreamSource &) = delete;
    FileStreamSource &operator=(const FileStreamSource &) = delete;

    StreamChunk next_chunk() override;
    void push(const void *, u32) override {}
    const void *format() override { return nullptr; }
    bool decodes() override { return false; }
    bool reads_file() override { return true; }
    Allocator *owner_allocator() override { return nullptr; }
    void set_callback(void *, StreamSourceCallback, uintptr_t) override {}
    void set_user_value(uintptr_t) override {}
    uintptr_t user_value() override { return 0; }

    u32 chunk_data_size() const { return m_chunk_data_size; }

private:
    bool open_file();
    void fail(const char *why);

    Allocator *m_owner;
    ProxyAllocator m_allocator;
    const u8 *m_record;
    AsyncFile *m_file;
    StreamReader *m_reader = nullptr;
    u32 m_chunk_data_size = 0;
    bool m_loop;
    i32 m_index = 0;
    u8 *m_buffers[3] = {};
    u32 m_header_size = 0;
    bool m_resident_pending = false;
    bool m_end_reached = false;
    u32 m_block_align = 0;
    u64 m_sound;
    bool m_failed = false;
};

} // namespace ironfern
