// The default allocator ("generic_allocator", as memory start-up builds it) against glibc malloc, mimalloc and
// jemalloc in one run: nanoseconds per allocate+free pair for random sizes in three ranges (8-1023 bytes,
// 1-256 KiB, 64 KiB-4 MiB), on 1 and on 8 threads. Each thread keeps a window of live blocks and replaces one block
// per iteration (free the old, allocate a new size, touch its first byte), so every library works with a realistic
// live set rather than one block recycled forever. A fourth range is a mixed load as a program makes it: sizes drawn
// log-uniformly from 16 bytes to 1 MiB (as many blocks of 16-32 bytes as of 512 KiB-1 MiB), each block written
// whole once. After the runs a table prints each library's time relative to the default allocator (> 1: the default
// allocator is faster), each library's peak resident set on the same load, and whether the default allocator meets
// its goals: no slower than glibc, within 3x of mimalloc, a peak resident set no larger than glibc's. Each default
// run also counts the calls its page source made into the system, per thousand pairs. Run with repetitions
// (--benchmark_repetitions=N --benchmark_enable_random_interleaving=true), the table gives each figure's median;
// CPU-time ratios are printed beside the wall-time ones.
//
// The peak resident set is measured the way allocator comparisons measure it: each (sizes, threads, library) cell
// runs alone in a fresh process (this program started again with --rss_cell=...), for a fixed number of pairs per
// thread on the same tables and threads as the timed runs, and reports its VmHWM and its VmRSS just before the load
// starts (the same program for every library, so the difference is the load's own). Inside one process the four
// libraries' leftovers mix: what one library's trim keeps resident, another's faults in again, and a peak counts
// what the runs before it left; those in-process figures are still printed, below the table, for comparison.
//
#include "foundation/allocator.h"
#include "foundation/memory.h"
#include "foundation/page_allocator.h"

#include <benchmark/benchmark.h>
#include <jemalloc/jemalloc.h>
#include <mimalloc.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <map>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace bench_allocator {

using ironfern::u32;
using ironfern::u64;

struct DefaultAllocator {
    static constexpr const char *NAME = "default";
    static void *allocate(u64 size) { return ironfern::default_allocator()->allocate(size, 8).pointer; }
    static void free(void *pointer) { ironfern::default_allocator()->deallocate(pointer); }
    static u64 system_calls() { return ironfern::page_allocator()->system_calls(); }
};

// The other libraries' calls into the system are not counted.
struct Uncounted {
    static u64 system_calls() { return 0; }
};

struct GlibcMalloc : Uncounted {
    static constexpr const char *NAME = "glibc";
    using MallocFunction = void *(*)(size_t);
    using FreeFunction = void (*)(void *);
    using TrimFunction = int (*)(size_t);
    static inline MallocFunction s_malloc = nullptr;
    static inline FreeFunction s_free = nullptr;
    static inline TrimFunction s_trim = nullptr;
    // A handle's lookup searches that object and its own dependencies only, so libc's handle gives libc's
    // definitions whatever else the process has interposed.
    static bool bind()
    {
        void *libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
        if (!libc)
            return false;
        s_malloc = reinterpret_cast<MallocFunction>(dlsym(libc, "malloc"));
        s_free = reinterpret_cast<FreeFunction>(dlsym(libc, "free"));
        s_trim = reinterpret_cast<TrimFunction>(dlsym(libc, "malloc_trim"));
        Dl_info mimalloc_info{}, glibc_info{};
        // Refuse to measure the wrong library under glibc's name.
        if (!s_malloc || !s_free || !dladdr(reinterpret_cast<void *>(s_malloc), &glibc_info) ||
            !dladdr(reinterpret_cast<void *>(&mi_malloc), &mimalloc_info) ||
            glibc_info.dli_fbase == mimalloc_info.dli_fbase)
            return false;
        // Nothing else in the process calls glibc's malloc (mimalloc's stands in for it), and its first call sets
        // the library up without a lock: made here, it cannot race with the first calls of several threads.
        s_free(s_malloc(1));
        return true;
    }
    static void *allocate(u64 size) { return s_malloc(size); }
    static void free(void *pointer) { s_free(pointer); }
};

struct Mimalloc : Uncounted {
    static constexpr const char *NAME = "mimalloc";
    static void *allocate(u64 size) { return mi_malloc(size); }
    static void free(void *pointer) { mi_free(pointer); }
};

struct Jemalloc : Uncounted {
    static constexpr const char *NAME = "jemalloc";
    static void *allocate(u64 size) { return mallocx(size, 0); }
    // dallocx, unlike free, does not accept null.
    static void free(void *pointer)
    {
        if (pointer)
            dallocx(pointer, 0);
    }
};

