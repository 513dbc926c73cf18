// The engine executable. Until the application layer boots a game, it brings up the foundation the way start-up
// will (memory, the thread registry, the thread pool and job manager), reads a settings file, runs a job on the
// workers, prints the system report and tears everything down in reverse order, reporting each step.
//
//     ironfern [settings.ini]
#include "application/system_report.h"
#include "foundation/allocator_registry.h"
#include "foundation/array.h"
#include "foundation/config_reader.h"
#include "foundation/config_value.h"
#include "foundation/config_writer.h"
#include "foundation/job_decl.h"
#include "foundation/job_manager.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/proxy_allocator.h"
#include "foundation/thread_pool.h"
#include "foundation/thread_registry.h"

#include <cstdio>

namespace ironfern {
namespace {

const char DEFAULT_SETTINGS[] = R"(// Used when no settings file is named on the command line.
boot_script = "boot"
boot_package = "resources/boot"
win32 = { renderer = { vsync = true, fullscreen = false } }
)";

void square_kernel(JobDecl *slice)
{
    for (u32 i = 0; i < slice->item_count; ++i) {
        f32 x = *slice->at<f32>(0, i);
        *slice->at<f32>(1, i) = x * x;
    }
}

bool read_file(const char *path, Array<char> &out_text)
{
    FILE *f = std::fopen(path, "rb");
    if (!f) {
        log_error("Application", format_message("Cannot open settings file `%s`", path));
        return false;
    }
    char chunk[4096];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;)
        out_text.append(chunk, u32(n));
    std::fclose(f);
    return true;
}

void print_settings(Allocator &allocator, const char *path)
{
    Array<char> text(allocator);
    if (path) {
        if (!read_file(path, text))
            return;
    } else {
        text.append(DEFAULT_SETTINGS, sizeof DEFAULT_SETTINGS - 1);
    }
    ConfigValue settings(allocator);
    if (const char *error = config_text_parse(text.data(), text.size(), settings)) {
        log_error("Application", format_message("%s: %s", path ? path : "built-in settings", error));
        return;
    }
    Array<char> written(allocator);
    config_text_write(settings, written, false);
    std::printf("settings (%s), as the engine writes them back:\n%.*s\n", path ? path : "built in", int(written.size()),
                written.data());
}

void run_square_job(Allocator &allocator, JobManager &jobs, u32 worker_count)
{
    const u32 n = 1000000;
    Array<f32> input(allocator);
    Array<f32> output(allocator);
    input.resize(n);
    output.resize(n);
    for (u32 i = 0; i < n; ++i)
        input[i] = f32(i % 1000) * 0.001f;
    JobDecl decl("square");
    decl.set_kernel(square_kernel);
    decl.set_item_count(n);
    decl.set_parameter(0, {input.data(), sizeof(f32)}, 0);
    decl.set_parameter(1, {output.data(), sizeof(f32)}, 0);
    JobSplit split{i32(worker_count + 1) * 4, 1000, 16};
    jobs.wait(jobs.run(decl, split));
    f64 sum = 0;
    for (u32 i = 0; i < n; ++i)
        sum += output[i];
    std::printf("job \"square\": %u items in %u jobs on %u workers, sum %.3f\n", n, JobManager::job_count(n, split),
                worker_count, sum);
}

int run(int argc, char **argv)
{
    memory_startup();
    std::printf("memory: global allocators up\n");
    {
        ProxyAllocator thread_allocator("thread", *default_allocator(), 1);
        ThreadRegistry registry(thread_allocator, "main");
        set_thread_registry(&registry);
        u32 worker_count = ThreadPool::default_worker_count();
        {
            ThreadPool pool(*default_allocator(), worker_count, registry, 0);
            JobManager jobs(*default_allocator(), pool);
            std::printf("threads: \"main\" and %u \"thread pool worker\" threads\n", worker_count);

            ProxyAllocator application("application", *default_allocator());
            print_settings(application, argc > 1 ? argv[1] : nullptr);
            run_square_job(application, jobs, worker_count);

            create_system_report(false);
            std::printf("system report:\n%s\n", system_report_text());
            destroy_system_report();

            std::printf("named allocators, newest first:\n");
            allocator_registry()->for_each([](Allocator &a) {
                std::printf("  %-28s %12llu bytes\n", a.name(), (unsigned long long)a.total_allocated());
                return true;
            });
        }
        set_thread_registry(nullptr);
    }
    memory_shutdown();
    std::printf("memory: global allocators down; shut down in order\n");
    return 0;
}

} // namespace
} // namespace ironfern

int main(int argc, char **argv) { return ironfern::run(argc, argv); }
