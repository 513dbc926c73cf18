// Shared pieces of the benchmark programs: glibc malloc behind the Allocator interface (support/malloc_allocator.h),
// and a console reporter that keeps every run's adjusted real time by benchmark name so a program can print its
// ratios once all runs are done.
#pragma once

#include "support/malloc_allocator.h"

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <unistd.h>
#include <vector>

namespace bench_support {

class RecordingReporter : public benchmark::ConsoleReporter {
public:
    // Colours only on a terminal, so piped output stays plain text.
    RecordingReporter() : ConsoleReporter(isatty(1) ? OO_Defaults : OO_Tabular) {}

    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs)
            if (!run.error_occurred &&
                (run.run_type == Run::RT_Iteration || run.aggregate_name == "median"))
            {
                m_times[run.benchmark_name()] = run.GetAdjustedRealTime();
                m_cpu_times[run.benchmark_name()] = run.GetAdjustedCPUTime();
            }
    }

    // The adjusted real time of the run named name (as benchmark_name() spells it, arguments included), or 0; with
    // --benchmark_repetitions, the median of the repetitions.
    double time_of(const std::string &name) const { return lookup(m_times, name); }
    // The same for the CPU time of the measuring thread: for one-thread work on an oversubscribed machine it leaves
    // out the time the thread waited for a processor.
    double cpu_time_of(const std::string &name) const { return lookup(m_cpu_times, name); }

private:
    static double lookup(const std::map<std::string, double> &times, const std::string &name)
    {
        auto median = times.find(name + "_median");
        if (median != times.end())
            return median->second;
        auto it = times.find(name);
        return it == times.end() ? 0.0 : it->second;
    }

    std::map<std::string, double> m_times;
    std::map<std::string, double> m_cpu_times;
};

// The command line with each of `defaults` added unless a flag of that name is already on it (the later one wins):
// a program whose ratio must hold on a shared machine runs interleaved repetitions and compares their medians, so a
// change of load between two benchmarks shifts both alike. Pass the result's size and data to benchmark::Initialize.
inline std::vector<char *> with_default_flags(int argc, char **argv, const std::vector<const char *> &defaults)
{
    std::vector<char *> args(argv, argv + argc);
    for (const char *flag : defaults) {
        const std::string name = std::string(flag).substr(0, std::string(flag).find('='));
        bool given = false;
        for (int i = 1; i < argc; ++i)
            given = given || std::string(argv[i]).rfind(name + "=", 0) == 0;
        if (!given)
            args.insert(args.begin() + 1, const_cast<char *>(flag));
    }
    args.push_back(nullptr);
    return args;
}

// benchmark::Initialize over the command line with interleaved repetitions and medians by default (see
// with_default_flags); false when a flag was not understood (reported), and the program should exit with 1.
inline bool initialize_interleaved(int argc, char **argv)
{
    // Initialize keeps pointers into the list for the run: it lives as long as the program.
    static std::vector<char *> args;
    args = with_default_flags(argc, argv,
                              {"--benchmark_repetitions=5", "--benchmark_enable_random_interleaving=true",
                               "--benchmark_display_aggregates_only=true"});
    int count = int(args.size()) - 1;
    benchmark::Initialize(&count, args.data());
    return !benchmark::ReportUnrecognizedArguments(count, args.data());
}

} // namespace bench_support
