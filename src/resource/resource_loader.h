// The "resource_loader" thread: takes ResourceLoadRequests from the ResourceManager in order, reads bundle indexes,
// finds each resource's bytes in its bundle or in the data source, runs the type's load callback on them (or copies
// the raw bytes), and hands every request back, completed, in the order it took them.
// Threads: construction, destruction, push_request, try_pop_completed, pop_completed, cancel and exists on the main
// thread; open_stream on any thread holding the manager's lock; next_request/process_request on the loader thread.
// One lock guards both rings, outstanding, busy and who sleeps; it is never held while a request is processed or a
// semaphore waited on. Wake-ups are batched: the thread is released only when it sleeps for want of requests, and
// the main thread, asleep in pop_completed, when a fence or index comes back, when the thread runs out of work, or
// when COMPLETION_BATCH loads have piled up; pop_completed also looks again every millisecond, so a load callback
// that waits for the main thread to bring in what it finished is delayed, never stuck. The loader reports nothing
// itself: a resource listed without data comes back with missing set, one whose bytes could not all be read (or
// whose load read past them) with failed set. Without a thread (the system refused it, logged) every request comes
// back at once, loads failed, so waits end.

//   ResourceLoader loader(registry, database);  ResourceManager manager(loader);  ...  (manager goes first)
#pragma once

#include "foundation/event.h"
#include "foundation/proxy_allocator.h"
#include "foundation/ring_queue.h"
#include "os/critical_section.h"
#include "os/semaphore.h"
#include "resource/resource_load_request.h"

namespace ironfern {

class AsyncFile;
class DataSource;
class TempMemoryPool;
class ThreadRegistry;

class ResourceLoader {
public:
    // Completed loads that wake a main thread waiting in pop_completed while the thread still has work.
    static constexpr u32 COMPLETION_BATCH = 32;
    // Pieces in which a type without a load callback has its bytes read.
    static constexpr u32 RAW_READ_PIECE = 0x100000;

    // data_source: loose development data, or null when the game runs from bundles only.
    ResourceLoader(ThreadRegistry &thread_registry, DataSource *data_source);
    ~ResourceLoader();
    ResourceLoader(const ResourceLoader &) = delete;
    ResourceLoader &operator=(const ResourceLoader &) = delete;

    void push_request(const ResourceLoadRequest &request);
    // False at once when no completed request is ready.
    bool try_pop_completed(ResourceLoadRequest &out_request);
    // Blocks for the next completed request; false at once when nothing is outstanding.
    bool pop_completed(ResourceLoadRequest &out_request);
    // Marks the oldest queued load of (type, name, fence number) cancelled; true unless it was marked skip. False
    // when the thread has taken it already or none matches.
    bool cancel(u64 type, u64 name, u32 fence_number);
    bool exists(u64 type, u64 name) const;
    // With a source, that bundle's stream range; without, the data source's stream of (type, name), narrowed to
    // {offset, size} unless offset is NO_STREAM. Allocated from allocator (make_delete it); null when there is no
    // stream to open.
    AsyncFile *open_stream(u64 type, u64 name, BundleReader *source, u32 offset, u32 size, Allocator &allocator);

    // Loader thread.
    ResourceLoadRequest next_request();
    void process_request(TempMemoryPool &pool);

    u32 outstanding();
    bool busy();
    DataSource *data_source() const { return m_data_source; }
    u32 thread_id() const { return m_thread; }

private:
    static void thread_main(void *context);
    void run();
    // process_request, answering whether more requests are queued (and quit is not set).
    bool process_next(TempMemoryPool &pool);
    // A kind-1 request: finds the bytes, runs the load callback or copies them, and sets the result fields.
    void load_resource(ResourceLoadRequest &request, Allocator &temp);

    ThreadRegistry *m_thread_registry;
    DataSource *m_data_source;
    ProxyAllocator m_allocator;
    u32 m_outstanding = 0;
    RingQueue<ResourceLoadRequest> m_requests;
    RingQueue<ResourceLoadRequest> m_completed;
    CriticalSection m_lock;
    u32 m_thread = 0;
    bool m_quit = false;
    Event m_exit_event;
    Semaphore m_request_semaphore;
    Semaphore m_completed_semaphore;
    bool m_busy = false;
    // Set under the lock by a thread about to wait on its semaphore and cleared by the one that releases it, so
    // every release meets exactly one wait.
    bool m_thread_waiting = false;
    bool m_main_waiting = false;
};

} // namespace ironfern
