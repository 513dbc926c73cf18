// JobManager and ThreadPool against oneTBB, in one run:
//   (a) overhead: empty jobs in groups of 1, 8, 64 and 1024 (one item per job) against tbb::task_group and a
//       tbb::parallel_for with one item per task, reported as nanoseconds per job;
//   (b) a frame-like fork-join: 16 dependent runs of 1000 items of about 2 microseconds each, split as the engine
//       usually does ({20, 10, 1}) and into 8 jobs per thread, against tbb::parallel_for's default partitioner;
//   (c) speed-up of a float kernel over 10^6 items on 1, 2, 4 and 8 threads against the serial loop.
// Both sides use the same number of threads: the engine's pool has threads - 1 workers and the waiting thread works
// too; TBB runs in a task_arena of that concurrency, whose caller takes part as well. Besides times, each run
// reports the CPU time the process spent beyond the work itself (waiting threads spinning or waking), per
// iteration. Tables of ratios follow the runs (> 1: the engine is faster); with --benchmark_repetitions they use
// the medians. Absolute times are noise on a shared machine; compare the ratios of one run.
#include "foundation/job_manager.h"
#include "foundation/system_allocator.h"
#include "foundation/temp_memory_pool.h"
#include "foundation/thread_pool.h"
#include "foundation/thread_registry.h"

