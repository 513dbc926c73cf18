// The settings the engine starts from: "settings.ini" with what it names under INCLUDE, and an editor file merged
// over all of it, compiled into the settings blob and read the way start-up reads it. The input is up to five files
// separated by NUL bytes: settings.ini, a.ini, b.ini, c.ini and editor.ini; INCLUDE may name any of them (and
// itself). A load that fails names its reason; one that succeeds gives a blob that every start-up read can take.
#include "application/settings_loader.h"
#include "applied_settings_reads.h"
#include "foundation/compiled_settings.h"
#include "foundation/config_value.h"
#include "foundation/dynamic_string.h"
#include "foundation/memory.h"
#include "fuzz_target.h"
#include "checked_allocator.h"
#include "memory_file_system.h"

#include <cstring>

IRONFERN_FUZZ_TARGET(settings_loader)
{
    using namespace ironfern;
    constexpr const char *NAME = "settings_loader";
    static const char *const FILES[] = {"settings.ini", "a.ini", "b.ini", "c.ini", "editor.ini"};
    fuzz::MemoryFileSystem file_system;
    const char *text = reinterpret_cast<const char *>(data);
    size_t start = 0;
    for (const char *file : FILES) {
        if (start > size)
            break;
        const void *nul = size > start ? std::memchr(text + start, 0, size - start) : nullptr;
        const size_t end = nul ? size_t(static_cast<const char *>(nul) - text) : size;
        file_system.add(file, text ? text + start : "", end - start);
        start = end + 1;
    }
    const bool editor = file_system.exists("editor.ini");
    fuzz::CheckedAllocator allocator(NAME);
    {
        LoadedSettings loaded;
        DynamicString error(*default_allocator());
        if (!try_load_settings(file_system, "settings.ini", editor ? "editor.ini" : nullptr, allocator, loaded,
                               error)) {
            FUZZ_CHECK(NAME, error.length() > 0);
            FUZZ_CHECK(NAME, loaded.blob.blob == nullptr);
            return;
        }
        FUZZ_CHECK(NAME, loaded.blob.blob != nullptr && loaded.blob.size >= 8);
        ConfigValue no_user_settings(*default_allocator());
        fuzz::read_applied_settings(ConstConfigValue::root(loaded.blob.blob), no_user_settings);
        allocator.deallocate(loaded.blob.blob);
    }
}
