// Game data and mods crafted the way a hostile or damaged file would be, each loaded the way the engine loads it:
// the engine's own resource types, a package over a bundle folder, and the mod scan. Each must be refused or come
// in as missing, with an error naming the file or the resource, and without memory growing with what it claims.
#include "application/resource_type_registrations.h"
#include "foundation/id_string.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/proxy_allocator.h"
#include "foundation/thread_registry.h"
#include "plugin/localizer.h"
#include "resource/bundle_name.h"
#include "resource/disk_file_system.h"
#include "resource/mod_manager.h"
#include "resource/resource_loader.h"
#include "resource/resource_manager.h"
#include "resource/resource_package.h"
#include "support/temp_directory.h"
#include "support/test_allocator.h"
#include "support/wait_until.h"
#include "writers/bundle_writer.h"
#include "writers/mod_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <sys/resource.h>
#include <vector>

namespace ironfern::application_test {
namespace hostile_data_test {

// The three resource names are stored in one bundle in this order, so a test can tell what loads
// before the damaged record, the record itself and what comes behind it.
const u64 DATA_TYPE = IdString64("data").id;
const u64 STRINGS_TYPE = IdString64("strings").id;
const u64 PACKAGE = IdString64("crafted").id;
const u64 FIRST = IdString64("first").id;
const u64 VICTIM = IdString64("victim").id;
const u64 AFTER = IdString64("after").id;

// Errors and warnings, whatever their category.
struct Complaints {
    // Guards texts: lines can arrive from a loader or scan thread while the test's own thread
    // reads them.
    std::mutex mutex;
    std::vector<std::string> texts;
    // The sink holds a bare pointer to this object, so it has to outlive whatever may still log.
    // The tests create it before the engine or mod manager and let those go first.
    Complaints() { set_log_sink(&record, this); }
    ~Complaints() { set_log_sink(nullptr, nullptr); }
    static void record(LogLevel level, const char *category, const char *text, void *user)
    {
        if (level != LogLevel::Error && level != LogLevel::Warning)
            return;
        Complaints &self = *static_cast<Complaints *>(user);
        std::lock_guard<std::mutex> lock(self.mutex);
        self.texts.push_back(std::string(category) + ": " + text);
    }
    bool any_mentions(const std::string &needle)
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const std::string &text : texts)
            if (text.find(needle) != std::string::npos)
                return true;
        return false;
    }
    std::string all()
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::string out;
        for (const std::string &text : texts)
            out += text + "\n";
        return out;
    }
};

// Sixteen lower-case digits padded with zeros, the form searched for in the log: 0x1f gives
// 000000000000001f. The seventeenth byte of the buffer is for the terminating zero.
std::string hex_of(u64 id)
{
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", (unsigned long long)id);
    return text;
}

// Overwrites four bytes in place, in the machine's own byte order. There is no range check, so at
// + 4 must not pass the end of the vector; memcpy lets the offset be unaligned.
void put_u32(std::vector<u8> &bytes, u64 at, u32 value)
{
    std::memcpy(bytes.data() + at, &value, 4);
}
void put_u64(std::vector<u8> &bytes, u64 at, u64 value)
{
    std::memcpy(bytes.data() + at, &value, 8);
}

// The decoded bytes of a bundle of three "data" resources, and where the victim's record sits in them.
struct Layout {
    std::vector<u8> decoded;
    u64 victim_record = 0;
};

// Sizes are in decoded bytes. They decide which resource shares a compressed block with which, and
// so how much can still be read when one block is damaged.
Layout three_resources(size_t first_size, size_t victim_size)
{
    test::BundleWriter writer;
    writer.resource(DATA_TYPE, FIRST, test::compressible_bytes(first_size, 3));
    writer.resource(DATA_TYPE, VICTIM, test::compressible_bytes(victim_size, 5));
    writer.resource(DATA_TYPE, AFTER, {1, 2, 3});
    Layout layout{writer.decoded(), 0};
    // A 12-byte header, three listed pairs of 16 bytes, then the first record: 32 bytes of fields
    // and its data. With first_size 16 that is 12 + 48 + 32 + 16 = 108. A change to the record
    // layout or to the number of resources must be followed here.
    layout.victim_record = 12 + 3 * 16 + 32 + first_size;
    return layout;
}

struct Loaded {
    bool first, victim, after;
};

