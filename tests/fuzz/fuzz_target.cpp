/*
 * Collects targets in one list during static initialisation and hands it to whatever runs them.
 * Scratch files go into one folder, made on first use and shared by later calls. Failing to make
 * either ends in fuzz_fail, like a broken invariant.
 */
#include "fuzz_target.h"

#include "foundation/log.h"
#include "foundation/memory.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace ironfern::fuzz {

namespace {
// A function-local static is built on first call, so registrations from other source files may run
// in any order.
std::vector<Target> &registry()
{
    static std::vector<Target> all;
    return all;
}
} // namespace

TargetRegistration::TargetRegistration(const char *name, TargetFunction run) { registry().push_back({name, run}); }

const Target *targets(u32 &out_count)
{
    out_count = u32(registry().size());
    return registry().data();
}

void start_up()
{
    static bool started = false;
    if (started)
        return;
    started = true;
    memory_startup();
    set_log_silenced(true);
}

void fuzz_fail(const char *target, const char *what)
{
    std::fprintf(stderr, "fuzz target %s: invariant broken: %s\n", target, what);
    std::abort();
}

const char *scratch_directory()
{
    static std::string folder;
    if (folder.empty()) {
        std::string pattern = (std::filesystem::temp_directory_path() / "ironfern_fuzz_XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            fuzz_fail("frame", "a scratch folder can be made");
        folder = pattern;
        // Registered after folder is constructed, so it runs before folder's destructor.
        std::atexit([] {
            std::error_code error;
            std::filesystem::remove_all(folder, error);
        });
    }
    return folder.c_str();
}

const char *write_scratch_file(const char *name, const void *bytes, size_t size)
{
    // Shared by all calls: the returned pointer holds only until the next one.
    static std::string path;
    path = std::string(scratch_directory()) + "/" + name;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    FILE *file = std::fopen(path.c_str(), "wb");
    // fclose is checked too, since buffered bytes may fail to reach the disk only then.
    if (!file || (size && std::fwrite(bytes, 1, size, file) != size) || std::fclose(file) != 0)
        fuzz_fail("frame", "a scratch file can be written");
    return path.c_str();
}

} // namespace ironfern::fuzz
