/*
 * Runs the mod manager over real files: each test writes mods below mods/ and, where needed, game
 * bundles beside that folder, starts a manager in a mode, scans, and compares the parts of the
 * packages it hands out. In mode 0 a package is one loose part taken straight from the mod's
 * listing. In mode 1 the first part reads from the mod's own bundle and the further parts read
 * from the game bundles that hold what is left. Files have to be in place before the scan, and
 * packages have to be released while the manager that made them still exists.
 */
#include "resource/mod_manager.h"

#include "foundation/id_string.h"
#include "foundation/memory.h"
#include "foundation/thread_registry.h"
#include "log_recorder.h"
#include "resource/bundle_reader.h"
#include "resource/mod_record.h"
#include "resource/resource_loader.h"
#include "resource/resource_manager.h"
#include "resource/resource_package.h"
#include "resource/resource_package_part.h"
#include "support/bytes_of.h"
#include "writers/mod_writer.h"
#include "support/temp_directory.h"
#include "support/test_allocator.h"
#include "support/wait_until.h"

#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace ironfern {
namespace mod_manager_test {

constexpr u64 TYPE = 0x7777000000000001ull;
// Both package names share the upper half 0x12345678, the half that package_id() reports, so only
// the lower half tells the two apart.
constexpr u64 PACKAGE = 0x1234567800000001ull;
constexpr u64 OTHER_PACKAGE = 0x1234567800000002ull;

using test::bytes_of;

// A part as the tests compare it: the bundle it reads ("" for a loose part) and the names it loads, in order.
struct PartView {
    std::string bundle;
    std::vector<u64> names;
    bool operator==(const PartView &) const = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it when a comparison fails. Names
// come out in hex, so a part of bundle m with names 17 and 1 reads "{m: 11 1}".
void PrintTo(const PartView &part, std::ostream *out)
{
    *out << "{" << part.bundle << ":";
    for (u64 name : part.names)
        *out << " " << std::hex << name;
    *out << "}";
}

// The loader and the mod manager both use the registry, which in turn is built on
// thread_allocator, so these are declared first and are destroyed last. The log recorder stands
// before the loader so that it still listens while the loader goes away.
struct ModFixture : ::testing::Test {
    test::TempDirectory directory;
    ProxyAllocator thread_allocator{"test_threads", *default_allocator(), 1};
    ThreadRegistry registry{thread_allocator, "main"};
    test::TestAllocator allocator;
    resource_test::LogRecorder log;
    std::unique_ptr<ResourceLoader> loader = std::make_unique<ResourceLoader>(registry, nullptr);
    std::unique_ptr<ResourceManager> resources = std::make_unique<ResourceManager>(*loader);
    ModManager *manager = nullptr;

    // The manager is a raw pointer that no member frees, so it is destroyed here, while the
    // allocator and registry it was made with are alive. The resource manager goes before the
    // loader because it holds a reference to it.
    ~ModFixture() override
    {
        destroy_mod_manager(allocator, manager);
        resources.reset();
        loader.reset();
    }

