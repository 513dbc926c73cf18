// Commands per second through the render command ring (post on this thread, the renderer loop executing on its
// thread) against moodycamel's BlockingReaderWriterQueue carrying the same bytes (a fixed-size record per command,
// enqueued by this thread, wait_dequeue'd by a consumer thread). Both consumers read every byte of each command.
// Run with --benchmark_repetitions=N: the ratios use the medians.

#include "foundation/proxy_allocator.h"
#include "foundation/thread_pool.h"
#include "foundation/thread_registry.h"
#include "render/render_command.h"
#include "render/render_command_post.h"
#include "render/render_command_ring.h"
#include "render/renderer_thread.h"
#include "support/bench_support.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstring>
#include <memory>
#include <readerwriterqueue/readerwriterqueue.h>
#include <thread>

namespace bench_render_command_ring {

using namespace ironfern;

// The allocators are chained: g_locked draws on g_system, and the registry that main builds draws
// on g_locked. Globals are destroyed in reverse order of declaration, so each must stay below the
// one it uses.
bench_support::MallocAllocator g_system;
ProxyAllocator g_locked("bench_render_ring", g_system, 1);
// Null until main fills it. Renderer dereferences it to build its pool, so no benchmark may run
// before that.
std::unique_ptr<ThreadRegistry> g_registry;

// Whole command sizes, header included. print_ratios builds run names from them, so they must
// match the sizes in register_all.
const u32 SIZES[] = {16, 64, 280};

// Adds up the command's bytes, 8 at a time, the way a handler reads its payload.
inline u64 consume(const char *command, u32 size)
{
    // A 280-byte command takes 35 whole words and leaves no tail; 20 bytes would take two words
    // and four single bytes. memcpy lets the word load work at any alignment.
    u64 sum = 0;
    u32 i = 0;
    for (; i + 8 <= size; i += 8) {
        u64 word;
        std::memcpy(&word, command + i, 8);
        sum += word;
    }
    // The u8 cast stops a signed char from being sign-extended: a 0xff byte adds 255.
    for (; i < size; ++i)
        sum += u8(command[i]);
    return sum;
}

// State of one ring run. The same pointer reaches main and then execute as the context, so the
// object must outlive the renderer thread.
struct Renderer {
    RenderCommandRing ring{g_locked, RenderCommandRing::RENDER_INTERFACE_CAPACITY,
                           RenderCommandRing::RENDER_INTERFACE_NAME};
    ThreadPool pool{g_locked, 0, *g_registry, 0};
    alignas(8) char receive_buffer[RENDER_RECEIVE_BUFFER_SIZE];
    u8 stop = 0;
    // A plain integer, which render_ring reads only after stop_renderer_thread has returned.
    u64 sink = 0;

    static void execute(void *context, const char *command)
    {
        Renderer &self = *static_cast<Renderer *>(context);
        const RenderCommandHeader header = read_render_command_header(command);
        if (header.kind == RENDER_COMMAND_STOP)
            self.stop = 1;
        else
            self.sink += consume(command, header.size);
    }

