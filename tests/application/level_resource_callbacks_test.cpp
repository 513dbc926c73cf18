// The "level" type's callbacks as the engine registers them: a level goes load, bring-in, bring-out and unload
// through the resource manager, and a damaged one never becomes loaded, so asking for it gives the type's fallback.
#include "application/resource_type_registrations.h"
#include "foundation/id_string.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/proxy_allocator.h"
#include "foundation/thread_registry.h"
#include "render/unit_resource.h"
#include "resource/bundle_reader.h"
#include "resource/disk_file_system.h"
#include "resource/resource_loader.h"
#include "resource/resource_manager.h"
#include "support/level_fixture.h"
#include "support/temp_directory.h"
#include "writers/bundle_writer.h"
#include "world/level_resource.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ironfern::application_test {
namespace level_resource_callbacks_test {

using namespace test;

// Collects errors alone; warnings and information are dropped. The sink points to this object, so
// it must stay alive while the manager or its loader can still log.
struct ErrorLines {
    std::mutex mutex;
    std::vector<std::string> lines;
    ErrorLines() { set_log_sink(&record, this); }
    ~ErrorLines() { set_log_sink(nullptr, nullptr); }
    static void record(LogLevel level, const char *category, const char *text, void *user)
    {
        ErrorLines &self = *static_cast<ErrorLines *>(user);
        std::lock_guard<std::mutex> lock(self.mutex);
        if (level == LogLevel::Error)
            self.lines.push_back(std::string(category) + ": " + text);
    }
    bool any(const std::string &needle)
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const std::string &line : lines)
            if (line.find(needle) != std::string::npos)
                return true;
        return false;
    }
};

// Loads a sound level and a damaged one from the same bundle, so that the second can fail while
// the first is in use and then serve as its fallback.
TEST(LevelResourceCallbacks, ALevelRunsItsLifeAndADamagedOneFallsBack)
{
    ProxyAllocator allocator{"level_callbacks_test", *default_allocator(), 1};
    ThreadRegistry registry{allocator, "main"};
    TempDirectory directory;
    DiskFileSystem file_system{directory.path().c_str()};
    // Held by pointer so that the test can destroy both itself, ahead of the locals declared after
    // them.
    auto loader = std::make_unique<ResourceLoader>(registry, nullptr);
    auto manager = std::make_unique<ResourceManager>(*loader);
    register_resource_types(*manager, ResourceTypeContext{nullptr, nullptr, nullptr, nullptr});

    const u64 good = IdString64("levels/good").id;
    const u64 bad = IdString64("levels/bad").id;
    LevelWritten damaged = write_level(full_level());
    // The level has three units, as checked below, so the valid indices are 0 to 2 and 3 is the
    // first one outside.
    corrupt_level_u32(damaged, "light_override[0].unit_index", 3);
    const BundleWriter writer = BundleWriter()
                                    .resource(LevelResource::RESOURCE_TYPE, good, write_level(full_level()).bytes)
                                    .resource(LevelResource::RESOURCE_TYPE, bad, damaged.bytes);
    ASSERT_TRUE(write_whole_file(directory / "levels", writer.bundle()));
    ASSERT_TRUE(write_whole_file(directory / "levels.stream", writer.stream_file()));
    BundleReader bundle(file_system, "levels", "levels.stream");
    // The index has to be read before the manager is given the bundle to load from.
    ASSERT_NE(bundle.read_index(), nullptr);

    // In place before the first load, since the error about the damaged level is logged while it
    // loads.
    ErrorLines errors;
    manager->load(LevelResource::RESOURCE_TYPE, good, &bundle);
    manager->load(LevelResource::RESOURCE_TYPE, bad, &bundle);
    manager->flush();
    void *level = manager->get(LevelResource::RESOURCE_TYPE, good);
    ASSERT_NE(level, nullptr);
    EXPECT_EQ(LevelResource::level_unit(level)->name, LevelResource::LEVEL_UNIT_NAME);
    EXPECT_EQ(LevelResource::num_units(level), 3u);

    EXPECT_FALSE(manager->is_loaded(LevelResource::RESOURCE_TYPE, bad));
    // The category and the printed id are matched together, so an error about some other resource
    // does not satisfy this.
    EXPECT_TRUE(errors.any(std::string("Level: level `") + format_id64(IdString64::from_id(bad))));
    // Set only now, after the check that the damaged level is not loaded. From here on, asking for
    // it gives the very pointer of the good level.
    ASSERT_TRUE(manager->set_fallback(LevelResource::RESOURCE_TYPE, good));
    EXPECT_EQ(manager->get(LevelResource::RESOURCE_TYPE, bad), level);

    EXPECT_TRUE(manager->unload(LevelResource::RESOURCE_TYPE, good, &bundle));
    // The result is left unchecked: this level never became loaded, and the call only balances its
    // load.
    manager->unload(LevelResource::RESOURCE_TYPE, bad, &bundle);
    EXPECT_FALSE(manager->is_loaded(LevelResource::RESOURCE_TYPE, good));
    // The manager refers to the loader, so it goes first. Left to the end of the scope, both would
    // be destroyed after the bundle reader and the log sink, which are declared later and so go
    // earlier.
    manager.reset();
    loader.reset();
}

} // namespace level_resource_callbacks_test
} // namespace ironfern::application_test
