#include "resource/resource_loader.h"

#include "foundation/assert.h"
#include "foundation/id_string.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/page_allocator.h"
#include "foundation/temp_allocator.h"
#include "foundation/temp_memory_pool.h"
#include "foundation/thread_context.h"
#include "foundation/thread_registry.h"
#include "os/thread.h"
#include "resource/async_file.h"
#include "resource/bundle_reader.h"
#include "resource/data_source.h"
#include "resource/stream_reader.h"

namespace ironfern {

ResourceLoader::ResourceLoader(ThreadRegistry &thread_registry, DataSource *data_source)
    : m_thread_registry(&thread_registry), m_data_source(data_source),
      m_allocator("resource_loader", *default_allocator(), 1), m_requests(m_allocator), m_completed(m_allocator),
      m_exit_event(false, false, "resource loader exited")
{
    m_thread =
        thread_registry.create_thread("resource_loader", &ResourceLoader::thread_main, this, THREAD_PRIORITY_NORMAL, 0);
    if (m_thread == 0)
        log_error("ResourceLoader", "Could not start the \"resource_loader\" thread; nothing will load");
}

ResourceLoader::~ResourceLoader()
{
    {
        ScopedCriticalSection lock(m_lock);
        m_quit = true;
        m_thread_waiting = false;
    }
    // Whether the thread sleeps or not: a count it does not wait for now it sees together with quit.
    m_request_semaphore.release(1);
    // Without a thread nobody would ever set the event.
    if (m_thread != 0) {
        m_exit_event.wait();
        m_thread_registry->join(m_thread);
    }
}

void ResourceLoader::thread_main(void *context)
{
    static_cast<ResourceLoader *>(context)->run();
}

void ResourceLoader::run()
{
    Allocator *pages = page_allocator();
    TempMemoryPool pool(pages ? static_cast<Allocator &>(*pages) : static_cast<Allocator &>(m_allocator), 4096, 1,
                        m_allocator);
    assign_thread_index();
    for (;;) {
        m_lock.enter();
        // The thread sleeps only when the queue is empty, so that a burst of requests costs one wake-up.
        while (!m_quit && m_requests.empty()) {
            m_thread_waiting = true;
            m_lock.leave();
            m_request_semaphore.wait();
            m_lock.enter();
        }
        const bool quit = m_quit;
        m_lock.leave();
        if (quit)
            break;
        while (process_next(pool)) {
        }
    }
    m_exit_event.set();
}

void ResourceLoader::push_request(const ResourceLoadRequest &request)
{
    IRONFERN_ASSERT(is_main_thread(true), "ResourceLoader", "main thread only");
    ScopedCriticalSection lock(m_lock);
    ++m_outstanding;
    if (m_thread == 0) {
        // Nobody would ever take it: the request comes back at once, a load as failed and an index as none, so
        // that waits end (with the manager's error per resource) instead of waiting for ever.
        ResourceLoadRequest completed = request;
        if (completed.kind == RESOURCE_REQUEST_LOAD && !completed.cancelled && !completed.skip)
            completed.failed = true;
        if (completed.kind == RESOURCE_REQUEST_BUNDLE_INDEX && completed.index_destination)
            *completed.index_destination = nullptr;
        m_completed.push_back(completed);
        return;
    }
    m_requests.push_back(request);
    if (m_thread_waiting) {
        m_thread_waiting = false;
        m_request_semaphore.release(1);
    }
}

ResourceLoadRequest ResourceLoader::next_request()
{
    ScopedCriticalSection lock(m_lock);
    ResourceLoadRequest request;
    m_requests.pop_front(request);
    m_busy = true;
    return request;
}

void ResourceLoader::process_request(TempMemoryPool &pool)
{
    process_next(pool);
}

bool ResourceLoader::process_next(TempMemoryPool &pool)
{
    TempAllocator temp(&pool);
    ResourceLoadRequest request = next_request();
    if (!request.cancelled && !request.skip) {
        if (request.kind == RESOURCE_REQUEST_BUNDLE_INDEX) {
            const PackageListing *index = request.source ? request.source->read_index() : nullptr;
            if (request.index_destination)
                *request.index_destination = index;
        } else if (request.kind == RESOURCE_REQUEST_LOAD) {
            load_resource(request, temp);
        }
    }
    bool wake = false;
    bool more = false;
    {
        ScopedCriticalSection lock(m_lock);
        m_completed.push_back(request);
        m_busy = false;
        more = !m_quit && !m_requests.empty();
        // A fence or an index is what the main thread waits for; plain loads only wake it in batches, or when the
        // thread has nothing left, so that it is not woken once per resource.
        if (m_main_waiting &&
            (request.kind != RESOURCE_REQUEST_LOAD || !more || m_completed.count() >= COMPLETION_BATCH)) {
            m_main_waiting = false;
            wake = true;
        }
    }
    if (wake)
        m_completed_semaphore.release(1);
    return more;
}

void ResourceLoader::load_resource(ResourceLoadRequest &request, Allocator &temp)
{
    StreamReader reader(temp);
    if (request.source) {
        BundleResource found(temp);
        request.source->find_resource(request.type, request.name, found);
        if (found.missing) {
            // A record the bundle could not give is an error; one it lists without data is merely missing.
            request.missing = !found.failed;
            request.failed = found.failed;
            return;
        }
        reader = found.reader;
        request.stream_offset = found.stream_offset;
        request.stream_size = found.stream_size;
    } else {
        SharedRef<InputStream> stream =
            m_data_source ? m_data_source->open_data(request.type, request.name, temp) : SharedRef<InputStream>();
        if (!stream) {
            request.failed = true;
            return;
        }
        reader = StreamReader(temp, stream);
    }
    Allocator &allocator = request.allocator ? *request.allocator : static_cast<Allocator &>(m_allocator);
    if (request.load) {
        request.data = request.load(request.user_data, request.name, reader, allocator, request.render_context);
    } else {
        // The resource's bytes as they are. The size is bounded by what the file can decode to, and the bytes are
        // read in pieces, so a size that the data does not back fails at the first piece that finds nothing
        // instead of filling the whole block.
        const u64 size = reader.size();
        if (size > 0xffffffffu) {
            request.failed = true;
            return;
        }
        MemoryBlock block = allocator.allocate(size ? size : 1, request.alignment);
        if (!block.pointer) {
            log_error("ResourceLoader",
                      format_message("Out of memory: %llu bytes for `%s` `%s` from allocator \"%s\"",
                                     (unsigned long long)size, format_id64(IdString64::from_id(request.type)),
                                     format_id64(IdString64::from_id(request.name)),
                                     allocator.name() ? allocator.name() : "(unnamed)"));
            request.failed = true;
            return;
        }
        u8 *bytes = static_cast<u8 *>(block.pointer);
        for (u64 at = 0; at < size && !reader.failed();) {
            const u32 piece = size - at < RAW_READ_PIECE ? u32(size - at) : RAW_READ_PIECE;
            reader.read_bytes(bytes + at, piece);
            at += piece;
        }
        request.data = block.pointer;
    }
    // Whatever the load made of bytes it did not get is not the resource.
    if (reader.failed())
        request.failed = true;
}

bool ResourceLoader::try_pop_completed(ResourceLoadRequest &out_request)
{
    IRONFERN_ASSERT(is_main_thread(true), "ResourceLoader", "main thread only");
    ScopedCriticalSection lock(m_lock);
    if (!m_completed.pop_front(out_request))
        return false;
    --m_outstanding;
    return true;
}

bool ResourceLoader::pop_completed(ResourceLoadRequest &out_request)
{
    IRONFERN_ASSERT(is_main_thread(true), "ResourceLoader", "main thread only");
    m_lock.enter();
    if (m_outstanding == 0) {
        m_lock.leave();
        return false;
    }
    while (m_completed.empty()) {
        m_main_waiting = true;
        m_lock.leave();
        // Plain loads are handed back in batches. A load callback that waits for the main thread to bring in what
        // it finished earlier (staging memory freed at bring-in, say) would wait for ever on a batch that never
        // fills: a bounded sleep turns that into a millisecond's delay.
        const bool woken = m_completed_semaphore.wait_timeout(1);
        m_lock.enter();
        if (!woken) {
            if (m_main_waiting) {
                m_main_waiting = false;
            } else {
                // The loader cleared the flag and its release is on the way: take it, so releases and waits pair.
                m_lock.leave();
                m_completed_semaphore.wait();
                m_lock.enter();
            }
        }
    }
    m_completed.pop_front(out_request);
    --m_outstanding;
    m_lock.leave();
    return true;
}

bool ResourceLoader::cancel(u64 type, u64 name, u32 fence_number)
{
    IRONFERN_ASSERT(is_main_thread(true), "ResourceLoader", "main thread only");
    ScopedCriticalSection lock(m_lock);
    // RingQueue has no indexed access: rotate the whole ring once, which keeps its order.
    const u32 n = m_requests.count();
    bool found = false;
    bool answer = false;
    for (u32 i = 0; i < n; ++i) {
        ResourceLoadRequest request;
        m_requests.pop_front(request);
        if (!found && request.kind == RESOURCE_REQUEST_LOAD && request.type == type && request.name == name &&
            request.fence_number == fence_number) {
            found = true;
            request.cancelled = true;
            answer = !request.skip;
        }
        m_requests.push_back(request);
    }
    return answer;
}

bool ResourceLoader::exists(u64 type, u64 name) const
{
    return m_data_source && m_data_source->find(type, name) != nullptr;
}

AsyncFile *ResourceLoader::open_stream(u64 type, u64 name, BundleReader *source, u32 offset, u32 size,
                                       Allocator &allocator)
{
    if (source)
        return source->open_stream_range(offset, size, allocator);
    if (!m_data_source)
        return nullptr;
    AsyncFile *file = m_data_source->open_stream(type, name, allocator);
    if (file && offset != ResourceLoadRequest::NO_STREAM)
        file->set_range(offset, size);
    return file;
}

u32 ResourceLoader::outstanding()
{
    ScopedCriticalSection lock(m_lock);
    return m_outstanding;
}

bool ResourceLoader::busy()
{
    ScopedCriticalSection lock(m_lock);
    return m_busy;
}

} // namespace ironfern