#include <benchmark/benchmark.h>
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace bench_job_manager {

using ironfern::i32;
using ironfern::JobDecl;
using ironfern::JobManager;
using ironfern::JobSplit;
using ironfern::u32;
using ironfern::u64;

double process_cpu_seconds()
{
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

double wall_seconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// ---------------------------------------------------------------------------------------------------------------
// The two schedulers, one instance per thread count, built on first use and kept for the whole run.
// ---------------------------------------------------------------------------------------------------------------

ironfern::SystemAllocator g_system("bench_system");
ironfern::ProxyAllocator g_thread_allocator("thread", g_system, 1);
std::unique_ptr<ironfern::ThreadRegistry> g_registry;

struct Engine {
    std::unique_ptr<ironfern::ThreadPool> pool;
    std::unique_ptr<JobManager> jobs;
};

Engine &engine(u32 threads)
{
    static std::map<u32, Engine> engines;
    Engine &e = engines[threads];
    if (!e.pool) {
        e.pool = std::make_unique<ironfern::ThreadPool>(g_system, threads - 1, *g_registry, 0);
        e.jobs = std::make_unique<JobManager>(g_system, *e.pool);
    }
    return e;
}

tbb::task_arena &arena(u32 threads)
{
    static std::map<u32, std::unique_ptr<tbb::task_arena>> arenas;
    std::unique_ptr<tbb::task_arena> &a = arenas[threads];
    if (!a) {
        a = std::make_unique<tbb::task_arena>(int(threads));
        a->initialize();
    }
    return *a;
}

// The engine's default: every processor but one (the pool leaves one to the renderer, the main thread helps).
u32 default_threads()
{
    const u32 processors = ironfern::processor_count();
    return processors > 1 ? processors - 1 : 1;
}

// Reports the process's CPU time per iteration (all threads). The reporter subtracts the CPU time of the same work
// done serially, which leaves what the scheduler spent: waiting threads spinning, waking and handing work over.
class CpuMeter {
public:
    CpuMeter() : m_cpu(process_cpu_seconds()) {}
    void report(benchmark::State &state) const
    {
        state.counters["cpu_ms"] = (process_cpu_seconds() - m_cpu) / double(state.iterations()) * 1e3;
    }

private:
    double m_cpu;
};

// ---------------------------------------------------------------------------------------------------------------
// (a) empty jobs
// ---------------------------------------------------------------------------------------------------------------

void empty_kernel(JobDecl *) {}

void empty_jobs_engine(benchmark::State &state)
{
    const u32 group = u32(state.range(0));
    JobManager &jobs = *engine(default_threads()).jobs;
    JobDecl decl("empty");
    decl.set_kernel(empty_kernel);
    decl.set_item_count(group);
    CpuMeter cpu;
    for (auto _ : state)
        jobs.wait(jobs.run(decl, {0, 1, 1}));
    cpu.report(state);
    state.SetItemsProcessed(std::int64_t(state.iterations()) * group);
}

void empty_jobs_task_group(benchmark::State &state)
{
    const u32 group = u32(state.range(0));
    tbb::task_arena &a = arena(default_threads());
    CpuMeter cpu;
    for (auto _ : state)
        a.execute([&] {
            tbb::task_group tasks;
            for (u32 i = 0; i < group; ++i)
                tasks.run([] {});
            tasks.wait();
        });
    cpu.report(state);
    state.SetItemsProcessed(std::int64_t(state.iterations()) * group);
}

void empty_jobs_parallel_for(benchmark::State &state)
{
    const u32 group = u32(state.range(0));
    tbb::task_arena &a = arena(default_threads());
    CpuMeter cpu;
    for (auto _ : state)
        a.execute([&] {
            tbb::parallel_for(
                tbb::blocked_range<u32>(0, group, 1), [](const tbb::blocked_range<u32> &) {},
                tbb::simple_partitioner());
        });
    cpu.report(state);
    state.SetItemsProcessed(std::int64_t(state.iterations()) * group);
}

// ---------------------------------------------------------------------------------------------------------------
// (b) frame-like fork-join
// ---------------------------------------------------------------------------------------------------------------

constexpr u32 FRAME_RUNS = 16;
constexpr u32 FRAME_ITEMS = 1000;
u32 g_rounds_for_2us = 1000;

// A dependent chain of multiply-adds the compiler cannot shorten: about 2 microseconds for g_rounds_for_2us rounds.
inline float item_work(float x, u32 rounds)
{
    for (u32 r = 0; r < rounds; ++r)
        x = x * 0.9999999f + 0.0000001f;
    return x;
}

struct FrameData {
    std::vector<float> values = std::vector<float>(FRAME_ITEMS, 1.0f);
};

void frame_kernel(JobDecl *slice)
{
    for (u32 i = 0; i < slice->item_count; ++i) {
        float *value = slice->at<float>(0, i);
        *value = item_work(*value, g_rounds_for_2us);
    }
}

// Finds the rounds for 2 microseconds per item, timing the kernel itself on the whole range (a plain loop over the
// items would be vectorised and look several times cheaper).
void calibrate_frame()
{
    FrameData data;
    JobDecl decl("calibration");
    decl.set_parameter(0, {data.values.data(), sizeof(float)}, 0);
    decl.set_item_count(FRAME_ITEMS);
    auto seconds_per_item = [&](u32 rounds) {
        g_rounds_for_2us = rounds;
        double best = 1e9;
        for (int attempt = 0; attempt < 5; ++attempt) {
            const double start = wall_seconds();
            frame_kernel(&decl);
            best = std::min(best, wall_seconds() - start);
        }
        benchmark::DoNotOptimize(data.values.data());
        return best / FRAME_ITEMS;
    };
    const double per_round = seconds_per_item(4000) / 4000;
    g_rounds_for_2us = std::max(1u, u32(2e-6 / per_round));
}

void frame_serial(benchmark::State &state)
{
    FrameData data;
    JobDecl decl("frame");
    decl.set_parameter(0, {data.values.data(), sizeof(float)}, 0);
    decl.set_item_count(FRAME_ITEMS);
    CpuMeter cpu;
    for (auto _ : state)
        for (u32 run = 0; run < FRAME_RUNS; ++run)
            frame_kernel(&decl);
    cpu.report(state);
    benchmark::DoNotOptimize(data.values.data());
}

void frame_engine(benchmark::State &state)
{
    JobManager &jobs = *engine(u32(state.range(0))).jobs;
    FrameData data;
    JobDecl decl("frame");
    decl.set_kernel(frame_kernel);
    decl.set_parameter(0, {data.values.data(), sizeof(float)}, 0);
    decl.set_item_count(FRAME_ITEMS);
    CpuMeter cpu;
    for (auto _ : state)
        for (u32 run = 0; run < FRAME_RUNS; ++run)
            jobs.wait(jobs.run(decl, {20, 10, 1}));
    cpu.report(state);
    benchmark::DoNotOptimize(data.values.data());
}

// The same frame with jobs sized to the thread count (8 per thread) instead of the engine's usual {20, 10, 1}.
void frame_engine_fine(benchmark::State &state)
{
    const u32 threads = u32(state.range(0));
    JobManager &jobs = *engine(threads).jobs;
    FrameData data;
    JobDecl decl("frame");
    decl.set_kernel(frame_kernel);
    decl.set_parameter(0, {data.values.data(), sizeof(float)}, 0);
    decl.set_item_count(FRAME_ITEMS);
    const JobSplit split{i32(8 * threads), 1, 1};
    CpuMeter cpu;
    for (auto _ : state)
        for (u32 run = 0; run < FRAME_RUNS; ++run)
            jobs.wait(jobs.run(decl, split));
    cpu.report(state);
    benchmark::DoNotOptimize(data.values.data());
}

void frame_tbb(benchmark::State &state)
{
    tbb::task_arena &a = arena(u32(state.range(0)));
    FrameData data;
    float *values = data.values.data();
    CpuMeter cpu;
    for (auto _ : state)
        a.execute([&] {
            for (u32 run = 0; run < FRAME_RUNS; ++run)
                tbb::parallel_for(tbb::blocked_range<u32>(0, FRAME_ITEMS), [&](const tbb::blocked_range<u32> &r) {
                    for (u32 i = r.begin(); i != r.end(); ++i)
                        values[i] = item_work(values[i], g_rounds_for_2us);
                });
        });
    cpu.report(state);
    benchmark::DoNotOptimize(values);
}

// ---------------------------------------------------------------------------------------------------------------
// (c) float kernel speed-up
// ---------------------------------------------------------------------------------------------------------------

constexpr u32 KERNEL_ITEMS = 1000000;

struct KernelData {
    std::vector<float> a = std::vector<float>(KERNEL_ITEMS);
    std::vector<float> b = std::vector<float>(KERNEL_ITEMS);
    std::vector<float> out = std::vector<float>(KERNEL_ITEMS);
    KernelData()
    {
        for (u32 i = 0; i < KERNEL_ITEMS; ++i) {
            a[i] = 1.0f + float(i % 1000) * 0.001f;
            b[i] = 2.0f - float(i % 777) * 0.001f;
        }
    }
};

inline float kernel_item(float a, float b)
{
    return std::sqrt(a * a + b * b) * 0.5f + a * b;
}

void float_kernel(JobDecl *slice)
{
    const float *a = slice->at<float>(0, 0);
    const float *b = slice->at<float>(1, 0);
    float *out = slice->at<float>(2, 0);
    for (u32 i = 0; i < slice->item_count; ++i)
        out[i] = kernel_item(a[i], b[i]);
}

KernelData &kernel_data()
{
    static KernelData data;
    return data;
}

void kernel_serial(benchmark::State &state)
{
    KernelData &d = kernel_data();
    CpuMeter cpu;
    for (auto _ : state) {
        for (u32 i = 0; i < KERNEL_ITEMS; ++i)
            d.out[i] = kernel_item(d.a[i], d.b[i]);
        benchmark::ClobberMemory();
    }
    cpu.report(state);
}

void kernel_engine(benchmark::State &state)
{
    const u32 threads = u32(state.range(0));
    JobManager &jobs = *engine(threads).jobs;
    KernelData &d = kernel_data();
    JobDecl decl("float kernel");
    decl.set_kernel(float_kernel);
    decl.set_parameter(0, {d.a.data(), sizeof(float)}, 0);
    decl.set_parameter(1, {d.b.data(), sizeof(float)}, 0);
    decl.set_parameter(2, {d.out.data(), sizeof(float)}, 0);
    decl.set_item_count(KERNEL_ITEMS);
    const JobSplit split{i32(8 * threads), 4096, 16};
    CpuMeter cpu;
    for (auto _ : state) {
        jobs.wait(jobs.run(decl, split));
        benchmark::ClobberMemory();
    }
    cpu.report(state);
}

void kernel_tbb(benchmark::State &state)
{
    tbb::task_arena &a = arena(u32(state.range(0)));
    KernelData &d = kernel_data();
    CpuMeter cpu;
    for (auto _ : state) {
        a.execute([&] {
            tbb::parallel_for(tbb::blocked_range<u32>(0, KERNEL_ITEMS), [&](const tbb::blocked_range<u32> &r) {
                for (u32 i = r.begin(); i != r.end(); ++i)
                    d.out[i] = kernel_item(d.a[i], d.b[i]);
            });
        });
        benchmark::ClobberMemory();
    }
    cpu.report(state);
}

// ---------------------------------------------------------------------------------------------------------------
// Ratios
// ---------------------------------------------------------------------------------------------------------------

struct Result {
    double seconds = 0; // real time per iteration
    double cpu_ms = 0;  // process CPU time per iteration
};

class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(isatty(1) ? OO_Defaults : OO_Tabular) {}

    // With --benchmark_repetitions the medians are used; otherwise each single run.
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            if (run.error_occurred || run.iterations == 0)
                continue;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type != Run::RT_Iteration && !median)
                continue;
            // Names end in "/real_time" for runs timed on the wall clock.
            std::string name = run.run_name.str();
            const std::string suffix = "/real_time";
            if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
                name.resize(name.size() - suffix.size());
            if (!median && m_from_median.count(name))
                continue;
            if (median)
                m_from_median.insert(name);
            Result &r = m_results[name];
            r.seconds = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
            auto cpu = run.counters.find("cpu_ms");
            r.cpu_ms = cpu == run.counters.end() ? 0 : double(cpu->second);
        }
    }

    void print() const
    {
        const u32 threads = default_threads();
        // CPU time beyond the serial work, per iteration.
        auto wasted = [](const Result &r, const Result &serial) { return std::max(0.0, r.cpu_ms - serial.cpu_ms); };

        std::printf("\n(a) Empty jobs on %u threads: ns per job and TBB's time relative to the engine's (> 1: the "
                    "engine is faster); CPU us per group\n",
                    threads);
        std::printf("%6s %11s %8s %11s %8s %7s %13s %8s %7s\n", "group", "JobManager", "cpu", "task_group", "cpu",
                    "ratio", "parallel_for", "cpu", "ratio");
        for (long g : {1L, 8L, 64L, 1024L}) {
            const Result &e = find("empty_jobs/JobManager/" + std::to_string(g));
            const Result &t = find("empty_jobs/tbb::task_group/" + std::to_string(g));
            const Result &p = find("empty_jobs/tbb::parallel_for/" + std::to_string(g));
            if (e.seconds <= 0 || t.seconds <= 0 || p.seconds <= 0)
                continue;
            std::printf("%6ld %11.1f %8.1f %11.1f %8.1f %6.2fx %13.1f %8.1f %6.2fx\n", g, e.seconds * 1e9 / g,
                        e.cpu_ms * 1e3, t.seconds * 1e9 / g, t.cpu_ms * 1e3, t.seconds / e.seconds, p.seconds * 1e9 / g,
                        p.cpu_ms * 1e3, p.seconds / e.seconds);
        }

        const Result &frame_serial = find("frame/serial");
        std::printf("\n(b) Fork-join frame (%u runs x %u items x ~2 us; serially %.3f ms): ms per frame, CPU ms per "
                    "frame beyond the serial work, TBB's time relative to the engine's\n",
                    FRAME_RUNS, FRAME_ITEMS, frame_serial.seconds * 1e3);
        std::printf("%8s %13s %7s %12s %7s %9s %7s %14s %14s\n", "threads", "JM {20,10,1}", "wasted", "JM 8/thread",
                    "wasted", "tbb", "wasted", "ratio {20,10,1}", "ratio 8/thread");
        for (long t : {long(threads), 2L, 4L}) {
            const Result &e = find("frame/JobManager/" + std::to_string(t));
            const Result &f = find("frame/JobManager_8_per_thread/" + std::to_string(t));
            const Result &b = find("frame/tbb::parallel_for/" + std::to_string(t));
            if (e.seconds <= 0 || f.seconds <= 0 || b.seconds <= 0)
                continue;
            std::printf("%8ld %13.3f %7.3f %12.3f %7.3f %9.3f %7.3f %13.3fx %13.3fx\n", t, e.seconds * 1e3,
                        wasted(e, frame_serial), f.seconds * 1e3, wasted(f, frame_serial), b.seconds * 1e3,
                        wasted(b, frame_serial), b.seconds / e.seconds, b.seconds / f.seconds);
        }

        const Result &kernel_serial = find("float_kernel/serial");
        std::printf("\n(c) Float kernel over 10^6 items: speed-up over the serial loop (%.3f ms), CPU ms beyond the "
                    "serial work\n",
                    kernel_serial.seconds * 1e3);
        std::printf("%8s %12s %8s %12s %8s %8s\n", "threads", "JobManager", "wasted", "tbb", "wasted", "ratio");
        for (long t : {1L, 2L, 4L, 8L}) {
            const Result &e = find("float_kernel/JobManager/" + std::to_string(t));
            const Result &b = find("float_kernel/tbb::parallel_for/" + std::to_string(t));
            if (e.seconds <= 0 || b.seconds <= 0 || kernel_serial.seconds <= 0)
                continue;
            std::printf("%8ld %11.2fx %8.3f %11.2fx %8.3f %7.3fx\n", t, kernel_serial.seconds / e.seconds,
                        wasted(e, kernel_serial), kernel_serial.seconds / b.seconds, wasted(b, kernel_serial),
                        b.seconds / e.seconds);
        }
    }