    static void main(void *context)
    {
        Renderer &self = *static_cast<Renderer *>(context);
        run_renderer_loop(self.ring, self.receive_buffer, self.stop, self.pool, execute, context);
    }
};

void render_ring(benchmark::State &state)
{
    // The size counts the header, so the post below subtracts it. A size under
    // RENDER_COMMAND_HEADER_SIZE would wrap around as unsigned.
    const u32 size = u32(state.range(0));
    Renderer renderer;
    const u32 id = start_renderer_thread(*g_registry, Renderer::main, &renderer);
    char payload[LARGEST_BUILT_IN_RENDER_COMMAND_SIZE];
    std::memset(payload, 7, sizeof payload);
    u32 kind = FIRST_REGISTERED_RENDER_COMMAND;
    for (auto _ : state) {
        // The moodycamel loop makes the same store, so both sides pay for it.
        payload[0] = char(kind);
        post_render_command(renderer.ring, kind, payload, size - RENDER_COMMAND_HEADER_SIZE);
    }
    // The time includes draining what is still queued.
    stop_renderer_thread(renderer.ring, *g_registry, id);
    // Keeps the sums observable, so the compiler can't drop the reads in consume.
    benchmark::DoNotOptimize(renderer.sink);
    state.SetItemsProcessed(state.iterations());
}

template <u32 SIZE> struct Record {
    char bytes[SIZE];
};

// Uses one producer and one consumer, the only sharing this queue type allows. The stop record is
// queued last and the queue is first in, first out, so every earlier command is consumed before
// the thread ends.
template <u32 SIZE> void moodycamel_queue(benchmark::State &state)
{
    // As many records as the ring holds commands of this size, so neither side gets more room.
    moodycamel::BlockingReaderWriterQueue<Record<SIZE>> queue(RenderCommandRing::RENDER_INTERFACE_CAPACITY /
                                                              (SIZE + 8));
    u64 sink = 0;
    std::thread consumer([&] {
        Record<SIZE> record;
        for (;;) {
            queue.wait_dequeue(record);
            const RenderCommandHeader header = read_render_command_header(record.bytes);
            if (header.kind == RENDER_COMMAND_STOP)
                break;
            sink += consume(record.bytes, header.size);
        }
    });
    char payload[LARGEST_BUILT_IN_RENDER_COMMAND_SIZE];
    std::memset(payload, 7, sizeof payload);
    u32 kind = FIRST_REGISTERED_RENDER_COMMAND;
    for (auto _ : state) {
        payload[0] = char(kind);
        Record<SIZE> record;
        // The stored size is all of SIZE, since the consumer sums from the start of the record,
        // header included.
        write_render_command_header(record.bytes, {kind, SIZE});
        std::memcpy(record.bytes + RENDER_COMMAND_HEADER_SIZE, payload, SIZE - RENDER_COMMAND_HEADER_SIZE);
        queue.enqueue(record);
    }
    // The zeroed header has to read back as RENDER_COMMAND_STOP; otherwise the consumer would keep
    // waiting and the join would never return.
    Record<SIZE> stop{};
    queue.enqueue(stop);
    // The consumer captures queue and sink by reference, so it must end before sink is read and
    // before either goes out of scope.
    consumer.join();
    benchmark::DoNotOptimize(sink);
    state.SetItemsProcessed(state.iterations());
}

// Arg appends the size to the name and UseRealTime appends "/real_time", giving
// "render_ring/64/real_time", the form print_ratios looks up.
void register_all()
{
    benchmark::RegisterBenchmark("render_ring", render_ring)->Arg(16)->Arg(64)->Arg(280)->UseRealTime();
    benchmark::RegisterBenchmark("moodycamel/16", moodycamel_queue<16>)->UseRealTime();
    benchmark::RegisterBenchmark("moodycamel/64", moodycamel_queue<64>)->UseRealTime();
    benchmark::RegisterBenchmark("moodycamel/280", moodycamel_queue<280>)->UseRealTime();
}

void print_ratios(const bench_support::RecordingReporter &reporter)
{
    std::printf("\nCommands per second (medians when repeated); ratio = ring / moodycamel (above 1: ring faster)\n");
    for (u32 size : SIZES) {
        const double ring = reporter.time_of("render_ring/" + std::to_string(size) + "/real_time");
        const double queue = reporter.time_of("moodycamel/" + std::to_string(size) + "/real_time");
        // Both times are divisors below, so a size without two positive times gets no row. With
        // ring at 250 ns and queue at 500 ns, the row shows 4.00M/s, 2.00M/s and ratio 2.00.
        if (ring <= 0 || queue <= 0)
            continue;
        // Adjusted real times are nanoseconds per command.
        std::printf("  %3u bytes: ring %.2fM/s, moodycamel %.2fM/s, ratio %.2f%s\n", size, 1e3 / ring,
                    1e3 / queue, queue / ring,
                    size == LARGEST_BUILT_IN_RENDER_COMMAND_SIZE ? (1e9 / ring >= 1e6 ? "  (goal 1M/s: met)"
                                                                                       : "  (goal 1M/s: NOT met)")
                                                                  : "");
    }
}

} // namespace bench_render_command_ring

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    using namespace bench_render_command_ring;
    // Must precede the runs, as each Renderer and renderer thread uses the registry.
    g_registry = std::make_unique<ironfern::ThreadRegistry>(g_locked, "main");
    register_all();
    bench_support::RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    print_ratios(reporter);
    benchmark::Shutdown();
    // Each Renderer was local to its run and is gone by now, while g_locked, which the registry
    // was built on, still exists.
    g_registry.reset();
    return 0;
}
