// The "unit" type's callbacks as the engine runs them: the load refuses damaged streams naming the unit and frees
// what it built, and a unit goes load, bring-in, resolve, bring-out and unload through the resource manager.
#include "application/resource_type_registrations.h"
#include "application/unit_resource_callbacks.h"
#include "foundation/id_string.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/proxy_allocator.h"
#include "foundation/thread_registry.h"
#include "foundation/tagged_heap.h"
#include "render/recording_render_device.h"
#include "render/render_resource_context.h"
#include "render/unit_resource.h"
#include "resource/bundle_reader.h"
#include "resource/disk_file_system.h"
#include "resource/memory_input_stream.h"
#include "resource/resource_loader.h"
#include "resource/resource_manager.h"
#include "support/temp_directory.h"
#include "support/test_allocator.h"
#include "support/unit_resource_fixture.h"
#include "writers/bundle_writer.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace ironfern::application_test {
namespace unit_resource_callbacks_test {

using namespace test;

// Runs the unit callbacks twice over: called directly on byte arrays in memory, and through a
// resource manager that loads from bundle files. The direct tests damage a complete unit, by
// cutting it or by enlarging its counts, and read the outcome from the returned pointer, the
// captured log and a counting allocator. The manager tests check the pointers and handles a unit
// gets when it is brought in, with and without a render device, and that unloading gives
// everything back. Log lines are collected under a mutex because a loader thread may write them
// while the test reads.
struct LogLines {
    std::mutex mutex;
    std::vector<std::string> lines;
    LogLines() { set_log_sink(&record, this); }
    ~LogLines() { set_log_sink(nullptr, nullptr); }
    static void record(LogLevel level, const char *category, const char *text, void *user)
    {
        LogLines &self = *static_cast<LogLines *>(user);
        std::lock_guard<std::mutex> lock(self.mutex);
        // The level becomes a text prefix, so a search can ask for "error Unit: " or "warning
        // Unit: "; other levels get no prefix.
        self.lines.push_back(std::string(level == LogLevel::Warning ? "warning " : level == LogLevel::Error ? "error " : "") +
                             category + ": " + text);
    }
    // True if one single line both starts with prefix and contains needle; the two are never
    // matched across different lines.
    bool any(const std::string &prefix, const std::string &needle)
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const std::string &line : lines)
            if (line.rfind(prefix, 0) == 0 && line.find(needle) != std::string::npos)
                return true;
        return false;
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex);
        lines.clear();
    }
};

const u64 UNIT_NAME = IdString64("units/crate").id;

// Runs the load callback on bytes in memory and returns its result, null when it refuses. The
// stream and reader use an allocator of their own, so the caller's allocator counts only what the
// unit itself takes.
void *load_bytes(const u8 *data, size_t size, Allocator &allocator)
{
    TestAllocator stream_allocator("stream");
    void *unit;
    {
        // The inner scope ends the reader and then the stream before their allocator goes away.
        // The unit outlives both, so it must not point into the stream.
        SharedRef<InputStream> stream =
            SharedRef<InputStream>::adopt(stream_allocator.make_new<MemoryInputStream>(data, size), stream_allocator);
        StreamReader reader(stream_allocator, stream);
        unit = unit_resource_load(nullptr, UNIT_NAME, reader, allocator, nullptr);
    }
    return unit;
}

