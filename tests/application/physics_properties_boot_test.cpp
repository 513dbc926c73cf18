// The global physics properties: boot sets the "physics_properties" resource the settings name ("global" when they
// name none), as its loader made it; shutdown clears it. A damaged resource never loads, and boot then goes on
// without global properties. (What a loaded resource answers is the physics tests' concern.)
#include "application/application.h"
#include "application/application_run.h"
#include "application_fixture.h"
#include "physics/physics_properties_loader.h"
#include "physics/physics_sdk.h"
#include "resource/resource_manager.h"
#include "support/log_lines.h"
#include "writers/physics_properties_writer.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace ironfern::application_test {
namespace {

// Defines the four script callbacks with empty bodies, so a case exercises boot and shutdown and
// no game logic.
const char *const IDLE_SCRIPT = "function init() end\nfunction update() end\nfunction render() end\n"
                                "function shutdown() end\n";

TEST(PhysicsPropertiesBoot, BootSetsTheNamedResourceAndShutdownClearsIt)
{
    test::PhysicsPropertiesDesc desc;
    desc.collision_filters = {{IdString32("player").id, 0x2, 0x4}};
    const std::vector<u8> good = test::write_physics_properties(desc);
    // Dropping the last four bytes leaves the data cut short, which the loader must refuse.
    const std::vector<u8> damaged(good.begin(), good.end() - 4);
    // The third case gives a number where a name belongs, and boot falls back to "global" as if
    // the setting were absent. The last one asks for the same default but packs the damaged bytes.
    const struct {
        const char *settings;
        const char *resource;
        const std::vector<u8> *bytes;
        bool set;
    } cases[] = {
        {"", "global", &good, true},
        {"physics_properties = \"vehicles\"\n", "vehicles", &good, true},
        {"physics_properties = 7\n", "global", &good, true},
        {"", "global", &damaged, false},
    };
    for (const auto &c : cases) {
        ApplicationFixture f;
        const u64 name = ApplicationFixture::id(c.resource);
        f.write_script_game(std::string("boot_package = \"boot\"\nboot_script = \"boot\"\n") + c.settings, IDLE_SCRIPT,
                            {{PHYSICS_PROPERTIES_RESOURCE_TYPE, name, *c.bytes}});
        // Declared before the application so that it is in place during boot and outlives the
        // shutdown.
        test::LogLines log;
        {
            Application app(f.options({"--no-rendering"}), make_default_game);
            app.initialise();
            // Holds for the damaged case too: a failed load of these properties must not stop the
            // boot.
            ASSERT_TRUE(app.booted()) << c.settings;
            ResourceManager &manager = *app.resource_manager();
            // An assertion that ends the test, so the get below is reached only for a resource the
            // manager has.
            ASSERT_EQ(manager.can_get(PHYSICS_PROPERTIES_RESOURCE_TYPE, name), c.set) << c.settings;
            if (c.set) {
                // Compares pointers: the global must be the very object the manager holds, not an
                // equal copy.
                EXPECT_EQ(global_physics_properties(), manager.get(PHYSICS_PROPERTIES_RESOURCE_TYPE, name));
            } else {
                EXPECT_EQ(global_physics_properties(), nullptr);
                // Looks for a fragment in any error line, so other errors and the rest of the
                // wording don't matter.
                EXPECT_NE(std::find_if(
                              log.errors.begin(), log.errors.end(),
                              [](const std::string &e) { return e.find("Physics properties") != std::string::npos; }),
                          log.errors.end());
            }
        }
        // The application has been destroyed at the end of the inner block, so a pointer left set
        // here would refer to a resource whose manager is gone, and would leak into the next case.
        EXPECT_EQ(global_physics_properties(), nullptr) << c.settings;
    }
}

} // namespace
} // namespace ironfern::application_test
