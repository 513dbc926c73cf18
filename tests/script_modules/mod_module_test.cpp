#include "script_modules/mod_module.h"

#include "flow/flow_globals.h"
#include "foundation/id_string.h"
#include "foundation/memory.h"
#include "foundation/proxy_allocator.h"
#include "foundation/thread_registry.h"
#include "resource/mod_manager.h"
#include "resource/resource_loader.h"
#include "resource/resource_manager.h"
#include "resource/resource_package.h"
#include "resource/resource_package_group.h"
#include "script/lua_resource_fixture.h"
#include "script_modules/id_string_module.h"
#include "script_modules/resource_package_module.h"
#include "script_modules/script_module_fixture.h"
#include "script/script_value.h"
#include "writers/mod_writer.h"
#include "support/temp_directory.h"
#include "support/wait_until.h"

#include <lua.hpp>
#include <memory>
#include <string>
#include <vector>

namespace ironfern {
namespace mod_module_test {

constexpr u64 TYPE = 0x7777000000000001ull;

// Three mods in the scratch folder's "mods" directory (listed by name): the first has the packages "pkg_a" and
// "pkg_b". The application's part is played by the test: its package group already holds one package of its own.
struct ModTest : test::ScriptModuleTest {
    ModTest()
    {
        write_mod("a_mod", test::ModWriter()
                               .description("First")
                               .package(IdString64("pkg_a").id, {{TYPE, 1}})
                               .package(IdString64("pkg_b").id, {{TYPE, 2}}));
        write_mod("b_mod", test::ModWriter().description("Second"));
        write_mod("c_mod", test::ModWriter().description("Third"));
        mods = create_mod_manager(allocator, registry, directory.path().c_str(), 0);
        group.add(&application_package);
        register_mod_module(state, {mods, &group, resources.get()});
        register_modules(register_id_string_modules);
        register_modules(register_resource_package_module);
        push_resource_package(state, &application_package);
        lua_setglobal(state, "application_package");
        flow_security_options() = FlowSecurityOptions();
    }
    ~ModTest() override
    {
        // Whatever a test left open goes back to the mod manager before it is destroyed.
        for (u32 i = group.size(); i-- > 0;)
            if (group.package(i) != &application_package)
                mods->release_resource_package(static_cast<ResourcePackage *>(group.package(i)));
        destroy_mod_manager(allocator, mods);
        set_script_index_offset(1);
        flow_security_options() = FlowSecurityOptions();
    }

    void write_mod(const std::string &name, const test::ModWriter &writer)
    {
        ASSERT_TRUE(test::write_whole_file(directory / ("mods/" + name), writer.bundle()));
    }
    void scan()
    {
        EXPECT_EQ(run("Mod.start_scan()"), "");
        ASSERT_TRUE(test::wait_until([&] { return run("return Mod.is_scanning()") == "false"; }));
    }
    // The package group as names: "app" for the application's package, else the package id's hex digits.
    std::vector<std::string> group_packages()
    {
        std::vector<std::string> out;
        for (u32 i = 0; i < group.size(); ++i) {
            if (group.package(i) == &application_package) {
                out.push_back("app");
                continue;
            }
            const u32 id = static_cast<ResourcePackage *>(group.package(i))->package_id();
            out.push_back(id == IdString32("pkg_a").id ? "pkg_a" : id == IdString32("pkg_b").id ? "pkg_b" : "?");
        }
        return out;
    }

