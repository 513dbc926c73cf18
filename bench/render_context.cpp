// RenderContext::render of single-pass render jobs, each thread filling a context of its own, with packets from the
// frame's TaggedHeapAllocator against the same recorder taking every packet from glibc malloc (and freeing each one
// after the frame, as a recorder without per-frame memory must).
// It models the engine's frame: the render device hands every context of a frame the one packet allocator of that
// frame (one tag), so all threads bump through one TaggedHeapAllocator, each in blocks of its own, and only a block
// fetch takes the heap's lock. A frame's render jobs are taken as a job system's workers take them: each thread has a
// share of the frame (500 or 5000 jobs) and takes it 250 jobs at a time, and a thread done with its own share helps
// with what is left of the others', so a thread that the machine slows down records fewer jobs instead of holding
// the frame up (this virtual machine's cores change speed by up to 1.4x from one minute to the next, and with fixed
// shares the frame waited for the slowest). A frame ends when its last thread is done with it: that thread frees the
// frame's tag (free_tag, release_tag, release_allocator) and opens the frame that reuses its slot. Up to 4 frames are
// open at a time, so a thread that finishes early goes on to the next frame, as recording threads of consecutive
// frames overlap in the engine. The malloc recorder runs the same frames (it only has nothing to free at a frame's
// end), so both pay the same for the frame hand-over.
// A job: a 100-byte draw record and a 192-byte data image (328-byte packets). After a frame a thread's packets go
// (with malloc, every one is freed) and its context is reset. Threads are made once per thread count and meet only
// per batch of frames. Reported per job: wall time per job and thread (flat from 1 to 8 threads means linear scaling)
// and process CPU time per job (flat when threads do not slow each other; steadier than wall time on a loaded
// machine, though there a thread that cannot get a core holds the others up, and each of their sleeps and wakes on a
// frame is charged to the jobs). Ratios follow the runs (> 1: the tagged heap is faster); with
// --benchmark_repetitions they use the medians.
// Bare stores: the machine's ceiling, in the same frames, shares and hand-over. A job only writes its packet's bytes
// (the header, the record and the data image, laid out in windows as the recorder lays them) into a ring of the
// thread's own, as large as the blocks the tagged heap hands a thread for the frames open, with no recorder, no entry
// and no allocator. Its 1 -> 8 threads scaling is printed next to the tagged heap's: what it loses is what this
// machine's cores lose when they all store at once (and the hand-over), so only the tagged heap's loss beyond it is the
// heap's.
#include "render/render_context.h"
#include "foundation/tagged_heap.h"
#include "render/draw_record.h"
#include "render/layer_config.h"
#include "render/shader_instance.h"
#include "render/shader_template.h"
#include "render/shader_template_desc.h"
#include "support/bench_support.h"

#include <algorithm>
#include <atomic>
#include <barrier>
#include <benchmark/benchmark.h>
#include <bit>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <x86intrin.h>