// The engine's resource types over a loader thread, and a package over the bundle folder.
struct Engine {
    // The order of these members matters: each is built from the ones above it, and destruction
    // runs the other way, so the manager goes before the loader and the allocator goes last.
    ProxyAllocator allocator{"hostile_test", *default_allocator(), 1};
    ThreadRegistry registry{allocator, "main"};
    ResourceLoader loader{registry, nullptr};
    ResourceManager manager{loader};
    Engine() { register_resource_types(manager, ResourceTypeContext{nullptr, nullptr, nullptr, nullptr}); }
    // Runs one package through its whole life and reports which resources were loaded in between.
    // A data_allocator has to outlive the engine's use of the type.
    Loaded load_package(FileSystem &bundles, Allocator *data_allocator = nullptr)
    {
        // Set before the package loads, so that the first resource's block is already the first
        // one counted by that allocator.
        if (data_allocator)
            manager.register_type(DATA_TYPE)->allocator = data_allocator;
        ResourcePackage package(allocator, manager, IdString32("crafted").id);
        package.open_bundles(bundles, PACKAGE, nullptr);
        package.load();
        package.flush();
        // Read after the flush, when loading has been waited for, and before the unload, which
        // gives the resources up again.
        Loaded loaded{manager.is_loaded(DATA_TYPE, FIRST), manager.is_loaded(DATA_TYPE, VICTIM),
                      manager.is_loaded(DATA_TYPE, AFTER)};
        package.unload();
        return loaded;
    }
};

// On Linux ru_maxrss is in kilobytes. It is a high-water mark that does not fall when memory is
// freed, so the difference of two readings is how far the peak rose between them.
long peak_rss_kilobytes()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Each case builds a valid bundle, damages it at a known offset and loads it in a fresh folder and
// engine. The outcome of all three resources is compared, since what survives around the damage
// matters as much as the refusal.
TEST(HostileData, CraftedBundlesAreRefusedOrComeInMissingNamingTheFileOrResource)
{
    char bundle[BUNDLE_NAME_CAPACITY];
    bundle_name(PACKAGE, bundle);
    struct Case {
        const char *what;
        // The bundle file.
        std::function<std::vector<u8>()> make;
        Loaded expected;
        // In one error or warning.
        std::string named;
        // The "data" type's allocator refuses its second block (the victim's).
        bool allocator_refuses = false;
    };
    const std::string bundle_text = bundle;
    const Case cases[] = {
        {"a listing that claims 268 million resources",
         [] {
             Layout layout = three_resources(16, 16);
             // The count sits at offset 4 of the decoded bytes. 0x10000000 entries of 16 bytes
             // make exactly 4 GiB, a product that becomes 0 if it is taken in 32 bits.
             put_u32(layout.decoded, 4, 0x10000000);
             return test::BundleWriter::write_bundle_file(layout.decoded);
         },
         {false, false, false},
         bundle_text},
        {"a listing of more than 4 GiB behind a total that claims a terabyte",
         [] {
             Layout layout = three_resources(16, 16);
             // 0xffffffff entries of 16 bytes come to just under 64 GiB, which is still less than
             // the claimed terabyte, so comparing the listing with the total does not expose it.
             put_u32(layout.decoded, 4, 0xffffffffu);
             put_u32(layout.decoded, 8, 0xffffffffu);
             std::vector<u8> file = test::BundleWriter::write_bundle_file(layout.decoded);
             // The total is in the header of the finished file, not in the decoded bytes, so it
             // can only be changed after the file is written.
             put_u64(file, 4, 1ull << 40);
             return file;
         },
         {false, false, false},
         bundle_text},
        {"a record larger than the file",
         [] {
             Layout layout = three_resources(16, 64);
             // Offset 24 in a record is its data size; here that is byte 108 + 24 = 132. The
             // record claims 1000000 bytes where 64 are stored, and the resource behind it is lost
             // too, as its place follows from this size.
             put_u32(layout.decoded, layout.victim_record + 24, 1000000);
             return test::BundleWriter::write_bundle_file(layout.decoded);
         },
         {true, false, false},
         hex_of(VICTIM)},
        {"a record of 4 GiB behind a total that claims a terabyte",
         [] {
             // Two whole blocks, so that the listing reads and the lie is found at the record.
             Layout layout = three_resources(100000, 64);
             // 0xfffffff0 plus the 32 bytes of record fields wraps to 16 in 32 bits, so the sum
             // has to be made in 64. The raised total below keeps the claim from failing against
             // it.
             put_u32(layout.decoded, layout.victim_record + 24, 0xfffffff0u);
             std::vector<u8> file = test::BundleWriter::write_bundle_file(layout.decoded);
             put_u64(file, 4, 1ull << 40);
             return file;
         },
         {true, false, false},
         hex_of(VICTIM)},
        {"a record larger than the memory its type may have",
         [] { return test::BundleWriter::write_bundle_file(three_resources(16, 200000).decoded); },
         {true, false, true},
         hex_of(VICTIM),
         true},
        {"a corrupt third block",
         [] {
             // Blocks hold 0x10000 decoded bytes, so the third covers 131072 to 196607. The
             // victim's data runs from 100124 to 200124 and crosses it, while the first resource
             // ends at 100092, inside the second block.
             std::vector<u8> file = test::BundleWriter::write_bundle_file(three_resources(100000, 100000).decoded);
             // The index counts from zero, so 2 is the third block.
             const u64 third = test::bundle_block_offset(file, 2);
             u32 stored;
             std::memcpy(&stored, file.data() + third, 4);
             EXPECT_LT(stored, 0x10000u) << "the block must be compressed to be corrupted";
             // The four bytes of stored size in front are left intact, so the block is still found
             // and read whole and the damage is met when it is decompressed.
             std::memset(file.data() + third + 4, 0xa5, stored);
             return file;
         },
         {true, false, false},
         hex_of(VICTIM)},
        {"a file cut short in its third block",
         [] {
             std::vector<u8> file = test::BundleWriter::write_bundle_file(three_resources(100000, 100000).decoded);
             // Ten bytes of the block remain: its stored size of four and six bytes of data. The
             // size can be read, but the data it promises runs out.
             file.resize(test::bundle_block_offset(file, 2) + 10);
             return file;
         },
         {true, false, false},
         hex_of(VICTIM)},
    };
    // Taken once, ahead of all the cases, so that the limit at the end covers them together.
    const long peak_before = peak_rss_kilobytes();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDirectory directory;
        ASSERT_TRUE(test::write_whole_file(directory / bundle, c.make()));
        DiskFileSystem bundles(directory.path().c_str());
        // Declared outside the engine's scope because the engine's "data" type points to it until
        // the engine is gone.
        test::TestAllocator refusing{"refusing"};
        // The first resource takes block one and the victim block two; the third request succeeds
        // again.
        if (c.allocator_refuses)
            refusing.fail_nth(2);
        Complaints complaints;
        Loaded loaded;
        {
            // The inner scope ends the engine, and its loading with it, before the complaints are
            // examined.
            Engine engine;
            loaded = engine.load_package(bundles, c.allocator_refuses ? &refusing : nullptr);
        }
        EXPECT_EQ(loaded.first, c.expected.first);
        EXPECT_EQ(loaded.victim, c.expected.victim);
        EXPECT_EQ(loaded.after, c.expected.after);
        EXPECT_TRUE(complaints.any_mentions(c.named)) << "nothing names " << c.named << ":\n" << complaints.all();
    }
    // 64 MiB for all the cases together, far below the 4 GiB that the larger claims would fill if
    // they were believed.
    EXPECT_LT(peak_rss_kilobytes() - peak_before, 64 * 1024) << "kilobytes of peak memory grown";
}