struct SizeRange {
    const char *name;
    u64 low;
    u64 high;
    // Live blocks per thread: enough to spread over many size classes, few enough that 8 threads of 4 MiB blocks
    // stay within a small machine's memory.
    u32 window;
    // Sizes uniform in log(size) rather than in size, and each block written whole rather than at its first byte.
    bool mixed = false;
};

const SizeRange RANGES[] = {
    {"8-1023B", 8, 1023, 1024},
    {"1-256KiB", 1024, 256 * 1024, 64},
    {"64KiB-4MiB", 64 * 1024, 4 * 1024 * 1024, 8},
    {"mixed", 16, 1024 * 1024, 256, true},
};

// Resident-set figures from /proc: the peak since the last reset (VmHWM) and the current size (VmRSS), and a reset
// of that peak (Linux 4.0+).
u64 rss_bytes(const char *field)
{
    FILE *f = std::fopen("/proc/self/status", "r");
    if (!f)
        return 0;
    char line[256];
    u64 kib = 0;
    const size_t length = std::strlen(field);
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, field, length) == 0)
            kib = std::strtoull(line + length, nullptr, 10);
    std::fclose(f);
    return kib * 1024;
}
u64 peak_rss_bytes() { return rss_bytes("VmHWM:"); }
u64 current_rss_bytes() { return rss_bytes("VmRSS:"); }

void reset_peak_rss()
{
    FILE *f = std::fopen("/proc/self/clear_refs", "w");
    if (!f)
        return;
    std::fputs("5", f);
    std::fclose(f);
}

// Every library gives back the memory it keeps for reuse, so that a run's peak counts what that run's library takes
// rather than what the runs before it kept.
void settle_all_libraries()
{
    ironfern::page_allocator()->trim();
    if (GlibcMalloc::s_trim)
        GlibcMalloc::s_trim(0);
    mi_collect(true);
    static_assert(MALLCTL_ARENAS_ALL == 4096, "the purge below names every arena by this number");
    mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);
}

// One thread's share of a run: sizes and slots drawn before the load starts (a power-of-two table lets the index
// wrap with a mask), and the window of live blocks.
struct Workload {
    static constexpr u32 TABLE = 1 << 14;
    const SizeRange &range;
    std::vector<u32> sizes;
    std::vector<u32> slots;
    std::vector<void *> live;
    u32 i = 0;

    Workload(const SizeRange &r, int thread_index) : range(r), sizes(TABLE), slots(TABLE), live(r.window, nullptr)
    {
        std::mt19937_64 random(42 + thread_index);
        std::uniform_real_distribution<double> exponent(std::log(double(range.low)),
                                                        std::log(double(range.high) + 1.0));
        for (u32 &s : sizes) {
            if (range.mixed)
                s = std::min(u32(range.high), u32(std::exp(exponent(random))));
            else
                s = u32(range.low + random() % (range.high - range.low + 1));
        }
        for (u32 &s : slots)
            s = u32(random() % range.window);
    }

    template <class Library> void replace_one()
    {
        void *&slot = live[slots[i & (TABLE - 1)]];
        Library::free(slot);
        const u32 size = sizes[i & (TABLE - 1)];
        slot = Library::allocate(size);
        if (range.mixed)
            std::memset(slot, int(i), size);
        else
            *static_cast<volatile char *>(slot) = char(i);
        benchmark::DoNotOptimize(slot);
        ++i;
    }

    template <class Library> void free_all()
    {
        for (void *&p : live) {
            Library::free(p);
            p = nullptr;
        }
    }
};

template <class Library> void replace_pairs(benchmark::State &state)
{
    Workload load(RANGES[state.range(0)], state.thread_index());

    // What the process holds when the run starts (what the libraries keep after settling, and the benchmark's own
    // tables). These in-process figures are printed for comparison only: the goal's peaks come from fresh processes.
    u64 rss_at_start = 0;
    if (state.thread_index() == 0) {
        settle_all_libraries();
        reset_peak_rss();
        rss_at_start = current_rss_bytes();
    }
    const u64 calls_before = Library::system_calls();
    for (auto _ : state)
        load.replace_one<Library>();
    if (state.thread_index() == 0) {
        const u64 peak = peak_rss_bytes();
        state.counters["peak_rss_MiB"] = double(peak) / (1024.0 * 1024.0);
        state.counters["rss_growth_MiB"] = double(peak > rss_at_start ? peak - rss_at_start : 0) / (1024.0 * 1024.0);
        // Every thread's calls, while the other threads may still be finishing their last pairs: a close figure.
        state.counters["syscalls_per_1k"] =
            double(Library::system_calls() - calls_before) * 1000.0 / double(state.iterations() * state.threads());
    }
    load.free_all<Library>();
    state.SetItemsProcessed(state.iterations());
}