namespace bench_render_context {

using namespace ironfern;

constexpr u32 DATA_SIZE = 192;

bench_support::MallocAllocator g_system;

// glibc malloc and free and nothing else, for the packets of the baseline.
class MallocPackets : public Allocator {
public:
    MallocPackets() : Allocator(nullptr) {}
    MemoryBlock allocate(u64 size, u32) override
    {
        void *p = std::malloc(size);
        return {p, p ? size : 0};
    }
    u64 deallocate(void *pointer) override
    {
        std::free(pointer);
        return 0;
    }
    u64 allocated_size(void *) override { return 0; }
};

MallocPackets g_malloc_packets;

// One shader of one pass drawn in layer config 0, as a material binds it.
struct Scene {
    Scene() : desc(g_system), config(g_system)
    {
        desc.layout.data_size = DATA_SIZE;
        desc.passes.resize(1);
        desc.passes[0].slots[0] = {0, LAYER_SORT_FRONT_BACK, u64(2) << 55 | 1};
        shader.handle = 0x0a000001;
        shader.desc = &desc;
        for (u32 i = 0; i < DATA_SIZE; ++i)
            data[i] = char(i);
        block = {&desc.layout, data, 0, nullptr};
        binding = {&shader, &block};
        std::memset(&record, 0, sizeof(record));
        record.r.primitive_count = 100;
        record.r.instance_count = 1;
        record.r.handle_count = 3;
        record.r.handle_offset = DrawRecord::HEADER_SIZE;
        record.r.size = DrawRecord::HEADER_SIZE + 12;
    }
    ShaderTemplateDesc desc;
    ShaderTemplate shader;
    alignas(16) char data[DATA_SIZE];
    ShaderDataBlock block;
    ShaderInstanceLayer binding;
    LayerConfigSetEntry config;
    union {
        DrawRecord r;
        char bytes[128];
    } record;
};

Scene *g_scene;

// --time_chunks: the time spent recording or storing is read around each chunk of jobs (a counter read costs about
// 12 ns here, a tenth of a nanosecond a job at 250 jobs a chunk, so it is off unless asked for).
bool g_time_chunks = false;
// Time stamp counter ticks per nanosecond, measured once at the start.
double g_ticks_per_ns = 1;

// TAGGED_ALONE and STORES_ALONE: the same recorder and stores with no frame shared between threads (see Recorders).
enum class Recorder { TAGGED, MALLOC, STORES, TAGGED_ALONE, STORES_ALONE };

// The packet of a single-pass job: its header, the draw record up to the first 16-byte boundary after it, the data.
constexpr u32 PACKET_HEADER_SIZE = 24;
constexpr u32 RECORD_SPAN = (DrawRecord::HEADER_SIZE + 12 + 15) & ~15u;
constexpr u32 PACKET_SIZE = PACKET_HEADER_SIZE + RECORD_SPAN + DATA_SIZE;
constexpr u32 HEAP_UNIT = 0x20000;
constexpr u32 FRAMES_OPEN = 4;
// Jobs a thread takes at a time, as a renderer hands its visible objects to workers in batches of a few hundred: a
// frame's threads then finish within a chunk of each other. Chunks of 50 took every thread about 1.5 us more a frame
// in hand-out traffic between cores (share lines taken back from helpers, the frame's open-share word) than chunks of
// 250: ~3 ns a job at 500 jobs a frame, as much as the tagged heap's whole allocation cost, for work that is neither
// recorder's own.
constexpr u32 CHUNK = 250;

// Bytes of blocks a thread takes from the tagged heap for a frame: whole windows of packets, in whole blocks.
u64 frame_footprint(u32 jobs)
{
    u64 per_window = RenderContext::PACKET_WINDOW / PACKET_SIZE;
    u64 windows = (jobs + per_window - 1) / per_window;
    u64 per_block = HEAP_UNIT / RenderContext::PACKET_WINDOW;
    return (windows + per_block - 1) / per_block * HEAP_UNIT;
}

// Job i of a frame of n jobs lies at depth i / n; made once per frame size so no division is charged to the jobs.
std::map<u32, std::vector<f32>> g_depths;
const f32 *depths(u32 jobs)
{
    return g_depths.at(jobs).data();
}

// Jobs [first, first + count) of a thread's share of a frame; job i lies at depth[i] with sort key bits from i.
void record_jobs(RenderContext &context, u32 first, u32 count, const f32 *depth)
{
    const Scene &s = *g_scene;
    for (u32 i = first; i < first + count; ++i) {
        DrawRecord *job = context.render(s.record.r, &s.binding, u64(i & 0x3ff) << 20, 0, depth[i], GPU_ALL);
        benchmark::DoNotOptimize(job);
    }
}

// A thread's ring for the bare stores, as large as the blocks the tagged heap hands a thread for the frames open.
// Packets are placed as the recorder places them in its windows; the ring wraps, so a thread that takes more than
// its share of a frame's jobs reuses its memory as a thread of the tagged heap reuses its blocks.
struct StoreRing {
    char *begin = nullptr;
    char *end = nullptr;
    char *next = nullptr;
    char *window_end = nullptr;
};

void store_jobs(StoreRing &ring, u32 first, u32 count, const f32 *depth)
{
    const Scene &s = *g_scene;
    for (u32 i = first; i < first + count; ++i) {
        if (ring.next + PACKET_SIZE > ring.window_end) {
            ring.next = ring.window_end == ring.end ? ring.begin : ring.window_end;
            ring.window_end = ring.next + RenderContext::PACKET_WINDOW;
        }
        char *next = ring.next;
        u64 key = u64(i & 0x3ff) << 20, depth_bits = std::bit_cast<u32>(depth[i]);
        const ShaderTemplate *shader = &s.shader;
        std::memcpy(next, &key, 8);
        std::memcpy(next + 8, &depth_bits, 8);
        std::memcpy(next + 16, &shader, 8);
        std::memcpy(next + PACKET_HEADER_SIZE, s.record.bytes, RECORD_SPAN);
        std::memcpy(next + PACKET_HEADER_SIZE + RECORD_SPAN, s.data, DATA_SIZE);
        benchmark::DoNotOptimize(next);
        ring.next += PACKET_SIZE;
    }
}

// A batch holds the same number of jobs at every frame size, so the threads' meeting (a futex wake each, costly
// next to a small frame) weighs the same per job at both sizes and on both recorders. It is also long enough (some
// tens of milliseconds per thread) for the meeting to be a small part of it: a thread that slept through the
// meeting runs slowly for a while after it on this virtual machine (at 400,000 jobs a batch one thread's tagged
// jobs took 13-14 ns against 10-11 at 4,000,000, and at 40,000 twice as long).
constexpr u32 JOBS_PER_BATCH = 4000000;
u32 frames_per_batch(u32 jobs_per_frame)
{
    return jobs_per_frame >= JOBS_PER_BATCH ? 1 : JOBS_PER_BATCH / jobs_per_frame;
}

// T recording threads, each with its context, kept for the whole run. The benchmark's thread opens the first frames
// of a batch and hands the batch out; the threads then run its frames on their own (no meeting per frame).
class Recorders {
public:
    Recorders(u32 threads, Recorder recorder)
        : m_tagged(recorder == Recorder::TAGGED || recorder == Recorder::TAGGED_ALONE),
          m_stores(recorder == Recorder::STORES || recorder == Recorder::STORES_ALONE),
          m_alone(recorder == Recorder::TAGGED_ALONE || recorder == Recorder::STORES_ALONE), m_threads_count(threads),
          m_heap(g_system, 64, HEAP_UNIT), m_start(threads + 1), m_done(threads + 1)
    {
        for (std::unique_ptr<Share[]> &shares : m_shares)
            shares = std::make_unique<Share[]>(threads);
        for (u32 t = 0; t < threads; ++t) {
            m_contexts.push_back(std::make_unique<RenderContext>(g_system));
            m_contexts.back()->set_layer_config(&g_scene->config, nullptr);
        }
        m_spent = std::make_unique<Spent[]>(threads);
        for (u32 t = 0; t < threads; ++t)
            m_threads.emplace_back([this, t] { run(*m_contexts[t], t); });
    }
    ~Recorders()
    {
        m_stop = true;
        m_start.arrive_and_wait();
        for (std::thread &t : m_threads)
            t.join();
    }

