#include "foundation/thread_registry.h"

#include "foundation/assert.h"
#include "foundation/dynamic_string.h"
#include "foundation/log.h"
#include "foundation/murmur_hash.h"

#include <atomic>
#include <cstring>

namespace ironfern {

struct ThreadRecord {
    ThreadRecord(Allocator &allocator, const char *thread_name) : name(allocator, thread_name ? thread_name : "") {}

    ThreadRegistry *registry = nullptr; // null for threads the registry did not start
    u32 thread_id = 0;
    u32 id_hash = 0;
    DynamicString name;
    ThreadEntry entry = nullptr;
    void *context = nullptr;
    ThreadHandle handle = INVALID_THREAD_HANDLE;
};

namespace thread_registry_detail {
std::atomic<ThreadRegistry *> g_registry{nullptr};
} // namespace thread_registry_detail

u32 thread_id_hash(u32 thread_id)
{
    return murmur_hash_32(&thread_id, 4, 0);
}

ThreadRegistry::ThreadRegistry(Allocator &thread_allocator, const char *name)
    : m_allocator(&thread_allocator), m_records(thread_allocator)
{
    m_records.push_back(make_record(current_thread_id(), name, nullptr, nullptr));
}

ThreadRegistry::~ThreadRegistry()
{
    // A thread still running would remove its record from a registry that is gone: it must have been joined.
    // Should one be left anyway, it is waited for before anything is freed.
    for (;;) {
        ThreadHandle running = INVALID_THREAD_HANDLE;
        const char *message = nullptr;
        {
            // The name is read under the lock: the thread frees its record when it ends.
            ScopedCriticalSection guard(m_lock);
            for (ThreadRecord *record : m_records) {
                if (record->registry == this && thread_running(record->handle)) {
                    running = record->handle;
                    message = format_message("thread \"%s\" still runs as its registry goes", record->name.c_str());
                    break;
                }
            }
        }
        if (running == INVALID_THREAD_HANDLE)
            break;
        log_error("ThreadRegistry", message);
        IRONFERN_ASSERT(running == INVALID_THREAD_HANDLE, "ThreadRegistry",
                        "every thread must be joined before its registry is destroyed");
        wait_thread(running);
    }
    ScopedCriticalSection guard(m_lock);
    for (ThreadRecord *record : m_records)
        free_record(record);
    m_records.clear();
}

ThreadRecord *ThreadRegistry::make_record(u32 thread_id, const char *name, ThreadEntry entry, void *context)
{
    ThreadRecord *record = m_allocator->make_new<ThreadRecord>(*m_allocator, name);
    record->thread_id = thread_id;
    record->id_hash = thread_id_hash(thread_id);
    record->entry = entry;
    record->context = context;
    return record;
}

void ThreadRegistry::free_record(ThreadRecord *record)
{
    m_allocator->make_delete(record);
}

void ThreadRegistry::start_routine(void *argument)
{
    ThreadRecord *record = static_cast<ThreadRecord *>(argument);
    // Only the fields written before the thread started are read here; id and handle belong to the creator until
    // it has listed the record (which it does under the lock that remove_record takes).
    set_thread_name(0xffffffffu, record->name.c_str());
    record->entry(record->context);
}

void ThreadRegistry::finish_routine(void *argument)
{
    // Runs after the thread's thread_locals are gone (its scratch pool among them): a join that finds no record
    // may let the owner free everything the thread used, so the record goes only when nothing else is left to do.
    ThreadRecord *record = static_cast<ThreadRecord *>(argument);
    record->registry->remove_record(record);
}

u32 ThreadRegistry::create_thread(const char *name, ThreadEntry entry, void *context, i32 priority, u32 stack_size)
{
    IRONFERN_ASSERT(entry != nullptr, "ThreadRegistry", "a thread needs an entry function");
    if (!entry)
        return 0;
    ThreadRecord *record = make_record(0, name, entry, context);
    record->registry = this;

    ScopedCriticalSection guard(m_lock);
    // The lock is held until the record is listed, so a thread whose entry returns at once finds it to remove.
    const StartedThread started = start_thread(start_routine, finish_routine, record, priority, stack_size);
    if (started.thread_id == 0) {
        log_error("ThreadRegistry", format_message("could not create thread \"%s\": %s", record->name.c_str(),
                                                   std::strerror(started.error)));
        free_record(record);
        return 0;
    }
    record->thread_id = started.thread_id;
    record->id_hash = thread_id_hash(started.thread_id);
    record->handle = started.handle;
    m_records.push_back(record);
    return started.thread_id;
}

void ThreadRegistry::remove_record(ThreadRecord *record)
{
    // Freed under the lock: a join that no longer finds the record knows it is gone, and the registry, whose lock
    // this is, is not touched after the lock is left.
    ScopedCriticalSection guard(m_lock);
    const u32 n = m_records.size();
    for (u32 i = 0; i < n; ++i) {
        if (m_records[i] == record) {
            m_records[i] = m_records[n - 1];
            m_records.pop_back();
            break;
        }
    }
    free_record(record);
}

void ThreadRegistry::join(u32 thread_id)
{
    IRONFERN_ASSERT(thread_id != current_thread_id(), "ThreadRegistry", "a thread cannot join itself");
    if (thread_id == current_thread_id())
        return;
    ThreadHandle handle = INVALID_THREAD_HANDLE;
    {
        ScopedCriticalSection guard(m_lock);
        for (ThreadRecord *record : m_records)
            if (record->thread_id == thread_id)
                handle = record->handle;
    }
    // The record may go while we wait; the handle stays valid.
    wait_thread(handle);
}

bool ThreadRegistry::is_registered(u32 thread_id)
{
    ScopedCriticalSection guard(m_lock);
    for (ThreadRecord *record : m_records)
        if (record->thread_id == thread_id)
            return true;
    return false;
}

const char *ThreadRegistry::thread_name(u32 thread_id)
{
    ScopedCriticalSection guard(m_lock);
    for (ThreadRecord *record : m_records)
        if (record->thread_id == thread_id)
            return record->name.c_str();
    return "";
}

const char *ThreadRegistry::thread_name_by_hash(u32 id_hash)
{
    ScopedCriticalSection guard(m_lock);
    for (ThreadRecord *record : m_records)
        if (record->id_hash == id_hash)
            return record->name.c_str();
    return "";
}

void ThreadRegistry::register_thread(u32 thread_id, const char *name)
{
    set_thread_name(thread_id, name);
    ThreadRecord *record = make_record(thread_id, name, nullptr, nullptr);
    ScopedCriticalSection guard(m_lock);
    m_records.push_back(record);
}

u32 ThreadRegistry::record_count()
{
    ScopedCriticalSection guard(m_lock);
    return m_records.size();
}

bool ThreadRegistry::is_first_thread(u32 thread_id)
{
    ScopedCriticalSection guard(m_lock);
    return m_records[0]->thread_id == thread_id;
}

void set_thread_registry(ThreadRegistry *registry)
{
    thread_registry_detail::g_registry.store(registry, std::memory_order_release);
}

ThreadRegistry *thread_registry()
{
    return thread_registry_detail::g_registry.load(std::memory_order_acquire);
}

const char *current_thread_name()
{
    ThreadRegistry *registry = thread_registry();
    return registry ? registry->thread_name(current_thread_id()) : "";
}

bool is_main_thread(bool default_answer)
{
    ThreadRegistry *registry = thread_registry();
    return registry ? registry->is_first_thread(current_thread_id()) : default_answer;
}

void set_thread_name(u32 thread_id, const char *name)
{
    // A thread that is gone cannot be named; that is no error for the caller.
    if (thread_id == 0xffffffffu)
        set_current_thread_name(name);
    else
        set_thread_name_by_id(thread_id, name);
}

} // namespace ironfern
