/*
 * Checks that the Lua ResourcePackage functions reach the C++ package behind a userdata, and that
 * other values are refused before any package is touched. A recording subclass stands in for real
 * loading: each override appends its name to a string, which the tests compare after running a
 * snippet. The fixture publishes that package as a Lua global, and the last test cuts the link
 * between the two and pushes the package again.
 */
#include "script_modules/resource_package_module.h"

#include "foundation/memory.h"
#include "foundation/proxy_allocator.h"
#include "foundation/thread_registry.h"
#include "resource/resource_loader.h"
#include "resource/resource_manager.h"
#include "resource/resource_package.h"
#include "script_modules/script_module_fixture.h"

#include <lua.hpp>
#include <memory>
#include <string>

namespace ironfern {
namespace resource_package_module_test {

// A package that records the operations scripts reach and answers has_loaded as told.
class RecordingPackage : public ResourcePackage {
public:
    RecordingPackage(Allocator &allocator, ResourceManager &manager) : ResourcePackage(allocator, manager, 7) {}
    void load() override { calls += "load "; }
    bool has_loaded() override
    {
        // The question is recorded as well as the operations, so the tests can see the order of
        // load and has_loaded.
        calls += "has_loaded ";
        return loaded;
    }
    void flush() override { calls += "flush "; }
    void unload() override { calls += "unload "; }

    // Each call adds its name and a space, so the order and the number of calls both show in one
    // comparison.
    std::string calls;
    bool loaded = false;
};

struct ResourcePackageTest : test::ScriptModuleTest {
    ResourcePackageTest()
    {
        register_modules(register_resource_package_module);
        // The member initialisers below have run before this body, so the package exists when its
        // address is pushed. lua_setglobal pops the value, leaving the stack balanced.
        push_resource_package(state, &package);
        lua_setglobal(state, "package");
    }

    // Declaration order matters from here on: the registry uses the allocator, the loader the
    // registry, the manager the loader, and the package the allocator and manager. Destruction
    // runs in reverse, so each goes before what it refers to.
    ProxyAllocator allocator{"resource_package_test", *default_allocator(), 1};
    ThreadRegistry registry{allocator, "main"};
    std::unique_ptr<ResourceLoader> loader = std::make_unique<ResourceLoader>(registry, nullptr);
    std::unique_ptr<ResourceManager> manager = std::make_unique<ResourceManager>(*loader);
    RecordingPackage package{allocator, *manager};
};

TEST_F(ResourcePackageTest, EachFunctionForwardsToThePackage)
{
    struct Case {
        const char *snippet;
        const char *expected;
        const char *calls;
    };
    const Case cases[] = {
        // Method calls, as scripts write them.
        {"package:load() return package:has_loaded()", "false", "load has_loaded "},
        {"return select('#', package:flush()) + select('#', package:unload())", "0", "flush unload "},
        // Plain calls with the package first.
        {"ResourcePackage.load(package) return ResourcePackage.has_loaded(package)", "true", "load has_loaded "},
    };
    // The expected text doubles as input: a row expecting "true" makes the package answer true,
    // any other row false. Clearing calls keeps one row's record out of the next.
    for (const Case &c : cases) {
        package.calls.clear();
        package.loaded = std::string(c.expected) == "true";
        EXPECT_EQ(run(c.snippet), c.expected) << c.snippet;
        EXPECT_EQ(package.calls, c.calls) << c.snippet;
    }
}

TEST_F(ResourcePackageTest, OnePackageIsOneValueAndOnlyPackagesAreAccepted)
{
    push_resource_package(state, &package);
    lua_setglobal(state, "again");
    // A null package is pushed as nil, so the stack still gains one value for lua_setglobal to
    // pop.
    push_resource_package(state, nullptr);
    lua_setglobal(state, "none");
    const test::ScriptCase cases[] = {
        // The cached userdata: pushing the same package twice gives the same value.
        {"return rawequal(package, again), type(package), none", "true; userdata; nil"},
        // Anything else raises an error naming the call and what it got.
        {"return ResourcePackage.load(nil)", "error: ResourcePackage.load: expected a ResourcePackage, got nil"},
        {"return ResourcePackage.has_loaded({})",
         "error: ResourcePackage.has_loaded: expected a ResourcePackage, got table"},
        {"return ResourcePackage.flush(io.stdout)",
         "error: ResourcePackage.flush: expected a ResourcePackage, got FILE*"},
        {"return ResourcePackage.unload(newproxy(true))",
         "error: ResourcePackage.unload: expected a ResourcePackage, got unknown full userdata"},
    };
    for (const test::ScriptCase &c : cases)
        EXPECT_EQ(run(c.snippet), c.expected) << c.snippet;
    // An empty record shows that the refused calls were stopped before any of them reached the
    // package.
    EXPECT_EQ(package.calls, "");
}

TEST_F(ResourcePackageTest, AForgottenPackageIsAnErrorAndItsAddressGetsANewValue)
{
    lua_getglobal(state, "package");
    forget_resource_package(state, -1);
    lua_pop(state, 1);
    EXPECT_EQ(run("return package:load()"), "error: ResourcePackage.load: the package has been released");
    // The address is the same but the earlier userdata stays dead, so a fresh one must be made
    // rather than the cached one handed out.
    push_resource_package(state, &package);
    lua_setglobal(state, "renewed");
    EXPECT_EQ(run("renewed:load() return rawequal(renewed, package)"), "false");
    // One load only: it came through the renewed value, and the call on the forgotten one never
    // arrived.
    EXPECT_EQ(package.calls, "load ");
}

} // namespace resource_package_module_test
} // namespace ironfern