// Tries every proper prefix, from 0 bytes to one byte short. Each must return null, log an error
// naming the unit and leave no live block, which exercises the cleanup at each stage of a
// half-built unit.
TEST(UnitResourceLoad, TheFullFixtureCutAtEveryByteIsRefusedNamingTheUnitWithoutLeaks)
{
    const std::vector<u8> bytes = write_unit_resource(full_unit()).bytes;
    const std::string name = format_id64(IdString64::from_id(UNIT_NAME));
    LogLines log;
    for (size_t cut = 0; cut < bytes.size(); ++cut) {
        TestAllocator allocator("unit");
        // Without this, the error from an earlier cut would satisfy the check for the current one.
        log.clear();
        EXPECT_EQ(load_bytes(bytes.data(), cut, allocator), nullptr) << "cut at " << cut;
        EXPECT_TRUE(log.any("error Unit: ", name)) << "cut at " << cut;
        EXPECT_EQ(allocator.live_blocks(), 0u) << "cut at " << cut;
    }
    TestAllocator allocator("unit");
    // The uncut bytes must load, which shows that the refusals came from the cuts and not from the
    // fixture.
    void *whole = load_bytes(bytes.data(), bytes.size(), allocator);
    ASSERT_NE(whole, nullptr);
    unit_resource_unload(nullptr, whole, allocator, nullptr);
    EXPECT_EQ(allocator.live_blocks(), 0u);
}

// Takes the positions of the counts from the writer, so each count in the fixture is set in turn
// to 4294967295 while the rest of the unit stays good.
TEST(UnitResourceLoad, EachCountSetToAllOnesIsRefusedNamingTheUnitWithoutLeaks)
{
    const UnitWritten good = write_unit_resource(full_unit());
    const std::string name = format_id64(IdString64::from_id(UNIT_NAME));
    LogLines log;
    // Guards against a loop over few or no counts, which would pass without testing much.
    ASSERT_GT(good.counts.size(), 40u);
    for (const auto &[count, offset] : good.counts) {
        // A fresh copy each round, so only one count is wrong at a time.
        UnitWritten written = good;
        corrupt_u32(written, count, 0xffffffffu);
        TestAllocator allocator("unit");
        log.clear();
        EXPECT_EQ(load_bytes(written.bytes.data(), written.bytes.size(), allocator), nullptr) << count;
        EXPECT_TRUE(log.any("error Unit: ", name)) << count;
        EXPECT_EQ(allocator.live_blocks(), 0u) << count;
        // Memory never follows the claimed count.
        EXPECT_LT(allocator.bytes(), 1u << 20) << count;
    }
}

// Has no checks of its own: it passes if the three callbacks return when given a null unit.
TEST(UnitResourceLoad, UnloadingNothingIsHarmless)
{
    TestAllocator allocator("unit");
    unit_resource_unload(nullptr, nullptr, allocator, nullptr);
    unit_resource_bring_in(nullptr, nullptr);
    unit_resource_bring_out(nullptr, nullptr);
}

// The engine's resource types over a loader thread, with the unit type's data on a counting allocator.
struct UnitManagerFixture : ::testing::Test {
    ProxyAllocator allocator{"unit_callbacks_test", *default_allocator(), 1};
    TestAllocator unit_allocator{"unit resources"};
    ThreadRegistry registry{allocator, "main"};
    TempDirectory directory;
    DiskFileSystem file_system{directory.path().c_str()};
    std::unique_ptr<ResourceLoader> loader;
    std::unique_ptr<ResourceManager> manager;
    std::unique_ptr<BundleReader> bundle;

    void SetUp() override
    {
        loader = std::make_unique<ResourceLoader>(registry, nullptr);
        manager = std::make_unique<ResourceManager>(*loader);
        register_resource_types(*manager, ResourceTypeContext{nullptr, nullptr, &unit_allocator, nullptr});
    }
    // The manager refers to the loader, so it goes first, and the bundle they read from goes last.
    // The unit allocator is checked only then, when nothing can still hold unit memory.
    void TearDown() override
    {
        manager.reset();
        loader.reset();
        bundle.reset();
        EXPECT_EQ(unit_allocator.live_blocks(), 0u);
    }
    // Writes the two files and opens them, replacing the previous reader. Units loaded through the
    // old reader must be unloaded first, because unload is given the current one. An ASSERT here
    // leaves only this helper; the calling test goes on.
    void write_bundle(const BundleWriter &writer)
    {
        ASSERT_TRUE(write_whole_file(directory / "units", writer.bundle()));
        ASSERT_TRUE(write_whole_file(directory / "units.stream", writer.stream_file()));
        bundle = std::make_unique<BundleReader>(file_system, "units", "units.stream");
        ASSERT_NE(bundle->read_index(), nullptr);
    }
    // Queues the load, waits for it and looks the unit up. The result is null when the load
    // callback refused the data.
    UnitResource *load(u64 name)
    {
        manager->load(UnitResource::RESOURCE_TYPE, name, bundle.get());
        manager->flush();
        return static_cast<UnitResource *>(manager->get(UnitResource::RESOURCE_TYPE, name));
    }
};

