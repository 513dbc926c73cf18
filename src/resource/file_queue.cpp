#include "resource/file_queue.h"

#include "foundation/assert.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/thread_registry.h"
#include "os/clock.h"
#include "os/semaphore.h"
#include "os/thread.h"
#include "resource/file_system.h"

#include <cstring>

namespace ironfern {

namespace file_queue_detail {

std::atomic<FileQueue *> g_file_queue{nullptr};

// Set on a queue's worker thread; asking the kernel for the thread id on every wait costs a system call.
thread_local const FileQueue *t_worker_of = nullptr;

// Ids stay non-negative when the counter wraps: negative values mean "no request" to the callers.
constexpr u32 ID_MASK = 0x7fffffff;

// About 80 microseconds of polling before a thread sleeps: a chunk read from the page cache, or the consumer's work
// between two chunks, fits in it, and a wake-up from sleep costs more than that on a loaded or virtual machine.
constexpr u32 SPIN_ATTEMPTS = 4000;
// A queued in-place read is left to its owner for about as long as copying it out of the page cache takes (at some
// GRACE_BYTES_PER_MICROSECOND, at most the polling time above): a consumer that is back within that time reads it on
// its own core, where its bytes are read next; one that takes longer has it read in the background, started that
// little bit later. Measured on the system clock, not in polling attempts: a pause instruction lasts anything
// from a few to over a hundred cycles depending on the processor.
constexpr u32 GRACE_BYTES_PER_MICROSECOND = 4096;
constexpr u32 GRACE_LIMIT_MICROSECONDS = 80;

inline void cpu_relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Takes a count of semaphore, polling for a while before blocking. Polling costs no system call, and a count
// released while this thread polls costs the releasing thread none either.
inline void spin_then_wait(Semaphore &semaphore)
{
    for (u32 i = 0; i < SPIN_ATTEMPTS; ++i) {
        if (semaphore.wait_timeout(0))
            return;
        cpu_relax();
    }
    semaphore.wait();
}

// Microseconds the worker leaves request to a waiting owner before it starts it itself; 0 for none.
inline u32 owner_grace(const FileRequest &request)
{
    if (request.kind != FileRequestKind::READ || !request.in_place)
        return 0;
    const u32 microseconds = request.size / GRACE_BYTES_PER_MICROSECOND + 1;
    return microseconds < GRACE_LIMIT_MICROSECONDS ? microseconds : GRACE_LIMIT_MICROSECONDS;
}

// Polls until claims moves from seen or the grace is over; the real clock even when a test installs another one,
// so a held clock can never hold the worker.
inline void wait_for_claim(const std::atomic<u32> &claims, u32 seen, u32 grace_microseconds)
{
    Clock &clock = system_clock();
    const u64 end = clock.counter() + u64(grace_microseconds) * clock.frequency() / 1000000;
    while (claims.load(std::memory_order_relaxed) == seen) {
        for (u32 i = 0; i < 8; ++i)
            cpu_relax();
        if (clock.counter() >= end)
            return;
    }
}

} // namespace file_queue_detail

FileQueue::FileQueue(Allocator &backing, ThreadRegistry &registry)
    : m_allocator("FileQueue", backing, 1), m_registry(&registry), m_active(m_allocator), m_pending(m_allocator),
      m_semaphore_pool(m_allocator)
{
    m_worker_thread = registry.create_thread("file_queue", worker_main, this, THREAD_PRIORITY_NORMAL, 0);
}

FileQueue::~FileQueue()
{
    if (!m_stop.load(std::memory_order_acquire))
        shutdown_worker();
    // The pending ring only holds copies; what they own belongs to the active records. A close that never ran is
    // carried out here: dropping it would leak the handle for the rest of the process.
    FileRequest pending;
    while (m_pending.pop_front(pending))
        if (pending.kind == FileRequestKind::CLOSE)
            close_file(pending.file);
    for (u32 i = 0; i < m_spare_count; ++i)
        m_allocator.deallocate(m_spare_buffers[i].pointer);
    m_spare_count = 0;
    for (FileRequest &request : m_active) {
        if (request.private_buffer)
            m_allocator.deallocate(request.private_buffer);
        request.private_buffer = nullptr;
        if (request.result)
            destroy_stream(request.result);
        request.result = nullptr;
        m_allocator.make_delete(request.semaphore);
    }
    m_active.set_capacity(0);
    for (Semaphore *semaphore : m_semaphore_pool)
        m_allocator.make_delete(semaphore);
    m_semaphore_pool.set_capacity(0);
    // The ring's slots are the one block still held (they go with the member); anything more is a stream that
    // will be freed into a dead allocator.
    const u64 ring_blocks = m_pending.size() ? 1 : 0;
    if (m_allocator.live_blocks() > ring_blocks)
        log_error("FileQueue", format_message("%llu blocks are still in use at shutdown: streams opened through the "
                                              "file queue must be gone before it",
                                              (unsigned long long)(m_allocator.live_blocks() - ring_blocks)));
}

void FileQueue::shutdown_worker()
{
    m_stop.store(true, std::memory_order_release);
    m_wake.release(1);
    if (m_worker_thread != 0)
        m_registry->join(m_worker_thread);
}

void FileQueue::worker_main(void *context)
{
    static_cast<FileQueue *>(context)->run_worker();
}

void FileQueue::run_worker()
{
    file_queue_detail::t_worker_of = this;
    for (;;) {
        file_queue_detail::spin_then_wait(m_wake);
        if (m_stop.load(std::memory_order_acquire))
            return;
        // Without the lock: a read left to its owner for a moment is usually claimed within it, and then the worker
        // has touched none of the lines the owner's own bookkeeping uses. Claims take only the head, so a claim
        // during the wait took the read this loop's count was for (or, if the hint was already the next head's,
        // one whose count is spare): nothing is left to do for it.
        const u32 claims = m_claims.load(std::memory_order_acquire);
        const u32 grace = m_head_grace.load(std::memory_order_acquire);
        if (grace != 0) {
            file_queue_detail::wait_for_claim(m_claims, claims, grace);
            if (m_claims.load(std::memory_order_acquire) != claims)
                continue;
            if (m_stop.load(std::memory_order_acquire))
                return;
        }
        FileRequest request;
        bool skip = false;
        {
            ScopedCriticalSection lock(m_lock);
            if (m_carrying_out) {
                // A waiting thread is carrying out its own read: the next request starts only after it, and that
                // thread hands back the count this loop took (every one, however often the worker comes by).
                ++m_deferred_wakes;
                continue;
            }
            if (!m_pending.pop_front(request))
                continue; // its request was claimed by the thread waiting for it
            publish_head_grace();
            skip = !start(request);
        }
        if (!skip)
            carry_out(request);
        InputStream *orphan = nullptr;
        {
            ScopedCriticalSection lock(m_lock);
            orphan = settle(request, skip);
        }
        if (orphan)
            destroy_stream(orphan);
        m_carried_out.fetch_add(1, std::memory_order_acq_rel);
        request.semaphore->release(1);
    }
}

void FileQueue::publish_head_grace()
{
    const FileRequest *head = m_pending.peek_front();
    m_head_grace.store(head ? file_queue_detail::owner_grace(*head) : 0, std::memory_order_release);
}

bool FileQueue::start(const FileRequest &request)
{
    if (request.in_place) {
        // Released before it started: its destination may already hold other bytes of its owner.
        const FileRequest *active = find(request.id);
        if (!active || active->cancelled)
            return false;
        m_reading_in_place = request.id;
    }
    m_carrying_out = true;
    return true;
}

bool FileQueue::try_claim(const FileRequest &request, FileRequest &out_claimed)
{
    // The queue runs one request at a time in submission order, so a waiter may only take the request the worker
    // would take next, and only while the worker is not carrying out another one. Opens and closes stay on the
    // worker: only a read is cheap and safe to run on whichever thread waits for it.
    if (request.kind != FileRequestKind::READ || request.cancelled || m_carrying_out ||
        m_stop.load(std::memory_order_acquire) || file_queue_detail::t_worker_of == this)
        return false;
    const FileRequest *head = m_pending.peek_front();
    if (!head || head->id != request.id)
        return false;
    m_pending.pop_front(out_claimed);
    publish_head_grace();
    m_claims.fetch_add(1, std::memory_order_release);
    start(out_claimed); // not cancelled, so it starts
    return true;
}

void FileQueue::carry_out(FileRequest &request)
{
    switch (request.kind) {
    case FileRequestKind::READ: {
        void *into = request.private_buffer ? request.private_buffer : request.destination;
        request.moved = read_file_at(request.file, request.offset, into, request.size);
        break;
    }
    case FileRequestKind::OPEN: {
        InputStreamOrError opened = request.file_system->open_input(request.path, m_allocator, true);
        // The request keeps the bare stream until it is taken; the reference the file system made is given up.
        request.result = opened.stream.detach();
        opened.stream.reset();
        break;
    }
    case FileRequestKind::CLOSE:
        close_file(request.file);
        break;
    }
}

InputStream *FileQueue::settle(const FileRequest &request, bool skipped)
{
    InputStream *orphan = nullptr;
    if (!skipped) {
        if (FileRequest *active = find(request.id)) {
            active->moved = request.moved;
            active->result = request.result;
        } else {
            orphan = request.result;
        }
        if (request.in_place)
            m_reading_in_place = -1;
        m_carrying_out = false;
    }
    if (m_deferred_wakes != 0 && !m_carrying_out) {
        m_wake.release(m_deferred_wakes);
        m_deferred_wakes = 0;
    }
    return orphan;
}

Semaphore *FileQueue::take_semaphore()
{
    if (!m_semaphore_pool.empty()) {
        Semaphore *semaphore = m_semaphore_pool.back();
        m_semaphore_pool.pop_back();
        return semaphore;
    }
    return m_allocator.make_new<Semaphore>(0u);
}

i32 FileQueue::submit(FileRequest &request, bool claim_if_idle)
{
    bool claimed = false;
    {
        ScopedCriticalSection lock(m_lock);
        request.id = i32(m_next_id++ & file_queue_detail::ID_MASK);
        request.semaphore = take_semaphore();
        m_active.push_back(request);
        // Idle: nothing queued before it and nothing being carried out, so running it here keeps the order. The
        // worker is not woken for it at all.
        claimed = claim_if_idle && m_pending.empty() && !m_carrying_out &&
                  !m_stop.load(std::memory_order_acquire) && file_queue_detail::t_worker_of != this;
        if (claimed) {
            if (request.in_place)
                m_reading_in_place = request.id;
            m_carrying_out = true;
        } else {
            m_pending.push_back(request);
            if (m_pending.count() == 1)
                publish_head_grace();
            m_wake.release(1);
        }
    }
    if (claimed)
        carry_out_claimed(request, false);
    return request.id;
}

u32 FileQueue::carry_out_claimed(FileRequest &request, bool release_after)
{
    carry_out(request);
    u32 moved = 0;
    InputStream *orphan = nullptr;
    {
        ScopedCriticalSection lock(m_lock);
        settle(request, false);
        m_carried_out.fetch_add(1, std::memory_order_acq_rel);
        // Carried out and completed in one step: the semaphore is neither signalled nor consumed, as if this
        // thread had done both.
        if (FileRequest *active = find(request.id)) {
            complete(*active);
            moved = active->moved;
            if (active->cancelled || release_after) {
                orphan = active->result;
                active->result = nullptr;
                remove(*active);
            }
        }
    }
    if (orphan)
        destroy_stream(orphan);
    reap();
    return moved;
}

i32 FileQueue::submit_open(FileSystem &file_system, const char *path)
{
    const u64 length = std::strlen(path);
    if (length > MAX_PATH_BYTES) {
        log_error("FileQueue", format_message("Cannot open `%s`: the path is longer than %u bytes", path,
                                              MAX_PATH_BYTES));
        return -1;
    }
    FileRequest request;
    request.kind = FileRequestKind::OPEN;
    request.file_system = &file_system;
    std::memcpy(request.path, path, length + 1);
    return submit(request, false);
}

i32 FileQueue::submit_read(const FileRecord &file, u64 offset, void *destination, u32 size, bool in_place,
                           bool claim_if_idle)
{
    FileRequest request;
    request.kind = FileRequestKind::READ;
    request.file = file;
    request.offset = offset;
    request.destination = destination;
    request.size = size;
    request.in_place = in_place;
    if (!in_place)
        request.private_buffer = take_private_buffer(size);
    return submit(request, claim_if_idle);
}

i32 FileQueue::read_async(const FileRecord &file, u64 offset, void *destination, u32 size)
{
    return submit_read(file, offset, destination, size, false, false);
}

i32 FileQueue::read_async_in_place(const FileRecord &file, u64 offset, void *destination, u32 size)
{
    return submit_read(file, offset, destination, size, true, false);
}

bool FileQueue::retarget_in_place(i32 id, void *destination)
{
    ScopedCriticalSection lock(m_lock);
    FileRequest *head = m_pending.peek_front();
    FileRequest *active = find(id);
    // Only a read still waiting at the head of the ring: the worker takes its destination from there when it
    // starts it, and a waiter claims it from there.
    if (!head || head->id != id || !head->in_place || !active)
        return false;
    head->destination = destination;
    active->destination = destination;
    return true;
}

i32 FileQueue::read_in_place_now_or_queue(const FileRecord &file, u64 offset, void *destination, u32 size)
{
    return submit_read(file, offset, destination, size, true, true);
}

u32 FileQueue::read_sync(const FileRecord &file, u64 offset, void *destination, u32 size)
{
    if (file_queue_detail::t_worker_of == this)
        return read_file_at(file, offset, destination, size); // the worker cannot wait for itself
    FileRequest request;
    request.kind = FileRequestKind::READ;
    request.file = file;
    request.offset = offset;
    request.destination = destination;
    request.size = size;
    const i32 id = submit(request, true);
    const u32 moved = wait(id);
    release(id);
    return moved;
}

void FileQueue::close_file_async(const FileRecord &file)
{
    FileRequest request;
    request.kind = FileRequestKind::CLOSE;
    request.file = file;
    release(submit(request, false));
}

FileRequest *FileQueue::find(i32 id)
{
    if (id < 0)
        return nullptr;
    for (FileRequest &request : m_active)
        if (request.id == id)
            return &request;
    return nullptr;
}

void FileQueue::complete(FileRequest &request)
{
    request.done = true;
    if (!request.private_buffer)
        return;
    if (!request.cancelled)
        std::memcpy(request.destination, request.private_buffer, request.moved);
    give_back_private_buffer(request.private_buffer, request.size);
    request.private_buffer = nullptr;
}

void *FileQueue::take_private_buffer(u32 size)
{
    {
        ScopedCriticalSection lock(m_lock);
        for (u32 i = 0; i < m_spare_count; ++i) {
            if (m_spare_buffers[i].size < size)
                continue;
            void *buffer = m_spare_buffers[i].pointer;
            m_spare_buffers[i] = m_spare_buffers[--m_spare_count];
            return buffer;
        }
    }
    MemoryBlock block = m_allocator.allocate(size ? size : 1, 4);
    if (!block.pointer)
        allocation_failed(m_allocator, size, 4);
    return block.pointer;
}

void FileQueue::give_back_private_buffer(void *buffer, u32 size)
{
    // The block may be larger than the request that used it last; its own size is what a later request can use.
    u64 usable = m_allocator.allocated_size(buffer);
    if (usable < size)
        usable = size;
    if (usable > SPARE_BUFFER_LIMIT) {
        m_allocator.deallocate(buffer);
        return;
    }
    if (m_spare_count == SPARE_BUFFER_COUNT) {
        // The newest buffer stays: it is the size the current readers use.
        m_allocator.deallocate(m_spare_buffers[0].pointer);
        m_spare_buffers[0] = m_spare_buffers[--m_spare_count];
    }
    m_spare_buffers[m_spare_count++] = {buffer, u32(usable)};
}

void FileQueue::remove(FileRequest &request)
{
    if (request.cancelled)
        m_cancelled.store(m_cancelled.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
    m_semaphore_pool.push_back(request.semaphore);
    const u32 index = u32(&request - m_active.data());
    if (index + 1 != m_active.size())
        m_active[index] = m_active.back();
    m_active.pop_back();
}

bool FileQueue::reap_one(InputStream *&out_stream)
{
    ScopedCriticalSection lock(m_lock);
    for (FileRequest &request : m_active) {
        // Testing the semaphore takes the worker's signal, so exactly one party ever consumes it.
        if (!request.cancelled || request.done || !request.semaphore->wait_timeout(0))
            continue;
        out_stream = request.result;
        request.result = nullptr;
        complete(request);
        remove(request);
        return true;
    }
    return false;
}

void FileQueue::reap()
{
    // Most completions find nothing to reap: a stream waits for its reads and releases them done.
    if (m_cancelled.load(std::memory_order_acquire) == 0)
        return;
    InputStream *stream = nullptr;
    while (reap_one(stream)) {
        if (stream)
            destroy_stream(stream);
        stream = nullptr;
    }
}

void FileQueue::destroy_stream(InputStream *stream)
{
    m_allocator.make_delete(stream);
}

u32 FileQueue::wait(i32 id)
{
    return wait_for(id, false);
}

u32 FileQueue::wait_and_release(i32 id)
{
    return wait_for(id, true);
}

u32 FileQueue::wait_for(i32 id, bool release_after)
{
    const bool on_worker = file_queue_detail::t_worker_of == this;
    IRONFERN_ASSERT(!on_worker, "FileQueue", "the file_queue thread cannot wait for a request it has yet to carry out");
    if (on_worker)
        return 0;
    Semaphore *semaphore = nullptr;
    FileRequest claimed;
    bool claim = false;
    InputStream *untaken = nullptr;
    u32 done_moved = 0;
    {
        ScopedCriticalSection lock(m_lock);
        FileRequest *request = find(id);
        if (!request)
            return 0;
        if (request->done && !release_after)
            return request->moved;
        if (request->done) {
            done_moved = request->moved;
            untaken = request->result;
            request->result = nullptr;
            remove(*request);
        } else {
            // Rather than sleep while the worker gets round to it, this thread does the read itself, on its own
            // core, where the caller will read the bytes next.
            claim = try_claim(*request, claimed);
            semaphore = request->semaphore;
        }
    }
    if (!semaphore) {
        // Done before, and released here.
        if (untaken)
            destroy_stream(untaken);
        return done_moved;
    }
    if (claim)
        return carry_out_claimed(claimed, release_after);
    file_queue_detail::spin_then_wait(*semaphore);
    u32 moved = 0;
    InputStream *orphan = nullptr;
    {
        ScopedCriticalSection lock(m_lock);
        if (FileRequest *request = find(id)) {
            complete(*request);
            moved = request->moved;
            // Waiting on a request already released: nobody will release it again, and its signal is spent, so
            // reaping would never find it.
            if (request->cancelled || release_after) {
                orphan = request->result;
                request->result = nullptr;
                remove(*request);
            }
        }
    }
    if (orphan)
        destroy_stream(orphan);
    reap();
    return moved;
}

bool FileQueue::is_done(i32 id, u32 *out_moved)
{
    u32 moved = 0;
    bool completed_now = false;
    InputStream *orphan = nullptr;
    {
        ScopedCriticalSection lock(m_lock);
        FileRequest *request = find(id);
        if (request && !request->done) {
            if (!request->semaphore->wait_timeout(0))
                return false;
            complete(*request);
            completed_now = true;
        }
        if (request)
            moved = request->moved;
        if (completed_now && request->cancelled) {
            orphan = request->result;
            request->result = nullptr;
            remove(*request);
        }
    }
    if (orphan)
        destroy_stream(orphan);
    if (completed_now)
        reap();
    if (out_moved)
        *out_moved = moved;
    return true;
}

void FileQueue::release(i32 id)
{
    InputStream *untaken = nullptr;
    bool in_progress = false;
    {
        ScopedCriticalSection lock(m_lock);
        FileRequest *request = find(id);
        if (!request)
            return;
        if (!request->done && m_reading_in_place != id) {
            if (!request->cancelled)
                m_cancelled.store(m_cancelled.load(std::memory_order_relaxed) + 1, std::memory_order_release);
            request->cancelled = true;
            return;
        }
        if (!request->done) {
            in_progress = true;
        } else {
            untaken = request->result;
            request->result = nullptr;
            remove(*request);
        }
    }
    if (in_progress) {
        // The worker is writing into the owner's memory right now: the owner may reuse or free it once this
        // returns, so the read is seen to its end (a bounded wait of one read) and dropped like a done request.
        wait(id);
        release(id);
        return;
    }
    if (untaken)
        destroy_stream(untaken);
}

SharedRef<InputStream> FileQueue::take_result(i32 id)
{
    InputStream *stream = nullptr;
    {
        ScopedCriticalSection lock(m_lock);
        if (FileRequest *request = find(id)) {
            stream = request->result;
            request->result = nullptr;
        }
    }
    if (!stream)
        return {};
    return SharedRef<InputStream>::adopt(stream, m_allocator);
}

u32 FileQueue::active_count()
{
    ScopedCriticalSection lock(m_lock);
    return m_active.size();
}

FileQueue *create_file_queue(Allocator &allocator, ThreadRegistry &registry)
{
    IRONFERN_ASSERT(file_queue() == nullptr, "FileQueue", "the process has a file queue already");
    MemoryBlock block = allocator.allocate(sizeof(FileQueue), alignof(FileQueue));
    if (!block.pointer) {
        log_error("FileQueue", "Cannot allocate the file queue; file work runs on the calling threads");
        return nullptr;
    }
    FileQueue *queue = new (block.pointer) FileQueue(*default_allocator(), registry);
    if (!queue->has_worker()) {
        // A queue without its worker would leave every request waiting for ever.
        log_error("FileQueue", "Cannot start the \"file_queue\" thread; file work runs on the calling threads");
        allocator.make_delete(queue);
        return nullptr;
    }
    file_queue_detail::g_file_queue.store(queue, std::memory_order_release);
    return queue;
}

void destroy_file_queue(Allocator &allocator)
{
    FileQueue *queue = file_queue();
    if (!queue)
        return;
    queue->shutdown_worker();
    file_queue_detail::g_file_queue.store(nullptr, std::memory_order_release);
    allocator.make_delete(queue);
}

FileQueue *file_queue()
{
    return file_queue_detail::g_file_queue.load(std::memory_order_acquire);
}

u32 read_sync(const FileRecord &file, u64 offset, void *destination, u32 size)
{
    if (FileQueue *queue = file_queue())
        return queue->read_sync(file, offset, destination, size);
    return read_file_at(file, offset, destination, size);
}

void close_file_async(const FileRecord &file)
{
    if (FileQueue *queue = file_queue())
        queue->close_file_async(file);
    else
        close_file(file);
}

} // namespace ironfern
