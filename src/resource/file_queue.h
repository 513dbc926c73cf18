// The file queue: one "file_queue" worker thread opens files, reads byte ranges and closes handles strictly in the
// order the requests arrive, while callers go on and later wait for, poll or release their requests by id. One
// queue per process, reached through file_queue(); read_sync and close_file_async do the work on the calling thread
// when there is none. The bytes of an asynchronous read land in a private buffer and are copied to the destination
// only by the thread that completes the request (wait or is_done), never by the worker; a request released before
// it was carried out never writes its destination and is reaped at a later completion. An in-place read (a stream
// reading ahead into its own array) skips the private buffer and its copy: the worker reads straight into the
// destination, and releasing it never returns while the worker is still writing there. A thread about to block on
// a read the worker has not started carries it out itself when the order allows (nothing queued before it, nothing
// being carried out), on its own core and with no hand-off; the worker gives an in-place read's owner about the
// time the read takes to come for it before starting it.
// Any thread may submit; an id belongs to its submitter until it releases it. An unknown or released id counts as
// done (nothing to wait for); an over-long path is refused with an error (id -1). Out of memory ends the process.
#pragma once

#include "foundation/array.h"
#include "foundation/proxy_allocator.h"
#include "foundation/ring_queue.h"
#include "os/critical_section.h"
#include "os/semaphore.h"
#include "resource/file_record.h"
#include "resource/input_stream.h"
#include "resource/shared_ref.h"

#include <atomic>

namespace ironfern {

class FileSystem;
class ThreadRegistry;

enum class FileRequestKind : i32 { READ = 0, OPEN = 1, CLOSE = 2 };

// One request, copied by value between the active list and the pending ring.
struct FileRequest {
    static constexpr u32 PATH_CAPACITY = 256; // 255 bytes of text and the terminator

    i32 id = -1;
    Semaphore *semaphore = nullptr; // signalled once by the worker when the request has been carried out
    FileRequestKind kind = FileRequestKind::READ;
    bool done = false;      // completed by a waiting or polling thread
    bool cancelled = false; // released before it was done
    FileRecord file;
    u64 offset = 0;
    FileSystem *file_system = nullptr;
    void *destination = nullptr;
    void *private_buffer = nullptr; // read_async only: the worker's bytes, copied to destination at completion
    bool in_place = false;          // read_async_in_place: a release must not return while the worker reads
    u32 size = 0;
    u32 moved = 0;                  // read: the bytes the worker actually read
    InputStream *result = nullptr;  // open: the stream, owned by the request until taken; null when it failed
    char path[PATH_CAPACITY] = {};
};

class FileQueue {
public:
    static constexpr u32 MAX_PATH_BYTES = FileRequest::PATH_CAPACITY - 1;

    // Starts the worker through registry; has_worker() is false when the system refused the thread. Request
    // buffers, semaphores and opened streams come from a locked "FileQueue" proxy over backing.
    FileQueue(Allocator &backing, ThreadRegistry &registry);
    // Stops the worker (see shutdown_worker), then frees what the requests still hold without carrying out
    // anything more: pending closes are the one exception, done here so no handle is lost.
    ~FileQueue();
    FileQueue(const FileQueue &) = delete;
    FileQueue &operator=(const FileQueue &) = delete;

    // Opens path through file_system on the worker, with read-ahead and this queue as the stream's allocator.
    // -1, logged under "FileQueue", for a path longer than MAX_PATH_BYTES (cutting it could open another file).
    i32 submit_open(FileSystem &file_system, const char *path);
    // size bytes at offset into destination, which must stay valid until the request is completed or released.
    i32 read_async(const FileRecord &file, u64 offset, void *destination, u32 size);
    // As read_async, but the worker reads straight into destination, which belongs to the request until it is
    // completed or released: the caller neither reads nor writes those bytes before then. Released before the
    // worker starts it, it reads nothing; released while the worker reads it, release waits for that read to end,
    // so the destination is never written once release has returned.
    i32 read_async_in_place(const FileRecord &file, u64 offset, void *destination, u32 size);
    // As read_async_in_place, for a caller that waits for the id straight away: when the queue is idle the read is
    // carried out on this thread before the call returns (the id is then done), else it is queued behind the rest.
    i32 read_in_place_now_or_queue(const FileRecord &file, u64 offset, void *destination, u32 size);
    // Points an in-place read that nobody has started yet (it waits at the head of the queue) at another
    // destination of the same size, so its owner can rearrange its buffer first; false, with nothing changed, when
    // the read may already have begun or is not next in line.
    bool retarget_in_place(i32 id, void *destination);
    // Reads straight into destination, in order behind every request submitted before, and waits; answers the
    // bytes read. An idle queue lets this thread do the read itself.
    u32 read_sync(const FileRecord &file, u64 offset, void *destination, u32 size);
    // Closes on the worker after every request submitted before; nothing to release.
    void close_file_async(const FileRecord &file);

    // Blocks (after a short spin: most reads end within microseconds) until the request has been carried out and
    // completes it; answers the bytes a read moved (0 for other kinds and for an unknown id, which counts as done).
    // A read that is next in line while the worker is between requests is carried out here instead. Never on the
    // worker thread, and only by the id's owner: a release from another thread must not race it.
    u32 wait(i32 id);
    // wait, then release, in one step (a reading stream's every chunk).
    u32 wait_and_release(i32 id);
    // Completes the request when the worker has carried it out, without blocking; true for an unknown id.
    bool is_done(i32 id, u32 *out_moved = nullptr);
    // Drops the request: a done one at once (with an untaken stream), an unfinished one when it is reaped.
    void release(i32 id);
    // The opened stream of a completed open, in a reference counted on this queue; empty when the open failed or
    // the stream was taken already.
    SharedRef<InputStream> take_result(i32 id);