    // Per thread, with --time_chunks.
    struct alignas(64) Spent {
        u64 ticks = 0;
        u64 jobs = 0;
        u64 wait = 0;
        u64 hand_over = 0;
        u64 first_job = 0;
        u64 frames = 0;
        // Frames entered after a wait of < 0.2, < 2, < 20, < 200 us, and longer.
        u64 waits[5] = {};
    };
    // Ticks per job spent recording (or storing), waiting for a frame to open, and closing and opening frames,
    // since the last call, over all threads; between batches only.
    struct Ticks {
        double record, wait, hand_over, first_job;
        u64 waits[5];
    };
    Ticks ticks_per_job()
    {
        Spent sum;
        for (u32 t = 0; t < m_threads_count; ++t) {
            sum.ticks += m_spent[t].ticks;
            sum.jobs += m_spent[t].jobs;
            sum.wait += m_spent[t].wait;
            sum.hand_over += m_spent[t].hand_over;
            sum.first_job += m_spent[t].first_job;
            for (u32 i = 0; i < 5; ++i)
                sum.waits[i] += m_spent[t].waits[i];
            sum.frames += m_spent[t].frames;
            m_spent[t] = {};
        }
        double jobs = sum.jobs ? double(sum.jobs) : 1;
        return {double(sum.ticks) / jobs, double(sum.wait) / jobs, double(sum.hand_over) / jobs,
                sum.frames ? double(sum.first_job) / double(sum.frames) : 0,
                {sum.waits[0], sum.waits[1], sum.waits[2], sum.waits[3], sum.waits[4]}};
    }

