// A small game on disk and a recording game object for Application tests: a development database with a settings
// file, a boot package (plus the packages the settings name) and the resources they list; options parsed from a
// real command line; a trace of every service made and taken down and of every game call, in one event list.
//   ApplicationFixture f;  f.write_game();  Application app(f.options({"--no-rendering"}), f.factory());
#pragma once

#include "application/application.h"
#include "application/application_options.h"
#include "foundation/id_string.h"
#include "support/temp_directory.h"
#include "writers/exploded_database_writer.h"
#include "writers/sound_master_writer.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace ironfern::application_test {

class RecordingGame;

struct GameScript {
    // Called inside update with the count of updates so far (1 for the first).
    void (*on_update)(Application &app, u32 update_count) = nullptr;
};

struct Recording {
    std::vector<std::string> events;
    GameScript script;
    Application *application = nullptr;
    u32 updates = 0;
    u32 renders = 0;
    f32 last_step = -1.0f;
};

// The factory is a plain function, so the recording it writes to is the test's one global.
inline Recording *g_recording = nullptr;

class RecordingGame : public Game {
public:
    explicit RecordingGame(Application &app) : m_app(&app) { g_recording->application = &app; }
    ~RecordingGame() override { g_recording->events.push_back("game shutdown"); }
    void setup() override { g_recording->events.push_back("game setup"); }
    void init(bool, const ConfigValue &) override { g_recording->events.push_back("game init"); }
    void update(f32 step) override
    {
        g_recording->last_step = step;
        ++g_recording->updates;
        if (g_recording->script.on_update)
            g_recording->script.on_update(*m_app, g_recording->updates);
    }
    void render() override { ++g_recording->renders; }

private:
    Application *m_app;
};

inline Game *make_recording_game(Allocator &allocator, Application &app)
{
    return allocator.make_new<RecordingGame>(app);
}

inline void record_trace(void *user, const char *service, bool created)
{
    static_cast<Recording *>(user)->events.push_back(std::string(created ? "+" : "-") + service);
}

// Options over the sample game's data as this build made it (IRONFERN_BUILD_DIR): "ironfern", the layout's option
// ("--data-dir" or "--bundle-dir") and folder ("database" or "bundles"), "--no-console", then the extra arguments.
struct SampleOptions {
    SampleOptions(const char *layout_option, const char *folder, std::vector<std::string> extra)
    {
        text = {"ironfern", layout_option,
                std::string(std::getenv("IRONFERN_BUILD_DIR")) + "/samples/hello/" + folder, "--no-console"};
        text.insert(text.end(), extra.begin(), extra.end());
        for (std::string &argument : text)
            pointers.push_back(argument.data());
        parse_application_options(options, u32(pointers.size()), pointers.data());
    }
    std::vector<std::string> text;
    std::vector<char *> pointers;
    ApplicationOptions options;
};

class ApplicationFixture {
public:
    static constexpr u64 PACKAGE_TYPE = 0xad9c6d9ed1e5e77aull;
    static constexpr u64 DATA_TYPE = 0x8fd0d44d20650b68ull;
    static constexpr u64 SONELLA_MASTER_TYPE = 0x00a3e6c59a2b9c6cull;
    static constexpr u64 LUA_TYPE = 0xa14e8dfa2cd117e2ull;

    ApplicationFixture() { g_recording = &recording; }
    ~ApplicationFixture() { g_recording = nullptr; }

    // A "package" resource listing the given (type, name) pairs.
    static std::vector<u8> package_listing(const std::vector<std::pair<u64, u64>> &resources)
    {
        std::vector<u8> bytes(12 + 16 * resources.size(), 0);
        u32 count = u32(resources.size());
        std::memcpy(bytes.data() + 4, &count, 4);
        for (size_t i = 0; i < resources.size(); ++i) {
            std::memcpy(bytes.data() + 12 + 16 * i, &resources[i].first, 8);
            std::memcpy(bytes.data() + 20 + 16 * i, &resources[i].second, 8);
        }
        return bytes;
    }

    static u64 id(const char *name) { return IdString64(name).id; }

    // The master the boot package lists as "master"; an empty one unless a test sets other bytes first.
    std::vector<u8> master_sound = test::write_sound_master({});

    // The boot package "boot" holds boot_resources "data" resources named data_0, data_1, ...
    void write_game(const std::string &settings, u32 boot_resources = 2, bool with_boot_package = true)
    {
        directory.write("settings.ini", settings);
        std::vector<std::pair<u64, u64>> boot;
        for (u32 i = 0; i < boot_resources; ++i) {
            u64 name = id(("data_" + std::to_string(i)).c_str());
            database.resource(DATA_TYPE, name, {u8(i), 1, 2, 3});
            boot.push_back({DATA_TYPE, name});
        }
        database.resource(SONELLA_MASTER_TYPE, id("master"), master_sound);
        boot.push_back({SONELLA_MASTER_TYPE, id("master")});
        if (with_boot_package)
            database.resource(PACKAGE_TYPE, id("boot"), package_listing(boot));
        database.resource(PACKAGE_TYPE, id("renderer"), package_listing({}));
        database.resource(PACKAGE_TYPE, id("fallback"), package_listing({}));
        database.write(directory.path(), 1);
    }

    // A resource the boot package of write_script_game also lists.
    struct BootResource {
        u64 type, name;
        std::vector<u8> bytes;
    };

    // A game whose boot package holds one script, "boot" (the boot script the settings name), with its text, and
    // the extra resources.
    void write_script_game(const std::string &settings, const std::string &boot_script,
                           const std::vector<BootResource> &extra = {})
    {
        directory.write("settings.ini", settings);
        std::vector<u8> bytes(8, 0);
        u32 size = u32(boot_script.size());
        std::memcpy(bytes.data(), &size, 4);
        bytes.insert(bytes.end(), boot_script.begin(), boot_script.end());
        database.resource(LUA_TYPE, id("boot"), bytes);
        std::vector<std::pair<u64, u64>> listing = {{LUA_TYPE, id("boot")}};
        for (const BootResource &r : extra) {
            database.resource(r.type, r.name, r.bytes);
            listing.push_back({r.type, r.name});
        }
        database.resource(PACKAGE_TYPE, id("boot"), package_listing(listing));
        database.write(directory.path(), 1);
    }

    // Options over the fixture's data, with the given extra arguments; they live as long as the fixture.
    const ApplicationOptions &options(std::vector<std::string> extra)
    {
        std::vector<std::string> args = {"ironfern", "--data-dir", directory.path(), "--no-console"};
        args.insert(args.end(), extra.begin(), extra.end());
        m_argument_text = args;
        m_arguments.clear();
        for (std::string &a : m_argument_text)
            m_arguments.push_back(a.data());
        m_options = std::make_unique<ApplicationOptions>();
        parse_application_options(*m_options, u32(m_arguments.size()), m_arguments.data());
        return *m_options;
    }

    void trace(Application &app) { app.set_trace(record_trace, &recording); }

    test::TempDirectory directory;
    test::ExplodedDatabaseWriter database;
    Recording recording;

private:
    std::vector<std::string> m_argument_text;
    std::vector<char *> m_arguments;
    std::unique_ptr<ApplicationOptions> m_options;
};

} // namespace ironfern::application_test