    // Sets the stop flag, wakes the worker and joins it. A request being carried out finishes; those still
    // pending are never started. Called once, before the queue goes.
    void shutdown_worker();

    bool has_worker() const { return m_worker_thread != 0; }
    u32 worker_thread() const { return m_worker_thread; }
    ProxyAllocator &allocator() { return m_allocator; }
    // Diagnostics: requests the worker has carried out, requests not yet removed, and whether shutdown began.
    u32 carried_out() const { return m_carried_out.load(std::memory_order_acquire); }
    u32 active_count();
    bool stop_requested() const { return m_stop.load(std::memory_order_acquire); }

private:
    static void worker_main(void *context);
    void run_worker();
    // Runs the request's file work on the calling thread, leaving what it produced (bytes moved, opened stream)
    // in the copy; no lock held.
    void carry_out(FileRequest &request);
    // Carries out a request this thread claimed and completes it (its semaphore is never touched); answers the
    // bytes moved.
    u32 carry_out_claimed(FileRequest &request, bool release_after);
    u32 wait_for(i32 id, bool release_after);
    // claim_if_idle: a read the caller waits for at once runs here when nothing is queued or being carried out.
    i32 submit(FileRequest &request, bool claim_if_idle);
    i32 submit_read(const FileRecord &file, u64 offset, void *destination, u32 size, bool in_place,
                    bool claim_if_idle);
    // Under the lock.
    FileRequest *find(i32 id);
    // Marks a request taken from the ring as being carried out; false for an in-place read released before it
    // started, which is then skipped.
    bool start(const FileRequest &request);
    // Sets m_head_grace from the ring's head; under the lock, whenever the head changes.
    void publish_head_grace();
    // Takes request from the ring for the calling thread when it is next in line and the worker is between
    // requests; false when it must be left to the worker.
    bool try_claim(const FileRequest &request, FileRequest &out_claimed);
    // Stores what carrying out produced in the active record and ends the carrying out; answers an opened stream
    // whose request is gone, for the caller to destroy after the lock.
    InputStream *settle(const FileRequest &request, bool skipped);
    void complete(FileRequest &request);
    void remove(FileRequest &request);
    Semaphore *take_semaphore();
    // Removes one cancelled request the worker has carried out; false when there is none. Its untaken stream is
    // handed out for destruction after the lock is left (a stream's destructor submits its close).
    bool reap_one(InputStream *&out_stream);
    void reap();
    void destroy_stream(InputStream *stream);
    // Private buffers are kept for reuse: a reading stream frees one chunk-sized buffer as it asks for the next,
    // and fresh large blocks cost page faults and unmaps on every chunk.
    void *take_private_buffer(u32 size);
    void give_back_private_buffer(void *buffer, u32 size);

    ProxyAllocator m_allocator;
    ThreadRegistry *m_registry;
    u32 m_worker_thread = 0;
    CriticalSection m_lock;
    u32 m_next_id = 0;
    Array<FileRequest> m_active;
    RingQueue<FileRequest> m_pending;
    Array<Semaphore *> m_semaphore_pool;
    struct SpareBuffer {
        void *pointer;
        u32 size;
    };
    static constexpr u32 SPARE_BUFFER_COUNT = 2;
    static constexpr u32 SPARE_BUFFER_LIMIT = 1u << 20;
    SpareBuffer m_spare_buffers[SPARE_BUFFER_COUNT] = {};
    u32 m_spare_count = 0;
    // The in-place read being carried out, -1 when none; under the lock.
    i32 m_reading_in_place = -1;
    // A request is being carried out (by the worker, or by a waiter that claimed it); under the lock.
    bool m_carrying_out = false;
    // Wake-ups the worker took while a waiter carried out its claim; that waiter gives them back. Under the lock.
    u32 m_deferred_wakes = 0;
    // What the worker reads while it polls, on one line of their own: a submission writes the grace and the wake-up
    // together, and a claim the grace and the claim count, so each crosses to the worker's core as one line, and the
    // owner's other bookkeeping stays off it. The microseconds the worker leaves the head of the ring to its owner
    // (0: none, or the ring is empty) as of the last head change; the reads taken from the ring by their waiters;
    // the worker's wake-ups.
    alignas(64) std::atomic<u32> m_head_grace{0};
    std::atomic<u32> m_claims{0};
    Semaphore m_wake{0u};
    // Released requests not yet removed (written under the lock): reaping has nothing to look for while it is 0.
    std::atomic<u32> m_cancelled{0};
    alignas(64) std::atomic<bool> m_stop{false};
    alignas(64) std::atomic<u32> m_carried_out{0};
};

// Builds the process-wide queue from allocator and sets file_queue() to it. Null, with file_queue() left null and
// the error logged, when the worker cannot be started. Main thread, while no other thread uses the queue.
FileQueue *create_file_queue(Allocator &allocator, ThreadRegistry &registry);
// Shuts the process-wide queue down and frees it to allocator; file_queue() is null from the moment the worker has
// stopped, so streams destroyed during the clean-up close their files directly.
void destroy_file_queue(Allocator &allocator);
FileQueue *file_queue();

// Through the queue when there is one, else on the calling thread. read_sync answers the bytes read.
u32 read_sync(const FileRecord &file, u64 offset, void *destination, u32 size);
void close_file_async(const FileRecord &file);

} // namespace ironfern