    void batch(u32 jobs)
    {
        m_jobs = jobs;
        for (u32 f = 0; f < FRAMES_OPEN && f < frames_per_batch(jobs) && !m_alone; ++f)
            open(f);
        m_start.arrive_and_wait();
        m_done.arrive_and_wait();
        m_first_frame += frames_per_batch(jobs);
    }

private:
    // Frame f uses slot f % FRAMES_OPEN; it may start once the slot's frame number is f.
    struct alignas(64) Frame {
        std::atomic<u32> number{~0u};
        std::atomic<u32> threads_left{0};
        // A bit for each share with a chunk not yet taken, cleared by whoever takes its last chunk: a thread done
        // with its own share reads here which shares to help with instead of looking at every thread's line.
        std::atomic<u64> shares_open{0};
        std::atomic<u32> sleepers{0};
        Allocator *packets = nullptr;
    };

    // Where a thread's share of a frame's jobs stands: the frame's number (high word) and its next job. A share
    // still marked with an earlier frame has all its jobs left, so opening a frame need not touch the threads'
    // lines; each is a line of its own, as only its owner takes from it unless the frame's shares are uneven.
    struct alignas(64) Share {
        std::atomic<u64> next{~u64(0)};
    };

    void open(u32 f)
    {
        Frame &frame = m_frames[f % FRAMES_OPEN];
        frame.packets =
            m_tagged ? static_cast<Allocator *>(m_heap.acquire_allocator(m_heap.new_tag())) : &g_malloc_packets;
        frame.threads_left.store(m_threads_count, std::memory_order_relaxed);
        frame.shares_open.store(m_threads_count == 64 ? ~u64(0) : (u64(1) << m_threads_count) - 1,
                                std::memory_order_relaxed);
        frame.number.store(f);
        if (frame.sleepers.load() != 0)
            syscall(SYS_futex, reinterpret_cast<u32 *>(&frame.number), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr,
                    0);
    }

    void close(Frame &frame)
    {
        if (!m_tagged)
            return;
        auto *packets = static_cast<TaggedHeapAllocator *>(frame.packets);
        u64 tag = packets->tag();
        m_heap.free_tag(tag);
        m_heap.release_tag(tag);
        m_heap.release_allocator(packets);
    }