    // Overwrites the pointer without destroying what it held, so a test that starts a second
    // manager has to destroy the first one itself.
    ModManager &start(u32 mode)
    {
        manager = create_mod_manager(allocator, registry, directory.path().c_str(), mode);
        return *manager;
    }
    // Polling is_scanning is part of the work, because that call collects the end of the scan;
    // without it the mod list would stay empty. A failed ASSERT leaves only this helper, and the
    // test goes on after it.
    void scan()
    {
        ASSERT_TRUE(manager->start_scan());
        ASSERT_TRUE(test::wait_until([&] { return !manager->is_scanning(); }));
    }
    void write_mod(const std::string &name, const test::ModWriter &writer)
    {
        ASSERT_TRUE(test::write_whole_file(directory / ("mods/" + name), writer.bundle()));
    }
    // A game bundle holding a resource of TYPE for each name, its bytes "game:<bundle>".
    void write_game_bundle(const std::string &name, const std::vector<u64> &names)
    {
        test::BundleWriter writer;
        for (u64 n : names)
            writer.resource(TYPE, n, bytes_of("game:" + name));
        ASSERT_TRUE(test::write_whole_file(directory / name, writer.bundle()));
    }
    // The description is taken by its size, as nothing promises a terminator after the bytes. An
    // index without a mod gives size 0 and so an empty string.
    std::string info_text(u32 index)
    {
        ModInfo info = manager->info(index);
        return std::string(reinterpret_cast<const char *>(info.data), info.size);
    }
    // Keeps the order of the parts and of the names inside each part, because the tests compare
    // both. The type is checked here and left out of the view, so a PartView stands for resources
    // of TYPE only.
    std::vector<PartView> parts(ResourcePackage &package)
    {
        std::vector<PartView> out;
        for (u32 i = 0; i < package.part_count(); ++i) {
            ResourcePackagePart &part = *package.part(i);
            PartView view{part.bundle_reader() ? part.bundle_reader()->bundle_path() : "", {}};
            for (const PackageResourceName &pair : part.resources()) {
                EXPECT_EQ(pair.type, TYPE);
                view.names.push_back(pair.name);
            }
            out.push_back(view);
        }
        return out;
    }
    std::vector<std::string> warnings()
    {
        std::vector<std::string> out;
        for (const resource_test::LogRecorder::Message &m : log.messages())
            if (m.category == "ModManager" && m.level == LogLevel::Warning)
                out.push_back(m.text);
        return out;
    }
};

// The test's writer has its own copies of the type identifiers. If they drifted from the
// manager's, the mods written here would hold resources the manager never looks for, and the other
// tests would fail for a confusing reason.
TEST(ModTypes, AreTheIdentifiersOfTheirWords)
{
    EXPECT_EQ(IdString64("mod").id, MOD_TYPE_ID);
    EXPECT_EQ(IdString64("package").id, PACKAGE_TYPE_ID);
    EXPECT_EQ(test::MOD_RESOURCE_TYPE, MOD_TYPE_ID);
    EXPECT_EQ(test::PACKAGE_RESOURCE_TYPE, PACKAGE_TYPE_ID);
}

TEST_F(ModFixture, WithoutAModsDirectoryAScanFindsNoMods)
{
    start(1);
    EXPECT_EQ(manager->mods(), 0u);
    scan();
    EXPECT_EQ(manager->mods(), 0u);
    EXPECT_EQ(manager->info(0).size, 0u);
}

TEST_F(ModFixture, ReadsEveryVisibleReadableModWithItsDescriptionAndPackages)
{
    write_mod("alpha", test::ModWriter()
                           .resource(TYPE, 1, bytes_of("one"))
                           .description("Alpha mod")
                           .package(PACKAGE, {{TYPE, 1}})
                           .package(OTHER_PACKAGE, {{TYPE, 2}}));
    write_mod(".hidden", test::ModWriter().description("hidden"));
    // These 9 bytes are fewer than the 16 of the header, so beta counts as a mod but has an empty
    // description.
    write_mod("beta", test::ModWriter().raw_description(bytes_of("too short")));
    write_mod("gamma", test::ModWriter().resource(TYPE, 3, bytes_of("three")));
    ASSERT_TRUE(test::write_whole_file(directory / "mods/broken", bytes_of("not a bundle at all")));
    directory.make_directory("mods/folder");
    start(0);
    scan();

    ASSERT_EQ(manager->mods(), 3u) << "alpha, beta and gamma; not .hidden, broken or folder";
    struct Case {
        u32 index;
        const char *description;
    };
    const Case cases[] = {
        {0, "Alpha mod"},  // the description without the compiler's 16-byte header
        {1, ""},           // a `mod` resource shorter than its header
        {2, ""},           // no `mod` resource at all
        {3, ""},           // past the last mod
        {0xffffffffu, ""}, // far past it
    };
    for (const Case &c : cases)
        EXPECT_EQ(info_text(c.index), c.description) << c.index;

    ResourcePackage *first = manager->resource_package(*resources, 0, PACKAGE);
    ResourcePackage *second = manager->resource_package(*resources, 0, OTHER_PACKAGE);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(first->package_id(), u32(PACKAGE >> 32));
    EXPECT_EQ(parts(*first), (std::vector<PartView>{{"", {1}}})) << "loose data: one part from the listing";
    // The mod holds no resource 2, yet the part names it: in mode 0 the listing is taken as it is
    // and not compared with what the mod contains.
    EXPECT_EQ(parts(*second), (std::vector<PartView>{{"", {2}}}));
    manager->release_resource_package(first);
    manager->release_resource_package(second);

    // The package name 0x99 and the mod index 3 are each wrong on their own while the other
    // argument is valid, so each check is reached separately.
    EXPECT_EQ(manager->resource_package(*resources, 0, 0x99), nullptr) << "a package the mod does not define";
    EXPECT_EQ(manager->resource_package(*resources, 3, PACKAGE), nullptr) << "a mod index out of range";
}

TEST_F(ModFixture, WhileAScanRunsNothingOfTheOldListIsHandedOut)
{
    write_mod("alpha", test::ModWriter().description("Alpha").package(PACKAGE, {{TYPE, 1}}));
    start(0);
    scan();
    ASSERT_EQ(manager->mods(), 1u);

    // The flag stays set until is_scanning collects the end, however fast the worker is.
    ASSERT_TRUE(manager->start_scan());
    EXPECT_FALSE(manager->start_scan()) << "one scan at a time";
    EXPECT_EQ(manager->mods(), 0u);
    EXPECT_EQ(manager->info(0).size, 0u) << "an index kept from before the scan";
    EXPECT_EQ(manager->resource_package(*resources, 0, PACKAGE), nullptr);
    // Collecting the end of the second scan makes the list visible again, with alpha back at index
    // 0.
    ASSERT_TRUE(test::wait_until([&] { return !manager->is_scanning(); }));
    EXPECT_EQ(manager->mods(), 1u);
    EXPECT_EQ(info_text(0), "Alpha");
}

TEST_F(ModFixture, BundleModeReadsEverythingTheModHoldsFromTheMod)
{
    write_game_bundle("00000000000000a1", {1, 2});
    write_mod("m", test::ModWriter()
                       .resource(TYPE, 2, bytes_of("mod"))
                       .resource(TYPE, 1, bytes_of("mod"))
                       .package(PACKAGE, {{TYPE, 1}, {TYPE, 2}}));
    start(1);
    scan();
    ResourcePackage *package = manager->resource_package(*resources, 0, PACKAGE);
    ASSERT_NE(package, nullptr);
    // The listing asks for 1 and then 2, but the bundle stores 2 first and the part follows the
    // bundle. The game bundle holds both names too and gets no part, since the mod leaves nothing
    // to look for.
    EXPECT_EQ(parts(*package), (std::vector<PartView>{{"m", {2, 1}}})) << "one part, in the mod bundle's order";
    manager->release_resource_package(package);
}

TEST_F(ModFixture, BundleModeCoversTheRestGreedilyWithTheEarlierBundleOnATie)
{
    // B is listed before A but holds only the shared resource 14; A holds 11 to 14 and wins. 21 lies in C and D
    // alike: C, the earlier, is taken. The capitalised bundle is not a game bundle, so 31 is in none.
    write_game_bundle("000000000000000b", {14, 15});
    write_game_bundle("00000000000000a0", {11, 12, 14, 13});
    write_game_bundle("00000000000000c0", {21});
    write_game_bundle("00000000000000d0", {21});
    write_game_bundle("00000000000000EE", {31});
    write_mod("m", test::ModWriter()
                       .resource(TYPE, 1, bytes_of("mod"))
                       .package(PACKAGE, {{TYPE, 11}, {TYPE, 12}, {TYPE, 13}, {TYPE, 14}, {TYPE, 1}, {TYPE, 21}}));
    write_mod("n", test::ModWriter().package(PACKAGE, {{TYPE, 21}, {TYPE, 31}, {TYPE, 32}}));
    start(1);
    scan();
    EXPECT_EQ(manager->game_bundle_count(), 4u);

    // Resource 1 comes from the mod, which leaves 11, 12, 13, 14 and 21. Bundle b would cover one
    // of them, a0 four, c0 and d0 one each, so a0 is taken first. Then only 21 is left, c0 and d0
    // tie at one, and c0 wins. Bundle b has nothing left to give and gets no part.
    ResourcePackage *covered = manager->resource_package(*resources, 0, PACKAGE);
    ASSERT_NE(covered, nullptr);
    EXPECT_EQ(parts(*covered),
              (std::vector<PartView>{{"m", {1}}, {"00000000000000a0", {11, 12, 14, 13}}, {"00000000000000c0", {21}}}));
    // Has to be checked before the next package is made, because the recorder keeps every message
    // and that package does warn.
    EXPECT_TRUE(warnings().empty());

    // Nothing holds 31 or 32: the cover ends, leaves them out and names them.
    ResourcePackage *partial = manager->resource_package(*resources, 1, PACKAGE);
    ASSERT_NE(partial, nullptr);
    EXPECT_EQ(parts(*partial), (std::vector<PartView>{{"n", {}}, {"00000000000000c0", {21}}}))
        << "the mod's own part is there even when empty";
    std::vector<std::string> warned = warnings();
    ASSERT_EQ(warned.size(), 1u);
    // Missing resources are written as name.type in 16 hex digits: 31 is 1f and 32 is 20. Both
    // stand in the same single warning.
    EXPECT_NE(warned[0].find("000000000000001f.7777000000000001"), std::string::npos) << warned[0];
    EXPECT_NE(warned[0].find("0000000000000020.7777000000000001"), std::string::npos) << warned[0];
    manager->release_resource_package(covered);
    manager->release_resource_package(partial);
}

TEST_F(ModFixture, BundleModePackageLoadsEachResourceFromTheBundleItWasGiven)
{
    ResourceTypeRecord *type = resources->register_type(TYPE);
    type->allocator = &thread_allocator;
    write_game_bundle("00000000000000a0", {1, 2});
    write_mod("m", test::ModWriter().resource(TYPE, 1, bytes_of("mod:m")).package(PACKAGE, {{TYPE, 1}, {TYPE, 2}}));
    start(1);
    scan();
    ResourcePackage *package = manager->resource_package(*resources, 0, PACKAGE);
    ASSERT_NE(package, nullptr);
    package->load();
    package->flush();
    // The type has no load callback, so its data is the raw bytes without a terminator and the
    // caller gives the length: 5 for "mod:m", and 5 + 16 = 21 for "game:" and the bundle name.
    auto text = [&](u64 name, size_t size) {
        const char *data = static_cast<const char *>(resources->get(TYPE, name));
        return data ? std::string(data, size) : std::string("<null>");
    };
    // Resource 1 is in both bundles with different bytes, so the text shows that the mod's copy
    // was the one read.
    EXPECT_EQ(text(1, 5), "mod:m");
    EXPECT_EQ(text(2, 21), "game:00000000000000a0");
    manager->release_resource_package(package);
}

TEST_F(ModFixture, AListingThatCountsMoreThanItHoldsGivesNoPackage)
{
    // The listing is 12 bytes long in all, three u32 values, while the middle one announces 1000
    // resources. The other package has 2 bytes, too few for even one u32.
    std::vector<u8> lying;
    test::append_u32(lying, 0);
    test::append_u32(lying, 1000); // resources
    test::append_u32(lying, 0);
    write_mod("m", test::ModWriter().raw_package(PACKAGE, lying).raw_package(OTHER_PACKAGE, {1, 2}));
    for (u32 mode : {0u, 1u}) {
        // On the first pass manager is still null, and on the second it is the mode 0 manager. The
        // mod file stays on disk, so both modes read the same bytes.
        destroy_mod_manager(allocator, manager);
        start(mode);
        scan();
        EXPECT_EQ(manager->resource_package(*resources, 0, PACKAGE), nullptr) << mode;
        EXPECT_EQ(manager->resource_package(*resources, 0, OTHER_PACKAGE), nullptr) << mode;
    }
}

} // namespace mod_manager_test
} // namespace ironfern