// A "strings" resource whose offsets point outside it never reaches Localizer::lookup, which cannot check them.
TEST(HostileData, AStringsResourceWithOffsetsOutsideItIsRefusedWhenLoaded)
{
    struct Case {
        const char *what;
        std::vector<u32> words;
        bool loads;
    };
    // One language ("en") and one key ("k"): header, ids, one offset, then the text.
    const u32 en = IdString32("en").id, k = IdString32("k").id;
    const u32 text = 0x0069480a; // "\nHi\0" read as little-endian bytes 0a 48 69 00
    // The sound table is seven words: three of header, two ids at bytes 12 and 16, the offset at
    // 20 and the text at 24, 28 bytes in all. So 24 is the lowest offset that reaches text, and 4
    // falls in the header. With both counts 0xffffffff, header, ids and offsets add up to 8 in 64
    // bits, which would seem to fit.
    const Case cases[] = {
        {"a well-formed table", {0, 1, 1, en, k, 24, text}, true},
        {"an offset past the end", {0, 1, 1, en, k, 0x7fffffff, text}, false},
        {"an offset into the table", {0, 1, 1, en, k, 4, text}, false},
        {"a text without its terminating zero", {0, 1, 1, en, k, 24, 0x41414141}, false},
        {"counts whose table passes the end", {0, 0x10000, 0x10000, en, k, 24, text}, false},
        {"counts whose product wraps 32 bits", {0, 0x10000, 0x10001, en, k, 24, text}, false},
        {"counts whose table size wraps 64 bits", {0, 0xffffffff, 0xffffffff, en, k, 24, text}, false},
        {"a header cut short", {0, 1}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<u8> bytes(c.words.size() * 4);
        std::memcpy(bytes.data(), c.words.data(), bytes.size());
        test::BundleWriter writer;
        writer.resource(STRINGS_TYPE, VICTIM, bytes);
        test::TempDirectory directory;
        char bundle[BUNDLE_NAME_CAPACITY];
        bundle_name(PACKAGE, bundle);
        ASSERT_TRUE(test::write_whole_file(directory / bundle, writer.bundle()));
        DiskFileSystem bundles(directory.path().c_str());
        Complaints complaints;
        Engine engine;
        ResourcePackage package(engine.allocator, engine.manager, IdString32("crafted").id);
        package.open_bundles(bundles, PACKAGE, nullptr);
        package.load();
        package.flush();
        // A refused table is expected to give null here, and that null is handed on to lookup
        // below.
        void *data = engine.manager.get(STRINGS_TYPE, VICTIM);
        EXPECT_EQ(data != nullptr, c.loads);
        // The language is set on the class, not on a table, and has to match the one language id
        // in the words for the key to be found.
        Localizer::set_language("en");
        const char *found = Localizer::lookup(data, k);
        // A null result is turned into a marker first, because a std::string cannot be made from a
        // null pointer.
        EXPECT_EQ(found ? std::string(found) : std::string("(none)"), c.loads ? "\nHi" : "(none)");
        if (!c.loads) {
            EXPECT_TRUE(complaints.any_mentions(hex_of(VICTIM))) << complaints.all();
        }
        package.unload();
    }
}

// The mod scan reads the same bundles: a crafted mod is skipped with a warning naming it, and the scan goes on.
TEST(HostileData, ACraftedModIsSkippedWithAWarningAndTheScanGoesOn)
{
    test::ModWriter good;
    good.description("A good mod").package(IdString64("greeting").id, {{DATA_TYPE, FIRST}});
    test::ModWriter listed;
    listed.description("A crafted mod").package(IdString64("greeting").id, {{DATA_TYPE, FIRST}});
    struct Case {
        const char *what;
        std::vector<u8> file;
    };
    // Both crafted files start from a valid mod bundle holding just its description resource, so
    // the changed fields are the sole thing wrong with them.
    std::vector<u8> huge_listing = test::BundleWriter::write_bundle_file([&] {
        test::BundleWriter writer;
        writer.resource(test::MOD_RESOURCE_TYPE, test::MOD_RESOURCE_TYPE, test::ModWriter::mod_resource("x"));
        std::vector<u8> decoded = writer.decoded();
        put_u32(decoded, 4, 0x10000000);
        return decoded;
    }());
    std::vector<u8> huge_record = [&] {
        test::BundleWriter writer;
        writer.resource(test::MOD_RESOURCE_TYPE, test::MOD_RESOURCE_TYPE, test::ModWriter::mod_resource("x"));
        std::vector<u8> decoded = writer.decoded();
        // The description's size field: 12-byte header, one listed pair, then type, name, has data, stream offset.
        put_u32(decoded, 12 + 16 + 24, 0xfffffff0u);
        std::vector<u8> file = test::BundleWriter::write_bundle_file(decoded);
        // Without a larger total, the description's claimed size would already fail against the
        // size of the whole bundle.
        put_u64(file, 4, 1ull << 40);
        return file;
    }();
    const Case cases[] = {
        {"a listing that claims 268 million resources", huge_listing},
        {"a description that claims 4 GiB", huge_record},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDirectory directory;
        ASSERT_TRUE(test::write_whole_file(directory / "mods/a_good", good.bundle()));
        // Sits between two good mods by name, so both neighbours have to be found whichever end
        // the scan starts from.
        ASSERT_TRUE(test::write_whole_file(directory / "mods/b_crafted", c.file));
        ASSERT_TRUE(test::write_whole_file(directory / "mods/c_good", good.bundle()));
        Complaints complaints;
        ProxyAllocator allocator{"hostile_mods", *default_allocator(), 1};
        ThreadRegistry registry{allocator, "main"};
        ModManager *mods = create_mod_manager(allocator, registry, directory.path().c_str(), 0);
        ASSERT_TRUE(mods->start_scan());
        // The scan runs in the background; its results and complaints are read only once it has
        // stopped.
        ASSERT_TRUE(test::wait_until([&] { return !mods->is_scanning(); }));
        // A description that cannot be read leaves a mod without one; a listing that cannot, no mod at all.
        EXPECT_GE(mods->mods(), 2u);
        EXPECT_TRUE(complaints.any_mentions("b_crafted")) << complaints.all();
        // Has to come before the registry and the allocator leave scope, as the manager was
        // created from both.
        destroy_mod_manager(allocator, mods);
    }
}

} // namespace hostile_data_test
} // namespace ironfern::application_test