private:
    const Result &find(const std::string &name) const
    {
        static const Result none;
        auto it = m_results.find(name);
        return it == m_results.end() ? none : it->second;
    }
    std::map<std::string, Result> m_results;
    std::set<std::string> m_from_median;
};

// The competitors run side by side for each size, so drifting machine load hits them alike.
void register_all()
{
    for (long g : {1L, 8L, 64L, 1024L}) {
        benchmark::RegisterBenchmark("empty_jobs/JobManager", empty_jobs_engine)->Arg(g)->UseRealTime();
        benchmark::RegisterBenchmark("empty_jobs/tbb::task_group", empty_jobs_task_group)->Arg(g)->UseRealTime();
        benchmark::RegisterBenchmark("empty_jobs/tbb::parallel_for", empty_jobs_parallel_for)->Arg(g)->UseRealTime();
    }
    benchmark::RegisterBenchmark("frame/serial", frame_serial)->UseRealTime()->Unit(benchmark::kMillisecond);
    for (long t : {long(default_threads()), 2L, 4L}) {
        benchmark::RegisterBenchmark("frame/JobManager", frame_engine)
            ->Arg(t)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("frame/JobManager_8_per_thread", frame_engine_fine)
            ->Arg(t)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("frame/tbb::parallel_for", frame_tbb)
            ->Arg(t)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark("float_kernel/serial", kernel_serial)->UseRealTime()->Unit(benchmark::kMicrosecond);
    for (long t : {1L, 2L, 4L, 8L}) {
        benchmark::RegisterBenchmark("float_kernel/JobManager", kernel_engine)
            ->Arg(t)
            ->UseRealTime()
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark("float_kernel/tbb::parallel_for", kernel_tbb)
            ->Arg(t)
            ->UseRealTime()
            ->Unit(benchmark::kMicrosecond);
    }
}

} // namespace bench_job_manager

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    using namespace bench_job_manager;
    g_registry = std::make_unique<ironfern::ThreadRegistry>(g_thread_allocator, "main");
    // The job manager's task lists use the waiting thread's scratch memory.
    ironfern::set_thread_temp_memory_sources(&g_system, 65536, &g_system);
    calibrate_frame();
    register_all();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print();
    benchmark::Shutdown();
    return 0;
}