// Walks one unit through its stages without rendering and checks after each what that stage
// changed.
TEST_F(UnitManagerFixture, AUnitGoesLoadBringInResolveBringOutUnload)
{
    UnitResourceDesc desc = full_unit();
    // Geometry 1 is named twice: the later entry wins. No entry names geometry 0; the last names no geometry.
    std::vector<u8> tree = write_leaf_triangle_tree(1);
    desc.geometry_data_table = write_geometry_data_table({{1, tree}, {1, write_leaf_triangle_tree(3)}, {7, tree}});
    write_bundle(BundleWriter().resource(UnitResource::RESOURCE_TYPE, UNIT_NAME, write_unit_resource(desc).bytes));

    LogLines log;
    UnitResource *unit = load(UNIT_NAME);
    // Entries count from 0, so entry 2 is the third one. Its geometry 7 does not exist, which
    // gives a warning and leaves the rest of the unit usable.
    EXPECT_TRUE(log.any("warning Unit: ", "entry 2 (geometry 7"));
    ASSERT_NE(unit, nullptr);
    EXPECT_EQ(unit->name, UNIT_NAME);
    // Without a render device the handles are 0.
    EXPECT_EQ(unit->geometries[0]->vertex_buffer.handle, 0u);
    EXPECT_EQ(unit->geometries[0]->triangle_tree, nullptr);
    const u8 *table = unit->geometry_data_table.data();
    // The table starts with a 4-byte count and three 8-byte entries, so the trees begin at byte
    // 28. The second tree, which wins for geometry 1, follows the first at 28 + tree.size(). The
    // pointer leads into the unit's own table; the tree is not copied.
    EXPECT_EQ(unit->geometries[1]->triangle_tree, table + 4 + 3 * 8 + tree.size());

    // Loading and flushing alone do not resolve the flow; flushing this one resource does.
    EXPECT_EQ(unit->flow_resolved, 0u);
    manager->flush_resource(UnitResource::RESOURCE_TYPE, UNIT_NAME);
    EXPECT_EQ(unit->flow_resolved, 1u);

    // Shows that the unit really uses the counting allocator, without which the zero after the
    // unload would prove nothing.
    EXPECT_GT(unit_allocator.live_blocks(), 0u);
    EXPECT_TRUE(manager->unload(UnitResource::RESOURCE_TYPE, UNIT_NAME, bundle.get()));
    EXPECT_FALSE(manager->is_loaded(UnitResource::RESOURCE_TYPE, UNIT_NAME));
    EXPECT_EQ(unit_allocator.live_blocks(), 0u);
}

// A stand-in render device behind the manager's resource contexts, as the render interface hooks them.
struct StandInRenderer {
    TestAllocator backing{"heap"};
    TaggedHeap heap{backing, 4096, 0x20000};
    RecordingRenderDevice device;
    StandInRenderer() { device.set_tagged_heap(&heap); }