    // A thread FRAMES_OPEN frames ahead of the slowest one spins, and sleeps only after a millisecond, when the
    // slowest is one the machine has not given a core. A futex sleep and wake cost more than a frame here and the
    // woken thread then lags in turn, so sleeping early made 8 threads' wall time per job 1.6x as long on a quiet
    // machine; never sleeping made it many times as long on a loaded one.
    void wait_for(Frame &frame, u32 f)
    {
        using clock = std::chrono::steady_clock;
        const clock::time_point until = clock::now() + std::chrono::milliseconds(1);
        while (frame.number.load(std::memory_order_acquire) != f) {
            for (u32 i = 0; i < 64; ++i)
                __builtin_ia32_pause();
            if (clock::now() > until)
                break;
        }
        if (frame.number.load(std::memory_order_acquire) == f)
            return;
        frame.sleepers.fetch_add(1);
        for (u32 seen; (seen = frame.number.load()) != f;)
            syscall(SYS_futex, reinterpret_cast<u32 *>(&frame.number), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
        frame.sleepers.fetch_sub(1, std::memory_order_relaxed);
    }

    // Records or stores the frame's jobs a chunk at a time: first this thread's share, then what is left of the
    // others', as job-system workers take a frame's render jobs, so a thread the machine slows down takes fewer of
    // them instead of holding the frame up.
    template <class Record> void take_jobs(u32 f, u32 thread, Record &&record)
    {
        const u64 number = u64(m_first_frame + f) << 32;
        Share *shares = m_shares[f % FRAMES_OPEN].get();
        std::atomic<u64> &open = m_frames[f % FRAMES_OPEN].shares_open;
        auto take_share = [&](u32 index) {
            Share &share = shares[index];
            u64 seen = share.next.load(std::memory_order_relaxed);
            for (;;) {
                u32 first = (seen & ~u64(0xffffffff)) == number ? u32(seen) : 0;
                if (first >= m_jobs)
                    return;
                u32 count = std::min(CHUNK, m_jobs - first);
                if (share.next.compare_exchange_weak(seen, number | (first + count), std::memory_order_relaxed)) {
                    if (first + count == m_jobs)
                        open.fetch_and(~(u64(1) << index), std::memory_order_relaxed);
                    record(first, count);
                    seen = number | (first + count);
                }
            }
        };
        take_share(thread);
        // The others' shares with chunks left, nearest first; a bit still set for a share whose last chunk was just
        // taken is cleared at once by its taker.
        for (u64 left; (left = open.load(std::memory_order_relaxed)) != 0;) {
            u64 after = left & (~u64(0) << thread);
            take_share(u32(std::countr_zero(after ? after : left)));
        }
    }

    // The machine's ceiling for the recorder itself: a thread with no frame shared with any other. Each thread has
    // its own heap and its own frames (FRAMES_OPEN of them open, as many as it may have in the shared model, so its
    // blocks are as many), records all of a frame's jobs in one go, and frees a frame's tag itself when it opens the
    // frame that reuses its slot; the bare stores only store, frame after frame. Nothing is written by one thread
    // and read by another until the batch's end.
    void run_alone(RenderContext &context, StoreRing &ring, u32 thread, u32 frames, const f32 *depth)
    {
        if (m_stores) {
            for (u32 f = 0; f < frames; ++f)
                timed(thread, m_jobs, [&] { store_jobs(ring, 0, m_jobs, depth); });
            return;
        }
        // Made by its thread and kept to the end of the run: a heap's chunks come from malloc, and freeing them
        // would move glibc's thresholds for the malloc recorder's rows.
        thread_local std::unique_ptr<TaggedHeap> heap;
        if (!heap)
            heap = std::make_unique<TaggedHeap>(g_system, 64, HEAP_UNIT);
        TaggedHeapAllocator *open_frames[FRAMES_OPEN] = {};
        auto close_alone = [&](TaggedHeapAllocator *&packets) {
            if (!packets)
                return;
            u64 tag = packets->tag();
            heap->free_tag(tag);
            heap->release_tag(tag);
            heap->release_allocator(packets);
            packets = nullptr;
        };
        for (u32 f = 0; f < frames; ++f) {
            TaggedHeapAllocator *&packets = open_frames[f % FRAMES_OPEN];
            close_alone(packets);
            packets = heap->acquire_allocator(heap->new_tag());
            context.set_packet_allocator(packets);
            u32 first = 0;
            if (g_time_chunks) {
                timed_into(&Spent::first_job, thread, [&] { record_jobs(context, 0, 1, depth); });
                m_spent[thread].frames += 1;
                first = 1;
            }
            timed(thread, m_jobs - first, [&] { record_jobs(context, first, m_jobs - first, depth); });
            context.reset();
        }
        for (TaggedHeapAllocator *&packets : open_frames)
            close_alone(packets);
    }

    // Time stamp counter ticks spent recording or storing, and the jobs, apart from taking jobs, waiting and the
    // frame hand-over: two reads of the counter per chunk of jobs.
    template <class Work> void timed(u32 thread, u32 jobs, Work &&work)
    {
        if (!g_time_chunks) {
            work();
            return;
        }
        u64 start = __rdtsc();
        work();
        m_spent[thread].ticks += __rdtsc() - start;
        m_spent[thread].jobs += jobs;
    }
    template <class Work> void timed_into(u64 Spent::*into, u32 thread, Work &&work)
    {
        if (!g_time_chunks) {
            work();
            return;
        }
        u64 start = __rdtsc();
        work();
        m_spent[thread].*into += __rdtsc() - start;
    }

    void run(RenderContext &context, u32 thread)
    {
        // The ring is mapped, not taken from malloc: freeing a large malloc block raises glibc's trim and mapping
        // thresholds, which would change the malloc recorder's costs from then on.
        StoreRing ring;
        auto unmap_ring = [&] {
            if (ring.begin)
                munmap(ring.begin, u64(ring.end - ring.begin));
            ring = {};
        };
        for (;;) {
            m_start.arrive_and_wait();
            if (m_stop) {
                unmap_ring();
                return;
            }
            u32 frames = frames_per_batch(m_jobs);
            const f32 *depth = depths(m_jobs);
            u64 ring_size = FRAMES_OPEN * frame_footprint(m_jobs);
            if (m_stores && u64(ring.end - ring.begin) != ring_size) {
                // Made and touched by its thread in the warm batch, as the heap's blocks are.
                unmap_ring();
                void *mapped = mmap(nullptr, ring_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
                if (mapped == MAP_FAILED)
                    std::abort();
                std::memset(mapped, 0, ring_size);
                ring.begin = ring.next = static_cast<char *>(mapped);
                ring.end = ring.begin + ring_size;
                ring.window_end = ring.begin + RenderContext::PACKET_WINDOW;
            }
            if (m_alone) {
                run_alone(context, ring, thread, frames, depth);
                m_done.arrive_and_wait();
                continue;
            }
            for (u32 f = 0; f < frames; ++f) {
                Frame &frame = m_frames[f % FRAMES_OPEN];
                if (g_time_chunks) {
                    u64 start = __rdtsc();
                    wait_for(frame, f);
                    u64 waited = __rdtsc() - start;
                    m_spent[thread].wait += waited;
                    double ns = double(waited) / g_ticks_per_ns;
                    m_spent[thread].waits[ns < 200 ? 0 : ns < 2000 ? 1 : ns < 20000 ? 2 : ns < 200000 ? 3 : 4] += 1;
                } else {
                    wait_for(frame, f);
                }
                if (m_stores) {
                    take_jobs(f, thread, [&](u32 first, u32 count) {
                        timed(thread, count, [&] { store_jobs(ring, first, count, depth); });
                    });
                } else {
                    context.set_packet_allocator(frame.packets);
                    // With --time_chunks the frame's first job is timed on its own: it takes the frame's first
                    // memory from the heap, through lines the threads that closed and opened frames wrote.
                    bool first_job = g_time_chunks;
                    take_jobs(f, thread, [&](u32 first, u32 count) {
                        if (first_job) {
                            first_job = false;
                            timed_into(&Spent::first_job, thread, [&] { record_jobs(context, first, 1, depth); });
                            m_spent[thread].frames += 1;
                            ++first;
                            --count;
                        }
                        timed(thread, count, [&] { record_jobs(context, first, count, depth); });
                    });
                    if (!m_tagged)
                        for (const RenderContextEntry &e : context.entries())
                            g_malloc_packets.deallocate(e.packet);
                    context.reset();
                }
                if (frame.threads_left.fetch_sub(1, std::memory_order_acq_rel) == 1)
                    timed_into(&Spent::hand_over, thread, [&] {
                        close(frame);
                        if (f + FRAMES_OPEN < frames)
                            open(f + FRAMES_OPEN);
                    });
            }
            m_done.arrive_and_wait();
        }
    }

    bool m_tagged;
    bool m_stores;
    bool m_alone;
    u32 m_threads_count;
    TaggedHeap m_heap;
    Frame m_frames[FRAMES_OPEN];
    std::unique_ptr<Share[]> m_shares[FRAMES_OPEN];
    std::vector<std::unique_ptr<RenderContext>> m_contexts;
    std::vector<std::thread> m_threads;
    std::unique_ptr<Spent[]> m_spent;
    std::barrier<> m_start;
    std::barrier<> m_done;
    bool m_stop = false;
    u32 m_jobs = 0;
    // The number of the batch's first frame: frame numbers go on from batch to batch, so a share's mark is never
    // taken for a later frame's.
    u32 m_first_frame = 0;
};

std::map<std::pair<u32, Recorder>, std::unique_ptr<Recorders>> g_recorders;

Recorders &recorders(u32 threads, Recorder recorder)
{
    auto &r = g_recorders[{threads, recorder}];
    if (!r)
        r = std::make_unique<Recorders>(threads, recorder);
    return *r;
}

double process_cpu_seconds()
{
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Process CPU time per job of the final runs (those of the most iterations), by threads, jobs and recorder.
struct RunKey {
    u32 threads, jobs;
    Recorder recorder;
    auto operator<=>(const RunKey &) const = default;
};
std::map<RunKey, std::vector<std::pair<i64, double>>> g_cpu_runs;

template <Recorder RECORDER> void record_jobs(benchmark::State &state)
{
    u32 threads = u32(state.range(0)), jobs_per_frame = u32(state.range(1));
    Recorders &r = recorders(threads, RECORDER);
    r.batch(jobs_per_frame); // warm: the contexts' entry arrays and the heap's blocks reach their frame size
    (void)r.ticks_per_job();
    double cpu = process_cpu_seconds();
    for (auto _ : state)
        r.batch(jobs_per_frame);
    if (g_time_chunks) {
        Recorders::Ticks ticks = r.ticks_per_job();
        state.counters["rec_ns_per_job"] = ticks.record / g_ticks_per_ns;
        state.counters["wait_ns_per_job"] = ticks.wait / g_ticks_per_ns;
        state.counters["close_open_ns_per_job"] = ticks.hand_over / g_ticks_per_ns;
        state.counters["first_job_ns"] = ticks.first_job / g_ticks_per_ns;
        double entered = 0;
        for (u64 w : ticks.waits)
            entered += double(w);
        const char *const names[5] = {"waits_lt0.2us", "waits_lt2us", "waits_lt20us", "waits_lt200us", "waits_longer"};
        for (u32 i = 0; i < 5 && entered > 0; ++i)
            state.counters[names[i]] = double(ticks.waits[i]) / entered;
    }
    cpu = process_cpu_seconds() - cpu;
    double jobs = double(state.iterations()) * frames_per_batch(jobs_per_frame) * jobs_per_frame * threads;
    state.SetItemsProcessed(i64(jobs));
    state.counters["cpu_ns_per_job"] = cpu * 1e9 / jobs;
    g_cpu_runs[{threads, jobs_per_frame, RECORDER}].push_back({i64(state.iterations()), cpu * 1e9 / jobs});
}

double median_of_final_runs(const std::vector<std::pair<i64, double>> &runs)
{
    i64 most = 0;
    for (auto &r : runs)
        most = std::max(most, r.first);
    std::vector<double> v;
    for (auto &r : runs)
        if (r.first == most)
            v.push_back(r.second);
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

const char *const TAGGED = "record/tagged_heap";
const char *const MALLOC = "record/glibc_malloc";
const char *const STORES = "record/bare_stores";
const char *const TAGGED_ALONE = "record/tagged_heap_alone";
const char *const STORES_ALONE = "record/bare_stores_alone";
const long THREADS[] = {1, 8};
const long JOBS[] = {500, 5000};

} // namespace bench_render_context

int main(int argc, char **argv)
{
    using namespace bench_render_context;
    Scene scene;
    g_scene = &scene;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--time_chunks") == 0) {
            g_time_chunks = true;
            std::copy(argv + i + 1, argv + argc, argv + i);
            argv[--argc] = nullptr;
            break;
        }
    {
        auto t0 = std::chrono::steady_clock::now();
        u64 c0 = __rdtsc();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        u64 c1 = __rdtsc();
        g_ticks_per_ns = double(c1 - c0) / double(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                      std::chrono::steady_clock::now() - t0)
                                                      .count());
    }
    for (long jobs : JOBS)
        for (long i = 0; i < jobs; ++i)
            g_depths[u32(jobs)].push_back(f32(i) / f32(jobs));
    for (long jobs : JOBS)
        for (long t : THREADS) {
            benchmark::RegisterBenchmark(TAGGED, record_jobs<Recorder::TAGGED>)->Args({t, jobs})->UseRealTime();
            benchmark::RegisterBenchmark(MALLOC, record_jobs<Recorder::MALLOC>)->Args({t, jobs})->UseRealTime();
            benchmark::RegisterBenchmark(STORES, record_jobs<Recorder::STORES>)->Args({t, jobs})->UseRealTime();
        }
    // Registered after the rows above so that those run as they always have.
    for (long jobs : JOBS)
        for (long t : THREADS) {
            benchmark::RegisterBenchmark(TAGGED_ALONE, record_jobs<Recorder::TAGGED_ALONE>)
                ->Args({t, jobs})
                ->UseRealTime();
            benchmark::RegisterBenchmark(STORES_ALONE, record_jobs<Recorder::STORES_ALONE>)
                ->Args({t, jobs})
                ->UseRealTime();
        }
    benchmark::Initialize(&argc, argv);
    bench_support::RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::printf("\nPer recorded single-pass job (%u-byte packets): wall time per job and thread, and process CPU time "
                "per job; ratio > 1: the tagged heap is faster\n",
                PACKET_SIZE);
    std::printf("%10s %8s %14s %14s %7s %14s %14s %7s\n", "jobs/frame", "threads", "tagged wall", "malloc wall",
                "ratio", "tagged cpu", "malloc cpu", "ratio");
    for (long jobs : JOBS) {
        double wall[2] = {0, 0}, cpu[2] = {0, 0}, stores_wall[2] = {0, 0}, stores_cpu[2] = {0, 0};
        for (u32 i = 0; i < 2; ++i) {
            long t = THREADS[i];
            auto wall_of = [&](const char *name) {
                return reporter.time_of(std::string(name) + "/" + std::to_string(t) + "/" + std::to_string(jobs) +
                                        "/real_time") /
                       double(jobs * frames_per_batch(u32(jobs)));
            };
            auto cpu_of = [&](Recorder recorder) {
                return median_of_final_runs(g_cpu_runs[{u32(t), u32(jobs), recorder}]);
            };
            double tw = wall_of(TAGGED), mw = wall_of(MALLOC), tc = cpu_of(Recorder::TAGGED),
                   mc = cpu_of(Recorder::MALLOC);
            wall[i] = tw;
            cpu[i] = tc;
            stores_wall[i] = wall_of(STORES);
            stores_cpu[i] = cpu_of(Recorder::STORES);
            if (tw > 0 && tc > 0)
                std::printf("%10ld %8ld %11.2f ns %11.2f ns %6.2fx %11.2f ns %11.2f ns %6.2fx\n", jobs, t, tw, mw,
                            mw / tw, tc, mc, mc / tc);
        }
        if (wall[0] > 0 && wall[1] > 0 && cpu[0] > 0 && cpu[1] > 0)
            std::printf("%10ld tagged heap, 1 -> 8 threads: %.2fx the jobs per second (8 = linear); CPU per job %.2fx "
                        "one thread's (1 = threads do not slow each other)\n",
                        jobs, 8.0 * wall[0] / wall[1], cpu[1] / cpu[0]);
        if (stores_wall[0] > 0 && stores_wall[1] > 0 && stores_cpu[0] > 0 && stores_cpu[1] > 0)
            std::printf("%10ld bare stores (the machine's ceiling), 1 -> 8 threads: %.2fx the jobs per second; CPU per "
                        "job %.2fx one thread's (wall %.2f -> %.2f ns, CPU %.2f -> %.2f ns)\n",
                        jobs, 8.0 * stores_wall[0] / stores_wall[1], stores_cpu[1] / stores_cpu[0], stores_wall[0],
                        stores_wall[1], stores_cpu[0], stores_cpu[1]);
    }
    std::printf("\nWith no frame shared between threads (each thread its own heap, frames and context, or only its own "
                "stores):\n");
    for (long jobs : JOBS) {
        double wall[2][2] = {}, cpu[2][2] = {};
        const char *names[2] = {TAGGED_ALONE, STORES_ALONE};
        const Recorder recorders[2] = {Recorder::TAGGED_ALONE, Recorder::STORES_ALONE};
        for (u32 r = 0; r < 2; ++r)
            for (u32 i = 0; i < 2; ++i) {
                long t = THREADS[i];
                wall[r][i] = reporter.time_of(std::string(names[r]) + "/" + std::to_string(t) + "/" +
                                              std::to_string(jobs) + "/real_time") /
                             double(jobs * frames_per_batch(u32(jobs)));
                cpu[r][i] = median_of_final_runs(g_cpu_runs[{u32(t), u32(jobs), recorders[r]}]);
            }
        for (u32 r = 0; r < 2; ++r)
            if (wall[r][0] > 0 && wall[r][1] > 0 && cpu[r][0] > 0 && cpu[r][1] > 0)
                std::printf("%10ld %-12s alone, 1 -> 8 threads: %.2fx the jobs per second; CPU per job %.2fx one "
                            "thread's (wall %.2f -> %.2f ns, CPU %.2f -> %.2f ns)\n",
                            jobs, r == 0 ? "tagged heap" : "bare stores", 8.0 * wall[r][0] / wall[r][1],
                            cpu[r][1] / cpu[r][0], wall[r][0], wall[r][1], cpu[r][0], cpu[r][1]);
    }
    g_recorders.clear();
    benchmark::Shutdown();
    return 0;
}
