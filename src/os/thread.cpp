#include "os/thread.h"

#include "os/thread_exit.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

// Done latches live in a process-wide table of slots: a handle is (generation << 32) | slot index. A slot's
// generation is that of its live latch; the thread's end bumps it, which opens the latch for every copy of the
// handle at once, and only then is the slot reused, under a generation no old handle carries. One mutex and one
// condition variable serve every latch: threads end rarely, and a waiter woken for another thread's end re-checks.
// Slots come from mmap, as kernel objects would, so no engine allocator has to exist or outlive a thread.

namespace ironfern {

namespace thread_detail {

constexpr std::uint32_t SLOTS_PER_CHUNK = 1024;
constexpr std::uint32_t MAX_CHUNKS = 1024;
constexpr std::uint32_t NO_SLOT = 0xffffffffu;

struct LatchSlot {
    std::uint32_t generation;
    std::uint32_t next_free;
};

struct LatchTable {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t ended = PTHREAD_COND_INITIALIZER;
    LatchSlot *chunks[MAX_CHUNKS] = {};
    std::uint32_t used = 0;
    std::uint32_t free_head = NO_SLOT;
};

constinit LatchTable g_latches;
std::atomic<std::uint32_t> g_refusals{0};

// The table's mutex is held.
LatchSlot *slot_at(std::uint32_t index)
{
    if (index / SLOTS_PER_CHUNK >= MAX_CHUNKS)
        return nullptr;
    LatchSlot *chunk = g_latches.chunks[index / SLOTS_PER_CHUNK];
    return chunk ? &chunk[index % SLOTS_PER_CHUNK] : nullptr;
}

// A closed latch for a thread about to start; INVALID_THREAD_HANDLE when the table is full.
ThreadHandle make_latch()
{
    pthread_mutex_lock(&g_latches.mutex);
    std::uint32_t index = g_latches.free_head;
    LatchSlot *slot = nullptr;
    if (index != NO_SLOT) {
        slot = slot_at(index);
        g_latches.free_head = slot->next_free;
    } else if (g_latches.used < SLOTS_PER_CHUNK * MAX_CHUNKS) {
        index = g_latches.used;
        LatchSlot *&chunk = g_latches.chunks[index / SLOTS_PER_CHUNK];
        if (!chunk) {
            void *memory = mmap(nullptr, sizeof(LatchSlot) * SLOTS_PER_CHUNK, PROT_READ | PROT_WRITE,
                                MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (memory != MAP_FAILED)
                chunk = static_cast<LatchSlot *>(memory);
        }
        if (chunk) {
            ++g_latches.used;
            slot = slot_at(index);
            slot->generation = 1;
        }
    }
    ThreadHandle handle = INVALID_THREAD_HANDLE;
    if (slot) {
        slot->next_free = NO_SLOT;
        handle.value = (std::uint64_t(slot->generation) << 32) | index;
    }
    pthread_mutex_unlock(&g_latches.mutex);
    return handle;
}

void open_latch(ThreadHandle handle)
{
    const std::uint32_t index = std::uint32_t(handle.value);
    pthread_mutex_lock(&g_latches.mutex);
    LatchSlot *slot = slot_at(index);
    if (slot && slot->generation == std::uint32_t(handle.value >> 32)) {
        if (++slot->generation == 0)
            slot->generation = 1;
        slot->next_free = g_latches.free_head;
        g_latches.free_head = index;
        pthread_cond_broadcast(&g_latches.ended);
    }
    pthread_mutex_unlock(&g_latches.mutex);
}

// The mutex is held.
bool latch_closed(ThreadHandle handle)
{
    const LatchSlot *slot = slot_at(std::uint32_t(handle.value));
    return slot && slot->generation == std::uint32_t(handle.value >> 32);
}

// The thread's done latch, opened by an exit hook the trampoline arms before anything else: hooks running most
// recently armed first, it opens last, after the thread's thread_local objects (its scratch pool and every other one
// of the engine) were destroyed and every other exit hook ran. A hook allocates nothing, so a thread that never calls
// malloc gets no malloc arena for it.
struct DoneLatch {
    ThreadHandle handle;
    ThreadRoutine finish;
    void *argument;
};

constinit thread_local DoneLatch t_done_latch{INVALID_THREAD_HANDLE, nullptr, nullptr};

void open_done_latch()
{
    const DoneLatch latch = t_done_latch;
    if (latch.finish)
        latch.finish(latch.argument);
    if (latch.handle != INVALID_THREAD_HANDLE)
        open_latch(latch.handle);
}

constinit thread_local ThreadExitHook t_done_hook{open_done_latch};

struct StartBlock {
    ThreadRoutine routine;
    ThreadRoutine finish;
    void *argument;
    std::int32_t priority;
    ThreadHandle latch;
    std::uint32_t thread_id;
    sem_t started;
};

int nice_for_priority(std::int32_t priority)
{
    int nice = -priority * 5;
    return nice < -20 ? -20 : (nice > 19 ? 19 : nice);
}

void *trampoline(void *argument)
{
    // The block lives on the starting thread's stack until `started` is posted: copy what is needed first.
    StartBlock *block = static_cast<StartBlock *>(argument);
    const ThreadRoutine routine = block->routine;
    void *const routine_argument = block->argument;
    t_done_latch = {block->latch, block->finish, block->argument};
    arm_thread_exit_hook(t_done_hook);
    if (block->priority != THREAD_PRIORITY_NORMAL)
        setpriority(PRIO_PROCESS, 0, nice_for_priority(block->priority)); // per thread on Linux; a refusal keeps normal
    block->thread_id = current_thread_id();
    sem_post(&block->started);

    routine(routine_argument);
    return nullptr;
}

// Cuts name to at most SYSTEM_THREAD_NAME_LIMIT bytes without splitting a UTF-8 sequence.
void system_thread_name(const char *name, char (&out_name)[SYSTEM_THREAD_NAME_LIMIT + 1])
{
    std::size_t length = name ? std::strlen(name) : 0;
    if (length > SYSTEM_THREAD_NAME_LIMIT) {
        length = SYSTEM_THREAD_NAME_LIMIT;
        while (length > 0 && (static_cast<unsigned char>(name[length]) & 0xc0) == 0x80)
            --length;
    }
    if (length)
        std::memcpy(out_name, name, length);
    out_name[length] = '\0';
}

// glibc carves the static thread-local blocks of the program and its libraries out of the stack a thread is given
// (a small stack is refused outright when they do not fit); a Windows stack size counts none of them. Their size,
// with alignment slack, is added to a requested size so that the thread's code gets what was asked for.
std::size_t static_tls_size()
{
    static const std::size_t size = [] {
        std::size_t total = 0;
        dl_iterate_phdr(
            [](dl_phdr_info *info, std::size_t, void *data) {
                for (int i = 0; i < info->dlpi_phnum; ++i)
                    if (info->dlpi_phdr[i].p_type == PT_TLS)
                        *static_cast<std::size_t *>(data) += info->dlpi_phdr[i].p_memsz + info->dlpi_phdr[i].p_align;
                return 0;
            },
            &total);
        return total;
    }();
    return size;
}

} // namespace thread_detail

StartedThread start_thread(ThreadRoutine routine, ThreadRoutine finish, void *argument, std::int32_t priority,
                           std::uint32_t stack_size)
{
    using namespace thread_detail;
    StartedThread result{INVALID_THREAD_HANDLE, 0, 0};
    for (std::uint32_t left = g_refusals.load(); left > 0;) {
        if (g_refusals.compare_exchange_weak(left, left - 1)) {
            result.error = EAGAIN;
            return result;
        }
    }
    const ThreadHandle latch = make_latch();
    if (latch == INVALID_THREAD_HANDLE) {
        result.error = EAGAIN;
        return result;
    }

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    int error = 0;
    if (stack_size) {
        const std::size_t page = std::size_t(sysconf(_SC_PAGESIZE));
        std::size_t size = std::size_t(stack_size);
        if (size < std::size_t(PTHREAD_STACK_MIN))
            size = std::size_t(PTHREAD_STACK_MIN);
        size = (size + static_tls_size() + page - 1) / page * page;
        error = pthread_attr_setstacksize(&attr, size);
    }

    StartBlock block{routine, finish, argument, priority, latch, 0, {}};
    sem_init(&block.started, 0, 0);
    pthread_t thread;
    if (!error)
        error = pthread_create(&thread, &attr, trampoline, &block);
    pthread_attr_destroy(&attr);
    if (error) {
        sem_destroy(&block.started);
        open_latch(latch); // nothing will ever run under it
        result.error = error;
        return result;
    }
    while (sem_wait(&block.started) != 0 && errno == EINTR) {
    }
    sem_destroy(&block.started);
    result.handle = latch;
    result.thread_id = block.thread_id;
    return result;
}

void refuse_thread_starts(std::uint32_t count)
{
    thread_detail::g_refusals.store(count);
}

void wait_thread(ThreadHandle handle)
{
    using namespace thread_detail;
    pthread_mutex_lock(&g_latches.mutex);
    while (latch_closed(handle))
        pthread_cond_wait(&g_latches.ended, &g_latches.mutex);
    pthread_mutex_unlock(&g_latches.mutex);
}

bool thread_running(ThreadHandle handle)
{
    using namespace thread_detail;
    pthread_mutex_lock(&g_latches.mutex);
    const bool running = latch_closed(handle);
    pthread_mutex_unlock(&g_latches.mutex);
    return running;
}

std::uint32_t current_thread_id()
{
    return std::uint32_t(gettid());
}

bool set_current_thread_name(const char *name)
{
    char cut[SYSTEM_THREAD_NAME_LIMIT + 1];
    thread_detail::system_thread_name(name, cut);
    return pthread_setname_np(pthread_self(), cut) == 0;
}

bool set_thread_name_by_id(std::uint32_t thread_id, const char *name)
{
    if (thread_id == current_thread_id())
        return set_current_thread_name(name);
    char cut[SYSTEM_THREAD_NAME_LIMIT + 1];
    thread_detail::system_thread_name(name, cut);
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%u/comm", thread_id);
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const std::size_t length = std::strlen(cut);
    const bool written = write(fd, cut, length) == ssize_t(length);
    close(fd);
    return written;
}

std::uint32_t processor_count()
{
    // Room for 65536 processors, more than the kernel supports: a narrower mask could be refused with EINVAL.
    unsigned long mask[65536 / (8 * sizeof(unsigned long))];
    const long bytes = syscall(SYS_sched_getaffinity, 0, sizeof mask, mask);
    std::uint32_t count = 0;
    if (bytes > 0) {
        for (long i = 0; i < bytes / long(sizeof(unsigned long)); ++i)
            count += std::uint32_t(__builtin_popcountl(mask[i]));
    }
    if (count > 0)
        return count;
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? std::uint32_t(online) : 1;
}

void spin_wait_step(std::uint32_t &steps)
{
    if ((++steps & 63) == 0)
        sched_yield();
    else
        spin_pause();
}

void yield_processor()
{
    sched_yield();
}

void spin_pause()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    sched_yield();
#endif
}

} // namespace ironfern
