// Reading a large settings-like text into a ConfigValue tree, against RapidJSON's DOM parse of the same content
// written as strict JSON. The tree is built on a TempAllocator (how the application reads its settings), on the
// engine's default allocator and on the runtime heap; RapidJSON uses its default pool allocator. Each iteration
// builds and frees a whole tree.
// Printed at the end: MB/s of each, and the config reader's speed as a fraction of RapidJSON's for the same content
// (RapidJSON time / config reader time). Goals: at least 0.8 on the TempAllocator, 0.6 on the default allocator.
#include "foundation/config_reader.h"
#include "foundation/config_value.h"
#include "foundation/config_writer.h"
#include "foundation/memory.h"
#include "foundation/system_allocator.h"
#include "foundation/temp_allocator.h"
#include "foundation/temp_memory_pool.h"

#include <benchmark/benchmark.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace ironfern {
namespace config_reader_bench {

SystemAllocator &heap()
{
    static SystemAllocator allocator("bench_heap");
    return allocator;
}

// About 4 MB of strict JSON shaped like settings and render configurations: groups of small objects with bare-word
// keys, integers, fractions, booleans, short strings, number arrays and nested objects.
std::string make_json()
{
    std::mt19937 random(2024);
    auto number = [&](bool fraction) {
        char text[32];
        if (fraction)
            std::snprintf(text, sizeof text, "%.6g", (random() % 2000000) / 1000.0 - 1000.0);
        else
            std::snprintf(text, sizeof text, "%d", int(random() % 100000));
        return std::string(text);
    };
    const char *words[] = {"opaque",           "transparent",  "shadow",
                           "linear",           "clamp",        "FRONT_BACK",
                           "core/rendering/x", "scripts/boot", "content/textures/rock_diffuse",
                           "R8G8B8A8"};
    std::string json = "{";
    for (int group = 0; group < 3000; ++group) {
        json += group ? ",\n" : "\n";
        json += "\"group_" + std::to_string(group) + "\": {";
        for (int member = 0; member < 12; ++member) {
            json += member ? ", " : "";
            json += "\"member_" + std::to_string(member) + "\": ";
            switch (member % 6) {
            case 0: json += number(false); break;
            case 1: json += number(true); break;
            case 2: json += random() % 2 ? "true" : "false"; break;
            case 3: json += std::string("\"") + words[random() % 10] + "\""; break;
            case 4:
                json += "[" + number(true) + ", " + number(true) + ", " + number(true) + ", " + number(false) + "]";
                break;
            case 5:
                json += "{\"name\": \"" + std::string(words[random() % 10]) + "\", \"size\": [" + number(false) + ", " +
                        number(false) + "], \"scale\": " + number(true) + "}";
                break;
            }
        }
        json += "}";
    }
    json += "\n}\n";
    return json;
}

struct Texts {
    std::string json;
    std::string config; // the same content as config text, the way the engine writes it
};

const Texts &texts()
{
    static Texts t = [] {
        Texts r;
        r.json = make_json();
        ConfigValue tree(heap());
        if (const char *error = config_text_parse(r.json.data(), u32(r.json.size()), tree)) {
            std::fprintf(stderr, "%s\n", error);
            std::abort();
        }
        Array<char> out(heap());
        config_text_write(tree, out, false);
        r.config.assign(out.data(), out.size());
        return r;
    }();
    return t;
}

void parse_or_abort(const std::string &text, ConfigValue &tree)
{
    if (const char *error = config_text_parse(text.data(), u32(text.size()), tree)) {
        std::fprintf(stderr, "%s\n", error);
        std::abort();
    }
}

void BM_ConfigReader_Temp(benchmark::State &state)
{
    const std::string &text = texts().config;
    for (auto _ : state) {
        TempAllocator temp;
        ConfigValue tree(temp);
        parse_or_abort(text, tree);
        benchmark::DoNotOptimize(tree.object());
    }
    state.SetBytesProcessed(i64(state.iterations()) * i64(text.size()));
}
BENCHMARK(BM_ConfigReader_Temp)->Unit(benchmark::kMillisecond);

void BM_ConfigReader_Heap(benchmark::State &state)
{
    const std::string &text = texts().config;
    for (auto _ : state) {
        ConfigValue tree(heap());
        parse_or_abort(text, tree);
        benchmark::DoNotOptimize(tree.object());
    }
    state.SetBytesProcessed(i64(state.iterations()) * i64(text.size()));
}
BENCHMARK(BM_ConfigReader_Heap)->Unit(benchmark::kMillisecond);

void BM_ConfigReader_Default(benchmark::State &state)
{
    const std::string &text = texts().config;
    for (auto _ : state) {
        ConfigValue tree(*default_allocator());
        parse_or_abort(text, tree);
        benchmark::DoNotOptimize(tree.object());
    }
    state.SetBytesProcessed(i64(state.iterations()) * i64(text.size()));
}
BENCHMARK(BM_ConfigReader_Default)->Unit(benchmark::kMillisecond);

// The config reader on the strict JSON text itself: the same bytes RapidJSON reads.
void BM_ConfigReader_TempJsonText(benchmark::State &state)
{
    const std::string &text = texts().json;
    for (auto _ : state) {
        TempAllocator temp;
        ConfigValue tree(temp);
        parse_or_abort(text, tree);
        benchmark::DoNotOptimize(tree.object());
    }
    state.SetBytesProcessed(i64(state.iterations()) * i64(text.size()));
}
BENCHMARK(BM_ConfigReader_TempJsonText)->Unit(benchmark::kMillisecond);

void BM_RapidJson_Dom(benchmark::State &state)
{
    const std::string &text = texts().json;
    for (auto _ : state) {
        rapidjson::Document document;
        document.Parse(text.data(), text.size());
        if (document.HasParseError())
            std::abort();
        benchmark::DoNotOptimize(document.MemberCount());
    }
    state.SetBytesProcessed(i64(state.iterations()) * i64(text.size()));
}
BENCHMARK(BM_RapidJson_Dom)->Unit(benchmark::kMillisecond);

// Keeps each benchmark's times per iteration (one per repetition) for the ratios printed after the table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        // With aggregates only, the median aggregate stands for the repetitions.
        for (const Run &run : runs) {
            bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if ((run.run_type == Run::RT_Iteration || median) && run.iterations > 0) {
                Times &t = times[run.run_name.function_name];
                if (median) {
                    t.real.clear();
                    t.cpu.clear();
                }
                // Both in the display unit (ms for every row here), as the table shows them.
                t.real.push_back(run.GetAdjustedRealTime());
                t.cpu.push_back(run.GetAdjustedCPUTime());
                t.from_median |= median;
            }
        }
    }
    struct Times {
        std::vector<f64> real;
        std::vector<f64> cpu;
        bool from_median = false;
    };
    std::map<std::string, Times> times;
};

