// The engine's cost of one empty frame (Application::update with no worlds, rendering off, throttle 0, a game
// that does nothing) against the loop a user would otherwise write around the same game: a std::chrono clock read
// and a virtual update call. The game data is a development database written to a temporary folder with the test
// suite's writer. After the runs a line prints the engine frame's time relative to the bare loop's.
#include "application/application.h"
#include "application/application_options.h"
#include "foundation/id_string.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "support/bench_support.h"
#include "writers/exploded_database_writer.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace bench_application_frame {

using ironfern::u32;
using ironfern::u64;
using ironfern::u8;

std::string g_directory;

void write_game()
{
    char pattern[] = "/tmp/ironfern-bench-XXXXXX";
    g_directory = mkdtemp(pattern);
    std::ofstream(g_directory + "/settings.ini") << "boot_package = \"boot\"\nboot_script = \"boot\"\n";
    std::vector<u8> listing(12, 0); // a "package" resource listing nothing
    ironfern::test::ExplodedDatabaseWriter database;
    database.resource(0xad9c6d9ed1e5e77aull, ironfern::IdString64("boot").id, listing);
    database.write(g_directory, 1);
}

void empty_frame(benchmark::State &state)
{
    std::string data_dir = g_directory;
    const char *args[] = {"ironfern", "--data-dir", data_dir.c_str(), "--no-rendering", "--no-console"};
    ironfern::ApplicationOptions options;
    ironfern::parse_application_options(options, 5, const_cast<char **>(args));
    ironfern::Application app(options, [](ironfern::Allocator &allocator, ironfern::Application &) {
        return allocator.make_new<ironfern::Game>();
    });
    app.initialise();
    app.time_step_policy().throttle = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(app.update());
}

struct BareGame {
    virtual ~BareGame() = default;
    virtual void update(float step) { benchmark::DoNotOptimize(step); }
};

void bare_loop(benchmark::State &state)
{
    BareGame game;
    BareGame *volatile game_pointer = &game;
    auto previous = std::chrono::steady_clock::now();
    for (auto _ : state) {
        auto now = std::chrono::steady_clock::now();
        float step = std::chrono::duration<float>(now - previous).count();
        previous = now;
        game_pointer->update(step);
    }
}

BENCHMARK(empty_frame)->Name("frame/Application::update");
BENCHMARK(bare_loop)->Name("frame/clock + virtual update");

class RatioReporter : public bench_support::RecordingReporter {
public:
    void print_ratio() const
    {
        double engine = time_of("frame/Application::update");
        double bare = time_of("frame/clock + virtual update");
        if (engine > 0 && bare > 0)
            std::printf("\nempty frame: %.1f ns, bare loop: %.1f ns, engine / bare = %.1fx\n", engine, bare,
                        engine / bare);
    }
};

} // namespace bench_application_frame

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    ironfern::memory_startup();
    ironfern::set_log_silenced(true);
    bench_application_frame::write_game();
    bench_application_frame::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratio();
    std::error_code ignored;
    std::filesystem::remove_all(bench_application_frame::g_directory, ignored);
    ironfern::memory_shutdown();
    return 0;
}