    static void *create(void *self) { return static_cast<StandInRenderer *>(self)->device.new_resource_context(); }
    // Executes the one finished context at once, so its packets are recorded by the time the call
    // returns.
    static void dispatch(void *self, void *context)
    {
        auto *c = static_cast<RenderResourceContext *>(context);
        static_cast<StandInRenderer *>(self)->device.execute_resource_contexts(1, &c, 0);
    }
    static void release(void *self, void *context)
    {
        static_cast<StandInRenderer *>(self)->device.release_resource_context(
            static_cast<RenderResourceContext *>(context));
    }
    // Returns copies in recorded order, so a result stays valid after the device's packet list is
    // cleared.
    std::vector<RecordedPacket> of_kind(u32 kind) const
    {
        std::vector<RecordedPacket> out;
        for (const RecordedPacket &p : device.packets)
            if (p.kind == kind)
                out.push_back(p);
        return out;
    }
};

TEST_F(UnitManagerFixture, WithRenderingOnAUnitsGeometryGetsItsBuffersOnTheDeviceAndGivesThemBack)
{
    StandInRenderer renderer;
    // Set before the load, so that bringing the unit in gets a resource context to record its
    // buffers in.
    manager->set_render_callbacks(&renderer, StandInRenderer::create, StandInRenderer::dispatch,
                                  StandInRenderer::release, nullptr);
    UnitResourceDesc desc = full_unit();
    write_bundle(BundleWriter().resource(UnitResource::RESOURCE_TYPE, UNIT_NAME, write_unit_resource(desc).bytes));
    UnitResource *unit = load(UNIT_NAME);
    ASSERT_NE(unit, nullptr);
    const u32 n = unit->geometries.size();
    ASSERT_GT(n, 0u);
    const std::vector<RecordedPacket> vertex = renderer.of_kind(CREATE_VERTEX_BUFFER);
    const std::vector<RecordedPacket> index = renderer.of_kind(CREATE_INDEX_BUFFER);
    // One vertex buffer, one index buffer and one vertex description per geometry; the loop below
    // also relies on packet i belonging to geometry i.
    ASSERT_EQ(vertex.size(), n);
    ASSERT_EQ(index.size(), n);
    EXPECT_EQ(renderer.of_kind(CREATE_VERTEX_DESCRIPTION).size(), n);
    for (u32 i = 0; i < n; ++i) {
        const MeshGeometry &g = *unit->geometries[i];
        EXPECT_EQ(vertex[i].handle(), g.vertex_buffer.handle) << i;
        // The top byte of a handle holds its kind.
        EXPECT_EQ(g.vertex_buffer.handle >> 24, u32(HANDLE_VERTEX_BUFFER)) << i;
        // The vertex bytes follow 48 bytes of packet parameters, and the index bytes below follow
        // 40; both must equal the geometry's own data.
        EXPECT_EQ(std::vector<u8>(vertex[i].payload.begin() + 48, vertex[i].payload.end()),
                  std::vector<u8>(g.vertex_data.begin(), g.vertex_data.end()))
            << i;
        EXPECT_EQ(index[i].handle(), g.index_buffer.handle) << i;
        EXPECT_EQ(std::vector<u8>(index[i].payload.begin() + 40, index[i].payload.end()),
                  std::vector<u8>(g.index_data.begin(), g.index_data.end()))
            << i;
    }

    // Everything made is released again, each once.
    std::multiset<u32> made, released;
    for (u32 kind : {u32(CREATE_VERTEX_BUFFER), u32(CREATE_VERTEX_DESCRIPTION), u32(CREATE_INDEX_BUFFER)})
        for (const RecordedPacket &p : renderer.of_kind(kind))
            made.insert(p.handle());
    // The handles made are already collected, so from here on only the packets of the unload are
    // recorded.
    renderer.device.packets.clear();
    EXPECT_TRUE(manager->unload(UnitResource::RESOURCE_TYPE, UNIT_NAME, bundle.get()));
    for (u32 kind : {u32(RELEASE_VERTEX_BUFFER), u32(RELEASE_VERTEX_DESCRIPTION), u32(RELEASE_INDEX_BUFFER)})
        for (const RecordedPacket &p : renderer.of_kind(kind))
            released.insert(p.handle());
    EXPECT_EQ(released, made);
    // The renderer is a local of this test and is gone before TearDown resets the manager, so the
    // manager must let go of the pointer here.
    manager->set_render_callbacks(nullptr, nullptr, nullptr, nullptr, nullptr);
}

