// An input stream over an open file, buffered in a byte array on the stream's allocator and refilled in chunks
// (32 KiB unless set_read_ahead changes it). With read-ahead, each refill hands back what is held and starts the
// next chunk on the file queue, waiting only when the caller needs more than is held. How much a fill reads follows
// a capacity of two chunks, but the array is reserved for several before a read starts, so it never moves under an
// outstanding read; the held bytes are a window that slides forward through it and move to the front only when the
// next chunk would not fit after them, so a refill seldom copies. Reads go straight into the array (in-place reads:
// no private buffer, no copy), on the file queue's worker, or on this thread when it comes to wait for a read the
// worker has not started (then the unread bytes move to the front ahead of it, rather than the whole chunk after
// it). Without a queue a started read is carried out on this thread when it is next needed. The stream owns the
// file record and closes it through the queue, behind any read it dropped. One thread at a time. A file that ends
// early (it shrank, or the device failed) yields fewer bytes: refill answers what there is and never hands on bytes
// that were not read. The array's allocator failing ends the process, as every Array does.
#pragma once

#include "foundation/array.h"
#include "resource/file_record.h"
#include "resource/input_stream.h"

namespace ironfern {

class FileInputStream : public InputStream {
public:
    static constexpr u32 DEFAULT_CHUNK_SIZE = 0x8000;
    // Chunks are capped so that two of them fit the array's 32-bit sizes.
    static constexpr u32 MAX_CHUNK_SIZE = 0x40000000;
    // The array's length in chunks when reading ahead: two for the held and the started chunk, the rest so the
    // window can slide a few refills before its bytes move to the front. Only while that stays within
    // WINDOW_ROOM_LIMIT: past it the array outgrows the caches the worker and the reader share, and the bytes
    // crossing between them cost more than the moves saved (with large chunks a move is cheaper than the misses).
    static constexpr u32 WINDOW_CHUNKS = 4;
    static constexpr u32 WINDOW_ROOM_LIMIT = 0x40000;
    // Held bytes that move are placed so that a byte's address and its file position agree modulo this: the
    // worker's copy out of the page cache then runs with source and destination aligned alike.
    static constexpr u32 WINDOW_ALIGNMENT = 4096;

    // The stream starts at the file's current position with an empty buffer; size is the record's size.
    FileInputStream(Allocator &allocator, const FileRecord &file, bool read_ahead);
    ~FileInputStream() override;

    void seek(u64 position) override;
    // The chunk size; 0 cancels an outstanding read (its bytes are forgotten) and stops reading ahead, later
    // refills reading synchronously in chunks of the default size.
    void set_read_ahead(u32 bytes) override;
    void refill(u32 minimum) override;
    bool ready() override;

    const FileRecord &file() const { return m_file; }
    u32 chunk_size() const { return m_chunk; }
    // Bytes of a started read that has not been completed yet (0 when none).
    u32 pending_read_bytes() const { return m_pending_size; }
    // Bytes held in the array, consumed or not, a pending read's included.
    u32 held_bytes() const { return m_buffer.size() - m_window; }
    // Where the held bytes start in the array (0 after a move to the front), and the array's room in bytes.
    u32 window_offset() const { return m_window; }
    u32 room_bytes() const { return m_buffer.capacity(); }

private:
    // caller_waits: the refill will wait for the read this starts (it holds too little for its minimum).
    void fill(bool caller_waits);
    // Makes the array at least room bytes long; answers where the held bytes go so that n bytes fit after them:
    // where they are, or near the front when they must move (the caller moves them).
    u32 make_room(u32 room, u32 n);
    // The logical capacity a fill works with now (the largest need so far), and the bytes a fill reads after held.
    u32 fill_capacity() const;
    u32 fill_size(u32 held) const;
    // Where held bytes that move go: near the front, at the offset that keeps the array aligned with the file.
    u32 front_offset() const;
    // When the next fill would move the held bytes and the started read has not begun, moves only the bytes
    // before it and points the read right after them.
    void place_pending_at_front();
    // Moves the held bytes to offset in the array.
    void move_window(u32 offset);
    // Waits for the outstanding read and makes its bytes part of the array (fewer when the file ended early).
    void complete_pending();
    // Forgets the outstanding read: its bytes leave the array unread.
    void cancel_pending();
    // Ends the outstanding read with moved of its bytes in the array.
    void finish_pending(u32 moved);
    void reset_window(u32 valid);

    FileRecord m_file;
    bool m_read_ahead;
    bool m_ahead_stopped = false;
    // -1: no read outstanding; -2: a read that this thread carries out when it is needed; else the file-queue id.
    i32 m_request = -1;
    u32 m_chunk = DEFAULT_CHUNK_SIZE;
    u64 m_pending_offset = 0;
    u32 m_pending_size = 0;
    // The capacity that decides how much a fill reads (the largest two-chunk or one-chunk need so far). The array
    // itself is longer when reading ahead: the held bytes are a window at m_window that slides forward.
    u32 m_logical_capacity = 0;
    u32 m_window = 0;
    Array<u8> m_buffer;
};

} // namespace ironfern