// Pairs each thread makes in a peak-RSS cell: four passes over its size table, the same for every library and
// thread count, so every cell's peak is over the same load.
constexpr u64 RSS_PAIRS = 4 * Workload::TABLE;

// A cell's figures from its own process, in bytes.
struct RssCell {
    u64 baseline = 0;
    u64 peak = 0;
};

// The child's side: one cell's load, threads made as the timed runs make them (thread 0 is the calling thread, the
// others new threads), all tables drawn before the baseline is read, and the peak read once every thread has made
// its pairs and before any block is freed.
template <class Library> RssCell run_rss_cell(const SizeRange &range, int threads, u64 pairs)
{
    std::vector<Workload> loads;
    loads.reserve(size_t(threads));
    for (int t = 0; t < threads; ++t)
        loads.emplace_back(range, t);
    RssCell cell;
    cell.baseline = current_rss_bytes();
    std::atomic<int> started{0}, finished{0};
    auto body = [&](int t) {
        started.fetch_add(1);
        while (started.load() < threads)
            std::this_thread::yield();
        for (u64 n = 0; n < pairs; ++n)
            loads[size_t(t)].replace_one<Library>();
        finished.fetch_add(1);
        while (finished.load() < threads + 1)
            std::this_thread::yield();
        loads[size_t(t)].free_all<Library>();
    };
    std::vector<std::thread> pool;
    for (int t = 1; t < threads; ++t)
        pool.emplace_back(body, t);
    std::thread reader([&] {
        while (finished.load() < threads)
            std::this_thread::yield();
        cell.peak = peak_rss_bytes();
        finished.fetch_add(1);
    });
    body(0);
    for (std::thread &thread : pool)
        thread.join();
    reader.join();
    return cell;
}

const char RSS_CELL_FLAG[] = "--rss_cell=";

// The child's entry: --rss_cell=<range index>,<library>,<threads>[,<pairs a thread>]; prints "<baseline> <peak>" in
// bytes. The table's cells always make RSS_PAIRS; another count is for probing how a peak grows with the load.
int rss_cell_main(const char *argument)
{
    int range_index = -1, threads = 0;
    char library[32] = {};
    unsigned long long pairs = RSS_PAIRS;
    const int fields = std::sscanf(argument, "%d,%31[^,],%d,%llu", &range_index, library, &threads, &pairs);
    if (fields < 3 || range_index < 0 || range_index >= int(sizeof RANGES / sizeof RANGES[0]) || threads < 1 ||
        threads > 64)
        return 2;
    const SizeRange &range = RANGES[range_index];
    RssCell cell;
    const std::string name = library;
    if (name == DefaultAllocator::NAME)
        cell = run_rss_cell<DefaultAllocator>(range, threads, pairs);
    else if (name == GlibcMalloc::NAME && GlibcMalloc::bind())
        cell = run_rss_cell<GlibcMalloc>(range, threads, pairs);
    else if (name == Mimalloc::NAME)
        cell = run_rss_cell<Mimalloc>(range, threads, pairs);
    else if (name == Jemalloc::NAME)
        cell = run_rss_cell<Jemalloc>(range, threads, pairs);
    else
        return 2;
    std::printf("%llu %llu\n", (unsigned long long)cell.baseline, (unsigned long long)cell.peak);
    return 0;
}

// The parent's side: starts this program again on one cell and reads its figures; false if the child failed.
bool measure_rss_cell(const char *program, long range_index, const char *library, long threads, RssCell &cell)
{
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0)
        return false;
    const std::string flag =
        std::string(RSS_CELL_FLAG) + std::to_string(range_index) + "," + library + "," + std::to_string(threads);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipe_ends[0]);
    posix_spawn_file_actions_addclose(&actions, pipe_ends[1]);
    char *const child_argv[] = {const_cast<char *>(program), const_cast<char *>(flag.c_str()), nullptr};
    pid_t child = 0;
    // /proc/self/exe resolves in the child, which is still this program when it starts the new image.
    const int spawned = posix_spawn(&child, "/proc/self/exe", &actions, nullptr, child_argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_ends[1]);
    std::string output;
    if (spawned == 0) {
        char buffer[256];
        ssize_t n;
        while ((n = read(pipe_ends[0], buffer, sizeof buffer)) > 0 && output.size() < 4096)
            output.append(buffer, size_t(n));
    }
    close(pipe_ends[0]);
    if (spawned != 0)
        return false;
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return false;
    unsigned long long baseline = 0, peak = 0;
    if (std::sscanf(output.c_str(), "%llu %llu", &baseline, &peak) != 2)
        return false;
    cell = {baseline, peak};
    return true;
}

