// The data tool building a game whose one large resource is a generated 300 MB asset (a mix of noise and smooth
// runs, as a texture holds), into a development database and into bundles, against `cp` of the same file and
// `gzip -1` of it: what copying the bytes and compressing them costs at the least. Each command runs as a child
// process; its wall time and peak resident memory (the child's own, from wait4) are recorded. After the runs a
// table prints seconds, MB/s and peak MB for each, and the data tool's time against cp + gzip -1 together. The goals:
// peak memory under 128 MB, and time at most twice cp + gzip -1 (no less than half their speed).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace bench_data_tool {

namespace fs = std::filesystem;

constexpr size_t ASSET_BYTES = size_t(300) << 20;
constexpr double MB = 1024.0 * 1024.0;

fs::path g_directory;

struct Measure {
    double seconds = 0, peak_mb = 0;
    int runs = 0;
};
std::map<std::string, Measure> g_measures;

void make_game()
{
    const fs::path source = g_directory / "game";
    fs::create_directories(source);
    std::ofstream(source / "settings.ini") << "boot_package = \"boot\"\nboot_script = \"boot\"\n";
    std::ofstream(source / "boot.package") << "boot.lua\nbig.texture\n";
    std::ofstream(source / "boot.lua") << "function init() end\nfunction update() end\n"
                                          "function render() end\nfunction shutdown() end\n";
    std::mt19937_64 random(7);
    std::vector<unsigned char> noise(1 << 16), smooth(1 << 16);
    for (auto &byte : noise)
        byte = static_cast<unsigned char>(random());
    for (size_t i = 0; i < smooth.size(); ++i)
        smooth[i] = static_cast<unsigned char>(i / 7);
    std::ofstream asset(source / "big.texture", std::ios::binary);
    for (size_t written = 0, i = 0; written < ASSET_BYTES; written += noise.size(), ++i) {
        const auto &block = i % 3 == 0 ? noise : smooth;
        asset.write(reinterpret_cast<const char *>(block.data()), std::streamsize(block.size()));
    }
}

// Runs the command (stdout to /dev/null); answers false when it fails.
bool run(const std::vector<std::string> &arguments, const char *output_file, double &out_seconds, double &out_peak_mb)
{
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child == 0) {
        const char *out = output_file ? output_file : "/dev/null";
        if (!freopen(out, "w", stdout))
            _exit(127);
        std::vector<char *> argv;
        for (const std::string &argument : arguments)
            argv.push_back(const_cast<char *>(argument.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (child < 0 || wait4(child, &status, 0, &usage) != child)
        return false;
    out_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    out_peak_mb = double(usage.ru_maxrss) / 1024.0;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void measure(benchmark::State &state, const std::string &name, const std::vector<std::string> &arguments,
             const char *output_file, const fs::path &clean)
{
    for (auto _ : state) {
        std::error_code error;
        fs::remove_all(clean, error);
        double seconds = 0, peak = 0;
        if (!run(arguments, output_file, seconds, peak)) {
            state.SkipWithError((name + " failed").c_str());
            return;
        }
        state.SetIterationTime(seconds);
        Measure &m = g_measures[name];
        m.seconds += seconds;
        m.peak_mb = std::max(m.peak_mb, peak);
        ++m.runs;
        state.counters["peak_MB"] = peak;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(ASSET_BYTES));
}

void data_tool_database(benchmark::State &state)
{
    const fs::path out = g_directory / "database";
    measure(state, "data_tool database",
            {DATA_TOOL_PATH, "build", "--database", (g_directory / "game").string(), out.string()}, nullptr, out);
}

void data_tool_bundles(benchmark::State &state)
{
    const fs::path out = g_directory / "bundles";
    measure(state, "data_tool bundles",
            {DATA_TOOL_PATH, "build", "--bundles", (g_directory / "game").string(), out.string()}, nullptr, out);
}

void cp_asset(benchmark::State &state)
{
    const fs::path out = g_directory / "copy.texture";
    measure(state, "cp", {"cp", (g_directory / "game" / "big.texture").string(), out.string()}, nullptr, out);
}

void gzip_asset(benchmark::State &state)
{
    const fs::path out = g_directory / "asset.gz";
    measure(state, "gzip -1", {"gzip", "-1", "-c", (g_directory / "game" / "big.texture").string()}, out.c_str(), out);
}

BENCHMARK(data_tool_database)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(data_tool_bundles)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(cp_asset)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(gzip_asset)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void print_table()
{
    auto mean = [](const std::string &name) {
        const Measure &m = g_measures[name];
        return m.runs ? m.seconds / m.runs : 0.0;
    };
    std::printf("\n%-20s %10s %10s %10s\n", "command", "seconds", "MB/s", "peak MB");
    for (const auto &[name, m] : g_measures)
        std::printf("%-20s %10.2f %10.1f %10.1f\n", name.c_str(), mean(name), ASSET_BYTES / MB / mean(name), m.peak_mb);
    const double baseline = mean("cp") + mean("gzip -1");
    for (const char *layout : {"data_tool database", "data_tool bundles"})
        std::printf("%-20s time / (cp + gzip -1) = %.2f\n", layout, mean(layout) / baseline);
    std::printf("goals: time / (cp + gzip -1) <= 2.00 and peak under 128 MB for both layouts\n");
}

} // namespace bench_data_tool

int main(int argc, char **argv)
{
    char pattern[] = "/tmp/ironfern_bench_data_tool.XXXXXX";
    if (!mkdtemp(pattern))
        return 1;
    bench_data_tool::g_directory = pattern;
    bench_data_tool::make_game();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    bench_data_tool::print_table();
    std::error_code error;
    std::filesystem::remove_all(bench_data_tool::g_directory, error);
    return 0;
}