f64 median(std::vector<f64> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    u64 n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

} // namespace config_reader_bench
} // namespace ironfern

int main(int argc, char **argv)
{
    namespace bench = ironfern::config_reader_bench;
    ironfern::memory_startup();
    // TempAllocator's large blocks come from this thread's pool, backed by the runtime heap in 1 MiB blocks.
    ironfern::set_thread_temp_memory_sources(&bench::heap(), 64 << 20, &bench::heap());
    benchmark::Initialize(&argc, argv);
    bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    const bench::Texts &t = bench::texts();
    std::printf("\nconfig text %.2f MB, strict JSON %.2f MB (same content)\n", t.config.size() / 1e6,
                t.json.size() / 1e6);
    auto find = [&](const char *name, bool cpu) {
        auto it = reporter.times.find(name);
        return it == reporter.times.end() ? 0.0 : bench::median(cpu ? it->second.cpu : it->second.real);
    };
    double rapid = find("BM_RapidJson_Dom", false) / 1e3;
    double rapid_cpu = find("BM_RapidJson_Dom", true) / 1e3;
    struct Row {
        const char *name;
        const char *goal;
    };
    const Row ours[] = {{"BM_ConfigReader_Temp", "goal >= 0.8"},
                        {"BM_ConfigReader_Default", "goal >= 0.6"},
                        {"BM_ConfigReader_Heap", "runtime heap"},
                        {"BM_ConfigReader_TempJsonText", "strict JSON text"}};
    if (rapid > 0 && rapid_cpu > 0) {
        std::printf("medians of the repetitions; speed = RapidJSON time / config reader time for the same content\n");
        std::printf("%-30s %8.1f MB/s\n", "BM_RapidJson_Dom", t.json.size() / rapid / 1e6);
        for (const Row &row : ours) {
            double s = find(row.name, false) / 1e3;
            double s_cpu = find(row.name, true) / 1e3;
            if (s <= 0 || s_cpu <= 0)
                continue;
            size_t bytes = std::string(row.name) == "BM_ConfigReader_TempJsonText" ? t.json.size() : t.config.size();
            std::printf("%-30s %8.1f MB/s   speed vs RapidJSON: real %.2f, CPU %.2f (%s)\n", row.name,
                        bytes / s / 1e6, rapid / s, rapid_cpu / s_cpu, row.goal);
        }
    }
    benchmark::Shutdown();
    ironfern::destroy_thread_temp_memory_pools();
    return 0;
}