// Damage confined to the geometry data table does not refuse the unit: it loads, warns, and its
// geometries stay without a triangle tree.
TEST_F(UnitManagerFixture, AGeometryDataEntryOutsideItsArraysIsSkippedWithAWarning)
{
    struct Case {
        const char *what;
        std::vector<u8> table;
    };
    std::vector<u8> past_offset = write_geometry_data_table({{0, write_leaf_triangle_tree(1)}});
    // Bytes 0 to 3 hold the count and 4 to 7 the entry's geometry index, so byte 8 is the low byte
    // of its offset.
    past_offset[8] = 200; // the first entry's offset
    std::vector<u8> leaf_past_items = write_geometry_data_table({{0, write_leaf_triangle_tree(1)}});
    // The count takes 4 bytes and the single entry 8, so the tree starts at byte 12 and this is
    // its byte 40.
    leaf_past_items[4 + 8 + 40] = 9; // the leaf's end: items 0..8 of 1
    std::vector<u8> too_many_entries = write_geometry_data_table({{0, write_leaf_triangle_tree(1)}});
    // Raises the count from 1 to 50. The entries alone would then need 4 + 50 * 8 = 404 bytes.
    too_many_entries[0] = 50;
    const Case cases[] = {
        {"geometry index past the geometries", write_geometry_data_table({{2, write_leaf_triangle_tree(1)}})},
        {"offset past the table", past_offset},
        {"a leaf naming items past the table", leaf_past_items},
        {"more entries than the table holds", too_many_entries},
    };
    // Each case gets a new name, so no case can be answered with the unit of the one before.
    u64 name = 1;
    for (const Case &c : cases) {
        UnitResourceDesc desc = full_unit();
        desc.geometry_data_table = c.table;
        write_bundle(BundleWriter().resource(UnitResource::RESOURCE_TYPE, name, write_unit_resource(desc).bytes));
        LogLines log;
        UnitResource *unit = load(name);
        ASSERT_NE(unit, nullptr) << c.what;
        EXPECT_EQ(unit->geometries[0]->triangle_tree, nullptr) << c.what;
        EXPECT_EQ(unit->geometries[1]->triangle_tree, nullptr) << c.what;
        EXPECT_TRUE(log.any("warning Unit: ", "geometry data")) << c.what;
        EXPECT_TRUE(manager->unload(UnitResource::RESOURCE_TYPE, name, bundle.get()));
        ++name;
    }
}

// A mesh naming geometry 9 breaks the unit itself, so unlike a bad geometry data entry it is
// refused as a whole: an error instead of a warning, and no unit to get.
TEST_F(UnitManagerFixture, ADamagedUnitComesInMissingWithAnErrorNamingIt)
{
    UnitWritten written = write_unit_resource(full_unit());
    corrupt_u32(written, "mesh[0].geometry", 9);
    write_bundle(BundleWriter().resource(UnitResource::RESOURCE_TYPE, UNIT_NAME, written.bytes));
    LogLines log;
    EXPECT_EQ(load(UNIT_NAME), nullptr);
    EXPECT_FALSE(manager->is_loaded(UnitResource::RESOURCE_TYPE, UNIT_NAME));
    EXPECT_TRUE(log.any("error Unit: ", format_id64(IdString64::from_id(UNIT_NAME))));
    // The load is still paired with an unload although no unit came of it; TearDown then checks
    // that no unit memory is left.
    manager->unload(UnitResource::RESOURCE_TYPE, UNIT_NAME, bundle.get());
    // Resolving the flow of a null unit must simply return, as the other callbacks do.
    UnitResource::resolve_flow(nullptr, nullptr, *manager);
}

} // namespace unit_resource_callbacks_test
} // namespace ironfern::application_test