    test::TempDirectory directory;
    ProxyAllocator allocator{"mod_module_test", *default_allocator(), 1};
    ThreadRegistry registry{allocator, "main"};
    std::unique_ptr<ResourceLoader> loader = std::make_unique<ResourceLoader>(registry, nullptr);
    std::unique_ptr<ResourceManager> resources = std::make_unique<ResourceManager>(*loader);
    ResourcePackage application_package{allocator, *resources, 1};
    ResourcePackageGroup group{allocator};
    ModManager *mods = nullptr;
    script_test::LuaLogRecorder log;
};

TEST_F(ModTest, ListsAndDescribesTheModsOfTheLastFinishedScan)
{
    EXPECT_EQ(run("return #Mod.mods()"), "0") << "before any scan";
    scan();
    const test::ScriptCase cases[] = {
        // Numbers from the script index offset, in the order of the scan.
        {"local m = Mod.mods() return #m, m[1], m[2], m[3]", "3; 1; 2; 3"},
        {"return Mod.info(1), Mod.info(3)", "First; Third"},
        // Numbers that name no listed mod are errors, not reads past the list.
        {"return Mod.info(0)", "error: Mod.info: no mod number 0 (3 mods listed)"},
        {"return Mod.info(4)", "error: Mod.info: no mod number 4 (3 mods listed)"},
        {"return Mod.info(1.5)", "error: Mod.info: no mod number 1.5 (3 mods listed)"},
        {"return Mod.info(nil)", "error: Mod.info: no mod number nil (3 mods listed)"},
        {"return Mod.resource_package(-1, 'pkg_a')", "error: Mod.resource_package: no mod number -1 (3 mods listed)"},
        {"return Mod.resource_package(1e300, 'pkg_a')",
         "error: Mod.resource_package: no mod number 1e+300 (3 mods listed)"},
        // The constants.
        {"return Mod.FLOW_SCRIPT_NODES_ENABLED, Mod.FLOW_CUSTOM_SCRIPT_TABLES", "0; 1"},
    };
    for (const test::ScriptCase &c : cases)
        EXPECT_EQ(run(c.snippet), c.expected) << c.snippet;

    set_script_index_offset(0);
    EXPECT_EQ(run("local m = Mod.mods() return m[1], m[3], Mod.info(0), Mod.info(2)"), "0; 2; First; Third");
    set_script_index_offset(1);

    // While a scan runs no mod is listed, so no number is valid.
    EXPECT_EQ(run("Mod.start_scan() return #Mod.mods()"), "0");
    EXPECT_EQ(run("return Mod.info(1)"), "error: Mod.info: no mod number 1 (0 mods listed)");
    ASSERT_TRUE(test::wait_until([&] { return run("return Mod.is_scanning()") == "false"; }));
    EXPECT_EQ(run("return #Mod.mods()"), "3");
}

TEST_F(ModTest, OpensPackagesIntoTheGroupAndReleasesOnlyItsOwn)
{
    scan();
    EXPECT_EQ(run("a = Mod.resource_package(1, 'pkg_a') b = Mod.resource_package(1, IdString64('pkg_b')) "
                  "c = Mod.resource_package(1, 'pkg_a') return type(a), rawequal(a, c)"),
              "userdata; false");
    EXPECT_EQ(group_packages(), (std::vector<std::string>{"app", "pkg_a", "pkg_b", "pkg_a"}));

    // A package the mod does not have gives nil and stays out of the group.
    EXPECT_EQ(run("return Mod.resource_package(2, 'pkg_a'), Mod.resource_package(1, 'nothing')"), "nil; nil");
    EXPECT_EQ(group.size(), 4u);

    // Releasing keeps the others in their order; the value is dead afterwards.
    EXPECT_EQ(run("Mod.release_resource_package(b)"), "");
    EXPECT_EQ(group_packages(), (std::vector<std::string>{"app", "pkg_a", "pkg_a"}));
    EXPECT_EQ(run("return b:has_loaded()"), "error: ResourcePackage.has_loaded: the package has been released");

    // Values it did not open, or already released, are left alone (with a warning each).
    const size_t warnings_before = log.texts("Lua").size();
    EXPECT_EQ(run("Mod.release_resource_package(b) Mod.release_resource_package(application_package) "
                  "Mod.release_resource_package(nil) Mod.release_resource_package('pkg_a')"),
              "");
    EXPECT_EQ(group_packages(), (std::vector<std::string>{"app", "pkg_a", "pkg_a"}));
    EXPECT_EQ(log.texts("Lua").size(), warnings_before + 4);

    EXPECT_EQ(run("Mod.release_resource_package(c) Mod.release_resource_package(a)"), "");
    EXPECT_EQ(group_packages(), (std::vector<std::string>{"app"}));
}

TEST_F(ModTest, SecurityOptionsFollowTheArgumentWalk)
{
    const u64 a = IdString64("table_a").id, b = IdString64("table_b").id;
    struct Case {
        const char *snippet;
        bool enabled;
        std::vector<u64> tables;
    };
    const Case cases[] = {
        // Option 0 with false turns the script nodes off.
        {"Mod.set_security_options(Mod.FLOW_SCRIPT_NODES_ENABLED, false)", false, {}},
        // Option 1 takes every following string.
        {"Mod.set_security_options(1, 'table_a', 'table_b')", true, {a, b}},
        // Option 1 alone empties the list.
        {"Mod.set_security_options(1, 'table_a') Mod.set_security_options(1)", true, {}},
        // The list ends at the first non-string, which is read as the next option.
        {"Mod.set_security_options(0, false, 1, 'table_a', 0, true)", true, {a}},
        // Unknown options are skipped alone; option 0 reads Lua truth (a number is true, nil false).
        {"Mod.set_security_options(7, 0, 5)", true, {}},
        {"Mod.set_security_options(0, nil)", false, {}},
        // Options not named keep their values.
        {"Mod.set_security_options(1, 'table_b') Mod.set_security_options(0, false)", false, {b}},
    };
    for (const Case &c : cases) {
        flow_security_options() = FlowSecurityOptions();
        EXPECT_EQ(run(c.snippet), "") << c.snippet;
        const FlowSecurityOptions &options = flow_security_options();
        EXPECT_EQ(options.script_nodes_enabled, c.enabled) << c.snippet;
        EXPECT_EQ(std::vector<u64>(options.custom_script_tables,
                                   options.custom_script_tables + options.custom_script_table_count),
                  c.tables)
            << c.snippet;
    }
}

TEST_F(ModTest, MoreThanSixteenTablesKeepTheFirstSixteenAndWarn)
{
    EXPECT_EQ(run("local names = {} for i = 1, 18 do names[i] = 't' .. i end "
                  "Mod.set_security_options(1, unpack(names))"),
              "");
    const FlowSecurityOptions &options = flow_security_options();
    ASSERT_EQ(options.custom_script_table_count, FLOW_CUSTOM_SCRIPT_TABLES_CAPACITY);
    EXPECT_EQ(options.custom_script_tables[15], IdString64("t16").id);
    EXPECT_EQ(log.texts("Lua").size(), 2u) << "t17 and t18";
}

struct ModWithoutServicesTest : test::ScriptModuleTest {
    ModWithoutServicesTest()
    {
        register_mod_module(state, {});
        register_modules(register_resource_package_module);
    }
    ~ModWithoutServicesTest() override { flow_security_options() = FlowSecurityOptions(); }
};

TEST_F(ModWithoutServicesTest, OnlyTheSecurityOptionsWork)
{
    EXPECT_EQ(run("return Mod.start_scan()"), "error: Mod.start_scan: there is no mod manager");
    EXPECT_EQ(run("return Mod.resource_package(1, 'x')"), "error: Mod.resource_package: there is no mod manager");
    EXPECT_EQ(run("Mod.set_security_options(0, false)"), "");
    EXPECT_FALSE(flow_security_options().script_nodes_enabled);
}

} // namespace mod_module_test
} // namespace ironfern