// Collects each run's time per pair and peak RSS so the table can be printed once all runs are done.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(isatty(1) ? OO_Defaults : OO_Tabular) {}

    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred)
                continue;
            Samples &f = m_samples[key(run.run_name.function_name, run.threads)];
            f.ns.push_back(run.GetAdjustedRealTime());
            f.cpu_ns.push_back(run.GetAdjustedCPUTime());
            auto rss = run.counters.find("peak_rss_MiB");
            f.rss_mib.push_back(rss == run.counters.end() ? 0 : double(rss->second.value));
            auto growth = run.counters.find("rss_growth_MiB");
            f.growth_mib.push_back(growth == run.counters.end() ? 0 : double(growth->second.value));
        }
    }

    // Runs every timed cell's load again in processes of its own, as many times as the cell was timed, interleaving
    // the libraries of each row.
    void measure_rss(const char *program)
    {
        for (long r = 0; r < long(sizeof RANGES / sizeof RANGES[0]); ++r)
            for (long threads : {1L, 8L})
                for (const char *library : LIBRARIES) {
                    auto it = m_samples.find(key(RANGES[r].name, library, threads));
                    if (it == m_samples.end())
                        continue;
                    for (size_t n = 0; n < it->second.ns.size(); ++n) {
                        RssCell cell;
                        if (!measure_rss_cell(program, r, library, threads, cell)) {
                            std::fprintf(stderr, "the peak-RSS process of %s/%s/%ld failed\n", RANGES[r].name,
                                         library, threads);
                            continue;
                        }
                        it->second.own_peak_mib.push_back(double(cell.peak) / MIB);
                        it->second.own_load_mib.push_back(double(cell.peak - std::min(cell.peak, cell.baseline)) / MIB);
                    }
                }
    }

    void print_table() const
    {
        std::printf("\nNanoseconds per allocate+free pair (per thread: wall time x threads / pairs; cpu: CPU time / "
                    "pairs), each library's time relative to the default allocator in brackets (> 1: the default "
                    "allocator is faster), and the peak RSS in MiB of each cell's load run alone in a fresh process "
                    "(%llu pairs a thread), with the load's own part over the process's RSS before it in brackets "
                    "(the RSS goal compares the peaks); with repetitions, the median of each figure\n",
                    (unsigned long long)RSS_PAIRS);
        std::printf("%-11s %7s", "sizes", "threads");
        for (const char *library : LIBRARIES)
            std::printf(" %34s", library);
        std::printf("   peak RSS MiB (load) (same order)              goals: >= glibc, within 3x of mimalloc, RSS "
                    "<= glibc\n");
        for (const SizeRange &range : RANGES)
            for (long threads : {1L, 8L}) {
                const Figures *base = find(range.name, DefaultAllocator::NAME, threads);
                if (!base || base->ns <= 0 || base->cpu_ns <= 0)
                    continue;
                std::printf("%-11s %7ld", range.name, threads);
                for (const char *library : LIBRARIES) {
                    const Figures *f = find(range.name, library, threads);
                    double ns = f ? f->ns * double(threads) : 0.0;
                    char cell[96];
                    std::snprintf(cell, sizeof cell, "%.1f (%.3gx) cpu %.1f (%.3gx)", ns, f ? f->ns / base->ns : 0.0,
                                  f ? f->cpu_ns : 0.0, f ? f->cpu_ns / base->cpu_ns : 0.0);
                    std::printf(" %34s", cell);
                }
                std::printf("  ");
                for (const char *library : LIBRARIES) {
                    const Figures *f = find(range.name, library, threads);
                    std::printf(" %5.1f (%5.1f)", f ? f->own_peak_mib : 0.0, f ? f->own_load_mib : 0.0);
                }
                const Figures *glibc = find(range.name, GlibcMalloc::NAME, threads);
                const Figures *mimalloc = find(range.name, Mimalloc::NAME, threads);
                const bool rss_known = base->own_peak_mib > 0 && glibc && glibc->own_peak_mib > 0;
                std::printf("   %s %s %s\n", !glibc ? "-" : glibc->ns >= base->ns ? "met" : "MISSED",
                            !mimalloc ? "-" : base->ns <= 3.0 * mimalloc->ns ? "met" : "MISSED",
                            !rss_known ? "-" : base->own_peak_mib <= glibc->own_peak_mib ? "met" : "MISSED");
            }
        std::printf("\nFor comparison, not a goal: the peak RSS in MiB of each timed run inside this process (growth "
                    "over the RSS at the run's start, after every library gave back what it keeps for reuse)\n");
        std::printf("%-11s %7s", "sizes", "threads");
        for (const char *library : LIBRARIES)
            std::printf(" %14s", library);
        std::printf("\n");
        for (const SizeRange &range : RANGES)
            for (long threads : {1L, 8L}) {
                if (!find(range.name, DefaultAllocator::NAME, threads))
                    continue;
                std::printf("%-11s %7ld", range.name, threads);
                for (const char *library : LIBRARIES) {
                    const Figures *f = find(range.name, library, threads);
                    std::printf("     %4.0f (%3.0f)", f ? f->rss_mib : 0.0, f ? f->growth_mib : 0.0);
                }
                std::printf("\n");
            }
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        std::printf("Peak RSS of the whole process: %.0f MiB\n", double(usage.ru_maxrss) / 1024.0);
    }

