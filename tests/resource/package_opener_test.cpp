/*
 * Tests what a package opener adds to a package's own bundle and patches. Each bundle written here
 * holds one resource named after a tag, so the tags of the loaded parts tell which files were
 * opened and in what order. The directory opener looks for the same package name in each visible
 * folder below its directory, while the default opener adds nothing. A package whose parts came
 * from an opener has to be gone before that opener is deleted.
 */
#include "resource/package_opener.h"

#include "foundation/id_string.h"
#include "foundation/memory.h"
#include "foundation/thread_registry.h"
#include "resource/bundle_name.h"
#include "resource/bundle_reader.h"
#include "resource/disk_file_system.h"
#include "resource/resource_loader.h"
#include "resource/resource_manager.h"
#include "resource/resource_package.h"
#include "resource/resource_package_part.h"
#include "writers/bundle_writer.h"
#include "support/temp_directory.h"
#include "support/test_allocator.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace ironfern {
namespace package_opener_test {

constexpr u64 TYPE = 0x5555666677778888ull;
const u64 PACKAGE_NAME = IdString64("level").id;

// The order of the members matters: the manager refers to the loader and the loader to the
// registry, so each is destroyed before what it uses.
struct OpenerFixture : ::testing::Test {
    ProxyAllocator thread_allocator{"test_threads", *default_allocator(), 1};
    ThreadRegistry registry{thread_allocator, "main"};
    test::TempDirectory directory;
    test::TestAllocator allocator{"test_openers"};
    ResourceLoader loader{registry, nullptr};
    ResourceManager manager{loader};

    void SetUp() override { manager.register_type(TYPE); }

    // A bundle (patch < 0) or patch in folder whose one resource is named tag, so a loaded part shows where it
    // was read from.
    void write(const std::string &folder, i32 patch, const std::string &tag)
    {
        char name[BUNDLE_NAME_CAPACITY];
        if (patch < 0)
            bundle_name(PACKAGE_NAME, name);
        else
            bundle_patch_name(PACKAGE_NAME, u32(patch), name);
        test::BundleWriter writer;
        writer.resource(TYPE, IdString64(tag.c_str()).id, std::vector<u8>(tag.begin(), tag.end()));
        // An empty folder puts the file beside mods/, where the package's own file system finds
        // it; the other folders are reached only through the opener.
        std::string path = folder.empty() ? directory / name : directory / (folder + "/" + name);
        ASSERT_TRUE(test::write_whole_file(path, writer.bundle()));
    }
    // The tags of the package's parts, front to back, after loading them.
    std::vector<std::string> tags_of(ResourcePackage &package, const std::vector<std::string> &known)
    {
        package.load();
        package.flush();
        std::vector<std::string> tags;
        for (u32 i = 0; i < package.part_count(); ++i) {
            const Array<PackageResourceName> &resources = package.part(i)->resources();
            // Stays "?" when a part holds other than one resource or a tag missing from known, so
            // an unexpected part shows up in the comparison instead of being dropped.
            std::string tag = "?";
            for (const std::string &k : known)
                if (resources.size() == 1 && resources[0].name == IdString64(k.c_str()).id)
                    tag = k;
            tags.push_back(tag);
        }
        return tags;
    }
};

TEST_F(OpenerFixture, DirectoryOpenerVisitsSubDirectoriesInByteOrderAndStopsAtAPatchGap)
{
    write("", -1, "own");
    write("", 0, "own_p0");
    write("mods/A", -1, "A");
    write("mods/A", 0, "A_p0");
    // Only patches, and a gap after patch 1: patch 3 is never reached.
    write("mods/a", 0, "a_p0");
    write("mods/a", 1, "a_p1");
    write("mods/a", 3, "a_p3");
    write("mods/b", -1, "b");
    // Hidden folders and plain files are not looked into.
    write("mods/.hidden", -1, "hidden");
    ASSERT_TRUE(test::write_whole_file(directory / "mods/c", {1, 2, 3}));

    DiskFileSystem file_system(directory.path().c_str());
    PackageOpener *opener = create_directory_package_opener(allocator, manager, (directory / "mods").c_str());
    {
        // The inner scope destroys the package, and with it the parts that use the opener's file
        // systems, before the opener is deleted below.
        ResourcePackage package(allocator, manager, IdString32("level").id);
        package.open_bundles(file_system, PACKAGE_NAME, opener);
        // The parts read through the opener's file systems after open has returned.
        const std::vector<std::string> expected = {"a_p1", "a_p0", "A_p0", "own_p0", "own", "A", "b"};
        // Folders are visited as A, a, b, since 'A' is 0x41 and 'a' is 0x61. A base bundle goes to
        // the back and each patch to the front: own_p0, own becomes A_p0, own_p0, own, A, and then
        // a_p0 and a_p1 go in front and b at the end. The tags a_p3 and hidden are known too, so
        // opening them by mistake would show their names.
        EXPECT_EQ(tags_of(package, {"own", "own_p0", "A", "A_p0", "a_p0", "a_p1", "a_p3", "b", "hidden"}), expected);
    }
    allocator.make_delete(opener);
}

TEST_F(OpenerFixture, DefaultOpenerAndAMissingDirectoryLeaveThePartsAsThePackageMadeThem)
{
    write("", -1, "own");
    DiskFileSystem file_system(directory.path().c_str());
    PackageOpener *openers[] = {create_default_package_opener(allocator),
                                create_directory_package_opener(allocator, manager, (directory / "none").c_str())};
    for (PackageOpener *opener : openers) {
        ResourcePackage package(allocator, manager, IdString32("level").id);
        package.open_bundles(file_system, PACKAGE_NAME, opener);
        EXPECT_EQ(tags_of(package, {"own"}), std::vector<std::string>{"own"});
        allocator.make_delete(opener);
    }
}

} // namespace package_opener_test
} // namespace ironfern
