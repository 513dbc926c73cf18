// The default allocator ("generic_allocator", as memory start-up builds it) against glibc malloc, mimalloc and
// jemalloc in one run: nanoseconds per allocate+free pair for random sizes in three ranges (8-1023 bytes,
// 1-256 KiB, 64 KiB-4 MiB), on 1 and on 8 threads. Each thread keeps a window of live blocks and replaces one block
// per iteration (free the old, allocate a new size, touch its first byte), so every library works with a realistic
// live set rather than one block recycled forever. A fourth range is a mixed load as a program makes it: sizes drawn
// log-uniformly from 16 bytes to 1 MiB (as many blocks of 16-32 bytes as of 512 KiB-1 MiB), each block written
// whole once. After the runs a table prints each library's time relative to the default allocator (> 1: the default
// allocator is faster) and the peak resident set of each run (before each run, every library gives back the memory
// it keeps for reuse) with its growth over the resident set at the run's start, and whether the default allocator
// meets its goals: no slower than glibc, within 3x of mimalloc, a peak resident set no larger than glibc's (compared
// by growth, so that what other runs left resident counts against none). Each default run also
// counts the calls its page source made into the system, per thousand pairs. Run with repetitions
// (--benchmark_repetitions=N --benchmark_enable_random_interleaving=true), the table gives each figure's median;
// CPU-time ratios are printed beside the wall-time ones.
//
// Each library is called through its own entry points, so all four coexist in the process: mimalloc through
// mi_malloc/mi_free, jemalloc through mallocx/dallocx, and glibc through the malloc/free that libc.so itself defines,
// looked up in libc's own handle. The process's plain malloc is mimalloc's once it is linked, and so is
// __libc_malloc: mimalloc exports that name too, and comes before libc in the search order.
#include "foundation/allocator.h"
#include "foundation/memory.h"
#include "foundation/page_allocator.h"

#include <benchmark/benchmark.h>
#include <jemalloc/jemalloc.h>
#include <mimalloc.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <map>
#include <random>
#include <string>
#include <sys/resource.h>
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

template <class Library> void replace_pairs(benchmark::State &state)
{
    const SizeRange &range = RANGES[state.range(0)];
    // Sizes are drawn before timing; a power-of-two table lets the index wrap with a mask.
    constexpr u32 TABLE = 1 << 14;
    std::vector<u32> sizes(TABLE);
    std::mt19937_64 random(42 + state.thread_index());
    std::uniform_real_distribution<double> exponent(std::log(double(range.low)), std::log(double(range.high) + 1.0));
    for (u32 &s : sizes) {
        if (range.mixed)
            s = std::min(u32(range.high), u32(std::exp(exponent(random))));
        else
            s = u32(range.low + random() % (range.high - range.low + 1));
    }
    std::vector<u32> slots(TABLE);
    for (u32 &s : slots)
        s = u32(random() % range.window);
    std::vector<void *> live(range.window, nullptr);

    // What the process holds when the run starts (what the libraries keep after settling, and the benchmark's own
    // tables): a run's growth over it is its own library's, whichever libraries ran before it.
    u64 rss_at_start = 0;
    if (state.thread_index() == 0) {
        settle_all_libraries();
        reset_peak_rss();
        rss_at_start = current_rss_bytes();
    }
    const u64 calls_before = Library::system_calls();
    u32 i = 0;
    for (auto _ : state) {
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
    if (state.thread_index() == 0) {
        const u64 peak = peak_rss_bytes();
        state.counters["peak_rss_MiB"] = double(peak) / (1024.0 * 1024.0);
        state.counters["rss_growth_MiB"] = double(peak > rss_at_start ? peak - rss_at_start : 0) / (1024.0 * 1024.0);
        // Every thread's calls, while the other threads may still be finishing their last pairs: a close figure.
        state.counters["syscalls_per_1k"] =
            double(Library::system_calls() - calls_before) * 1000.0 / double(state.iterations() * state.threads());
    }
    for (void *p : live)
        Library::free(p);
    state.SetItemsProcessed(state.iterations());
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

    void print_table() const
    {
        const char *libraries[] = {DefaultAllocator::NAME, GlibcMalloc::NAME, Mimalloc::NAME, Jemalloc::NAME};
        std::printf("\nNanoseconds per allocate+free pair (per thread: wall time x threads / pairs; cpu: CPU time / "
                    "pairs), each library's time relative to the default allocator in brackets (> 1: the default "
                    "allocator is faster), and the peak RSS of each run in MiB with its growth over the RSS at the "
                    "run's start (the RSS goal compares growths); with repetitions, the median of each figure\n");
        std::printf("%-11s %7s", "sizes", "threads");
        for (const char *library : libraries)
            std::printf(" %34s", library);
        std::printf("   peak RSS MiB (growth) (same order)            goals: >= glibc, within 3x of mimalloc, RSS "
                    "<= glibc\n");
        for (const SizeRange &range : RANGES)
            for (long threads : {1L, 8L}) {
                const Figures *base = find(range.name, DefaultAllocator::NAME, threads);
                if (!base || base->ns <= 0 || base->cpu_ns <= 0)
                    continue;
                std::printf("%-11s %7ld", range.name, threads);
                for (const char *library : libraries) {
                    const Figures *f = find(range.name, library, threads);
                    double ns = f ? f->ns * double(threads) : 0.0;
                    char cell[96];
                    std::snprintf(cell, sizeof cell, "%.1f (%.3gx) cpu %.1f (%.3gx)", ns, f ? f->ns / base->ns : 0.0,
                                  f ? f->cpu_ns : 0.0, f ? f->cpu_ns / base->cpu_ns : 0.0);
                    std::printf(" %34s", cell);
                }
                std::printf("  ");
                for (const char *library : libraries) {
                    const Figures *f = find(range.name, library, threads);
                    std::printf(" %4.0f (%3.0f)", f ? f->rss_mib : 0.0, f ? f->growth_mib : 0.0);
                }
                const Figures *glibc = find(range.name, GlibcMalloc::NAME, threads);
                const Figures *mimalloc = find(range.name, Mimalloc::NAME, threads);
                std::printf("   %s %s %s\n", !glibc ? "-" : glibc->ns >= base->ns ? "met" : "MISSED",
                            !mimalloc ? "-" : base->ns <= 3.0 * mimalloc->ns ? "met" : "MISSED",
                            !glibc ? "-" : base->growth_mib <= glibc->growth_mib ? "met" : "MISSED");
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
    };
    // Every repetition's figures of one benchmark, in the order they ran.
    struct Samples {
        std::vector<double> ns;
        std::vector<double> cpu_ns;
        std::vector<double> rss_mib;
        std::vector<double> growth_mib;
    };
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
    const Figures *find(const char *range, const char *library, long threads) const
    {
        const std::string name = key(std::string("pair/") + range + "/" + library, threads);
        auto it = m_samples.find(name);
        if (it == m_samples.end())
            return nullptr;
        Figures &f = m_medians[name];
        f = {median(it->second.ns), median(it->second.cpu_ns), median(it->second.rss_mib),
             median(it->second.growth_mib)};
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
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    ironfern::memory_startup();
    bench_allocator::register_all();
    bench_allocator::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_table();
    benchmark::Shutdown();
    ironfern::memory_shutdown();
    return 0;
}