private:
    struct Figures {
        double ns = 0;
        double cpu_ns = 0;
        double rss_mib = 0;
        double growth_mib = 0;
        double own_peak_mib = 0;
        double own_load_mib = 0;
    };
    // Every repetition's figures of one benchmark, in the order they ran.
    struct Samples {
        std::vector<double> ns;
        std::vector<double> cpu_ns;
        std::vector<double> rss_mib;
        std::vector<double> growth_mib;
        std::vector<double> own_peak_mib;
        std::vector<double> own_load_mib;
    };
    static constexpr const char *LIBRARIES[] = {DefaultAllocator::NAME, GlibcMalloc::NAME, Mimalloc::NAME,
                                                Jemalloc::NAME};
    static constexpr double MIB = 1024.0 * 1024.0;
    static double median(std::vector<double> values)
    {
        if (values.empty())
            return 0;
        std::sort(values.begin(), values.end());
        const size_t middle = values.size() / 2;
        return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
    }
    static std::string key(const std::string &function, long threads)
    {
        return function + "#" + std::to_string(threads);
    }
    static std::string key(const char *range, const char *library, long threads)
    {
        return key(std::string("pair/") + range + "/" + library, threads);
    }
    const Figures *find(const char *range, const char *library, long threads) const
    {
        const std::string name = key(range, library, threads);
        auto it = m_samples.find(name);
        if (it == m_samples.end())
            return nullptr;
        Figures &f = m_medians[name];
        f = {median(it->second.ns),          median(it->second.cpu_ns),       median(it->second.rss_mib),
             median(it->second.growth_mib),  median(it->second.own_peak_mib), median(it->second.own_load_mib)};
        return &f;
    }
    std::map<std::string, Samples> m_samples;
    mutable std::map<std::string, Figures> m_medians;
};

template <class Library> void register_one(const char *range_name, long range_index)
{
    std::string name = std::string("pair/") + range_name + "/" + Library::NAME;
    benchmark::RegisterBenchmark(name.c_str(), replace_pairs<Library>)
        ->Arg(range_index)
        ->Threads(1)
        ->Threads(8)
        ->UseRealTime();
}

// The four libraries run side by side for each range, so machine load drifts over them alike.
void register_all()
{
    const bool glibc_bound = GlibcMalloc::bind();
    if (!glibc_bound)
        std::fprintf(stderr, "glibc's own malloc and free were not found: its rows are left out\n");
    for (long r = 0; r < long(sizeof RANGES / sizeof RANGES[0]); ++r) {
        register_one<DefaultAllocator>(RANGES[r].name, r);
        if (glibc_bound)
            register_one<GlibcMalloc>(RANGES[r].name, r);
        register_one<Mimalloc>(RANGES[r].name, r);
        register_one<Jemalloc>(RANGES[r].name, r);
    }
}

} // namespace bench_allocator

int main(int argc, char **argv)
{
    // A peak-RSS cell's own process: the same start-up, then only that cell's load.
    if (argc == 2 && std::strncmp(argv[1], bench_allocator::RSS_CELL_FLAG, sizeof bench_allocator::RSS_CELL_FLAG - 1) == 0) {
        ironfern::memory_startup();
        const int status = bench_allocator::rss_cell_main(argv[1] + sizeof bench_allocator::RSS_CELL_FLAG - 1);
        ironfern::memory_shutdown();
        return status;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    ironfern::memory_startup();
    bench_allocator::register_all();
    bench_allocator::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.measure_rss(argv[0]);
    reporter.print_table();
    benchmark::Shutdown();
    ironfern::memory_shutdown();
    return 0;
}
